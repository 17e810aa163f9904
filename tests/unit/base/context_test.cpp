#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orbika {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendantsButNotDetachedOnes) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  const Context detached = WithoutCancel(child);
  int calls = 0;
  auto registration = child.OnCancel([&] { ++calls; });

  EXPECT_FALSE(child.Done());
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(ContextTest, DeadlineEndsWaitsAndNests) {
  auto [outer, cancelOuter] = WithTimeout(Context::Background(), 1h);
  auto [inner, cancelInner] = WithTimeout(outer, 10ms);
  EXPECT_LT(*inner.Deadline(), *outer.Deadline());
  // An inner limit later than the outer one never extends it.
  auto [late, cancelLate] = WithTimeout(inner, 1h);
  EXPECT_EQ(*late.Deadline(), *inner.Deadline());

  EXPECT_TRUE(inner.WaitFor(1h));
  ASSERT_TRUE(inner.Err().has_value());
  EXPECT_TRUE(inner.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(outer.Done());
}

TEST(ContextTest, WaitEndsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] { cancel(); });
  EXPECT_TRUE(ctx.WaitFor(1h));
  canceller.join();
}

TEST(ContextTest, RegistrationRunsAtOnceWhenAlreadyCancelledAndNeverAfterReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  {
    auto removed = ctx.OnCancel([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orbika
