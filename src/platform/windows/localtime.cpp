#include "platform/localtime.h"

#include <windows.h>

#include <cstdint>

namespace orbika::platform {
namespace {

// FILETIME counts 100 ns from 1601-01-01.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochSeconds = 11'644'473'600;

std::int64_t Ticks(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

// The current zone's rule (summer time included), as the system's clock shows local time. Not the
// Ex variant with the rules of other years: Wine 8, where the tests run, lacks it, and the log stamps
// the present.
std::chrono::seconds UtcOffset(WallTime t) {
  const std::int64_t unix = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const auto ticks = static_cast<std::uint64_t>((unix + kUnixEpochSeconds) * kTicksPerSecond);
  const FILETIME utcTicks{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc;
  SYSTEMTIME local;
  FILETIME localTicks;
  if (!::FileTimeToSystemTime(&utcTicks, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !::SystemTimeToFileTime(&local, &localTicks)) {
    return {};
  }
  return std::chrono::seconds((Ticks(localTicks) - Ticks(utcTicks)) / kTicksPerSecond);
}

}  // namespace orbika::platform
