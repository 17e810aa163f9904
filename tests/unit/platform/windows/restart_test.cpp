// The restart's Windows pieces with real programs: a detached start and its job object, and the swap
// of a program file that a process runs from, which Windows lets be renamed but not replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../child_process.h"
#include "platform/detached_process.h"
#include "platform/executable_swap.h"
#include "platform/files.h"
#include "temp_home.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::ChildProcess;
using orbika::testing::HelperPath;
using orbika::testing::TempDir;

// The file's text once it exists; a minute is a hang guard.
std::string AwaitText(const fs::path& path) {
  // 6000 tries of 10 ms make the minute. When it runs out, ReadFile fails and its error becomes
  // the result, so the caller's comparison shows why.
  for (int tries = 0; tries < 6000 && !fs::exists(path); ++tries) std::this_thread::sleep_for(10ms);
  auto text = ReadFile(path);
  return text ? *text : "<" + text.error().Text() + ">";
}

// An error comes back in angle brackets instead of failing here, so that a comparison with the
// expected text prints it.
std::string Read(const fs::path& path) {
  auto text = ReadFile(path);
  return text ? *text : "<" + text.error().Text() + ">";
}

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WindowsDetachedTest, StartsWithoutConsoleOrStreamsAndKillEndsWhatItStarted) {
  TempDir dir;
  // Windows passes one command line, not a list, so these are the cases that quoting can break: a
  // space, a quote, a trailing backslash, an empty argument and text outside the ANSI code page.
  // The helper takes the first two for itself and notes the rest.
  const std::vector<std::string> args{"detached", dir.path().string(), "two words", "quote\"d", "back\\slash\\", "",
                                      "ქართული"};
  auto id = detached::Start(HelperPath(), args);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  // The helper writes this file last, so args, streams and child can be read afterwards without
  // waiting.
  ASSERT_EQ(AwaitText(dir.path() / "done"), "done");
  EXPECT_EQ(Read(dir.path() / "args"), "two words\nquote\"d\nback\\slash\\\n\nქართული\n");
  EXPECT_EQ(Read(dir.path() / "streams"), "no console, no streams");
  EXPECT_TRUE(detached::IsRunning(*id));
  // The helper's own child sleeps forever, so it can end in this test only by being killed along
  // with its parent.
  const std::int64_t child = std::stoll(Read(dir.path() / "child"));
  EXPECT_TRUE(detached::IsRunning(child));

  // With a context that has already ended, the wait gives up and returns false, since the process
  // still runs.
  const auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(detached::WaitForExit(canceled, *id));
  detached::Kill(*id);
  // Checked without a wait: the process must have ended by the time Kill returns. Its child is
  // given up to a minute below.
  EXPECT_FALSE(detached::IsRunning(*id));
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(detached::WaitForExit(ctx, *id));
  EXPECT_TRUE(detached::WaitForExit(ctx, child));
}

TEST(WindowsDetachedTest, AProgramThatEndsAtOnceIsNotRunning) {
  TempDir dir;
  // The helper answers an unknown mode with its usage text and exits with 2.
  auto id = detached::Start(HelperPath(), std::vector<std::string>{"no such mode"});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(detached::WaitForExit(ctx, *id));
  EXPECT_FALSE(detached::IsRunning(*id));
  // Killing a process that has already ended must be harmless.
  detached::Kill(*id);
  EXPECT_FALSE(detached::Start(dir.path() / "missing.exe", {}).ok());
}

class WindowsSwapTest : public ::testing::Test {
 protected:
  // A process that runs from `program_`, a copy of the helper.
  std::unique_ptr<ChildProcess> RunProgram() {
    // The helper runs from the copy, so Windows holds that file in use. Waiting for "ready" makes
    // sure of this before a test starts swapping.
    auto child = ChildProcess::Start({program_.string(), "idle"});
    if (child == nullptr || child->ReadLine() != "ready") {
      ADD_FAILURE() << "cannot start " << program_;
      return nullptr;
    }
    return child;
  }

  // Declared before the paths, which are initialized from it in this order. All of them lie in one
  // directory, so a swap can be made of renames.
  TempDir dir_;
  const fs::path program_ = dir_.path() / "orbika-agent.exe";
  const fs::path staged_ = dir_.path() / ".orbika-agent.new";
  const fs::path backup_ = swap::BackupPathOf(program_);
};

TEST_F(WindowsSwapTest, ARunningProgramIsSwappedOutAndItsBackupDroppedWhileItStillRuns) {
  // The suffix goes before the extension, so the backup is still named as an .exe.
  EXPECT_EQ(backup_.filename(), "orbika-agent.previous.exe");
  fs::copy_file(HelperPath(), program_);
  ASSERT_TRUE(WriteFileAtomic(staged_, "new program", fs::perms::owner_all).ok());
  auto running = RunProgram();
  ASSERT_NE(running, nullptr);

  ASSERT_TRUE(swap::SwapIn(program_, staged_, backup_).ok());
  EXPECT_EQ(Read(program_), "new program");
  // The backup is the helper's copy, recognized by its size, while the process still runs from it.
  EXPECT_EQ(fs::file_size(backup_), fs::file_size(HelperPath()));

  // The running backup cannot go yet; its name is free all the same.
  const Status dropped = swap::DropBackup(backup_);
  ASSERT_TRUE(dropped.ok()) << dropped.error().Text();
  EXPECT_FALSE(fs::exists(backup_));

  // Closing its input lets the idle helper finish. With the file no longer in use, the second drop
  // must succeed although the backup's name is already gone, and must clear whatever the first one
  // left in the directory.
  running->CloseInput();
  ASSERT_EQ(running->Wait(), 0);
  ASSERT_TRUE(swap::DropBackup(backup_).ok());
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"orbika-agent.exe"});
}

TEST_F(WindowsSwapTest, PutBackReplacesAProgramThatStillRuns) {
  fs::copy_file(HelperPath(), program_);
  ASSERT_TRUE(WriteFileAtomic(backup_, "previous program", fs::perms::owner_all).ok());
  auto running = RunProgram();
  ASSERT_NE(running, nullptr);

  // The program's name is taken by a file in use, so it has to be moved aside before the backup
  // can take its place.
  const Status back = swap::PutBack(program_, backup_);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(Read(program_), "previous program");
  EXPECT_FALSE(fs::exists(backup_));

  running->CloseInput();
  ASSERT_EQ(running->Wait(), 0);
}

}  // namespace
}  // namespace orbika::platform
