#include "desktop/program.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent/errors.h"
#include "agent/pairing.h"
#include "api/client.h"
#include "base/context.h"
#include "base/log.h"
#include "base/version.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/locale.h"
#include "config/secret.h"
#include "desktop/app.h"
#include "desktop/app_icon.h"
#include "desktop/bridge/server.h"
#include "desktop/catalogue.h"
#include "desktop/page.h"
#include "desktop/pair_command.h"
#include "desktop/shell_texts.h"
#include "desktop/start_line.h"
#include "desktop/tray_shell.h"
#include "desktop/update_failure.h"
#include "desktop/update_restart.h"
#include "platform/agent_lock.h"
#include "platform/autostart.h"
#include "platform/browser.h"
#include "platform/instance_guard.h"
#include "platform/log_file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/window.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kUnpairLimit = 10s;
constexpr std::string_view kPanelPrefix = "control panel: ";
// How often an agent without a running loop looks again, so that a pairing made meanwhile or a
// mended configuration file is taken up without a restart.
constexpr auto kPairingRecheck = 30s;

// What a person starting the agent needs to know, with pairing judged as the agent loop judges it.
StartFacts Look(const Logger& logger) {
  StartFacts facts{.log = config::LogPath()};
  const auto pairing = agent::LoadPairing(logger);
  if (!pairing) {
    if (!pairing.error().Is(agent::ErrNotPaired())) facts.settingsError = pairing.error().Text();
    return facts;
  }
  facts.paired = true;
  facts.venue = pairing->cfg.VenueName;
  facts.server = pairing->cfg.Server;
  if (const auto dir = config::Dir()) facts.otherCopy = platform::lock::IsHeld(*dir);
  return facts;
}

// Start-up of a paired computer registers autostart again, so a moved program keeps starting.
void EnableAutostart(const Logger& logger) {
  const auto program = platform::ExecutablePath();
  if (program.empty()) return;
  if (auto enabled = platform::service::EnableApp(program, config::LocalDir()); !enabled) {
    logger.Printf("autostart: {}", enabled.error().Text());
  }
}

// Starts the loop once the computer is paired meanwhile (by `--pair`, say), and restarts it when a
// mended configuration file or keyring can be read again: reading them proves nothing of the kind
// when they fail, so the loop starts, shows the error and tries again.
void StartIfPaired(App& app, const Logger& logger, bool& toldNotPaired) {
  const auto pairing = agent::LoadPairing(logger);
  if (!pairing && pairing.error().Is(agent::ErrNotPaired())) {
    if (!std::exchange(toldNotPaired, true)) logger.Print("computer is not paired; waiting for a pairing");
    return;
  }
  toldNotPaired = false;
  app.supervisor().startRunner();
}

bool Has(std::span<const std::string> args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

bool Quiet(std::span<const std::string> args) { return Has(args, "--hidden") || Has(args, "--headless"); }

// A later launch while this copy runs: the control panel is shown here unless the launch was told to
// stay in the background, and the launch is told where it is.
std::string AnswerLaterLaunch(const std::string& panelLine, const std::function<void()>& showPanel,
                              const Logger& logger, std::span<const std::string> args) {
  // The restart after an update asking who runs; no person is behind it.
  if (IsProbe(args)) return ProbeReply();
  logger.Printf("started again{}", Has(args, "--hidden") ? " hidden" : "");
  if (!Quiet(args)) showPanel();
  return panelLine;
}

// This launch found a copy running, which shows its control panel: says what it answered.
int HandOver(const std::string& reply) {
  fmt::print("{}\n", reply);
  std::fflush(stdout);
  return 0;
}

// The control panel's window, started on its first Show. A window process that cannot show one
// (no display, no WebKit) leaves the panel to the browser.
std::unique_ptr<platform::window::Host> StartWindow(const std::string& address, const Logger& logger) {
  auto window = platform::window::Host::Create({
      .title = std::string(kDisplayName),
      .icon = AppIconPNG(),
      .hiddenLifetime = platform::window::HiddenLifetimeFromEnvironment(),
      .localDir = config::LocalDir(),
      .onChildExit =
          [&address, logger](int code) {
            logger.Printf("window: its process ended with {}", code);
            if (code == platform::window::kChildCannotShow && !address.empty()) platform::OpenInBrowser(address);
          },
      .onOpenURL = [](const std::string& url) { platform::OpenInBrowser(url); },
      .logger = logger,
  });
  if (!window) {
    logger.Printf("window: {}", window.error().Text());
    return nullptr;
  }
  return std::move(*window);
}

}  // namespace

std::string VersionLine() {
  return fmt::format("orbika-agent {} ({}; {})", Version(), platform::kOsName, platform::kArchName);
}

std::string StartupLanguage() {
  if (const auto cfg = config::Load()) {
    const std::string& configured = cfg->Language;
    if (configured == "ru" || configured == "en" || configured == "ka") return configured;
  }
  return locale::Detect();
}

int Uninstall() {
  // A computer known to be unpaired has no token to leave behind; that is no news.
  const auto before = config::Load();
  const bool mayHoldToken = !before || before->DeviceID != 0;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kUnpairLimit);
    const Status unpaired = agent::Unpair(ctx);
    cancel();
    if (!unpaired && mayHoldToken) {
      fmt::print(stderr,
                 "orbika-agent: the device token could not be deleted: {}\n"
                 "Run orbika-agent --uninstall again inside the desktop session, or remove the item "
                 "\"Orbika Agent device token\" with a keyring manager.\n",
                 unpaired.error().Text());
    }
  }
  (void)platform::service::DisableApp();
  (void)config::Remove();
  return 0;
}

int RunPair(const PairArgs& args, bool autostart) {
  const Logger logger = platform::OpenLog(config::LogPath());
  const PairOutcome outcome = PairComputer(args, logger);
  const std::string message = PairMessage(outcome);
  if (!outcome.result.ok) {
    fmt::print(stderr, "orbika-agent: {}\n", message);
    return 1;
  }
  if (autostart) EnableAutostart(logger);
  fmt::print("{}\nA running agent takes it up within 30 s; else start one: orbika-agent --headless\n", message);
  return 0;
}

int RunAgent(const RunOptions& options) {
  // Before any thread exists, so that every thread inherits the mask and the signal waits for us.
  platform::BlockTerminationSignals();
  auto claim = platform::instance::ClaimOrHandOver(Context::Background(), kInstanceName, options.args);
  if (claim && claim->reply) return HandOver(*claim->reply);
  if (!claim) {
    // The agent lock still keeps a second loop from running; the page of this copy is what is lost.
    fmt::print(stderr, "orbika-agent: cannot tell whether another copy runs: {}\n", claim.error().Text());
  }

  const Logger logger = platform::OpenLog(config::LogPath());
  const std::string lang = StartupLanguage();
  logger.Printf("orbika-agent {}{}, language {}", Version(), options.tray ? "" : " headless", lang);
  const StartFacts facts = Look(logger);
  // A restart into a new version that failed put this version back and left the reason, which the
  // page shows as the update's error.
  std::string updateFailure;
  if (const auto dir = config::Dir()) {
    if (auto failure = TakeUpdateFailure(*dir)) {
      logger.Printf("update failed: {}", *failure);
      updateFailure = std::move(*failure);
    }
  }
  // Always, not only on a terminal: under autostart the line lands in the session's log, where it
  // helps as much, and tests see exactly what a person sees.
  fmt::print(stderr, "{}\n", StartLine(facts));
  std::fflush(stderr);

  auto app = std::make_unique<App>(App::Options{.logger = logger,
                                                .lang = lang,
                                                .autostart = options.autostart,
                                                .args = options.args,
                                                .updateFailure = std::move(updateFailure)});
  auto server = bridge::Server::Start(
      bridge::Options{.files = PageFiles(), .operations = PageOperations(*app), .logger = logger});
  std::unique_ptr<bridge::Server> bridge;
  if (server) {
    bridge = std::move(*server);
  } else {
    fmt::print(stderr, "orbika-agent: the control panel cannot start: {}\n", server.error().Text());
    logger.Printf("bridge: {}", server.error().Text());
  }
  const std::string address = bridge ? bridge->LaunchAddress() : std::string();
  // A desktop start shows the control panel in its own window; where the window cannot be (no
  // display, no WebKit), and for `--headless`, in the browser.
  std::unique_ptr<platform::window::Host> window;
  if (options.tray) window = StartWindow(address, logger);
  const std::function<void()> showPanel = [&address, &window, &logger] {
    if (address.empty()) return;
    if (window) {
      const Status shown = window->Show(address);
      if (shown) return;
      logger.Printf("window: {}", shown.error().Text());
    }
    platform::OpenInBrowser(address);
  };

  // The tray, when the session has a bus; without one the agent still runs (a server, a test).
  std::unique_ptr<TrayShell> tray;
  if (options.tray) {
    if (auto started = TrayShell::Start(*app, logger)) {
      tray = std::move(*started);
    } else {
      logger.Printf("tray: {}", started.error().Text());
    }
  }
  // `--headless` shows the panel unasked (at start, after a revocation) only to a person who started
  // the program; a desktop start, whenever the controller asks.
  const bool mayShow = options.showWindow || options.tray;
  app->attach(App::Shell{
      .emit =
          [&bridge](std::string_view event, const json::Json& data) {
            if (bridge) bridge->Emit(event, data);
          },
      .showWindow =
          [&showPanel, mayShow] {
            if (mayShow) showPanel();
          },
      .hideWindow =
          [&window] {
            if (window) window->Hide();
          },
      .quit = [] { platform::RequestTermination(); },
      .setTrayVisible =
          [&tray](bool visible) {
            if (tray) tray->SetVisible(visible);
          },
      .refreshTray =
          [&tray](const State& state) {
            if (tray) tray->Refresh(state);
          },
      .refreshTrayLabels =
          [&tray] {
            if (tray) tray->Relabel();
          },
      .openURL = [](std::string_view url) { platform::OpenInBrowser(url); },
  });

  const std::string panelLine = bridge ? std::string(kPanelPrefix) + address : std::string();
  if (bridge) {
    fmt::print("{}\n", panelLine);
    std::fflush(stdout);
  }
  if (claim && claim->guard) {
    claim->guard->Serve([&panelLine, &showPanel, logger](std::vector<std::string> args) {
      return AnswerLaterLaunch(panelLine, showPanel, logger, args);
    });
  }
  // A tray was wanted but no panel shows it: the window is the only way in, even when started hidden.
  const bool unseen = options.tray && (tray == nullptr || !tray->HostAvailable());
  app->started(options.showWindow || unseen);

  bool toldNotPaired = false;
  std::optional<int> signal;
  while (!signal) {
    if (app->supervisor().runner() == nullptr) StartIfPaired(*app, logger, toldNotPaired);
    signal = platform::WaitForTerminationSignal(kPairingRecheck);
  }
  logger.Printf("signal {} received, stopping", *signal);
  // The page hears no more, nothing calls in any more before the controller goes, and later
  // launches (which may show the panel) find nobody and start before the window goes.
  app->detach();
  if (claim) claim->guard.reset();
  tray.reset();
  window.reset();
  bridge.reset();
  if (!app->shutdown()) {
    // A print or a payment still holds the loop. The lock is released already; waiting for the loop
    // in the controller's destructor would hold the process past the limit, so it ends here.
    logger.Print("agent loop did not stop in time; exiting");
    logger.Close();
    std::_Exit(0);
  }
  app.reset();
  logger.Close();
  return 0;
}

}  // namespace orbika::desktop
