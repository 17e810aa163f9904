// Programs started to outlive the agent: their session, their descriptors, and ending them whole.
#include "platform/detached_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "file_watch.h"
#include "temp_home.h"

namespace orbika::platform::detached {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::ReadText;
using orbika::testing::TempDir;
using orbika::testing::WaitForText;

// Runs `script` in sh with the directory as $1.
Result<std::int64_t> StartScript(const TempDir& dir, const std::string& script) {
  return Start("/bin/sh", std::vector<std::string>{"-c", script, "sh", dir.path().string()});
}

TEST(Detached, StartsInASessionOfItsOwnWithNoneOfOurDescriptors) {
  TempDir dir;
  // A descriptor that a careless start would hand down.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  auto id = StartScript(dir,
                        "ls /proc/$$/fd | tr '\\n' ' ' >\"$1/fds\"; "
                        "cut -d' ' -f6 /proc/$$/stat >\"$1/session\"; echo done >\"$1/done\"; exec sleep 600");
  ::close(leak);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  ASSERT_TRUE(WaitForText(dir.path() / "done", "done\n"));
  EXPECT_EQ(ReadText(dir.path() / "session"), std::to_string(*id) + "\n");
  EXPECT_EQ(ReadText(dir.path() / "fds"), "0 1 2 ");
  EXPECT_TRUE(IsRunning(*id));

  const auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(WaitForExit(canceled, *id));
  Kill(*id);
  EXPECT_FALSE(IsRunning(*id));
  EXPECT_TRUE(WaitForExit(Context::Background(), *id));
}

TEST(Detached, KillEndsWhatItStartedInGroupsOfTheirOwn) {
  TempDir dir;
  // A sleep in a process group of its own, as the window's process is (perl is part of every
  // Debian); it notes its id once it is there.
  auto id = StartScript(dir,
                        "perl -e 'setpgrp(0, 0); open(my $f, \">\", shift) or die; print $f \"$$\\n\"; close $f; "
                        "exec @ARGV' \"$1/pid\" sleep 600 & exec sleep 600");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  ASSERT_TRUE(
      orbika::testing::WaitForChangeIn(dir.path(), [&] { return ReadText(dir.path() / "pid").ends_with('\n'); }));
  const std::int64_t grandchild = std::stoll(ReadText(dir.path() / "pid"));

  Kill(*id);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(WaitForExit(ctx, grandchild));
}

TEST(Detached, AProgramThatEndsAtOnceIsNotRunning) {
  TempDir dir;
  auto id = StartScript(dir, "exit 3");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(WaitForExit(ctx, *id));
  EXPECT_FALSE(IsRunning(*id));
  Kill(*id);  // reaps it
  EXPECT_FALSE(Start(dir.path() / "missing", {}).ok());
}

}  // namespace
}  // namespace orbika::platform::detached
