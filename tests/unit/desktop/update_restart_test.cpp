// The pieces of the restart after an update that need no second program; the restart itself runs
// with real programs in tests/e2e/update_e2e_test.cpp.
#include "desktop/update_restart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/version.h"
#include "desktop/update_failure.h"
#include "platform/executable_swap.h"
#include "platform/files.h"
#include "platform/process.h"
#include "read_text.h"
#include "temp_home.h"

namespace orbika::desktop {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ReadText;
using orbika::testing::TempDir;

// A second record replaces the first, and taking the message removes it. The directory must be
// empty at the end, so neither call may leave a helper file behind.
TEST(UpdateFailureTest, TheRestoredProgramTakesTheLatestMessageOnce) {
  TempDir dir;
  EXPECT_EQ(TakeUpdateFailure(dir.path()), std::nullopt);
  ASSERT_TRUE(RecordUpdateFailure(dir.path(), "first").ok());
  ASSERT_TRUE(RecordUpdateFailure(dir.path(), "Version 1.2.31 could not start").ok());
  EXPECT_EQ(TakeUpdateFailure(dir.path()), "Version 1.2.31 could not start");
  EXPECT_EQ(TakeUpdateFailure(dir.path()), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The empty version and exactly "dev" mark a development build. The comparison is of the whole
// text and minds the case, so "dev-1" and "Dev" count as real versions.
TEST(UpdateRestartTest, OnlyABuildWithARealVersionUpdatesItself) {
  for (const auto& [version, dev] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"dev", true}, {"1.2.30", false}, {"dev-1", false}, {"Dev", false}}) {
    EXPECT_EQ(IsDevelopmentBuild(version), dev) << version;
  }
}

TEST(UpdateRestartTest, TheProbeNamesTheVersionAndProcessThatAnswered) {
  // The reply is written and read in the same process, so the version and process id that come
  // back must be this program's own.
  const auto answer = ReadProbeReply(ProbeReply());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->version, Version());
  EXPECT_EQ(answer->process, platform::CurrentProcessId());
  // A reply counts only as an object with a text version and a process: other output, a missing
  // process, a number as the version and an array all read as no answer.
  for (const std::string reply : {"", "control panel: http://127.0.0.1:1/#x", "{}", R"({"version":"1.2.31"})",
                                  R"({"version":1,"process":2})", R"(["1.2.31",2])"}) {
    EXPECT_EQ(ReadProbeReply(reply), std::nullopt) << reply;
  }
}

TEST(UpdateRestartTest, ARestartThatCannotStartItsWatcherPutsTheProgramBack) {
  TempDir dir;
  const fs::path executable = dir.path() / "orbika-agent";
  const fs::path staged = dir.path() / ".orbika-agent.new";
  // The previous program's file cannot be run, so the copy that finishes the update cannot start.
  ASSERT_TRUE(platform::WriteFileAtomic(executable, "old program").ok());
  // The staged file may be executed, unlike the old program, so its permissions are not what makes
  // the restart fail.
  ASSERT_TRUE(platform::WriteFileAtomic(staged, "new program", fs::perms::owner_all).ok());

  const auto restarted = RestartIntoUpdate({.staged = staged, .newVersion = "1.2.31", .executable = executable});
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(ReadText(executable), "old program");
  EXPECT_FALSE(fs::exists(platform::swap::BackupPathOf(executable)));

  // The same call again, on whatever the first one left on disk. It must fail as well, with the
  // old program still in place and no backup beside it.
  const auto missing = RestartIntoUpdate({.staged = staged, .newVersion = "1.2.31", .executable = executable});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ReadText(executable), "old program");
  EXPECT_FALSE(fs::exists(platform::swap::BackupPathOf(executable)));
}

}  // namespace
}  // namespace orbika::desktop
