#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "render/document.h"
#include "render/render.h"

namespace orbika::render {

// The ESC/POS raster job for a rendered receipt: initialise, the drawer kick when the document
// asks, the bitmap as GS v 0 images of 128 rows (grey below 128 prints), a feed of 4 lines and the
// partial cut when asked. Written into `out`, whose memory is reused.
void Encode(const Bitmap& bitmap, const Document& doc, std::string& out);
std::string Encode(const Bitmap& bitmap, const Document& doc);

// Encode as the picture comes: begin with its size, then its rows top to bottom in bands of any
// height, then finish. The bytes do not depend on the bands.
class RasterEncoder final : public BandSink {
 public:
  RasterEncoder(const Document& doc, std::string& out) : drawer_(doc.Drawer), cut_(doc.Cut), out_(out) {}

  void begin(int width, int height) override;
  void band(const Bitmap& band) override { rows(band, 0, band.height()); }
  // Rows [top, top + count) of `bitmap`, the picture's next.
  void rows(const Bitmap& bitmap, int top, int count);
  void finish();

 private:
  void write(const char* bytes, std::size_t n);

  bool drawer_;
  bool cut_;
  std::string& out_;  // sized by begin
  std::size_t at_ = 0;
  int width_ = 0;
  int height_ = 0;
  int row_ = 0;  // of the picture, the next to come
};

// The ESC/POS text job for a card-payment slip: the text's bytes unchanged, CR LF pairs made LF,
// trailing line feeds replaced by two, then a full cut.
std::string EncodeSlipESCPos(std::string_view text);

}  // namespace orbika::render
