#include "platform/localtime.h"

#include <time.h>

namespace orbika::platform {

std::chrono::seconds UtcOffset(WallTime t) {
  const time_t unix = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  // localtime_r may keep the zone it saw first; re-read it so a changed TZ takes effect.
  tzset();
  struct tm local {};
  if (localtime_r(&unix, &local) == nullptr) return {};
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace orbika::platform
