// Autostart as an XDG desktop entry, beside the contract every implementation keeps
// (../autostart_test.cpp).
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_entry.h"
#include "platform/files.h"
#include "temp_home.h"

namespace orbika::platform::service {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ExecLine;
using orbika::testing::ParseExec;
using orbika::testing::TempHome;

class AutostartTest : public ::testing::Test {
 protected:
  fs::path autostartDir() const { return home_.configBase() / "autostart"; }
  fs::path entry() const { return autostartDir() / "orbika-agent.desktop"; }
  fs::path legacyEntry() const { return autostartDir() / "orbika-print-agent.desktop"; }
  fs::path localDir() const { return home_.stateBase() / "OrbikaAgent"; }
  fs::path configDir() const { return home_.configBase() / "OrbikaAgent"; }

  static void Touch(const fs::path& path, const std::string& content = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  TempHome home_;
};

struct QuotingCase {
  const char* name;
  std::string path;
  std::string execLine;  // the exact line, where the case pins it

  friend void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }
};

class ExecQuotingTest : public AutostartTest, public ::testing::WithParamInterface<QuotingCase> {};

TEST_P(ExecQuotingTest, SessionReadsBackThePathAndHidden) {
  const auto& c = GetParam();
  ASSERT_TRUE(EnableApp(c.path, localDir()).ok());
  auto written = ReadFile(entry());
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written->starts_with("[Desktop Entry]\nType=Application\n")) << *written;
  const std::string line = ExecLine(*written);
  ASSERT_TRUE(line.starts_with("Exec=")) << *written;
  EXPECT_EQ(ParseExec(line.substr(5)), (std::vector<std::string>{c.path, "--hidden"}));
  if (!c.execLine.empty()) {
    EXPECT_EQ(line, c.execLine);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExecQuotingTest,
    ::testing::Values(
        QuotingCase{"Plain", "/opt/orbika/orbika-agent", R"(Exec="/opt/orbika/orbika-agent" --hidden)"},
        QuotingCase{"Blanks", "/home/u/My Programs/orbika agent",
                    R"(Exec="/home/u/My Programs/orbika agent" --hidden)"},
        QuotingCase{"Quote", "/tmp/say \"hi\"/orbika", R"(Exec="/tmp/say \\"hi\\"/orbika" --hidden)"},
        QuotingCase{"Backslash", "/tmp/back\\slash/orbika", R"(Exec="/tmp/back\\\\slash/orbika" --hidden)"},
        QuotingCase{"DollarAndBacktick", "/tmp/$HOME/`id`/orbika", R"(Exec="/tmp/\\$HOME/\\`id\\`/orbika" --hidden)"},
        QuotingCase{"Percent", "/tmp/100%/orbika", R"(Exec="/tmp/100%%/orbika" --hidden)"},
        QuotingCase{"Everything", "/t \"q\" \\ $ ` % '\t;|&<>*?#~/x", ""},
        QuotingCase{"LineBreak", "/tmp/two\nlines/orbika", R"(Exec="/tmp/two\nlines/orbika" --hidden)"},
        QuotingCase{"Unicode", "/home/ნინო/Программы/orbika", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutostartTest, EnablingTwiceWritesOnce) {
  ASSERT_TRUE(EnableApp("/opt/orbika/orbika-agent", localDir()).ok());
  struct stat first {};
  ASSERT_EQ(::stat(entry().c_str(), &first), 0);

  ASSERT_TRUE(EnableApp("/opt/orbika/orbika-agent", localDir()).ok());
  struct stat second {};
  ASSERT_EQ(::stat(entry().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  ASSERT_TRUE(EnableApp("/opt/other/orbika-agent", localDir()).ok());
  struct stat third {};
  ASSERT_EQ(::stat(entry().c_str(), &third), 0);
  EXPECT_NE(third.st_ino, first.st_ino);  // replaced in one step, not rewritten in place
  EXPECT_EQ(ParseExec(ExecLine(*ReadFile(entry())).substr(5)),
            (std::vector<std::string>{"/opt/other/orbika-agent", "--hidden"}));
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));
}

TEST_F(AutostartTest, PathThatNoDesktopEntryCanHoldIsRefused) {
  for (const char* path : {"/tmp/bell\a/orbika", "/tmp/\xff/orbika"}) {
    EXPECT_FALSE(EnableApp(path, localDir()).ok());
    EXPECT_FALSE(fs::exists(entry()));
  }
}

TEST_F(AutostartTest, DisableRemovesCurrentAndLegacyEntriesAndSucceedsWithNone) {
  struct Case {
    bool current, legacy;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    if (c.current) Touch(entry(), "[Desktop Entry]\n");
    if (c.legacy) Touch(legacyEntry(), "[Desktop Entry]\n");
    const auto disabled = DisableApp();
    EXPECT_TRUE(disabled.ok()) << disabled.error().Text();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(fs::exists(legacyEntry()));
  }
}

TEST_F(AutostartTest, WithoutAnyHomeNothingIsRegistered) {
  home_.env().Unset("XDG_CONFIG_HOME");
  home_.env().Unset("HOME");
  EXPECT_FALSE(EnableApp("/opt/orbika/orbika-agent", localDir()).ok());
  EXPECT_TRUE(DisableApp().ok());
  EXPECT_EQ(AutostartState(configDir()), "not installed");
}

TEST_F(AutostartTest, BinaryPathPrefersTheCurrentName) {
  struct Case {
    bool current, legacy;
    const char* expected;
  };
  for (const Case c : {Case{false, false, "orbika-agent"}, Case{true, false, "orbika-agent"},
                       Case{false, true, "orbika-print-agent"}, Case{true, true, "orbika-agent"}}) {
    fs::remove_all(localDir());
    if (c.current) Touch(localDir() / "orbika-agent");
    if (c.legacy) Touch(localDir() / "orbika-print-agent");
    EXPECT_EQ(BinaryPath(localDir()), localDir() / c.expected) << c.current << c.legacy;
  }
}

TEST_F(AutostartTest, LegacyRunEntryRemovesTheLegacyProgram) {
  const fs::path legacyProgram = localDir() / "orbika-print-agent";
  Touch(legacyProgram, "old");
  Touch(entry(), "[Desktop Entry]\nType=Application\nExec=\"" + legacyProgram.string() + "\" run\n");

  ASSERT_TRUE(EnableApp("/opt/orbika/orbika-agent", localDir()).ok());
  EXPECT_FALSE(fs::exists(legacyProgram));
  EXPECT_EQ(ParseExec(ExecLine(*ReadFile(entry())).substr(5)),
            (std::vector<std::string>{"/opt/orbika/orbika-agent", "--hidden"}));
}

TEST_F(AutostartTest, LegacyRunEntryNeverRemovesTheProgramBeingRegistered) {
  const fs::path program = localDir() / "orbika-agent";
  Touch(program, "new");
  Touch(entry(), "[Desktop Entry]\nExec=\"" + program.string() + "\" run\n");

  ASSERT_TRUE(EnableApp(program, localDir()).ok());
  EXPECT_TRUE(fs::exists(program));
}

TEST_F(AutostartTest, OtherEntriesLeaveInstalledProgramsAlone) {
  const fs::path legacyProgram = localDir() / "orbika-print-agent";
  Touch(legacyProgram, "old");
  for (const char* exec : {"\"/opt/orbika/orbika-agent\" --hidden", "\"/opt/orbika/orbika-agent\" runner"}) {
    Touch(entry(), std::string("[Desktop Entry]\nExec=") + exec + "\n");
    ASSERT_TRUE(EnableApp("/opt/orbika/orbika-agent", localDir()).ok());
    EXPECT_TRUE(fs::exists(legacyProgram)) << exec;
  }
}

}  // namespace
}  // namespace orbika::platform::service
