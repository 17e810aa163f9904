#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "render/document.h"
#include "render/render.h"

namespace orbika::render {

// The most raw document bytes a print job may carry.
inline constexpr std::size_t kMaxDocumentBytes = 524288;

// Dots across the paper: 384 for 58 mm, 576 for every other width.
int DotsForPaper(int paperWidthMM);

// The size limit ("document too large"), decoding ("bad document: <reader's message>") and
// Validate, in that order.
Result<Document> LoadDocument(std::string_view raw);

// A receipt on its way to the printer; keeping one between receipts reuses its memory.
struct Receipt {
  Bitmap band;  // the rows being drawn and encoded
  std::string escpos;
};

// Renders a validated document for the paper width and encodes it into `out`, band by band, with
// the bytes of Encode(Render(doc)).
Status RenderReceipt(const Document& doc, int paperWidthMM, Receipt& out);

// LoadDocument, then RenderReceipt: the print pipeline up to the printer.
Status PrepareReceipt(std::string_view raw, int paperWidthMM, Receipt& out);
Result<std::string> PrepareReceipt(std::string_view raw, int paperWidthMM);

}  // namespace orbika::render
