/*
 * Carries out the page's printer operations and turns each outcome into an OpResult code. Changes
 * to settings and venue printers get a deadline, and only a successful one wakes the agent loop; a
 * venue printer list that comes back is first handed to the runner. Test prints choose a target,
 * offer it to the remembered network printers, print, and enter the outcome in the runner's
 * history. The runner may be null when no agent runs, in which case history and shown state are
 * skipped and the operation itself still goes ahead.
 */
#include "agent/printer_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/errors.h"
#include "agent/jobs.h"
#include "agent/pairing.h"
#include "agent/printers.h"
#include "agent/settings.h"
#include "api/client.h"
#include "base/context.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "printer/address.h"
#include "printer/printer.h"

namespace orbika::agent::ops {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettingsLimit = 20s;
constexpr auto kRefreshLimit = 15s;
constexpr auto kCheckLimit = 15s;

// The limit counts from this call, so requests that share one context share its time too, as the
// ping and the listing in RefreshPrinters do.
Context limited(Clock& clock, Context::SteadyClock::duration limit) {
  return WithTimeout(Context::Background(), clock, limit).first;
}

void applyVenuePrinters(Runner* runner, std::vector<api::VenuePrinter> printers) {
  if (runner != nullptr) runner->SetVenuePrinters(std::move(printers));
}

// A test print is never reported to the service; the running agent's history shows it.
void recordTestJob(Runner* runner, const Status& printed, std::string purpose, const Clock& clock) {
  if (runner == nullptr) return;
  runner->RecordJob(JobResult{.Type = "test",
                              .Purpose = std::move(purpose),
                              .OK = printed.ok(),
                              .Error = printed.ok() ? std::string() : printed.error().Text(),
                              .At = clock.Now()});
}

struct TestOutcome {
  std::string purpose;
  Status printed;
};

// Prints the test receipt on `target` with the purpose and width its venue printer gives, and
// records it.
TestOutcome printTest(Runner* runner, const config::Config& cfg, const std::string& target, std::string_view purpose,
                      const Clock& clock) {
  std::optional<Snapshot> snap;
  if (runner != nullptr) snap = runner->GetSnapshot();
  // A null snapshot leaves the purpose as given and the width 0, which PrintTest replaces with the
  // configured one. The pointer refers to the local snap, which outlives the call.
  TestTarget resolved = resolveTestTarget(snap ? &*snap : nullptr, target, purpose);
  Status printed = PrintTest(Context::Background(), cfg, target, resolved.purpose, resolved.paperWidth, clock);
  // Failed prints are recorded as well, and before the return moves the purpose out.
  recordTestJob(runner, printed, resolved.purpose, clock);
  return {std::move(resolved.purpose), std::move(printed)};
}

// The venue's receipt printer on this computer, else the first venue printer that names one.
std::string venueTestTarget(const std::vector<api::VenuePrinter>& printers) {
  // Remembers the first named printer while still looking for a receipt one. With kitchen "K1", a
  // receipt entry without a name and receipt " R1 ", the result is "R1"; without that last entry
  // it is "K1".
  std::string first;
  for (const auto& p : printers) {
    const std::string_view name = TrimSpace(p.SystemName);
    if (name.empty()) continue;
    if (p.Purpose == "receipt") return std::string(name);
    if (first.empty()) first = name;
  }
  return first;
}

// The venue printers that a service request answered with, for the running agent.
OpResult venuePrintersChanged(Runner* runner, Result<std::vector<api::VenuePrinter>> answer, std::string_view what,
                              const Logger& logger, const Wake& wake) {
  // On failure the runner keeps the list it has and the loop is not woken.
  if (!answer) {
    logger.Printf("{}: {}", what, answer.error().Text());
    return ServiceFailure(answer.error());
  }
  // The answer replaces the runner's whole list, so it has to be the full set of venue printers
  // and not just the changed one.
  applyVenuePrinters(runner, std::move(*answer));
  wakeLoop(wake);
  return OpResult::Ok();
}

OpResult settingChanged(const Status& status, const Wake& wake) {
  if (!status) return ServiceFailure(status.error());
  wakeLoop(wake);
  return OpResult::Ok();
}

}  // namespace

OpResult TestPrinter(Runner* runner, std::string_view name, std::string_view purpose, const Logger& logger,
                     const Clock& clock) {
  auto cfg = config::Load();
  if (!cfg) return OpResult::Fail("save_failed", cfg.error());
  std::string target(TrimSpace(name));
  if (target.empty()) return OpResult::Fail("no_printer");

  // The configured printer rides along, so that a receipt printer missing from the list is healed too.
  const std::string candidates[] = {TrimSpace(cfg->Printer).empty() ? target : cfg->Printer, target};
  // Comes before the listing below, which takes its network printers from this same cfg.
  if (auto remembered = RememberNetworkPrinters(*cfg, candidates); !remembered) {
    return OpResult::Fail("save_failed", remembered.error());
  }

  // A target that already carries the network prefix is not looked up in the list; a wrong address
  // shows as a print failure instead.
  if (!target.starts_with(printer::kTcpPrefix)) {
    const auto listed = printer::List(Context::Background(), networkPrinters(*cfg));
    const auto isListed = [&](const std::string& n) {
      return std::find(listed.begin(), listed.end(), n) != listed.end();
    };
    if (!isListed(target)) {
      // The bare address of a known network printer.
      std::string network = std::string(printer::kTcpPrefix) + target;
      // Returns before printTest, so a name found in neither form leaves no entry in the history.
      if (!isListed(network)) return OpResult::Fail("no_printer");
      target = std::move(network);
    }
  }

  const TestOutcome outcome = printTest(runner, *cfg, target, purpose, clock);
  if (!outcome.printed) {
    logger.Printf("test print on {} ({}): {}", Quote(target), outcome.purpose, outcome.printed.error().Text());
    return OpResult::Fail("print_failed", outcome.printed.error());
  }
  return OpResult::Ok();
}

OpResult TestPrint(Runner* runner, const Logger& logger, const Clock& clock) {
  auto cfg = config::Load();
  if (!cfg) return OpResult::Fail("save_failed", cfg.error());
  std::string target(TrimSpace(cfg->Printer));
  // The configured printer comes first, then the venue's printers if an agent runs, and last
  // whatever printer::List puts in front.
  if (target.empty() && runner != nullptr) target = venueTestTarget(runner->GetSnapshot().VenuePrinters);
  if (target.empty()) {
    const auto listed = printer::List(Context::Background(), networkPrinters(*cfg));
    if (!listed.empty()) target = listed.front();
  }
  if (target.empty()) return OpResult::Fail("no_printer");

  const std::string candidates[] = {cfg->Printer, target};
  if (auto remembered = RememberNetworkPrinters(*cfg, candidates); !remembered) {
    return OpResult::Fail("save_failed", remembered.error());
  }

  // A printer that is gone is not looked for first: printing names it as missing.
  const TestOutcome outcome = printTest(runner, *cfg, target, "", clock);
  if (!outcome.printed) {
    logger.Printf("test print: {}", outcome.printed.error().Text());
    return OpResult::Fail("print_failed", outcome.printed.error());
  }
  return OpResult::Ok();
}

OpResult SetPrinter(std::string_view name, const Logger& logger, const Wake& wake, Clock& clock) {
  // The agent:: qualifier is needed here and in the operations below that share a name with the
  // function they call; without it the name would resolve to the ops function itself.
  const Status set = agent::SetPrinter(limited(clock, kSettingsLimit), name);
  if (!set) logger.Printf("set printer {}: {}", Quote(name), set.error().Text());
  return settingChanged(set, wake);
}

OpResult SetPaperWidth(std::int64_t width, const Wake& wake, Clock& clock) {
  return settingChanged(agent::SetPaperWidth(limited(clock, kSettingsLimit), width), wake);
}

OpResult SetPrintingEnabled(Runner* runner, bool on, const Wake& wake, Clock& clock) {
  const Status set = agent::SetPrintingEnabled(limited(clock, kSettingsLimit), on);
  // Otherwise the page would show the old switch until the next heartbeat brings the new one.
  if (set && runner != nullptr) runner->SetCaps(on, std::nullopt);
  return settingChanged(set, wake);
}

OpResult AddVenuePrinter(Runner* runner, std::string_view systemName, std::string_view purpose, std::int64_t width,
                         const Logger& logger, const Wake& wake, Clock& clock) {
  return venuePrintersChanged(runner,
                              agent::AddVenuePrinter(limited(clock, kSettingsLimit), systemName, purpose, width),
                              "add venue printer", logger, wake);
}

// The id goes into the log text: a failure for printer 7 is logged as "update venue printer #7: "
// and the error.
OpResult UpdateVenuePrinter(Runner* runner, std::int64_t id, std::string_view purpose, std::int64_t width,
                            bool autoPrint, const Logger& logger, const Wake& wake, Clock& clock) {
  return venuePrintersChanged(
      runner,
      agent::UpdateVenuePrinter(limited(clock, kSettingsLimit), id, VenuePrinterChange(purpose, width, autoPrint)),
      fmt::format("update venue printer #{}", id), logger, wake);
}

OpResult RemoveVenuePrinter(Runner* runner, std::int64_t id, const Logger& logger, const Wake& wake, Clock& clock) {
  return venuePrintersChanged(runner, agent::RemoveVenuePrinter(limited(clock, kSettingsLimit), id),
                              fmt::format("remove venue printer #{}", id), logger, wake);
}

OpResult AddNetworkPrinter(std::string_view address, const Wake& wake) {
  const auto added = agent::AddNetworkPrinter(address);
  // Any failure gets this code, whatever its cause; the error's text in the detail tells one from
  // another.
  if (!added) return OpResult::Fail("bad_addr", added.error());
  wakeLoop(wake);
  // An address already in the list is a success too, with the detail as the only difference, and
  // it wakes the loop just the same.
  return OpResult::Ok(added->alreadyPresent ? "already_added" : "");
}

OpResult RemoveNetworkPrinter(std::string_view address, const Wake& wake) {
  const Status removed = agent::RemoveNetworkPrinter(address);
  if (!removed) return OpResult::Fail("bad_addr", removed.error());
  wakeLoop(wake);
  return OpResult::Ok();
}

// Refreshes in two independent steps, a heartbeat that sends the current printers and then a fetch
// of the venue's list. Of the failures only a revoked device is reported to the page; the others
// are logged or, when not paired, passed over, and the result is still Ok.
OpResult RefreshPrinters(Runner* runner, const Logger& logger, const Wake& wake, Clock& clock) {
  // Woken first, so the loop gets its heartbeat even when the requests below fail.
  wakeLoop(wake);
  const Context ctx = limited(clock, kRefreshLimit);
  if (const Ping ping = PingServer(ctx, clock); !ping.status) {
    const Error& err = ping.status.error();
    // With no pairing there is no service to ask, so the second request is skipped.
    if (err.Is(ErrNotPaired())) return OpResult::Ok();
    if (err.Is(api::ErrRevoked())) return OpResult::Fail("revoked", err);
    // No return here: a failed ping does not rule out that the list can be fetched.
    logger.Printf("refresh ping: {}", err.Text());
  }
  auto listed = ListVenuePrinters(ctx);
  if (!listed) {
    const Error& err = listed.error();
    // Tested again because the device can be revoked between the two requests.
    if (err.Is(api::ErrRevoked())) return OpResult::Fail("revoked", err);
    // The list the agent shows stays as it was rather than go empty.
    if (!err.Is(ErrNotPaired())) logger.Printf("refresh printers: {}", err.Text());
    return OpResult::Ok();
  }
  applyVenuePrinters(runner, std::move(*listed));
  return OpResult::Ok();
}

// Times one heartbeat and shows the outcome as the agent's online state. Being unpaired or revoked
// says nothing about the connection, so those two return before the state is touched; any other
// error marks the agent offline, an HTTP error status included, which ServiceFailure would call
// "server_error".
OpResult CheckServer(Runner* runner, const Logger& logger, Clock& clock) {
  const Ping ping = PingServer(limited(clock, kCheckLimit), clock);
  if (!ping.status) {
    const Error& err = ping.status.error();
    logger.Printf("check server: {}", err.Text());
    if (err.Is(ErrNotPaired())) return OpResult::Fail("not_paired", err);
    if (err.Is(api::ErrRevoked())) return OpResult::Fail("revoked", err);
    // The time is 0 when the ping failed before sending its request, else the time until the
    // failure.
    if (runner != nullptr) runner->UpdateOnline(false, err.Text(), ping.elapsedMs);
    return OpResult::Fail("offline", err);
  }
  if (runner != nullptr) runner->UpdateOnline(true, "", ping.elapsedMs);
  return OpResult::Ok();
}

}  // namespace orbika::agent::ops
