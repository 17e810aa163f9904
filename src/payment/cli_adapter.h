#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "payment/adapter.h"

namespace orbika::payment {

// The argument template used when none is configured.
inline constexpr std::string_view kDefaultCLIArgs = "/operation=1 /amount={amount_cents}";

// Runs a bank's or vendor's payment program once per payment, with arguments built from a
// template, and reads the outcome from its output and exit code. The program is started directly
// with separate arguments, never through a command interpreter, and killed at its time limit.
class CLIAdapter final : public Adapter {
 public:
  // The time limit runs on `clock`.
  explicit CLIAdapter(Clock& clock) : clock_(clock) {}

  std::string Path;                      // the program file
  std::string Args;                      // the argument template; empty means kDefaultCLIArgs
  std::chrono::milliseconds Timeout{0};  // 0 or less means 120 seconds

  // Always "unknown" with "NO_STATUS": the program's answer was final.
  Outcome GetStatus(const Context& ctx, const Request& request) override;
  Outcome Pay(const Context& ctx, const Request& request) override;

 private:
  Clock& clock_;
};

// The program's arguments for one payment: the template (the default when blank) split like
// splitCLIArgs, with the placeholders {amount_cents}, {amount}, {action}, {currency} and
// {operation_id} replaced inside the arguments they stand in. A replaced value always stays
// inside its one argument: blanks and quotes in it are literal text. Fails when the currency or
// operation id holds a control character or starts with "-" or "/", which the program could take
// for an option of its own.
Result<std::vector<std::string>> expandCLIArgs(std::string_view argTemplate, const Request& request);

// Splits at blanks and tabs outside double quotes; the quotes themselves are dropped, there is no
// escape character, and empty arguments are never produced.
std::vector<std::string> splitCLIArgs(std::string_view text);

// The text after "rrn=" or "rrn:" (any letter case) at the start of the first such line, trimmed.
std::string findRRN(std::string_view output);

// The status ParseTerminalReply finds in the output, or empty when it finds none.
std::string StatusFromCLIOutput(std::string_view output);

// Checks that `path` names an existing file that is not a directory; the program is not started.
Status TestCLI(std::string_view path);

}  // namespace orbika::payment
