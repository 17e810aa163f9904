#include "platform/http.h"

#include "base/strings.h"

namespace orbika::platform {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

}  // namespace orbika::platform
