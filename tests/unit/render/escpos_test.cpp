/*
 * Compares the printer bytes made from bitmaps and slip texts with expected strings put together
 * from small pieces. A bitmap job is the init sequence, an optional drawer pulse, raster bands of
 * at most 128 rows, a feed and an optional cut. Encode does this in one call, and RasterEncoder
 * must give the same bytes when the rows arrive in portions, called as begin, rows from top to
 * bottom, then finish. Slips skip the raster part and carry their text directly.
 */
#include "render/escpos.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika::render {
namespace {

// Built from a list because zero bytes would end an ordinary C string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Width in bytes and height in rows, each as two bytes with the low one first: 72 gives 48 00.
std::string bandHeader(int rowBytes, int rows) {
  return bytes({0x1D, 0x76, 0x30, 0x00, rowBytes & 0xFF, rowBytes >> 8, rows & 0xFF, rows >> 8});
}

const std::string kInit = bytes({0x1B, 0x40});
const std::string kDrawer = bytes({0x1B, 0x70, 0x00, 0x19, 0xFA});
const std::string kFeedLines = bytes({0x1B, 0x64, 0x04});
const std::string kCut = bytes({0x1D, 0x56, 0x42, 0x00});

// 300 rows split into 128 + 128 + 44, and 129 rows leave a band of one. With no rows there is no
// band at all, just the framing.
TEST(EncodeTest, BandsFramingAndFlags) {
  struct Case {
    int width;
    int height;
    bool drawer;
    bool cut;
    std::vector<int> bands;
  } cases[] = {
      {576, 300, false, false, {128, 128, 44}},
      {576, 128, false, false, {128}},
      {576, 129, false, false, {128, 1}},
      {384, 28, true, true, {28}},
      {384, 256, false, true, {128, 128}},
      {10, 3, true, false, {3}},
      {576, 0, false, false, {}},
  };
  for (const auto& c : cases) {
    const Bitmap bm(c.width, c.height);
    const Document doc{.Drawer = c.drawer, .Cut = c.cut};
    // Rounds up to whole bytes: 10 pixels give 17 / 8 = 2.
    const int rowBytes = (c.width + 7) / 8;
    std::string want = kInit + (c.drawer ? kDrawer : "");
    for (int rows : c.bands)
      want += bandHeader(rowBytes, rows) + std::string(static_cast<std::size_t>(rows * rowBytes), '\0');
    want += kFeedLines + (c.cut ? kCut : "");
    EXPECT_EQ(Encode(bm, doc), want) << c.width << "x" << c.height;
  }
  // The expected strings above use bandHeader itself, so its output is checked here against bytes
  // written out in full.
  EXPECT_EQ(bandHeader(72, 128), bytes({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x80, 0x00}));
  EXPECT_EQ(bandHeader(72, 44), bytes({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x2C, 0x00}));
}

// The leftmost pixel is the highest bit of its byte, and a grey value below 128 prints. In the
// third case 128 and 255 stay white and 127 at x = 5 sets 0x80 >> 5 = 0x04.
TEST(EncodeTest, PixelsToBits) {
  struct Case {
    int width;
    std::vector<std::pair<int, std::uint8_t>> pixels;  // x and grey on an otherwise white row
    std::string row;
  } cases[] = {
      {16, {{0, 0}}, bytes({0x80, 0x00})},
      {16, {{7, 0}, {8, 127}}, bytes({0x01, 0x80})},
      {16, {{3, 128}, {4, 255}, {5, 127}}, bytes({0x04, 0x00})},
      {16, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}, bytes({0xFF, 0x00})},
      {16, {{1, 100}, {3, 100}, {5, 100}, {7, 100}, {9, 100}}, bytes({0x55, 0x40})},
      {10, {{8, 0}, {9, 0}}, bytes({0x00, 0xC0})},
      {12, {{0, 0}, {11, 0}}, bytes({0x80, 0x10})},
      {24, {{0, 0}, {15, 0}, {16, 0}, {23, 127}, {22, 128}}, bytes({0x80, 0x01, 0x81})},
      {40, {{9, 0}, {33, 0}, {39, 0}}, bytes({0x00, 0x40, 0x00, 0x00, 0x41})},
      {90,
       {{0, 0}, {14, 0}, {63, 0}, {64, 0}, {79, 0}, {87, 0}, {88, 0}},
       bytes({0x80, 0x02, 0, 0, 0, 0, 0, 0x01, 0x80, 0x01, 0x01, 0x80})},
  };
  for (const auto& c : cases) {
    Bitmap bm(c.width, 1);
    for (const auto& [x, grey] : c.pixels) bm.row(0)[x] = grey;
    const std::string out = Encode(bm, Document{});
    // Skips the init sequence and the 8 header bytes to reach the row itself.
    EXPECT_EQ(out.substr(kInit.size() + 8, c.row.size()), c.row) << c.width;
  }

  // A black bitmap 10 wide: every row is FF C0, the bits past the edge stay 0.
  Bitmap black(10, 2);
  std::ranges::fill(black.bytes(), std::uint8_t{0});
  EXPECT_EQ(Encode(black, Document{}), kInit + bandHeader(2, 2) + bytes({0xFF, 0xC0, 0xFF, 0xC0}) + kFeedLines);
}

TEST(EncodeTest, OutputBufferIsReused) {
  Bitmap bm(576, 300);
  std::string out;
  Encode(bm, Document{.Cut = true}, out);
  const std::size_t size = out.size();
  EXPECT_EQ(size, 2 + 3 * 8 + 300 * 72 + 3 + 4);
  const char* data = out.data();
  // A shorter job fits the memory the first one claimed, so the data pointer must not move. The
  // comparison with a fresh encoding shows that nothing of the longer job is left over.
  Encode(Bitmap(576, 200), Document{}, out);
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out, Encode(Bitmap(576, 200), Document{}));
}

TEST(EncodeTest, RowsInAnyBandsGiveTheSameBytes) {
  Bitmap bm(90, 300);
  // The black pixel shifts by 7 columns per row, so rows that are swapped, lost or repeated change
  // the bytes.
  for (int y = 0; y < bm.height(); ++y) bm.row(y)[(y * 7) % bm.width()] = 0;
  const Document doc{.Drawer = true, .Cut = true};
  const std::string whole = Encode(bm, doc);
  // Each list adds up to 300 rows. The portions cut across the 128-row bands, as with 299 and 1,
  // and must not show in the output.
  const std::vector<int> cases[] = {
      {1, 127, 1, 171}, {32, 32, 32, 32, 32, 32, 32, 32, 32, 12}, {128, 128, 44}, {299, 1}};
  for (const auto& bands : cases) {
    std::string out;
    RasterEncoder encoder(doc, out);
    encoder.begin(bm.width(), bm.height());
    int top = 0;
    for (int rows : bands) {
      encoder.rows(bm, top, rows);
      top += rows;
    }
    encoder.finish();
    EXPECT_EQ(out, whole) << ::testing::PrintToString(bands);
  }
}

// CR LF pairs become LF, all line feeds at the end are removed, and two are added back. A lone CR
// is kept, so "\r\r\n" turns into "\r\n", then "\r", and ends as "\r\n\n". Spaces at the end of a
// line stay.
TEST(EncodeSlipTest, LineEndsAndFraming) {
  const std::string full = bytes({0x1D, 0x56, 0x00});
  struct Case {
    std::string text;
    std::string body;
  } cases[] = {
      {"A\r\nB\n\n\n", "A\nB\n\n"},
      {"", "\n\n"},
      {"A\r", "A\r\n\n"},
      {"A\r\n\r\n", "A\n\n"},
      {"A  \n", "A  \n\n"},
      {"\r\r\n", "\r\n\n"},
      {"Сумма: 10.00 ₾\n", "Сумма: 10.00 ₾\n\n"},
      {"a\n\rb", "a\n\rb\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeSlipESCPos(c.text), kInit + c.body + full) << c.text;
  EXPECT_EQ(EncodeSlipESCPos("A\r\nB\n\n\n"), bytes({0x1B, 0x40, 0x41, 0x0A, 0x42, 0x0A, 0x0A, 0x1D, 0x56, 0x00}));
}

}  // namespace
}  // namespace orbika::render
