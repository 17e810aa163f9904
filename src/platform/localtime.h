#pragma once

#include <cstdint>

namespace orbika::platform {

// Offset of the computer's local time from UTC, in seconds, at the given Unix time.
int UtcOffsetSeconds(std::int64_t unixSeconds);

}  // namespace orbika::platform
