#include "platform/browser.h"

#include <string>

#include "base/strings.h"

namespace orbika::platform {

bool IsWebAddress(std::string_view url) {
  const std::string lower = ToLowerASCII(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace orbika::platform
