#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/op_result.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timestamp.h"
#include "desktop/state.h"
#include "desktop/supervisor.h"
#include "desktop/update_loop.h"
#include "desktop/venue_logo.h"
#include "payment/providers.h"

namespace orbika::agent {
class Runner;
}  // namespace orbika::agent

namespace orbika::update {
class Updater;
}  // namespace orbika::update

namespace orbika::desktop {

// What every changing page operation answers: success or a short code the page turns into a
// message, the underlying error's text (or an informational code on success), and the state after
// the operation.
struct PageResult {
  bool OK = false;
  std::string Error;
  std::string Detail;
  desktop::State State;
};

json::Json ToJson(const PageResult& result);

// The desktop controller: the agent loop under its supervisor, every operation of the control
// panel, and the events the page and the tray follow. One lives for the whole process; operations
// may run on several threads at once and beside the agent loop.
class App {
 public:
  // What the window, tray and bridge do for the controller; each may be left empty. Without a window
  // (headless) only `emit` and `quit` matter.
  struct Shell {
    std::function<void(std::string_view event, const json::Json& data)> emit;  // a page event
    std::function<void()> showWindow;
    std::function<void()> hideWindow;
    std::function<void()> quit;  // ends the program's event loop
    std::function<void(bool visible)> setTrayVisible;
    std::function<void(const desktop::State& state)> refreshTray;
    std::function<void()> refreshTrayLabels;
    std::function<void(std::string_view url)> openURL;
  };

  struct Options {
    Logger logger;
    std::string lang;  // "ru", "en" or "ka"
    // False when the program must neither register nor remove the user's autostart entry on its
    // own (a copy run from the build tree); the page's switch still works.
    bool autostart = true;
    Clock* clock = &Clock::System();
    // The local time's offset, for the hour of automatic updates.
    UtcOffsetFn utcOffset = nullptr;  // null: the computer's
    // The command line to start a new version with (without the program).
    std::vector<std::string> args;
    // False: no update checks or installs of its own, only those the page asks for (a controller
    // that tests of other concerns drive).
    bool updateLoop = true;
    // The program file an update replaces; empty: this program's own.
    std::filesystem::path executable;
    // Why the restart into a new version failed, when that put this version back.
    std::string updateFailure;
  };

  explicit App(Options options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Takes the shell's hooks, starts the agent loop when the computer is paired (registering
  // autostart again) and refreshes the tray. From now on changes reach the page.
  void attach(Shell shell);

  // Stops calling the shell's hooks and returns once none runs any more, so that what they use (the
  // bridge) can go. Never call it from a hook.
  void detach();

  // The shell has started: hides the tray icon when the settings say so, and shows the window when
  // `show` (the program was not started hidden).
  void started(bool show);

  // The shell is ending: stops the agent loop within the supervisor's limit and releases the agent
  // lock. True when the loop ended in time.
  bool shutdown();

  // Starts quitting: no event leaves any more, and the shell's event loop is asked to end.
  void quit();

  // Pushes a fresh state to the page and the tray, from a thread of the controller's own, so that
  // the caller (the agent loop, say) never waits for the printers to be listed.
  void changed();

  // Shows the window and switches the page to `tab` ("home", "settings", "about").
  void openTab(std::string_view tab);

  // The text of a tray and shell key in the current language.
  std::string_view tr(std::string_view key) const;
  std::string lang() const;

  Supervisor& supervisor() { return *supervisor_; }

  // ---- page operations, in the page's argument order ----
  desktop::State state() const;

  PageResult Pair(std::string_view code, std::string_view name);
  PageResult Unpair();
  PageResult CheckServer();

  PageResult TestPrint();
  PageResult TestPrinter(std::string_view name, std::string_view purpose);
  PageResult AddNetworkPrinter(std::string_view address);
  PageResult RemoveNetworkPrinter(std::string_view address);
  PageResult SetPrinter(std::string_view name);
  PageResult SetPaperWidth(std::int64_t width);
  PageResult SetPrintingEnabled(bool on);
  PageResult AddVenuePrinter(std::string_view systemName, std::string_view purpose, std::int64_t width);
  PageResult UpdateVenuePrinter(std::int64_t id, std::string_view purpose, std::int64_t width, bool autoPrint);
  PageResult RemoveVenuePrinter(std::int64_t id);
  PageResult RefreshPrinters();

  PageResult SetPaymentsEnabled(bool on);
  std::vector<payment::Provider> PaymentProviders() const;
  PageResult SavePaymentTerminal(std::int64_t id, std::string_view provider, std::string_view transport,
                                 std::string_view address, std::string_view terminalID, std::string_view exchangeDir,
                                 std::string_view cliPath, std::string_view cliArgs, std::string_view name,
                                 bool printSlip);
  PageResult SetPaymentTerminalEnabled(std::int64_t id, bool on);
  PageResult ClearPaymentTerminal(std::int64_t id);
  PageResult ConfirmPaymentTerminal(std::int64_t id);
  PageResult TestPaymentTerminal(std::string_view provider, std::string_view transport, std::string_view address,
                                 std::string_view exchangeDir, std::string_view cliPath);

  PageResult SetAutostart(bool on);
  PageResult SetLanguage(std::string_view code);
  PageResult SetTheme(std::string_view theme);
  PageResult SetDockIcon(bool show);
  PageResult SetTrayIcon(bool show);
  PageResult CheckForUpdates();
  PageResult InstallUpdate();
  PageResult RestartAfterUpdate();
  PageResult SetUpdateAutoCheck(bool on);
  PageResult SetUpdateAutoInstall(bool on);
  PageResult SetUpdateInstallHour(std::int64_t hour);
  void OpenSupport();
  void OpenWebsite();
  void HideWindow();
  void Quit();

  LogoResult FetchVenueLogo(std::string_view url);
  // The dots print job `jobID` printed, as a PNG data URL; "not_found" without a running agent or
  // a kept document of that job, "render_failed" when it cannot be drawn again.
  LogoResult ReceiptPreview(std::int64_t jobID);

  // ---- result builders ----
  // Success with a fresh state; the page and the tray hear of the change too.
  PageResult ok(std::string detail = {});
  PageResult fail(std::string code, std::string detail = {}) const;
  // A failed request to the service as a result; a revocation first stops the loop and shows the
  // pairing screen.
  PageResult apiErr(const Error& err);
  // An operation's outcome: ok, or fail with a revocation handled as apiErr does.
  PageResult finish(const agent::OpResult& result);

 private:
  std::shared_ptr<agent::Runner> runner() const;
  void wake();
  void enableAutostart();
  void disableAutostart();
  void broadcast();
  PageResult saveSetting(const std::function<void(config::Config&)>& change);

  // ---- self-update (app_update.cpp) ----
  void initUpdater();
  void runUpdateCheck(const Context& ctx);
  void maybeAutoInstall(const Context& ctx);
  PageResult checkForUpdates(const Context& ctx);
  PageResult installUpdate(const Context& ctx);
  // `quiet`: the new version starts hidden whatever this one was started with.
  PageResult restartAfterUpdate(bool quiet);
  void setUpdateInfo(const std::function<void(UpdateStatus&)>& change);
  UpdateStatus snapshotUpdate() const;
  // Ends the update work under way and the background loop, and waits for them.
  void stopUpdates();

  const Logger logger_;
  const bool autostart_;
  Clock& clock_;

  mutable std::mutex langMu_;
  std::string lang_;

  // The shell while attached, for the length of one use, so that detach can wait for the uses under
  // way. Hooks are called without any lock held.
  class ShellUse {
   public:
    explicit ShellUse(const App& app);
    ShellUse(const ShellUse&) = delete;
    ShellUse& operator=(const ShellUse&) = delete;
    ~ShellUse();
    explicit operator bool() const { return shell_ != nullptr; }
    const Shell* operator->() const { return shell_.get(); }

   private:
    const App& app_;
    std::shared_ptr<const Shell> shell_;
  };
  ShellUse shell() const { return ShellUse(*this); }

  mutable std::mutex shellMu_;  // guards shell_ and shellUses_
  mutable std::condition_variable shellIdle_;
  std::shared_ptr<const Shell> shell_;
  mutable int shellUses_ = 0;

  VenueLogos logos_;

  const UtcOffsetFn utcOffset_;
  const std::vector<std::string> args_;
  const std::filesystem::path executable_;
  const bool updateLoopWanted_;
  mutable std::mutex updateMu_;  // guards update_
  UpdateStatus update_;
  // Why the restart into a new version was undone, shown until an install starts again or no
  // update is on offer any more; guarded by updateMu_.
  std::string rolledBack_;
  std::atomic<bool> manualCheck_{false};  // set while CheckForUpdates runs
  // Ends the update work under way (a check, a download) when the program shuts down.
  const std::pair<Context, CancelFunc> updateLife_;
  std::unique_ptr<update::Updater> updater_;  // once initUpdater made it
  std::string updaterProblem_;                // why there is none in a release build
  std::unique_ptr<UpdateLoop> updateLoop_;

  // Coalesces change broadcasts: any number of requests while one is pending make one state event.
  std::mutex changeMu_;
  std::condition_variable changeCv_;
  bool changePending_ = false;
  bool stopping_ = false;

  std::unique_ptr<Supervisor> supervisor_;
  std::jthread broadcaster_;  // last member: started after, and joined before, everything it uses
};

}  // namespace orbika::desktop
