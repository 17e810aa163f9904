#include "platform/localtime.h"

#include <time.h>

namespace orbika::platform {

int UtcOffsetSeconds(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace orbika::platform
