// The agent lock's Linux cases beside its contract (../agent_lock_test.cpp): a lock file in the
// configuration directory, never open in a child process.
#include "platform/agent_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../child_process.h"
#include "temp_home.h"

namespace orbika::platform::lock {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ChildProcess;
using orbika::testing::HelperPath;
using orbika::testing::TempDir;

TEST(LinuxAgentLockTest, ChildProcessesDoNotHaveTheLockFileOpen) {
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

TEST(LinuxAgentLockTest, MissingDirectoryIsAnotherError) {
  TempDir dir;
  auto attempt = Acquire(dir.path() / "missing");
  ASSERT_FALSE(attempt.ok());
  EXPECT_FALSE(attempt.error().Is(ErrAlreadyRunning()));
  EXPECT_TRUE(IsNotFound(attempt.error())) << attempt.error().Text();
  EXPECT_FALSE(IsHeld(dir.path() / "missing"));
}

}  // namespace
}  // namespace orbika::platform::lock
