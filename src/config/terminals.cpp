/*
 * Keeps the single set of Pay fields and the PaymentTerminals list in step. Once the list has an
 * entry it wins, and its first entry is copied back into the Pay fields.
 */
#include "config/config.h"
#include "base/strings.h"

namespace orbika::config {

void Config::MigratePaymentTerminals() {
  if (!PaymentTerminals.empty()) {
    SyncPrimaryPayFromTerminals();
    return;
  }
  if (TrimSpace(PayProvider).empty()) return;
  PaymentTerminals.push_back(PaymentTerminalEntry{
      .ID = 0,
      .Provider = PayProvider,
      .Name = PayName,
      .Transport = PayTransport,
      .Address = PayAddress,
      .TerminalID = PayTerminalID,
      .ExchangeDir = PayExchangeDir,
      .CLIPath = PayCLIPath,
      .CLIArgs = PayCLIArgs,
      .NoSlip = PayNoSlip,
      .Enabled = true,
  });
}

void Config::SyncPrimaryPayFromTerminals() {
  // An empty list gives a default entry here, which resets the Pay fields.
  const PaymentTerminalEntry primary = PaymentTerminals.empty() ? PaymentTerminalEntry{} : PaymentTerminals.front();
  PayProvider = primary.Provider;
  PayName = primary.Name;
  PayTransport = primary.Transport;
  PayAddress = primary.Address;
  PayTerminalID = primary.TerminalID;
  PayExchangeDir = primary.ExchangeDir;
  PayCLIPath = primary.CLIPath;
  PayCLIArgs = primary.CLIArgs;
  PayNoSlip = primary.NoSlip;
}

std::optional<PaymentTerminalEntry> Config::FindPaymentTerminal(std::int64_t id) const {
  if (PaymentTerminals.empty()) return std::nullopt;
  if (id > 0) {
    for (const auto& e : PaymentTerminals) {
      if (e.ID == id) return e;
    }
  }
  // Zero, negative and unknown ids fall back to the first entry: with entries 5 and 7, asking for
  // 9 gives 5.
  return PaymentTerminals.front();
}

}  // namespace orbika::config
