#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace orbika::testing {

// A clock whose time moves only when something sleeps on it. Sleep records the duration asked for
// and returns at once, moving the time forward, unless the context has ended. When held, a sleep
// instead waits until the test releases it or its context ends.
class FakeClock final : public Clock {
 public:
  FakeClock();

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  // Every duration passed to Sleep so far, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;

  // From now on sleeps wait for Release(); off again, they all return.
  void Hold(bool hold);
  // Lets every sleep that is waiting now return.
  void Release();
  // Blocks until `count` sleeps have begun in all, or `guard` ends; false then.
  bool WaitForSleeps(std::size_t count, const Context& guard);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  bool hold_ = false;
  std::size_t releases_ = 0;  // counts Release() calls, so a sleep sees the one meant for it
};

}  // namespace orbika::testing
