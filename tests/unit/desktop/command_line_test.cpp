/*
 * Checks that ParseCommandLine turns an argument list into one command, its flags and, for a
 * mistake, a message that names it. Each test passes literal arguments through Parse and compares
 * the returned CommandLine. The first test fixes which command wins when several are given, the
 * second the exact error texts, the third the values that go with --pair.
 */
#include "desktop/command_line.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace orbika::desktop {
namespace {

// Takes a vector so that a test can write its arguments as a braced list. The views point at
// string literals, which outlive the call.
CommandLine Parse(std::vector<std::string_view> args) { return ParseCommandLine(args); }

TEST(CommandLineTest, EachCommandAndItsPriority) {
  const struct {
    std::vector<std::string_view> args;
    Command command;
    // A row that leaves these two out expects a tray and no window, as {"--hidden"} does. The
    // empty command line has to ask for the window itself.
    bool showWindow = false;
    bool tray = true;
  } cases[] = {
      {{"--hidden", "--uninstall"}, Command::kUninstall},
      {{"--headless", "--version", "--uninstall"}, Command::kUninstall, false, false},
      {{"--version", "--help"}, Command::kHelp},
      {{"-h"}, Command::kHelp},
      {{"--headless", "--version"}, Command::kVersion, false, false},
      {{"--headless", "--pair", "123"}, Command::kPair, false, false},
      {{"--hidden", "--headless"}, Command::kRun, false, false},
      {{"--hidden"}, Command::kRun},  // what the autostart entry runs
      {{}, Command::kRun, true},      // a person starting it wants to see it
      {{"--no-autostart"}, Command::kRun, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = Parse(c.args);
    EXPECT_EQ(line.command, c.command) << line.problem;
    // Window and tray are compared only for a plain run, so the flags in a row such as --headless
    // --version are not looked at.
    if (line.command != Command::kRun) continue;
    EXPECT_EQ(line.showWindow, c.showWindow);
    EXPECT_EQ(line.tray, c.tray);
  }
}

TEST(CommandLineTest, MistakesAreNamed) {
  const struct {
    std::vector<std::string_view> args;
    std::string_view problem;
  } cases[] = {
      {{"--headless", "extra"}, "unknown option extra"},
      {{"--Headless"}, "unknown option --Headless"},  // compared whole and case-sensitively
      {{"--uninstall=yes"}, "unknown option --uninstall=yes"},
      {{"--pair"}, "--pair needs a value"},
      {{"--pair", "--force"}, "--pair needs a value"},
      {{"--pair", "1", "--server"}, "--server needs a value"},
      {{"--headless", "--force"}, "--name, --server and --force go with --pair"},
      {{"--name", "Till", "--headless"}, "--name, --server and --force go with --pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = Parse(c.args);
    // An option is not taken as another's value: --pair --force reports the missing value and does
    // not pair with the code "--force".
    EXPECT_EQ(line.command, Command::kError);
    EXPECT_EQ(line.problem, c.problem);
  }
}

TEST(CommandLineTest, PairTakesItsValuesInAnyOrder) {
  const CommandLine line =
      Parse({"--server", "http://127.0.0.1:8787", "--force", "--pair", "483 920", "--no-autostart", "--name", "Till"});
  // Stops here on a failed parse, so the output shows the parser's message and not a string of
  // field mismatches.
  ASSERT_EQ(line.command, Command::kPair) << line.problem;
  EXPECT_EQ(line.pair.code, "483 920");
  EXPECT_EQ(line.pair.name, "Till");
  EXPECT_EQ(line.pair.server, "http://127.0.0.1:8787");
  EXPECT_TRUE(line.pair.force);
  EXPECT_FALSE(line.autostart);

  // Without --force the flag stays off, and --no-autostart also counts when nothing is being
  // paired.
  EXPECT_FALSE(Parse({"--pair", "1"}).pair.force);
  EXPECT_FALSE(Parse({"--headless", "--no-autostart"}).autostart);
}

}  // namespace
}  // namespace orbika::desktop
