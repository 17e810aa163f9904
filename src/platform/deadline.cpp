/*
 * Combines optional time limits, where an empty one means no limit, and turns a passed deadline
 * into the shared time-out error.
 */
#include "platform/deadline.h"

#include <algorithm>

#include "platform/tcp.h"

namespace orbika::platform {

// Every system's blocking calls end with it, not only TCP's.
const Error& ErrTimeout() {
  static const Error err = Error::New("i/o timeout");
  return err;
}

namespace deadline {

using namespace std::chrono_literals;

std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Error Ended(std::string_view op, const Error& why) {
  return Error::Wrap(op, why.Is(ErrDeadlineExceeded()) ? ErrTimeout() : why);
}

std::optional<TimePoint> AttemptLimit(std::optional<TimePoint> until, std::size_t left) {
  if (!until || left <= 1) return until;
  const auto now = Clock::now();
  // With 30 s for 3 attempts this one gets 10 s; with 1 s left the floor gives 2 s, which the next
  // line cuts back to 1 s.
  const auto share = std::max<Clock::duration>((*until - now) / static_cast<int>(left), 2s);
  return std::min(*until, now + share);
}

}  // namespace deadline
}  // namespace orbika::platform
