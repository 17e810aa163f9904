#pragma once

#include <cstdint>
#include <filesystem>

#include "base/clock.h"
#include "base/log.h"

namespace orbika::platform {

inline constexpr std::uintmax_t kLogRotateBytes = 1 << 20;

// The agent's log file: `path` opened for appending (owner-only when created, in a directory created
// owner-only), its lines stamped in the computer's local time. A file larger than kLogRotateBytes
// is first moved to "<path>.1". When the file cannot be opened, messages are dropped for the whole run.
Logger OpenLog(const std::filesystem::path& path, const Clock& clock = Clock::System());

}  // namespace orbika::platform
