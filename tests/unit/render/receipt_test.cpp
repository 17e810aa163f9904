/*
 * Compares two routes from a document to printer bytes: RenderReceipt in one call, and Render
 * followed by Encode on the whole picture. The block helpers build documents of known height,
 * several of them at or just past a multiple of 128 rows. The picture's height, and its ink at an
 * edge where a case names one, are checked before the bytes, so a layout change that moves a case
 * off its edge shows up by itself.
 */
#include "render/receipt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "blocks.h"
#include "render/escpos.h"

namespace orbika::render {
namespace {

using blocks::docOf;

std::vector<Block> times(int n, const Block& b) { return std::vector<Block>(static_cast<std::size_t>(n), b); }

std::vector<Block> operator+(std::vector<Block> a, const std::vector<Block>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Block kFeed{.T = "feed"};
const Block kSep{.T = "sep"};
const Block kLine{.T = "text", .Text = "Хачапури ქართული AVAWAY 0123456789"};
const Block kLarge{.T = "text", .Text = "ÅgjÉ| ქЙ", .Align = "center", .Bold = true, .Size = "large"};
const Block kRow{.T = "row", .Left = "ხაჭაპური მეგრული, ორმაგი ყველით და კვერცხით", .Right = "21.00"};

// Ink in both rows next to a band edge.
bool inkAcross(const Bitmap& bm, int edge) {
  // Anything but pure white counts, so a grey pixel at the rim of a glyph is ink too.
  const auto inked = [&](int y) {
    return std::ranges::any_of(std::span(bm.row(y), bm.stride()), [](auto p) { return p != 255; });
  };
  return inked(edge - 1) && inked(edge);
}

// The tallest layout there is: 53 blocks of 24 one-word lines, 14 feeds and 8 rules.
std::vector<Block> tallest() {
  // At 576 dots such a word is 366 pixels wide and a line holds 568, so 24 words make 24 lines.
  // The total is (53 * 24 + 14) * 31 + 8 * 16 = 39,994 rows, plus 6 above and 6 below: 40,006.
  std::string para;
  for (int i = 0; i < 24; ++i) para += "mmmmmmmmmmmmmmmmmr ";
  return times(53, Block{.T = "text", .Text = para}) + times(14, kFeed) + times(8, kSep);
}

TEST(RenderReceiptTest, BandsGiveTheBytesOfTheWholePicture) {
  struct Case {
    std::string what;
    int paperMM;
    Document doc;
    int height;
    int edge;  // a row where bands and images meet, with ink on both sides; 0: none
  } cases[] = {
      {"the tallest layout", 80, docOf(tallest()), 40006, 39424},
      {"large glyphs across an edge", 80, docOf(times(1, kFeed) + times(4, kLarge)), 207, 128},
      {"a rule across an edge", 80, docOf(times(1, kLarge) + times(6, kFeed) + times(2, kSep)), 271, 256},
      {"three whole images", 80, docOf(times(12, kLine)), 384, 0},
      {"a row past three images", 80, docOf(times(1, kLarge) + times(4, kLine) + times(13, kSep)), 385, 0},
      {"two whole images, drawer and cut", 58, docOf(times(1, kLarge) + times(13, kSep), true, true), 256, 0},
      {"wrapped rows, cut", 58, docOf(times(5, kRow) + times(3, kLarge), false, true), 400, 0},
      {"rows, drawer", 80, docOf(times(2, kRow), true), 136, 0},
  };
  // Bytes left over from a longer receipt would break the comparison in a later case.
  Receipt got;  // reused, from the tallest receipt down
  for (auto& c : cases) {
    ASSERT_TRUE(c.doc.Validate()) << c.what;
    const auto picture = Render(c.doc, DotsForPaper(c.paperMM));
    ASSERT_TRUE(picture) << c.what;
    EXPECT_EQ(picture->height(), c.height) << c.what;
    if (c.edge != 0) {
      EXPECT_TRUE(inkAcross(*picture, c.edge)) << c.what;
    }
    ASSERT_TRUE(RenderReceipt(c.doc, c.paperMM, got)) << c.what;
    EXPECT_TRUE(got.escpos == Encode(*picture, c.doc)) << c.what;
  }
}

}  // namespace
}  // namespace orbika::render
