#include "payment/time_limit.h"

#include <system_error>

namespace orbika::payment {

TimeLimit::TimeLimit(const Context& parent, Clock& clock, std::chrono::nanoseconds limit)
    : run_(WithCancel(parent)), timerRun_(WithCancel(run_.first)) {
  try {
    timer_ = std::jthread([this, &clock, limit] {
      if (clock.Sleep(timerRun_.first, limit)) {
        expired_.store(true);
        run_.second();
      }
    });
  } catch (const std::system_error&) {
    // Without a thread the limit falls back to a plain deadline on the steady clock.
    run_ = WithTimeout(parent, std::chrono::duration_cast<Context::SteadyClock::duration>(limit));
  }
}

TimeLimit::~TimeLimit() {
  timerRun_.second();
  if (timer_.joinable()) timer_.join();
}

}  // namespace orbika::payment
