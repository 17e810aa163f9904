#pragma once

#include <memory>
#include <mutex>

#include "base/log.h"
#include "desktop/app.h"
#include "desktop/state.h"
#include "platform/tray.h"

namespace orbika::desktop {

// The tray icon of a running agent: its menu opens the window's tabs or quits, a click on it shows
// the window, and its status line and tooltip follow every state the controller broadcasts, in the
// interface language.
class TrayShell {
 public:
  // Puts the icon up for `app`, which must outlive it; an error when the session has no bus.
  static Result<std::unique_ptr<TrayShell>> Start(App& app, const Logger& logger);

  // Whether a panel shows the icon now; without one the window is the only way in.
  bool HostAvailable() const { return tray_->HostAvailable(); }

  // The controller's tray hooks.
  void Refresh(const State& state);
  void Relabel();
  void SetVisible(bool visible) { tray_->SetVisible(visible); }

 private:
  explicit TrayShell(App& app) : app_(app) {}

  App& app_;
  std::unique_ptr<platform::Tray> tray_;
  std::mutex mu_;
  State shown_;  // the state the status line was last drawn from, guarded by mu_
};

}  // namespace orbika::desktop
