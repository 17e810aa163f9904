/*
 * Connects the platform tray to the App: clicks and menu choices go to openTab or quit, while
 * Refresh and Relabel redraw the menu under mu_.
 */
#include "desktop/tray_shell.h"

#include <string>

#include "desktop/app_icon.h"
#include "desktop/shell_texts.h"
#include "desktop/tray_menu.h"

namespace orbika::desktop {

Result<std::unique_ptr<TrayShell>> TrayShell::Start(App& app, const Logger& logger) {
  std::unique_ptr<TrayShell> shell(new TrayShell(app));
  auto tray = platform::Tray::Start({
      .iconPNG = AppIconPNG(),
      .title = std::string(kDisplayName),
      // A click on the icon shows the window as it was; the menu's items open their tabs.
      .onActivate = [&app] { app.openTab(""); },
      .onMenu =
          [&app](const std::string& id) {
            if (id == kTrayQuit) return app.quit();
            // Other ids serve as tab names unchanged, so "settings" opens "settings".
            app.openTab(id == kTrayOpen ? "home" : id);
          },
      .logger = logger,
  });
  if (!tray) return tray.error();
  shell->tray_ = std::move(*tray);
  // Needs tray_ set; draws the first menu from a default State.
  shell->Relabel();
  return shell;
}

void TrayShell::Refresh(const State& state) {
  std::lock_guard lock(mu_);
  shown_ = state;
  const std::string lang = app_.lang();
  const std::string status = TrayStatus(state, lang);
  tray_->SetMenu(TrayMenu(status, lang));
  tray_->SetTooltip(TrayTooltip(state, status), "");
}

// Reuses the state Refresh stored; the tooltip keeps its text until the next Refresh.
void TrayShell::Relabel() {
  std::lock_guard lock(mu_);
  const std::string lang = app_.lang();
  tray_->SetMenu(TrayMenu(TrayStatus(shown_, lang), lang));
}

}  // namespace orbika::desktop
