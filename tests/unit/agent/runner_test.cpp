#include "agent/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/errors.h"
#include "agent_fixture.h"
#include "api/client.h"
#include "base/version.h"
#include "config/secret.h"
#include "platform/os.h"

namespace orbika::agent::testing {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class RunnerTest : public AgentTest {};

TEST_F(RunnerTest, HeartbeatsAtOnceWithThePrinterListAndSaysGoodbyeWhenStopped) {
  struct Case {
    std::optional<std::vector<std::string>> networkPrinters;
    Json sent;
  };
  const Case cases[] = {
      {std::nullopt, Json::array()},
      {std::vector<std::string>{"10.0.0.5"}, Json::array({"tcp://10.0.0.5:9100"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.sent));
    Pair([&](config::Config& cfg) { cfg.NetworkPrinters = c.networkPrinters; });
    const std::size_t before = Count(service_, kHeartbeat);
    RunningAgent agent(runner(), clock_);
    ASSERT_TRUE(agent.AtWait(1));

    const auto beats = service_.Requests(kHeartbeat);
    ASSERT_EQ(beats.size(), before + 1);
    EXPECT_EQ(beats.back().Json(),
              (Json{{"printers", c.sent}, {"os", platform::kOsName}, {"version", std::string(Version())}}));
    EXPECT_EQ(beats.back().Header("Authorization"), "Bearer " + std::string(kDeviceToken));
    const Snapshot snap = runner().GetSnapshot();
    EXPECT_TRUE(snap.Running);
    EXPECT_TRUE(snap.Online);
    EXPECT_TRUE(snap.PrintingEnabled);
    EXPECT_EQ(snap.PaymentMode, "stub");
    EXPECT_EQ(snap.StartedAt, clock_.Now());
    EXPECT_EQ(agent.Waits(), std::vector<std::chrono::nanoseconds>{2s});

    const std::size_t goodbyes = Count(service_, kGoodbye);
    const Status stopped = agent.Stop();
    EXPECT_TRUE(stopped.ok()) << stopped.error().Text();
    EXPECT_EQ(Count(service_, kGoodbye), goodbyes + 1);
    EXPECT_FALSE(runner().GetSnapshot().Running);
    EXPECT_FALSE(runner().GetSnapshot().Online);
  }
  EXPECT_EQ(
      log_.count("agent " + std::string(Version()) + " started, server " + service_.URL() + ", device #7, pay=stub"),
      2u);
  EXPECT_EQ(log_.count("agent stopped"), 2u);
}

TEST(IntervalTest, ServiceValuesAreKeptWithinLimits) {
  struct Case {
    std::int64_t seconds;
    std::chrono::seconds heartbeat;
    std::chrono::seconds poll;
  };
  const Case cases[] = {{-1, 20s, 2s}, {0, 20s, 2s}, {1, 5s, 1s}, {7, 7s, 7s}, {60, 60s, 30s}, {301, 300s, 30s}};
  for (const auto& c : cases) {
    EXPECT_EQ(HeartbeatInterval(c.seconds), c.heartbeat) << c.seconds;
    EXPECT_EQ(PollInterval(c.seconds), c.poll) << c.seconds;
  }
  std::vector<std::chrono::seconds> backoff;
  for (int failures = 1; failures <= 7; ++failures) backoff.push_back(Backoff(failures));
  EXPECT_THAT(backoff, ElementsAre(2s, 4s, 8s, 16s, 30s, 30s, 30s));
}

TEST_F(RunnerTest, TheLoopWaitsTheIntervalsTheServiceSets) {
  Pair();
  struct Case {
    std::int64_t heartbeatSeconds, pollSeconds;
    std::chrono::seconds heartbeat, poll;
  };
  // Poll intervals that divide the heartbeat interval, so the second heartbeat comes exactly on time.
  const Case cases[] = {{0, 0, 20s, 2s}, {1, 1, 5s, 1s}, {20, -3, 20s, 2s}, {301, 60, 300s, 30s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heartbeatSeconds);
    service_.SetConfig(Settings(c.heartbeatSeconds, c.pollSeconds));
    const std::size_t before = Count(service_, kHeartbeat);
    const auto start = clock_.Monotonic();
    RunningAgent agent(runner(), clock_);
    ASSERT_TRUE(agent.AtWait(1));
    while (Count(service_, kHeartbeat) < before + 2) ASSERT_TRUE(agent.Next());
    EXPECT_EQ(clock_.Monotonic() - start, c.heartbeat);
    EXPECT_EQ(agent.Waits().front(), c.poll);
    EXPECT_TRUE(agent.Stop().ok());
  }
}

TEST_F(RunnerTest, PollFailuresBackOffAndAreLoggedSparingly) {
  Pair();
  service_.SetConfig(Settings(300, 2));
  for (int i = 0; i < 6; ++i) service_.Queue(kNextJob, Reply::Json(500, {{"message", "down"}}));
  RunningAgent agent(runner(), clock_);

  // Online and the "poll:" lines as each wait begins: offline from the third failure on, one line.
  const bool online[] = {true, true, false, false, false, false, true};
  for (std::size_t wait = 1; wait <= 7; ++wait) {
    ASSERT_TRUE(wait == 1 ? agent.AtWait(1) : agent.Next());
    SCOPED_TRACE(wait);
    const Snapshot snap = runner().GetSnapshot();
    EXPECT_EQ(snap.Online, online[wait - 1]);
    EXPECT_EQ(snap.Error, snap.Online ? "" : "server error 500: down");
    EXPECT_EQ(log_.count("poll: "), 1u);
    EXPECT_EQ(log_.count("connection restored"), wait == 7 ? 1u : 0u);
  }
  EXPECT_THAT(agent.Waits(), ElementsAre(2s, 4s, 8s, 16s, 30s, 30s, 2s));
  EXPECT_EQ(log_.lines()[1], "poll: server error 500: down");
  EXPECT_EQ(Count(service_, kHeartbeat), 1u);
  EXPECT_TRUE(agent.Stop().ok());
}

TEST_F(RunnerTest, AnUnreachableServiceCountsOneFailurePerTurnAndEachNewFailureIsLoggedOnce) {
  Pair();
  service_.Stick(kNextJob, Reply::Json(500, {{"message", "down"}}));
  for (int i = 0; i < 3; ++i) service_.Queue(kHeartbeat, Reply::Json(500, {{"message", "down"}}));
  service_.Stick(kHeartbeat, Reply::Json(503, {{"message", "maintenance"}}));
  RunningAgent agent(runner(), clock_);
  ASSERT_TRUE(agent.AtWait(1));
  while (agent.Waits().size() < 7) ASSERT_TRUE(agent.Next());

  EXPECT_THAT(agent.Waits(), ElementsAre(2s, 4s, 8s, 16s, 30s, 30s, 30s));
  // Every turn tries both requests.
  EXPECT_EQ(Count(service_, kHeartbeat), 7u);
  EXPECT_EQ(Count(service_, kNextJob), 7u);
  const auto lines = log_.lines();
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ElementsAre("heartbeat: server error 500: down", "poll: server error 500: down",
                          "heartbeat: server error 503: maintenance"));
  EXPECT_FALSE(runner().GetSnapshot().Online);
  EXPECT_TRUE(agent.Stop().ok());
}

TEST_F(RunnerTest, AFailingHeartbeatBacksOffApartFromPollsThatWork) {
  Pair();
  service_.Stick(kHeartbeat, Reply::Json(500, {{"message", "down"}}));
  RunningAgent agent(runner(), clock_);
  // Polls every 2 s for a minute; the heartbeat is tried at 0, 2, 6, 14 and 30 s, then every 20 s.
  std::vector<std::size_t> beats;
  for (std::size_t wait = 1; wait <= 30; ++wait) {
    ASSERT_TRUE(wait == 1 ? agent.AtWait(1) : agent.Next());
    beats.push_back(Count(service_, kHeartbeat));
    if (wait == 4) {
      // The third failure shows the connection as lost; the polls that work do not hide it.
      EXPECT_FALSE(runner().GetSnapshot().Online);
      EXPECT_EQ(runner().GetSnapshot().Error, "server error 500: down");
    }
  }
  EXPECT_EQ(beats[0], 1u);
  EXPECT_EQ(beats[1], 2u);
  EXPECT_EQ(beats[3], 3u);
  EXPECT_EQ(beats[7], 4u);
  EXPECT_EQ(beats[15], 5u);
  EXPECT_EQ(beats[24], 5u);
  EXPECT_EQ(beats[25], 6u);
  EXPECT_EQ(Count(service_, kNextJob), 30u);
  for (const auto& wait : agent.Waits()) EXPECT_EQ(wait, 2s);
  EXPECT_EQ(log_.count("heartbeat: "), 1u);
  EXPECT_EQ(log_.count("connection restored"), 0u);

  service_.ClearScripts();
  while (Count(service_, kHeartbeat) < 7) ASSERT_TRUE(agent.Next());
  EXPECT_TRUE(runner().GetSnapshot().Online);
  EXPECT_EQ(log_.count("connection restored"), 1u);
  EXPECT_TRUE(agent.Stop().ok());
}

TEST_F(RunnerTest, RateLimitsWaitTwentySeconds) {
  struct Case {
    std::string_view route;
    std::string line;
    std::size_t pollsInFirstTurn;
  };
  const Case cases[] = {
      {kHeartbeat, "heartbeat rate-limited, backing off", 0},
      {kNextJob, "poll rate-limited, backing off 20s", 1},
  };
  Pair();
  service_.SetConfig(Settings(300, 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    service_.Queue(c.route, Reply::Json(429, {{"message", "slow down"}}));
    const std::size_t beats = Count(service_, kHeartbeat);
    const std::size_t polls = Count(service_, kNextJob);
    RunningAgent agent(runner(), clock_);
    ASSERT_TRUE(agent.AtWait(1));
    EXPECT_EQ(agent.Waits(), std::vector<std::chrono::nanoseconds>{20s});
    EXPECT_EQ(Count(service_, kNextJob), polls + c.pollsInFirstTurn);
    EXPECT_EQ(log_.count(c.line), 1u);
    EXPECT_TRUE(runner().GetSnapshot().Online == (c.route == kNextJob));

    // The next turn heartbeats again after a heartbeat's rate limit, and only then.
    ASSERT_TRUE(agent.Next());
    EXPECT_EQ(Count(service_, kHeartbeat), beats + (c.route == kHeartbeat ? 2 : 1));
    EXPECT_EQ(log_.count("connection restored"), 0u);
    EXPECT_TRUE(agent.Stop().ok());
  }
}

TEST_F(RunnerTest, VenuePrintersAreKeptUnlessTheReplySaysOtherwise) {
  Pair();
  const Json settings = Settings(5, 5);
  service_.SetConfig(settings);
  const Json printer = {{"id", 3},
                        {"name", "Kitchen"},
                        {"system_name", "tcp://10.0.0.7:9100"},
                        {"purpose", "kitchen"},
                        {"paper_width", 58},
                        {"auto_print", true},
                        {"open_drawer", false}};
  struct Case {
    Json reply;
    std::size_t printers;
  };
  const Case cases[] = {
      {{{"config", settings}, {"printers", Json::array({printer})}}, 1},
      {{{"config", settings}}, 1},
      {{{"config", settings}, {"printers", nullptr}}, 1},
      {{{"config", settings}, {"printers", Json::array()}}, 0},
  };
  for (const auto& c : cases) service_.Queue(kHeartbeat, Reply::Json(200, c.reply));

  RunningAgent agent(runner(), clock_);
  for (std::size_t turn = 0; turn < std::size(cases); ++turn) {
    ASSERT_TRUE(turn == 0 ? agent.AtWait(1) : agent.Next());
    EXPECT_EQ(runner().GetSnapshot().VenuePrinters.size(), cases[turn].printers) << turn;
  }
  EXPECT_EQ(Count(service_, kHeartbeat), std::size(cases));
  EXPECT_TRUE(agent.Stop().ok());
}

TEST_F(RunnerTest, RevocationDeletesTheCredentialAndSaysNoGoodbye) {
  const std::string_view routes[] = {kHeartbeat, kNextJob};
  for (const auto route : routes) {
    SCOPED_TRACE(route);
    Pair([](config::Config& c) {
      c.VenueLogoURL = "https://logo";
      c.Printer = "tcp://10.0.0.5:9100";
      c.NetworkPrinters = std::vector<std::string>{"10.0.0.5:9100"};
      c.Language = "ka";
    });
    service_.Stick(route, Reply::Json(401, {{"code", "revoked"}}));

    const Status status = runner().Run(Guarded());  // returns without waiting
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().Is(api::ErrRevoked()));
    EXPECT_FALSE(config::LoadToken().ok());
    const config::Config cfg = Stored();
    EXPECT_EQ(cfg.Server, service_.URL());
    EXPECT_EQ(cfg.DeviceID, 0);
    EXPECT_EQ(cfg.DeviceName, "");
    EXPECT_EQ(cfg.VenueName, "");
    EXPECT_EQ(cfg.VenueLogoURL, "");
    EXPECT_EQ(cfg.Printer, "");
    EXPECT_EQ(cfg.NetworkPrinters, std::vector<std::string>{"10.0.0.5:9100"});
    EXPECT_EQ(cfg.PaperWidth, 80);
    EXPECT_EQ(cfg.Language, "ka");
    EXPECT_EQ(Count(service_, kGoodbye), 0u);
    EXPECT_FALSE(runner().GetSnapshot().Running);
    service_.ClearScripts();
  }
  EXPECT_EQ(log_.count("device was disconnected on the website — removing local credentials"), 2u);
}

TEST_F(RunnerTest, RefusesToRunUnpaired) {
  const std::function<void(config::Config&)> edits[] = {
      [](config::Config& c) { c.DeviceID = 0; },
      [](config::Config& c) { c.Server.clear(); },
  };
  for (const auto& edit : edits) {
    Pair(edit);
    const Status status = runner().Run(Guarded());
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().Is(ErrNotPaired()));
  }
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_EQ(changes_, 0);

  // Without its token, and with no session bus to ask the keyring, the computer may well be paired:
  // that is an error to show, not a missing pairing.
  Pair();
  (void)config::DeleteToken();
  const Status status = runner().Run(Guarded());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(config::ErrSecureStoreUnavailable())) << status.error().Text();
  EXPECT_EQ(runner().GetSnapshot().Error, status.error().Text());
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(RunnerTest, AWakeUpEndsABackOffAndTheNextTurnHeartbeats) {
  Pair();
  service_.SetConfig(Settings(300, 2));
  service_.Stick(kNextJob, Reply::Json(503, {{"message", "maintenance"}}));
  RunningAgent agent(runner(), clock_);
  ASSERT_TRUE(agent.AtWait(1));
  while (agent.Waits().size() < 5) ASSERT_TRUE(agent.Next());
  ASSERT_EQ(agent.Waits().back(), 30s);
  const auto before = clock_.Monotonic();

  runner().Wake();
  ASSERT_TRUE(service_.WaitFor(kHeartbeat, 2));
  ASSERT_TRUE(agent.AtWait(6));
  EXPECT_EQ(clock_.Monotonic(), before);  // the 30 seconds were not waited out
  // The heartbeat that got through says nothing of the poll, which goes on failing and backing off.
  EXPECT_EQ(agent.Waits().back(), 30s);
  EXPECT_EQ(log_.count("connection restored"), 0u);
  EXPECT_TRUE(agent.Stop().ok());
}

TEST_F(RunnerTest, AWakeUpWhileNoneIsWaitingEndsTheNextWaitAndIsKeptOnce) {
  Pair();
  service_.SetConfig(Settings(300, 2));
  runner().Wake();
  runner().Wake();  // dropped: one is pending
  RunningAgent agent(runner(), clock_);
  // The first turn's wait ends before it began, so the loop heartbeats again, then waits for real.
  ASSERT_TRUE(agent.AtWait(1));
  EXPECT_EQ(Count(service_, kHeartbeat), 2u);
  ASSERT_TRUE(agent.Next());
  EXPECT_EQ(Count(service_, kHeartbeat), 2u);
  EXPECT_TRUE(agent.Stop().ok());
}

TEST_F(RunnerTest, ChangedSettingsAreSavedAndReported) {
  Pair([](config::Config& c) { c.Printer = "Old"; });
  RunningAgent agent(runner(), clock_);
  ASSERT_TRUE(agent.AtWait(1));
  EXPECT_EQ(Stored().Printer, "");
  EXPECT_EQ(log_.count("config: printer=\"\" paper=80mm terminals=0"), 1u);
  // The start, the settings, and the snapshot after the heartbeat.
  EXPECT_EQ(changes_, 3);
  EXPECT_TRUE(agent.Stop().ok());
}

// The setters, one after another, and whether each changed what the page shows.
TEST_F(RunnerTest, OnlyVisibleChangesCallBack) {
  const api::VenuePrinter kitchen{.ID = 1, .Name = "Kitchen", .SystemName = "K", .Purpose = "kitchen"};
  api::VenuePrinter renamed = kitchen;
  renamed.Name = "Cuisine";
  const JobResult job{.ID = 9, .Type = "receipt", .OK = true, .At = clock_.Now()};
  struct Step {
    std::string what;
    std::function<void(Runner&)> apply;
    bool changed;
  };
  const Step steps[] = {
      {"same online state", [](Runner& r) { r.UpdateOnline(false, "", 0); }, false},
      {"online", [](Runner& r) { r.UpdateOnline(true, "", 0); }, true},
      {"no answer time", [](Runner& r) { r.UpdateOnline(true, "", 0); }, false},
      {"answer time", [](Runner& r) { r.UpdateOnline(true, "", 12); }, true},
      {"error", [](Runner& r) { r.UpdateOnline(true, "boom", 0); }, true},
      {"venue printer added", [&](Runner& r) { r.SetVenuePrinters({kitchen}); }, true},
      {"venue printer renamed", [&](Runner& r) { r.SetVenuePrinters({renamed}); }, false},
      {"venue printers cleared", [](Runner& r) { r.SetVenuePrinters({}); }, true},
      {"no switch given", [](Runner& r) { r.SetCaps(std::nullopt, std::nullopt); }, false},
      {"printing on", [](Runner& r) { r.SetCaps(true, std::nullopt); }, true},
      {"payments off again", [](Runner& r) { r.SetCaps(std::nullopt, false); }, false},
      {"no job", [](Runner& r) { r.RecordJob(std::nullopt); }, false},
      {"a job", [&](Runner& r) { r.RecordJob(job); }, true},
      {"the same job again", [&](Runner& r) { r.RecordJob(job); }, true},
  };
  for (const auto& step : steps) {
    const int before = changes_;
    step.apply(runner());
    EXPECT_EQ(changes_ - before, step.changed ? 1 : 0) << step.what;
  }
  const Snapshot snap = runner().GetSnapshot();
  EXPECT_EQ(snap.RTTMs, 12);
  EXPECT_EQ(snap.Error, "boom");
  EXPECT_EQ(snap.Jobs.size(), 2u);
}

TEST_F(RunnerTest, HistoryKeepsTheTenNewestRowsOfBothKinds) {
  for (int i = 1; i <= 6; ++i) runner().RecordJob(JobResult{.ID = i, .Type = "receipt", .OK = true});
  runner().OnPaymentResult("op-1", "approved", 1250, "GEL", "ok", clock_.Now());
  runner().OnPaymentResult("op-2", "declined", 300, "GEL", "", clock_.Now());
  for (int i = 7; i <= 9; ++i) runner().RecordJob(JobResult{.ID = i, .Type = "kitchen", .Error = "jam"});

  const Snapshot snap = runner().GetSnapshot();
  std::vector<std::string> rows;
  for (const auto& row : snap.Jobs) rows.push_back(row.OperationID.empty() ? std::to_string(row.ID) : row.OperationID);
  EXPECT_THAT(rows, ElementsAreArray({"9", "8", "7", "op-2", "op-1", "6", "5", "4", "3", "2"}));
  EXPECT_EQ(snap.LastJob->ID, 9);
  EXPECT_EQ(snap.LastPayment->OperationID, "op-2");
  EXPECT_EQ(snap.Jobs[3],
            (HistoryItem{.OperationID = "op-2", .Type = "pay", .Status = "declined", .At = clock_.Now()}));
  EXPECT_TRUE(snap.Jobs[4].OK);
  EXPECT_EQ(snap.Jobs[0].Error, "jam");
}

TEST(HistoryTest, PrependKeepsAtMostTen) {
  std::vector<HistoryItem> history;
  for (int i = 1; i <= 12; ++i) history = prependHistory(history, HistoryItem{.ID = i});
  ASSERT_EQ(history.size(), kHistoryLimit);
  EXPECT_EQ(history.front().ID, 12);
  EXPECT_EQ(history.back().ID, 3);
}

TEST(SnapshotJsonTest, KeysInOrderAndEmptyOnesLeftOut) {
  orbika::testing::EnvGuard env;
  env.Set("TZ", "UTC");
  const WallTime at = WallTime(std::chrono::seconds(1'800'000'000)) + 250ms;

  EXPECT_EQ(json::Dump(ToJson(Snapshot{.PaymentMode = "stub", .StartedAt = at})),
            R"({"running":false,"online":false,"printing_enabled":false,"payments_enabled":false,)"
            R"("payment_mode":"stub","started_at":"2027-01-15T08:00:00.25Z"})");

  Snapshot full{
      .Running = true,
      .Online = true,
      .Error = "e",
      .LastJob = std::make_shared<const JobResult>(JobResult{.ID = 4, .Type = "test", .Purpose = "bar", .At = at}),
      .PrintingEnabled = true,
      .PaymentMode = "dev:approved",
      .LastPayment = std::make_shared<const PayResult>(PayResult{.OperationID = "op", .Status = "unknown", .At = at}),
      .VenuePrinters = {api::VenuePrinter{.ID = 2, .Name = "K", .SystemName = "S", .PaperWidth = 58}},
      .Jobs = {HistoryItem{.OperationID = "op", .Type = "pay", .Status = "unknown", .At = at},
               HistoryItem{.ID = 4, .Type = "test", .Purpose = "bar", .OK = true, .At = at},
               HistoryItem{.ID = 9, .Type = "receipt", .At = at, .Preview = true}},
      .RTTMs = 35,
      .StartedAt = at};
  EXPECT_EQ(json::Dump(ToJson(full)),
            R"({"running":true,"online":true,"error":"e",)"
            R"("last_job":{"id":4,"type":"test","purpose":"bar","ok":false,"at":"2027-01-15T08:00:00.25Z"},)"
            R"("printing_enabled":true,"payments_enabled":false,"payment_mode":"dev:approved",)"
            R"("last_payment":{"operation_id":"op","status":"unknown","at":"2027-01-15T08:00:00.25Z"},)"
            R"("venue_printers":[{"id":2,"name":"K","system_name":"S","purpose":"","paper_width":58,)"
            R"("auto_print":false,"open_drawer":false}],)"
            R"("jobs":[{"operation_id":"op","type":"pay","status":"unknown","at":"2027-01-15T08:00:00.25Z"},)"
            R"({"id":4,"type":"test","purpose":"bar","ok":true,"at":"2027-01-15T08:00:00.25Z"},)"
            R"({"id":9,"type":"receipt","at":"2027-01-15T08:00:00.25Z","preview":true}],)"
            R"("rtt_ms":35,"started_at":"2027-01-15T08:00:00.25Z"})");
}

}  // namespace
}  // namespace orbika::agent::testing
