#pragma once

#include <cstdint>
#include <string_view>

#include "agent/op_result.h"
#include "agent/runner.h"
#include "base/clock.h"
#include "base/log.h"

namespace orbika::agent::ops {

// The logic of the control panel's printer operations and of its connection check. Each runs on a
// page call thread beside the agent loop. `runner` is the running loop's runner, or null when none
// runs: it receives test prints, venue printer lists and connection checks for the page's status.
// A "revoked" answer is the caller's to pass on to the supervisor; nothing here stops the loop.

// Prints the test receipt on `name`: a "tcp://" name of a new address first joins the network
// printers, and the bare address of a known network printer prints on its "tcp://" name. Codes:
// "save_failed", "no_printer" (blank, or neither listed nor a "tcp://" name), "print_failed".
OpResult TestPrinter(Runner* runner, std::string_view name, std::string_view purpose, const Logger& logger,
                     const Clock& clock);

// Prints the test receipt on the receipt printer, else on the venue's receipt printer (the first
// venue printer without one), else on the first printer of this computer. Codes as TestPrinter's.
OpResult TestPrint(Runner* runner, const Logger& logger, const Clock& clock);

// The service's settings of this device, each within 20 seconds on `clock`; failures as
// ServiceFailure (a local refusal, such as a printer this computer lacks, is "save_failed").
OpResult SetPrinter(std::string_view name, const Logger& logger, const Wake& wake, Clock& clock);
OpResult SetPaperWidth(std::int64_t width, const Wake& wake, Clock& clock);
// The running agent's status shows the new switch at once.
OpResult SetPrintingEnabled(Runner* runner, bool on, const Wake& wake, Clock& clock);

// The venue printers on the service, each within 20 seconds; the list the service answers with
// becomes the running agent's. Failures as ServiceFailure.
OpResult AddVenuePrinter(Runner* runner, std::string_view systemName, std::string_view purpose, std::int64_t width,
                         const Logger& logger, const Wake& wake, Clock& clock);
// An empty purpose and a width other than 58 or 80 leave those fields as they are.
OpResult UpdateVenuePrinter(Runner* runner, std::int64_t id, std::string_view purpose, std::int64_t width,
                            bool autoPrint, const Logger& logger, const Wake& wake, Clock& clock);
OpResult RemoveVenuePrinter(Runner* runner, std::int64_t id, const Logger& logger, const Wake& wake, Clock& clock);

// The local network printers: "bad_addr" for an address that does not normalise or a failed save;
// adding a known address succeeds with the detail "already_added".
OpResult AddNetworkPrinter(std::string_view address, const Wake& wake);
OpResult RemoveNetworkPrinter(std::string_view address, const Wake& wake);

// Wakes the loop, then fetches the venue printers for the running agent within 15 seconds. Only a
// revoked device fails ("revoked"); an unpaired one succeeds at once, other trouble is logged.
OpResult RefreshPrinters(Runner* runner, const Logger& logger, const Wake& wake, Clock& clock);

// One timed heartbeat within 15 seconds: "not_paired", "revoked" or "offline". Success and "offline"
// also become the running agent's connection status and round-trip time.
OpResult CheckServer(Runner* runner, const Logger& logger, Clock& clock);

}  // namespace orbika::agent::ops
