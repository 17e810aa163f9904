/*
 * Builds the answers that carry no approval, and the two adapters that give only such answers
 * without reaching a terminal. Unknown makes the undecided result, Failed adds the error to it,
 * and NotStarted makes a refusal that counts as a decision.
 */
#include "payment/adapter.h"

#include "payment/stub.h"

namespace orbika::payment {
namespace {

Outcome NotConfigured() {
  return {Unknown("ADAPTER_NOT_CONFIGURED", "Payment terminal (ECR) is not connected"), ErrNotConfigured()};
}

}  // namespace

TerminalResult Unknown(std::string code, std::string message, std::string slip) {
  return TerminalResult{.Status = "unknown",
                        .ResultCode = std::move(code),
                        .ResultMessage = std::move(message),
                        .SlipText = std::move(slip)};
}

Outcome Failed(std::string code, const Error& err) { return {Unknown(std::move(code), err.Text()), err}; }

TerminalResult NotStarted(std::string code, std::string message) {
  return TerminalResult{.Status = "declined", .ResultCode = std::move(code), .ResultMessage = std::move(message)};
}

const Error& ErrNotConfigured() {
  // Created on the first call and shared by later ones.
  static const Error err = Error::New("payment adapter not configured");
  return err;
}

Outcome StubAdapter::GetStatus(const Context&, const Request&) { return NotConfigured(); }

Outcome StubAdapter::Pay(const Context&, const Request&) { return NotConfigured(); }

namespace {
constexpr std::string_view kNeedsConfirmation =
    "the payment program set by the service waits for confirmation on this computer";
}  // namespace

Outcome UnconfirmedProgramAdapter::GetStatus(const Context&, const Request&) {
  // An earlier payment may have gone through, so the status stays undecided, and no error is
  // attached.
  return {Unknown("NEEDS_CONFIRMATION", std::string(kNeedsConfirmation)), std::nullopt};
}

// Declined rather than unknown, because no program was started and nothing can have been charged.
Outcome UnconfirmedProgramAdapter::Pay(const Context&, const Request&) {
  return {NotStarted("NEEDS_CONFIRMATION", std::string(kNeedsConfirmation)),
          Error::New("payment program not confirmed on this computer")};
}

}  // namespace orbika::payment
