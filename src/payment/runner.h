#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/messages.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "payjournal/journal.h"
#include "payment/adapter.h"

namespace orbika::payment {

// Tells the agent's status about an outcome: operation id, status, amount in minor units, currency,
// the terminal's message and the time.
using ResultCallback = std::function<void(std::string operationID, std::string status, std::int64_t amountCents,
                                          std::string currency, std::string message, WallTime at)>;

// Prints a card slip on the receipt printer.
using SlipPrinter = std::function<Status(std::string_view text)>;

// Carries card-payment operations from the service to a terminal and their outcomes back. Every
// step is written to the journal before the next one starts, so that an operation is handed to a
// terminal at most once, even across crashes: after a restart the runner reports what it knows
// instead of charging again.
//
// The agent loop calls Recover once at start and ProcessNext on idle turns, from one thread; each
// ProcessNext does all its work (up to the terminal's time limit) before returning. Only the reports
// that Recover finds unsent go out on a thread of the runner's own, so that a slow service does not
// hold up heartbeats and print jobs.
class Runner {
 public:
  struct Options {
    // The adapter for every operation. None (the agent's choice): each operation is paid on the
    // configured terminal with its id (`venue_payment_terminal_id`, else its terminal record's id),
    // else on the first configured one, selected afresh from config.json. What the operation's own
    // terminal record says never chooses a program, folder or address.
    std::shared_ptr<Adapter> adapter;
    Logger logger;                          // "payment ..." lines; the default drops them
    ResultCallback onResult;                // may be empty
    SlipPrinter printSlip;                  // may be empty: no slips
    // Stamps the outcomes handed to onResult; the adapters that the runner selects wait and time
    // out on it.
    Clock* clock = &Clock::System();
  };

  // `journal` must be open and outlive the runner.
  Runner(api::Client client, payjournal::Journal& journal, Options options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Waits for the resending that Recover started, which ends soon after its context does: a report
  // that has begun is finished within its time limit, the others are sent at the next start.
  ~Runner();

  // Lets each configured terminal deal with what an earlier run left at it, stores "unknown" with
  // "RESTART_AFTER_PAY_STARTED" for every operation whose terminal was asked but whose outcome never
  // reached the journal, and starts resending every outcome the journal holds unreported, oldest
  // first, in the background until `ctx` ends. Nothing is asked of any terminal.
  void Recover(const Context& ctx);

  // Asks the service for one operation and carries it out. True when one was received, whatever
  // became of it; false when there was none or the poll failed. An operation whose amount is not a
  // positive number of cents, or that could not be read, is refused unstarted and reported so.
  bool ProcessNext(const Context& ctx);

 private:
  // The terminal an operation is paid on.
  struct Route {
    std::shared_ptr<Adapter> adapter;
    bool slips = true;  // its card slips are printed
  };

  // An outcome on its way into the journal, kept until the journal takes it.
  struct Pending {
    api::PaymentOperation operation;
    std::string status;
    TerminalResult result;
    api::PaymentResultPayload report;
    std::string errorText;
    std::string_view step;  // for the log: "save result" or "save recover result"
    bool slips = true;
  };

  void handle(const Context& ctx, const api::PaymentOperation& op);
  Route routeFor(const api::PaymentOperation& op) const;
  void startPay(const Context& ctx, const api::PaymentOperation& op);
  void afterPayStarted(const Context& ctx, const api::PaymentOperation& op);
  void refuse(const Context& ctx, const api::PaymentOperation& op, std::string code, std::string message);
  // Logs, once per id, an operation whose id holds control characters; it is never taken.
  void refuseID(const std::string& operationID);
  void resume(const Context& ctx, const payjournal::Entry& row);
  // The report the journal holds for `row` ("pay_started" is stored as lost first); none when it
  // cannot be read.
  std::optional<api::PaymentResultPayload> storedReport(const payjournal::Entry& row);

  // Stores the outcome, then prints the slip, tells the status and reports it. When the journal
  // refuses it, it is kept and stored again at the start of every later turn.
  void finish(const Context& ctx, Pending outcome);
  void retryUnsaved(const Context& ctx);

  void sendResult(const Context& ctx, const std::string& operationID, const api::PaymentResultPayload& report);
  // Whether Recover's resending still has the operation's report to send.
  bool resending(const std::string& operationID) const;
  void maybePrintSlip(std::string_view status, const TerminalResult& result, bool slips);
  void emitPay(const api::PaymentOperation& op, std::string_view status, std::string_view message);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    logger_.Printf(format, std::forward<Args>(args)...);
  }

  const api::Client client_;
  payjournal::Journal& journal_;
  const std::shared_ptr<Adapter> adapter_;
  const Logger logger_;
  const ResultCallback onResult_;
  const SlipPrinter printSlip_;
  Clock& clock_;

  // Outcomes of terminals that answered while the journal could not store them, by operation id.
  // While one is here its operation is never handed to a terminal again.
  std::map<std::string, Pending> unsaved_;
  // Ids already logged by refuseID; forgotten when full.
  std::set<std::string> refusedIDs_;

  // The operations whose reports Recover's resending has yet to send, and the thread that sends them.
  mutable std::mutex resendMu_;
  std::set<std::string> resending_;
  std::jthread resender_;
};

}  // namespace orbika::payment
