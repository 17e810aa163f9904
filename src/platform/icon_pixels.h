#pragma once

// The tray icon's pixels, decoded from the PNG that the caller hands in. Internal to src/platform.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orbika::platform::icon {

struct Pixels {
  int width = 0;
  int height = 0;
  std::string argb;  // 4 bytes a pixel, row by row: alpha, red, green, blue (ARGB32 in network order)
};

// Decodes a PNG file's bytes. Errors: not a PNG, or a side above 1024 pixels (a tray icon is small,
// and the whole picture travels in every message that carries it).
Result<Pixels> DecodePNG(std::string_view png);

}  // namespace orbika::platform::icon
