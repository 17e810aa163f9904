/*
 * Merges printer settings into the saved configuration and keeps the chosen printer in its list of
 * network addresses.
 */
#include "agent/settings.h"

#include <utility>

#include "printer/address.h"

namespace orbika::agent {

std::span<const std::string> networkPrinters(const config::Config& cfg) {
  if (!cfg.NetworkPrinters) return {};
  return *cfg.NetworkPrinters;
}

Status applyServerConfigLocal(const std::optional<api::ServerConfig>& settings) {
  if (!settings) return Ok();
  return config::Update([&](config::Config& c) {
           if (!settings->Printer.empty()) c.Printer = settings->Printer;
           if (settings->PaperWidth > 0) c.PaperWidth = settings->PaperWidth;
           // Healing comes last so that it sees a printer just taken from `settings`.
           HealNetworkPrinters(c);
         })
      .second;
}

bool HealNetworkPrinters(config::Config& cfg) {
  const std::string candidates[] = {cfg.Printer};
  auto known = printer::EnsureNetworkKnown(networkPrinters(cfg), candidates);
  if (!known.added) return false;
  cfg.NetworkPrinters = std::move(known.addresses);
  return true;
}

std::pair<config::Config, Status> PersistHealedNetwork(config::Config cfg) {
  if (!HealNetworkPrinters(cfg)) return {std::move(cfg), Ok()};
  // Only the list is copied into `fresh`, so the stored configuration's other fields are not
  // overwritten with values from the caller's copy.
  return config::Update([&](config::Config& fresh) { fresh.NetworkPrinters = cfg.NetworkPrinters; });
}

}  // namespace orbika::agent
