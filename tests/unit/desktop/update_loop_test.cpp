/*
 * Runs the update loop on a fake clock and counts how often its hooks are called. RunTicks lets
 * the loop out of one sleep at a time, and the test reads the counters once that loop is gone;
 * they are atomic because the hooks run on the loop's thread. The last test ends a loop while its
 * check hook is still waiting.
 */
#include "desktop/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "fake_clock.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;
using orbika::testing::FakeClock;

struct Counts {
  std::atomic<int> checks{0};
  std::atomic<int> installs{0};
};

// Runs the loop for `ticks` quarter hours of the fake clock and counts what it did.
void RunTicks(Counts& counts, bool autoCheckOn, int ticks) {
  FakeClock clock;
  clock.Hold(true);
  const auto guard = WithTimeout(Context::Background(), 20s).first;
  UpdateLoop loop(UpdateLoop::Hooks{.check = [&](const Context&) { ++counts.checks; },
                                    .autoInstall = [&](const Context&) { ++counts.installs; },
                                    .autoCheckOn = [&] { return autoCheckOn; }},
                  clock);
  for (int tick = 1; tick <= ticks; ++tick) {
    // The loop must be asleep before it is released: the pass before that sleep has then finished
    // and been counted.
    ASSERT_TRUE(clock.WaitForSleeps(tick, guard));
    clock.Release();
  }
  // One sleep more than the ticks shows that the pass after the last release has ended too.
  ASSERT_TRUE(clock.WaitForSleeps(ticks + 1, guard));
  EXPECT_EQ(clock.Sleeps().front(), UpdateLoop::kTick);
}

TEST(UpdateLoopTest, ChecksAtOnceThenDailyWhenAllowedAndMayInstallOnEveryTick) {
  struct Case {
    bool autoCheckOn;
    int ticks;
    int checks;
  };
  // 96 ticks of 15 minutes are a day.
  for (const Case c : {Case{true, 95, 1}, Case{true, 96, 2}, Case{true, 192, 3}, Case{false, 192, 1}}) {
    Counts counts;
    RunTicks(counts, c.autoCheckOn, c.ticks);
    EXPECT_EQ(counts.checks, c.checks) << "auto check " << c.autoCheckOn << ", " << c.ticks << " ticks";
    // One pass at the start and one per tick: 95 ticks make 96 installs.
    EXPECT_EQ(counts.installs, c.ticks + 1);
  }
}

TEST(UpdateLoopTest, EndingTheLoopCutsShortWhatItRuns) {
  FakeClock clock;
  std::atomic<bool> cut{false};
  {
    UpdateLoop loop(UpdateLoop::Hooks{.check =
                                          [&](const Context& ctx) {
                                            ctx.WaitFor(60s);
                                            // Done tells a wait cut short by the loop's end from
                                            // one that lasted its full 60 seconds.
                                            cut = ctx.Done();
                                          },
                                      .autoInstall = [](const Context&) {},
                                      .autoCheckOn = [] { return true; }},
                    clock);
  }
  EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace orbika::desktop
