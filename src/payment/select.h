#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/messages.h"
#include "base/log.h"
#include "config/config.h"
#include "payment/adapter.h"

namespace orbika::payment {

// The adapter for the first configured terminal, from config.json as it is now; the stub when the
// file does not load or lists none. The simulator wins whenever a scenario is set.
std::unique_ptr<Adapter> SelectAdapter(const Logger& logger);

// The adapter for `entry`: the simulator when a scenario is set (logged to `logger`), else the
// concrete adapter for the entry's provider, else the stub. `cfg` (may be null) gives the time limit.
// The entry's Enabled, Name, TerminalID and NoSlip play no part.
std::unique_ptr<Adapter> SelectAdapterFromEntry(const Logger& logger, const config::Config* cfg,
                                                const std::optional<config::PaymentTerminalEntry>& entry);

// The time limit of file-exchange and external-program payments: pay_timeout_sec when above 0,
// else 120 seconds.
std::chrono::seconds timeoutFromCfg(const config::Config* cfg);

// A terminal record from the service as a configuration entry: none when the provider normalises
// to nothing; else the values as given, the provider normalised, NoSlip = !printSlip, enabled.
std::optional<config::PaymentTerminalEntry> EntryFromConfigSnapshot(
    std::int64_t id, std::string_view provider, std::string_view name, std::string_view transport,
    std::string_view address, std::string_view terminalID, std::string_view exchangeDir, std::string_view cliPath,
    std::string_view cliArgs, bool printSlip);
std::optional<config::PaymentTerminalEntry> EntryFromConfigSnapshot(const api::PaymentTerminalConfig& terminal);

// The active simulator scenario, lower-cased: ORBIKA_PAY_DEV, else pay_dev_scenario of the
// configuration; empty (no simulator) for "", "off", "stub", "0" and "false".
std::string DevScenario();

// The payment mode shown to the user: "dev:<scenario>", "ecr:<canonical provider>" or "stub".
std::string AdapterMode();

}  // namespace orbika::payment
