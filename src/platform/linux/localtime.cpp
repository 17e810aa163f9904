#include "platform/localtime.h"

#include <time.h>

#include <mutex>

namespace orbika::platform {

std::chrono::seconds UtcOffset(WallTime t) {
  const time_t unix = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  // glibc locks its zone data inside, out of ThreadSanitizer's sight; this lock makes the same order
  // visible, so that threads logging at once are not reported as a race.
  static std::mutex zone;
  std::lock_guard lock(zone);
  // localtime_r may keep the zone it saw first; re-read it so a changed TZ takes effect.
  tzset();
  struct tm local {};
  if (localtime_r(&unix, &local) == nullptr) return {};
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace orbika::platform
