#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/state.h"
#include "platform/tray.h"

// What the tray shows, in the interface language: its menu with the status line first, and its
// tooltip. Kept apart from the tray itself so that it is the same on every platform.
namespace orbika::desktop {

// The ids the tray reports for its items.
inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTraySettings = "settings";
inline constexpr std::string_view kTrayAbout = "about";
inline constexpr std::string_view kTrayQuit = "quit";

// The connection in one line: not connected, online or offline.
std::string TrayStatus(const State& state, std::string_view lang);

// The status line (disabled), a separator, open, settings, about, a separator and quit.
std::vector<platform::TrayMenuItem> TrayMenu(std::string_view status, std::string_view lang);

// "Orbika Agent — " and the venue of a paired computer, or else the status line.
std::string TrayTooltip(const State& state, std::string_view status);

}  // namespace orbika::desktop
