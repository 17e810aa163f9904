/*
 * Implements Clock on the system's own clocks, with one shared instance created at first use.
 */
#include "base/clock.h"

namespace orbika {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<MonoTime::duration>(d);
    // WaitUntil returns true when the context ended, the opposite of what Sleep reports, hence the
    // negation.
    return !ctx.WaitUntil(until);
  }
  std::optional<Alarm> SetAlarm(MonoTime, std::function<void()>) override { return std::nullopt; }
};

}  // namespace

Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

}  // namespace orbika
