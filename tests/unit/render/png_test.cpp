#include "render/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "render/escpos.h"
#include "render/receipt.h"

namespace orbika::render {
namespace {

// A PNG read back as 8-bit grey; an empty picture when libpng refuses it.
struct Decoded {
  int width = 0;
  int height = 0;
  int bitDepth = 0;
  Bitmap grey;
};

Decoded decode(const std::string& file) {
  Decoded out;
  if (file.size() >= 25) out.bitDepth = static_cast<unsigned char>(file[24]);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) return out;
  image.format = PNG_FORMAT_GRAY;
  Bitmap grey(static_cast<int>(image.width), static_cast<int>(image.height));
  if (png_image_finish_read(&image, nullptr, grey.bytes().data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return out;
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.grey = std::move(grey);
  return out;
}

const std::string kSampleDoc =
    R"({"v":1,"cut":true,"drawer":true,"blocks":[{"t":"text","text":"Orbika ქართული Кириллица","align":"center",)"
    R"("bold":true,"size":"large"},{"t":"sep"},{"t":"row","left":"Хачапури","right":"18.00"},{"t":"feed"}]})";

TEST(EncodePNGTest, GreyKeepsEveryLevelAndDotsKeepWhatPrints) {
  // An odd width, so the last byte of a 1-bit row is partly padding; the levels around the
  // printer's threshold of 128.
  Bitmap bm(13, 3);
  const std::uint8_t levels[] = {0, 1, 127, 128, 129, 200, 255};
  for (int y = 0; y < bm.height(); ++y) {
    for (int x = 0; x < bm.width(); ++x) bm.row(y)[x] = levels[(x + 3 * y) % std::size(levels)];
  }

  const auto grey = EncodePNG(bm, PNGPixels::kGrey);
  ASSERT_TRUE(grey) << grey.error().Text();
  const Decoded g = decode(*grey);
  EXPECT_EQ(g.bitDepth, 8);
  ASSERT_EQ(g.width, 13);
  ASSERT_EQ(g.height, 3);
  EXPECT_TRUE(std::ranges::equal(g.grey.bytes(), bm.bytes()));

  const auto dots = EncodePNG(bm, PNGPixels::kDots);
  ASSERT_TRUE(dots) << dots.error().Text();
  const Decoded d = decode(*dots);
  EXPECT_EQ(d.bitDepth, 1);
  ASSERT_EQ(d.width, 13);
  ASSERT_EQ(d.height, 3);
  std::vector<std::uint8_t> want;
  for (auto v : bm.bytes()) want.push_back(v < 128 ? 0 : 255);
  EXPECT_TRUE(std::ranges::equal(d.grey.bytes(), want));

  EXPECT_FALSE(EncodePNG(Bitmap{}, PNGPixels::kGrey));
}

// The preview holds exactly the printer's dots: encoded again for the printer, it gives the bytes
// the print pipeline sent.
TEST(ReceiptPNGTest, HoldsTheDotsThatPrintAtThePapersWidth) {
  const auto doc = LoadDocument(kSampleDoc);
  ASSERT_TRUE(doc);
  for (const auto& [paper, dots] : {std::pair{80, 576}, std::pair{58, 384}}) {
    SCOPED_TRACE(paper);
    const auto png = ReceiptPNG(*doc, paper);
    ASSERT_TRUE(png) << png.error().Text();
    const Decoded d = decode(*png);
    EXPECT_EQ(d.bitDepth, 1);
    EXPECT_EQ(d.width, dots);
    const auto sent = PrepareReceipt(kSampleDoc, paper);
    ASSERT_TRUE(sent);
    EXPECT_EQ(Encode(d.grey, *doc), *sent);
  }
}

}  // namespace
}  // namespace orbika::render
