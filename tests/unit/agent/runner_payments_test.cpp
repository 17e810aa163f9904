// The payment runner's place in the agent loop: the journal opened and closed with the loop, the
// unreported outcomes resent at start, payments polled on every second idle turn, their outcomes in
// the status and the history, and card slips on the receipt printer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/runner.h"
#include "agent_fixture.h"
#include "base/version.h"
#include "config/dirs.h"
#include "payjournal/journal.h"
#include "render/escpos.h"
#include "tcp_sink.h"

namespace orbika::agent::testing {
namespace {

using json::Json;
using orbika::testing::TcpSink;
using ::testing::ElementsAre;

constexpr std::string_view kAnyResult = "/api/payment-agent/operations/";

Json Operation(std::string id, std::int64_t amount, std::int64_t terminalID = 0) {
  Json op = {{"id", id}, {"attempt_id", "att-" + id}, {"amount_cents", amount}, {"currency", "GEL"}};
  if (terminalID > 0) op["venue_payment_terminal_id"] = terminalID;
  return op;
}

// A terminal configured on this computer: a payment program that answers with `args` (see
// fake_pay_cli).
config::PaymentTerminalEntry ProgramTerminal(std::int64_t id, std::string args, bool slips) {
  return {.ID = id,
          .Provider = "cli",
          .CLIPath = ORBIKA_FAKE_PAY_CLI,
          .CLIArgs = std::move(args),
          .NoSlip = !slips,
          .Enabled = true};
}

// The result reports the service received, in order: operation id, status and result code.
std::vector<std::string> Reports(const FakeService& service) {
  std::vector<std::string> out;
  for (const auto& r : service.Requests()) {
    if (!r.path.starts_with(kAnyResult) || !r.path.ends_with("/result")) continue;
    const std::string id = r.path.substr(kAnyResult.size(), r.path.size() - kAnyResult.size() - 7);
    const Json body = r.Json();
    out.push_back(id + " " + body.value("status", "") + " " + body.value("result_code", ""));
  }
  return out;
}

std::string JournalStatus(std::string_view operationID) {
  auto journal = payjournal::Open(*config::Dir());
  if (!journal) return "journal: " + journal.error().Text();
  auto row = journal->Get(operationID);
  return row ? row->Status : row.error().Text();
}

class RunnerPaymentsTest : public AgentTest {
 protected:
  RunnerPaymentsTest() { home_.env().Unset("ORBIKA_PAY_DEV"); }
  void SetUp() override { service_.SetConfig(Settings(300, 2)); }
};

TEST_F(RunnerPaymentsTest, PaymentsArePolledOnEverySecondIdleTurnAndNeverWhileJobsKeepComing) {
  Pair();
  for (int id = 1; id <= 3; ++id) service_.QueueJob({{"id", id}, {"type", "receipt"}, {"document", Json::object()}});
  RunningAgent agent(runner(), clock_);

  // The three jobs, then the first idle turn waits without asking for a payment.
  ASSERT_TRUE(agent.AtWait(1));
  EXPECT_EQ(Count(service_, kNextJob), 4u);
  EXPECT_EQ(Count(service_, kNextOperation), 0u);
  std::vector<std::size_t> polls;
  for (int turn = 2; turn <= 5; ++turn) {
    ASSERT_TRUE(agent.Next());
    polls.push_back(Count(service_, kNextOperation));
  }
  EXPECT_THAT(polls, ElementsAre(1, 1, 2, 2));
  // No payment came, so every idle turn waited the poll interval.
  EXPECT_THAT(agent.Waits(), ElementsAre(2s, 2s, 2s, 2s, 2s));
  EXPECT_TRUE(agent.Stop().ok());
}

TEST_F(RunnerPaymentsTest, APaymentIsJournalledReportedAndShownAndTheNextTurnFollowsAtOnce) {
  home_.env().Set("ORBIKA_PAY_DEV", "Approved");
  Pair();
  service_.QueueOperation(Operation("op-1", 1250));
  RunningAgent agent(runner(), clock_);
  ASSERT_TRUE(agent.AtWait(1));
  EXPECT_EQ(runner().GetSnapshot().PaymentMode, "dev:approved");
  EXPECT_EQ(log_.count("agent " + std::string(Version()) + " started, server " + service_.URL() +
                       ", device #7, pay=dev:approved"),
            1u);

  // The second idle turn takes the payment; the turn after it polls at once and waits.
  ASSERT_TRUE(agent.Next());
  EXPECT_EQ(agent.Waits().size(), 2u);
  EXPECT_EQ(Count(service_, kNextJob), 3u);
  const auto report = service_.Requests("POST /api/payment-agent/operations/op-1/result");
  ASSERT_EQ(report.size(), 1u);
  const Json body = report.front().Json();
  EXPECT_EQ(body["attempt_id"], "att-op-1");
  EXPECT_EQ(body["status"], "approved");
  EXPECT_EQ(body["result_code"], "DEV_APPROVED");
  EXPECT_EQ(body["pay_started"], true);
  EXPECT_EQ(JournalStatus("op-1"), "resolved");
  EXPECT_EQ(log_.count("[pay-dev] dev Pay op=op-1 scenario=approved amount=1250 GEL"), 1u);

  const Snapshot snap = runner().GetSnapshot();
  ASSERT_TRUE(snap.LastPayment);
  EXPECT_EQ(snap.LastPayment->OperationID, "op-1");
  EXPECT_EQ(snap.LastPayment->Status, "approved");
  EXPECT_EQ(snap.LastPayment->AmountCents, 1250);
  EXPECT_EQ(snap.LastPayment->Currency, "GEL");
  EXPECT_EQ(snap.LastPayment->Message, "Dev adapter: approved");
  EXPECT_EQ(snap.LastPayment->At, clock_.Now());
  ASSERT_EQ(snap.Jobs.size(), 1u);
  EXPECT_EQ(snap.Jobs.front(),
            (HistoryItem{.OperationID = "op-1", .Type = "pay", .OK = true, .Status = "approved", .At = clock_.Now()}));
  EXPECT_TRUE(agent.Stop().ok());
}

// Slips follow the terminal that took the payment, not the primary one.
TEST_F(RunnerPaymentsTest, SlipsArePrintedOnTheReceiptPrinterForApprovedPaymentsOnly) {
  auto sink = TcpSink::Start();
  ASSERT_TRUE(sink.ok());
  const std::string printer = "tcp://" + (*sink)->address();
  Json settings = Settings(300, 2);
  settings["printer"] = printer;
  service_.SetConfig(settings);
  Pair([&](config::Config& c) {
    c.Printer = printer;
    c.PaymentTerminals = {ProgramTerminal(1, "--out DECLINED --exit 1", false),
                          ProgramTerminal(2, "--out APPROVED --out RRN=4242", true),
                          ProgramTerminal(3, "--out APPROVED --out RRN=5151", false)};
  });
  service_.QueueOperation(Operation("op-a", 500, 2));
  service_.QueueOperation(Operation("op-b", 700, 1));
  service_.QueueOperation(Operation("op-c", 900, 3));
  service_.QueueOperation(Operation("op-d", 900, 2));

  RunningAgent agent(runner(), clock_);
  ASSERT_TRUE(agent.AtWait(1));
  while (Reports(service_).size() < 4) ASSERT_TRUE(agent.Next());
  EXPECT_THAT(Reports(service_),
              ElementsAre("op-a approved 0", "op-b declined 1", "op-c approved 0", "op-d approved 0"));

  // The slips of op-a and op-d, one connection each; neither the declined op-b nor op-c, approved on
  // a terminal whose slips are off, printed one.
  ASSERT_TRUE((*sink)->WaitClosed(2));
  EXPECT_THAT((*sink)->Received(), ElementsAre(render::EncodeSlipESCPos("APPROVED\nRRN=4242"),
                                               render::EncodeSlipESCPos("APPROVED\nRRN=4242")));
  const Snapshot snap = runner().GetSnapshot();
  ASSERT_EQ(snap.Jobs.size(), 4u);
  EXPECT_EQ(snap.Jobs[2].OperationID, "op-b");
  EXPECT_FALSE(snap.Jobs[2].OK);
  EXPECT_EQ(snap.Jobs[2].Status, "declined");
  EXPECT_TRUE(snap.Jobs[0].OK);
  EXPECT_TRUE(agent.Stop().ok());
}

// A slow result endpoint must not keep the loop from heartbeating and printing after a restart.
TEST_F(RunnerPaymentsTest, OutcomesLeftUnreportedAreResentWithoutHoldingUpTheLoop) {
  Pair();
  {
    auto journal = payjournal::Open(*config::Dir());
    ASSERT_TRUE(journal.ok());
    for (const char* id : {"op-8", "op-9"}) {
      ASSERT_TRUE(journal->EnsureReceived(id, std::string("att-") + id).ok());
      ASSERT_TRUE(journal->MarkPayStarted(id).ok());
    }
    ASSERT_TRUE(
        journal
            ->SaveResult("op-9", "declined", "RRN9",
                         R"({"attempt_id":"att-op-9","status":"declined","result_code":"1","pay_started":true})", "")
            .ok());
  }
  for (const char* id : {"op-8", "op-9"}) {
    service_.Stick(fmt::format("POST {}{}/result", kAnyResult, id), {.body = "{}", .delay = 1h});
  }
  service_.QueueJob({{"id", 1}, {"type", "receipt"}, {"document", Json::object()}});
  RunningAgent agent(runner(), clock_);
  ASSERT_TRUE(agent.AtWait(1));
  // The heartbeat and the job went ahead while the first report still waits for its answer.
  EXPECT_EQ(Count(service_, kHeartbeat), 1u);
  EXPECT_EQ(Count(service_, "POST /api/print-agent/jobs/1/ack"), 1u);
  EXPECT_EQ(JournalStatus("op-8"), "unknown");

  service_.ClearScripts();
  service_.EndDelays();
  ASSERT_TRUE(service_.WaitFor(fmt::format("POST {}op-9/result", kAnyResult)).has_value());
  EXPECT_TRUE(agent.Stop().ok());  // a report that has begun is finished before the loop ends
  EXPECT_THAT(Reports(service_),
              ::testing::UnorderedElementsAre("op-8 unknown RESTART_AFTER_PAY_STARTED", "op-9 declined 1"));
  EXPECT_EQ(JournalStatus("op-8"), "resolved");
  EXPECT_EQ(JournalStatus("op-9"), "resolved");
  // Resent outcomes are not news: the status and the history stay as they were.
  EXPECT_FALSE(runner().GetSnapshot().LastPayment);
}

TEST_F(RunnerPaymentsTest, AJournalThatCannotBeOpenedKeepsTheAgentFromStarting) {
  Pair();
  std::filesystem::create_directories(*config::Dir() / payjournal::kFileName / "in-the-way");
  const Status status = runner().Run(Guarded());
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().Text(), ::testing::StartsWith("payment journal: "));
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_FALSE(runner().GetSnapshot().Running);
  EXPECT_EQ(changes_, 0);
}

TEST_F(RunnerPaymentsTest, ThePaymentModeFollowsTheConfigurationAtEveryHeartbeat) {
  Pair([](config::Config& c) { c.PayDevScenario = "declined"; });
  RunningAgent agent(runner(), clock_);
  ASSERT_TRUE(agent.AtWait(1));
  EXPECT_EQ(runner().GetSnapshot().PaymentMode, "dev:declined");

  ASSERT_TRUE(config::Update([](config::Config& c) {
                c.PayDevScenario.clear();
                c.PaymentTerminals = {
                    {.Provider = "lan_ecr", .Transport = "lan", .Address = "10.0.0.9", .Enabled = true}};
                c.SyncPrimaryPayFromTerminals();
              }).second.ok());
  runner().Wake();
  ASSERT_TRUE(service_.WaitFor(kHeartbeat, 2));
  ASSERT_TRUE(agent.AtWait(2));
  EXPECT_EQ(runner().GetSnapshot().PaymentMode, "ecr:lan_ecr");
  EXPECT_TRUE(agent.Stop().ok());
}

}  // namespace
}  // namespace orbika::agent::testing
