#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "config/config.h"
#include "payment/adapter.h"

namespace orbika::payment {

// The adapter for the first configured terminal, from config.json as it is now; the stub when the
// file does not load or lists none. The simulator wins whenever a scenario is set.
std::unique_ptr<Adapter> SelectAdapter(const Logger& logger, Clock& clock);

// The adapter for `entry`: the simulator when a scenario is set (logged to `logger`), else the
// concrete adapter for the entry's provider, else the stub. An external program that still needs
// confirmation on this computer is never run. `cfg` (may be null) gives the time limit. The entry's
// Enabled, Name, TerminalID and NoSlip play no part. The adapter's waits and time limits run on
// `clock`, which must outlive it.
std::unique_ptr<Adapter> SelectAdapterFromEntry(const Logger& logger, Clock& clock, const config::Config* cfg,
                                                const std::optional<config::PaymentTerminalEntry>& entry);

// Lets the adapter of every configured terminal deal with what an earlier run left at it (Settle).
void SettleConfiguredTerminals(const Logger& logger, Clock& clock);

// The time limit of file-exchange and external-program payments: pay_timeout_sec when above 0,
// else 120 seconds.
std::chrono::seconds timeoutFromCfg(const config::Config* cfg);

// The active simulator scenario, lower-cased: ORBIKA_PAY_DEV, else pay_dev_scenario of the
// configuration; empty (no simulator) for "", "off", "stub", "0" and "false".
std::string DevScenario();
// The same with the configuration in hand.
std::string DevScenario(const config::Config& cfg);

// The payment mode shown to the user: "dev:<scenario>", "ecr:<canonical provider>" or "stub".
std::string AdapterMode();
// The same with the configuration in hand, as the page's state has it.
std::string AdapterMode(const config::Config& cfg);

}  // namespace orbika::payment
