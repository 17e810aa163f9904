#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "agent/op_result.h"
#include "payment/providers.h"

namespace orbika::agent::ops {

// The logic of the control panel's terminal operations. Each runs on a page call thread: changes
// to config.json go through its locked update, the service is called outside that lock, and the
// answer is an OpResult.

// The provider catalogue, a fresh copy.
std::vector<payment::Provider> PaymentProviders();

// Saves the terminal form, arguments in the page's order: `id` 0 adds a terminal, -1 replaces the
// primary one (which then has no id), any other the terminal with that id (added when none has it).
// Checks the form first ("invalid_provider", "need_cli", "need_address", "need_exchange_dir";
// nothing is saved then), stores the terminal switched on ("save_failed"), tells the service when
// the device is paired (its failures leave the local save standing) and wakes the loop.
OpResult SavePaymentTerminal(std::int64_t id, std::string_view provider, std::string_view transport,
                             std::string_view address, std::string_view terminalID, std::string_view exchangeDir,
                             std::string_view cliPath, std::string_view cliArgs, std::string_view name, bool printSlip,
                             const Wake& wake);

// Switches the terminal with `id` (the first one for 0 or less) on or off, locally ("save_failed")
// and, when it has a service id, on the service.
OpResult SetPaymentTerminalEnabled(std::int64_t id, bool enabled, const Wake& wake);

// Removes the terminal with `id`; with id 0 or less, or when it is the only one, every terminal.
// The service deletes it too, or is told that there is no terminal left.
OpResult ClearPaymentTerminal(std::int64_t id, const Wake& wake);

// Lets the terminal with `id` (the first one for 0 or less) run the program path and arguments that
// the service set for it ("not_found" when there is no such terminal, "save_failed").
OpResult ConfirmPaymentTerminal(std::int64_t id, const Wake& wake);

// Whether the terminal can be reached ("unreachable" with the check's error); nothing is saved.
// The program path for "cli", the exchange folder for "file_exchange", else the address.
OpResult TestPaymentTerminal(std::string_view provider, std::string_view transport, std::string_view address,
                             std::string_view exchangeDir, std::string_view cliPath);

// Switches card payments on or off on the service (within 20 seconds); failures as ServiceFailure.
// On success `applied` (when set) gets the new switch for the running agent's status, and the loop
// is woken.
OpResult SetPaymentsEnabled(bool enabled, const std::function<void(bool)>& applied, const Wake& wake);

}  // namespace orbika::agent::ops
