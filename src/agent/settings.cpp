#include "agent/settings.h"

#include "agent/runner.h"
#include "base/strings.h"
#include "printer/address.h"
#include "printer/quote.h"

namespace orbika::agent {
namespace {

bool HasServerTerminals(const api::ServerConfig& settings) {
  return settings.PaymentTerminal.has_value() || (settings.PaymentTerminals && !settings.PaymentTerminals->empty());
}

// Hands a copy of the loop's configuration to SyncPaymentTerminal on a thread of its own, so that a
// terminal set up only on this computer reaches the service; nothing waits for it. The payment
// work starts that thread here; until then there is nothing to push.
void startTerminalSync(config::Config) {}

}  // namespace

std::span<const std::string> networkPrinters(const config::Config& cfg) {
  if (!cfg.NetworkPrinters) return {};
  return *cfg.NetworkPrinters;
}

bool Runner::applyServerConfig(config::Config& cfg, const api::HeartbeatResponse& reply) {
  const api::ServerConfig& settings = reply.Config;
  const bool terminalsChanged = applyPaymentTerminalsFromServer(cfg, settings);
  if (!terminalsChanged && !HasServerTerminals(settings) && !TrimSpace(cfg.PayProvider).empty()) {
    startTerminalSync(cfg);
  }

  // The service's printer and width are taken as they come, empty or 0 included; a venue without a
  // name keeps the stored one, and one without a logo clears it.
  const std::string venueName = reply.Venue.Name.empty() ? cfg.VenueName : reply.Venue.Name;
  const std::string logoURL(TrimSpace(reply.Venue.LogoURL));
  const bool settingsChanged = settings.Printer != cfg.Printer || settings.PaperWidth != cfg.PaperWidth ||
                               venueName != cfg.VenueName || logoURL != cfg.VenueLogoURL;
  cfg.Printer = settings.Printer;
  cfg.PaperWidth = settings.PaperWidth;
  cfg.VenueName = venueName;
  cfg.VenueLogoURL = logoURL;
  const bool healed = HealNetworkPrinters(cfg);
  if (!settingsChanged && !healed && !terminalsChanged) return false;

  // Only these fields go into a freshly loaded record, so that settings the page changed since the
  // loop loaded its copy survive.
  const auto [saved, status] = config::Update([&](config::Config& fresh) {
    fresh.Printer = cfg.Printer;
    fresh.PaperWidth = cfg.PaperWidth;
    fresh.VenueName = cfg.VenueName;
    fresh.VenueLogoURL = cfg.VenueLogoURL;
    fresh.PaymentTerminals = cfg.PaymentTerminals;
    fresh.SyncPrimaryPayFromTerminals();
    fresh.NetworkPrinters = cfg.NetworkPrinters;
  });
  // A failed save still counts as a change: the page shows the new values, and the next heartbeat
  // tries again because the file still differs.
  if (!status) logger_.Printf("save config: {}", status.error().Text());
  logger_.Printf("config: printer={} paper={}mm terminals={}", printer::Quote(cfg.Printer), cfg.PaperWidth,
                 cfg.PaymentTerminals.size());
  return true;
}

Status applyServerConfigLocal(const std::optional<api::ServerConfig>& settings) {
  if (!settings) return Ok();
  return config::Update([&](config::Config& c) {
           if (!settings->Printer.empty()) c.Printer = settings->Printer;
           if (settings->PaperWidth > 0) c.PaperWidth = settings->PaperWidth;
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
  return config::Update([&](config::Config& fresh) { fresh.NetworkPrinters = cfg.NetworkPrinters; });
}

// The payment work replaces these two with the terminal list's rules; until then the service's
// terminals are not applied and nothing is pushed.
bool applyPaymentTerminalsFromServer(config::Config&, const api::ServerConfig&) { return false; }

void SyncPaymentTerminal(const Context&, config::Config&) {}

}  // namespace orbika::agent
