#include "platform/localtime.h"

#include <gtest/gtest.h>

#include "temp_home.h"

namespace orbika::platform {
namespace {

using namespace std::chrono;

TEST(LocalTimeTest, OffsetFollowsTheZoneAndTheDateAsked) {
  testing::EnvGuard env;
  struct Case {
    const char* zone;
    std::int64_t unixSeconds;
    seconds offset;
  } cases[] = {
      {"UTC", 1797314645, seconds(0)},
      {"Asia/Tbilisi", 1797314645, hours(4)},
      {"America/St_Johns", 1797314645, -(hours(3) + minutes(30))},  // a half-hour offset west of UTC
      {"Europe/Berlin", 1797314645, hours(1)},                      // December
      {"Europe/Berlin", 1784109845, hours(2)},                      // July: summer time
  };
  for (const auto& c : cases) {
    env.Set("TZ", c.zone);
    EXPECT_EQ(UtcOffset(WallTime(seconds(c.unixSeconds))), c.offset) << c.zone << " " << c.unixSeconds;
  }
}

}  // namespace
}  // namespace orbika::platform
