/*
 * Finds one program file in a .tar.gz or .zip archive and streams its content to a callback. Both
 * formats work in two steps: list the entries, refusing bad names, links and special files, then
 * let ChooseProgram pick an index and extract that entry. A tar stream has no directory, so
 * WalkTar inflates it from the start for each step; a zip is listed from its central directory,
 * and then the chosen entry's data is read directly. The callback gets pieces before the last
 * checks have run, so its output counts only once ExtractProgram returns Ok.
 */
#include "update/unpack.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace orbika::update {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kMaxNameRecord = 64 * 1024;  // a long name or an extended header

Error Damaged(std::string_view why) { return Error::New(fmt::format("updater: damaged archive: {}", why)); }

// Absolute names (also Windows drive and UNC forms) and ".." parts would write outside the folder
// an unpacker is given; no archive of ours has them.
bool IsSafeName(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.starts_with('\\')) return false;
  // Catches "C:\x" and also "C:x", which Windows takes relative to the current folder of that
  // drive.
  if (name.size() >= 2 && name[1] == ':') return false;
  // Splits at both kinds of slash, whatever the platform, and compares whole parts: "a/../b" and
  // "a\..\b" are refused, while "a..b" passes.
  for (;;) {
    const auto end = name.find_first_of("/\\");
    if (name.substr(0, end) == "..") return false;
    if (end == name.npos) return true;
    name.remove_prefix(end + 1);
  }
}

std::string_view BaseName(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  const auto slash = name.find_last_of("/\\");
  return slash == name.npos ? name : name.substr(slash + 1);
}

// What choosing needs to know of an entry. Its position in the list identifies it for extraction,
// so folders are listed too.
struct Entry {
  std::string name;
  bool regular = false;
};

// The index of the program's entry among `entries`.
Result<std::size_t> ChooseProgram(const std::vector<Entry>& entries, std::string_view programName) {
  // A regular file with the right base name wins at once. Otherwise `only` is used if exactly one
  // regular file was seen: for "agent", an archive with just "agent-1.4" gives that file, but with
  // a "LICENSE" beside it the choice is open and fails.
  std::optional<std::size_t> only;
  std::size_t regular = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].regular) continue;
    if (BaseName(entries[i].name) == programName) return i;
    ++regular;
    only = i;
  }
  if (regular == 1) return *only;
  return Error::New(fmt::format("updater: archive holds no {}", programName));
}

Status CheckName(std::string_view name) {
  if (!IsSafeName(name)) return Error::New(fmt::format("updater: unsafe name in archive: {}", name));
  return Ok();
}

// A counter of the bytes an archive unpacks to.
struct Budget {
  std::uint64_t left;
  Status Spend(std::uint64_t n) {
    // Comparing before subtracting keeps the unsigned counter from wrapping round to a huge
    // allowance.
    if (n > left) return Error::New("updater: archive unpacks to too many bytes");
    left -= n;
    return Ok();
  }
};

// ---- .tar.gz ----

// The gzip stream of a source, inflated as it is read.
class Gunzip {
 public:
  // Source and budget are held by reference and must outlive this object. A constructor can't
  // return an error, so a failed start is kept in `ok_` and reported by the first Read.
  Gunzip(const ArchiveSource& source, Budget& budget) : source_(source), budget_(budget), in_(kChunk) {
    // Adding 16 to the window bits makes zlib expect a gzip header and check the trailer's
    // checksum and length.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  // A copy would share zlib's inner state, and both destructors would release it.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Fills `out` unless the stream ends first; the count.
  Result<std::size_t> Read(std::span<char> out) {
    if (!ok_) return Error::New("updater: cannot start inflating");
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    while (z_.avail_out > 0 && !ended_) {
      // More input is fetched only when the last chunk is used up, since inflate stops with input
      // left over when `out` is full.
      if (z_.avail_in == 0) {
        auto n = source_.readAt(offset_, in_);
        if (!n) return n.error();
        // The source has run out although the gzip stream has not reached its end, so the archive
        // was cut short.
        if (*n == 0) return Damaged("unexpected end");
        offset_ += *n;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // With the gzip wrapper, zlib reports this only after the trailer has matched. From then on
      // Read returns 0.
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        return Damaged(z_.msg != nullptr ? z_.msg : "inflate failed");
      }
    }
    const std::size_t produced = out.size() - z_.avail_out;
    // Everything inflated is charged, including tar headers, padding and entries that are skipped,
    // so a huge unwanted entry also runs into the limit.
    if (auto s = budget_.Spend(produced); !s) return s.error();
    return produced;
  }

 private:
  const ArchiveSource& source_;
  Budget& budget_;
  std::vector<char> in_;
  // Zeroed because zlib reads the allocator and input fields on start; null allocators select its
  // own.
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::uint64_t offset_ = 0;
};

// For content whose length a header has already promised: a short count, which Read alone treats
// as a normal end, is an error here.
Status ReadExactly(Gunzip& in, std::span<char> out) {
  auto n = in.Read(out);
  if (!n) return n.error();
  if (*n != out.size()) return Damaged("unexpected end");
  return Ok();
}

// Passes `size` bytes of content and their padding to `write`, or drops them.
Status Pass(Gunzip& in, std::uint64_t size, const std::function<Status(std::string_view)>* write) {
  std::array<char, kChunk> buffer;
  // Tar content fills whole blocks: 700 bytes become (700 + 511) / 512 * 512 = 1024. All 1024 are
  // read, to land on the next header, but just 700 reach `write`. The sizes come from 12-digit
  // octal fields and stay below 2^36, so the sum can't overflow.
  std::uint64_t left = (size + kBlock - 1) / kBlock * kBlock;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (auto s = ReadExactly(in, {buffer.data(), n}); !s) return s;
    left -= n;
    if (write != nullptr && size > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, size));
      if (auto s = (*write)({buffer.data(), take}); !s) return s;
      size -= take;
    }
  }
  return Ok();
}

// Reads what follows the end marker up to the end of the stream (and so its trailer).
Status DrainToEnd(Gunzip& in) {
  std::array<char, kChunk> buffer;
  for (;;) {
    auto n = in.Read(buffer);
    if (!n) return n.error();
    // A short count is how Read signals the end. If the rest exactly fills the buffer, one more
    // round returns 0.
    if (*n < buffer.size()) return Ok();
  }
}

// A tar text field that uses its full length has no closing zero byte, so the scan must stop at
// `length`.
std::string Field(const char* block, std::size_t offset, std::size_t length) {
  const char* start = block + offset;
  return std::string(start, strnlen(start, length));
}

Result<std::uint64_t> Octal(const char* block, std::size_t offset, std::size_t length) {
  const char* p = block + offset;
  // A set high bit marks the binary form some tar writers use for numbers too large for octal. It
  // is refused, not misread as digits.
  if ((static_cast<unsigned char>(*p) & 0x80) != 0) return Damaged("entry too large");
  std::uint64_t n = 0;
  std::size_t i = 0;
  while (i < length && p[i] == ' ') ++i;
  // Size digits "00000001274" give 512 + 2 * 64 + 7 * 8 + 4 = 700. A blank field gives 0, and
  // after the digits just spaces and zero bytes may follow.
  for (; i < length && p[i] >= '0' && p[i] <= '7'; ++i) n = n * 8 + static_cast<std::uint64_t>(p[i] - '0');
  for (; i < length; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return Damaged("bad number in header");
  }
  return n;
}

bool ChecksumMatches(const char* block) {
  auto stored = Octal(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum field itself counts as eight spaces, because the writer adds up the header
    // before the sum is filled in. Bytes are added as unsigned.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == *stored;
}

// The "path" record of a pax extended header; empty when it has none.
std::string PaxPath(std::string_view records) {
  std::string path;
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == records.npos) break;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      // Stopping once the number exceeds the remaining bytes keeps a long run of digits from
      // overflowing `length`.
      if (c < '0' || c > '9' || length > records.size()) return path;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // A record is "length key=value" and a newline, and the length counts itself: in "18
    // path=bin/agent" plus newline, space is 2, so the record is the 18 - 2 - 2 = 14 characters
    // from position 3. A length of space + 1 or less would make that subtraction wrap.
    if (length <= space + 1 || length > records.size()) break;
    const auto record = records.substr(space + 1, length - space - 2);  // without the newline
    // No early return: a later "path" record overrides an earlier one.
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return path;
}

Result<std::string> ReadRecord(Gunzip& in, std::uint64_t size) {
  // The record is collected in memory, so its stated size is checked before any of it is read.
  if (size > kMaxNameRecord) return Damaged("header record too large");
  std::string content;
  auto keep = [&content](std::string_view bytes) {
    content.append(bytes);
    return Ok();
  };
  const std::function<Status(std::string_view)> sink = keep;
  if (auto s = Pass(in, size, &sink); !s) return s.error();
  return content;
}

// Walks the tar stream: lists its entries, and hands the content of the entry numbered `extract`
// (counting regular files and folders alike) to `write`.
Result<std::vector<Entry>> WalkTar(const ArchiveSource& source, std::uint64_t maxOutput,
                                   std::optional<std::size_t> extract,
                                   const std::function<Status(std::string_view)>* write) {
  // Each walk starts with a full budget, so listing and extracting are measured against the same
  // limit separately.
  Budget budget{maxOutput};
  Gunzip in(source, budget);
  std::vector<Entry> entries;
  // Both names come from records that precede the entry they belong to, so they are held across
  // rounds of the loop until that entry's header arrives.
  std::string longName;
  std::string paxName;
  std::array<char, kBlock> block;
  for (;;) {
    auto n = in.Read(block);
    if (!n) return n.error();
    // Read returns 0 only after the gzip stream has ended, so the trailer has been checked on this
    // path as well.
    if (*n == 0) break;  // an archive without its end marker
    if (*n != kBlock) return Damaged("unexpected end");
    // Tar closes with two zero blocks; the first one is enough to end the walk.
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
      // The listing reads on to the gzip trailer, whose checksum covers the whole stream.
      if (!extract) {
        if (auto s = DrainToEnd(in); !s) return s.error();
      }
      break;
    }
    if (!ChecksumMatches(block.data())) return Damaged("header checksum mismatch");
    auto size = Octal(block.data(), 124, 12);
    if (!size) return size.error();
    const char type = block[156];
    // These records name the entry that follows and are not entries themselves. They must not be
    // added to `entries`, or the indices would shift.
    if (type == 'L' || type == 'x') {
      auto record = ReadRecord(in, *size);
      if (!record) return record.error();
      if (type == 'L') longName = record->substr(0, strnlen(record->data(), record->size()));
      if (type == 'x') paxName = PaxPath(*record);
      continue;
    }
    // Global pax settings and long link targets are not used, but their content must be read past
    // to reach the next header.
    if (type == 'g' || type == 'K') {
      if (auto s = Pass(in, *size, nullptr); !s) return s.error();
      continue;
    }
    std::string name = Field(block.data(), 0, 100);
    // The prefix field exists in the ustar layout; older headers may hold other data there. Prefix
    // "opt/tool" and name "agent" give "opt/tool/agent".
    if (std::memcmp(block.data() + 257, "ustar", 5) == 0) {
      const std::string prefix = Field(block.data(), 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Exchanging clears the stored name, which would otherwise stick to all later entries. If both
    // kinds are present, the long name is applied last and wins.
    if (!paxName.empty()) name = std::exchange(paxName, {});
    if (!longName.empty()) name = std::exchange(longName, {});
    // Must come after the overrides above, so that the name checked is the final one and not the
    // header's short form.
    if (auto s = CheckName(name); !s) return s.error();
    if (type == '1' || type == '2') return Error::New(fmt::format("updater: archive holds a link: {}", name));
    // A zero byte is the old mark for a regular file, and '7', a contiguous file, is treated as
    // one.
    const bool regular = type == '0' || type == '\0' || type == '7';
    if (!regular && type != '5') return Error::New(fmt::format("updater: archive holds a special file: {}", name));
    // Before the push_back, the list's size is this entry's own index.
    const bool chosen = extract && *extract == entries.size();
    entries.push_back({std::move(name), regular});
    // No content follows a folder's header, whatever its size field says, so 0 is passed for it.
    if (auto s = Pass(in, regular ? *size : 0, chosen ? write : nullptr); !s) return s.error();
    // The rest of the stream is left unread; the listing walk has already been through it.
    if (chosen) return entries;
  }
  return entries;
}

Status ExtractTarGz(const ArchiveSource& source, std::string_view programName, std::uint64_t maxOutput,
                    const std::function<Status(std::string_view)>& write) {
  // This walk inflates the whole stream before anything reaches `write`, so damage or a refused
  // entry anywhere stops the extraction at the start.
  auto entries = WalkTar(source, maxOutput, std::nullopt, nullptr);
  if (!entries) return entries.error();
  auto chosen = ChooseProgram(*entries, programName);
  if (!chosen) return chosen.error();
  // The index holds for the second walk because both number the entries alike, provided the source
  // gives the same bytes again.
  auto again = WalkTar(source, maxOutput, *chosen, &write);
  if (!again) return again.error();
  return Ok();
}

// ---- .zip ----

std::uint32_t Le(const char* p, int bytes) {
  // Starts from the last byte, the highest in little-endian order: 0x34 0x12 gives 0x1234. The
  // result has room for four bytes at most.
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// An entry as the central directory describes it. Sizes and checksum are taken from there because
// a local header may leave them zero when they follow the data.
struct ZipEntry {
  Entry entry;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
};

Result<std::string> ReadAt(const ArchiveSource& source, std::uint64_t offset, std::uint64_t length) {
  // Written as a subtraction so that offset + length can't wrap. It also bounds the allocation
  // below by the archive's size.
  if (offset > source.size || length > source.size - offset) return Damaged("unexpected end");
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  // A source may return fewer bytes than asked for, so reading goes on until the string is full; a
  // count of 0 would otherwise loop forever.
  while (done < bytes.size()) {
    auto n = source.readAt(offset + done, {bytes.data() + done, bytes.size() - done});
    if (!n) return n.error();
    if (*n == 0) return Damaged("unexpected end");
    done += *n;
  }
  return bytes;
}

Result<std::vector<ZipEntry>> ZipDirectory(const ArchiveSource& source) {
  constexpr std::uint64_t kEndRecord = 22;
  if (source.size < kEndRecord) return Damaged("no central directory");
  // The end record has 22 bytes and may be followed by a comment of up to 65535, so it begins
  // within the last 65557 bytes.
  const std::uint64_t tail = std::min<std::uint64_t>(source.size, kEndRecord + 0xffff);
  auto bytes = ReadAt(source, source.size - tail, tail);
  if (!bytes) return bytes.error();
  std::optional<std::size_t> end;
  // Searches backwards from the last place where a whole record fits: in a tail of 100 bytes, i
  // runs from 78 down to 0. Testing before decrementing lets the unsigned index reach 0 without
  // wrapping.
  for (std::size_t i = bytes->size() - kEndRecord + 1; i-- > 0;) {
    if (std::memcmp(bytes->data() + i, "PK\x05\x06", 4) == 0) {
      end = i;
      break;
    }
  }
  if (!end) return Damaged("no central directory");
  const char* e = bytes->data() + *end;
  const std::uint32_t count = Le(e + 10, 2);
  const std::uint32_t dirSize = Le(e + 12, 4);
  const std::uint32_t dirOffset = Le(e + 16, 4);
  if (Le(e + 4, 2) != 0 || Le(e + 6, 2) != 0) return Damaged("multi-part archive");
  // These all-ones values are zip64's marks for "stored elsewhere" and must not be used as real
  // counts or offsets.
  if (count == 0xffff || dirSize == 0xffffffff || dirOffset == 0xffffffff) return Damaged("zip64 is not supported");
  auto dir = ReadAt(source, dirOffset, dirSize);
  if (!dir) return dir.error();

  std::vector<ZipEntry> entries;
  std::string_view rest = *dir;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The fixed 46 bytes must be there before any field is read; the second size check then covers
    // the name, extra field and comment whose lengths those bytes give.
    if (rest.size() < 46 || rest.substr(0, 4) != std::string_view("PK\x01\x02", 4)) {
      return Damaged("bad central directory");
    }
    const char* h = rest.data();
    const std::size_t nameLength = Le(h + 28, 2);
    const std::size_t recordLength = 46 + nameLength + Le(h + 30, 2) + Le(h + 32, 2);
    if (rest.size() < recordLength) return Damaged("bad central directory");
    ZipEntry z;
    z.entry.name = std::string(rest.substr(46, nameLength));
    z.method = static_cast<std::uint16_t>(Le(h + 10, 2));
    z.crc = Le(h + 16, 4);
    z.compressed = Le(h + 20, 4);
    z.size = Le(h + 24, 4);
    z.localOffset = Le(h + 42, 4);
    if (auto s = CheckName(z.entry.name); !s) return s.error();
    if ((Le(h + 8, 2) & 1) != 0) return Damaged("encrypted entry " + z.entry.name);
    const std::uint32_t madeBy = Le(h + 4, 2) >> 8;
    const std::uint32_t mode = Le(h + 38, 4) >> 16;
    // The upper half of the external attributes is a Unix mode only if the entry was made on Unix.
    // Without one, the trailing slash alone tells folders from files.
    const bool unix = madeBy == 3 && mode != 0;
    const bool folder = z.entry.name.ends_with('/') || (unix && (mode & 0170000) == 0040000);
    if (unix && (mode & 0170000) == 0120000) {
      return Error::New(fmt::format("updater: archive holds a link: {}", z.entry.name));
    }
    // The mask keeps the file type bits: 0100755 & 0170000 is 0100000, a regular file. Devices,
    // pipes and sockets give other values and are refused.
    if (unix && !folder && (mode & 0170000) != 0100000) {
      return Error::New(fmt::format("updater: archive holds a special file: {}", z.entry.name));
    }
    z.entry.regular = !folder;
    entries.push_back(std::move(z));
    rest.remove_prefix(recordLength);
  }
  return entries;
}

Status ExtractZipEntry(const ArchiveSource& source, const ZipEntry& z, std::uint64_t maxOutput,
                       const std::function<Status(std::string_view)>& write) {
  if (z.method != 0 && z.method != 8) return Damaged(fmt::format("unsupported compression method {}", z.method));
  // Checks the stated size up front. Since `emit` stops at that size, the real output can't exceed
  // `maxOutput` either.
  if (z.size > maxOutput) return Error::New("updater: archive unpacks to too many bytes");
  auto local = ReadAt(source, z.localOffset, 30);
  if (!local) return local.error();
  if (local->substr(0, 4) != std::string_view("PK\x03\x04", 4)) return Damaged("bad local header");
  // The local header's own lengths are needed here, because its extra field may differ in length
  // from the directory's.
  std::uint64_t offset = z.localOffset + 30 + Le(local->data() + 26, 2) + Le(local->data() + 28, 2);
  if (offset > source.size || z.compressed > source.size - offset) return Damaged("unexpected end");

  z_stream zs{};
  // Negative window bits select raw deflate without a header or trailer; zip keeps its checksum in
  // its own records, and it is compared at the end.
  if (z.method == 8 && inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Error::New("updater: cannot start inflating");
  // Releases zlib's state on every return below. It is created after the start has succeeded, and
  // does nothing for a stored entry.
  struct End {
    z_stream* zs;
    bool on;
    ~End() {
      if (on) inflateEnd(zs);
    }
  } end{&zs, z.method == 8};

  std::vector<char> in(kChunk);
  std::vector<char> out(kChunk);
  std::uint64_t left = z.compressed;
  std::uint64_t produced = 0;
  uLong crc = crc32(0, nullptr, 0);
  // Stored data has no end mark of its own, so it counts as ended from the start and the length
  // check decides.
  bool streamEnded = z.method == 0;
  const auto emit = [&](const char* data, std::size_t n) -> Status {
    produced += n;
    // Checked before writing, so `write` never gets more than the stated number of bytes.
    if (produced > z.size) return Damaged("entry longer than stated");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    return write({data, n});
  };
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    auto n = source.readAt(offset, {in.data(), want});
    if (!n) return n.error();
    if (*n == 0) return Damaged("unexpected end");
    offset += *n;
    left -= *n;
    if (z.method == 0) {
      if (auto s = emit(in.data(), *n); !s) return s;
      continue;
    }
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(*n);
    // One chunk of input can inflate to many times its size, so the output buffer is emptied
    // repeatedly until the input is used up or the stream ends.
    while (zs.avail_in > 0 && !streamEnded) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return Damaged(zs.msg != nullptr ? zs.msg : "inflate failed");
      streamEnded = rc == Z_STREAM_END;
      if (auto s = emit(out.data(), out.size() - zs.avail_out); !s) return s;
    }
  }
  // Catches a deflate stream without its end mark and output below the stated size; the checksum
  // then covers the content. All of it has gone to `write` by now, so a failure here means that
  // output must not be used.
  if (!streamEnded || produced != z.size) return Damaged("entry shorter than stated");
  if (crc != z.crc) return Damaged("checksum mismatch");
  return Ok();
}

Status ExtractZip(const ArchiveSource& source, std::string_view programName, std::uint64_t maxOutput,
                  const std::function<Status(std::string_view)>& write) {
  auto entries = ZipDirectory(source);
  if (!entries) return entries.error();
  std::vector<Entry> listed;
  // Copied in directory order, so the chosen index fits `entries` as well.
  for (const auto& z : *entries) listed.push_back(z.entry);
  auto chosen = ChooseProgram(listed, programName);
  if (!chosen) return chosen.error();
  return ExtractZipEntry(source, (*entries)[*chosen], maxOutput, write);
}

}  // namespace

ArchiveKind ArchiveKindOf(std::string_view filetype) {
  const std::string type = ToLowerASCII(filetype);
  if (type == "tar.gz" || type == "tgz") return ArchiveKind::kTarGz;
  if (type == "zip") return ArchiveKind::kZip;
  return ArchiveKind::kNone;
}

ArchiveSource MemorySource(std::string_view bytes) {
  return ArchiveSource{
      .size = bytes.size(),
      .readAt = [bytes](std::uint64_t offset, std::span<char> out) -> Result<std::size_t> {
        // Reading at or past the end gives 0, which the readers above take as the end of the
        // archive. It also keeps the subtraction below from wrapping.
        if (offset >= bytes.size()) return std::size_t{0};
        const std::size_t n = std::min<std::uint64_t>(out.size(), bytes.size() - offset);
        std::memcpy(out.data(), bytes.data() + offset, n);
        return n;
      },
  };
}

Status ExtractProgram(const ArchiveSource& source, ArchiveKind kind, std::string_view programName,
                      std::uint64_t maxOutput, const std::function<Status(std::string_view)>& write) {
  switch (kind) {
    case ArchiveKind::kTarGz:
      return ExtractTarGz(source, programName, maxOutput, write);
    case ArchiveKind::kZip:
      return ExtractZip(source, programName, maxOutput, write);
    // A plain program needs no unpacking, so callers have to handle that kind themselves; here it
    // is an error.
    case ArchiveKind::kNone:
      break;
  }
  return Error::New("updater: not an archive");
}

}  // namespace orbika::update
