#include "platform/icon_pixels.h"

#include <png.h>

namespace orbika::platform::icon {
namespace {

constexpr png_uint_32 kMaxSide = 1024;

}  // namespace

Result<Pixels> DecodePNG(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // libpng frees the image itself when either step fails.
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return Error::New("icon: " + std::string(image.message));
  }
  if (image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return Error::New("icon: larger than 1024×1024");
  }
  // Straight (not premultiplied) 8-bit sRGB, alpha first: the byte order hosts expect.
  image.format = PNG_FORMAT_ARGB;
  Pixels pixels{.width = static_cast<int>(image.width), .height = static_cast<int>(image.height)};
  pixels.argb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.argb.data(), 0, nullptr) == 0) {
    return Error::New("icon: " + std::string(image.message));
  }
  return pixels;
}

}  // namespace orbika::platform::icon
