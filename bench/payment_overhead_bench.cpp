// What the agent adds to a card payment: one payment turn of the payment runner as the agent loop
// runs it (poll the service, journal the operation, ask the terminal, store the outcome, update the
// status, report, mark resolved), with the simulator answering "approved" at once, against the fake
// service on loopback.
//
//   BM_PaymentTurn/disk     the journal on the build machine's disk: every commit synced (FULL)
//   BM_PaymentTurn/tmpfs    the journal on /dev/shm, where a sync costs next to nothing: the agent's
//                           own time per payment, syncs excluded
//   BM_JournalWrites/...    the four journal writes of one payment alone, on each medium
//   BM_Terminal             the simulator's own time for one payment, for subtraction
//
// The agent's overhead per payment is BM_PaymentTurn/tmpfs minus BM_Terminal; the syncs add
// BM_JournalWrites/disk minus BM_JournalWrites/tmpfs on top of it.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "agent/jobs.h"
#include "agent/runner.h"
#include "api/client.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "fake_service.h"
#include "payjournal/journal.h"
#include "payment/devadapter.h"
#include "payment/report.h"
#include "payment/runner.h"
#include "platform/log_file.h"
#include "temp_home.h"

namespace {

using namespace orbika;
namespace fs = std::filesystem;

constexpr std::string_view kToken = "orb_0123456789abcdefghijABCDEFGHIJ01";

// A directory on the medium asked for, removed at the end.
class MediumDir {
 public:
  explicit MediumDir(bool tmpfs) {
    const fs::path base = tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::random_device random;
    path_ = base / ("orbika-bench-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~MediumDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A paired agent in a private home whose configuration directory (and so the journal) lies on the
// medium asked for, with the simulator set to approve every payment.
struct PairedHome {
  explicit PairedHome(bool tmpfs) : medium(tmpfs) {
    home.env().Set("XDG_CONFIG_HOME", medium.path().string());
    home.env().Set("ORBIKA_PAY_DEV", "approved");
    service.RequireToken(std::string(kToken));
    (void)config::Update([&](config::Config& c) {
      c.Server = service.URL();
      c.DeviceID = 7;
    });
    (void)config::SaveToken(kToken);
  }

  testing::TempHome home;
  MediumDir medium;
  testing::FakeService service;
};

json::Json Operation(std::int64_t n) {
  const std::string id = "op-" + std::to_string(n);
  return {{"id", id}, {"attempt_id", "att-" + id}, {"amount_cents", 1250}, {"currency", "GEL"}};
}

void BM_PaymentTurn(benchmark::State& state, bool tmpfs) {
  PairedHome paired(tmpfs);
  auto journal = payjournal::Open(*config::Dir());
  if (!journal) {
    state.SkipWithError(journal.error().Text().c_str());
    return;
  }
  // The agent's own wiring: its log file, its status for the outcome, its slip printer.
  const Logger logger = platform::OpenLog(paired.home.stateBase() / "agent.log");
  agent::Runner agentRunner({.logger = logger});
  const Context ctx = Context::Background();
  payment::Runner runner(api::Client::New(paired.service.URL(), std::string(kToken), api::UserAgent()), *journal,
                         {.logger = logger,
                          .onResult =
                              [&](std::string id, std::string status, std::int64_t amount, std::string currency,
                                  std::string message, WallTime at) {
                                agentRunner.OnPaymentResult(std::move(id), std::move(status), amount,
                                                            std::move(currency), std::move(message), at);
                              },
                          .printSlip = [&](std::string_view text) { return agent::PrintSlip(ctx, text); }});
  runner.Recover(ctx);

  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    paired.service.QueueOperation(Operation(++n));
    state.ResumeTiming();
    if (!runner.ProcessNext(ctx)) state.SkipWithError("no payment was handled");
  }
  auto last = journal->Get("op-" + std::to_string(n));
  if (!last || last->Status != payjournal::kResolved) state.SkipWithError("the last payment was not resolved");
  state.SetItemsProcessed(state.iterations());
}

void BM_JournalWrites(benchmark::State& state, bool tmpfs) {
  MediumDir dir(tmpfs);
  auto journal = payjournal::Open(dir.path());
  if (!journal) {
    state.SkipWithError(journal.error().Text().c_str());
    return;
  }
  const api::PaymentResultPayload report{.AttemptID = "att", .Status = "approved", .PayStarted = true};
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "op-" + std::to_string(++n);
    (void)journal->EnsureReceived(id, "att");
    (void)journal->MarkPayStarted(id);
    (void)journal->SaveResult(id, "approved", "rrn", payment::EncodeReport(report), "");
    (void)journal->MarkResolved(id);
  }
}

void BM_Terminal(benchmark::State& state) {
  payment::DevAdapter terminal(Clock::System());
  terminal.Scenario = "approved";
  const payment::Request request{.OperationID = "op-1", .AttemptID = "att", .AmountCents = 1250, .Currency = "GEL"};
  for (auto _ : state) benchmark::DoNotOptimize(terminal.Pay(Context::Background(), request));
}

BENCHMARK_CAPTURE(BM_PaymentTurn, disk, false)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_PaymentTurn, tmpfs, true)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_JournalWrites, disk, false)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_JournalWrites, tmpfs, true)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Terminal)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
