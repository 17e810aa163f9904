#include "platform/agent_lock.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "child_process.h"
#include "temp_home.h"

namespace orbika::platform::lock {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ChildProcess;
using orbika::testing::HelperPath;
using orbika::testing::TempDir;

std::unique_ptr<ChildProcess> HolderIn(const fs::path& dir) {
  auto child = ChildProcess::Start({HelperPath(), "lock", dir.string()});
  if (child == nullptr) ADD_FAILURE() << "cannot start the helper";
  return child;
}

void ExpectAlreadyRunning(const Result<Guard>& attempt) {
  ASSERT_FALSE(attempt.ok());
  EXPECT_TRUE(attempt.error().Is(ErrAlreadyRunning()));
  EXPECT_EQ(attempt.error().Text(), "agent is already running");
}

TEST(AgentLockTest, SecondAttemptInThisProcessFailsUntilReleased) {
  TempDir dir;
  auto first = Acquire(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ExpectAlreadyRunning(Acquire(dir.path()));

  first->Release();
  auto again = Acquire(dir.path());
  EXPECT_TRUE(again.ok());
}

TEST(AgentLockTest, DestroyingTheGuardReleases) {
  TempDir dir;
  { auto held = Acquire(dir.path()); }
  auto moved = [&] {
    auto held = Acquire(dir.path());
    return held;
  }();
  ASSERT_TRUE(moved.ok());
  ExpectAlreadyRunning(Acquire(dir.path()));
}

TEST(AgentLockTest, HolderInAnotherProcessKeepsItUntilKilled) {
  TempDir dir;
  auto holder = HolderIn(dir.path());
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(holder->ReadLine(), "locked");

  EXPECT_TRUE(IsHeld(dir.path()));
  ExpectAlreadyRunning(Acquire(dir.path()));

  holder->Signal(SIGKILL);
  EXPECT_EQ(holder->Wait(), -SIGKILL);
  EXPECT_FALSE(IsHeld(dir.path()));
  EXPECT_TRUE(Acquire(dir.path()).ok());
}

TEST(AgentLockTest, AnotherProcessIsRefusedWhileThisOneHolds) {
  TempDir dir;
  auto held = Acquire(dir.path());
  ASSERT_TRUE(held.ok());
  auto other = HolderIn(dir.path());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ReadLine(), "agent is already running");
  EXPECT_EQ(other->Wait(), 3);
}

TEST(AgentLockTest, ChildProcessesDoNotInheritIt) {
  TempDir dir;
  auto held = Acquire(dir.path());
  ASSERT_TRUE(held.ok());
  auto child = ChildProcess::Start({HelperPath(), "idle"});
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->ReadLine(), "ready");

  const fs::path lockFile = fs::canonical(dir.path() / "agent.lock");
  int seen = 0;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), lockFile) << fd.path();
    ++seen;
  }
  EXPECT_GE(seen, 2);  // its pipes at least, so the listing was real
}

TEST(AgentLockTest, IsHeldSeesThisProcessAndLeavesTheLockFree) {
  TempDir dir;
  EXPECT_FALSE(IsHeld(dir.path()));  // no lock file yet
  {
    auto held = Acquire(dir.path());
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(IsHeld(dir.path()));
    EXPECT_TRUE(IsHeld(dir.path()));
  }
  EXPECT_FALSE(IsHeld(dir.path()));
  EXPECT_TRUE(Acquire(dir.path()).ok());
}

TEST(AgentLockTest, MissingDirectoryIsAnotherError) {
  TempDir dir;
  auto attempt = Acquire(dir.path() / "missing");
  ASSERT_FALSE(attempt.ok());
  EXPECT_FALSE(attempt.error().Is(ErrAlreadyRunning()));
  EXPECT_TRUE(IsNotFound(attempt.error())) << attempt.error().Text();
  EXPECT_FALSE(IsHeld(dir.path() / "missing"));
}

}  // namespace
}  // namespace orbika::platform::lock
