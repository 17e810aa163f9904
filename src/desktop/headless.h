#pragma once

#include <string>

#include "desktop/command_line.h"

// Start-up of the program without a window: the one-shot commands and the supervised agent run
// headless. The windowed shell joins these later.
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

// `--headless`: blocks the termination signals (so call it before any thread starts), opens the log,
// says on standard error what it is about to do, starts the supervised agent loop when the computer
// is paired and waits for a termination signal, then shuts down as Quit does and returns 0. Never
// returns when the loop outlives shutdown's limit: the process then ends at once. Autostart is
// registered and removed only when `autostart` allows.
int RunHeadless(bool autostart);

}  // namespace orbika::desktop
