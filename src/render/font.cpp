/*
 * Turns a TrueType file held in memory into the unscaled metrics, kerning and glyph lookup that
 * faces build on. Font::create lets FreeType open the file and supply the header values, then
 * reads advances and kerning straight from the raw tables into arrays, so measuring needs no
 * FreeType call for them. The advances must be in place before indexKerning, which takes the glyph
 * count from them. At run time, glyphFor and kernUnits answer the quick cases inline and pass the
 * rest to lookup and kernLookup.
 */
#include "render/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace orbika::render {
namespace {

Error fontError(std::string_view name, FT_Error code) {
  const char* text = FT_Error_String(code);
  // FreeType can be built without error texts and then returns null here.
  if (text == nullptr) return Error::New(fmt::format("font {}: freetype error {}", name, code));
  return Error::New(fmt::format("font {}: {}", name, text));
}

// Big-endian, as in all TrueType tables: bytes 01 02 read as 258. There is no bounds check, so
// callers make sure that at + 1 is inside the span.
std::uint16_t u16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

// Collects the entries of all usable subtables, sorts them by pair and merges equal pairs, so the
// result has each pair once, in key order. A table that is too short or not of version 0 gives no
// pairs.
std::vector<KernPair> parseKernTable(std::span<const unsigned char> table) {
  struct Entry {
    std::uint32_t key;  // left << 16 | right
    std::int32_t value;
    bool override;
  };
  std::vector<Entry> entries;
  if (table.size() < 4 || u16(table, 0) != 0) return {};
  const int subtables = u16(table, 2);
  std::size_t at = 4;
  for (int t = 0; t < subtables && at + 6 <= table.size(); ++t) {
    const std::size_t length = u16(table, at + 2);
    const std::uint16_t coverage = u16(table, at + 4);
    // The subtable ends at its stated length or at the end of the table, whichever comes first.
    const std::size_t end = std::min(table.size(), at + std::max<std::size_t>(length, 6));
    // Bit 3 is the override flag and is masked out, so 0x0001 and 0x0009 pass; vertical, minimum
    // and cross-stream subtables and other formats are skipped.
    const bool horizontalFormat0 = (coverage & ~8u) == 0x0001;
    if (horizontalFormat0 && at + 14 <= end) {
      // Pairs start after 14 bytes of headers and take 6 bytes each. The stated count is capped by
      // the room: 74 bytes hold at most (74 − 14) / 6 = 10 pairs.
      const std::size_t pairs = std::min<std::size_t>(u16(table, at + 6), (end - at - 14) / 6);
      for (std::size_t i = 0; i < pairs; ++i) {
        const std::size_t p = at + 14 + 6 * i;
        entries.push_back(Entry{static_cast<std::uint32_t>(u16(table, p)) << 16 | u16(table, p + 2),
                                static_cast<std::int16_t>(u16(table, p + 4)), (coverage & 8u) != 0});
      }
    }
    // A length shorter than the subtable's own header gives no usable position for the next one.
    if (length < 6) break;
    at += length;
  }
  // Pairs met in several subtables add up, unless a later subtable overrides them. A single
  // subtable is sorted already.
  if (!std::is_sorted(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; }))
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<KernPair> out;
  // Equal keys are now adjacent and, thanks to the stable sort, still in table order, which
  // overriding depends on. Values 10 then −30 give −20, or −30 if the second overrides.
  for (std::size_t i = 0; i < entries.size();) {
    std::int32_t value = 0;
    std::size_t j = i;
    for (; j < entries.size() && entries[j].key == entries[i].key; ++j) {
      value = entries[j].override ? entries[j].value : value + entries[j].value;
    }
    out.push_back(KernPair{static_cast<GlyphIndex>(entries[i].key >> 16),
                           static_cast<GlyphIndex>(entries[i].key & 0xFFFF), value});
    i = j;
  }
  return out;
}

namespace {

// The advance widths of the 'hmtx' table in font units; glyphs past its long metrics take the last.
Result<std::vector<std::int32_t>> readAdvances(std::span<const unsigned char> hmtx, int glyphs, int longMetrics,
                                               std::string_view name) {
  // Each long metric is 4 bytes, advance first. This check keeps the reads below in bounds and
  // longMetrics − 1 from going negative.
  if (longMetrics <= 0 || hmtx.size() < 4 * static_cast<std::size_t>(longMetrics)) {
    return Error::New(fmt::format("font {}: bad horizontal metrics", name));
  }
  std::vector<std::int32_t> advances(static_cast<std::size_t>(glyphs));
  for (std::size_t g = 0; g < advances.size(); ++g) {
    // With 3 long metrics, glyph 7 uses record 2, at byte 8.
    const std::size_t m = std::min<std::size_t>(g, static_cast<std::size_t>(longMetrics) - 1);
    advances[g] = u16(hmtx, 4 * m);
  }
  return advances;
}

std::uint32_t u32(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) << 16 | u16(b, at + 2);
}

}  // namespace

Result<std::unique_ptr<Font>> Font::create(FT_LibraryRec_* library, std::string_view name,
                                           std::span<const unsigned char> bytes) {
  FT_Face face = nullptr;
  if (FT_Error e = FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face)) {
    return fontError(name, e);
  }
  // The font owns the FreeType face from here, so the error returns below close it through ~Font.
  std::unique_ptr<Font> font(new Font(face, bytes));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  // Zero units per em would later be a divisor. At most 0xFFFF glyphs means that no index reaches
  // 0xFFFF, which the code point cache and the kerning index use as a marker.
  if (hhea == nullptr || face->units_per_EM == 0 || face->num_glyphs <= 0 || face->num_glyphs > 0xFFFF) {
    return Error::New(fmt::format("font {}: not a usable TrueType font", name));
  }
  font->unitsPerEm_ = face->units_per_EM;
  font->ascender_ = hhea->Ascender;
  font->descender_ = hhea->Descender;
  font->lineGap_ = hhea->Line_Gap;

  auto advances = readAdvances(font->table(TTAG_hmtx), face->num_glyphs, hhea->number_Of_HMetrics, name);
  if (!advances) return advances.error();
  font->advances_ = std::move(*advances);
  font->indexKerning(parseKernTable(font->table(TTAG_kern)));
  return font;
}

// Searches the table directory: a 12-byte header with the count at byte 4, then 16-byte records
// with the tag at 0, offset at 8 and length at 12. A missing table and one that runs past the file
// both come back empty; create treats that as an error for 'hmtx' and as no kerning for 'kern'.
std::span<const unsigned char> Font::table(std::uint32_t tag) const {
  if (bytes_.size() < 12) return {};
  const std::size_t tables = u16(bytes_, 4);
  for (std::size_t i = 0; i < tables && 12 + 16 * (i + 1) <= bytes_.size(); ++i) {
    const std::size_t record = 12 + 16 * i;
    if (u32(bytes_, record) != tag) continue;
    const std::size_t offset = u32(bytes_, record + 8);
    const std::size_t length = u32(bytes_, record + 12);
    // Compares with the bytes left after the offset, so no sum can overflow.
    if (offset > bytes_.size() || length > bytes_.size() - offset) return {};
    return bytes_.subspan(offset, length);
  }
  return {};
}

namespace {

// No pair has the key of glyph 0xFFFF with itself (glyph indices end below it): an empty slot.
constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;

// The shift comes before the mask: with mask 15, bits 8 to 11 of the product pick the slot.
std::uint32_t slotOf(std::uint32_t key, std::uint32_t mask) { return (key * 0x9E3779B1u) >> 8 & mask; }

}  // namespace

void Font::indexKerning(const std::vector<KernPair>& pairs) {
  kernsLeft_.assign(advances_.size(), 0);
  // A power of two, so the mask can wrap the probing, and larger than the number of pairs, so an
  // empty slot always remains to end a search. 100 pairs give 134, rounded up to 256.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, pairs.size() * 4 / 3 + 1));
  kernMask_ = static_cast<std::uint32_t>(capacity - 1);
  kernKeys_.assign(capacity, kNoKey);
  kernValues_.assign(capacity, 0);
  for (const KernPair& p : pairs) {
    // A left glyph outside the font would index past kernsLeft_; a zero value needs no slot, as
    // absent pairs read as 0.
    if (p.left >= advances_.size() || p.value == 0) continue;
    const std::uint32_t key = static_cast<std::uint32_t>(p.left) << 16 | p.right;
    std::uint32_t i = slotOf(key, kernMask_);
    while (kernKeys_[i] != kNoKey && kernKeys_[i] != key) i = (i + 1) & kernMask_;
    kernKeys_[i] = key;
    kernValues_[i] = p.value;
    kernsLeft_[p.left] = 1;
  }
}

// Follows the same probe sequence as indexKerning. Slots are not emptied afterwards, so the first
// empty one proves the pair absent.
std::int32_t Font::kernLookup(std::uint32_t key) const {
  for (std::uint32_t i = slotOf(key, kernMask_);; i = (i + 1) & kernMask_) {
    if (kernKeys_[i] == key) return kernValues_[i];
    if (kernKeys_[i] == kNoKey) return 0;
  }
}

// Closing the face also frees its sizes, so every Face on this font must be gone by now.
Font::~Font() { FT_Done_Face(face_); }

// Called by glyphFor on a cache miss. U+20AC goes to page 0x20, entry 0xAC. Glyph 0 is cached too,
// so a code point the font lacks is looked up just once.
GlyphIndex Font::lookup(char32_t r) {
  const GlyphIndex g = static_cast<GlyphIndex>(FT_Get_Char_Index(face_, r));
  const std::size_t page = r >> 8;
  // Values beyond U+10FFFF are answered uncached, which limits pages_ to 0x1100 entries.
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
