/*
 * Builds .tar.gz and .zip archives in memory, byte by byte, from a list of entries, and returns
 * them as strings. The tar is written whole and then compressed once as a gzip stream, while the
 * zip compresses file by file and gathers its central directory on the side, to be added after the
 * last entry. Both keep the order of the entries and write names without checking them, so
 * duplicates and unusual paths go in as given.
 */
#include "archives.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace orbika::testing {
namespace {

using Type = ArchiveEntry::Type;

// `value` in octal digits filling the field but its last byte, which stays NUL.
void Octal(char* field, std::size_t length, std::uint64_t value) {
  // For a field of 8 bytes, mode 0755 becomes "0000755" and a NUL.
  const std::string digits = fmt::format("{:0{}o}", value, length - 1);
  std::memcpy(field, digits.data(), std::min(digits.size(), length - 1));
  field[length - 1] = '\0';
}

// The window bits choose the wrapping: 16 + MAX_WBITS gives gzip, a negative value raw deflate
// with no header, as zip wants it. The buffer has the size of deflateBound, so a single call with
// Z_FINISH can complete the stream.
std::string Compress(const std::string& bytes, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

void Le(std::string& out, std::uint32_t value, int bytes) {
  // Lowest byte first: the value 20 in 2 bytes becomes 14 00 in hex.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

// The leading octal digits hold the file type, the last four the permissions. Tar keeps the type
// in a field of its own and masks it off; zip stores the whole value.
std::uint32_t UnixMode(Type type) {
  switch (type) {
    case Type::kFolder:
      return 040755;
    case Type::kSymlink:
      return 0120777;
    case Type::kFifo:
      return 010644;
    case Type::kFile:
      break;
  }
  return 0100755;
}

}  // namespace

std::string TarGz(const std::vector<ArchiveEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    char h[512] = {};
    // The header starts zeroed, so a short name is padded with NULs; one of 100 bytes fills the
    // field without any.
    std::strncpy(h, e.name.c_str(), 100);
    Octal(h + 100, 8, UnixMode(e.type) & 07777);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    const std::uint64_t size = e.type == Type::kFile ? e.content.size() : 0;
    Octal(h + 124, 12, size);
    Octal(h + 136, 12, 1'700'000'000);
    h[156] = e.type == Type::kFile ? '0' : e.type == Type::kFolder ? '5' : e.type == Type::kSymlink ? '2' : '6';
    if (e.type == Type::kSymlink) std::strncpy(h + 157, e.content.c_str(), 100);
    // Two literals, because "\000" in one would be read as a single octal escape.
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is taken with its own field counted as eight spaces. Six digits and a NUL then
    // replace seven of them, and the last space stays.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    Octal(h + 148, 7, sum);
    tar.append(h, sizeof h);
    if (size > 0) {
      tar += e.content;
      // Content is padded to full blocks of 512: 700 bytes get 324 more, 512 get none.
      tar.append((512 - size % 512) % 512, '\0');
    }
  }
  // Two blocks of zeros mark the end of a tar.
  tar.append(1024, '\0');
  return Compress(tar, 16 + MAX_WBITS);
}

std::string Zip(const std::vector<ArchiveEntry>& entries, bool deflate) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    const std::string& content = e.content;
    const bool packed = deflate && e.type == Type::kFile;
    // Only files are packed; a symlink's content, its target, is stored as it is. The checksum
    // below covers the unpacked bytes in either case.
    const std::string data = packed ? Compress(content, -MAX_WBITS) : content;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // Taken before the local header is written, since the directory must point to that header's
    // start.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t method = packed ? 8 : 0;
    out += "PK\x03\x04";
    Le(out, 20, 2);
    Le(out, 0, 2);
    Le(out, method, 2);
    Le(out, 0, 4);  // time and date
    Le(out, crc, 4);
    Le(out, static_cast<std::uint32_t>(data.size()), 4);
    Le(out, static_cast<std::uint32_t>(content.size()), 4);
    Le(out, static_cast<std::uint32_t>(e.name.size()), 2);
    Le(out, 0, 2);
    out += e.name;
    out += data;

    directory += "PK\x01\x02";
    Le(directory, 3 << 8 | 20, 2);  // made on Unix
    Le(directory, 20, 2);
    Le(directory, 0, 2);
    Le(directory, method, 2);
    Le(directory, 0, 4);
    Le(directory, crc, 4);
    Le(directory, static_cast<std::uint32_t>(data.size()), 4);
    Le(directory, static_cast<std::uint32_t>(content.size()), 4);
    Le(directory, static_cast<std::uint32_t>(e.name.size()), 2);
    Le(directory, 0, 2);  // extra
    Le(directory, 0, 2);  // comment
    Le(directory, 0, 2);  // disk
    Le(directory, 0, 2);  // internal attributes
    // The upper 16 bits carry the Unix mode, which is how a reader tells a symlink from a file.
    Le(directory, UnixMode(e.type) << 16, 4);
    Le(directory, offset, 4);
    directory += e.name;
  }
  const auto directoryOffset = static_cast<std::uint32_t>(out.size());
  out += directory;
  out += "PK\x05\x06";
  Le(out, 0, 4);
  Le(out, static_cast<std::uint32_t>(entries.size()), 2);
  Le(out, static_cast<std::uint32_t>(entries.size()), 2);
  Le(out, static_cast<std::uint32_t>(directory.size()), 4);
  Le(out, directoryOffset, 4);
  Le(out, 0, 2);
  return out;
}

}  // namespace orbika::testing
