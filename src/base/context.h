#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace orbika {

// The errors a context ends with.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

using CancelFunc = std::function<void()>;

class Clock;
struct ContextState;

// Cancellation and deadline for blocking work. Copies share one state. A context ends when it or an
// ancestor is cancelled, or when its deadline (the earliest of its own and its ancestors') passes.
// Steady-clock deadlines are observed lazily: Done(), Err() and the waits check the time, and every
// blocking call bounds its own waits by Deadline(). A deadline on a clock whose time jumps (a test's)
// is not among them: that clock ends the context when its time reaches the deadline, the way a
// cancellation does, but with ErrDeadlineExceeded().
class Context {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  bool Done() const { return Err().has_value(); }
  std::optional<Error> Err() const;
  std::optional<SteadyClock::time_point> Deadline() const;

  // Waits until the context ends or `until` passes; true when the context ended.
  bool WaitUntil(SteadyClock::time_point until) const;
  bool WaitFor(SteadyClock::duration d) const { return WaitUntil(SteadyClock::now() + d); }

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already was).
  // Steady-clock deadlines do not trigger it; a deadline that a jumping clock ends does. Destroying
  // the registration removes the callback and waits for a running one to finish, so the callback may
  // use objects that outlive the registration.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<ContextState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::weak_ptr<ContextState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, SteadyClock::time_point);
  friend Context WithoutCancel(const Context& parent);

  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyClock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::SteadyClock::duration timeout);

// A context that ends with its parent or when `clock`'s Monotonic() time reaches `deadline`; on the
// real clock, the same as the deadline on the steady clock. The clock must outlive the context.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                            Context::SteadyClock::time_point deadline);
// A context that ends with its parent or after `timeout` on `clock`.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Context::SteadyClock::duration timeout);

// A context that ignores the parent's cancellation and deadline, for work that must finish after the
// caller gave up (reporting a payment result); give it its own limit with WithTimeout.
Context WithoutCancel(const Context& parent);

}  // namespace orbika
