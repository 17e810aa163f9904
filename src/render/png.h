#pragma once

#include <string>

#include "base/result.h"
#include "render/document.h"
#include "render/render.h"

namespace orbika::render {

// What a PNG keeps of a grey bitmap: every grey level (8 bits a pixel), or the dots a printer makes
// of it, black where the grey is below 128 as in the ESC/POS raster (1 bit a pixel).
enum class PNGPixels { kGrey, kDots };

// The bitmap as a PNG file's bytes. Errors: an empty bitmap, or the encoder's message.
Result<std::string> EncodePNG(const Bitmap& bitmap, PNGPixels pixels);

// The dots a validated document prints on paper `paperWidthMM` wide, as a PNG: Render at
// DotsForPaper, then EncodePNG with kDots.
Result<std::string> ReceiptPNG(const Document& doc, int paperWidthMM);

}  // namespace orbika::render
