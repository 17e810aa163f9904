/*
 * Tests the way from a document to grey pixels, stage by stage: font units scaled to whole pixels,
 * text widths and kerning, wrapping, layout into draw steps, and the drawing itself, whole or in
 * bands. The earlier stages are held to exact numbers that the later ones build on, such as a
 * 31-row line at 576 dots, so one change in rounding fails tests at several stages. The faces are
 * shared between calls and threads, and tests compare them by address. The last tests cover the
 * height limit, reused bitmaps, band edges and concurrent renders.
 */
#include "render/render.h"

#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TAGS_H

#include <array>
#include <thread>

#include "base/resources.h"
#include "blocks.h"
#include "render/faces.h"
#include "render/layout.h"

namespace orbika::render {

// Declared outside the unnamed namespace, since inside it this would name a different function,
// local to this file.
std::span<const Resource> FontFiles();

namespace {

using FaceMember = std::unique_ptr<Face> FaceSet::*;

// Returns a reference into the shared set for this width, not a copy, so its address can be
// compared with the face pointers in draw steps.
Face& faceOf(int width, FaceMember member = &FaceSet::normal) {
  auto set = facesFor(width);
  EXPECT_TRUE(set) << set.error().Text();
  return *((*set)->*member);
}

using blocks::docOf;
using blocks::repeat;
using blocks::row;
using blocks::text;

// A failed render is recorded and yields an empty bitmap, so the calling test runs on and its own
// size checks fail as well.
Bitmap render(const Document& doc, int width) {
  auto bm = Render(doc, width);
  EXPECT_TRUE(bm) << bm.error().Text();
  return bm ? std::move(*bm) : Bitmap{};
}

Layout layOut(const Document& doc, int width) {
  auto l = LayOut(doc, width);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : Layout{};
}

// 64-bit FNV-1a: xor first, then multiply, with the product wrapping modulo 2^64. The order
// matters, since the pinned hashes below depend on it.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// toRow is exclusive, and an empty range counts as white.
bool allWhite(const Bitmap& bm, int fromRow, int toRow) {
  for (int y = fromRow; y < toRow; ++y) {
    for (int x = 0; x < bm.width(); ++x) {
      if (bm.row(y)[x] != 255) return false;
    }
  }
  return true;
}

TEST(FacesTest, SizesLinePitchAndAscent) {
  // Sizes are in 64ths of a pixel: 1536 is 24 pixels and 1344 is 21. Widths 499 and 500 pin the
  // point where the smaller faces give way to the larger ones.
  struct Case {
    int width;
    FaceMember face;
    int size;
    int lineHeight;
    int ascent;
  } cases[] = {
      {384, &FaceSet::normal, 1344, 28, 20}, {384, &FaceSet::bold, 1344, 28, 20},
      {384, &FaceSet::large, 1814, 36, 27},  {384, &FaceSet::largeBold, 1814, 36, 27},
      {576, &FaceSet::normal, 1536, 31, 23}, {576, &FaceSet::bold, 1536, 31, 23},
      {576, &FaceSet::large, 2074, 41, 31},  {576, &FaceSet::largeBold, 2074, 41, 31},
      {499, &FaceSet::normal, 1344, 28, 20}, {500, &FaceSet::large, 2074, 41, 31},
  };
  for (const auto& c : cases) {
    const Face& f = faceOf(c.width, c.face);
    EXPECT_EQ(f.size(), c.size) << c.width;
    EXPECT_EQ(f.lineHeight(), c.lineHeight) << c.width << " " << c.size;
    EXPECT_EQ(f.ascent(), c.ascent) << c.width << " " << c.size;
  }
  // Asking again must give the same Face object, not an equal one.
  auto again = facesFor(576);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->normal.get(), &faceOf(576));
}

TEST(FacesTest, WholePixelRounding) {
  struct Case {
    std::int64_t units;
    int size;
    std::int64_t scaled;
    int rounded;
    int ceiled;
  } cases[] = {
      {1901, 1536, 1426, 22, 23},  // 1425.75: half a unit rounds up, ascent rounds up
      {2384, 1536, 1788, 28, 28},  // 1788 is 27.94 pixels
      {2384, 1344, 1565, 24, 25},  // 1564.5 rounds away from zero
      {-76, 1536, -57, -1, 0},     // -0.89 pixels
      {-42, 1536, -32, 0, 0},      // exactly half a pixel rounds up
      {-43, 1536, -32, 0, 0},     {-44, 1536, -33, -1, 0},
      {0, 2074, 0, 0, 0},         {2048, 2074, 2074, 32, 33},  // 32.41 pixels
  };
  for (const auto& c : cases) {
    // Two roundings follow each other and treat halves differently: scaling to 64ths rounds a half
    // away from zero, going to pixels rounds a half up. For -42 units at 1536, -42 * 1536 / 2048 =
    // -31.5 becomes -32, which is -0.5 pixels and becomes 0. One rounding in place of the two
    // would shift values near a half.
    const std::int64_t scaled = scaleUnits(c.units, c.size, 2048);
    EXPECT_EQ(scaled, c.scaled) << c.units;
    EXPECT_EQ(roundToPixel(scaled), c.rounded) << c.units;
    EXPECT_EQ(ceilToPixel(scaled), c.ceiled) << c.units;
  }
}

TEST(FacesTest, TextWidthsInWholePixels) {
  // The two long words differ by one pixel, 366 against 365. LayoutTest uses them to hit both
  // sides of the width at which a row's right column moves to a line of its own.
  struct Case {
    int width;
    std::string text;
    int px;
  } cases[] = {
      {576, "", 0},
      {576, "0", 14},
      {576, " ", 7},
      {384, "0", 12},
      {576, "ქართული", 101},
      {576, "mmmmmmmmmmmmmmmmmr", 366},
      {576, "mmmmmmmmmmmmmmmmmt", 365},
      {576, "Orbika Agent", 143},
      {384, "Тестовая печать", 166},
      {576, "AV", 28},  // 1 pixel of kerning
  };
  for (const auto& c : cases) EXPECT_EQ(textWidth(faceOf(c.width), c.text), c.px) << c.text;
  Face& f = faceOf(576);
  EXPECT_LT(textWidth(f, "AV"), textWidth(f, "A") + textWidth(f, "V"));
}

// Both fonts' advances and kerning come from their tables exactly as FreeType reads them, scaled
// and rounded to whole pixels for every face.
TEST(FacesTest, AdvancesAndKerningFromTheFontTables) {
  FT_Library lib = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  const struct {
    std::string_view file;
    FaceMember face;
    FaceMember large;
  } fonts[] = {{"DejaVuSansCondensed.ttf", &FaceSet::normal, &FaceSet::large},
               {"DejaVuSansCondensed-Bold.ttf", &FaceSet::bold, &FaceSet::largeBold}};
  for (const auto& f : fonts) {
    // Built on the test's own FreeType library, so the calls below touch none of the shared faces.
    auto font = Font::create(lib, f.file, *FindResource(FontFiles(), f.file));
    ASSERT_TRUE(font) << font.error().Text();
    for (int g = 0; g < (*font)->glyphCount(); ++g) {
      FT_Fixed advance = 0;
      // FT_LOAD_NO_SCALE gives the advance in font units, so it can be compared exactly, with no
      // rounding in between.
      ASSERT_EQ(FT_Get_Advance((*font)->ftFace(), static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE, &advance), 0);
      ASSERT_EQ((*font)->advanceUnits(static_cast<GlyphIndex>(g)), advance) << g;
    }
    const auto pairs = parseKernTable((*font)->table(TTAG_kern));
    EXPECT_GT(pairs.size(), 1000u) << f.file;
    for (const KernPair& p : pairs) {
      FT_Vector v{};
      ASSERT_EQ(FT_Get_Kerning((*font)->ftFace(), p.left, p.right, FT_KERNING_UNSCALED, &v), 0);
      ASSERT_EQ(v.x, p.value) << p.left << "," << p.right;
      ASSERT_EQ((*font)->kernUnits(p.left, p.right), p.value);
    }
    EXPECT_EQ((*font)->kernUnits(0, 0), 0);
    // A tag that the font does not have gives an empty table instead of an error.
    EXPECT_TRUE((*font)->table(0x41424344).empty());
    for (int width : {384, 576}) {
      for (FaceMember m : {f.face, f.large}) {
        const Face& face = *((*facesFor(width))->*m);
        // Small kerning vanishes in whole pixels: at size 1536, -43 units round to 0 and -44 to
        // -1. The count makes sure that enough pairs remain, as otherwise a kern() that returned 0
        // throughout could pass.
        int nonZero = 0;
        for (const KernPair& p : pairs) {
          const int want = roundToPixel(scaleUnits(p.value, face.size(), 2048));
          ASSERT_EQ(face.kern(p.left, p.right), want) << width << " " << p.left << "," << p.right;
          nonZero += want != 0;
        }
        EXPECT_GT(nonZero, 100);
        EXPECT_EQ(face.kern(0, 0), 0);
      }
    }
  }
  std::array<unsigned char, 64> junk{};
  auto bad = Font::create(lib, "junk.ttf", junk);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(bad.error().Text().rfind("font junk.ttf: ", 0), 0u) << bad.error().Text();
  // The fonts above went out of scope inside the loop, before the library that their faces belong
  // to is closed.
  FT_Done_FreeType(lib);
}

TEST(FacesTest, KernTableSubtablesAddUpOrOverride) {
  // version 0, 3 subtables: horizontal format 0 (A,B = -10; C,D = 5), a cross-stream one that is
  // skipped, and an overriding one (A,B = 7).
  const std::vector<unsigned char> table = {
      0, 0, 0, 3,                                        //
      0, 0, 0, 26, 0x00, 0x01, 0, 2, 0, 12, 0, 1, 0, 0,  //
      0, 1, 0, 2,  0xFF, 0xF6,                           //
      0, 3, 0, 4,  0,    5,                              //
      0, 0, 0, 20, 0x00, 0x05, 0, 1, 0, 6,  0, 0, 0, 0,  //
      0, 1, 0, 2,  0,    100,                            //
      0, 0, 0, 20, 0x00, 0x09, 0, 1, 0, 6,  0, 0, 0, 0,  //
      0, 1, 0, 2,  0,    7,                              //
  };
  // A subtable is a 14-byte header plus 6 bytes a pair, hence the lengths 26 and 20. For A,B the
  // override replaces -10 with 7; adding would give -3, and counting the cross-stream subtable
  // would bring in its 100. C,D is not in the overriding subtable and keeps its 5.
  const auto pairs = parseKernTable(table);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].left, 1);
  EXPECT_EQ(pairs[0].right, 2);
  EXPECT_EQ(pairs[0].value, 7);
  EXPECT_EQ(pairs[1].value, 5);
  EXPECT_TRUE(parseKernTable(std::vector<unsigned char>{0, 1, 0, 0}).empty());
  // Nine bytes end inside the first subtable's header, 5 bytes into its 14. A cut table gives no
  // pairs and must not be read past its end.
  EXPECT_TRUE(parseKernTable(std::vector<unsigned char>(table.begin(), table.begin() + 9)).empty());
}

TEST(FacesTest, MissingCodePointsUseTheNotdefGlyph) {
  Face& f = faceOf(576);
  // A FreeType face must not be used by two threads at once, so these direct glyph lookups are
  // made with the font lock held.
  std::lock_guard lock(fontLock());
  EXPECT_EQ(f.glyph(0x4E2D), 0);  // no CJK in these fonts
  EXPECT_EQ(f.glyph(0x10FFFF), 0);
  EXPECT_NE(f.glyph(U'ж'), 0);
  EXPECT_GT(f.advance(0), 0);
  EXPECT_GT(f.image(0).width, 0);  // a visible box
}

TEST(WrapTest, LinesOfTable) {
  const std::string digits = std::string(100, '0');
  // The limits are the paper width less 4 pixels on both sides: 376 and 568. A zero is 12 pixels
  // wide at 384 dots, so 31 of them (372) fit and 32 (384) do not. At 576 dots "00 00" takes 28 +
  // 7 + 28 = 63 pixels, which fits a limit of 63 and breaks at 62. A word too long for a line
  // starts on a fresh one, as after "ab", and text made of spaces alone gives no lines at all.
  struct Case {
    int width;
    std::string text;
    int maxWidth;
    std::vector<std::string> lines;
  } cases[] = {
      {384, digits, 376, {std::string(31, '0'), std::string(31, '0'), std::string(31, '0'), std::string(7, '0')}},
      {384,
       "ab " + digits,
       376,
       {"ab", std::string(31, '0'), std::string(31, '0'), std::string(31, '0'), std::string(7, '0')}},
      {576, "  word     second\u00A0 third\u2003", 568, {"word second third"}},
      {576, "", 568, {}},
      {576, "  \u00A0 \u3000 ", 568, {}},
      {576, "0000", 56, {"0000"}},
      {576, "0000", 55, {"000", "0"}},
      {576, "00 00 00", 63, {"00 00", "00"}},
      {576, "00 00 00", 62, {"00", "00", "00"}},
      {576, "00 0000", 56, {"00", "0000"}},
      {576, "WW", 5, {"W", "W"}},
      {576, "ЖЖЖ", 50, {"ЖЖ", "Ж"}},
      {576, "ЖЖЖ", 30, {"Ж", "Ж", "Ж"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(faceOf(c.width), c.text, c.maxWidth), c.lines) << c.text;
}

TEST(WrapTest, SplitToWidth) {
  // The head is the longest start of the word that fits, cut between code points: a Georgian
  // letter takes three bytes in UTF-8 and stays whole. With zeros of 14 pixels, a limit of 28
  // takes two and 27 takes one. The first letter is taken even where it is too wide, as with "W"
  // at 5, since an empty head would leave wrap() with the same word again.
  struct Case {
    std::string word;
    int maxWidth;
    std::string head;
    std::string rest;
  } cases[] = {
      {"0000", 30, "00", "00"},
      {"0000", 28, "00", "00"},
      {"0000", 27, "0", "000"},
      {"0", 5, "0", ""},
      {"W0", 5, "W", "0"},
      {"ЖЖЖ", 50, "ЖЖ", "Ж"},
      {"ქართული", 60, "ქართ", "ული"},
      {"ქართული", 55, "ქარ", "თული"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitToWidth(faceOf(576), c.word, c.maxWidth), std::make_pair(c.head, c.rest)) << c.word;
  }
}

TEST(LayoutTest, StepsAndHeights) {
  Face& normal = faceOf(576);
  Face& largeBold = faceOf(576, &FaceSet::largeBold);
  const std::string wide = "mmmmmmmmmmmmmmmmmr";    // 366 pixels
  const std::string narrow = "mmmmmmmmmmmmmmmmmt";  // 365 pixels
  // For text, y is the baseline; for a rule, its top row. With margins of 6 above and below, a
  // 31-row line whose ascent is 23 has its baseline at 29 and gives a height of 43. A rule block
  // is 16 rows high with its ink 6 rows down, hence y = 12. Centred text of 101 pixels starts at
  // (576 - 101) / 2 = 237, right-aligned text at 576 - 101 - 4 = 471. An empty text block takes no
  // room, while an empty row still takes a line.
  struct Case {
    const char* name;
    int width;
    std::vector<Block> blocks;
    int height;
    std::vector<DrawStep> steps;
  } cases[] = {
      {"feed", 576, {Block{.T = "feed"}}, 43, {}},
      {"feed 384", 384, {Block{.T = "feed"}}, 40, {}},
      {"sep", 384, {Block{.T = "sep"}}, 28, {{nullptr, 0, 12, "", true}}},
      {"empty text", 576, {text(""), text("  \u00A0  ")}, 12, {}},
      {"empty row", 576, {row("", "")}, 43, {{&normal, 4, 29, ""}, {&normal, 572, 29, ""}}},
      {"left", 576, {text("ქართული", "left")}, 43, {{&normal, 4, 29, "ქართული"}}},
      {"center", 576, {text("ქართული", "center")}, 43, {{&normal, 237, 29, "ქართული"}}},
      {"right", 576, {text("ქართული", "right")}, 43, {{&normal, 471, 29, "ქართული"}}},
      {"large bold",
       576,
       {Block{.T = "text", .Text = "x", .Bold = true, .Size = "large"}},
       53,
       {{&largeBold, 4, 37, "x"}}},
      {"side by side at 365", 576, {row("a", narrow)}, 43, {{&normal, 4, 29, "a"}, {&normal, 207, 29, narrow}}},
      {"stacked at 366", 576, {row("a", wide)}, 74, {{&normal, 4, 29, "a"}, {&normal, 206, 60, wide}}},
      {"stacked empty left", 576, {row("", wide)}, 43, {{&normal, 206, 29, wide}}},
      {"right keeps spaces",
       576,
       {row("a   b", " 0 ")},
       43,
       {{&normal, 4, 29, "a b"}, {&normal, 576 - textWidth(normal, " 0 ") - 4, 29, " 0 "}}},
      {"blocks stack",
       576,
       {Block{.T = "sep"}, Block{.T = "feed"}, text("a"), Block{.T = "sep"}},
       6 + 16 + 31 + 31 + 16 + 6,
       {{nullptr, 0, 12, "", true}, {&normal, 4, 6 + 16 + 31 + 23, "a"}, {nullptr, 0, 6 + 16 + 31 + 31 + 6, "", true}}},
  };
  for (const auto& c : cases) {
    const Layout l = layOut(docOf(c.blocks), c.width);
    EXPECT_EQ(l.height, c.height) << c.name;
    ASSERT_EQ(l.steps.size(), c.steps.size()) << c.name;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const DrawStep& got = l.steps[i];
      const DrawStep& want = c.steps[i];
      // Compared by address, which works because the faces come from one shared set for a width.
      EXPECT_EQ(got.face, want.face) << c.name << " step " << i;
      EXPECT_EQ(got.x, want.x) << c.name << " step " << i;
      EXPECT_EQ(got.y, want.y) << c.name << " step " << i;
      EXPECT_EQ(got.text, want.text) << c.name << " step " << i;
      EXPECT_EQ(got.rule, want.rule) << c.name << " step " << i;
    }
  }
}

TEST(LayoutTest, RowLeftColumnWrapsBesideTheRightColumn) {
  Face& f = faceOf(384);
  const std::string right = "1234.00";
  // The right text starts at w - 4. Left lines start at 4 and may be w - 22 wide, so they end by w
  // - 18 and leave a gap of at least 14 pixels.
  const int w = 384 - textWidth(f, right);
  const Layout l = layOut(docOf({row("Badrijani nigvzit (eggplant rolls with walnut paste)", right)}), 384);
  ASSERT_EQ(l.steps.size(), 3u);
  EXPECT_EQ(l.steps[1].text, right);
  EXPECT_EQ(l.steps[1].x, w - 4);
  int lines = 0;
  for (const DrawStep& s : l.steps) {
    // The right text has a step of its own, placed after the first left line, so it is left out
    // when the left lines are counted. Three steps therefore mean two lines.
    if (s.text == right) continue;
    EXPECT_LE(textWidth(f, s.text), w - 22) << s.text;
    EXPECT_EQ(s.y, 6 + 20 + 28 * lines++);
  }
  EXPECT_EQ(l.height, 6 + 28 * lines + 6);
}

TEST(RenderTest, FeedIsWhiteAndSepIsDashed) {
  const Bitmap feed = render(docOf({Block{.T = "feed"}}), 576);
  EXPECT_EQ(feed.width(), 576);
  EXPECT_EQ(feed.height(), 43);
  EXPECT_TRUE(allWhite(feed, 0, 43));

  const Bitmap sep = render(docOf({Block{.T = "sep"}}), 384);
  ASSERT_EQ(sep.width(), 384);
  ASSERT_EQ(sep.height(), 28);
  EXPECT_TRUE(allWhite(sep, 0, 12));
  EXPECT_TRUE(allWhite(sep, 14, 28));
  for (int y : {12, 13}) {
    for (int x : {4, 5, 12, 17, 24, 29, 372, 377}) EXPECT_EQ(sep.row(y)[x], 0) << x;
    for (int x : {0, 3, 6, 11, 18, 23, 371, 378, 379, 383}) EXPECT_EQ(sep.row(y)[x], 255) << x;
    for (int x = 0; x < 384; ++x) {
      // Dashes lie on a fixed grid of 6 black and 6 white pixels counted from the paper's edge,
      // then cut to the margins. The first dash would cover 0 to 5 but keeps just 4 and 5; the
      // last one runs from 372 to 377.
      const bool dash = x >= 4 && x <= 379 && (x / 6) % 2 == 0;
      ASSERT_EQ(sep.row(y)[x], dash ? 0 : 255) << x;
    }
  }
}

TEST(RenderTest, TextInksOnlyItsLine) {
  const Bitmap bm = render(docOf({text("Жж ქართული Wy"), Block{.T = "sep"}}), 576);
  ASSERT_EQ(bm.height(), 6 + 31 + 16 + 6);
  EXPECT_TRUE(allWhite(bm, 0, 6));
  EXPECT_FALSE(allWhite(bm, 6, 37));
  // The line covers rows 6 to 36, and the rule's ink starts 6 rows into its block, at row 43, so
  // the rows between stay white.
  EXPECT_TRUE(allWhite(bm, 37, 43));
  int darkest = 255;
  for (int y = 6; y < 37; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(bm.row(y)[x], 255);
    for (int x = 0; x < 576; ++x) darkest = std::min<int>(darkest, bm.row(y)[x]);
  }
  // At least one pixel must be fully covered; text drawn too pale would otherwise go unnoticed.
  EXPECT_EQ(darkest, 0);
}

TEST(RenderTest, RunsOfSpacesCollapseInParagraphsAndLeftColumns) {
  EXPECT_EQ(render(docOf({text("  word     second ")}), 576).bytes().size(), 576u * 43);
  const auto same = [](const Bitmap& a, const Bitmap& b) {
    return a.height() == b.height() && std::ranges::equal(a.bytes(), b.bytes());
  };
  EXPECT_TRUE(same(render(docOf({text("  word     second ")}), 576), render(docOf({text("word second")}), 576)));
  EXPECT_TRUE(same(render(docOf({row("a    b", "c")}), 576), render(docOf({row("a b", "c")}), 576)));
  // Spaces at the end of a right column are kept and push its text to the left, so the two
  // pictures differ.
  EXPECT_FALSE(same(render(docOf({row("a", "c  ")}), 576), render(docOf({row("a", "c")}), 576)));
}

TEST(RenderTest, BlackThroughCoverage) {
  for (int d = 0; d < 256; ++d) {
    for (int c = 0; c < 256; ++c) {
      // This is d * (255 - c) / 255 rounded to the nearest level, in whole numbers. For d = 100
      // and c = 100, 15500 / 255 is 60.8, and (31000 + 255) / 510 gives 61. Coverage 0 leaves the
      // old level and 255 gives black.
      const int want = (2 * d * (255 - c) + 255) / 510;
      ASSERT_EQ(blackOver(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(c)), want) << d << " " << c;
    }
  }
}

// 53 blocks of 24 one-word lines, 14 feeds and 8 rules end the layout at y = 6 + 39,994 = 40,000.
TEST(RenderTest, LayoutMayEndExactlyAtTheLimit) {
  const std::string word = "mmmmmmmmmmmmmmmmmr";
  std::string para;
  for (int i = 0; i < 24; ++i) para += word + " ";
  // Confirms first that the words do not share lines, since the height counted below rests on it.
  ASSERT_EQ(wrap(faceOf(576), para, 568).size(), 24u);
  std::vector<Block> blocks(53, text(para));
  blocks.insert(blocks.end(), 14, Block{.T = "feed"});
  blocks.insert(blocks.end(), 8, Block{.T = "sep"});
  Document doc = docOf(blocks);
  ASSERT_TRUE(doc.Validate());

  Bitmap bm;
  ASSERT_TRUE(Render(doc, 576, bm));
  EXPECT_EQ(bm.height(), 40006);
  EXPECT_EQ(bm.width(), 576);
  // The eight rules fill the last 128 rows before y = 40,000. The seventh has its ink at rows
  // 39,974 and 39,975, so this shows that drawing goes on to the end of the layout.
  EXPECT_FALSE(allWhite(bm, 39960, 39980));

  doc.Blocks.push_back(Block{.T = "feed"});
  auto tooLong = Render(doc, 576);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "document is too long");

  // The limit is tested after each block, so a failing block anywhere ends the render.
  doc.Blocks.insert(doc.Blocks.begin(), text(para));
  // Takes the extra feed off again. The 54 paragraphs alone now end at 6 + 54 * 24 * 31 = 40,182,
  // so the limit is passed with feeds and rules still to come.
  doc.Blocks.pop_back();
  EXPECT_FALSE(Render(doc, 576));
}

TEST(RenderTest, WidthsOutsideReasonAreRefused) {
  for (int width : {0, -576, 8193}) {
    auto bm = Render(docOf({Block{.T = "feed"}}), width);
    ASSERT_FALSE(bm) << width;
    EXPECT_EQ(bm.error().Text(), "invalid bitmap width");
  }
  // With a width of 8 the margins leave no room for ink, yet the rule still renders at its normal
  // height.
  EXPECT_EQ(render(docOf({Block{.T = "sep"}}), 8).height(), 28);
}

TEST(RenderTest, BitmapMemoryIsReused) {
  Bitmap bm;
  // The first picture has to be the larger one: 576 * 105 bytes against 384 * 28, so the second
  // fits in the memory already held. Comparing with a fresh render then shows that nothing of the
  // first picture is left.
  ASSERT_TRUE(Render(docOf({Block{.T = "feed"}, text("first"), Block{.T = "feed"}}), 576, bm));
  const auto* data = bm.bytes().data();
  ASSERT_TRUE(Render(docOf({Block{.T = "sep"}}), 384, bm));
  EXPECT_EQ(bm.bytes().data(), data);
  const Bitmap fresh = render(docOf({Block{.T = "sep"}}), 384);
  EXPECT_TRUE(std::ranges::equal(bm.bytes(), fresh.bytes()));
}

Document sample() {
  return Document{
      .V = 1,
      .Blocks = {Block{.T = "text", .Text = "Orbika Agent", .Align = "center", .Bold = true, .Size = "large"},
                 Block{.T = "text", .Text = "Тестовая печать", .Align = "center", .Bold = true}, Block{.T = "sep"},
                 Block{.T = "row", .Left = "Хачапури по-имеретински", .Right = "18.50"},
                 Block{.T = "row", .Left = "ხაჭაპური მეგრული", .Right = "21.00", .Bold = true}, Block{.T = "feed"},
                 Block{.T = "text", .Text = "АБВГД abcde ქართული 0123456789 AVAWAY", .Align = "right"},
                 Block{.T = "row", .Left = "TOTAL", .Right = "490.08", .Size = "large"}},
      .Cut = true};
}

// Pins the rendered pixels of a short receipt: a change here is a change of every receipt printed.
TEST(RenderTest, SampleReceiptPixelsArePinned) {
  // At 576 dots no block wraps, and the lines, feed, rule and margins add up to 265. At 384 dots
  // the same sum is 240, so 268 means that one block takes a second line of 28 rows.
  struct Case {
    int width;
    int height;
    std::uint64_t hash;
  } cases[] = {
      {576, 265, 0x60ddb662069ba7a9},
      {384, 268, 0xe3a60f7048119da7},
  };
  for (const auto& c : cases) {
    const Bitmap bm = render(sample(), c.width);
    EXPECT_EQ(bm.height(), c.height) << c.width;
    // The failure message prints the new hash in hex, in the form the table uses.
    EXPECT_EQ(fnv1a(bm.bytes()), c.hash) << c.width << " 0x" << std::hex << fnv1a(bm.bytes());
  }
}

// Collects the bands of a banded render into one picture.
struct Assembled final : BandSink {
  Bitmap picture;
  int rows = 0;

  // Sets the picture to its full size before the first band; band() relies on that size for its
  // bounds check.
  void begin(int width, int height) override {
    picture.reset(width, height, 0);
    rows = 0;
  }
  void band(const Bitmap& band) override {
    // ADD_FAILURE does not end the function, so the return is needed to keep a band that does not
    // fit from being copied past the picture.
    if (band.width() != picture.width() || rows + band.height() > picture.height()) {
      ADD_FAILURE() << "band of " << band.height() << " rows at row " << rows;
      return;
    }
    // Works as one block copy because band and picture have the same width and their rows lie one
    // after another. Bands must arrive from top to bottom, as rows is the place of the next one.
    std::ranges::copy(band.bytes(), picture.row(rows));
    rows += band.height();
  }
};

// Any band height gives the rows of the whole picture: what a band edge cuts is drawn in both bands.
TEST(RenderBandsTest, BandsHoldTheRowsOfTheWholePicture) {
  Document doc = sample();
  doc.Blocks.push_back(row("xxx", "ÅÉ"));  // a later step that starts higher
  Bitmap band;                             // reused throughout
  for (int width : {384, 576}) {
    const Bitmap whole = render(doc, width);
    // Both pictures are 296 rows high. Bands of 1 cut through whatever is drawn, 7 leaves a last
    // band of 2 rows and 128 one of 40, and 1000 is taller than the picture and gives a single
    // short band.
    for (int bandRows : {1, 7, 128, 1000}) {
      Assembled got;
      ASSERT_TRUE(RenderBands(doc, width, bandRows, band, got));
      EXPECT_EQ(got.rows, whole.height()) << width << " " << bandRows;
      EXPECT_TRUE(std::ranges::equal(got.picture.bytes(), whole.bytes())) << width << " " << bandRows;
    }
  }
  Assembled none;
  EXPECT_EQ(RenderBands(doc, 576, 0, band, none).error().Text(), "invalid band height");
}

TEST(RenderTest, ConcurrentRendersEqualSoloRenders) {
  const Document a = sample();
  const Document b = docOf({text(repeat("ქართული Кириллица Latin ", 20), "center"), Block{.T = "sep"}});
  const Bitmap soloA = render(a, 576);
  const Bitmap soloB = render(b, 384);
  for (int round = 0; round < 5; ++round) {
    Bitmap gotA;
    Bitmap gotB;
    Status sa = Ok();
    Status sb = Ok();
    {
      std::jthread ta([&] {
        // Stops at the first failure, so that a later success cannot overwrite the status. The two
        // threads share the fonts, but write to a status and a bitmap of their own.
        for (int i = 0; i < 10 && sa; ++i) sa = Render(a, 576, gotA);
      });
      std::jthread tb([&] {
        for (int i = 0; i < 10 && sb; ++i) sb = Render(b, 384, gotB);
      });
    }
    ASSERT_TRUE(sa);
    ASSERT_TRUE(sb);
    EXPECT_TRUE(std::ranges::equal(gotA.bytes(), soloA.bytes()));
    EXPECT_TRUE(std::ranges::equal(gotB.bytes(), soloB.bytes()));
  }
}

}  // namespace
}  // namespace orbika::render
