#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "render/document.h"

namespace orbika::render {

// An 8-bit grey image, 0 black and 255 white, rows top to bottom `stride` bytes apart. Its memory
// is kept when it is reset to a size that fits, so one bitmap can serve receipt after receipt.
class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(int width, int height) { reset(width, height, 255); }

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t stride() const { return static_cast<std::size_t>(width_); }
  std::uint8_t* row(int y) { return data_.get() + static_cast<std::size_t>(y) * stride(); }
  const std::uint8_t* row(int y) const { return data_.get() + static_cast<std::size_t>(y) * stride(); }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), stride() * static_cast<std::size_t>(height_)}; }
  std::span<std::uint8_t> bytes() { return {data_.get(), stride() * static_cast<std::size_t>(height_)}; }

  // Makes the bitmap width × height with every pixel set to `value`.
  void reset(int width, int height, std::uint8_t value);

  // Bytes allocated past the last row, so that a fixed-size step that starts inside the bitmap
  // may touch (and leave unchanged) a few bytes beyond it.
  static constexpr std::size_t kSlack = 16;

 private:
  int width_ = 0;
  int height_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> data_;
};

inline constexpr int kMaxLayoutY = 40000;

// The grey that black composited through `coverage` leaves over `dst`: dst × (255 − coverage) / 255,
// rounded to the nearest level.
inline std::uint8_t blackOver(std::uint8_t dst, std::uint8_t coverage) {
  const auto t = static_cast<std::uint16_t>(dst * (255 - coverage) + 128);
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

class Face;

// One step of a layout as Render draws it: text with its baseline origin at (x, y), or a dashed
// rule whose first row is y.
struct DrawStep {
  const Face* face = nullptr;
  int x = 0;
  int y = 0;
  std::string text;
  bool rule = false;
};

// Lays a validated document out `width` dots wide and draws it into `out`. Renders run one at a
// time under the font lock. Errors: the fonts cannot be read, or "document is too long".
Status Render(const Document& doc, int width, Bitmap& out);
Result<Bitmap> Render(const Document& doc, int width);

// Takes a picture a band of rows at a time, top to bottom. Called under the font lock.
class BandSink {
 public:
  // The size of the whole picture, before its first band.
  virtual void begin(int width, int height) = 0;
  // The picture's next band.height() rows.
  virtual void band(const Bitmap& band) = 0;

 protected:
  ~BandSink() = default;
};

// Render, drawn `bandRows` rows at a time (the last band may be shorter) into `band`, whose memory
// is reused, and handed to `sink` band by band: the bands hold exactly the rows of Render's bitmap,
// but the whole picture is never in memory. Errors: those of Render, or "invalid band height".
Status RenderBands(const Document& doc, int width, int bandRows, Bitmap& band, BandSink& sink);

// The steps Render would draw, and the height of the bitmap, for looking at a layout.
struct Layout {
  std::vector<DrawStep> steps;
  int height = 0;
};
Result<Layout> LayOut(const Document& doc, int width);

}  // namespace orbika::render
