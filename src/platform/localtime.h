#pragma once

#include <chrono>

#include "base/timestamp.h"

namespace orbika::platform {

// Offset of the computer's local time from UTC at `t`; a UtcOffsetFn.
std::chrono::seconds UtcOffset(WallTime t);

}  // namespace orbika::platform
