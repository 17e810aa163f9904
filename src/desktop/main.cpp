/*
 * Entry point: sends the process to the one job its arguments ask for and returns that job's exit
 * status. Launches of the program by itself are recognised first, because ParseCommandLine answers
 * kError to an option outside its own list. Help and version go to standard output with status 0.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_line.h"
#include "desktop/program.h"
#include "desktop/update_restart.h"
#include "platform/window.h"

int main(int argc, char** argv) {
  namespace desktop = orbika::desktop;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // The window's process is this program too; it must start nothing of the agent's.
  if (orbika::platform::window::IsChildLaunch(args)) orbika::platform::window::RunChild();
  // So is the one finishing an update, started from the previous version's file.
  if (desktop::IsFinishUpdateLaunch(args)) return desktop::FinishUpdate(args);
  const desktop::CommandLine line = desktop::ParseCommandLine(args);
  switch (line.command) {
    case desktop::Command::kUninstall:
      return desktop::Uninstall();
    case desktop::Command::kHelp:
      fmt::print("{}", desktop::Usage());
      return 0;
    case desktop::Command::kVersion:
      fmt::print("{}\n", desktop::VersionLine());
      return 0;
    case desktop::Command::kPair:
      return desktop::RunPair(line.pair, line.autostart);
    case desktop::Command::kRun:
      // RunAgent gets its own copies of the arguments, as strings rather than views into argv.
      return desktop::RunAgent({.args = std::vector<std::string>(args.begin(), args.end()),
                                .autostart = line.autostart,
                                .showWindow = line.showWindow,
                                .tray = line.tray});
    // Leaves the switch for the shared error ending below: the problem and the usage on standard
    // error, status 2.
    case desktop::Command::kError:
      break;
  }
  fmt::print(stderr, "orbika-agent: {}\n{}", line.problem, desktop::Usage());
  return 2;
}
