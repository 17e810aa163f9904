/*
 * Chooses the adapter that carries out a payment. A simulator scenario wins over any terminal,
 * then the entry's normalized provider decides, and whatever matches nothing gets the stub.
 * Payments and settling share SelectAdapterFromEntry, so both reach a terminal with the same
 * settings. The overloads without a configuration load it themselves and go on with a default one
 * when that fails.
 */
#include "payment/select.h"

#include <cstdlib>

#include "base/quote.h"
#include "base/strings.h"
#include "payment/cli_adapter.h"
#include "payment/devadapter.h"
#include "payment/file_exchange.h"
#include "payment/lan_ecr.h"
#include "payment/providers.h"
#include "payment/stub.h"

namespace orbika::payment {

std::unique_ptr<Adapter> SelectAdapter(const Logger& logger, Clock& clock) {
  auto cfg = config::Load();
  if (!cfg) return SelectAdapterFromEntry(logger, clock, nullptr, std::nullopt);
  std::optional<config::PaymentTerminalEntry> first;
  if (!cfg->PaymentTerminals.empty()) first = cfg->PaymentTerminals.front();
  return SelectAdapterFromEntry(logger, clock, &*cfg, first);
}

std::unique_ptr<Adapter> SelectAdapterFromEntry(const Logger& logger, Clock& clock, const config::Config* cfg,
                                                const std::optional<config::PaymentTerminalEntry>& entry) {
  // The scenario is looked up afresh and not taken from cfg, so it applies even when cfg is null.
  if (std::string scenario = DevScenario(); !scenario.empty()) {
    logger.Printf("[pay-dev] ORBIKA_PAY_DEV={}", Quote(scenario));
    auto dev = std::make_unique<DevAdapter>(clock);
    dev->Scenario = std::move(scenario);
    dev->Logger = logger;
    return dev;
  }
  // Without an entry the provider stays empty and matches no branch below, which is what allows
  // them to dereference entry unchecked.
  const std::string provider = entry ? NormalizeProvider(entry->Provider) : std::string();
  if (provider == kProviderLanECR) {
    auto lan = std::make_unique<LanECRAdapter>(clock);
    lan->Transport = ToLowerASCII(TrimSpace(entry->Transport));
    if (lan->Transport.empty()) lan->Transport = "lan";
    lan->Address = std::string(TrimSpace(entry->Address));
    return lan;
  }
  if (provider == kProviderFileExchange) {
    auto files = std::make_unique<FileExchangeAdapter>(clock);
    files->Root = std::string(TrimSpace(entry->ExchangeDir));
    files->Timeout = timeoutFromCfg(cfg);
    files->Logger = logger;
    return files;
  }
  if (provider == kProviderCLI) {
    if (entry->NeedsConfirmation) return std::make_unique<UnconfirmedProgramAdapter>();
    auto cli = std::make_unique<CLIAdapter>(clock);
    cli->Path = std::string(TrimSpace(entry->CLIPath));
    cli->Args = std::string(TrimSpace(entry->CLIArgs));
    cli->Timeout = timeoutFromCfg(cfg);
    return cli;
  }
  return std::make_unique<StubAdapter>();
}

void SettleConfiguredTerminals(const Logger& logger, Clock& clock) {
  auto cfg = config::Load();
  if (!cfg || !DevScenario().empty()) return;  // the simulator keeps nothing
  // Each adapter lives only for its Settle call, so what it settles has to be found from the
  // entry's settings and not from memory.
  for (const auto& entry : cfg->PaymentTerminals) SelectAdapterFromEntry(logger, clock, &*cfg, entry)->Settle();
}

std::chrono::seconds timeoutFromCfg(const config::Config* cfg) {
  if (cfg != nullptr && cfg->PayTimeoutSec > 0) return std::chrono::seconds(cfg->PayTimeoutSec);
  return std::chrono::seconds(120);
}

std::string DevScenario() {
  const auto cfg = config::Load();
  return DevScenario(cfg ? *cfg : config::Config{});
}

std::string DevScenario(const config::Config& cfg) {
  const char* env = std::getenv("ORBIKA_PAY_DEV");
  // getenv returns null for an unset variable, and a string view must not be built from null.
  std::string scenario(TrimSpace(env != nullptr ? env : ""));
  // A blank variable falls through to the configuration, but "off" does not: ORBIKA_PAY_DEV=off
  // disables the simulator even when the configuration names a scenario.
  if (scenario.empty()) scenario = std::string(TrimSpace(cfg.PayDevScenario));
  scenario = ToLowerASCII(scenario);
  if (scenario == "off" || scenario == "stub" || scenario == "0" || scenario == "false") return {};
  return scenario;
}

std::string AdapterMode() {
  const auto cfg = config::Load();
  return AdapterMode(cfg ? *cfg : config::Config{});
}

std::string AdapterMode(const config::Config& cfg) {
  if (std::string scenario = DevScenario(cfg); !scenario.empty()) return "dev:" + scenario;
  // A provider that ValidProvider rejects is shown as "stub".
  if (std::string provider = NormalizeProvider(cfg.PayProvider); ValidProvider(provider)) return "ecr:" + provider;
  return "stub";
}

}  // namespace orbika::payment
