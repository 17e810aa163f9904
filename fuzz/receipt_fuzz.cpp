// Any bytes go through the print pipeline up to the printer without a crash, a leak or unbounded
// memory (the layout height limit bounds the bitmap); a document that loads survives its written
// form, its pictures have the paper's width, and the pipeline's bands give the bytes of the whole
// picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/escpos.h"
#include "render/receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbika::render;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto doc = LoadDocument(raw);
  if (!doc) return 0;

  auto again = DecodeDocument(EncodeDocument(*doc));
  if (!again || *again != *doc) std::abort();

  static Bitmap bitmap;
  static std::string escpos;
  static Receipt receipt;
  for (int paper : {58, 80}) {
    const int width = DotsForPaper(paper);
    if (!Render(*doc, width, bitmap)) continue;
    if (bitmap.width() != width || bitmap.height() > kMaxLayoutY + 6) std::abort();
    Encode(bitmap, *doc, escpos);
    if (escpos.size() < static_cast<std::size_t>(bitmap.height()) * (width / 8)) std::abort();
    if (!RenderReceipt(*doc, paper, receipt) || receipt.escpos != escpos) std::abort();
  }
  return 0;
}
