#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "api/messages.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace orbika::agent {

// The configuration's network printer addresses; none when the list is null.
std::span<const std::string> networkPrinters(const config::Config& cfg);

// Applies the settings a printer or settings request returned: a printer or paper width that is
// given replaces the local one (an empty printer or a width of 0 keeps it), and a chosen network
// printer joins the network list. Nothing to do without settings. Returns the save's outcome.
Status applyServerConfigLocal(const std::optional<api::ServerConfig>& settings);

// Adds the chosen printer to `network_printers` when it is a network address the list lacks, in
// memory only; true when it did.
bool HealNetworkPrinters(config::Config& cfg);

// HealNetworkPrinters, and when it added anything, stores the list. Returns the configuration to
// use and the save's outcome.
std::pair<config::Config, Status> PersistHealedNetwork(config::Config cfg);

}  // namespace orbika::agent
