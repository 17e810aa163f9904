#include "render/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_ADVANCES_H

#include <algorithm>
#include <fmt/format.h>
#include <map>

namespace orbika::render {
namespace {

Error fontError(std::string_view name, FT_Error code) {
  const char* text = FT_Error_String(code);
  if (text == nullptr) return Error::New(fmt::format("font {}: freetype error {}", name, code));
  return Error::New(fmt::format("font {}: {}", name, text));
}

std::uint16_t u16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

std::vector<KernPair> parseKernTable(std::span<const unsigned char> table) {
  // Keyed by (left, right) so that pairs from several subtables add up or override.
  std::map<std::uint32_t, std::int32_t> values;
  if (table.size() < 4 || u16(table, 0) != 0) return {};
  const int subtables = u16(table, 2);
  std::size_t at = 4;
  for (int t = 0; t < subtables && at + 6 <= table.size(); ++t) {
    const std::size_t length = u16(table, at + 2);
    const std::uint16_t coverage = u16(table, at + 4);
    const std::size_t end = std::min(table.size(), at + std::max<std::size_t>(length, 6));
    const bool horizontalFormat0 = (coverage & ~8u) == 0x0001;
    const bool override = (coverage & 8u) != 0;
    if (horizontalFormat0 && at + 14 <= end) {
      const std::size_t pairs = std::min<std::size_t>(u16(table, at + 6), (end - at - 14) / 6);
      for (std::size_t i = 0; i < pairs; ++i) {
        const std::size_t p = at + 14 + 6 * i;
        const std::uint32_t key = static_cast<std::uint32_t>(u16(table, p)) << 16 | u16(table, p + 2);
        const auto value = static_cast<std::int16_t>(u16(table, p + 4));
        if (override) {
          values[key] = value;
        } else {
          values[key] += value;
        }
      }
    }
    // A 16-bit length cannot describe a subtable of more than 10,920 pairs; such a table is the last.
    if (length < 6) break;
    at += length;
  }
  std::vector<KernPair> out;
  out.reserve(values.size());
  for (const auto& [key, value] : values) {
    out.push_back(KernPair{static_cast<GlyphIndex>(key >> 16), static_cast<GlyphIndex>(key & 0xFFFF), value});
  }
  return out;
}

Result<std::unique_ptr<Font>> Font::create(FT_LibraryRec_* library, std::string_view name,
                                           std::span<const unsigned char> bytes) {
  FT_Face face = nullptr;
  if (FT_Error e = FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face)) {
    return fontError(name, e);
  }
  std::unique_ptr<Font> font(new Font(face));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  if (hhea == nullptr || face->units_per_EM == 0 || face->num_glyphs <= 0 || face->num_glyphs > 0xFFFF) {
    return Error::New(fmt::format("font {}: not a usable TrueType font", name));
  }
  font->unitsPerEm_ = face->units_per_EM;
  font->ascender_ = hhea->Ascender;
  font->descender_ = hhea->Descender;
  font->lineGap_ = hhea->Line_Gap;

  std::vector<FT_Fixed> advances(static_cast<std::size_t>(face->num_glyphs));
  if (FT_Error e = FT_Get_Advances(face, 0, face->num_glyphs, FT_LOAD_NO_SCALE, advances.data())) {
    return fontError(name, e);
  }
  font->advances_.assign(advances.begin(), advances.end());

  FT_ULong length = 0;
  if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) == 0 && length > 0) {
    std::vector<unsigned char> kern(length);
    if (FT_Error e = FT_Load_Sfnt_Table(face, TTAG_kern, 0, kern.data(), &length)) return fontError(name, e);
    font->kernPairs_ = parseKernTable(kern);
  }
  return font;
}

Font::~Font() { FT_Done_Face(face_); }

GlyphIndex Font::lookup(char32_t r) {
  const GlyphIndex g = static_cast<GlyphIndex>(FT_Get_Char_Index(face_, r));
  const std::size_t page = r >> 8;
  if (page > 0x10FF) return g;
  if (page >= pages_.size()) pages_.resize(page + 1);
  if (pages_[page] == nullptr) {
    pages_[page] = std::make_unique<std::array<GlyphIndex, 256>>();
    pages_[page]->fill(kUnknown);
  }
  (*pages_[page])[r & 0xFF] = g;
  return g;
}

}  // namespace orbika::render
