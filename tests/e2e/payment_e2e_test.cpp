// Card payments through the real orbika-agent program, started as a child process in a private
// home, against the fake service: with the simulator, with a LAN terminal on 127.0.0.1 and with a
// payment program; and the program killed with SIGKILL at each step of a payment, then started
// again. The journal is read straight from its file through a connection of the test's own.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "e2e.h"
#include "fake_service.h"
#include "file_watch.h"
#include "platform/tcp.h"
#include "render/escpos.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace orbika::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Guards every wait of these tests against a hang; never a measurement.
constexpr auto kWaitLimit = 60s;

std::string ResultRoute(std::string_view id) {
  return "POST /api/payment-agent/operations/" + std::string(id) + "/result";
}

Json Operation(std::string id, std::int64_t amount, std::int64_t terminalID = 0) {
  Json op = {{"id", id}, {"attempt_id", "att-" + id}, {"amount_cents", amount}, {"currency", "GEL"}};
  if (terminalID > 0) op["venue_payment_terminal_id"] = terminalID;
  return op;
}

// A LAN payment terminal on 127.0.0.1 speaking the one-line protocol: it takes one connection at a
// time, reads the request line ("PAY <amount>"), records it, and answers what `answer` says, or
// holds the connection without a word until the other side goes away when it says nothing.
class LanTerminal {
 public:
  using Answer = std::function<std::optional<std::string>(std::string_view request)>;

  static std::unique_ptr<LanTerminal> Start(Answer answer) {
    auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
    if (!listener) return nullptr;
    return std::unique_ptr<LanTerminal>(new LanTerminal(std::move(*listener), std::move(answer)));
  }

  ~LanTerminal() {
    stop_.second();
    thread_ = {};
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every request line received so far, in order: the terminal was asked to charge this often.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  bool WaitForRequests(std::size_t count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return requests_.size() >= count; });
  }

 private:
  LanTerminal(platform::TcpListener listener, Answer answer)
      : listener_(std::move(listener)),
        port_(listener_.port()),
        answer_(std::move(answer)),
        stop_(WithCancel(Context::Background())) {
    thread_ = std::jthread([this] { Serve(); });
  }

  void Serve() {
    const Context& ctx = stop_.first;
    while (!ctx.Done()) {
      auto stream = listener_.Accept(ctx);
      if (!stream) return;
      std::string line;
      char c = 0;
      while (line.empty() || line.back() != '\n') {
        auto n = stream->Read(ctx, std::span(&c, 1));
        if (!n || *n == 0) break;
        line += c;
      }
      const std::string request(TrimSpace(line));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      cv_.notify_all();
      if (auto reply = answer_(request)) {
        (void)stream->WriteAll(ctx, *reply + "\n");
        continue;
      }
      // Holding: the terminal "works" until the agent gives up or dies.
      while (true) {
        auto n = stream->Read(ctx, std::span(&c, 1));
        if (!n || *n == 0) break;
      }
    }
  }

  platform::TcpListener listener_;
  const std::uint16_t port_;
  const Answer answer_;
  const std::pair<Context, CancelFunc> stop_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// A connection of the test's own to the journal file: read-only for looking, read-write only where
// a test takes the write lock or adds a fault of its own to the database.
class JournalFile {
 public:
  JournalFile(const fs::path& path, bool write) {
    const int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~JournalFile() { sqlite3_close(db_); }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  bool Exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    sqlite3_free(message);
    return rc == SQLITE_OK;
  }

  // Operation id → status.
  std::map<std::string, std::string> Statuses() {
    std::map<std::string, std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT operation_id, status FROM payment_agent_journal", -1, &stmt, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "select: " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

class PaymentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env().Unset("ORBIKA_PAY_DEV");
    auto sink = TcpSink::Start();
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    sink_ = std::move(*sink);
    printer_ = "tcp://" + sink_->address();
    service_.RequireToken(std::string(kDeviceToken));
    // One heartbeat per copy for the length of a test; a job poll every second, so a payment poll
    // every other second.
    service_.SetConfig({{"printer", printer_},
                        {"paper_width", 80},
                        {"poll_seconds", 1},
                        {"heartbeat_seconds", 300},
                        {"printing_enabled", true},
                        {"payments_enabled", true}});
  }

  void Pair(const std::function<void(config::Config&)>& edit = nullptr) {
    const auto [cfg, saved] = config::Update([&](config::Config& c) {
      c.Server = service_.URL();
      c.DeviceID = 7;
      c.DeviceName = "Till";
      c.VenueName = "Test Venue";
      c.Printer = printer_;
      c.PaperWidth = 80;
      c.NetworkPrinters = std::vector<std::string>{sink_->address()};
      if (edit) edit(c);
    });
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    ASSERT_TRUE(config::SaveToken(kDeviceToken).ok());
  }

  // This computer pays on the LAN terminal.
  void PairWithTerminal(const LanTerminal& terminal) {
    Pair([&](config::Config& c) {
      c.PaymentTerminals = {
          {.Provider = "lan_ecr", .Transport = "lan", .Address = terminal.address(), .Enabled = true}};
      c.SyncPrimaryPayFromTerminals();
    });
  }

  static std::optional<AgentProcess> Start() {
    auto started = AgentProcess::Start(kAgent, {"--headless", "--hidden"});
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  // Starts the program and waits until its loop runs: the journal is open, unreported outcomes were
  // resent, and the first heartbeat went out.
  std::optional<AgentProcess> StartRunning() {
    const std::size_t beats = service_.Requests(kHeartbeat).size();
    auto agent = Start();
    EXPECT_TRUE(service_.WaitFor(kHeartbeat, beats + 1, kWaitLimit)) << ReadText(config::LogPath());
    return agent;
  }

  // SIGTERM, then the program's own orderly end.
  static void Stop(std::optional<AgentProcess>& agent) {
    agent->Terminate();
    auto outcome = agent->Wait();
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome->interrupted);
    EXPECT_EQ(outcome->exitCode, 0) << outcome->err;
    agent.reset();
  }

  // SIGKILL: destroying a running child kills its process group at once, with no chance to clean up.
  static void Kill(std::optional<AgentProcess>& agent) { agent.reset(); }

  // Waits until the service has handed out what was queued and the agent has come back for more, so
  // that everything handed out has been dealt with.
  bool WaitForOperationsTaken(std::size_t queued) {
    const std::size_t polls = service_.Requests(kNextOperation).size();
    return service_.WaitFor(kNextOperation, polls + queued + 1, kWaitLimit).has_value();
  }

  fs::path JournalPath() const { return *config::Dir() / "payment_journal.sqlite"; }
  std::map<std::string, std::string> Journal() const { return JournalFile(JournalPath(), false).Statuses(); }

  // The reports the service received for `id`, as "status code reference" texts, in order.
  std::vector<std::string> Reports(std::string_view id) const {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests(ResultRoute(id))) {
      const Json body = r.Json();
      out.push_back(body.value("status", "") + " " + body.value("result_code", "") + " " +
                    body.value("provider_transaction_id", ""));
    }
    return out;
  }

  TempHome home_;
  FakeService service_;
  std::unique_ptr<TcpSink> sink_;
  std::string printer_;
};

// ---- Payments ----

TEST_F(PaymentE2E, TheSimulatorPaysWhatTheScenarioSaysAndPrintsNoSlip) {
  Pair([](config::Config& c) { c.PayDevScenario = "approved"; });
  auto agent = StartRunning();
  ASSERT_TRUE(agent);
  service_.QueueOperation(Operation("op-1", 1250));
  ASSERT_TRUE(WaitForOperationsTaken(1));

  // The scenario is read afresh for every payment.
  ASSERT_TRUE(config::Update([](config::Config& c) { c.PayDevScenario = "declined"; }).second.ok());
  service_.QueueOperation(Operation("op-2", 300));
  ASSERT_TRUE(WaitForOperationsTaken(1));
  Stop(agent);

  EXPECT_EQ(Journal(), (std::map<std::string, std::string>{{"op-1", "resolved"}, {"op-2", "resolved"}}));
  const auto approved = service_.Requests(ResultRoute("op-1"));
  ASSERT_EQ(approved.size(), 1u);
  const Json body = approved.front().Json();
  EXPECT_EQ(body["attempt_id"], "att-op-1");
  EXPECT_EQ(body["status"], "approved");
  EXPECT_EQ(body["result_code"], "DEV_APPROVED");
  EXPECT_EQ(body["terminal_reference"], "dev-terminal");
  EXPECT_TRUE(body["provider_transaction_id"].get<std::string>().starts_with("dev-op-1-"));
  EXPECT_EQ(body["pay_started"], true);
  const auto declined = service_.Requests(ResultRoute("op-2"));
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined.front().Json()["result_code"], "DEV_DECLINED");
  // The simulator gives no slip text, so not even the approved payment prints.
  EXPECT_TRUE(sink_->Received().empty());

  const std::string log = ReadText(config::LogPath());
  EXPECT_NE(log.find(", pay=dev:approved"), std::string::npos) << log;
  EXPECT_NE(log.find("[pay-dev] dev Pay op=op-2 scenario=declined amount=300 GEL"), std::string::npos) << log;
}

TEST_F(PaymentE2E, ALanTerminalIsAskedOnceForEachPayment) {
  auto terminal = LanTerminal::Start([](std::string_view request) -> std::optional<std::string> {
    return request == "PAY 500" ? "RESULT=0;RRN=777001;AUTH=A1" : "DECLINED";
  });
  ASSERT_TRUE(terminal);
  PairWithTerminal(*terminal);
  auto agent = StartRunning();
  ASSERT_TRUE(agent);
  service_.QueueOperation(Operation("op-1", 500));
  service_.QueueOperation(Operation("op-2", 300));
  ASSERT_TRUE(WaitForOperationsTaken(2));
  Stop(agent);

  EXPECT_EQ(terminal->Requests(), (std::vector<std::string>{"PAY 500", "PAY 300"}));
  EXPECT_EQ(Journal(), (std::map<std::string, std::string>{{"op-1", "resolved"}, {"op-2", "resolved"}}));
  EXPECT_EQ(Reports("op-1"), std::vector<std::string>{"approved 0 777001"});
  EXPECT_EQ(Reports("op-2"), std::vector<std::string>{"declined 1 "});
  EXPECT_EQ(service_.Requests(ResultRoute("op-1")).front().Json()["provider_reference"], "lan_ecr");
  EXPECT_TRUE(sink_->Received().empty());  // a LAN terminal gives no slip text
  EXPECT_NE(ReadText(config::LogPath()).find(", pay=ecr:lan_ecr"), std::string::npos);
}

TEST_F(PaymentE2E, SlipsArePrintedForApprovedPaymentsOnly) {
  const auto program = [](std::int64_t id, std::string args) {
    return config::PaymentTerminalEntry{
        .ID = id, .Provider = "cli", .CLIPath = ORBIKA_FAKE_PAY_CLI, .CLIArgs = std::move(args), .Enabled = true};
  };
  Pair([&](config::Config& c) {
    c.PaymentTerminals = {program(1, "--out APPROVED --out RRN=4242"), program(2, "--out DECLINED --exit 1"),
                          program(3, "--out APPROVED --out RRN=5151")};
    c.SyncPrimaryPayFromTerminals();
  });
  auto agent = StartRunning();
  ASSERT_TRUE(agent);
  service_.QueueOperation(Operation("op-a", 500, 1));
  service_.QueueOperation(Operation("op-b", 700, 2));
  service_.QueueOperation(Operation("op-c", 900, 3));
  ASSERT_TRUE(WaitForOperationsTaken(3));
  Stop(agent);

  EXPECT_EQ(Reports("op-a"), std::vector<std::string>{"approved 0 4242"});
  EXPECT_EQ(Reports("op-b"), std::vector<std::string>{"declined 1 "});
  EXPECT_EQ(Reports("op-c"), std::vector<std::string>{"approved 0 5151"});
  ASSERT_TRUE(sink_->WaitClosed(2));
  EXPECT_EQ(sink_->Received(), (std::vector<std::string>{render::EncodeSlipESCPos("APPROVED\nRRN=4242"),
                                                         render::EncodeSlipESCPos("APPROVED\nRRN=5151")}));
  EXPECT_EQ(Journal(),
            (std::map<std::string, std::string>{{"op-a", "resolved"}, {"op-b", "resolved"}, {"op-c", "resolved"}}));
}

TEST_F(PaymentE2E, ARefusedReportIsResentAtEveryHandOutAndStartWithoutChargingAgain) {
  auto terminal = LanTerminal::Start([](std::string_view) { return std::optional<std::string>("APPROVED RRN=9"); });
  ASSERT_TRUE(terminal);
  PairWithTerminal(*terminal);
  service_.Queue(ResultRoute("op-1"), Reply::Json(500, {{"message", "down"}}));
  service_.Queue(ResultRoute("op-1"), Reply::Json(503, {{"message", "maintenance"}}));
  auto agent = StartRunning();
  ASSERT_TRUE(agent);
  service_.QueueOperation(Operation("op-1", 500));
  ASSERT_TRUE(WaitForOperationsTaken(1));
  EXPECT_EQ(Journal()["op-1"], "approved");

  // Handed out again: the stored outcome is resent, and refused once more.
  service_.QueueOperation(Operation("op-1", 500));
  ASSERT_TRUE(WaitForOperationsTaken(1));
  EXPECT_EQ(Journal()["op-1"], "approved");
  Stop(agent);

  // The next start resends it beside the loop, and the service takes it.
  agent = StartRunning();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(service_.WaitFor(ResultRoute("op-1"), 3, kWaitLimit));
  Stop(agent);
  EXPECT_EQ(Journal()["op-1"], "resolved");
  EXPECT_EQ(terminal->Requests(), std::vector<std::string>{"PAY 500"});
  EXPECT_EQ(Reports("op-1"), (std::vector<std::string>(3, "approved 0 9")));
}

// ---- Killed at each step of a payment ----

// One payment on the LAN terminal (approved, reference 31337), with the program killed with SIGKILL
// at a step the test holds it at, then started again. The service hands the operation out once
// more after the restart, as a service does with an operation whose outcome it never accepted.
// Whatever the step: the terminal was asked at most once, the service received a report of the
// outcome the journal could know, and the journal ends "resolved".
class CrashE2E : public PaymentE2E {
 protected:
  void SetUp() override {
    PaymentE2E::SetUp();
    terminal_ = LanTerminal::Start([this](std::string_view) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      if (holdTerminal_) return std::nullopt;
      return "APPROVED RRN=31337";
    });
    ASSERT_TRUE(terminal_);
    PairWithTerminal(*terminal_);
  }

  void HoldTerminal(bool hold) {
    std::lock_guard lock(mu_);
    holdTerminal_ = hold;
  }

  // Starts the program, hands it the operation, and returns once `reached` says the step is there.
  std::optional<AgentProcess> RunUntil(const std::function<void()>& beforeHandOut,
                                       const std::function<bool()>& reached) {
    auto agent = StartRunning();
    if (!agent) return agent;
    if (beforeHandOut) beforeHandOut();
    service_.QueueOperation(Operation("op-1", 500));
    EXPECT_TRUE(reached()) << ReadText(config::LogPath());
    return agent;
  }

  // After the kill: the program starts again and the operation is handed out once more.
  void RestartAndHandOutAgain() {
    HoldTerminal(false);
    auto agent = StartRunning();
    ASSERT_TRUE(agent);
    service_.QueueOperation(Operation("op-1", 500));
    ASSERT_TRUE(WaitForOperationsTaken(1));
    Stop(agent);
  }

  void ExpectTheThreeProofs(std::size_t terminalCalls, const std::string& lastReport) {
    EXPECT_EQ(terminal_->Requests().size(), terminalCalls);
    EXPECT_LE(terminal_->Requests().size(), 1u);
    const auto reports = Reports("op-1");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), lastReport);
    EXPECT_EQ(Journal(), (std::map<std::string, std::string>{{"op-1", "resolved"}}));
  }

  bool LogSays(std::string_view text) { return WaitForText(config::LogPath(), text, kWaitLimit); }

  std::unique_ptr<LanTerminal> terminal_;
  std::mutex mu_;
  bool holdTerminal_ = false;
};

TEST_F(CrashE2E, KilledAsTheOperationArrivesBeforeItsRowItIsChargedAtTheNextHandOut) {
  // A first run creates the journal; then the test takes its write lock, so that the next run can
  // read it and start but cannot record the operation handed to it on its first payment poll.
  auto first = StartRunning();
  ASSERT_TRUE(first);
  Stop(first);
  const std::size_t polls = service_.Requests(kNextOperation).size();
  std::optional<JournalFile> lock(std::in_place, JournalPath(), true);
  ASSERT_TRUE(lock->Exec("BEGIN IMMEDIATE"));
  service_.QueueOperation(Operation("op-1", 500));
  auto agent = StartRunning();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(service_.WaitFor(kNextOperation, polls + 1, kWaitLimit));
  Kill(agent);
  lock->Exec("ROLLBACK");
  lock.reset();
  EXPECT_TRUE(Journal().empty());
  EXPECT_TRUE(terminal_->Requests().empty());

  RestartAndHandOutAgain();
  ExpectTheThreeProofs(1, "approved 0 31337");
}

TEST_F(CrashE2E, KilledAfterTheRowIsReceivedItIsChargedAtTheNextHandOut) {
  // A fault of the test's own in the database stops the payment right after its row was written:
  // the mark that would let the terminal be asked fails.
  auto agent = RunUntil(
      [&] {
        JournalFile(JournalPath(), true)
            .Exec(
                "CREATE TRIGGER hold BEFORE UPDATE OF status ON payment_agent_journal "
                "WHEN NEW.status = 'pay_started' BEGIN SELECT RAISE(ABORT, 'held by the test'); END");
      },
      [&] { return LogSays("payment op-1 mark pay_started: "); });
  ASSERT_TRUE(agent);
  Kill(agent);
  JournalFile(JournalPath(), true).Exec("DROP TRIGGER hold");
  EXPECT_EQ(Journal(), (std::map<std::string, std::string>{{"op-1", "received"}}));
  EXPECT_TRUE(terminal_->Requests().empty());
  EXPECT_TRUE(Reports("op-1").empty());

  RestartAndHandOutAgain();
  ExpectTheThreeProofs(1, "approved 0 31337");
}

TEST_F(CrashE2E, KilledWhileTheTerminalWorksItIsReportedUnknownAndNeverChargedAgain) {
  HoldTerminal(true);
  auto agent = RunUntil(nullptr, [&] { return terminal_->WaitForRequests(1); });
  ASSERT_TRUE(agent);
  Kill(agent);
  EXPECT_EQ(Journal(), (std::map<std::string, std::string>{{"op-1", "pay_started"}}));
  EXPECT_TRUE(Reports("op-1").empty());

  RestartAndHandOutAgain();
  ExpectTheThreeProofs(1, "unknown RESTART_AFTER_PAY_STARTED ");
  EXPECT_EQ(Reports("op-1").size(), 1u);
  EXPECT_EQ(service_.Requests(ResultRoute("op-1")).front().Json(), (Json{{"attempt_id", "att-op-1"},
                                                                         {"status", "unknown"},
                                                                         {"result_code", "RESTART_AFTER_PAY_STARTED"},
                                                                         {"pay_started", true}}));
}

TEST_F(CrashE2E, KilledAfterTheOutcomeIsStoredBeforeTheReportTheStoredOutcomeIsReported) {
  // The service holds the report: the outcome is stored, the report has not got through.
  service_.Queue(ResultRoute("op-1"), Reply{.status = 200, .body = "{}", .delay = 120s});
  auto agent = RunUntil(nullptr, [&] { return service_.WaitFor(ResultRoute("op-1"), 1, kWaitLimit).has_value(); });
  ASSERT_TRUE(agent);
  Kill(agent);
  EXPECT_EQ(Journal(), (std::map<std::string, std::string>{{"op-1", "approved"}}));

  RestartAndHandOutAgain();
  ExpectTheThreeProofs(1, "approved 0 31337");
  EXPECT_EQ(Reports("op-1").size(), 2u);  // the one cut short, and the resent one
}

TEST_F(CrashE2E, KilledAfterTheReportBeforeItIsMarkedResolvedTheReportIsSentAgain) {
  // The service takes the report; a fault of the test's own keeps the row from becoming resolved.
  auto agent = RunUntil(
      [&] {
        JournalFile(JournalPath(), true)
            .Exec(
                "CREATE TRIGGER hold BEFORE UPDATE OF status ON payment_agent_journal "
                "WHEN NEW.status = 'resolved' BEGIN SELECT RAISE(ABORT, 'held by the test'); END");
      },
      [&] { return LogSays("payment op-1 mark resolved: "); });
  ASSERT_TRUE(agent);
  EXPECT_EQ(Reports("op-1"), std::vector<std::string>{"approved 0 31337"});
  Kill(agent);
  JournalFile(JournalPath(), true).Exec("DROP TRIGGER hold");
  EXPECT_EQ(Journal(), (std::map<std::string, std::string>{{"op-1", "approved"}}));

  RestartAndHandOutAgain();
  ExpectTheThreeProofs(1, "approved 0 31337");
  EXPECT_EQ(Reports("op-1").size(), 2u);
}

}  // namespace
}  // namespace orbika::e2e
