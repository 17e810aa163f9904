// Swapping a new version of the program in beside the running one, and back.
#include "platform/executable_swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "temp_home.h"

namespace orbika::platform::swap {
namespace {

namespace fs = std::filesystem;
using orbika::testing::TempDir;

// Each test starts in a fresh folder with the running program and its staged successor in place,
// told apart by their contents, and with no backup yet.
class ExecutableSwap : public ::testing::Test {
 protected:
  ExecutableSwap() {
    Write(executable_, "old program");
    Write(staged_, "new program");
  }

  // A void function, since ASSERT_TRUE returns from the function it stands in and so cannot be
  // used directly in the constructor. A failure is recorded, but the constructor runs on.
  static void Write(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(path, text, fs::perms::owner_all).ok());
  }

  // An error comes back as its text in angle brackets, so the comparison fails and shows the
  // cause.
  static std::string Read(const fs::path& path) {
    auto text = ReadFile(path);
    return text ? *text : "<" + text.error().Text() + ">";
  }

  // Declared before the paths, whose initializers call dir_.path().
  TempDir dir_;
  const fs::path executable_ = dir_.path() / "orbika-agent";
  const fs::path staged_ = dir_.path() / ".orbika-agent.new";
  const fs::path backup_ = BackupPathOf(executable_);
};

TEST_F(ExecutableSwap, TheNewProgramTakesTheNameAndThePreviousStaysBesideUntilPutBack) {
  EXPECT_EQ(backup_.parent_path(), executable_.parent_path());
  // A stale backup must not stop the swap: afterwards the backup has to hold the old program
  // instead.
  Write(backup_, "left by an earlier attempt");
  // What each file was given (Windows shows its access lists as other bits than owner_all).
  const fs::perms oldPerms = fs::status(executable_).permissions();
  // Taken now, because the staged file is gone after the swap.
  const fs::perms newPerms = fs::status(staged_).permissions();

  ASSERT_TRUE(SwapIn(executable_, staged_, backup_).ok());
  EXPECT_EQ(Read(executable_), "new program");
  EXPECT_EQ(Read(backup_), "old program");
  EXPECT_FALSE(fs::exists(staged_));
  EXPECT_EQ(fs::status(executable_).permissions(), newPerms);

  ASSERT_TRUE(PutBack(executable_, backup_).ok());
  EXPECT_EQ(Read(executable_), "old program");
  EXPECT_EQ(fs::status(executable_).permissions(), oldPerms);
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(ExecutableSwap, DroppingTheBackupKeepsTheNewProgram) {
  ASSERT_TRUE(SwapIn(executable_, staged_, backup_).ok());
  ASSERT_TRUE(DropBackup(backup_).ok());
  EXPECT_EQ(Read(executable_), "new program");
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(DropBackup(backup_).ok());  // gone already
  // Without a backup there is nothing to restore: the call must fail and leave the new program in
  // place.
  EXPECT_FALSE(PutBack(executable_, backup_).ok());
  EXPECT_EQ(Read(executable_), "new program");
}

TEST_F(ExecutableSwap, ASwapThatFailsLeavesTheProgramAsItWas) {
  // With nothing staged the swap cannot finish. The error has to name the missing file, and no
  // backup may stay behind.
  fs::remove(staged_);
  const auto swapped = SwapIn(executable_, staged_, backup_);
  ASSERT_FALSE(swapped.ok());
  EXPECT_NE(swapped.error().Text().find(".orbika-agent.new"), std::string::npos) << swapped.error().Text();
  EXPECT_EQ(Read(executable_), "old program");
  EXPECT_FALSE(fs::exists(backup_));
}

}  // namespace
}  // namespace orbika::platform::swap
