#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace orbika::payment {

// A context that ends when its parent ends or when a duration has passed on a Clock. The adapters'
// time limits run through it, so that tests move them on a fake clock instead of waiting them out.
// Destroying it stops the timer.
class TimeLimit {
 public:
  TimeLimit(const Context& parent, Clock& clock, std::chrono::nanoseconds limit);
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit();

  const Context& context() const { return run_.first; }

  // True once the limit has passed (and ended the context).
  bool Expired() const { return expired_.load(); }

 private:
  std::pair<Context, CancelFunc> run_;
  std::pair<Context, CancelFunc> timerRun_;  // ends the timer's sleep early
  std::atomic<bool> expired_{false};
  std::jthread timer_;  // last: joined first, while everything it uses still exists
};

}  // namespace orbika::payment
