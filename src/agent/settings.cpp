#include "agent/settings.h"

#include <utility>

#include "agent/runner.h"
#include "agent/terminals.h"
#include "base/strings.h"
#include "printer/address.h"
#include "base/quote.h"

namespace orbika::agent {
namespace {

bool HasServerTerminals(const api::ServerConfig& settings) {
  return settings.PaymentTerminal.has_value() || (settings.PaymentTerminals && !settings.PaymentTerminals->empty());
}

}  // namespace

std::span<const std::string> networkPrinters(const config::Config& cfg) {
  if (!cfg.NetworkPrinters) return {};
  return *cfg.NetworkPrinters;
}

bool Runner::applyServerConfig(config::Config& cfg, const api::HeartbeatResponse& reply) {
  const api::ServerConfig& settings = reply.Config;
  const bool terminalsChanged = applyPaymentTerminalsFromServer(cfg, settings);
  if (!terminalsChanged && !HasServerTerminals(settings) && !TrimSpace(cfg.PayProvider).empty()) {
    startTerminalSync(cfg);  // a copy: the push never shares a record with the loop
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
    // The terminal list goes in only when the service changed it, so that a terminal the page saved
    // since the loop loaded its copy is not undone by an unrelated settings change.
    if (terminalsChanged) fresh.PaymentTerminals = cfg.PaymentTerminals;
    fresh.SyncPrimaryPayFromTerminals();
    fresh.NetworkPrinters = cfg.NetworkPrinters;
  });
  // A failed save still counts as a change: the page shows the new values, and the next heartbeat
  // tries again because the file still differs.
  if (!status) logger_.Printf("save config: {}", status.error().Text());
  logger_.Printf("config: printer={} paper={}mm terminals={}", Quote(cfg.Printer), cfg.PaperWidth,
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

// Hands a copy of the loop's configuration to SyncPaymentTerminal on a thread of its own, so that a
// terminal set up only on this computer reaches the service; nothing waits for it. One push at a
// time: two at once could add the same terminal twice, and the next heartbeat tries again anyway.
void Runner::startTerminalSync(config::Config cfg) {
  std::jthread finished;
  {
    std::lock_guard lock(syncMu_);
    if (sync_.joinable() && !syncDone_->load()) return;
    finished = std::move(sync_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto done = std::make_shared<std::atomic<bool>>(false);
    cancelSync_ = std::move(cancel);
    syncDone_ = done;
    // The thread holds only copies: its configuration, its context and its done flag.
    sync_ = std::jthread([ctx = std::move(ctx), cfg = std::move(cfg), done]() mutable {
      SyncPaymentTerminal(ctx, cfg);
      done->store(true);
    });
  }
  // `finished` has ended already; joining it here keeps the lock free of waits.
}

void Runner::stopTerminalSync() {
  std::jthread running;
  CancelFunc cancel;
  {
    std::lock_guard lock(syncMu_);
    running = std::move(sync_);
    cancel = std::exchange(cancelSync_, nullptr);
  }
  if (cancel) cancel();
  // Destroying `running` joins it.
}

void Runner::awaitTerminalSync() {
  std::jthread running;
  {
    std::lock_guard lock(syncMu_);
    running = std::move(sync_);
  }
  if (running.joinable()) running.join();
}

}  // namespace orbika::agent
