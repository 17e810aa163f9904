/*
 * Gathers what the control panel shows into one State and turns a State into JSON. BuildState
 * begins with facts that need no configuration, then loads it and lets the terminal migration and
 * the network healing change its working copy before the fields that depend on them are read. The
 * runner's snapshot, the lock and the updater's status are laid over that, so the order of the
 * steps decides which value the page sees. ToJson works from the finished State alone.
 */
#include "desktop/state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/pairing.h"
#include "agent/runner.h"
#include "agent/settings.h"
#include "base/context.h"
#include "base/version.h"
#include "config/dirs.h"
#include "payment/providers.h"
#include "payment/select.h"
#include "platform/autostart.h"
#include "platform/hostname.h"
#include "platform/os.h"
#include "printer/printer.h"

namespace orbika::desktop {
namespace {

using json::Json;
using json::PutUnlessEmpty;

// The first entry doubles as the fallback in NormalTheme, so "system" has to stay in front.
constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};

#if defined(_WIN32)
constexpr std::string_view kArchLabel = "Windows";
#else
constexpr std::string_view kArchLabel = "Linux";
#endif

template <typename T>
Json List(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json out = Json::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(item);
    } else {
      using agent::ToJson;  // venue printers are the service's records, shown as the agent shows them
      out.push_back(ToJson(item));
    }
  }
  return out;
}

template <typename T>
void PutListUnlessEmpty(Json& out, const char* key, const std::vector<T>& items) {
  if (!items.empty()) out[key] = List(items);
}

// Takes the configuration by non-const reference because the migration changes it. The migration
// has to run before the fields are copied, and the caller goes on with the migrated configuration,
// which FillRunner later uses for the payment mode.
void FillTerminals(State& s, config::Config& cfg) {
  cfg.MigratePaymentTerminals();
  s.PayProvider = payment::NormalizeProvider(cfg.PayProvider);
  s.PayName = cfg.PayName;
  s.PayTransport = cfg.PayTransport;
  s.PayAddress = cfg.PayAddress;
  s.PayTerminalID = cfg.PayTerminalID;
  s.PayExchangeDir = cfg.PayExchangeDir;
  s.PayCLIPath = cfg.PayCLIPath;
  s.PayCLIArgs = cfg.PayCLIArgs;
  // The configuration stores the refusal, the state the permission, hence the negation; the dock
  // and tray icon flags in BuildState are turned round the same way.
  s.PayPrintSlip = !cfg.PayNoSlip;
  s.PaymentTerminals = cfg.PaymentTerminals;
}

// Reads the runner through a single snapshot, so all the live fields come from the same call. The
// snapshot is a local copy, which is why its strings and lists can be moved out. Its error
// replaces whatever `s.Error` held, even when it is empty.
void FillRunner(State& s, const agent::Runner& runner, const config::Config& cfg) {
  agent::Snapshot snap = runner.GetSnapshot();
  s.Running = snap.Running;
  s.Online = snap.Online;
  s.Error = std::move(snap.Error);
  s.LastJob = std::move(snap.LastJob);
  s.PrintingEnabled = snap.PrintingEnabled;
  s.PaymentsEnabled = snap.PaymentsEnabled;
  s.LastPayment = std::move(snap.LastPayment);
  s.VenuePrinters = std::move(snap.VenuePrinters);
  s.Jobs = std::move(snap.Jobs);
  s.RTTMs = snap.RTTMs;
  // A default WallTime means no start time is known; the string then stays empty and ToJson leaves
  // the key out instead of showing a meaningless date.
  if (snap.StartedAt != WallTime{}) s.StartedAt = FormatRFC3339UTC(snap.StartedAt);
  s.PaymentMode = payment::AdapterMode(cfg);
}

}  // namespace

// With "A" configured and {"B", "C"} available, `printers` becomes A, B, C; with "B" configured it
// stays B, C, since a printer already present is not moved to the front. Keeping a missing printer
// in the list lets the page still show the current choice.
PrinterLists ListPrinters(std::string_view configured, std::vector<std::string> available) {
  PrinterLists out;
  // Has to be worked out before the names are moved out of `available` below.
  const bool missing = std::find(available.begin(), available.end(), configured) == available.end();
  if (!configured.empty() && missing) out.printers.emplace_back(configured);
  out.printers.insert(out.printers.end(), std::make_move_iterator(available.begin()),
                      std::make_move_iterator(available.end()));

  const auto addVirtual = [&](const std::string& name) {
    if (name.empty() || !printer::IsVirtual(name)) return;
    auto& seen = out.virtualPrinters;
    if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(name);
  };
  // The configured printer goes first, so when it is virtual it heads the virtual list wherever it
  // stands in `printers`; the loop then meets it again and the duplicate check drops it.
  addVirtual(std::string(configured));
  for (const auto& name : out.printers) addVirtual(name);
  return out;
}

// Returns a view into kThemes, not into the argument, so the result stays valid after the
// configured string is gone.
std::string_view NormalTheme(std::string_view configured) {
  const auto known = std::find(kThemes.begin(), kThemes.end(), configured);
  return known != kThemes.end() ? *known : kThemes.front();
}

State BuildState(const StateSources& sources) {
  State s;
  s.OS = platform::kOsName;
  s.Lang = sources.lang;
  s.Version = Version();
  s.BuildDate = BuildDate();
  s.Arch = kArchLabel;
  s.Hostname = platform::HostName();
  // Set before the configuration is loaded, so the page has a server to show even when loading
  // fails; a configured one replaces it below.
  s.Server = agent::DefaultServer();

  auto loaded = config::Load();
  if (!loaded) {
    s.Error = loaded.error().Text();
    // Returning here keeps the defaults declared in State, such as paper width 80 and theme
    // "system", next to the reason in `Error`.
    return s;
  }
  config::Config cfg = std::move(*loaded);
  if (!cfg.Server.empty()) s.Server = cfg.Server;
  s.DockIcon = !cfg.HideDockIcon;
  s.TrayIcon = !cfg.HideTrayIcon;
  FillTerminals(s, cfg);
  s.Theme = NormalTheme(cfg.Theme);

  s.Paired = agent::PairingOf(cfg).ok();
  s.Venue = cfg.VenueName;
  s.VenueLogo = cfg.VenueLogoURL;
  s.Device = cfg.DeviceName;

  // The healed configuration replaces the working copy only when it was also saved, so the page
  // does not show settings that the file lacks. This has to precede the printer fields and the
  // network printer list, which are read from `cfg`.
  if (auto [healed, saved] = agent::PersistHealedNetwork(cfg); saved) cfg = std::move(healed);
  s.Printer = cfg.Printer;
  // Only 58 and 80 reach the page: 58 stays, and anything else, such as 0 or 72, becomes 80.
  s.PaperWidth = cfg.PaperWidth == 58 ? 58 : 80;

  const auto network = agent::networkPrinters(cfg);
  // The same `network` list feeds the printer listing and the state's own network list, so the two
  // agree within one state.
  PrinterLists lists = ListPrinters(cfg.Printer, printer::List(Context::Background(), network));
  s.Printers = std::move(lists.printers);
  s.NetworkPrinters.assign(network.begin(), network.end());
  s.VirtualPrinters = std::move(lists.virtualPrinters);

  // Without a configuration directory the entry cannot be looked up, and autostart is shown as
  // off.
  if (const auto dir = config::Dir()) {
    s.Autostart = platform::service::AutostartState(*dir) != platform::service::kNotInstalled;
  }

  // With no runner the live fields keep their defaults: offline, not running, no jobs and an empty
  // payment mode.
  if (sources.runner) FillRunner(s, *sources.runner, cfg);
  // Comes after FillRunner on purpose, because that overwrites `Error`; the held lock takes
  // precedence over the runner's own message. The value is a fixed code, not a sentence.
  if (sources.lockBusy) s.Error = "another_copy";

  s.UpdateAvailable = sources.update.Available;
  s.LatestVersion = sources.update.LatestVersion;
  s.UpdateReady = sources.update.Ready;
  s.UpdateBusy = sources.update.Busy;
  s.UpdateError = sources.update.Error;
  s.UpdateProgress = sources.update.Progress;

  s.UpdateAutoCheck = cfg.UpdateAutoCheckEnabled();
  s.UpdateAutoInstall = cfg.UpdateAutoInstall;
  s.UpdateInstallHour = cfg.NormalizedUpdateHour();
  return s;
}

// Plain assignments write the key whatever the value, so an unpaired computer still sends "venue"
// as an empty string; the PutUnlessEmpty calls leave the key out instead. Moving a field from one
// form to the other changes what the page receives.
Json ToJson(const State& s) {
  Json out = Json::object();
  out["lang"] = s.Lang;
  out["version"] = s.Version;
  PutUnlessEmpty(out, "build_date", s.BuildDate);
  PutUnlessEmpty(out, "arch", s.Arch);
  out["paired"] = s.Paired;
  out["venue"] = s.Venue;
  PutUnlessEmpty(out, "venue_logo", s.VenueLogo);
  out["device"] = s.Device;
  out["hostname"] = s.Hostname;
  out["printer"] = s.Printer;
  out["paper_width"] = s.PaperWidth;
  out["printers"] = List(s.Printers);
  out["virtual_printers"] = List(s.VirtualPrinters);
  out["network_printers"] = List(s.NetworkPrinters);
  out["online"] = s.Online;
  out["running"] = s.Running;
  PutUnlessEmpty(out, "error", s.Error);
  // Null until there is a result to show, so the check guards the dereference as well as dropping
  // the key; `LastPayment` is treated alike.
  if (s.LastJob) out["last_job"] = agent::ToJson(*s.LastJob);
  out["printing_enabled"] = s.PrintingEnabled;
  out["payments_enabled"] = s.PaymentsEnabled;
  out["payment_mode"] = s.PaymentMode;
  PutUnlessEmpty(out, "pay_provider", s.PayProvider);
  PutUnlessEmpty(out, "pay_name", s.PayName);
  PutUnlessEmpty(out, "pay_transport", s.PayTransport);
  PutUnlessEmpty(out, "pay_address", s.PayAddress);
  PutUnlessEmpty(out, "pay_terminal_id", s.PayTerminalID);
  PutUnlessEmpty(out, "pay_exchange_dir", s.PayExchangeDir);
  PutUnlessEmpty(out, "pay_cli_path", s.PayCLIPath);
  PutUnlessEmpty(out, "pay_cli_args", s.PayCLIArgs);
  out["pay_print_slip"] = s.PayPrintSlip;
  PutListUnlessEmpty(out, "payment_terminals", s.PaymentTerminals);
  if (s.LastPayment) out["last_payment"] = agent::ToJson(*s.LastPayment);
  PutListUnlessEmpty(out, "venue_printers", s.VenuePrinters);
  PutListUnlessEmpty(out, "jobs", s.Jobs);
  PutUnlessEmpty(out, "rtt_ms", s.RTTMs);
  PutUnlessEmpty(out, "started_at", s.StartedAt);
  out["needs_move"] = s.NeedsMove;
  out["autostart"] = s.Autostart;
  out["os"] = s.OS;
  out["dock_icon"] = s.DockIcon;
  out["tray_icon"] = s.TrayIcon;
  out["theme"] = s.Theme;
  out["server"] = s.Server;
  out["update_available"] = s.UpdateAvailable;
  PutUnlessEmpty(out, "latest_version", s.LatestVersion);
  out["update_ready"] = s.UpdateReady;
  out["update_busy"] = s.UpdateBusy;
  PutUnlessEmpty(out, "update_error", s.UpdateError);
  PutUnlessEmpty(out, "update_progress", s.UpdateProgress);
  out["update_auto_check"] = s.UpdateAutoCheck;
  out["update_auto_install"] = s.UpdateAutoInstall;
  out["update_install_hour"] = s.UpdateInstallHour;
  return out;
}

}  // namespace orbika::desktop
