#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orbika {

using WallTime = std::chrono::system_clock::time_point;

// The offset of local time from UTC at a moment, positive east of Greenwich. The computer's own is
// an OS service (platform::UtcOffset), so formatting takes the offset rather than asking for it.
using UtcOffsetFn = std::chrono::seconds (*)(WallTime t);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped and no point when the fraction
// is zero: "2026-12-15T10:04:05.25+04:00" at the offset `utcOffset` ("Z" when it is zero) ...
std::string FormatRFC3339(WallTime t, std::chrono::seconds utcOffset);
// ... and "2026-12-15T06:04:05.25Z" in UTC.
std::string FormatRFC3339UTC(WallTime t);

// Reads either form (and any offset); the fraction may have up to nine digits.
Result<WallTime> ParseRFC3339(std::string_view text);

// "2026/12/15 10:04:05" at the offset `utcOffset`, for log lines.
std::string FormatLogStamp(WallTime t, std::chrono::seconds utcOffset);

}  // namespace orbika
