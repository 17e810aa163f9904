/*
 * Drives a payment runner through hand-outs, restarts and locked journals, against a scripted
 * service, a scripted terminal and a fake clock. A test queues an operation, calls ProcessNext,
 * then compares the traces it left: the journal row, the report bodies the service received, the
 * emitted statuses, the slips and the log. The rule the tests keep coming back to is that an
 * operation is paid at most once: after its row says the payment started, a later hand-out may ask
 * for the status or resend what is stored, but not pay. An accepted report turns the row to
 * resolved, so tests that need to see the stored outcome make the service refuse the report.
 */
#include "payment/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "config/config.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "log_lines.h"
#include "payjournal/journal.h"
#include "payment/report.h"
#include "payjournal/sqlite.h"
#include "payment/stub.h"
#include "temp_home.h"

namespace orbika::payment {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::FakeService;
using testing::Reply;

// Stands in for a payment terminal: answers from a script and counts every call.
class CountingTerminal final : public Adapter {
 public:
  Outcome GetStatus(const Context&, const Request& request) override {
    ++statusChecks;
    requests.push_back(request);
    return statusAnswer;
  }
  Outcome Pay(const Context&, const Request& request) override {
    ++pays;
    requests.push_back(request);
    // The hook runs after the call is counted and before the answer is returned. At that moment
    // the start is already in the journal but the outcome is not, which is where tests take the
    // journal's lock or hand the operation out a second time.
    if (duringPay) duringPay();
    return payAnswer;
  }

  // Left alone, a payment is approved and a status check finds nothing out.
  Outcome payAnswer{TerminalResult{.Status = "approved"}};
  Outcome statusAnswer{TerminalResult{.Status = "unknown", .ResultCode = "NO_STATUS"}};
  std::function<void()> duringPay;
  int pays = 0;
  int statusChecks = 0;
  // Holds the requests of Pay and GetStatus together in call order, so an index matches a payment
  // only while no status check has come before it.
  std::vector<Request> requests;
};

// What the runner told the agent's status.
struct Emitted {
  std::string operationID, status;
  std::int64_t amountCents;
  std::string currency, message;
  WallTime at;
  // Lets a test compare the whole list of emitted statuses, times included, in one check.
  bool operator==(const Emitted&) const = default;
};

// The attempt id follows from the id: "op-1" gives "att-op-1". Keys in extra replace the defaults
// or are added to them, so an amount_cents of nullptr sends an explicit null in place of 1250 and
// does not drop the key.
Json Operation(std::string id, Json extra = Json::object()) {
  Json op = {
      {"id", id},          {"attempt_id", "att-" + id}, {"order_id", 7}, {"status", "pending"}, {"amount_cents", 1250},
      {"currency", "GEL"}, {"provider", "bog"}};
  for (auto& [key, value] : extra.items()) op[key] = value;
  return op;
}

// The same string is the key for scripting the service's reply to a report and for looking up the
// reports it received.
std::string ResultRoute(std::string_view id) { return fmt::format("POST /api/payment-agent/operations/{}/result", id); }

class RunnerTest : public ::testing::Test {
 protected:
  // A simulator setting inherited from the real environment would win over the configured
  // terminals, so it is removed before a test builds its runner.
  RunnerTest() { home.env().Unset("ORBIKA_PAY_DEV"); }

  // Each call opens the same file in the temporary home, so a second journal sees the rows of the
  // first, as another process would. The busy timeout is how long an access waits for someone
  // else's lock. Tests that hold the lock pass 50ms, so the failure they expect comes quickly
  // instead of after five seconds.
  payjournal::Journal OpenJournal(std::chrono::milliseconds busyTimeout = 5000ms) {
    auto j = payjournal::Open(home.path() / "journal", {.clock = &clock, .busyTimeout = busyTimeout});
    EXPECT_TRUE(j.ok());
    return std::move(*j);
  }

  // A runner as the agent builds it, with its log, status and slip printer recorded here. Without a
  // fixed adapter it routes each operation through config.json.
  std::unique_ptr<Runner> NewRunner(std::shared_ptr<Adapter> adapter, payjournal::Journal* on = nullptr) {
    // The callbacks write into the fixture through this, so a runner has to end before the fixture
    // does. The tests keep it in a local variable or a temporary.
    Runner::Options options{
        .adapter = std::move(adapter),
        .logger = log.logger(clock),
        .onResult =
            [this](std::string id, std::string status, std::int64_t amount, std::string currency, std::string message,
                   WallTime at) {
              emitted.push_back({id, status, amount, currency, message, at});
            },
        .printSlip =
            [this](std::string_view text) {
              // The text is recorded even when slipStatus is an error, so a test can tell a print
              // that failed from one that was not tried.
              slips.emplace_back(text);
              return slipStatus;
            },
        .clock = &clock};
    // A test passes its own journal to give the runner a short busy timeout or to set a second
    // runner beside the first; otherwise the fixture's journal is used.
    return std::make_unique<Runner>(Client(), on != nullptr ? *on : journal, std::move(options));
  }

  api::Client Client() const { return api::Client::New(service.URL(), std::string(FakeService::kToken), "test"); }

  // Reads through the fixture's journal even when the runner works on another one. A missing row
  // fails the test but still gives an empty entry, so the checks that follow show mismatches
  // instead of reading a value that is not there.
  payjournal::Entry Row(std::string_view id) {
    auto e = journal.Get(id);
    EXPECT_TRUE(e.ok()) << id;
    return e.ok() ? *e : payjournal::Entry{};
  }

  // Reports that the service refused are included: two answered with 500 and one accepted give
  // three entries.
  std::vector<Json> Reports(std::string_view id) const {
    std::vector<Json> out;
    for (const auto& r : service.Requests(ResultRoute(id))) out.push_back(r.Json());
    return out;
  }

  // Compares whole lines, so a fragment of a longer message does not match.
  bool Logged(std::string_view line) const {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The order of these members matters. OpenJournal uses home and clock, so both have to be built
  // before journal, and since members are destroyed in reverse, the journal goes before the
  // directory that holds its file.
  testing::TempHome home;
  testing::FakeClock clock;
  FakeService service;
  payjournal::Journal journal = OpenJournal();
  std::shared_ptr<CountingTerminal> terminal = std::make_shared<CountingTerminal>();
  testing::LogLines log;
  std::vector<Emitted> emitted;
  std::vector<std::string> slips;
  // A default Status means success, so printing works until a test puts an error here.
  Status slipStatus;
};

// The plain path from end to end, where one hand-out is carried through payment, storing, printing
// and reporting within a single ProcessNext call.
TEST_F(RunnerTest, AnApprovedPaymentIsChargedOnceStoredPrintedAndReported) {
  terminal->payAnswer = {TerminalResult{.Status = "approved",
                                        .ProviderTransactionID = "RRN1",
                                        .ProviderReference = "P",
                                        .TerminalReference = "T",
                                        .ResultCode = "00",
                                        .ResultMessage = "approved 1250 GEL",
                                        .SlipText = "SLIP\n"}};
  service.QueueOperation(Operation("op-1"));
  auto runner = NewRunner(terminal);
  EXPECT_TRUE(runner->ProcessNext(Context::Background()));

  ASSERT_EQ(terminal->pays, 1);
  EXPECT_EQ(terminal->requests[0].OperationID, "op-1");
  EXPECT_EQ(terminal->requests[0].AttemptID, "att-op-1");
  EXPECT_EQ(terminal->requests[0].AmountCents, 1250);
  EXPECT_EQ(terminal->requests[0].Currency, "GEL");
  EXPECT_EQ(terminal->requests[0].Provider, "bog");
  const auto reports = service.Requests(ResultRoute("op-1"));
  ASSERT_EQ(reports.size(), 1u);
  // Compared as raw text and not as parsed JSON, so a changed key order or an extra key fails
  // here.
  EXPECT_EQ(reports[0].body,
            R"({"attempt_id":"att-op-1","status":"approved","provider_transaction_id":"RRN1","provider_reference":"P",)"
            R"("terminal_reference":"T","result_code":"00","result_message":"approved 1250 GEL","pay_started":true})");
  EXPECT_EQ(Row("op-1").Status, payjournal::kResolved);
  EXPECT_TRUE(Row("op-1").PayStartedAt.has_value());
  EXPECT_EQ(slips, std::vector<std::string>{"SLIP\n"});
  // The time can be compared exactly because the fake clock has not moved since the payment.
  EXPECT_EQ(emitted, (std::vector<Emitted>{{"op-1", "approved", 1250, "GEL", "approved 1250 GEL", clock.Now()}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});

  // Nothing more to hand out.
  EXPECT_FALSE(runner->ProcessNext(Context::Background()));
}

// Whatever a terminal answers is stored, reported and shown as one of the three outcomes.
TEST_F(RunnerTest, TerminalAnswersAreNormalisedBeforeTheyAreStoredAndReported) {
  struct Case {
    std::string name;
    Outcome answer;
    // The first three are what the report has to carry, while lastError is what the journal row
    // has to hold.
    std::string status, code, message, lastError;
    // Says whether the printer was called, not whether it succeeded.
    bool printed = false;
    Status printer;
    // Lines expected besides the one for the refused report, with {} where the operation id goes.
    std::vector<std::string> log;
  };
  const Error boom = Error::New("terminal unreachable");
  // A slip is printed only if the final status is approved and the text is more than white space.
  // Statuses match exactly, so "APPROVED" becomes unknown. An error beside the answer outweighs
  // it: the last case claims approval together with ErrNotConfigured, and is reported unknown with
  // no slip. With an error and no status, the terminal's code "dropped" gives way to PAY_ERROR.
  // That error is logged, while the two cases with a terminal that is not configured add no log
  // line.
  const std::vector<Case> cases = {
      {"approved with slip",
       {TerminalResult{.Status = "approved", .ResultCode = "0", .SlipText = "S"}},
       "approved",
       "0",
       "",
       "",
       true},
      {"approved, blank slip",
       {TerminalResult{.Status = "approved", .ResultCode = "0", .SlipText = " \n\t"}},
       "approved",
       "0",
       "",
       "",
       false},
      {"slip printer fails",
       {TerminalResult{.Status = "approved", .SlipText = "S"}},
       "approved",
       "",
       "",
       "",
       true,
       Error::New("no receipt printer"),
       {"payment slip print: no receipt printer"}},
      {"declined with slip",
       {TerminalResult{.Status = "declined", .ResultCode = "1", .SlipText = "S"}},
       "declined",
       "1",
       "",
       "",
       false},
      {"status outside the vocabulary",
       {TerminalResult{.Status = "APPROVED", .ResultCode = "X", .ResultMessage = "M"}},
       "unknown",
       "X",
       "M",
       "",
       false},
      {"no status, an error",
       {TerminalResult{.ResultCode = "dropped"}, boom},
       "unknown",
       "PAY_ERROR",
       "payment result unknown",
       "terminal unreachable",
       false,
       Ok(),
       {"payment {} pay: terminal unreachable"}},
      {"no terminal configured", StubAdapter().Pay(Context::Background(), {}), "unknown", "ADAPTER_NOT_CONFIGURED",
       "Payment terminal (ECR) is not connected", "payment adapter not configured", false},
      {"not configured yet claims approval",
       {TerminalResult{.Status = "approved", .ResultCode = "NO_CLI", .SlipText = "S"}, ErrNotConfigured()},
       "unknown",
       "NO_CLI",
       "",
       "payment adapter not configured",
       false},
  };
  auto runner = NewRunner(terminal);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("op-{}", i);
    terminal->payAnswer = c.answer;
    slipStatus = c.printer;
    // One runner serves all cases, so the slips and log of the previous one are cleared. The
    // emitted list keeps growing, which is why only its last entry is read below.
    slips.clear();
    log.clear();
    // Scripted before the hand-out, because the runner sends the report within the same
    // ProcessNext call.
    service.Queue(ResultRoute(id), Reply::Json(500, Json::object()));
    service.QueueOperation(Operation(id));
    ASSERT_TRUE(runner->ProcessNext(Context::Background()));

    const auto reports = Reports(id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["status"], c.status);
    EXPECT_EQ(reports[0].value("result_code", ""), c.code);
    EXPECT_EQ(reports[0].value("result_message", ""), c.message);
    EXPECT_EQ(reports[0]["pay_started"], true);
    EXPECT_EQ(emitted.back().status, c.status);
    EXPECT_EQ(slips.size(), c.printed ? 1u : 0u);
    std::vector<std::string> wantLog = {fmt::format("payment {} report: server error 500", id)};
    // The pattern comes from the table at run time, hence fmt::runtime. For case 5, "payment {}
    // pay: terminal unreachable" becomes "payment op-5 pay: terminal unreachable".
    for (const auto& line : c.log) wantLog.push_back(fmt::format(fmt::runtime(line), id));
    // Sorting both lists leaves the order of the lines open, while a missing, extra or repeated
    // line still fails.
    std::sort(wantLog.begin(), wantLog.end());
    auto logged = log.lines();
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, wantLog);
    // The report was refused, so the row keeps the outcome and the terminal's error text.
    EXPECT_EQ(Row(id).Status, c.status);
    EXPECT_EQ(Row(id).LastError, c.lastError);
  }
  EXPECT_EQ(terminal->pays, static_cast<int>(cases.size()));
}

// Each 500 leaves the row approved instead of resolved, and that is what tells the next hand-out
// to resend the report and not to pay. Two refused hand-outs and the accepted resend after the
// restart make three equal reports, against one payment, one slip and one emitted status.
TEST_F(RunnerTest, ARefusedReportIsResentAtEveryHandOutAndAtTheNextStartWithoutChargingAgain) {
  terminal->payAnswer = {TerminalResult{.Status = "approved", .ProviderTransactionID = "RRN1", .SlipText = "S"}};
  auto runner = NewRunner(terminal);
  for (int handOut = 0; handOut < 2; ++handOut) {
    service.Queue(ResultRoute("op-1"), Reply::Json(500, {{"message", "busy"}}));
    service.QueueOperation(Operation("op-1"));
    EXPECT_TRUE(runner->ProcessNext(Context::Background()));
    EXPECT_EQ(Row("op-1").Status, payjournal::kApproved);
  }
  EXPECT_TRUE(Logged("payment op-1 report: server error 500: busy"));

  // The agent restarts: a new runner on a newly opened journal resends the stored report.
  runner.reset();
  // The runner was ended first because it works on this journal, which is now closed and opened
  // again from the same file.
  ASSERT_TRUE(journal.Close().ok());
  journal = OpenJournal();
  NewRunner(terminal)->Recover(Context::Background());  // an ending runner waits for its resending
  EXPECT_EQ(Row("op-1").Status, payjournal::kResolved);
  runner = NewRunner(terminal);

  // Handed out once more, a resolved operation is left alone.
  service.QueueOperation(Operation("op-1"));
  EXPECT_TRUE(runner->ProcessNext(Context::Background()));

  EXPECT_EQ(terminal->pays, 1);
  // The stored outcome is enough for the resends, so the terminal is not even asked for the
  // status.
  EXPECT_EQ(terminal->statusChecks, 0);
  EXPECT_EQ(slips.size(), 1u);
  EXPECT_EQ(emitted.size(), 1u);
  const auto reports = Reports("op-1");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1], reports[0]);
  EXPECT_EQ(reports[2], reports[0]);
  EXPECT_EQ(reports[0]["provider_transaction_id"], "RRN1");
}

// Every state a crash can leave a row in, and what the next start does with it. The terminal is
// never asked anything.
TEST_F(RunnerTest, RecoverResendsWhatTheJournalHoldsAndNeverAsksTheTerminal) {
  const api::PaymentResultPayload stored{.AttemptID = "att-a",
                                         .Status = "approved",
                                         .ProviderTransactionID = "R9",
                                         .ResultCode = "00",
                                         .PayStarted = true};
  // Writes one column through a separate SQLite connection, past the journal's own methods, to
  // make rows those methods are not asked to make here. The column name is formatted into the text
  // because an SQL parameter can stand only for a value; the value and the id are bound.
  const auto setColumn = [&](std::string_view id, std::string_view column, std::string_view value) {
    auto raw = payjournal::sqlite::Connection::Open(home.path() / "journal" / std::string(payjournal::kFileName));
    ASSERT_TRUE(raw.ok());
    auto stmt = payjournal::sqlite::Statement::Prepare(
        *raw, fmt::format("UPDATE payment_agent_journal SET {} = ? WHERE operation_id = ?", column));
    ASSERT_TRUE(stmt.ok() && stmt->BindAll(value, id).ok() && stmt->Run().ok());
  };
  struct Case {
    std::string id;
    // Brings the row into the state to recover from. It gets the case's id, from which the attempt
    // id is built as well.
    std::function<void(const std::string&)> crashLeft;
    std::optional<Json> report;  // none: nothing is sent
    std::string_view statusAfter;
  };
  const auto received = [&](const std::string& id) { ASSERT_TRUE(journal.EnsureReceived(id, "att-" + id).ok()); };
  const auto started = [&](const std::string& id) {
    received(id);
    ASSERT_TRUE(*journal.MarkPayStarted(id));
  };
  // A row that was only received was not charged, so nothing is sent and it stays open for a
  // normal payment. A started row without an outcome is reported as unknown with a restart code.
  // "bare" has a final status but no payload, so its report is built from the row's columns.
  // "damaged" has a payload that cannot be decoded: nothing is sent in its place, and the row
  // stays unknown.
  const std::vector<Case> cases = {
      {"received", received, std::nullopt, payjournal::kReceived},
      {"started", started,
       Json{{"attempt_id", "att-started"},
            {"status", "unknown"},
            {"result_code", "RESTART_AFTER_PAY_STARTED"},
            {"pay_started", true}},
       payjournal::kResolved},
      {"stored",
       [&](const std::string& id) {
         started(id);
         // The payload says att-a while the row was received as att-stored, so a report with att-a
         // can only have come from the stored payload.
         ASSERT_TRUE(journal.SaveResult(id, "approved", "R9", EncodeReport(stored), "").ok());
       },
       api::ToJson(stored), payjournal::kResolved},
      {"bare",
       [&](const std::string& id) {
         started(id);
         setColumn(id, "status", "declined");
         setColumn(id, "provider_transaction_id", "R7");
       },
       Json{{"attempt_id", "att-bare"},
            {"status", "declined"},
            {"provider_transaction_id", "R7"},
            {"pay_started", true}},
       payjournal::kResolved},
      {"damaged",
       [&](const std::string& id) {
         started(id);
         // Saved whole first and spoilt afterwards, so the row has a regular outcome status and
         // only its payload is unreadable.
         ASSERT_TRUE(journal.SaveResult(id, "unknown", "", EncodeReport(stored), "").ok());
         setColumn(id, "result_payload", "{not json");
       },
       std::nullopt, payjournal::kUnknown},
      {"resolved",
       [&](const std::string& id) {
         started(id);
         ASSERT_TRUE(journal.MarkResolved(id).ok());
       },
       std::nullopt, payjournal::kResolved},
  };
  for (const Case& c : cases) {
    c.crashLeft(c.id);
    // Puts a second of fake time between the rows, so that their times differ.
    clock.Sleep(Context::Background(), 1s);
  }
  auto runner = NewRunner(terminal);

  // A start that is already stopping resends nothing.
  auto [stopped, stop] = WithCancel(Context::Background());
  stop();
  runner->Recover(stopped);
  EXPECT_TRUE(service.Requests().empty());

  runner->Recover(Context::Background());
  runner.reset();  // waits for the resending
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto reports = Reports(c.id);
    if (c.report) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0], *c.report);
    } else {
      EXPECT_TRUE(reports.empty());
    }
    EXPECT_EQ(Row(c.id).Status, c.statusAfter);
  }
  // The expected reason is taken from the decoder's own error for the same input, so the check
  // does not depend on its wording.
  EXPECT_TRUE(Logged("payment damaged bad stored payload: " +
                     std::string(DecodeReport("{not json").error().Text())));
  EXPECT_EQ(terminal->pays + terminal->statusChecks, 0);
  // Recovery resends and does no more: even the approved outcome prints no slip and emits no
  // status.
  EXPECT_TRUE(slips.empty());
  EXPECT_TRUE(emitted.empty());
}

// The resend is answered with 503, which leaves the row as recovery stored it before sending. An
// accepted report would have turned it to resolved and hidden that step.
TEST_F(RunnerTest, AnOutcomeLostAtARestartIsStoredAsUnknownWithTheRecoveryNote) {
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  ASSERT_TRUE(*journal.MarkPayStarted("op-1"));
  service.Queue(ResultRoute("op-1"), Reply::Json(503, Json::object()));
  NewRunner(terminal)->Recover(Context::Background());
  const payjournal::Entry row = Row("op-1");
  EXPECT_EQ(row.Status, payjournal::kUnknown);
  EXPECT_EQ(row.LastError, "restarted after pay_started");
  EXPECT_EQ(terminal->pays, 0);
}

// The terminal was asked and its answer never reached the journal, and the service hands the
// operation out again while the agent runs: the terminal is asked for the status once, never to pay.
TEST_F(RunnerTest, AHandOutWhilePayStartedAsksTheTerminalOnceForTheStatus) {
  struct Case {
    std::string name;
    Outcome answer;
    std::string status, code, lastError;
    bool printed;
  };
  // An odd status becomes unknown but keeps the terminal's code S2. Without a status, S3 gives way
  // to RECOVER_UNKNOWN, and an error has the same effect even beside a claimed approval, with its
  // text kept in the row. An approval learned this way still prints its slip.
  const std::vector<Case> cases = {
      {"approved",
       {TerminalResult{.Status = "approved", .ResultCode = "S0", .SlipText = "S"}},
       "approved",
       "S0",
       "",
       true},
      {"declined", {TerminalResult{.Status = "declined", .ResultCode = "S1"}}, "declined", "S1", "", false},
      {"odd status", {TerminalResult{.Status = "pending", .ResultCode = "S2"}}, "unknown", "S2", "", false},
      {"no status", {TerminalResult{.ResultCode = "S3"}}, "unknown", "RECOVER_UNKNOWN", "", false},
      {"error",
       {TerminalResult{.Status = "approved"}, Error::New("gone")},
       "unknown",
       "RECOVER_UNKNOWN",
       "gone",
       false},
  };
  auto runner = NewRunner(terminal);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("op-{}", i);
    ASSERT_TRUE(journal.EnsureReceived(id, "att-" + id).ok());
    // Marked through the journal directly, which leaves the row just as a runner does between
    // asking the terminal and storing its answer.
    ASSERT_TRUE(*journal.MarkPayStarted(id));
    terminal->statusAnswer = c.answer;
    slips.clear();
    service.Queue(ResultRoute(id), Reply::Json(500, Json::object()));  // keep the row to read it
    service.QueueOperation(Operation(id));
    ASSERT_TRUE(runner->ProcessNext(Context::Background()));

    // The counter runs on across the cases, so after the third one, with i at 2, it has to be 3:
    // one check for each hand-out.
    EXPECT_EQ(terminal->statusChecks, static_cast<int>(i) + 1);
    const auto reports = Reports(id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["status"], c.status);
    EXPECT_EQ(reports[0]["result_code"], c.code);
    EXPECT_EQ(Row(id).Status, c.status);
    EXPECT_EQ(Row(id).LastError, c.lastError);
    EXPECT_EQ(slips.size(), c.printed ? 1u : 0u);
  }
  EXPECT_EQ(terminal->pays, 0);
}

// Another runner on the same journal file (as a second agent would be) is handed the operation
// while the first one's terminal is charging it: the second asks for the status, never to pay.
TEST_F(RunnerTest, AnOperationHandedOutDuringItsPaymentIsNotChargedAgain) {
  payjournal::Journal otherJournal = OpenJournal();
  auto otherTerminal = std::make_shared<CountingTerminal>();
  // Declared after its journal, so that it is destroyed before the journal it works on.
  auto other = NewRunner(otherTerminal, &otherJournal);
  // The second hand-out takes place inside the first terminal's Pay, when the first runner has
  // already marked the start. The second runner learns of it only through the shared file, as the
  // two have no state in common in memory.
  terminal->duringPay = [&] {
    service.QueueOperation(Operation("op-1"));
    EXPECT_TRUE(other->ProcessNext(Context::Background()));
  };
  service.QueueOperation(Operation("op-1"));
  EXPECT_TRUE(NewRunner(terminal)->ProcessNext(Context::Background()));

  // The sum is what counts: one charge across both terminals. The status check shows that the
  // second runner did take the operation up and did not just skip it.
  EXPECT_EQ(terminal->pays + otherTerminal->pays, 1);
  EXPECT_EQ(otherTerminal->statusChecks, 1);
}

// The journal cannot take the terminal's answer (another process holds it past the busy timeout):
// the answer is kept, nothing is reported or printed yet, a hand-out meanwhile asks the terminal
// nothing, and the next turn after the lock is gone stores and reports the real outcome.
TEST_F(RunnerTest, AnOutcomeTheJournalCannotStoreIsKeptAndStoredOnALaterTurn) {
  payjournal::Journal shortWait = OpenJournal(50ms);
  // A plain SQLite connection to the same file plays the other process.
  auto holder = payjournal::sqlite::Connection::Open(home.path() / "journal" / std::string(payjournal::kFileName));
  ASSERT_TRUE(holder.ok());
  terminal->payAnswer = {TerminalResult{.Status = "approved", .ProviderTransactionID = "RRN1", .SlipText = "S"}};
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. Taken
  // inside Pay, it lets the start mark through and blocks the saving of the answer that follows.
  terminal->duringPay = [&] { ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE").ok()); };
  auto runner = NewRunner(terminal, &shortWait);
  service.QueueOperation(Operation("op-1"));
  EXPECT_TRUE(runner->ProcessNext(Context::Background()));
  EXPECT_TRUE(Logged("payment op-1 save result: database is locked"));
  // This lock keeps out other writers but not readers, so the row can still be read while it is
  // held.
  EXPECT_EQ(Row("op-1").Status, payjournal::kPayStarted);
  EXPECT_TRUE(Reports("op-1").empty());
  EXPECT_TRUE(slips.empty());

  service.QueueOperation(Operation("op-1"));
  EXPECT_TRUE(runner->ProcessNext(Context::Background()));
  // A row with a started payment would otherwise lead to a status check; the outcome the runner
  // still holds comes first.
  EXPECT_EQ(terminal->statusChecks, 0);
  EXPECT_TRUE(Reports("op-1").empty());

  ASSERT_TRUE(holder->Exec("ROLLBACK").ok());
  // False because no operation was queued. The kept outcome is stored, printed and reported on
  // this turn all the same, so the result speaks of the hand-out and not of the work done.
  EXPECT_FALSE(runner->ProcessNext(Context::Background()));
  EXPECT_EQ(Row("op-1").Status, payjournal::kResolved);
  ASSERT_EQ(Reports("op-1").size(), 1u);
  EXPECT_EQ(Reports("op-1")[0]["status"], "approved");
  // The terminal's own transaction id shows that its real answer survived, and was not replaced by
  // an unknown outcome.
  EXPECT_EQ(Reports("op-1")[0]["provider_transaction_id"], "RRN1");
  EXPECT_EQ(slips.size(), 1u);
  EXPECT_EQ(emitted.size(), 1u);
  EXPECT_EQ(terminal->pays, 1);
}

// A journal that cannot record the operation, or its start, keeps the terminal out of it.
TEST_F(RunnerTest, NoTerminalIsAskedWhileTheJournalCannotRecordTheStart) {
  payjournal::Journal shortWait = OpenJournal(50ms);
  auto holder = payjournal::sqlite::Connection::Open(home.path() / "journal" / std::string(payjournal::kFileName));
  ASSERT_TRUE(holder.ok());
  auto runner = NewRunner(terminal, &shortWait);
  // Locked before the hand-out, so already the first step, recording the operation, fails.
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE").ok());
  service.QueueOperation(Operation("op-1"));
  EXPECT_TRUE(runner->ProcessNext(Context::Background()));
  EXPECT_TRUE(Logged("payment op-1 journal: database is locked"));

  ASSERT_TRUE(holder->Exec("ROLLBACK").ok());
  // With the row in place, the runner gets past that first step under the lock, and the failure
  // moves on to marking the start.
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-op-1").ok());
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE").ok());
  service.QueueOperation(Operation("op-1"));
  EXPECT_TRUE(runner->ProcessNext(Context::Background()));
  EXPECT_TRUE(Logged("payment op-1 mark pay_started: database is locked"));
  // The failed mark left the row as it was. That is why the last hand-out, with the lock gone, may
  // pay normally instead of asking for the status.
  EXPECT_EQ(Row("op-1").Status, payjournal::kReceived);
  EXPECT_EQ(terminal->pays, 0);

  ASSERT_TRUE(holder->Exec("ROLLBACK").ok());
  service.QueueOperation(Operation("op-1"));
  EXPECT_TRUE(runner->ProcessNext(Context::Background()));
  EXPECT_EQ(terminal->pays, 1);
  EXPECT_EQ(Row("op-1").Status, payjournal::kResolved);
}

TEST_F(RunnerTest, PollFailuresAreLoggedAndHandleNothing) {
  struct Case {
    Reply reply;
    std::string log;
  };
  // An empty log text means that nothing may be logged: a 204 and a null operation are both the
  // ordinary answer when there is no work. A failing service is logged with its message, and a 429
  // has a line of its own.
  const std::vector<Case> cases = {
      {Reply::Json(429, Json::object()), "payment poll rate-limited"},
      {Reply::Json(500, {{"message", "down"}}), "payment poll: server error 500: down"},
      {Reply::Empty(204), ""},
      {Reply::Json(200, {{"operation", nullptr}}), ""},
  };
  auto runner = NewRunner(terminal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    log.clear();
    service.Queue("GET /api/payment-agent/operations/next", c.reply);
    EXPECT_FALSE(runner->ProcessNext(Context::Background()));
    EXPECT_EQ(log.lines(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  EXPECT_EQ(terminal->pays, 0);
}

// Without a fixed adapter every operation is paid on the configured terminal with its
// venue_payment_terminal_id, else with its terminal record's id, else on the first one. What the
// record itself says never chooses a program. The terminals here are external programs that do not
// exist, so the report's message names the program that would have been run.
TEST_F(RunnerTest, OperationsArePaidOnTheConfiguredTerminalTheyName) {
  config::Config cfg;
  // Terminal 7 is disabled, yet the cases below expect an operation that names it to be paid
  // there: the flag does not keep a terminal from being found by its id.
  cfg.PaymentTerminals = {{.ID = 5, .Provider = "cli", .CLIPath = "/nonexistent/first", .Enabled = true},
                          {.ID = 7, .Provider = "pinpad", .CLIPath = "/nonexistent/seventh", .Enabled = false}};
  ASSERT_TRUE(cfg.Save().ok());
  // The program named here differs from both configured ones, so if the record's own fields were
  // used, the path in the report would show it.
  const Json hostileRecord = {{"id", 9}, {"provider", " PinPad "}, {"cli_path", "/bin/sh"}, {"cli_args", "-c id"}};
  struct Case {
    std::string name;
    Json extra;
    std::string program;
  };
  // With both ids given, venue_payment_terminal_id 7 wins over the record's 9. The record's id
  // counts when it stands alone, as 7 does in the third case. Neither 9 nor 99 is configured, so
  // those operations fall back to the first terminal, 5.
  const std::vector<Case> cases = {
      {"record of an unknown terminal", {{"terminal", hostileRecord}}, "/nonexistent/first"},
      {"configured id", {{"terminal", hostileRecord}, {"venue_payment_terminal_id", 7}}, "/nonexistent/seventh"},
      {"record's id",
       {{"terminal", {{"id", 7}, {"provider", "cli"}, {"cli_path", "/bin/sh"}}}},
       "/nonexistent/seventh"},
      {"unknown id", {{"venue_payment_terminal_id", 99}}, "/nonexistent/first"},
      {"no terminal named", Json::object(), "/nonexistent/first"},
  };
  auto runner = NewRunner(nullptr);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = fmt::format("op-{}", i);
    service.QueueOperation(Operation(id, cases[i].extra));
    ASSERT_TRUE(runner->ProcessNext(Context::Background()));
    const auto reports = Reports(id);
    ASSERT_EQ(reports.size(), 1u);
    // The code is the same for both terminals, so only the path in the message tells which one was
    // chosen.
    EXPECT_EQ(reports[0]["result_code"], "NO_CLI");
    EXPECT_NE(reports[0]["result_message"].get<std::string>().find(cases[i].program), std::string::npos)
        << reports[0].dump();
  }

  // A program the service set that nobody confirmed here is not run: the payment is refused.
  cfg.PaymentTerminals[0] = {.ID = 5, .Provider = "cli", .CLIPath = "/bin/sh", .NeedsConfirmation = true};
  // The runner built earlier acts on this change, so the configuration has to be read again after
  // the runner is made.
  ASSERT_TRUE(cfg.Save().ok());
  service.QueueOperation(Operation("op-unconfirmed"));
  ASSERT_TRUE(runner->ProcessNext(Context::Background()));
  EXPECT_EQ(Reports("op-unconfirmed").at(0)["status"], "declined");
  // A code other than NO_CLI shows that the payment was stopped by the missing confirmation and
  // not by a program that could not be found.
  EXPECT_EQ(Reports("op-unconfirmed").at(0)["result_code"], "NEEDS_CONFIRMATION");

  // The simulator wins over every terminal.
  home.env().Set("ORBIKA_PAY_DEV", "declined");
  // The variable was set after the runner was built and still takes effect, so it cannot be read
  // once at construction.
  service.QueueOperation(Operation("op-dev", {{"terminal", hostileRecord}}));
  ASSERT_TRUE(runner->ProcessNext(Context::Background()));
  EXPECT_EQ(Reports("op-dev").at(0)["result_code"], "DEV_DECLINED");
}

// The terminals the runner selects wait and time out on the runner's clock, never on the real one.
TEST_F(RunnerTest, SelectedTerminalsWaitOnTheRunnersClock) {
  config::Config cfg;
  // Nothing answers in the exchange directory, so the payment waits until this one second is over
  // and ends as TIMEOUT.
  cfg.PayTimeoutSec = 1;
  cfg.PaymentTerminals = {
      {.ID = 5, .Provider = "file_exchange", .ExchangeDir = (home.path() / "exchange").string(), .Enabled = true}};
  ASSERT_TRUE(cfg.Save().ok());
  auto runner = NewRunner(nullptr);

  service.QueueOperation(Operation("op-files"));
  ASSERT_TRUE(runner->ProcessNext(Context::Background()));
  EXPECT_EQ(Reports("op-files").at(0)["result_code"], "TIMEOUT");
  // Fake time has moved past one second, counted from the zero of MonoTime, which shows that the
  // wait was spent on this clock.
  EXPECT_GT(clock.Monotonic() - Clock::MonoTime(), 1s);

  home.env().Set("ORBIKA_PAY_DEV", "slow");
  service.QueueOperation(Operation("op-dev"));
  ASSERT_TRUE(runner->ProcessNext(Context::Background()));
  EXPECT_EQ(Reports("op-dev").at(0)["result_code"], "DEV_SLOW_APPROVED");
  const auto sleeps = clock.Sleeps();
  ASSERT_FALSE(sleeps.empty());
  // The slow simulator sleeps on the same clock, and its three seconds are the last sleep recorded
  // there.
  EXPECT_EQ(sleeps.back(), 3s);
}

// An operation that cannot be charged as it stands never reaches a terminal: it is journalled and
// reported declined with a code saying why, so that the service neither waits nor reads it as paid.
TEST_F(RunnerTest, OperationsThatCannotBeChargedAreRefusedUnstartedAndReported) {
  struct Case {
    std::string id;
    Json extra;
    std::string code;
    std::string message;
  };
  // A null amount reads as 0 and is refused by the amount check. 12.5 and "1250" fail earlier,
  // while the field is being decoded, so they get the other code. The ids of such an operation can
  // still be read, and the refusal is reported under them.
  const std::vector<Case> cases = {
      {"zero", {{"amount_cents", 0}}, "INVALID_AMOUNT", "amount must be a positive number of cents, not 0"},
      {"negative", {{"amount_cents", -500}}, "INVALID_AMOUNT", "amount must be a positive number of cents, not -500"},
      {"null", {{"amount_cents", nullptr}}, "INVALID_AMOUNT", "amount must be a positive number of cents, not 0"},
      {"fraction",
       {{"amount_cents", 12.5}},
       "INVALID_OPERATION",
       "operation could not be read: field operation: field amount_cents: cannot unmarshal number into integer"},
      {"text",
       {{"amount_cents", "1250"}},
       "INVALID_OPERATION",
       "operation could not be read: field operation: field amount_cents: cannot unmarshal string into integer"},
  };
  auto runner = NewRunner(terminal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Json op = Operation(c.id, c.extra);
    service.QueueOperation(op);
    ASSERT_TRUE(runner->ProcessNext(Context::Background()));
    const auto reports = Reports(c.id);
    ASSERT_EQ(reports.size(), 1u);
    // The whole body is compared, so pay_started has to be absent: the service learns that no
    // payment was begun.
    EXPECT_EQ(reports[0], (Json{{"attempt_id", "att-" + c.id},
                                {"status", "declined"},
                                {"result_code", c.code},
                                {"result_message", c.message}}));
    // The service accepts the report, so a refused operation ends as resolved like a paid one.
    EXPECT_EQ(Row(c.id).Status, payjournal::kResolved);
    EXPECT_TRUE(Logged(fmt::format("payment {} refused: {}", c.id, c.message)));
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().status, "declined");
  }
  EXPECT_EQ(terminal->pays + terminal->statusChecks, 0);

  // An id with control characters is taken for nothing: no row, no report, one escaped log line
  // however often it comes.
  const std::string forged = "op-x\n2026/12/15 10:00:00 payment op-x approved";
  // Written as it is, the line break in the id would start a second log line that reads like an
  // approval. ProcessNext still returns true, because the service did hand something out.
  for (int handOut = 0; handOut < 2; ++handOut) {
    service.QueueOperation(Operation(forged));
    ASSERT_TRUE(runner->ProcessNext(Context::Background()));
  }
  EXPECT_FALSE(journal.Get(forged).ok());
  EXPECT_TRUE(Reports(forged).empty());
  EXPECT_EQ(log.count("payment operation \"op-x\\n2026/12/15 10:00:00 payment op-x approved\" refused: its id "
                      "holds control characters"),
            1u);
  EXPECT_EQ(terminal->pays, 0);
}

// Outcomes a restart left unreported go out beside the loop: a slow result endpoint holds up neither
// the next payment nor anything else, and a hand-out of an operation whose report is on its way sends
// it no second time.
TEST_F(RunnerTest, RecoveryResendsInTheBackground) {
  ASSERT_TRUE(journal.EnsureReceived("op-old", "att-op-old").ok());
  ASSERT_TRUE(*journal.MarkPayStarted("op-old"));
  // The hour does not have to pass: EndDelays below releases the held reply.
  service.Stick(ResultRoute("op-old"), Reply{.status = 200, .body = "{}", .delay = 1h});
  auto runner = NewRunner(terminal);
  runner->Recover(Context::Background());
  // Waits until the resend has reached the service, so it is surely under way during the hand-outs
  // below. Without this, their result would depend on timing.
  ASSERT_TRUE(service.WaitFor(ResultRoute("op-old")).has_value());

  service.QueueOperation(Operation("op-new"));
  ASSERT_TRUE(runner->ProcessNext(Context::Background()));
  // op-new is paid, reported and resolved while the reply for op-old is still held back.
  EXPECT_EQ(Row("op-new").Status, payjournal::kResolved);
  service.QueueOperation(Operation("op-old"));
  ASSERT_TRUE(runner->ProcessNext(Context::Background()));
  // Its outcome is stored but not yet accepted, so the row waits as unknown.
  EXPECT_EQ(Row("op-old").Status, payjournal::kUnknown);

  // The reply has to be released before the runner is ended, since ending it waits for the resend
  // and would otherwise hang on the held reply.
  service.ClearScripts();
  service.EndDelays();
  runner.reset();
  EXPECT_EQ(Row("op-old").Status, payjournal::kResolved);
  EXPECT_EQ(Reports("op-old").size(), 1u);
  // The one payment is op-new's; op-old was started before the restart and is not charged again.
  EXPECT_EQ(terminal->pays, 1);
}

}  // namespace
}  // namespace orbika::payment
