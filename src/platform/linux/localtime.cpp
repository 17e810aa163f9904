#include "platform/localtime.h"

#include <time.h>

namespace orbika::platform {

int UtcOffsetSeconds(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  // localtime_r may keep the zone it saw first; re-read it so a changed TZ takes effect.
  tzset();
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace orbika::platform
