#include "agent/terminals.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agent/pairing.h"
#include "base/strings.h"
#include "payment/providers.h"

namespace orbika::agent {
namespace {

std::vector<config::PaymentTerminalEntry> convert(std::span<const api::PaymentTerminalConfig> records,
                                                  const std::optional<bool>& enabled) {
  std::vector<config::PaymentTerminalEntry> out;
  for (const auto& record : records) {
    if (auto entry = entryFromServer(record, enabled.value_or(record.Enabled))) out.push_back(std::move(*entry));
  }
  return out;
}

// A program that this computer's page or its own file set up is trusted; one that the service adds
// or changes waits for confirmation here, since whoever answers for the service must not get to run
// programs on this computer.
void markUnconfirmedPrograms(std::vector<config::PaymentTerminalEntry>& incoming,
                             const std::vector<config::PaymentTerminalEntry>& local) {
  for (auto& entry : incoming) {
    const bool trusted = std::any_of(local.begin(), local.end(), [&](const config::PaymentTerminalEntry& known) {
      return !known.NeedsConfirmation && known.CLIPath == entry.CLIPath && known.CLIArgs == entry.CLIArgs;
    });
    entry.NeedsConfirmation = !trusted && !(entry.CLIPath.empty() && entry.CLIArgs.empty());
  }
}

// Equal in everything the service decides; the user's `Enabled` switch does not count.
bool sameTerminals(const std::vector<config::PaymentTerminalEntry>& a,
                   const std::vector<config::PaymentTerminalEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    config::PaymentTerminalEntry x = a[i];
    x.Enabled = b[i].Enabled;
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<config::PaymentTerminalEntry> entryFromServer(const api::PaymentTerminalConfig& record, bool enabled) {
  std::string provider = payment::NormalizeProvider(record.Provider);
  if (provider.empty()) return std::nullopt;
  const std::string transport = ToLowerASCII(TrimSpace(record.Transport));
  return config::PaymentTerminalEntry{
      .ID = record.ID,
      .Provider = std::move(provider),
      .Name = std::string(TrimSpace(record.Name)),
      .Transport = transport == "usb" ? "usb" : "lan",
      .Address = std::string(TrimSpace(record.Address)),
      .TerminalID = std::string(TrimSpace(record.TerminalID)),
      .ExchangeDir = std::string(TrimSpace(record.ExchangeDir)),
      .CLIPath = std::string(TrimSpace(record.CLIPath)),
      .CLIArgs = std::string(TrimSpace(record.CLIArgs)),
      .NoSlip = !record.PrintSlip,
      .Enabled = enabled,
  };
}

api::PaymentTerminalConfig serverRecord(const config::PaymentTerminalEntry& entry) {
  return api::PaymentTerminalConfig{.Provider = entry.Provider,
                                    .Name = entry.Name,
                                    .Transport = entry.Transport,
                                    .Address = entry.Address,
                                    .TerminalID = entry.TerminalID,
                                    .ExchangeDir = entry.ExchangeDir,
                                    .CLIPath = entry.CLIPath,
                                    .CLIArgs = entry.CLIArgs,
                                    .PrintSlip = !entry.NoSlip,
                                    .Enabled = true};
}

bool applyPaymentTerminalsFromServer(config::Config& cfg, const api::ServerConfig& settings) {
  std::vector<api::PaymentTerminalConfig> records = settings.PaymentTerminals.value_or(decltype(records){});
  bool single = false;
  if (records.empty() && settings.PaymentTerminal) {
    if (TrimSpace(settings.PaymentTerminal->Provider).empty()) {
      // The service removed its terminal.
      if (cfg.PaymentTerminals.empty() && TrimSpace(cfg.PayProvider).empty()) return false;
      cfg.PaymentTerminals.clear();
      cfg.SyncPrimaryPayFromTerminals();
      return true;
    }
    records.push_back(*settings.PaymentTerminal);
    single = true;
  }
  if (records.empty()) return false;

  auto entries = convert(records, single ? std::optional<bool>(true) : std::nullopt);
  markUnconfirmedPrograms(entries, cfg.PaymentTerminals);
  if (sameTerminals(entries, cfg.PaymentTerminals)) return false;
  cfg.PaymentTerminals = std::move(entries);
  cfg.SyncPrimaryPayFromTerminals();
  return true;
}

void applyServerTerminalList(config::Config& cfg, std::span<const api::PaymentTerminalConfig> records,
                             std::optional<bool> enabled) {
  auto entries = convert(records, enabled);
  markUnconfirmedPrograms(entries, cfg.PaymentTerminals);
  cfg.PaymentTerminals = std::move(entries);
  cfg.SyncPrimaryPayFromTerminals();
}

void SyncPaymentTerminal(const Context& ctx, config::Config& cfg) {
  const auto pairing = PairingOf(cfg);
  if (!pairing) return;
  const api::Client& client = pairing->client;
  cfg.MigratePaymentTerminals();
  if (cfg.PaymentTerminals.empty()) {
    (void)client.Settings(ctx, {.ClearTerminal = true});
    return;
  }
  (void)client.Settings(ctx, {.Terminal = serverRecord(cfg.PaymentTerminals.front())});

  // The walk goes over the local terminals as they were: the list the service returns after an add
  // holds only what it has so far, and walking that one instead would leave the later local
  // terminals out (and the next heartbeat would then drop them here too).
  const std::vector<config::PaymentTerminalEntry> local = cfg.PaymentTerminals;
  for (std::size_t i = 1; i < local.size() && !ctx.Done(); ++i) {
    const config::PaymentTerminalEntry& entry = local[i];
    if (entry.ID < 1) {
      auto added = client.AddPaymentTerminal(ctx, serverRecord(entry));
      if (added) applyServerTerminalList(cfg, added->PaymentTerminals);
    } else {
      (void)client.UpdatePaymentTerminal(ctx, entry.ID, serverRecord(entry));
    }
  }
}

void syncTerminalToServer(const config::Config& cfg, bool isNew, const config::PaymentTerminalEntry& entry) {
  const auto pairing = PairingOf(cfg);
  if (!pairing) return;
  const api::Client& client = pairing->client;
  const Context ctx = Context::Background();  // the client's own time limit applies
  const bool add = isNew || entry.ID == 0;
  if (add && cfg.PaymentTerminals.size() < 2) {
    // The only terminal goes as the device's terminal setting.
    config::Config copy = cfg;
    SyncPaymentTerminal(ctx, copy);
    return;
  }
  auto reply = add ? client.AddPaymentTerminal(ctx, serverRecord(entry))
                   : client.UpdatePaymentTerminal(ctx, entry.ID, serverRecord(entry));
  // A reply without a list says nothing about the terminals; the local save stands.
  if (!reply || reply->PaymentTerminals.empty()) return;
  (void)config::Update([&](config::Config& fresh) { applyServerTerminalList(fresh, reply->PaymentTerminals); });
}

Status SetPaymentsEnabled(const Context& ctx, bool enabled) {
  const auto pairing = LoadPairing();
  if (!pairing) return pairing.error();
  const api::Client& client = pairing->client;
  auto settings = client.Settings(ctx, {.PaymentsEnabled = enabled});
  if (!settings) return settings.error();
  return Ok();
}

}  // namespace orbika::agent
