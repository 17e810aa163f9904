/*
 * Joins the page, the tray and the agent loop. A page operation runs an agent or config function
 * and turns its outcome into a PageResult through ok, fail or finish, which carry a freshly built
 * state. Successes, and changes reported by the runner, set a flag that one broadcaster thread
 * turns into a state event and a tray refresh. Hooks are reached through a counted ShellUse, so
 * detach can wait for them. The constructor builds the supervisor, but the agent and update loops
 * start only in attach; shutdown ends updates before the agent loop.
 */
#include "desktop/app.h"

#include <chrono>
#include <utility>

#include "agent/errors.h"
#include "agent/pairing.h"
#include "agent/printer_ops.h"
#include "agent/runner.h"
#include "agent/terminal_ops.h"
#include "api/client.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/version.h"
#include "config/config.h"
#include "config/dirs.h"
#include "desktop/agent_runner.h"
#include "desktop/pair_command.h"
#include "desktop/shell_texts.h"
#include "platform/autostart.h"
#include "platform/localtime.h"
#include "platform/os.h"
#include "platform/process.h"
#include "update/updater.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using json::PutUnlessEmpty;

constexpr auto kUnpairLimit = 10s;

// Shell hooks may be left empty, and calling an empty std::function throws, so hooks of the shell
// go through this check.
template <typename F>
void Call(const F& hook, auto&&... args) {
  if (hook) hook(std::forward<decltype(args)>(args)...);
}

}  // namespace

Json ToJson(const PageResult& r) {
  Json out = Json::object();
  out["ok"] = r.OK;
  PutUnlessEmpty(out, "error", r.Error);
  PutUnlessEmpty(out, "detail", r.Detail);
  out["state"] = ToJson(r.State);
  return out;
}

// Members are initialised in the order the class declares them, not the order written here.
// update_ is declared before rolledBack_, so it copies updateFailure before rolledBack_ moves the
// string away; swapping the two fields would lose the message from the first state.
App::App(Options options)
    : logger_(std::move(options.logger)),
      autostart_(options.autostart),
      clock_(*options.clock),
      lang_(std::move(options.lang)),
      logos_(VenueLogos::Options{.version = std::string(Version())}),
      utcOffset_(options.utcOffset != nullptr ? options.utcOffset : &platform::UtcOffset),
      args_(std::move(options.args)),
      executable_(options.executable.empty() ? platform::ExecutablePath() : std::move(options.executable)),
      updateLoopWanted_(options.updateLoop),
      update_{.Error = options.updateFailure},
      rolledBack_(std::move(options.updateFailure)),
      updateLife_(WithCancel(Context::Background())) {
  Supervisor::Hooks hooks{
      .makeRunner =
          [this] {
            // The runner's onChange only sets a flag by way of changed(), so the agent loop is not
            // held up while a state is built.
            auto runner = std::make_shared<agent::Runner>(
                agent::Runner::Options{.logger = logger_, .onChange = [this] { changed(); }, .clock = &clock_});
            return std::make_shared<AgentRunner>(std::move(runner));
          },
      .changed = [this] { changed(); },
      .disableAutostart = [this] { disableAutostart(); },
      .showWindow =
          [this] {
            if (const auto s = shell()) Call(s->showWindow);
          },
  };
  supervisor_ =
      std::make_unique<Supervisor>(std::move(hooks), Supervisor::Options{.logger = logger_,
                                                                         .revokedError = api::ErrRevoked(),
                                                                         .notPairedError = agent::ErrNotPaired(),
                                                                         .clock = &clock_});
  // Waits until a change is pending or the controller is ending. Stopping wins over a pending
  // change, so no last broadcast is made on the way out.
  broadcaster_ = std::jthread([this] {
    std::unique_lock lock(changeMu_);
    for (;;) {
      changeCv_.wait(lock, [this] { return changePending_ || stopping_; });
      if (stopping_) return;
      // Cleared before the broadcast, not after: a change that arrives while the state is being
      // built sets the flag again and gets a round of its own. The lock is dropped meanwhile so
      // that changed() does not wait for the broadcast.
      changePending_ = false;
      lock.unlock();
      broadcast();
      lock.lock();
    }
  });
  initUpdater();
}

// Takes things down in order of use: first the update work, whose callbacks reach into this
// object, then the broadcaster, and the supervisor last.
App::~App() {
  stopUpdates();
  {
    // Set under the lock so that the broadcaster cannot miss it between testing its condition and
    // going to sleep, which would leave the join below waiting forever.
    std::lock_guard lock(changeMu_);
    stopping_ = true;
  }
  changeCv_.notify_all();
  // Joined before the supervisor goes, because broadcast() and the state it builds both read
  // supervisor_.
  broadcaster_.join();
  supervisor_.reset();
}

void App::attach(Shell shell) {
  auto attached = std::make_shared<const Shell>(std::move(shell));
  {
    // The hooks are published before the runner starts, so its first changes already find a shell
    // to report to.
    std::lock_guard lock(shellMu_);
    shell_ = attached;
  }
  if (agent::LoadPairing(logger_)) {
    enableAutostart();
    supervisor_->startRunner();
  }
  // There is no updater in a development build or when creating it failed. The test of updateLoop_
  // keeps a second attach from replacing a running loop.
  if (updater_ && updateLoopWanted_ && !updateLoop_) {
    updateLoop_ = std::make_unique<UpdateLoop>(UpdateLoop::Hooks{
                                                   .check = [this](const Context& ctx) { runUpdateCheck(ctx); },
                                                   .autoInstall = [this](const Context& ctx) { maybeAutoInstall(ctx); },
                                                   .autoCheckOn =
                                                       [] {
                                                         // Settings that cannot be read count as automatic
                                                         // checks being on.
                                                         const auto cfg = config::Load();
                                                         return !cfg || cfg->UpdateAutoCheckEnabled();
                                                       },
                                               },
                                               clock_);
  }
  Call(attached->refreshTray, state());
}

// Takes the pointer and raises the count in one locked step, so detach sees either no use or a
// counted one. The count rises even when no shell is attached, and the destructor lowers it in
// both cases.
App::ShellUse::ShellUse(const App& app) : app_(app) {
  std::lock_guard lock(app_.shellMu_);
  shell_ = app_.shell_;
  ++app_.shellUses_;
}

App::ShellUse::~ShellUse() {
  std::lock_guard lock(app_.shellMu_);
  if (--app_.shellUses_ == 0) app_.shellIdle_.notify_all();
}

void App::detach() {
  std::unique_lock lock(shellMu_);
  // Cleared before the wait, so uses that begin from now on get no shell while those under way
  // finish. The wait releases shellMu_, which their destructors need. A hook that called this
  // would wait for its own use and never return.
  shell_.reset();
  shellIdle_.wait(lock, [this] { return shellUses_ == 0; });
}

void App::started(bool show) {
  const auto s = shell();
  if (!s) return;
  // Settings that cannot be read leave the tray icon as it is.
  if (const auto cfg = config::Load(); cfg && cfg->HideTrayIcon) Call(s->setTrayVisible, false);
  if (show) Call(s->showWindow);
}

// Update work is cancelled and waited for first, so no automatic install can begin while the agent
// loop is being stopped. Quitting is set before the loop stops, so broadcasts triggered by the
// stop are dropped.
bool App::shutdown() {
  stopUpdates();
  supervisor_->setQuitting();
  return supervisor_->shutdown();
}

void App::quit() {
  supervisor_->setQuitting();
  if (const auto s = shell()) Call(s->quit);
}

void App::changed() {
  {
    std::lock_guard lock(changeMu_);
    // Requests merge into one flag: five calls before the broadcaster wakes lead to one broadcast,
    // which carries the state as it is then, not as it was at the first call.
    changePending_ = true;
  }
  changeCv_.notify_one();
}

void App::broadcast() {
  const auto s = shell();
  if (!s || supervisor_->quitting()) return;
  const desktop::State now = state();
  // Building the state can take a while, and quitting may have begun meanwhile, so it is tested
  // again before anything is sent.
  if (supervisor_->quitting()) return;
  Call(s->emit, "state", ToJson(now));
  Call(s->refreshTray, now);
}

void App::openTab(std::string_view tab) {
  const auto s = shell();
  if (!s) return;
  // The window is shown before the page is told to switch; an empty tab only shows the window.
  Call(s->showWindow);
  if (!tab.empty()) Call(s->emit, "navigate", Json(std::string(tab)));
}

std::string App::lang() const {
  std::lock_guard lock(langMu_);
  return lang_;
}

std::string_view App::tr(std::string_view key) const { return ShellText(lang(), key); }

// Gives null when the supervisor has no runner or one that is not an AgentRunner. The shared
// pointer keeps the runner alive for the caller even if the supervisor lets go of it.
std::shared_ptr<agent::Runner> App::runner() const {
  const auto supervised = std::dynamic_pointer_cast<AgentRunner>(supervisor_->runner());
  return supervised ? supervised->runner() : nullptr;
}

void App::wake() { supervisor_->wake(); }

void App::enableAutostart() {
  if (!autostart_) return;
  const auto program = platform::ExecutablePath();
  if (program.empty()) return;
  // A failure is only logged, so that pairing and attaching go on without autostart.
  if (auto enabled = platform::service::EnableApp(program, config::LocalDir()); !enabled) {
    logger_.Printf("autostart: {}", enabled.error().Text());
  }
}

void App::disableAutostart() {
  if (autostart_) (void)platform::service::DisableApp();
}

// ---- result builders ----

desktop::State App::state() const {
  return BuildState(StateSources{
      .lang = lang(), .runner = runner(), .lockBusy = supervisor_->lockBusy(), .update = snapshotUpdate()});
}

PageResult App::ok(std::string detail) {
  // The state is taken before the broadcast is requested, so the caller's result does not depend
  // on the broadcaster. The broadcaster builds its own state later, which may already be newer.
  PageResult result{.OK = true, .Detail = std::move(detail), .State = state()};
  changed();
  return result;
}

// Requests no broadcast: the caller learns of the failure, and the state as it stands, from the
// result alone.
PageResult App::fail(std::string code, std::string detail) const {
  return PageResult{.Error = std::move(code), .Detail = std::move(detail), .State = state()};
}

PageResult App::apiErr(const Error& err) { return finish(agent::ServiceFailure(err)); }

// The one place where an operation's outcome becomes a page result. On "revoked" the supervisor is
// told before fail() builds the state, so the result itself already reflects the unpairing.
PageResult App::finish(const agent::OpResult& result) {
  if (result.ok) return ok(result.detail);
  // The page must show the pairing screen, not a loop still talking for a revoked device.
  if (result.code == "revoked") supervisor_->unpaired(true);
  return fail(result.code, result.detail);
}

// ---- pairing ----

PageResult App::Pair(std::string_view code, std::string_view name) {
  // The page pairs whatever the file says; a stale page cannot be told "already paired".
  const PairOutcome outcome =
      PairComputer(PairArgs{.code = std::string(code), .name = std::string(name), .force = true}, logger_);
  if (!outcome.result.ok) return fail(outcome.result.code, outcome.result.detail);
  enableAutostart();
  // Reached only after a successful pairing; a failed one returns above and leaves autostart and
  // the runner untouched.
  supervisor_->startRunner();
  return ok();
}

PageResult App::Unpair() {
  // The loop is stopped before the pairing is removed, so it does not run on with a token that is
  // being withdrawn.
  supervisor_->stopRunner();
  {
    // The request gets a context that ends after kUnpairLimit on the controller's clock. Its
    // result does not change the answer: autostart is removed and the page gets ok either way.
    auto [ctx, cancel] = WithTimeout(Context::Background(), clock_, kUnpairLimit);
    (void)agent::Unpair(ctx);
    cancel();
  }
  disableAutostart();
  logger_.Print("unpaired from the app");
  return ok();
}

// runner() returns a temporary shared pointer that lives until the end of the whole expression, so
// the raw pointer stays valid throughout the operation. It is null when no agent runs. The
// operations below rely on the same rule.
PageResult App::CheckServer() { return finish(agent::ops::CheckServer(runner().get(), logger_, clock_)); }

// ---- printers ----

PageResult App::TestPrint() { return finish(agent::ops::TestPrint(runner().get(), logger_, clock_)); }

PageResult App::TestPrinter(std::string_view name, std::string_view purpose) {
  return finish(agent::ops::TestPrinter(runner().get(), name, purpose, logger_, clock_));
}

PageResult App::AddNetworkPrinter(std::string_view address) {
  return finish(agent::ops::AddNetworkPrinter(address, [this] { wake(); }));
}

PageResult App::RemoveNetworkPrinter(std::string_view address) {
  return finish(agent::ops::RemoveNetworkPrinter(address, [this] { wake(); }));
}

PageResult App::SetPrinter(std::string_view name) {
  return finish(agent::ops::SetPrinter(
      name, logger_, [this] { wake(); }, clock_));
}

PageResult App::SetPaperWidth(std::int64_t width) {
  return finish(agent::ops::SetPaperWidth(
      width, [this] { wake(); }, clock_));
}

PageResult App::SetPrintingEnabled(bool on) {
  return finish(agent::ops::SetPrintingEnabled(
      runner().get(), on, [this] { wake(); }, clock_));
}

PageResult App::AddVenuePrinter(std::string_view systemName, std::string_view purpose, std::int64_t width) {
  return finish(agent::ops::AddVenuePrinter(
      runner().get(), systemName, purpose, width, logger_, [this] { wake(); }, clock_));
}

PageResult App::UpdateVenuePrinter(std::int64_t id, std::string_view purpose, std::int64_t width, bool autoPrint) {
  return finish(agent::ops::UpdateVenuePrinter(
      runner().get(), id, purpose, width, autoPrint, logger_, [this] { wake(); }, clock_));
}

PageResult App::RemoveVenuePrinter(std::int64_t id) {
  return finish(agent::ops::RemoveVenuePrinter(
      runner().get(), id, logger_, [this] { wake(); }, clock_));
}

PageResult App::RefreshPrinters() {
  return finish(agent::ops::RefreshPrinters(
      runner().get(), logger_, [this] { wake(); }, clock_));
}

// ---- payment terminals ----

PageResult App::SetPaymentsEnabled(bool on) {
  // Looks the runner up when called rather than capturing it, so the switch reaches the runner
  // current at that moment, and nothing happens when there is none.
  const auto applied = [this](bool enabled) {
    if (const auto r = runner()) r->SetCaps(std::nullopt, enabled);
  };
  return finish(agent::ops::SetPaymentsEnabled(on, applied, [this] { wake(); }));
}

std::vector<payment::Provider> App::PaymentProviders() const { return agent::ops::PaymentProviders(); }

PageResult App::SavePaymentTerminal(std::int64_t id, std::string_view provider, std::string_view transport,
                                    std::string_view address, std::string_view terminalID, std::string_view exchangeDir,
                                    std::string_view cliPath, std::string_view cliArgs, std::string_view name,
                                    bool printSlip) {
  return finish(agent::ops::SavePaymentTerminal(id, provider, transport, address, terminalID, exchangeDir, cliPath,
                                                cliArgs, name, printSlip, [this] { wake(); }));
}

PageResult App::SetPaymentTerminalEnabled(std::int64_t id, bool on) {
  return finish(agent::ops::SetPaymentTerminalEnabled(id, on, [this] { wake(); }));
}

PageResult App::ClearPaymentTerminal(std::int64_t id) {
  return finish(agent::ops::ClearPaymentTerminal(id, [this] { wake(); }));
}

PageResult App::ConfirmPaymentTerminal(std::int64_t id) {
  return finish(agent::ops::ConfirmPaymentTerminal(id, [this] { wake(); }));
}

PageResult App::TestPaymentTerminal(std::string_view provider, std::string_view transport, std::string_view address,
                                    std::string_view exchangeDir, std::string_view cliPath) {
  return finish(agent::ops::TestPaymentTerminal(provider, transport, address, exchangeDir, cliPath));
}

// ---- shell settings ----

PageResult App::SetAutostart(bool on) {
  if (on) {
    const auto program = platform::ExecutablePath();
    if (program.empty()) return fail("save_failed");
    // An error here does not yet fail the operation. The autostart state read back below decides,
    // so an entry that is in place still counts as success.
    if (auto enabled = platform::service::EnableApp(program, config::LocalDir()); !enabled) {
      logger_.Printf("autostart: {}", enabled.error().Text());
    }
    const auto dir = config::Dir();
    if (!dir || platform::service::AutostartState(*dir) == platform::service::kNotInstalled) {
      return fail("save_failed");
    }
    return ok();
  }
  if (auto disabled = platform::service::DisableApp(); !disabled) return fail("save_failed", disabled.error().Text());
  return ok();
}

PageResult App::saveSetting(const std::function<void(config::Config&)>& change) {
  // Failure is answered without a broadcast, success through ok(), which also tells the page and
  // the tray.
  const auto [cfg, saved] = config::Update(change);
  if (!saved) return fail("save_failed", saved.error().Text());
  return ok();
}

PageResult App::SetLanguage(std::string_view code) {
  if (!IsSupportedLanguage(code)) return fail("save_failed");
  // Saved before lang_ changes, so a failed save leaves the running program in the old language.
  const auto [cfg, saved] = config::Update([&](config::Config& c) { c.Language = code; });
  if (!saved) return fail("save_failed", saved.error().Text());
  {
    // The lock ends with this block, before the tray hook runs: tr() and lang() take langMu_ too,
    // and a hook that asked for a text would otherwise deadlock.
    std::lock_guard lock(langMu_);
    lang_ = code;
  }
  if (const auto s = shell()) Call(s->refreshTrayLabels);
  return ok();
}

PageResult App::SetTheme(std::string_view theme) {
  // Accepts only a name that normalises to itself, so a value NormalTheme would replace is refused
  // instead of being silently changed.
  if (NormalTheme(theme) != theme) return fail("save_failed");
  return saveSetting([&](config::Config& c) { c.Theme = theme; });
}

PageResult App::SetDockIcon(bool show) {
  // The setting is stored negated: showing the icon writes false. The tray icon and automatic
  // checks below are stored the same way.
  return saveSetting([&](config::Config& c) { c.HideDockIcon = !show; });
}

PageResult App::SetUpdateAutoCheck(bool on) {
  return saveSetting([&](config::Config& c) { c.UpdateNoAutoCheck = !on; });
}

PageResult App::SetUpdateAutoInstall(bool on) {
  return saveSetting([&](config::Config& c) { c.UpdateAutoInstall = on; });
}

PageResult App::SetUpdateInstallHour(std::int64_t hour) {
  // Hours run from 0 to 23, so 24 is refused rather than taken as midnight.
  if (hour < 0 || hour > 23) return fail("save_failed", "invalid hour");
  return saveSetting([&](config::Config& c) { c.UpdateInstallHour = hour; });
}

PageResult App::SetTrayIcon(bool show) {
  const auto [cfg, saved] = config::Update([&](config::Config& c) { c.HideTrayIcon = !show; });
  if (!saved) return fail("save_failed", saved.error().Text());
  // Applied only once saved, so the visible icon and the stored setting do not part when saving
  // fails.
  if (const auto s = shell()) Call(s->setTrayVisible, show);
  return ok();
}

void App::OpenSupport() {
  if (const auto s = shell()) Call(s->openURL, SupportLink(lang()));
}

void App::OpenWebsite() {
  const auto cfg = config::Load();
  // The configured server wins; the built-in default serves when the settings cannot be read or
  // name none.
  std::string base = cfg && !cfg->Server.empty() ? cfg->Server : std::string(agent::DefaultServer());
  if (const auto s = shell()) Call(s->openURL, base + "/integrations");
}

void App::HideWindow() {
  if (const auto s = shell()) Call(s->hideWindow);
}

void App::Quit() { quit(); }

LogoResult App::FetchVenueLogo(std::string_view url) { return logos_.FetchVenueLogo(url); }

LogoResult App::ReceiptPreview(std::int64_t jobID) {
  // Held for the whole method so that the runner outlives the drawing, even if the supervisor
  // replaces it meanwhile.
  const auto agent = runner();
  if (!agent) return {.Error = "not_found"};
  auto png = agent->ReceiptPreview(jobID);
  if (!png) {
    // Having no preview is an ordinary answer and is not logged; other errors are logged with the
    // job number and reach the page as "render_failed".
    if (png.error().Is(agent::ErrNoPreview())) return {.Error = "not_found"};
    logger_.Printf("preview of job #{}: {}", jobID, png.error().Text());
    return {.Error = "render_failed"};
  }
  return {.OK = true, .DataURL = "data:image/png;base64," + Base64(*png)};
}

}  // namespace orbika::desktop
