/*
 * Hands out the version and build date compiled in, with "dev" replacing an empty version.
 */
#include "base/version.h"

namespace orbika {

std::string_view Version() {
  constexpr std::string_view version = ORBIKA_VERSION;
  return version.empty() ? std::string_view("dev") : version;
}

std::string_view BuildDate() { return ORBIKA_BUILD_DATE; }

}  // namespace orbika
