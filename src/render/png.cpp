#include "render/png.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "render/receipt.h"

namespace orbika::render {
namespace {

// Where libpng's callbacks leave the file and the reason of a failure.
struct Output {
  std::string bytes;
  std::string error;
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
  static_cast<Output*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void onWarning(png_structp /*png*/, png_const_charp /*message*/) {}

void onWrite(png_structp png, png_bytep data, std::size_t n) {
  static_cast<Output*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), n);
}

void onFlush(png_structp /*png*/) {}

// One row of grey as 1-bit PNG grey: leftmost pixel in the top bit, a bit set (white) where the
// grey is 128 or more; the padding bits of the last byte white.
void packDots(const std::uint8_t* grey, int width, std::uint8_t* out) {
  const int whole = width / 8;
  for (int i = 0; i < whole; ++i) {
    std::uint8_t b = 0;
    for (int k = 0; k < 8; ++k) b = static_cast<std::uint8_t>(b << 1 | (grey[8 * i + k] >> 7));
    out[i] = b;
  }
  if (const int rest = width % 8; rest != 0) {
    std::uint8_t b = 0xFF;
    for (int k = 0; k < rest; ++k) {
      if (grey[8 * whole + k] < 128) b = static_cast<std::uint8_t>(b & ~(0x80 >> k));
    }
    out[whole] = b;
  }
}

// Everything that may jump back from libpng runs in here, where nothing needs destroying. The same
// header and colour space as libpng's simplified writer, so grey files come out as they always did.
bool write(png_structp png, png_infop info, const Bitmap& bitmap, PNGPixels pixels, std::uint8_t* packed) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  const bool dots = pixels == PNGPixels::kDots;
  png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap.width()), static_cast<png_uint_32>(bitmap.height()),
               dots ? 1 : 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  // Dots are long runs of white: run-length matching packs a receipt within a few kilobytes of the
  // default's and takes a third of its time (bench/preview_bench.cpp).
  if (dots) png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  for (int y = 0; y < bitmap.height(); ++y) {
    if (dots) {
      packDots(bitmap.row(y), bitmap.width(), packed);
      png_write_row(png, packed);
    } else {
      png_write_row(png, bitmap.row(y));
    }
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Result<std::string> EncodePNG(const Bitmap& bitmap, PNGPixels pixels) {
  if (bitmap.width() <= 0 || bitmap.height() <= 0) return Error::New("png: empty picture");
  Output out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, onError, onWarning);
  if (png == nullptr) return Error::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Error::New("png: out of memory");
  }
  png_set_write_fn(png, &out, onWrite, onFlush);
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(bitmap.width() + 7) / 8);
  const bool written = write(png, info, bitmap, pixels, packed.data());
  png_destroy_write_struct(&png, &info);
  if (!written) return Error::New("png: " + out.error);
  return std::move(out.bytes);
}

Result<std::string> ReceiptPNG(const Document& doc, int paperWidthMM) {
  auto picture = Render(doc, DotsForPaper(paperWidthMM));
  if (!picture) return picture.error();
  return EncodePNG(*picture, PNGPixels::kDots);
}

}  // namespace orbika::render
