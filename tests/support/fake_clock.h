#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace orbika::testing {

// A clock whose time moves only when something sleeps on it or the test advances it. Sleep records
// the duration asked for and returns at once, moving the time forward, unless the context has ended.
// When held, a sleep instead waits until the test releases it or its context ends. Contexts with a
// deadline on this clock end when its time reaches the deadline; a sleep stops there when the
// deadline is its context's.
class FakeClock final : public Clock {
 public:
  FakeClock();

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
  std::optional<Alarm> SetAlarm(MonoTime at, std::function<void()> ring) override;

  // Every duration passed to Sleep so far, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;

  // From now on sleeps wait for Release(); off again, they all return.
  void Hold(bool hold);
  // Lets every sleep that is waiting now return.
  void Release();
  // Blocks until `count` sleeps have begun in all, or `guard` ends; false then.
  bool WaitForSleeps(std::size_t count, const Context& guard);

  // Moves the time forward by `d`, ending the contexts whose deadlines it reaches. Sleeps that are
  // held stay so.
  void Advance(std::chrono::nanoseconds d);
  // Every deadline set on this clock so far, as the time that was left to it then, in order.
  std::vector<std::chrono::nanoseconds> Deadlines() const;
  // Blocks until `count` deadlines have been set in all, or `guard` ends; false then.
  bool WaitForDeadlines(std::size_t count, const Context& guard);

 private:
  struct Pending {
    std::chrono::nanoseconds at;
    std::function<void()> ring;
  };

  // Moves the time forward by `d`, ringing the alarms it reaches in their order. Stops at the alarm
  // that ends `ctx` (if given): false then.
  bool Move(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d, const Context* ctx);
  // Blocks until `reached` holds or `guard` ends; whether it holds.
  template <class Pred>
  bool WaitOrEnd(const Context& guard, Pred reached);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  bool hold_ = false;
  std::size_t releases_ = 0;  // counts Release() calls, so a sleep sees the one meant for it
  std::map<std::uint64_t, Pending> alarms_;
  std::uint64_t nextAlarm_ = 1;
  std::vector<std::chrono::nanoseconds> deadlines_;
};

}  // namespace orbika::testing
