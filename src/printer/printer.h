#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "printer/address.h"

namespace orbika::printer {

// Printers are named by one string everywhere: a spooler printer by its spooler name, a network
// receipt printer by "tcp://" and its normalised address. Nothing here keeps state, so every call
// may run on any thread at once.

// The spooler's printers in its order, then one "tcp://" name per configured network printer in list
// order, each once (an address that does not normalise is listed as given, trimmed). Never fails: a
// spooler error leaves only the network printers.
std::vector<std::string> List(const Context& ctx, std::span<const std::string> networkPrinters);

// The spooler's printers alone; empty when the spooler cannot be asked.
std::vector<std::string> listSystem(const Context& ctx);

// The longest a print takes: 5 s to connect and 30 s to send. A print that the caller's cancellation
// must not cut short gets it as its own limit.
inline constexpr std::chrono::seconds kOutputLimit{35};

// Sends a finished ESC/POS byte stream to the printer with that name: over TCP for a "tcp://" name,
// else through the spooler, provided the spooler lists the name.
Status Print(const Context& ctx, std::string_view name, std::string_view bytes);

// True for printers that make a file or a window instead of paper (PDF, XPS, fax, OneNote...);
// never for a "tcp://" name.
bool IsVirtual(std::string_view name);

}  // namespace orbika::printer
