#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/messages.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace orbika::agent {

// Printer settings: the receipt printer, paper width and printing switch are the service's
// settings of this device; the venue printers live on the service; the network printers are a
// local list. `ctx` bounds every request to the service.

// Chooses the receipt printer, which must be on this computer: "empty printer" and "printer not
// found" are refused before the service is asked. A heartbeat with the printer list goes first, so
// the service knows the name.
Status SetPrinter(const Context& ctx, std::string_view name);

// Only 58 and 80 ("invalid paper width" otherwise).
Status SetPaperWidth(const Context& ctx, std::int64_t width);

// The service's answer is not applied locally; the caller updates the snapshot.
Status SetPrintingEnabled(const Context& ctx, bool enabled);

Result<std::vector<api::VenuePrinter>> ListVenuePrinters(const Context& ctx);

// Registers a printer of this computer with the venue; a new "tcp://" name first joins the local
// network printers (and stays there when the service refuses). A width other than 58 goes as 80.
Result<std::vector<api::VenuePrinter>> AddVenuePrinter(const Context& ctx, std::string_view systemName,
                                                       std::string_view purpose, std::int64_t width);

// The fields of a venue printer change as the page sets them: the purpose when not empty, the
// width when 58 or 80, the automatic printing always.
api::PrinterChange VenuePrinterChange(std::string_view purpose, std::int64_t width, bool autoPrint);

Result<std::vector<api::VenuePrinter>> UpdateVenuePrinter(const Context& ctx, std::int64_t id,
                                                          const api::PrinterChange& change);
Result<std::vector<api::VenuePrinter>> RemoveVenuePrinter(const Context& ctx, std::int64_t id);

// Stores the addresses of the "tcp://" names among `candidates` that the network printers lack, so
// that they are listed beside the spooler's; `cfg` gets the stored list.
Status RememberNetworkPrinters(config::Config& cfg, std::span<const std::string> candidates);

struct AddedNetworkPrinter {
  std::string address;  // normalised
  bool alreadyPresent = false;
};

// Adds an address to the local network printers once; its normalisation errors are returned.
Result<AddedNetworkPrinter> AddNetworkPrinter(std::string_view address);

// Removes every entry equal to the normalised address; an address that is not there is no error.
Status RemoveNetworkPrinter(std::string_view address);

}  // namespace orbika::agent
