#include "desktop/app_icon.h"

#include <span>

#include "base/resources.h"

namespace orbika::desktop {

// Built into the program from assets/ (see CMakeLists.txt).
std::span<const Resource> AppIconFiles();

std::string AppIconPNG() {
  const auto icon = FindResource(AppIconFiles(), "appicon-64.png");
  return icon ? std::string(icon->begin(), icon->end()) : std::string();
}

}  // namespace orbika::desktop
