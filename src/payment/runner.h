#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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
// No thread of its own: the agent loop calls Recover once at start and ProcessNext on idle turns,
// from one thread; each call does all its work (up to the terminal's time limit) before returning.
class Runner {
 public:
  struct Options {
    // The adapter for every operation. None (the agent's choice): each operation is paid on the
    // terminal it names (`terminal`, else `venue_payment_terminal_id` among the configured ones),
    // else on the first configured terminal, selected afresh from config.json.
    std::shared_ptr<Adapter> adapter;
    Logger logger;                          // "payment ..." lines; the default drops them
    ResultCallback onResult;                // may be empty
    SlipPrinter printSlip;                  // may be empty: no slips
    const Clock* clock = &Clock::System();  // stamps the outcomes handed to onResult
  };

  // `journal` must be open and outlive the runner.
  Runner(api::Client client, payjournal::Journal& journal, Options options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Resends every outcome the journal holds unreported, oldest first; an operation whose terminal
  // was asked but whose outcome never reached the journal is reported "unknown" with
  // "RESTART_AFTER_PAY_STARTED". Nothing is asked of any terminal. Stops when `ctx` ends.
  void Recover(const Context& ctx);

  // Asks the service for one operation and carries it out. True when one was received, whatever
  // became of it; false when there was none or the poll failed.
  bool ProcessNext(const Context& ctx);

 private:
  // An outcome on its way into the journal, kept until the journal takes it.
  struct Pending {
    api::PaymentOperation operation;
    std::string status;
    Result result;
    api::PaymentResultPayload report;
    std::string errorText;
    std::string_view step;  // for the log: "save result" or "save recover result"
  };

  void handle(const Context& ctx, const api::PaymentOperation& op);
  std::shared_ptr<Adapter> adapterFor(const api::PaymentOperation& op) const;
  void startPay(const Context& ctx, const api::PaymentOperation& op);
  void afterPayStarted(const Context& ctx, const api::PaymentOperation& op);
  void resume(const Context& ctx, const payjournal::Entry& row);

  // Stores the outcome, then prints the slip, tells the status and reports it. When the journal
  // refuses it, it is kept and stored again at the start of every later turn.
  void finish(const Context& ctx, Pending outcome);
  void retryUnsaved(const Context& ctx);

  void sendResult(const Context& ctx, const std::string& operationID, const api::PaymentResultPayload& report);
  void maybePrintSlip(std::string_view status, const Result& result);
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
  const Clock& clock_;

  // Outcomes of terminals that answered while the journal could not store them, by operation id.
  // While one is here its operation is never handed to a terminal again.
  std::map<std::string, Pending> unsaved_;
};

}  // namespace orbika::payment
