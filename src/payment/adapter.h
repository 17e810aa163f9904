#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orbika::payment {

// What a terminal is asked to do for one payment operation.
struct Request {
  std::string OperationID;
  std::string AttemptID;
  std::int64_t AmountCents = 0;  // minor units of Currency
  std::string Currency;
  std::string Provider;  // as the service sent it; selection never reads it
};

// What a terminal answered. Status is "approved", "declined" or "unknown"; an empty one means no
// answer. Anything that goes wrong at a terminal ends as "unknown", never as a decision.
struct TerminalResult {
  std::string Status;
  std::string ProviderTransactionID;
  std::string ProviderReference;
  std::string TerminalReference;
  std::string ResultCode;
  std::string ResultMessage;
  std::string SlipText;

  bool operator==(const TerminalResult&) const = default;
};

// An adapter's answer: always a complete TerminalResult, and an error for the log and the journal
// when something went wrong on the way.
struct Outcome {
  TerminalResult result;
  std::optional<Error> error;
};

// A result without a decision: the form every failure at a terminal takes.
TerminalResult Unknown(std::string code, std::string message, std::string slip = {});

// Unknown, with the error's text as the message and the error kept for the log and the journal.
Outcome Failed(std::string code, const Error& err);

// A payment refused before anything reached the terminal: "declined", since no money can have
// moved, so that nobody reads it as a charge that may have happened.
TerminalResult NotStarted(std::string code, std::string message);

// "payment adapter not configured": the stub's error, and an adapter's whose required setting is
// empty. The runner does not count it as a payment failure.
const Error& ErrNotConfigured();

// One way of reaching a payment terminal. Both calls block until the terminal answers, the
// adapter's own time limit passes or `ctx` ends.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // Asks again for the outcome of an operation whose Pay may have been cut short; adapters that
  // cannot ask answer "unknown" without an error.
  virtual Outcome GetStatus(const Context& ctx, const Request& request) = 0;

  // Charges the amount.
  virtual Outcome Pay(const Context& ctx, const Request& request) = 0;

  // Deals with what a payment of an earlier run may have left at the terminal, so that it can never
  // be charged later; called once at start-up, before any payment. Most terminals keep nothing.
  virtual void Settle() {}
};

}  // namespace orbika::payment
