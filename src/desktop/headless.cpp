#include "desktop/headless.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "agent/errors.h"
#include "agent/pairing.h"
#include "agent/runner.h"
#include "api/client.h"
#include "base/context.h"
#include "base/log.h"
#include "base/version.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/locale.h"
#include "config/secret.h"
#include "desktop/agent_runner.h"
#include "desktop/pair_command.h"
#include "desktop/start_line.h"
#include "desktop/supervisor.h"
#include "platform/agent_lock.h"
#include "platform/autostart.h"
#include "platform/log_file.h"
#include "platform/os.h"
#include "platform/process.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kUnpairLimit = 10s;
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

// The shell's reactions without a window or a tray: there is no page to refresh and no window to
// show, so only autostart is acted on, and only when allowed.
Supervisor::Hooks HeadlessHooks(const Logger& logger, bool autostart) {
  const auto changed = [] {};
  return {
      .makeRunner =
          [logger, changed] {
            auto runner =
                std::make_shared<agent::Runner>(agent::Runner::Options{.logger = logger, .onChange = changed});
            return std::make_shared<AgentRunner>(std::move(runner));
          },
      .changed = changed,
      .disableAutostart =
          [autostart] {
            if (autostart) (void)platform::service::DisableApp();
          },
      .showWindow = [] {},
  };
}

// Starts the supervised loop unless the computer is plainly not paired. A configuration file or a
// token store that cannot be read proves nothing of the kind: the loop starts, shows the error and
// tries again. True when the loop was started.
bool StartIfPaired(Supervisor& supervisor, const Logger& logger, bool autostart, bool& toldNotPaired) {
  auto pairing = agent::LoadPairing(logger);
  if (!pairing && pairing.error().Is(agent::ErrNotPaired())) {
    if (!std::exchange(toldNotPaired, true)) logger.Print("computer is not paired; waiting for a pairing");
    return false;
  }
  toldNotPaired = false;
  if (pairing && autostart) EnableAutostart(logger);
  supervisor.startRunner();
  return true;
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

int RunHeadless(bool autostart) {
  // Before any thread exists, so that every thread inherits the mask and the signal waits for us.
  platform::BlockTerminationSignals();
  const Logger logger = platform::OpenLog(config::LogPath());
  logger.Printf("orbika-agent {} headless, language {}", Version(), StartupLanguage());
  const StartFacts facts = Look(logger);
  // Always, not only on a terminal: under autostart the line lands in the session's log, where it
  // helps as much, and tests see exactly what a person sees.
  fmt::print(stderr, "{}\n", StartLine(facts));
  std::fflush(stderr);

  auto supervisor = std::make_unique<Supervisor>(
      HeadlessHooks(logger, autostart),
      Supervisor::Options{
          .logger = logger, .revokedError = api::ErrRevoked(), .notPairedError = agent::ErrNotPaired()});
  bool toldNotPaired = false;
  std::optional<int> signal;
  while (!signal) {
    if (supervisor->runner() == nullptr) StartIfPaired(*supervisor, logger, autostart, toldNotPaired);
    signal = platform::WaitForTerminationSignal(kPairingRecheck);
  }
  logger.Printf("signal {} received, stopping", *signal);
  if (!supervisor->shutdown()) {
    // A print or a payment still holds the loop. The lock is released already; waiting for the loop
    // in the supervisor's destructor would hold the process past the limit, so it ends here.
    logger.Print("agent loop did not stop in time; exiting");
    logger.Close();
    std::_Exit(0);
  }
  supervisor.reset();
  logger.Close();
  return 0;
}

}  // namespace orbika::desktop
