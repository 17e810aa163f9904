#pragma once

#include <span>
#include <string>
#include <string_view>

// Start-up of the program without a window: the command line, the one-shot uninstall and the
// supervised agent run headless. The windowed shell joins these later.
namespace orbika::desktop {

// What the command line asks for. Arguments are compared whole and case-sensitively, in any
// position; `--uninstall` wins over everything, then `--version`, then `--headless` or `--hidden`.
// `--hidden`, which the autostart entry holds, starts the agent as the desktop would without its
// window; until there is a window and a tray, that is headless. Other arguments change nothing.
enum class Command { kUsage, kVersion, kUninstall, kHeadless };
Command ParseCommand(std::span<const std::string_view> args);

// "orbika-agent 1.2.30 (linux; amd64)".
std::string VersionLine();

// The short help shown for a command line that asks for nothing this program can do yet.
std::string_view Usage();

// The interface language: the configuration's `language` when it is "ru", "en" or "ka", else the
// one detected from the environment and the system.
std::string StartupLanguage();

// `--uninstall`: unpairs within 10 seconds (the outcome does not matter), removes the autostart
// registration and deletes the configuration directory. Opens no log and always returns 0.
int Uninstall();

// `--headless`: blocks the termination signals (so call it before any thread starts), opens the log,
// starts the supervised agent loop when the computer is paired and waits for a termination signal,
// then shuts down as Quit does and returns 0. Never returns when the loop outlives shutdown's limit:
// the process then ends at once.
int RunHeadless();

}  // namespace orbika::desktop
