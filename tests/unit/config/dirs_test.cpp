/*
 * Checks which directory name is chosen, current or legacy, for the configuration and for the log,
 * with each test working under a temporary home of its own.
 */
#include "config/dirs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_home.h"

namespace orbika::config {
namespace {

namespace fs = std::filesystem;

TEST(DirsTest, LegacyNameIsUsedUntilTheCurrentOneExists) {
  testing::TempHome home;
  const fs::path legacy = home.configBase() / "OrbikaPrintAgent";
  fs::create_directories(legacy);
  EXPECT_EQ(*Dir(), legacy);
  EXPECT_EQ(*Dir(), legacy);  // choosing it never creates the current one

  fs::create_directories(home.configBase() / "OrbikaAgent");
  EXPECT_EQ(*Dir(), home.configBase() / "OrbikaAgent");
}

TEST(DirsTest, CurrentNameIsCreatedOwnerOnlyWhenNeitherExists) {
  testing::TempHome home;
  const fs::path dir = *Dir();
  EXPECT_EQ(dir, home.configBase() / "OrbikaAgent");
  // Masking with perms::all drops the set-ID and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // A legacy name that is a file, not a directory, is not taken.
  testing::TempHome other;
  fs::create_directories(other.configBase());
  std::ofstream(other.configBase() / "OrbikaPrintAgent") << "x";
  EXPECT_EQ(*Dir(), other.configBase() / "OrbikaAgent");
}

TEST(DirsTest, LogGoesToTheLocalDirectoryByTheSameRule) {
  testing::TempHome home;
  EXPECT_EQ(LogPath(), home.stateBase() / "OrbikaAgent" / "agent.log");
  // Three states in turn: neither directory, the legacy one alone, then both, where the current
  // name wins again. Each answer follows what is on disk at the call, so an earlier one is not
  // remembered.
  fs::create_directories(home.stateBase() / "OrbikaPrintAgent");
  EXPECT_EQ(LogPath(), home.stateBase() / "OrbikaPrintAgent" / "agent.log");
  fs::create_directories(home.stateBase() / "OrbikaAgent");
  EXPECT_EQ(LogPath(), home.stateBase() / "OrbikaAgent" / "agent.log");
  EXPECT_NE(LocalDir(), *Dir());
}

}  // namespace
}  // namespace orbika::config
