/*
 * Loads the two built-in fonts once and keeps a set of four faces for each paper width, with glyph
 * advances and images worked out on first use. facesFor reads the fonts, then finds the width's
 * set or builds it through makeFaceSet and Face::create. Later, the inline lookups in Face fall
 * back to scaleAdvance and rasterise for glyphs they have not met. Faces of one font share a
 * single FT_Face, so each activates its own FT_Size before loading a glyph, and the font lock
 * keeps two renders from switching it under each other.
 */
#include "render/faces.h"

#include <ft2build.h>

#include "base/resources.h"
#include FT_FREETYPE_H
#include FT_SIZES_H

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <map>

namespace orbika::render {

// The fonts built into the program (assets/fonts, embedded by cmake/Embed.cmake).
std::span<const Resource> FontFiles();

namespace {

constexpr std::string_view kBookFont = "DejaVuSansCondensed.ttf";
constexpr std::string_view kBoldFont = "DejaVuSansCondensed-Bold.ttf";

struct LibraryDeleter {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};

// Members are destroyed in reverse order: faces (their FreeType sizes) before the fonts that own
// them, the fonts before the library.
struct FontState {
  std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library;
  std::unique_ptr<Font> book;
  std::unique_ptr<Font> bold;
  std::optional<Error> error;
  std::map<int, std::unique_ptr<FaceSet>> faceSets;
};

FontState& state() {
  static FontState s;
  return s;
}

Result<std::unique_ptr<Font>> readFont(FT_Library library, std::string_view name) {
  const auto bytes = FindResource(FontFiles(), name);
  if (!bytes) return Error::New(fmt::format("font {}: not built in", name));
  return Font::create(library, name, *bytes);
}

void loadFonts(FontState& s) {
  FT_Library lib = nullptr;
  if (FT_Error e = FT_Init_FreeType(&lib)) {
    s.error = Error::New(fmt::format("freetype: error {}", e));
    return;
  }
  s.library.reset(lib);
  auto book = readFont(lib, kBookFont);
  if (!book) {
    s.error = book.error();
    return;
  }
  auto bold = readFont(lib, kBoldFont);
  if (!bold) {
    s.error = bold.error();
    return;
  }
  // Stored only after both reads succeed, so book and bold are either both set or both null with
  // error filled in.
  s.book = std::move(*book);
  s.bold = std::move(*bold);
}

Result<std::unique_ptr<FaceSet>> makeFaceSet(FontState& s, int width) {
  // The large faces come to 32.4 pixels (24 × 1.35) from 500 dots up and to 28.35 (21 × 1.35)
  // below.
  const double base = width >= 500 ? 24 : 21;
  auto set = std::make_unique<FaceSet>();
  struct Want {
    std::unique_ptr<Face>& slot;
    Font& font;
    double size;
  } wants[] = {
      {set->normal, *s.book, base},
      {set->bold, *s.bold, base},
      {set->large, *s.book, base * 1.35},
      {set->largeBold, *s.bold, base * 1.35},
  };
  for (Want& w : wants) {
    auto face = Face::create(w.font, w.size);
    if (!face) return face.error();
    w.slot = std::move(*face);
  }
  return set;
}

}  // namespace

std::mutex& fontLock() {
  static std::mutex mu;
  return mu;
}

Result<FaceSet*> facesFor(int width) {
  static std::once_flag once;
  FontState& s = state();
  // loadFonts returns normally even when it fails, so the flag is spent and a failed read is not
  // repeated.
  std::call_once(once, [&s] { loadFonts(s); });
  if (s.error) return *s.error;

  // Released on return, so the caller must not hold fontLock already (the mutex is not recursive)
  // and must take it before using the faces.
  std::lock_guard lock(fontLock());
  auto& slot = s.faceSets[width];
  if (slot == nullptr) {
    auto set = makeFaceSet(s, width);
    if (!set) {
      // The lookup above inserted an empty entry; erasing it lets the next call for this width
      // start afresh.
      s.faceSets.erase(width);
      return set.error();
    }
    slot = std::move(*set);
  }
  return slot.get();
}

Result<std::unique_ptr<Face>> Face::create(Font& font, double sizePx) {
  FT_Face ft = font.ftFace();
  FT_Size size = nullptr;
  if (FT_Error e = FT_New_Size(ft, &size)) return Error::New(fmt::format("freetype: new size: error {}", e));
  // From here the face owns the size, and the error returns below free it through ~Face.
  std::unique_ptr<Face> face(new Face(font, size));
  // Rounds to the nearest 1/64 pixel: 32.4 × 64 = 2073.6 becomes 2074.
  face->size_ = static_cast<int>(0.5 + sizePx * 64);
  if (FT_Error e = FT_Activate_Size(size)) return Error::New(fmt::format("freetype: activate size: error {}", e));
  // Acts on the active size, hence the activation first. At 72 dpi a point is a pixel, and width 0
  // means the same as the height.
  if (FT_Error e = FT_Set_Char_Size(ft, 0, face->size_, 72, 72)) {
    return Error::New(fmt::format("freetype: set size: error {}", e));
  }

  const int upem = font.unitsPerEm();
  const std::int64_t height = scaleUnits(font.ascender() - font.descender() + font.lineGap(), face->size_, upem);
  face->lineHeight_ = ceilToPixel(height) + 3;
  face->ascent_ = ceilToPixel(scaleUnits(font.ascender(), face->size_, upem));

  const auto glyphs = static_cast<std::size_t>(font.glyphCount());
  face->advances_.assign(glyphs, kUnknownAdvance);
  face->imageOf_.assign(glyphs, 0);
  return face;
}

Face::~Face() { FT_Done_Size(ftSize_); }

// Fills the cache behind advance. For example, 1,229 units at 24 pixels (1536) and 2,048 units per
// em scale to 922, which is 14.4 pixels and is stored as 14.
int Face::scaleAdvance(GlyphIndex g) {
  const int px = roundToPixel(scaleUnits(font_.advanceUnits(g), size_, font_.unitsPerEm()));
  advances_[g] = static_cast<std::int16_t>(px);
  return px;
}

GlyphImage Face::rasterise(GlyphIndex g) {
  // Recorded before any drawing, so a glyph that fails or is blank keeps a zero-sized image and is
  // not tried again. The image holds an offset, not a pointer, because the arena may move as it
  // grows.
  images_.push_back(GlyphImage{static_cast<std::int32_t>(arena_.size())});
  imageOf_[g] = static_cast<std::uint16_t>(images_.size());
  GlyphImage& img = images_.back();
  FT_Face ft = font_.ftFace();
  // Outlines are drawn at the exact fractional size: the fonts ask for whole-pixel sizes when
  // hinted, which would draw the large faces smaller than their advances.
  if (FT_Activate_Size(ftSize_) != 0 ||
      FT_Load_Glyph(ft, g, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_RENDER) != 0) {
    return img;  // nothing to draw; the advance still counts
  }
  const FT_Bitmap& bm = ft->glyph->bitmap;
  // 0xFFF0 is a multiple of 16, so the padded pitch of the widest accepted glyph still fits 16
  // bits.
  if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.width == 0 || bm.rows == 0 || bm.width > 0xFFF0) return img;
  // A width of 17 gives a pitch of 32.
  const unsigned pitch = (bm.width + kGlyphPitch - 1) / kGlyphPitch * kGlyphPitch;
  img.width = static_cast<std::uint16_t>(bm.width);
  img.pitch = static_cast<std::uint16_t>(pitch);
  img.rows = static_cast<std::uint16_t>(bm.rows);
  img.left = static_cast<std::int16_t>(ft->glyph->bitmap_left);
  img.top = static_cast<std::int16_t>(ft->glyph->bitmap_top);
  arena_.resize(arena_.size() + std::size_t{pitch} * bm.rows, 0);
  std::uint8_t* dst = arena_.data() + img.offset;
  for (unsigned y = 0; y < bm.rows; ++y) {
    // FreeType's own pitch is signed and may exceed the width, so rows are copied one by one; the
    // padding keeps the zeros from resize.
    std::memcpy(dst + std::size_t{y} * pitch, bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch, bm.width);
  }
  return img;
}

}  // namespace orbika::render
