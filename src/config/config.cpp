/*
 * Keeps the agent's settings as a JSON file in the configuration directory. Reading goes from file
 * bytes through a JSON tree to a Config, followed by the terminal-list migration; writing goes
 * back through Encode to an atomic replacement of the file. Update joins both under one
 * process-wide mutex, while Load, LoadChecked and Save on their own take no lock. Load and Decode
 * turn damaged text into an empty configuration, where LoadChecked reports it.
 */
#include "config/config.h"

#include <mutex>
#include <system_error>

#include "base/path.h"
#include "config/dirs.h"
#include "platform/files.h"

namespace orbika::config {
namespace fs = std::filesystem;
using json::Json;
using json::PutUnlessEmpty;

namespace {

// Serialises every load-change-save of the file within the process.
std::mutex configMu;

// Dir() creates the directory when it is missing, so even a plain load can leave an empty
// directory behind.
Result<fs::path> FilePath() {
  auto dir = Dir();
  if (!dir) return dir.error();
  return *dir / "config.json";
}

}  // namespace

Json ToJson(const PaymentTerminalEntry& e) {
  Json out = Json::object();
  PutUnlessEmpty(out, "id", e.ID);
  out["provider"] = e.Provider;
  PutUnlessEmpty(out, "name", e.Name);
  PutUnlessEmpty(out, "transport", e.Transport);
  PutUnlessEmpty(out, "address", e.Address);
  PutUnlessEmpty(out, "terminal_id", e.TerminalID);
  PutUnlessEmpty(out, "exchange_dir", e.ExchangeDir);
  PutUnlessEmpty(out, "cli_path", e.CLIPath);
  PutUnlessEmpty(out, "cli_args", e.CLIArgs);
  PutUnlessEmpty(out, "no_slip", e.NoSlip);
  out["enabled"] = e.Enabled;
  PutUnlessEmpty(out, "needs_confirmation", e.NeedsConfirmation);
  return out;
}

// The keys must match those ToJson writes, since a field missing from either list would lose its
// value over a save and reload.
Status Read(const Json& value, PaymentTerminalEntry& e) {
  return json::ReadFields(value, {
                                     json::Bind("id", e.ID),
                                     json::Bind("provider", e.Provider),
                                     json::Bind("name", e.Name),
                                     json::Bind("transport", e.Transport),
                                     json::Bind("address", e.Address),
                                     json::Bind("terminal_id", e.TerminalID),
                                     json::Bind("exchange_dir", e.ExchangeDir),
                                     json::Bind("cli_path", e.CLIPath),
                                     json::Bind("cli_args", e.CLIArgs),
                                     json::Bind("no_slip", e.NoSlip),
                                     json::Bind("enabled", e.Enabled),
                                     json::Bind("needs_confirmation", e.NeedsConfirmation),
                                 });
}

// A new setting needs its key both here and in Encode. Update writes the whole file anew from the
// fields of Config, so a key that is not bound here is dropped by the next save.
Status Read(const Json& value, Config& c) {
  return json::ReadFields(value, {
                                     json::Bind("server", c.Server),
                                     json::Bind("device_id", c.DeviceID),
                                     json::Bind("device_name", c.DeviceName),
                                     json::Bind("venue_name", c.VenueName),
                                     json::Bind("venue_logo_url", c.VenueLogoURL),
                                     json::Bind("network_printers", c.NetworkPrinters),
                                     json::Bind("printer", c.Printer),
                                     json::Bind("paper_width", c.PaperWidth),
                                     json::Bind("hide_dock_icon", c.HideDockIcon),
                                     json::Bind("hide_tray_icon", c.HideTrayIcon),
                                     json::Bind("language", c.Language),
                                     json::Bind("theme", c.Theme),
                                     json::Bind("update_no_auto_check", c.UpdateNoAutoCheck),
                                     json::Bind("update_auto_install", c.UpdateAutoInstall),
                                     json::Bind("update_install_hour", c.UpdateInstallHour),
                                     json::Bind("pay_dev_scenario", c.PayDevScenario),
                                     json::Bind("pay_provider", c.PayProvider),
                                     json::Bind("pay_name", c.PayName),
                                     json::Bind("pay_transport", c.PayTransport),
                                     json::Bind("pay_address", c.PayAddress),
                                     json::Bind("pay_terminal_id", c.PayTerminalID),
                                     json::Bind("pay_exchange_dir", c.PayExchangeDir),
                                     json::Bind("pay_cli_path", c.PayCLIPath),
                                     json::Bind("pay_cli_args", c.PayCLIArgs),
                                     json::Bind("pay_no_slip", c.PayNoSlip),
                                     json::Bind("pay_timeout_sec", c.PayTimeoutSec),
                                     json::Bind("payment_terminals", c.PaymentTerminals),
                                 });
}

// The range test runs on the 64-bit value before the cast to int, so a huge number cannot wrap
// into the range. 0 is midnight and stays 0, 23 stays 23, and -1 or 24 gives 3.
int Config::NormalizedUpdateHour() const {
  return (UpdateInstallHour >= 0 && UpdateInstallHour <= 23) ? static_cast<int>(UpdateInstallHour) : 3;
}

std::string Config::Encode() const {
  Json out = Json::object();
  out["server"] = Server;
  out["device_id"] = DeviceID;
  out["device_name"] = DeviceName;
  out["venue_name"] = VenueName;
  PutUnlessEmpty(out, "venue_logo_url", VenueLogoURL);
  // Null records that the list was never set, which keeps it apart from a list that is set but has
  // no printers.
  out["network_printers"] = NetworkPrinters ? Json(*NetworkPrinters) : Json(nullptr);
  out["printer"] = Printer;
  out["paper_width"] = PaperWidth;
  PutUnlessEmpty(out, "hide_dock_icon", HideDockIcon);
  PutUnlessEmpty(out, "hide_tray_icon", HideTrayIcon);
  PutUnlessEmpty(out, "language", Language);
  PutUnlessEmpty(out, "theme", Theme);
  PutUnlessEmpty(out, "update_no_auto_check", UpdateNoAutoCheck);
  PutUnlessEmpty(out, "update_auto_install", UpdateAutoInstall);
  PutUnlessEmpty(out, "update_install_hour", UpdateInstallHour);
  PutUnlessEmpty(out, "pay_dev_scenario", PayDevScenario);
  PutUnlessEmpty(out, "pay_provider", PayProvider);
  PutUnlessEmpty(out, "pay_name", PayName);
  PutUnlessEmpty(out, "pay_transport", PayTransport);
  PutUnlessEmpty(out, "pay_address", PayAddress);
  PutUnlessEmpty(out, "pay_terminal_id", PayTerminalID);
  PutUnlessEmpty(out, "pay_exchange_dir", PayExchangeDir);
  PutUnlessEmpty(out, "pay_cli_path", PayCLIPath);
  PutUnlessEmpty(out, "pay_cli_args", PayCLIArgs);
  PutUnlessEmpty(out, "pay_no_slip", PayNoSlip);
  PutUnlessEmpty(out, "pay_timeout_sec", PayTimeoutSec);
  if (!PaymentTerminals.empty()) {
    Json list = Json::array();
    for (const auto& e : PaymentTerminals) list.push_back(ToJson(e));
    out["payment_terminals"] = std::move(list);
  }
  return json::Dump(out, 2);
}

// No lock is taken here: Update calls this while holding configMu, which is not recursive, so
// locking again would deadlock. Changes to the stored settings belong in Update, because saving an
// older copy directly can overwrite a newer one.
Status Config::Save() const {
  auto path = FilePath();
  if (!path) return path.error();
  return platform::WriteFileAtomic(*path, Encode());
}

namespace {

// The file's bytes as a configuration, or why they are none.
Result<Config> DecodeChecked(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return parsed.error();
  // Valid JSON such as a bare array or null parses but has no fields to bind, so it is refused
  // before Read.
  if (!parsed->is_object()) return json::TypeError(*parsed, "object");
  Config c;
  if (auto read = Read(*parsed, c); !read) return read.error();
  // Migration compares the list with the single-terminal fields, so it waits until Read has filled
  // both.
  c.MigratePaymentTerminals();
  return c;
}

}  // namespace

// The reason for a failure is dropped, and a partly read record with it, so a failed decode gives
// defaults throughout.
Config Decode(std::string_view bytes) {
  auto decoded = DecodeChecked(bytes);
  return decoded ? std::move(*decoded) : Config{};
}

Result<Config> Load() {
  auto path = FilePath();
  if (!path) return path.error();
  auto bytes = platform::ReadFile(*path);
  // Only a missing file counts as empty. Any other read failure is passed on, which stops Update
  // from saving a nearly empty configuration over a file it could not read.
  if (!bytes) return IsNotFound(bytes.error()) ? Result<Config>(Config{}) : Result<Config>(bytes.error());
  return Decode(*bytes);
}

Result<Config> LoadChecked() {
  auto path = FilePath();
  if (!path) return path.error();
  auto bytes = platform::ReadFile(*path);
  if (!bytes) return IsNotFound(bytes.error()) ? Result<Config>(Config{}) : Result<Config>(bytes.error());
  auto decoded = DecodeChecked(*bytes);
  if (!decoded) return Error::Wrap(PathText(*path), decoded.error());
  return decoded;
}

std::pair<Config, Status> Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(configMu);
  auto loaded = Load();
  // When loading fails, `change` is never called and nothing is written; the caller gets a default
  // Config with the error.
  if (!loaded) return {Config{}, loaded.error()};
  Config c = std::move(*loaded);
  // This runs with the lock held, so `change` must not call Update itself.
  change(c);
  Status saved = c.Save();
  return {std::move(c), std::move(saved)};
}

Status Remove() {
  auto dir = Dir();
  if (!dir) return dir.error();
  std::error_code ec;
  // Dir() has just created the directory if there was none, so removing settings that never
  // existed succeeds too. A plain-text token file in it goes as well.
  fs::remove_all(*dir, ec);
  if (ec) return Error::FromErrorCode("remove " + PathText(*dir), ec);
  return Ok();
}

}  // namespace orbika::config
