#pragma once

#include <chrono>

#include "base/context.h"

namespace orbika {

// Time as the agent sees it. Every wait of the loops goes through a Clock so that tests can run
// minutes of back-off in milliseconds with a fake one.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Wall time, for time stamps.
  virtual WallTime Now() const = 0;
  // Monotonic time, for intervals.
  virtual MonoTime Monotonic() const = 0;
  // Waits for `d` or until `ctx` ends; false when the context ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;

  // The real clock.
  static Clock& System();
};

}  // namespace orbika
