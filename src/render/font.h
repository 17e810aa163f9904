#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace orbika::render {

using GlyphIndex = std::uint16_t;

// A kerning pair of the font's 'kern' table, in font units.
struct KernPair {
  GlyphIndex left;
  GlyphIndex right;
  std::int32_t value;
};

// One TrueType font read from memory that outlives it, with the unscaled metrics that faces of every size derive
// their whole-pixel values from. Not thread-safe: used under the font lock only.
class Font {
 public:
  static Result<std::unique_ptr<Font>> create(FT_LibraryRec_* library, std::string_view name,
                                              std::span<const unsigned char> bytes);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  FT_FaceRec_* ftFace() const { return face_; }
  int unitsPerEm() const { return unitsPerEm_; }
  int ascender() const { return ascender_; }
  int descender() const { return descender_; }
  int lineGap() const { return lineGap_; }
  int glyphCount() const { return static_cast<int>(advances_.size()); }
  std::int32_t advanceUnits(GlyphIndex g) const { return advances_[g]; }
  // A table of the font file, read in place; empty when the font has none.
  std::span<const unsigned char> table(std::uint32_t tag) const;

  // The kerning of a pair in font units, 0 for a pair the table lacks.
  std::int32_t kernUnits(GlyphIndex left, GlyphIndex right) const {
    if (!kernsLeft_[left]) return 0;
    return kernLookup(static_cast<std::uint32_t>(left) << 16 | right);
  }

  // The glyph for a code point; 0 (the font's .notdef) when the font lacks it.
  GlyphIndex glyphFor(char32_t r) {
    const std::size_t page = r >> 8;
    if (page < pages_.size() && pages_[page] != nullptr) {
      const GlyphIndex g = (*pages_[page])[r & 0xFF];
      if (g != kUnknown) return g;
    }
    return lookup(r);
  }

 private:
  static constexpr GlyphIndex kUnknown = 0xFFFF;

  Font(FT_FaceRec_* face, std::span<const unsigned char> bytes) : face_(face), bytes_(bytes) {}
  GlyphIndex lookup(char32_t r);
  void indexKerning(const std::vector<KernPair>& pairs);
  std::int32_t kernLookup(std::uint32_t key) const;

  FT_FaceRec_* face_;
  std::span<const unsigned char> bytes_;  // outlives the font: built into the program
  int unitsPerEm_ = 0;
  int ascender_ = 0;
  int descender_ = 0;
  int lineGap_ = 0;
  std::vector<std::int32_t> advances_;
  // The pairs by (left << 16 | right) in open addressing; kernsLeft_ marks glyphs that start one.
  std::vector<std::uint8_t> kernsLeft_;
  std::vector<std::uint32_t> kernKeys_;
  std::vector<std::int32_t> kernValues_;
  std::uint32_t kernMask_ = 0;
  // Code point to glyph, filled on first sight: 256 code points a page, pages made when needed.
  std::vector<std::unique_ptr<std::array<GlyphIndex, 256>>> pages_;
};

// Reads the horizontal kerning pairs of a 'kern' table (format 0 subtables, summed as FreeType does).
std::vector<KernPair> parseKernTable(std::span<const unsigned char> table);

}  // namespace orbika::render
