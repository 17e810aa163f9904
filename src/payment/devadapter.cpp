/*
 * Simulates a terminal by turning the Scenario text into fixed answers. Pay and GetStatus both
 * normalize the text afresh, log the call and take the first matching branch. Nothing is
 * remembered between calls, so GetStatus answers from the scenario alone, even for an operation
 * that was never paid. In the recover and lost_then scenarios Pay leaves the outcome undecided and
 * GetStatus then decides it.
 */
#include "payment/devadapter.h"

#include <chrono>
#include <cstdint>

#include "base/strings.h"
#include "base/quote.h"

namespace orbika::payment {
namespace {

using namespace std::chrono_literals;

// The simulated transaction reference: the operation id's first eight bytes and the Unix time.
std::string devTxn(const Clock& clock, std::string_view operationID) {
  // Rounded down to whole seconds, so calls for one operation within the same second share a
  // reference, while a later GetStatus gives a different one from Pay's.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // An id shorter than eight bytes is used whole; "operation-42" at second 1700000000 gives
  // "dev-operatio-1700000000".
  return fmt::format("dev-{}-{}", operationID.substr(0, 8), seconds);
}

TerminalResult ok(std::string ref, std::string code) {
  return TerminalResult{.Status = "approved",
                        .ProviderTransactionID = ref,
                        .ProviderReference = ref,
                        .TerminalReference = "dev-terminal",
                        .ResultCode = std::move(code),
                        .ResultMessage = "Dev adapter: approved"};
}

TerminalResult fail(std::string ref, std::string code, std::string message) {
  return TerminalResult{.Status = "declined",
                        .ProviderTransactionID = ref,
                        .ProviderReference = ref,
                        .TerminalReference = "dev-terminal",
                        .ResultCode = std::move(code),
                        .ResultMessage = std::move(message)};
}

// Leaves ProviderTransactionID empty, unlike ok and fail, so an undecided answer names no
// transaction.
TerminalResult unk(std::string ref, std::string code, std::string message) {
  return TerminalResult{.Status = "unknown",
                        .ProviderReference = std::move(ref),
                        .TerminalReference = "dev-terminal",
                        .ResultCode = std::move(code),
                        .ResultMessage = std::move(message)};
}

// Compares whole strings exactly, so callers pass the normalized scenario.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

template <class... Args>
void logf(const Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  logger.Print("[pay-dev] " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

std::string normalizeDevScenario(std::string_view scenario) { return ToLowerASCII(TrimSpace(scenario)); }

Outcome DevAdapter::Pay(const Context& ctx, const Request& req) {
  const std::string s = normalizeDevScenario(Scenario);
  logf(Logger, "dev Pay op={} scenario={} amount={} {}", req.OperationID, s, req.AmountCents, req.Currency);
  if (s == "approved") return {ok(devTxn(clock_, req.OperationID), "DEV_APPROVED")};
  if (s == "declined") return {fail(devTxn(clock_, req.OperationID), "DEV_DECLINED", "Payment declined (dev)")};
  if (s == "unknown") return {unk(devTxn(clock_, req.OperationID), "DEV_UNKNOWN", "Payment status unknown (dev)")};
  if (oneOf(s, {"slow", "slow_approved"})) {
    // Sleep returns false when the context ends first; the answer is then undecided and carries
    // the context's error, or ErrCanceled if it has none.
    if (!clock_.Sleep(ctx, 3s)) {
      return {unk(devTxn(clock_, req.OperationID), "DEV_CANCELLED", "Pay cancelled"),
              ctx.Err().value_or(ErrCanceled())};
    }
    return {ok(devTxn(clock_, req.OperationID), "DEV_SLOW_APPROVED")};
  }
  if (oneOf(s, {"recover_approved", "lost_then_approved", "recover_declined", "lost_then_declined"})) {
    return {
        unk(devTxn(clock_, req.OperationID), "DEV_LOST_RESPONSE", "Simulated lost response after Pay; use GetStatus")};
  }
  // An empty or misspelt scenario ends here with an error, so a wrong setting shows up instead of
  // passing as an approval.
  return {TerminalResult{.Status = "unknown",
                         .ResultCode = "DEV_BAD_SCENARIO",
                         .ResultMessage = fmt::format("unknown dev scenario {}", Quote(Scenario))},
          Error::New(fmt::format("unknown dev scenario: {}", Scenario))};
}

Outcome DevAdapter::GetStatus(const Context&, const Request& req) {
  const std::string s = normalizeDevScenario(Scenario);
  logf(Logger, "dev GetStatus op={} scenario={}", req.OperationID, s);
  // The slow scenarios are approved without a wait, so a Pay cancelled during its sleep is found
  // approved here.
  if (oneOf(s, {"approved", "slow", "slow_approved"})) {
    return {ok(devTxn(clock_, req.OperationID), "DEV_STATUS_APPROVED")};
  }
  if (s == "declined") {
    return {fail(devTxn(clock_, req.OperationID), "DEV_STATUS_DECLINED", "Payment declined (dev status)")};
  }
  if (oneOf(s, {"recover_approved", "lost_then_approved"})) {
    return {ok(devTxn(clock_, req.OperationID), "DEV_RECOVER_APPROVED")};
  }
  if (oneOf(s, {"recover_declined", "lost_then_declined"})) {
    return {fail(devTxn(clock_, req.OperationID), "DEV_RECOVER_DECLINED", "Payment declined (dev recover)")};
  }
  // Reached by "unknown" and by unrecognized scenarios, which unlike in Pay bring no error.
  return {unk(devTxn(clock_, req.OperationID), "DEV_STATUS_UNKNOWN", "Status still unknown (dev)")};
}

}  // namespace orbika::payment
