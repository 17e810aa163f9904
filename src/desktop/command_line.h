#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orbika::desktop {

// What the command line asks for. Arguments are compared whole and case-sensitively, in any
// position; `--uninstall` wins over everything, then `--help`, `--version`, `--pair`; anything else
// runs the agent: a plain start shows the control panel, `--hidden` (which the autostart entry
// holds) starts in the tray, `--headless` without a tray. kError names the argument it could not
// take.
enum class Command { kError, kHelp, kVersion, kUninstall, kPair, kRun };

struct PairArgs {
  std::string code;
  std::string name;    // blank: the host name
  std::string server;  // blank: the configured server, else the default one
  bool force = false;  // replace an existing pairing
};

struct CommandLine {
  Command command = Command::kError;
  PairArgs pair;
  // False with `--no-autostart`: the program neither registers nor removes the user's autostart
  // entry, as a copy run from the build tree must not.
  bool autostart = true;
  bool showWindow = false;  // for kRun
  bool tray = true;         // for kRun
  std::string problem;      // for kError
};

CommandLine ParseCommandLine(std::span<const std::string_view> args);

// The help text: what the program takes and where its log is.
std::string Usage();

}  // namespace orbika::desktop
