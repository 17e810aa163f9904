#pragma once

#include <string>
#include <string_view>

#include "render/document.h"
#include "render/render.h"

namespace orbika::render {

// The ESC/POS raster job for a rendered receipt: initialise, the drawer kick when the document
// asks, the bitmap as GS v 0 bands of 128 rows (grey below 128 prints), a feed of 4 lines and the
// partial cut when asked. Written into `out`, whose memory is reused.
void Encode(const Bitmap& bitmap, const Document& doc, std::string& out);
std::string Encode(const Bitmap& bitmap, const Document& doc);

// The ESC/POS text job for a card-payment slip: the text's bytes unchanged, CR LF pairs made LF,
// trailing line feeds replaced by two, then a full cut.
std::string EncodeSlipESCPos(std::string_view text);

}  // namespace orbika::render
