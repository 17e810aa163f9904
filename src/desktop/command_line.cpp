/*
 * Turns the program's arguments into one CommandLine and holds the help text. Parsing takes two
 * passes: a loop checks every argument and stores options and their values, then a chain of Has
 * lookups picks the command by precedence. A mistake in either pass returns through Problem, which
 * drops whatever was gathered so far.
 */
#include "desktop/command_line.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/path.h"
#include "config/dirs.h"

namespace orbika::desktop {
namespace {

bool Has(std::span<const std::string_view> args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

// Fields not named here keep their defaults, so a caller must look at `command` before anything
// else.
CommandLine Problem(std::string text) { return {.command = Command::kError, .problem = std::move(text)}; }

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine line;
  // Checked only after the other commands have been ruled out: `--force` alone is an error, while
  // `--help --force` still prints the help.
  bool pairOnly = false;  // an option that means something only with --pair
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Stays null for an option without a value; otherwise it points at the field that takes the
    // next argument. A repeated option overwrites the field, so the last value wins.
    std::string* value = nullptr;
    if (arg == "--pair") {
      value = &line.pair.code;
    } else if (arg == "--name") {
      value = &line.pair.name;
    } else if (arg == "--server") {
      value = &line.pair.server;
    } else if (arg == "--force") {
      line.pair.force = true;
    } else if (arg == "--no-autostart") {
      line.autostart = false;
    } else if (arg != "--uninstall" && arg != "--help" && arg != "-h" && arg != "--version" && arg != "--headless" &&
               arg != "--hidden") {
      return Problem(fmt::format("unknown option {}", arg));
    }
    pairOnly = pairOnly || arg == "--name" || arg == "--server" || arg == "--force";
    if (value == nullptr) continue;
    // A missing value must not swallow the next option: `--pair --force` is a mistake, not a code.
    if (i + 1 == args.size() || args[i + 1].starts_with("--")) return Problem(fmt::format("{} needs a value", arg));
    *value = args[++i];
  }

  // Reached only when the loop accepted every argument, so `--uninstall --bogus` is an error and
  // removes nothing. No stored value starts with two dashes, so a lookup of such an option cannot
  // match a value by mistake.
  if (Has(args, "--uninstall")) {
    line.command = Command::kUninstall;
  } else if (Has(args, "--help") || Has(args, "-h")) {
    line.command = Command::kHelp;
  } else if (Has(args, "--version")) {
    line.command = Command::kVersion;
  } else if (Has(args, "--pair")) {
    line.command = Command::kPair;
  } else if (pairOnly) {
    return Problem("--name, --server and --force go with --pair");
  } else {
    line.command = Command::kRun;
    // A plain start gives window and tray, `--hidden` the tray alone, `--headless` neither; with
    // both options `--headless` decides.
    line.showWindow = !Has(args, "--headless") && !Has(args, "--hidden");
    line.tray = !Has(args, "--headless");
  }
  return line;
}

// The whole text is one format string with the log path as its only argument, so a literal brace
// added to it must be doubled.
std::string Usage() {
  return fmt::format(
      "usage: orbika-agent                        run the agent and open its control panel in the browser\n"
      "       orbika-agent --hidden               run the agent in the tray, showing nothing at start\n"
      "       orbika-agent --headless             run the agent without a tray or window (Ctrl+C stops\n"
      "                                           it); it prints the control panel's address\n"
      "       orbika-agent --pair CODE [--name NAME] [--server URL] [--force]\n"
      "                                           pair this computer with a venue, using the code\n"
      "                                           shown on the service's website; --force replaces\n"
      "                                           an existing pairing\n"
      "       orbika-agent --uninstall            unpair, remove autostart and the settings\n"
      "       orbika-agent --version              print the version\n"
      "       orbika-agent --help                 print this help\n"
      "  --no-autostart   pair or run without registering or removing the autostart entry, as a copy\n"
      "                   run from the build tree must (scripts/run.sh gives it)\n"
      "The log is {}\n",
      PathText(config::LogPath()));
}

}  // namespace orbika::desktop
