#include "render/escpos.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orbika::render {
namespace {

constexpr char kInit[] = {0x1B, 0x40};
constexpr char kDrawerKick[] = {0x1B, 0x70, 0x00, 0x19, static_cast<char>(0xFA)};
constexpr char kFeed[] = {0x1B, 0x64, 0x04};
constexpr char kPartialCut[] = {0x1D, 0x56, 0x42, 0x00};
constexpr char kFullCut[] = {0x1D, 0x56, 0x00};
// GS v 0 images: their header, and the rows of each but the last.
constexpr std::size_t kImageHeader = 8;
constexpr int kImageRows = 128;

// Eight grey pixels to one byte, leftmost pixel in the top bit, a bit set where grey < 128.
inline std::uint8_t pack8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  // The top bit of each byte is clear exactly when its grey is below 128.
  const std::uint64_t dark = (~v >> 7) & 0x0101010101010101ull;
  // Gathers bit 8k into bit 63 − k, so pixel 0 ends in the top bit of the top byte.
  return static_cast<std::uint8_t>((dark * 0x8040201008040201ull) >> 56);
}

// Packs the first 8 × `groups` pixels of a row into `groups` bytes.
void packRow(const std::uint8_t* px, std::uint8_t* dst, std::size_t groups) {
  std::size_t j = 0;
#if defined(__SSE2__)
  // Sixty-four pixels at a time: the top bits of the bytes, inverted, are the dots with pixel 8b + k
  // in bit k of byte b; reversing the bits of every byte puts them in printer order.
  for (; j + 8 <= groups; j += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 8 * j + 16 * k));
      m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v))) << (16 * k);
    }
    m = ~m;
    m = (m >> 1 & 0x5555555555555555ull) | (m & 0x5555555555555555ull) << 1;
    m = (m >> 2 & 0x3333333333333333ull) | (m & 0x3333333333333333ull) << 2;
    m = (m >> 4 & 0x0F0F0F0F0F0F0F0Full) | (m & 0x0F0F0F0F0F0F0F0Full) << 4;
    std::memcpy(dst + j, &m, 8);
  }
  // Sixteen pixels at a time. With each group of eight reversed, the inverted top bits of the
  // bytes are the dots in printer order: pixel 8j in the top bit of byte j.
  for (; j + 2 <= groups; j += 2) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 8 * j));
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B);
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    const auto dots = static_cast<std::uint16_t>(~_mm_movemask_epi8(v));
    std::memcpy(dst + j, &dots, 2);
  }
#endif
  for (; j < groups; ++j) dst[j] = pack8(px + 8 * j);
}

std::size_t rowBytes(int width) { return (static_cast<std::size_t>(width) + 7) / 8; }

}  // namespace

void RasterEncoder::begin(int width, int height) {
  width_ = width;
  height_ = height;
  row_ = 0;
  const std::size_t images = (static_cast<std::size_t>(height) + kImageRows - 1) / kImageRows;
  const std::size_t size = sizeof kInit + (drawer_ ? sizeof kDrawerKick : 0) + images * kImageHeader +
                           rowBytes(width) * static_cast<std::size_t>(height) + sizeof kFeed +
                           (cut_ ? sizeof kPartialCut : 0);
  out_.resize(size);
  at_ = 0;
  write(kInit, sizeof kInit);
  if (drawer_) write(kDrawerKick, sizeof kDrawerKick);
}

void RasterEncoder::rows(const Bitmap& bitmap, int top, int count) {
  assert(row_ + count <= height_);
  const std::size_t bytes = rowBytes(width_);
  const std::size_t whole = static_cast<std::size_t>(width_) / 8;
  const int tail = width_ % 8;
  for (int y = top; y < top + count; ++y, ++row_) {
    if (row_ % kImageRows == 0) {
      const int rows = std::min(kImageRows, height_ - row_);
      const char header[kImageHeader] = {0x1D,
                                         0x76,
                                         0x30,
                                         0x00,
                                         static_cast<char>(bytes & 0xFF),
                                         static_cast<char>(bytes >> 8 & 0xFF),
                                         static_cast<char>(rows & 0xFF),
                                         static_cast<char>(rows >> 8)};
      write(header, sizeof header);
    }
    const std::uint8_t* px = bitmap.row(y);
    auto* dst = reinterpret_cast<std::uint8_t*>(out_.data() + at_);
    packRow(px, dst, whole);
    if (tail > 0) {
      std::uint8_t last = 0;
      for (int k = 0; k < tail; ++k) {
        if (px[8 * whole + k] < 128) last |= static_cast<std::uint8_t>(0x80 >> k);
      }
      dst[whole] = last;
    }
    at_ += bytes;
  }
}

void RasterEncoder::finish() {
  write(kFeed, sizeof kFeed);
  if (cut_) write(kPartialCut, sizeof kPartialCut);
}

void RasterEncoder::write(const char* bytes, std::size_t n) {
  std::memcpy(out_.data() + at_, bytes, n);
  at_ += n;
}

void Encode(const Bitmap& bitmap, const Document& doc, std::string& out) {
  RasterEncoder encoder(doc, out);
  encoder.begin(bitmap.width(), bitmap.height());
  encoder.rows(bitmap, 0, bitmap.height());
  encoder.finish();
}

std::string Encode(const Bitmap& bitmap, const Document& doc) {
  std::string out;
  Encode(bitmap, doc, out);
  return out;
}

std::string EncodeSlipESCPos(std::string_view text) {
  std::string body;
  body.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    body += text[i];
  }
  while (!body.empty() && body.back() == '\n') body.pop_back();
  body += "\n\n";

  std::string out;
  out.reserve(sizeof kInit + body.size() + sizeof kFullCut);
  out.append(kInit, sizeof kInit);
  out += body;
  out.append(kFullCut, sizeof kFullCut);
  return out;
}

}  // namespace orbika::render
