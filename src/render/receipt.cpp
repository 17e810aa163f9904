#include "render/receipt.h"

#include "render/escpos.h"

namespace orbika::render {
namespace {

// The rows drawn and encoded at a time: a band this small stays in the cache, and a cold run touches
// few fresh pages for it.
constexpr int kBandRows = 32;

}  // namespace

int DotsForPaper(int paperWidthMM) { return paperWidthMM == 58 ? 384 : 576; }

Result<Document> LoadDocument(std::string_view raw) {
  if (raw.size() > kMaxDocumentBytes) return Error::New("document too large");
  auto doc = DecodeDocument(raw);
  if (!doc) return Error::Wrap("bad document", doc.error());
  if (auto s = doc->Validate(); !s) return s.error();
  return doc;
}

Status RenderReceipt(const Document& doc, int paperWidthMM, Receipt& out) {
  RasterEncoder encoder(doc, out.escpos);
  if (auto s = RenderBands(doc, DotsForPaper(paperWidthMM), kBandRows, out.band, encoder); !s) return s;
  encoder.finish();
  return Ok();
}

Status PrepareReceipt(std::string_view raw, int paperWidthMM, Receipt& out) {
  auto doc = LoadDocument(raw);
  if (!doc) return doc.error();
  return RenderReceipt(*doc, paperWidthMM, out);
}

Result<std::string> PrepareReceipt(std::string_view raw, int paperWidthMM) {
  Receipt r;
  if (auto s = PrepareReceipt(raw, paperWidthMM, r); !s) return s.error();
  return std::move(r.escpos);
}

}  // namespace orbika::render
