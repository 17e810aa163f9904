#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "render/font.h"

struct FT_SizeRec_;

namespace orbika::render {

// The code point at `at`, moving `at` past it; invalid UTF-8 reads as U+FFFD, one per byte.
inline char32_t nextRune(std::string_view s, std::size_t& at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) {
    ++at;
    return b;
  }
  const utf8::Rune r = utf8::Decode(s.substr(at));
  at += static_cast<std::size_t>(r.size);
  return r.value;
}

// A font-unit value scaled to 26.6 fixed point at a size in 26.6, rounding half away from zero.
inline std::int64_t scaleUnits(std::int64_t units, int size, int unitsPerEm) {
  const std::int64_t x = units * size;
  const std::int64_t magnitude = (x >= 0 ? x : -x) + unitsPerEm / 2;
  // TrueType fonts mostly have 2,048 units per em; a shift spares a division.
  const auto upem = static_cast<unsigned>(unitsPerEm);
  const std::int64_t q = std::has_single_bit(upem) ? magnitude >> std::countr_zero(upem) : magnitude / unitsPerEm;
  return x >= 0 ? q : -q;
}

// 26.6 rounded to the nearest whole pixel (halves up), and rounded up.
inline int roundToPixel(std::int64_t v) { return static_cast<int>((v + 32) >> 6); }
inline int ceilToPixel(std::int64_t v) { return static_cast<int>((v + 63) / 64); }

// Glyph rows are padded to whole blocks of this many bytes so that compositing runs in fixed-size
// steps without a remainder.
inline constexpr int kGlyphPitch = 16;

// A glyph rasterised once: coverage rows in the face's arena, placed relative to the pen.
struct GlyphImage {
  std::int32_t offset = 0;  // into the arena
  std::uint16_t width = 0;
  std::uint16_t pitch = 0;  // width rounded up to kGlyphPitch, the extra columns of coverage 0
  std::uint16_t rows = 0;
  std::int16_t left = 0;  // from the pen to the first column
  std::int16_t top = 0;   // from the baseline up to the first row
};

// A font at one pixel size, with whole-pixel metrics (advances and kerning rounded to the nearest
// pixel, height and ascent rounded up) and caches that make measuring and drawing free of
// FreeType calls once a glyph has been seen. Use it under the font lock only.
class Face {
 public:
  static Result<std::unique_ptr<Face>> create(Font& font, double sizePx);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The size in 26.6 fixed point.
  int size() const { return size_; }
  // LH: the pitch of lines, the rounded-up font height plus 3.
  int lineHeight() const { return lineHeight_; }
  // A: the rounded-up ascent.
  int ascent() const { return ascent_; }

  GlyphIndex glyph(char32_t r) { return font_.glyphFor(r); }
  int advance(GlyphIndex g) {
    const int a = advances_[g];
    return a != kUnknownAdvance ? a : scaleAdvance(g);
  }
  int kern(GlyphIndex left, GlyphIndex right) const {
    const std::int32_t units = font_.kernUnits(left, right);
    return units == 0 ? 0 : roundToPixel(scaleUnits(units, size_, font_.unitsPerEm()));
  }

  // The glyph's image, rasterised on first use.
  GlyphImage image(GlyphIndex g) {
    const std::uint16_t at = imageOf_[g];
    return at != 0 ? images_[at - 1] : rasterise(g);
  }
  const std::uint8_t* pixels(const GlyphImage& img) const { return arena_.data() + img.offset; }

 private:
  Face(Font& font, FT_SizeRec_* size) : font_(font), ftSize_(size) {}
  static constexpr std::int16_t kUnknownAdvance = -32768;

  GlyphImage rasterise(GlyphIndex g);
  int scaleAdvance(GlyphIndex g);

  Font& font_;
  FT_SizeRec_* ftSize_;
  int size_ = 0;
  int lineHeight_ = 0;
  int ascent_ = 0;
  std::vector<std::int16_t> advances_;  // in pixels, filled on first use
  // Per glyph, 1 + its place in images_, or 0 before its first use: two bytes a glyph keep a cold
  // start from touching pages for the thousands of glyphs a receipt never shows.
  std::vector<std::uint16_t> imageOf_;
  std::vector<GlyphImage> images_;
  std::vector<std::uint8_t> arena_;
};

// The four faces of one paper width.
struct FaceSet {
  std::unique_ptr<Face> normal;
  std::unique_ptr<Face> bold;
  std::unique_ptr<Face> large;
  std::unique_ptr<Face> largeBold;
};

// The cached faces for a width in dots, made on first use. The fonts are read once per process;
// an error reading them is kept and returned from every call.
Result<FaceSet*> facesFor(int width);

// Guards the face cache and every use of a face; renders hold it from layout to the last glyph.
std::mutex& fontLock();

}  // namespace orbika::render
