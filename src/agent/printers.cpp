/*
 * Carries out printer changes for this device, partly on the service and partly in the local
 * config file. Calls that reach the service load the pairing first, which supplies both the client
 * and the config, and stop at the first error. A request that names a printer is preceded by a
 * heartbeat listing this computer's printers. Replies to changes of the venue printers, the
 * receipt printer and the paper width carry settings that are stored locally. The network printers
 * live only in the config, where edits go through config::Update so that they act on the record
 * being saved.
 */
#include "agent/printers.h"

#include <algorithm>

#include "agent/pairing.h"
#include "agent/settings.h"
#include "base/strings.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/os.h"
#include "printer/address.h"
#include "printer/printer.h"

namespace orbika::agent {
namespace {

// The callers treat a bad width differently: SetPaperWidth refuses it, while VenuePrinterChange
// just leaves the field out.
bool ValidWidth(std::int64_t width) { return width == 58 || width == 80; }

// The service learns which printers this computer has from heartbeats only, so one goes before any
// request that names a printer.
Status AnnouncePrinters(const Context& ctx, const api::Client& client, const config::Config& cfg) {
  const auto printers = printer::List(ctx, networkPrinters(cfg));
  auto reply = client.Heartbeat(ctx, printers, platform::kOsName, Version());
  if (!reply) return reply.error();
  return Ok();
}

// The printer list of a reply, after its settings were applied; a failure to save them does not
// undo what the service already did.
Result<std::vector<api::VenuePrinter>> ApplyPrintersReply(Result<api::PrintersReply> reply) {
  if (!reply) return reply.error();
  (void)applyServerConfigLocal(reply->Config);
  return std::move(reply->Printers);
}

}  // namespace

Status SetPrinter(const Context& ctx, std::string_view name) {
  name = TrimSpace(name);
  if (name.empty()) return Error::New("empty printer");
  const auto pairing = LoadPairing();
  if (!pairing) return pairing.error();
  const auto known = printer::List(ctx, networkPrinters(pairing->cfg));
  // The match is exact and case-sensitive after trimming, and a miss ends here, before any request
  // goes out.
  if (std::find(known.begin(), known.end(), name) == known.end()) return Error::New("printer not found");
  if (auto announced = AnnouncePrinters(ctx, pairing->client, pairing->cfg); !announced) return announced;
  auto settings = pairing->client.Settings(ctx, {.Printer = std::string(name)});
  if (!settings) return settings.error();
  // By now the service has accepted the printer, so an error from this step means only that the
  // local copy was not updated.
  return applyServerConfigLocal(*settings);
}

Status SetPaperWidth(const Context& ctx, std::int64_t width) {
  if (!ValidWidth(width)) return Error::New("invalid paper width");
  const auto pairing = LoadPairing();
  if (!pairing) return pairing.error();
  const api::Client& client = pairing->client;
  auto settings = client.Settings(ctx, {.PaperWidth = width});
  if (!settings) return settings.error();
  return applyServerConfigLocal(*settings);
}

Status SetPrintingEnabled(const Context& ctx, bool enabled) {
  const auto pairing = LoadPairing();
  if (!pairing) return pairing.error();
  const api::Client& client = pairing->client;
  auto settings = client.Settings(ctx, {.PrintingEnabled = enabled});
  if (!settings) return settings.error();
  return Ok();
}

Result<std::vector<api::VenuePrinter>> ListVenuePrinters(const Context& ctx) {
  const auto pairing = LoadPairing();
  if (!pairing) return pairing.error();
  const api::Client& client = pairing->client;
  auto reply = client.ListPrinters(ctx);
  if (!reply) return reply.error();
  // Unlike the calls that change the list, this one applies no settings from the reply.
  return std::move(reply->Printers);
}

Result<std::vector<api::VenuePrinter>> AddVenuePrinter(const Context& ctx, std::string_view systemName,
                                                       std::string_view purpose, std::int64_t width) {
  auto pairing = LoadPairing();
  if (!pairing) return pairing.error();
  config::Config& cfg = pairing->cfg;
  const api::Client& client = pairing->client;

  const std::string name(TrimSpace(systemName));
  const std::string candidates[] = {name};
  if (auto remembered = RememberNetworkPrinters(cfg, candidates); !remembered) return remembered.error();
  if (auto announced = AnnouncePrinters(ctx, client, cfg); !announced) return announced.error();
  return ApplyPrintersReply(client.AddPrinter(ctx, name, purpose, width == 58 ? 58 : 80));
}

api::PrinterChange VenuePrinterChange(std::string_view purpose, std::int64_t width, bool autoPrint) {
  // For example, an empty purpose with width 0 and autoPrint true gives a change that sets only
  // AutoPrint.
  api::PrinterChange change{.AutoPrint = autoPrint};
  if (!purpose.empty()) change.Purpose = std::string(purpose);
  if (ValidWidth(width)) change.PaperWidth = width;
  return change;
}

Result<std::vector<api::VenuePrinter>> UpdateVenuePrinter(const Context& ctx, std::int64_t id,
                                                          const api::PrinterChange& change) {
  const auto pairing = LoadPairing();
  if (!pairing) return pairing.error();
  const api::Client& client = pairing->client;
  return ApplyPrintersReply(client.UpdatePrinter(ctx, id, change));
}

Result<std::vector<api::VenuePrinter>> RemoveVenuePrinter(const Context& ctx, std::int64_t id) {
  const auto pairing = LoadPairing();
  if (!pairing) return pairing.error();
  const api::Client& client = pairing->client;
  return ApplyPrintersReply(client.DeletePrinter(ctx, id));
}

Status RememberNetworkPrinters(config::Config& cfg, std::span<const std::string> candidates) {
  // A first look at the caller's copy avoids a save when nothing is new.
  if (!printer::EnsureNetworkKnown(networkPrinters(cfg), candidates).added) return Ok();
  auto [saved, status] = config::Update([&](config::Config& c) {
    // Worked out again on the record being saved, since the caller's copy may be older; addresses
    // stored in the meantime are kept.
    auto known = printer::EnsureNetworkKnown(networkPrinters(c), candidates);
    if (known.added) c.NetworkPrinters = std::move(known.addresses);
  });
  if (!status) return status;
  // Only this list is copied back; the caller's other fields stay as they were loaded.
  cfg.NetworkPrinters = std::move(saved.NetworkPrinters);
  return Ok();
}

Result<AddedNetworkPrinter> AddNetworkPrinter(std::string_view address) {
  auto normalised = printer::NormalizeNetworkAddr(address);
  if (!normalised) return normalised.error();
  AddedNetworkPrinter added{.address = std::move(*normalised)};
  auto [cfg, status] = config::Update([&](config::Config& c) {
    auto& list = c.NetworkPrinters;
    // Decided inside the update, against the list about to be saved, so a repeated add does not
    // store the address twice.
    added.alreadyPresent = list && std::find(list->begin(), list->end(), added.address) != list->end();
    if (!added.alreadyPresent) {
      // The list may be absent altogether: the first address ever added creates it and becomes its
      // single entry.
      if (!list) list.emplace();
      list->push_back(added.address);
    }
  });
  if (!status) return status.error();
  return added;
}

Status RemoveNetworkPrinter(std::string_view address) {
  auto normalised = printer::NormalizeNetworkAddr(address);
  if (!normalised) return normalised.error();
  return config::Update([&](config::Config& c) {
           // Removing the last address leaves an empty list, not an absent one.
           if (c.NetworkPrinters) std::erase(*c.NetworkPrinters, *normalised);
         })
      .second;
}

}  // namespace orbika::agent
