// What the control panel costs: building its state, a call of the page over the bridge, and how much
// page calls delay a print beside them. Run through bench/desktop.sh, which gives the program a
// private CUPS scheduler with ten raw queues and a private keyring; without them it refuses to run.
//
//   BM_State                    one BuildState: config.json, keyring token, ten CUPS queues, ten history rows
//   BM_StatePrinters            BM_State's printer listing alone (the scheduler's ten queues)
//   BM_StateToken               BM_State's token read alone (one Secret Service lookup)
//   BM_BridgeState              one State call over loopback (keep-alive POST to a real App behind the bridge)
//   BM_PrintDuringPageCalls/0   one small receipt by agent::PrintDocument to a TCP printer sink, alone
//   BM_PrintDuringPageCalls/20  the same print with 20 State calls through the bridge started with it
//
// BM_BridgeState's App runs no agent loop, so its state has no history; the rest is BM_State's work.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/jobs.h"
#include "agent/runner.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "config/secret.h"
#include "desktop/app.h"
#include "desktop/bridge/gate.h"
#include "desktop/bridge/server.h"
#include "desktop/catalogue.h"
#include "desktop/state.h"
#include "platform/http.h"
#include "printer/printer.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace {

using namespace orbika;

constexpr std::string_view kToken = "orb_0123456789abcdefghijABCDEFGHIJ01";
constexpr std::size_t kQueues = 10;  // bench/desktop.sh makes as many

constexpr std::string_view kReceipt = R"({"v": 1, "cut": true, "blocks": [
  {"t": "text", "text": "Supra House", "align": "center", "bold": true, "size": "large"},
  {"t": "sep"},
  {"t": "row", "left": "Khachapuri", "right": "18.00"},
  {"t": "row", "left": "Lobio", "right": "12.50"},
  {"t": "row", "left": "Tea ×2", "right": "6.00"},
  {"t": "sep"},
  {"t": "row", "left": "Total", "right": "36.50"},
  {"t": "text", "text": "Thank you · გმადლობთ", "align": "center"}
]})";

bool Flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// The private scheduler and keyring of bench/desktop.sh: without them the program would list the
// computer's own printers and write to the user's keyring.
bool InPrivateSession(benchmark::State& state) {
  if (Flag("ORBIKA_TEST_CUPSD") && Flag("ORBIKA_TEST_KEYRING")) return true;
  state.SkipWithError("run through bench/desktop.sh (private cupsd and keyring)");
  return false;
}

// A computer paired with a service on a loopback port where nothing listens (nothing here asks it),
// printing on the first of the scheduler's queues, with its token in the keyring.
struct PairedHome {
  PairedHome() {
    const auto port = testing::ClosedPort();
    const auto [cfg, saved] = config::Update([&](config::Config& c) {
      c.Server = "http://127.0.0.1:" + std::to_string(port ? *port : 1);
      c.DeviceID = 7;
      c.DeviceName = "Bar counter";
      c.VenueName = "Supra House";
      c.Printer = "bench-1";
      c.PaperWidth = 80;
    });
    ok = saved.ok() && config::SaveToken(kToken).ok();
  }

  testing::TempHome home;
  bool ok = false;
};

// Ten history rows, newest first: seven prints and three payments.
std::shared_ptr<agent::Runner> RunnerWithHistory() {
  auto runner = std::make_shared<agent::Runner>(agent::Runner::Options{});
  const WallTime now = Clock::System().Now();
  runner->SetVenuePrinters({
      {.ID = 1, .Name = "Receipts", .SystemName = "bench-1", .Purpose = "receipt", .PaperWidth = 80},
      {.ID = 2, .Name = "Kitchen", .SystemName = "bench-2", .Purpose = "kitchen", .PaperWidth = 80, .AutoPrint = true},
      {.ID = 3, .Name = "Bar", .SystemName = "bench-3", .Purpose = "bar", .PaperWidth = 58, .AutoPrint = true},
  });
  for (int i = 0; i < 10; ++i) {
    if (i % 3 == 2) {
      runner->OnPaymentResult("op-" + std::to_string(i), i == 5 ? "declined" : "approved", 1250 + i, "GEL",
                              i == 5 ? "insufficient funds" : "", now);
    } else {
      runner->RecordJob(agent::JobResult{.ID = 100 + i,
                                         .Type = "order",
                                         .Purpose = i % 2 == 0 ? "kitchen" : "receipt",
                                         .OK = i != 4,
                                         .Error = i == 4 ? "printer offline" : "",
                                         .At = now});
    }
  }
  return runner;
}

void BM_State(benchmark::State& state) {
  if (!InPrivateSession(state)) return;
  PairedHome paired;
  if (!paired.ok) return state.SkipWithError("pairing the home failed");
  const desktop::StateSources sources{.lang = "en", .runner = RunnerWithHistory()};

  const desktop::State first = desktop::BuildState(sources);
  if (!first.Paired || first.Printers.size() != kQueues || first.Jobs.size() != agent::kHistoryLimit) {
    return state.SkipWithError("the state is not a paired one with ten printers and ten rows");
  }
  for (auto _ : state) benchmark::DoNotOptimize(desktop::BuildState(sources));
}

// The parts of the state that ask other processes, for subtraction.
void BM_StatePrinters(benchmark::State& state) {
  if (!InPrivateSession(state)) return;
  PairedHome paired;
  if (!paired.ok) return state.SkipWithError("pairing the home failed");
  if (printer::List(Context::Background(), {}).size() != kQueues) return state.SkipWithError("not ten printers");
  for (auto _ : state) benchmark::DoNotOptimize(printer::List(Context::Background(), {}));
}

void BM_StateToken(benchmark::State& state) {
  if (!InPrivateSession(state)) return;
  PairedHome paired;
  if (!paired.ok) return state.SkipWithError("pairing the home failed");
  if (!config::LoadToken()) return state.SkipWithError("no token in the keyring");
  for (auto _ : state) benchmark::DoNotOptimize(config::LoadToken());
}

// A real controller (no agent loop) with the page's operations behind the bridge, and the page's
// request for the state.
struct Panel {
  Panel() {
    auto started = desktop::bridge::Server::Start(desktop::bridge::Options{.operations = desktop::PageOperations(app)});
    if (!started) return;
    server = std::move(*started);
    const std::string launch = server->LaunchAddress();
    request = platform::HttpRequest{
        .method = "POST",
        .url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/bridge/State",
        .headers = {std::string(desktop::bridge::kSessionHeader) + ": " + launch.substr(launch.find('#') + 1),
                    "Content-Type: application/json"},
        .body = "[]",
    };
  }

  // True when the page got a state answer.
  bool CallState(const platform::HttpSession& session) const {
    const auto reply = session.Send(Context::Background(), request);
    return reply && reply->status == 200 && reply->body.starts_with("{\"lang\":");
  }

  PairedHome paired;
  desktop::App app{desktop::App::Options{.lang = "en", .autostart = false}};
  std::unique_ptr<desktop::bridge::Server> server;
  platform::HttpRequest request;
};

void BM_BridgeState(benchmark::State& state) {
  if (!InPrivateSession(state)) return;
  Panel panel;
  if (!panel.paired.ok || !panel.server) return state.SkipWithError("the panel did not start");
  const platform::HttpSession session;
  if (!panel.CallState(session)) return state.SkipWithError("the State call failed");
  for (auto _ : state) {
    if (!panel.CallState(session)) return state.SkipWithError("a State call failed");
  }
}

void BM_PrintDuringPageCalls(benchmark::State& state) {
  if (!InPrivateSession(state)) return;
  const auto calls = static_cast<std::size_t>(state.range(0));
  Panel panel;
  if (!panel.paired.ok || !panel.server) return state.SkipWithError("the panel did not start");
  auto sink = testing::TcpSink::Start();
  if (!sink) return state.SkipWithError(sink.error().Text().c_str());
  const std::string printer = "tcp://" + (*sink)->address();
  const auto print = [&]() -> Status {
    auto bytes = agent::PrepareDocument(printer, 80, kReceipt);
    if (!bytes) return bytes.error();
    return printer::Print(Context::Background(), printer, *bytes);
  };

  // A session for each caller, its connection opened beforehand, as the page's calls find theirs.
  std::vector<platform::HttpSession> sessions(calls);
  for (const auto& session : sessions) {
    if (!panel.CallState(session)) return state.SkipWithError("a State call failed");
  }
  if (!print()) return state.SkipWithError("the print failed");  // fonts loaded before the timing
  std::size_t printed = 1;

  for (auto _ : state) {
    std::latch start(static_cast<std::ptrdiff_t>(calls) + 1);
    std::atomic<bool> failed = false;
    std::vector<std::jthread> callers;
    callers.reserve(calls);
    for (const auto& session : sessions) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        if (!panel.CallState(session)) failed = true;
      });
    }
    start.arrive_and_wait();
    const auto begun = std::chrono::steady_clock::now();
    const Status printedNow = print();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
    state.SetIterationTime(took.count());
    callers.clear();
    if (!printedNow) return state.SkipWithError(printedNow.error().Text().c_str());
    if (failed) return state.SkipWithError("a State call failed");
    if (!(*sink)->WaitClosed(++printed)) return state.SkipWithError("the printer got no whole receipt");
  }
}

BENCHMARK(BM_State)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StatePrinters)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StateToken)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BridgeState)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// Every print is a connection and a thread of the sink until the end, so the count is fixed.
BENCHMARK(BM_PrintDuringPageCalls)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
