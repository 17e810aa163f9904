#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_line.h"

// Start-up of the program: the one-shot commands, and the supervised agent with its control panel
// and tray.
namespace orbika::desktop {

// "orbika-agent 1.2.30 (linux; amd64)".
std::string VersionLine();

// The interface language: the configuration's `language` when it is "ru", "en" or "ka", else the
// one detected from the environment and the system.
std::string StartupLanguage();

// `--uninstall`: unpairs within 10 seconds (the service's answer does not matter), removes the
// autostart registration and deletes the configuration directory. Opens no log and always returns
// 0, but says on standard error when a stored token may have survived.
int Uninstall();

// `--pair`: pairs as the page does, registers autostart when `autostart` allows, and says on
// standard output which venue it joined (0), or on standard error why it did not (1).
int RunPair(const PairArgs& args, bool autostart);

struct RunOptions {
  std::vector<std::string> args;  // the command line, handed to a copy already running
  // Autostart is registered and removed on the program's own only when this allows.
  bool autostart = true;
  bool showWindow = false;  // a person started it: the control panel is shown once it listens
  bool tray = true;         // false with --headless: no icon, and nothing is shown unasked
};

// The agent. Blocks the termination signals (so call it before any thread starts). When a copy
// already runs for this user, hands it the arguments (it shows its control panel unless told
// `--hidden` or `--headless`), prints its answer (the control panel's address) and returns 0.
// Otherwise opens the log, says on standard error what it is about to do, starts the controller
// with the supervised agent loop, the control panel's bridge and, when the session has a bus, the
// tray icon; prints "control panel: <address>" on standard output, and waits for a termination
// signal or Quit, then shuts down and returns 0. Never returns when the loop outlives shutdown's
// limit: the process then ends at once.
int RunAgent(const RunOptions& options);

}  // namespace orbika::desktop
