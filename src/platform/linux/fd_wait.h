#pragma once

// Descriptor ownership and cancellable waits shared by the Linux socket code (tcp.cpp,
// instance_guard.cpp). Internal to src/platform/linux.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "platform/deadline.h"

namespace orbika::platform::sys {

using Clock = Context::SteadyClock;
using TimePoint = Clock::time_point;

// Owns a file descriptor until it is released, so every early return closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_;
};

using deadline::Earliest;
using deadline::Ended;

// Waits on one descriptor with poll(). Cancellation writes to an eventfd polled alongside it, so a
// blocked call ends at once; the eventfd is made on the first wait, as most calls never wait.
class Waiter {
 public:
  explicit Waiter(const Context& ctx) : ctx_(ctx) {}

  // Ok once `fd` is ready for `events` or has an error for the next call to report; else the time-out
  // at the earlier of `limit` and the context's deadline, or the cancellation.
  Status Wait(std::string_view op, int fd, short events, std::optional<TimePoint> limit = std::nullopt);

 private:
  Status Arm();

  const Context& ctx_;
  Fd wake_;
  Context::Registration registration_;  // after wake_, so it is removed before the eventfd closes
};

}  // namespace orbika::platform::sys
