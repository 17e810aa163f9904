/*
 * Carries out the page's payment terminal operations on the local configuration and passes the
 * results on to the service. An operation that edits the list does so inside config::Update,
 * migrating the list before touching it, and a failed save ends it with "save_failed" before the
 * service is contacted. Saving, switching and clearing then inform the service, confirming stays
 * local, and testing stores nothing. Successful changes finish by waking the agent loop.
 */
#include "agent/terminal_ops.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "agent/pairing.h"
#include "agent/terminals.h"
#include "base/context.h"
#include "base/strings.h"
#include "config/config.h"
#include "payment/cli_adapter.h"
#include "payment/file_exchange.h"
#include "payment/lan_ecr.h"

namespace orbika::agent::ops {
namespace {

using namespace std::chrono_literals;

constexpr auto kPaymentsSwitchLimit = 20s;

// Replaces the local list with the service's answer, unless the answer carries none.
void saveServerList(const std::vector<api::PaymentTerminalConfig>& records, bool enabledFromService) {
  if (records.empty()) return;
  (void)config::Update([&](config::Config& c) {
    // SetPaymentTerminalEnabled, which has just sent a flag of its own, leads to nullopt here, and
    // ClearPaymentTerminal to an explicit true. The save's outcome is dropped because the
    // operation's own edit is already stored by then.
    applyServerTerminalList(c, records, enabledFromService ? std::nullopt : std::optional<bool>(true));
  });
}

// The form's provider, or the code that refuses the form.
std::optional<std::string> refusal(std::string_view provider, std::string_view address, std::string_view exchangeDir,
                                   std::string_view cliPath) {
  // Nullopt means the form is accepted. The provider is judged first, so an unknown one gives
  // "invalid_provider" whatever else is missing; after that, the three providers below each
  // require one field.
  if (provider.empty() || !payment::ValidProvider(provider)) return "invalid_provider";
  if (provider == payment::kProviderCLI && cliPath.empty()) return "need_cli";
  if (provider == payment::kProviderLanECR && address.empty()) return "need_address";
  if (provider == payment::kProviderFileExchange && exchangeDir.empty()) return "need_exchange_dir";
  return std::nullopt;
}

// `stored` over `old`: saving the same program again (to rename it, or switch its slip) confirms
// nothing; only ConfirmPaymentTerminal does, or a program this computer's page types in itself.
void replace(config::PaymentTerminalEntry& old, config::PaymentTerminalEntry stored) {
  // The flag survives only while both path and arguments stay the same; changing either clears it,
  // and an entry that needed no confirmation still needs none. This has to be worked out before
  // the move below overwrites the old values.
  stored.NeedsConfirmation = old.NeedsConfirmation && old.CLIPath == stored.CLIPath && old.CLIArgs == stored.CLIArgs;
  old = std::move(stored);
}

// The entry `stored` placed as `id` asks: -1 over the primary one, 0 at the end, else over the entry
// with that id or at the end.
void place(std::vector<config::PaymentTerminalEntry>& list, std::int64_t id,
           const config::PaymentTerminalEntry& stored) {
  // With entries 3 and 7, an id of -1 replaces 3, 0 appends, 7 replaces 7 and 9 appends. In an
  // empty list begin() equals end(), so -1 appends as well.
  const auto it = id < 0    ? list.begin()
                  : id == 0 ? list.end()
                            : std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.ID == id; });
  if (it == list.end()) {
    list.push_back(stored);
  } else {
    replace(*it, stored);
  }
}

}  // namespace

std::vector<payment::Provider> PaymentProviders() { return payment::Providers(); }

OpResult SavePaymentTerminal(std::int64_t id, std::string_view provider, std::string_view transport,
                             std::string_view address, std::string_view terminalID, std::string_view exchangeDir,
                             std::string_view cliPath, std::string_view cliArgs, std::string_view name, bool printSlip,
                             const Wake& wake) {
  const std::string canonical = payment::NormalizeProvider(provider);
  std::string kind = ToLowerASCII(TrimSpace(transport));
  // Any other transport, an empty one included, becomes "lan"; " USB " has already been trimmed
  // and lowered to "usb".
  if (kind != "usb" && kind != "lan") kind = "lan";
  // A negative id asks for the primary position and is not an id to store, so it becomes 0.
  config::PaymentTerminalEntry stored{
      .ID = id < 0 ? 0 : id,
      .Provider = canonical,
      .Name = std::string(TrimSpace(name)),
      .Transport = kind,
      .Address = std::string(TrimSpace(address)),
      .TerminalID = std::string(TrimSpace(terminalID)),
      .ExchangeDir = std::string(TrimSpace(exchangeDir)),
      .CLIPath = std::string(TrimSpace(cliPath)),
      .CLIArgs = std::string(TrimSpace(cliArgs)),
      .NoSlip = !printSlip,
      .Enabled = true,  // saving a terminal always switches it on
  };
  // The check sees the trimmed values, so an address of blanks counts as missing, and it runs
  // before anything is saved.
  if (auto code = refusal(stored.Provider, stored.Address, stored.ExchangeDir, stored.CLIPath)) {
    return OpResult::Fail(std::move(*code));
  }

  const auto [saved, status] = config::Update([&](config::Config& c) {
    // Migration precedes place so that the search runs over the migrated list; the primary fields
    // are synced last so that they follow the edit.
    c.MigratePaymentTerminals();
    place(c.PaymentTerminals, id, stored);
    c.SyncPrimaryPayFromTerminals();
  });
  if (!status) return OpResult::Fail("save_failed", status.error());
  syncTerminalToServer(saved, id == 0, stored);
  wakeLoop(wake);
  return OpResult::Ok();
}

OpResult SetPaymentTerminalEnabled(std::int64_t id, bool enabled, const Wake& wake) {
  const auto [saved, status] = config::Update([&](config::Config& c) {
    c.MigratePaymentTerminals();
    auto& list = c.PaymentTerminals;
    const auto it =
        id <= 0 ? list.begin() : std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.ID == id; });
    // An id of 0 or less selects the first entry. An id the list lacks changes nothing and is not
    // reported as an error.
    if (it != list.end()) it->Enabled = enabled;
    c.SyncPrimaryPayFromTerminals();
  });
  if (!status) return OpResult::Fail("save_failed", status.error());

  if (const auto pairing = PairingOf(saved)) {
    const api::Client& client = pairing->client;
    const auto entry = saved.FindPaymentTerminal(id);
    // The entry's ID names the record to update at the service, so an entry without a positive one
    // is switched locally only.
    if (entry && entry->ID > 0) {
      api::PaymentTerminalConfig record = serverRecord(*entry);
      // Set explicitly so that the flag sent is the one just stored, whatever serverRecord filled
      // in.
      record.Enabled = entry->Enabled;
      auto reply = client.UpdatePaymentTerminal(Context::Background(), entry->ID, record);
      // A failed request is not reported to the page: the local switch is already saved and
      // stands.
      if (reply) saveServerList(reply->PaymentTerminals, true);
    }
  }
  wakeLoop(wake);
  return OpResult::Ok();
}

OpResult ClearPaymentTerminal(std::int64_t id, const Wake& wake) {
  const auto [saved, status] = config::Update([&](config::Config& c) {
    c.MigratePaymentTerminals();
    // With entries 3 and 7, id 3 leaves 7. An id of 0 or less, or a list of at most one entry,
    // empties the list.
    if (id > 0 && c.PaymentTerminals.size() > 1) {
      std::erase_if(c.PaymentTerminals, [&](const auto& e) { return e.ID == id; });
    } else {
      c.PaymentTerminals.clear();
    }
    c.SyncPrimaryPayFromTerminals();
  });
  if (!status) return OpResult::Fail("save_failed", status.error());

  if (const auto pairing = PairingOf(saved)) {
    const api::Client& client = pairing->client;
    // This looks at the list after the edit: removing 3 when it was the sole entry leaves nothing,
    // so the other branch runs although an id was given.
    if (id > 0 && !saved.PaymentTerminals.empty()) {
      auto reply = client.DeletePaymentTerminal(Context::Background(), id);
      if (reply) saveServerList(reply->PaymentTerminals, false);
    } else {
      // With no terminal left the push clears the service's terminal.
      config::Config copy = saved;
      SyncPaymentTerminal(Context::Background(), copy);
    }
  }
  wakeLoop(wake);
  return OpResult::Ok();
}

OpResult ConfirmPaymentTerminal(std::int64_t id, const Wake& wake) {
  bool found = false;
  const Status status =
      config::Update([&](config::Config& c) {
        c.MigratePaymentTerminals();
        auto& list = c.PaymentTerminals;
        const auto it =
            id <= 0 ? list.begin() : std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.ID == id; });
        found = it != list.end();
        if (found) it->NeedsConfirmation = false;
      }).second;
  // A failed save is reported ahead of "not_found", which covers both an unknown id and an empty
  // list.
  if (!status) return OpResult::Fail("save_failed", status.error());
  if (!found) return OpResult::Fail("not_found");
  wakeLoop(wake);
  return OpResult::Ok();
}

OpResult TestPaymentTerminal(std::string_view provider, std::string_view transport, std::string_view address,
                             std::string_view exchangeDir, std::string_view cliPath) {
  // Works on the form's values rather than the configuration, so a terminal can be tried before it
  // is saved. A provider that is neither the CLI nor the file exchange gets the connection test.
  const std::string canonical = payment::NormalizeProvider(provider);
  Status reached = canonical == payment::kProviderCLI ? payment::TestCLI(cliPath)
                   : canonical == payment::kProviderFileExchange
                       ? payment::TestFileExchange(exchangeDir)
                       : payment::TestConnection(Context::Background(), transport, address);
  if (!reached) return OpResult::Fail("unreachable", reached.error());
  return OpResult::Ok("reachable");
}

OpResult SetPaymentsEnabled(bool enabled, const std::function<void(bool)>& applied, const Wake& wake) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPaymentsSwitchLimit);
  const Status switched = agent::SetPaymentsEnabled(ctx, enabled);
  // The outcome is already held in `switched`, so ending the context here cannot affect it.
  cancel();
  if (!switched) return ServiceFailure(switched.error());
  // Called only after the switch succeeded, so a refusal or timeout leaves the caller's state as
  // it was; an empty function is allowed.
  if (applied) applied(enabled);
  wakeLoop(wake);
  return OpResult::Ok();
}

}  // namespace orbika::agent::ops
