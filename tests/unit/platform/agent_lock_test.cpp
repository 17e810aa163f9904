// What every agent lock does, one body for each implementation (a later Windows build runs it
// under Wine). Linux's own cases are in linux/agent_lock_test.cpp.
#include "platform/agent_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "child_process.h"
#include "temp_home.h"

namespace orbika::platform::lock {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ChildProcess;
using orbika::testing::HelperPath;
using orbika::testing::TempDir;

// The computer's agent lock; a fake would join the type list below with the same two functions.
struct SystemLock {
  // The lock:: prefix is needed: a plain Acquire would find this struct's own function and call
  // itself without end.
  static Result<Guard> Acquire(const fs::path& dir) { return lock::Acquire(dir); }
  static bool IsHeld(const fs::path& dir) { return lock::IsHeld(dir); }
};

// Tests reach the lock only through the Lock type's static functions. Each test gets a new fixture
// with its own directory, so a lock left by one test cannot affect the next.
template <class Lock>
class AgentLockContract : public ::testing::Test {
 protected:
  // The ASSERT stops here if the attempt succeeded, before error() is read from a result that has
  // none.
  static void ExpectAlreadyRunning(const Result<Guard>& attempt) {
    ASSERT_FALSE(attempt.ok());
    EXPECT_TRUE(attempt.error().Is(ErrAlreadyRunning()));
    EXPECT_EQ(attempt.error().Text(), "agent is already running");
  }

  // A holder in another process: the platform test helper, which reports whether it got the lock.
  std::unique_ptr<ChildProcess> HolderIn(const fs::path& dir) {
    // Starting the helper does not mean it has the lock yet; callers must read its first line to
    // learn that. Destroying the returned object kills a helper that is still running.
    auto child = ChildProcess::Start({HelperPath(), "lock", dir.string()});
    if (child == nullptr) ADD_FAILURE() << "cannot start the helper";
    return child;
  }

  TempDir dir_;
};

TYPED_TEST_SUITE_P(AgentLockContract);

TYPED_TEST_P(AgentLockContract, SecondAttemptInThisProcessFailsUntilReleased) {
  auto first = TypeParam::Acquire(this->dir_.path());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // The this-> is required because the base class depends on the template parameter, so its
  // members are not found by plain name.
  this->ExpectAlreadyRunning(TypeParam::Acquire(this->dir_.path()));

  // The variable first stays in scope, so it is Release, not destruction, that frees the lock
  // here.
  first->Release();
  auto again = TypeParam::Acquire(this->dir_.path());
  EXPECT_TRUE(again.ok());
}

TYPED_TEST_P(AgentLockContract, DestroyingTheGuardReleasesAndMovingKeepsIt) {
  { auto held = TypeParam::Acquire(this->dir_.path()); }
  auto moved = [&] {
    auto held = TypeParam::Acquire(this->dir_.path());
    return held;
  }();
  // Success here also proves that the guard dropped in the block above gave up the lock.
  ASSERT_TRUE(moved.ok());
  this->ExpectAlreadyRunning(TypeParam::Acquire(this->dir_.path()));
}

TYPED_TEST_P(AgentLockContract, IsHeldSeesThisProcessAndLeavesTheLockFree) {
  EXPECT_FALSE(TypeParam::IsHeld(this->dir_.path()));  // never taken yet
  {
    auto held = TypeParam::Acquire(this->dir_.path());
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(TypeParam::IsHeld(this->dir_.path()));
    // Asking twice shows that the first check did not release the lock this process holds.
    EXPECT_TRUE(TypeParam::IsHeld(this->dir_.path()));
  }
  EXPECT_FALSE(TypeParam::IsHeld(this->dir_.path()));
  EXPECT_TRUE(TypeParam::Acquire(this->dir_.path()).ok());
}

TYPED_TEST_P(AgentLockContract, HolderInAnotherProcessKeepsItUntilKilled) {
  auto holder = this->HolderIn(this->dir_.path());
  ASSERT_NE(holder, nullptr);
  // Without waiting for this line the checks below could run before the helper has taken the lock.
  ASSERT_EQ(holder->ReadLine(), "locked");

  EXPECT_TRUE(TypeParam::IsHeld(this->dir_.path()));
  this->ExpectAlreadyRunning(TypeParam::Acquire(this->dir_.path()));

  holder->Kill();
  // Waiting for the killed process to be gone comes before the next check, which could otherwise
  // still find the lock held.
  EXPECT_EQ(holder->Wait(), ChildProcess::kKilled);
  EXPECT_FALSE(TypeParam::IsHeld(this->dir_.path()));
  EXPECT_TRUE(TypeParam::Acquire(this->dir_.path()).ok());
}

TYPED_TEST_P(AgentLockContract, AnotherProcessIsRefusedWhileThisOneHolds) {
  auto held = TypeParam::Acquire(this->dir_.path());
  ASSERT_TRUE(held.ok());
  auto other = this->HolderIn(this->dir_.path());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ReadLine(), "agent is already running");
  // A refused helper ends by itself, with exit code 3, so no kill is needed before this wait.
  EXPECT_EQ(other->Wait(), 3);
}

TYPED_TEST_P(AgentLockContract, ChildProcessesDoNotInheritIt) {
  auto held = TypeParam::Acquire(this->dir_.path());
  ASSERT_TRUE(held.ok());
  auto child = ChildProcess::Start({HelperPath(), "idle"});
  ASSERT_NE(child, nullptr);
  // This proves the child is up and running, with whatever it inherited, before the lock is
  // released.
  ASSERT_EQ(child->ReadLine(), "ready");

  // A child that had inherited the handle would keep the lock held past this release.
  held->Release();
  EXPECT_FALSE(TypeParam::IsHeld(this->dir_.path()));
  EXPECT_TRUE(TypeParam::Acquire(this->dir_.path()).ok());
}

// Tests of this kind must be listed by name as well as defined, so a new one has to be added here
// too.
REGISTER_TYPED_TEST_SUITE_P(AgentLockContract, SecondAttemptInThisProcessFailsUntilReleased,
                            DestroyingTheGuardReleasesAndMovingKeepsIt, IsHeldSeesThisProcessAndLeavesTheLockFree,
                            HolderInAnotherProcessKeepsItUntilKilled, AnotherProcessIsRefusedWhileThisOneHolds,
                            ChildProcessesDoNotInheritIt);
INSTANTIATE_TYPED_TEST_SUITE_P(System, AgentLockContract, SystemLock);

}  // namespace
}  // namespace orbika::platform::lock
