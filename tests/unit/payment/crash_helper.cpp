// Runs one payment turn of the agent against a service, and dies on the spot at a chosen step, as
// a process killed with kill -9 would: no destructor runs, nothing is flushed or closed.
//
//   payment_crash_helper <journal dir> <service URL> <token> <calls file> <step>
//
// Steps: "received" dies right after the operation is recorded; "pay" dies while the terminal is
// charging; "stored" dies after the outcome is stored (when the slip prints); "none" finishes. Every
// call the stand-in terminal gets is appended to the calls file as "pay <id>" or "status <id>".

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "api/client.h"
#include "payjournal/journal.h"
#include "payment/runner.h"

namespace {

using namespace orbika;

constexpr int kDied = 86;

[[noreturn]] void Die() { std::_Exit(kDied); }

class RecordingTerminal final : public payment::Adapter {
 public:
  RecordingTerminal(std::string callsFile, bool dieInPay) : callsFile_(std::move(callsFile)), dieInPay_(dieInPay) {}

  payment::Outcome GetStatus(const Context&, const payment::Request& request) override {
    Record("status " + request.OperationID);
    return {payment::TerminalResult{.Status = "unknown", .ResultCode = "NO_STATUS"}};
  }

  payment::Outcome Pay(const Context&, const payment::Request& request) override {
    Record("pay " + request.OperationID);
    if (dieInPay_) Die();
    return {payment::TerminalResult{.Status = "approved", .ProviderTransactionID = "RRN1", .SlipText = "SLIP"}};
  }

 private:
  void Record(const std::string& line) {
    std::ofstream out(callsFile_, std::ios::app);
    out << line << '\n';
  }

  std::string callsFile_;
  bool dieInPay_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: payment_crash_helper <journal dir> <url> <token> <calls file> <step>\n");
    return 2;
  }
  const std::string step = argv[5];
  auto journal = payjournal::Open(argv[1]);
  if (!journal) {
    std::fprintf(stderr, "journal: %s\n", journal.error().Text().c_str());
    return 1;
  }
  const api::Client client = api::Client::New(argv[2], argv[3], "payment-crash-helper");
  const Context ctx = Context::Background();

  if (step == "received") {
    auto op = client.NextPaymentOperation(ctx);
    if (!op || !op->has_value()) return 1;
    if (!journal->EnsureReceived((*op)->ID, (*op)->AttemptID)) return 1;
    Die();
  }

  payment::Runner runner(client, *journal,
                         {.adapter = std::make_shared<RecordingTerminal>(argv[4], step == "pay"),
                          .printSlip = [&](std::string_view) -> Status {
                            if (step == "stored") Die();
                            return Ok();
                          }});
  runner.Recover(ctx);
  runner.ProcessNext(ctx);
  return 0;
}
