#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/context.h"

namespace orbika {

// Time as the agent sees it. Every wait of the loops goes through a Clock so that tests can run
// minutes of back-off in milliseconds with a fake one.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  // A call that a clock makes when its time reaches a point; the call is dropped when the alarm is
  // destroyed.
  class Alarm {
   public:
    Alarm() = default;
    explicit Alarm(std::function<void()> remove) : remove_(std::move(remove)) {}
    Alarm(Alarm&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
    Alarm& operator=(Alarm&& other) noexcept {
      if (this != &other) {
        Reset();
        remove_ = std::exchange(other.remove_, nullptr);
      }
      return *this;
    }
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;
    ~Alarm() { Reset(); }

   private:
    void Reset() {
      if (auto remove = std::exchange(remove_, nullptr)) remove();
    }
    std::function<void()> remove_;
  };

  virtual ~Clock() = default;

  // Wall time, for time stamps.
  virtual WallTime Now() const = 0;
  // Monotonic time, for intervals.
  virtual MonoTime Monotonic() const = 0;
  // Waits for `d` or until `ctx` ends; false when the context ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;

  // How a context keeps a deadline on this clock (WithDeadline(parent, clock, at)): `ring` runs once
  // Monotonic() reaches `at`. None from a clock whose monotonic time is the steady clock's: the
  // deadline is then kept as a steady one, which every wait already bounds itself by.
  virtual std::optional<Alarm> SetAlarm(MonoTime at, std::function<void()> ring) = 0;

  // The real clock.
  static Clock& System();
};

}  // namespace orbika
