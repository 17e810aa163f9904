#include "desktop/headless.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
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
#include "desktop/supervisor.h"
#include "platform/autostart.h"
#include "platform/os.h"
#include "platform/process.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kUnpairLimit = 10s;
// How often an agent without a running loop looks again, so that a pairing made meanwhile or a
// mended configuration file is taken up without a restart.
constexpr auto kPairingRecheck = 30s;

bool Has(std::span<const std::string_view> args, std::string_view wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

// Start-up of a paired computer registers autostart again, so a moved program keeps starting.
void EnableAutostart(const Logger& logger) {
  const auto program = platform::ExecutablePath();
  if (program.empty()) return;
  if (auto enabled = platform::service::EnableApp(program); !enabled) {
    logger.Printf("autostart: {}", enabled.error().Text());
  }
}

// The shell's reactions without a window or a tray: there is no page to refresh and no window to
// show, so only autostart is acted on.
Supervisor::Hooks HeadlessHooks(const Logger& logger) {
  const auto changed = [] {};
  return {
      .makeRunner =
          [logger, changed] {
            auto runner =
                std::make_shared<agent::Runner>(agent::Runner::Options{.logger = logger, .onChange = changed});
            return std::make_shared<AgentRunner>(std::move(runner));
          },
      .changed = changed,
      .disableAutostart = [] { (void)platform::service::DisableApp(); },
      .showWindow = [] {},
  };
}

// Starts the supervised loop unless the computer is plainly not paired. A configuration file or a
// token store that cannot be read proves nothing of the kind: the loop starts, shows the error and
// tries again. True when the loop was started.
bool StartIfPaired(Supervisor& supervisor, const Logger& logger, bool& toldNotPaired) {
  auto pairing = agent::LoadPairing(logger);
  if (!pairing && pairing.error().Is(agent::ErrNotPaired())) {
    if (!std::exchange(toldNotPaired, true)) logger.Print("computer is not paired; waiting for a pairing");
    return false;
  }
  toldNotPaired = false;
  if (pairing) EnableAutostart(logger);
  supervisor.startRunner();
  return true;
}

}  // namespace

Command ParseCommand(std::span<const std::string_view> args) {
  if (Has(args, "--uninstall")) return Command::kUninstall;
  if (Has(args, "--version")) return Command::kVersion;
  if (Has(args, "--headless") || Has(args, "--hidden")) return Command::kHeadless;
  return Command::kUsage;
}

std::string VersionLine() {
  return fmt::format("orbika-agent {} ({}; {})", Version(), platform::kOsName, platform::kArchName);
}

std::string_view Usage() {
  return "usage: orbika-agent --headless | --hidden  run the agent without a window\n"
         "       orbika-agent --uninstall           unpair, remove autostart and the settings\n"
         "       orbika-agent --version             print the version\n";
}

std::string StartupLanguage() {
  if (const auto cfg = config::Load()) {
    const std::string& configured = cfg->Language;
    if (configured == "ru" || configured == "en" || configured == "ka") return configured;
  }
  return locale::Detect();
}

int Uninstall() {
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kUnpairLimit);
    agent::Unpair(ctx);
    cancel();
  }
  (void)platform::service::DisableApp();
  (void)config::Remove();
  return 0;
}

int RunHeadless() {
  // Before any thread exists, so that every thread inherits the mask and the signal waits for us.
  platform::BlockTerminationSignals();
  const Logger logger = Logger::Open(config::LogPath());
  logger.Printf("orbika-agent {} headless, language {}", Version(), StartupLanguage());

  auto supervisor =
      std::make_unique<Supervisor>(HeadlessHooks(logger), Supervisor::Options{.logger = logger,
                                                                              .revokedError = api::ErrRevoked(),
                                                                              .notPairedError = agent::ErrNotPaired()});
  bool toldNotPaired = false;
  std::optional<int> signal;
  while (!signal) {
    if (supervisor->runner() == nullptr) StartIfPaired(*supervisor, logger, toldNotPaired);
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
