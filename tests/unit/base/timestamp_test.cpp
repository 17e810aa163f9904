/*
 * Checks formatting of times as RFC 3339 and as log stamps, and parsing back to the same instant.
 * Fractions lose their trailing zeros, and a local time is written with the offset it was given.
 */
#include "base/timestamp.h"

#include <gtest/gtest.h>

namespace orbika {
namespace {

using namespace std::chrono;

// Nanoseconds are added to the seconds, also before 1970: At(-1, 500000000) is half a second
// before the epoch, written 23:59:59.5.
WallTime At(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return WallTime(duration_cast<WallTime::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(TimestampTest, FormatsBothFormsWithTrimmedFractions) {
  struct Case {
    std::int64_t nanos;
    const char* utc;
    const char* local;  // at +04:00
  } cases[] = {
      {0, "2026-12-15T06:04:05Z", "2026-12-15T10:04:05+04:00"},
      {250000000, "2026-12-15T06:04:05.25Z", "2026-12-15T10:04:05.25+04:00"},
      {1, "2026-12-15T06:04:05.000000001Z", "2026-12-15T10:04:05.000000001+04:00"},
  };
  // 1797314645 is 06:04:05 UTC on 15 December 2026. Both spellings must parse to that one instant,
  // since the offset changes only how it is written.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339UTC(At(1797314645, c.nanos)), c.utc);
    EXPECT_EQ(FormatRFC3339(At(1797314645, c.nanos), hours(4)), c.local);
    EXPECT_EQ(*ParseRFC3339(c.utc), At(1797314645, c.nanos));
    EXPECT_EQ(*ParseRFC3339(c.local), At(1797314645, c.nanos));
  }
  EXPECT_EQ(FormatLogStamp(At(1797314645), hours(4)), "2026/12/15 10:04:05");
  // Seven hours back from 06:04:05 lands on the day before.
  EXPECT_EQ(FormatLogStamp(At(1797314645), -hours(7)), "2026/12/14 23:04:05");

  // A zero offset is written as Z, not +00:00.
  EXPECT_EQ(FormatRFC3339(At(1797314645), seconds(0)), "2026-12-15T06:04:05Z");
  // A half-hour offset west of UTC.
  EXPECT_EQ(FormatRFC3339(At(1797314645), -(hours(3) + minutes(30))), "2026-12-15T02:34:05-03:30");
}

TEST(TimestampTest, ParsesBeforeEpochAndRejectsMalformedText) {
  EXPECT_EQ(*ParseRFC3339("1969-12-31T23:59:59.5Z"), At(-1, 500000000));
  EXPECT_EQ(FormatRFC3339UTC(At(-1, 500000000)), "1969-12-31T23:59:59.5Z");
  // Includes a day that February lacks, hour 24, a dot with no digits and a tenth fraction digit.
  // The last two dates are well formed, but a signed 64-bit count of nanoseconds from 1970 reaches
  // only from about 1677 to 2262.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T06:04:05", "2026-02-30T00:00:00Z", "2026-12-15T06:04:05.Z",
                          "2026-12-15T06:04:05.1234567891Z", "2026-12-15T06:04:05+4:00", "2026-12-15T24:00:00Z",
                          "2026-12-15T06:04:05Zjunk",
                          // past what the clock's nanoseconds hold
                          "2626-12-01T10:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace orbika
