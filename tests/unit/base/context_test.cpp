/*
 * Exercises cancellation and deadlines of Context, on the steady clock and on a fake one that
 * moves only when told to. The end of a context travels down to its descendants and never up to
 * its parent, and runs the callbacks registered on it. Waits on real time use limits of up to an
 * hour, so a test that passes quickly shows that the context ended the wait, not the limit.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "fake_clock.h"

namespace orbika {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendantsButNotDetachedOnes) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  // An hour is far longer than the test, so the child can end only through its parent.
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  const Context detached = WithoutCancel(child);
  int calls = 0;
  // The handle has to stay in scope: destroying it takes the callback away.
  auto registration = child.OnCancel([&] { ++calls; });

  EXPECT_FALSE(child.Done());
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(detached.Done());
  // Detaching drops the child's one-hour deadline as well as its cancellation.
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(ContextTest, DeadlineEndsWaitsAndNests) {
  auto [outer, cancelOuter] = WithTimeout(Context::Background(), 1h);
  auto [inner, cancelInner] = WithTimeout(outer, 10ms);
  EXPECT_LT(*inner.Deadline(), *outer.Deadline());
  // An inner limit later than the outer one never extends it.
  auto [late, cancelLate] = WithTimeout(inner, 1h);
  EXPECT_EQ(*late.Deadline(), *inner.Deadline());

  // True means that the context ended, here after about 10 ms of the hour allowed.
  EXPECT_TRUE(inner.WaitFor(1h));
  ASSERT_TRUE(inner.Err().has_value());
  EXPECT_TRUE(inner.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(outer.Done());
}

TEST(ContextTest, WaitEndsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before or during the wait below, and both orders must give true.
  std::thread canceller([&] { cancel(); });
  EXPECT_TRUE(ctx.WaitFor(1h));
  canceller.join();
}

TEST(ContextTest, RegistrationRunsAtOnceWhenAlreadyCancelledAndNeverAfterReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  {
    // The handle dies at the closing brace, before the cancel, so this callback must never run.
    auto removed = ctx.OnCancel([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  // The context has already ended, so the callback runs before OnCancel returns and the count is 1
  // on the next line.
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, DeadlineOnAFakeClockEndsTheContextAndItsDescendantsWhenTheTimeGetsThere) {
  testing::FakeClock clock;
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, clock, 10s);
  auto [child, cancelChild] = WithCancel(ctx);
  int calls = 0;
  auto registration = child.OnCancel([&] { ++calls; });
  // Not a steady-clock deadline: no wait may bound itself by the fake time.
  EXPECT_FALSE(ctx.Deadline().has_value());

  // Stops one nanosecond short to pin the boundary: at 9.999999999 s the context is alive, at
  // exactly 10 s it has ended.
  clock.Advance(10s - 1ns);
  EXPECT_FALSE(child.Done());
  clock.Advance(1ns);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(parent.Done());
  // One entry, as only the WithTimeout call put a limit on this clock; the child made by
  // WithCancel shares it.
  EXPECT_EQ(clock.Deadlines(), std::vector<std::chrono::nanoseconds>{10s});
}

TEST(ContextTest, WaitEndsWhenAFakeClockReachesTheDeadline) {
  testing::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 1min);
  std::thread mover([&] { clock.Advance(1min); });
  // These 60 s are real time, while the minute of the context is fake and passes as soon as the
  // other thread advances the clock.
  EXPECT_TRUE(ctx.WaitFor(60s));
  mover.join();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, SleepOnAFakeClockStopsAtItsContextsDeadlineAndEndsOthersOnTheWay) {
  testing::FakeClock clock;
  auto [passed, cancelPassed] = WithTimeout(Context::Background(), clock, 1s);
  auto [limited, cancelLimited] = WithTimeout(Context::Background(), clock, 5s);

  // The sleep asks for 10 s but its context ends at 5 s, so it returns false with the clock at 5
  // s. The 1 s deadline lies on the way and has to fire too. The second sleep has no limit and
  // adds its full 10 s, which gives 15 s.
  EXPECT_FALSE(clock.Sleep(limited, 10s));
  EXPECT_EQ(clock.Monotonic() - Clock::MonoTime(), 5s);
  EXPECT_TRUE(passed.Done());
  EXPECT_TRUE(clock.Sleep(Context::Background(), 10s));
  EXPECT_EQ(clock.Monotonic() - Clock::MonoTime(), 15s);
}

TEST(ContextTest, DeadlineOnTheRealClockIsASteadyOne) {
  const auto before = Context::SteadyClock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::System(), 1h);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The clock was read somewhere between the two calls to now(), so the deadline must lie within
  // an hour of both readings.
  EXPECT_GE(*ctx.Deadline(), before + 1h);
  EXPECT_LE(*ctx.Deadline(), Context::SteadyClock::now() + 1h);
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, DeadlineAlreadyReachedEndsTheContextAtOnceOnEitherClock) {
  testing::FakeClock fake;
  for (Clock* clock : {static_cast<Clock*>(&fake), &Clock::System()}) {
    // A zero timeout has to end the context inside WithTimeout, with no advance of the fake clock
    // and no wait on the real one.
    auto [ctx, cancel] = WithTimeout(Context::Background(), *clock, 0s);
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  }
}

}  // namespace
}  // namespace orbika
