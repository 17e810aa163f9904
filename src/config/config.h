#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace orbika::config {

// A configured payment terminal; the first in the list is the one the agent pays with.
struct PaymentTerminalEntry {
  std::int64_t ID = 0;  // the service's id; 0 until it assigns one
  std::string Provider;
  std::string Name;
  std::string Transport;
  std::string Address;
  std::string TerminalID;
  std::string ExchangeDir;
  std::string CLIPath;
  std::string CLIArgs;
  bool NoSlip = false;
  bool Enabled = false;
  // The service set or changed CLIPath or CLIArgs and nobody has confirmed them on this computer
  // yet: the program is not run until then.
  bool NeedsConfirmation = false;

  bool operator==(const PaymentTerminalEntry&) const = default;
};

// config.json. Fields are in file order.
struct Config {
  std::string Server;
  std::int64_t DeviceID = 0;
  std::string DeviceName;
  std::string VenueName;
  std::string VenueLogoURL;
  std::optional<std::vector<std::string>> NetworkPrinters;  // never set: written as null
  std::string Printer;
  std::int64_t PaperWidth = 0;
  bool HideDockIcon = false;
  bool HideTrayIcon = false;
  std::string Language;
  std::string Theme;
  bool UpdateNoAutoCheck = false;
  bool UpdateAutoInstall = false;
  std::int64_t UpdateInstallHour = 0;
  std::string PayDevScenario;
  std::string PayProvider;
  std::string PayName;
  std::string PayTransport;
  std::string PayAddress;
  std::string PayTerminalID;
  std::string PayExchangeDir;
  std::string PayCLIPath;
  std::string PayCLIArgs;
  bool PayNoSlip = false;
  std::int64_t PayTimeoutSec = 0;
  std::vector<PaymentTerminalEntry> PaymentTerminals;

  bool operator==(const Config&) const = default;

  // The hour of the day (0 to 23) for automatic update installs; 3 when unset or out of range.
  int NormalizedUpdateHour() const;
  bool UpdateAutoCheckEnabled() const { return !UpdateNoAutoCheck; }

  // Keeps the terminal list and the older single-terminal fields in agreement: a list is mirrored
  // into the single-terminal fields; single-terminal fields alone become a one-entry list.
  void MigratePaymentTerminals();
  // Copies the first entry into the single-terminal fields, or clears them when the list is empty.
  void SyncPrimaryPayFromTerminals();
  // The entry with `id` when id > 0 and one has it, else the first entry; none for an empty list.
  std::optional<PaymentTerminalEntry> FindPaymentTerminal(std::int64_t id) const;

  // The file's bytes: two-space indentation, keys in file order, no line break at the end.
  std::string Encode() const;
  Status Save() const;
};

// An entry as config.json and the page hold it: keys in file order, empty ones left out but
// `provider` and `enabled`.
json::Json ToJson(const PaymentTerminalEntry& entry);

// Reads the file's bytes; a damaged or empty text reads as an empty configuration. Applies the
// terminal-list migration. Exposed for the fuzzer.
Config Decode(std::string_view bytes);

// Loads config.json afresh. A missing or damaged file is an empty configuration.
Result<Config> Load();

// Load, but a file that exists and is no configuration (damaged, empty, not an object, wrong types)
// is an error naming the file and why, rather than an empty configuration: for telling a broken
// file from a computer that was never paired.
Result<Config> LoadChecked();

// Load, change, save, under the process-wide configuration lock. The changed record is returned
// even when saving failed, together with that failure.
std::pair<Config, Status> Update(const std::function<void(Config&)>& change);

// Deletes the whole configuration directory.
Status Remove();

}  // namespace orbika::config
