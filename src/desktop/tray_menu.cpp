/*
 * Turns a State into the texts and items the tray displays, keeping nothing between calls; the
 * caller passes the result of TrayStatus on to TrayMenu and TrayTooltip.
 */
#include "desktop/tray_menu.h"

#include "desktop/shell_texts.h"

namespace orbika::desktop {

std::string TrayStatus(const State& state, std::string_view lang) {
  if (!state.Paired) return std::string(ShellText(lang, "status_unpaired"));
  return std::string(ShellText(lang, state.Online ? "status_online" : "status_offline"));
}

std::vector<platform::TrayMenuItem> TrayMenu(std::string_view status, std::string_view lang) {
  // The id doubles as the text key: "quit" is both what the tray reports and what ShellText looks
  // up.
  const auto item = [lang](std::string_view id) {
    return platform::TrayMenuItem{.id = std::string(id), .label = std::string(ShellText(lang, id))};
  };
  const platform::TrayMenuItem separator{.separator = true};
  return {
      {.id = "status", .label = std::string(status), .enabled = false},
      separator,
      item(kTrayOpen),
      item(kTraySettings),
      item(kTrayAbout),
      separator,
      item(kTrayQuit),
  };
}

std::string TrayTooltip(const State& state, std::string_view status) {
  // A paired computer whose venue is empty falls back to the status.
  const bool named = state.Paired && !state.Venue.empty();
  return std::string(kDisplayName) + " — " + (named ? state.Venue : std::string(status));
}

}  // namespace orbika::desktop
