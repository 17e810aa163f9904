#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/snapshot.h"
#include "api/messages.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "config/config.h"

namespace orbika::agent {
class Runner;
}  // namespace orbika::agent

namespace orbika::desktop {

// What the self-updater tells the page; empty until an update is looked for.
struct UpdateStatus {
  bool Available = false;
  std::string LatestVersion;
  bool Ready = false;
  bool Busy = false;
  std::string Error;
  std::int64_t Progress = 0;  // 0 to 100 while downloading
};

// Everything the control panel shows, built anew for every request. Fields in the order the page
// receives them.
struct State {
  std::string Lang;
  std::string Version;
  std::string BuildDate;
  std::string Arch;
  bool Paired = false;
  std::string Venue;
  std::string VenueLogo;
  std::string Device;
  std::string Hostname;
  std::string Printer;
  std::int64_t PaperWidth = 80;
  std::vector<std::string> Printers;
  std::vector<std::string> VirtualPrinters;
  std::vector<std::string> NetworkPrinters;
  bool Online = false;
  bool Running = false;
  std::string Error;
  std::shared_ptr<const agent::JobResult> LastJob;
  bool PrintingEnabled = false;
  bool PaymentsEnabled = false;
  std::string PaymentMode;
  std::string PayProvider;
  std::string PayName;
  std::string PayTransport;
  std::string PayAddress;
  std::string PayTerminalID;
  std::string PayExchangeDir;
  std::string PayCLIPath;
  std::string PayCLIArgs;
  bool PayPrintSlip = false;
  std::vector<config::PaymentTerminalEntry> PaymentTerminals;
  std::shared_ptr<const agent::PayResult> LastPayment;
  std::vector<api::VenuePrinter> VenuePrinters;
  std::vector<agent::HistoryItem> Jobs;
  std::int64_t RTTMs = 0;
  std::string StartedAt;
  bool NeedsMove = false;
  bool Autostart = false;
  std::string OS;
  bool DockIcon = true;
  bool TrayIcon = true;
  std::string Theme = "system";
  std::string Server;
  bool UpdateAvailable = false;
  std::string LatestVersion;
  bool UpdateReady = false;
  bool UpdateBusy = false;
  std::string UpdateError;
  std::int64_t UpdateProgress = 0;
  bool UpdateAutoCheck = false;
  bool UpdateAutoInstall = false;
  std::int64_t UpdateInstallHour = 0;
};

// The page's form: keys in field order; the lists of printer names always written, the other
// optional members left out when empty.
json::Json ToJson(const State& state);

// What the controller knows that the files and the system do not.
struct StateSources {
  std::string lang;
  std::shared_ptr<agent::Runner> runner;  // null when no agent loop runs
  bool lockBusy = false;                  // another copy holds the agent lock
  UpdateStatus update;
};

// Builds the state from config.json, the token store, the system's printers, the autostart entry
// and `sources`. A configuration that cannot be read leaves everything of it, of the runner and of
// the updater at the defaults and says why in `Error`.
State BuildState(const StateSources& sources);

// The system's printers with the configured one put first when it is set and missing, and the
// virtual ones among the configured printer and that list, each once.
struct PrinterLists {
  std::vector<std::string> printers;
  std::vector<std::string> virtualPrinters;
};
PrinterLists ListPrinters(std::string_view configured, std::vector<std::string> available);

// The theme the page applies: the configured one when it is known, else "system".
std::string_view NormalTheme(std::string_view configured);

}  // namespace orbika::desktop
