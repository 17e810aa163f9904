// The real orbika-agent program, started as a child process in a private home, against the fake
// service and a network printer sink on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "base/version.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "desktop_entry.h"
#include "e2e.h"
#include "fake_service.h"
#include "file_watch.h"
#include "platform/agent_lock.h"
#include "platform/autostart.h"
#include "platform/os.h"
#include "render/receipt.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace orbika::e2e {
namespace {

namespace fs = std::filesystem;
namespace service = platform::service;
using orbika::testing::ExecLine;
using orbika::testing::ParseExec;
using orbika::testing::WaitForChangeIn;


std::string AckRoute(int id) { return "POST /api/print-agent/jobs/" + std::to_string(id) + "/ack"; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = TcpSink::Start();
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    sink_ = std::move(*sink);
    printer_ = "tcp://" + sink_->address();
    service_.RequireToken(std::string(kDeviceToken));
    // One heartbeat per copy for the length of a test; polls every second.
    service_.SetConfig({{"printer", printer_},
                        {"paper_width", 80},
                        {"poll_seconds", 1},
                        {"heartbeat_seconds", 300},
                        {"printing_enabled", true},
                        {"payments_enabled", false}});
  }

  // What pairing leaves behind: config.json and the token, stored through this process, which has
  // the same environment as the agents it starts.
  void Pair(const std::string& server) {
    const auto [cfg, saved] = config::Update([&](config::Config& c) {
      c.Server = server;
      c.DeviceID = 7;
      c.DeviceName = "Till";
      c.VenueName = "Test Venue";
      c.Printer = printer_;
      c.PaperWidth = 80;
      c.NetworkPrinters = std::vector<std::string>{sink_->address()};
    });
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    const Status token = config::SaveToken(kDeviceToken);
    ASSERT_TRUE(token.ok()) << token.error().Text();
  }

  static std::optional<AgentProcess> Start(std::vector<std::string> args = {"--headless", "--hidden"}) {
    auto started = AgentProcess::Start(kAgent, std::move(args));
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  // Waits for the program's end and expects it to exit by itself with `code`; returns its output.
  static platform::ProcessOutcome ExpectExit(AgentProcess& agent, int code = 0) {
    auto outcome = agent.Wait();
    EXPECT_TRUE(outcome.ok()) << outcome.error().Text();
    if (!outcome) return {};
    EXPECT_FALSE(outcome->interrupted) << "still running after the guard's limit";
    EXPECT_EQ(outcome->exitCode, code) << outcome->err;
    return std::move(*outcome);
  }

  fs::path ConfigDir() const { return home_.configBase() / "OrbikaAgent"; }
  fs::path AutostartDir() const { return home_.configBase() / "autostart"; }
  fs::path AutostartEntry() const { return AutostartDir() / "orbika-agent.desktop"; }
  fs::path LogFile() const { return config::LogPath(); }

  TempHome home_;
  FakeService service_;
  std::unique_ptr<TcpSink> sink_;
  std::string printer_;
};

TEST_F(AgentE2E, PrintsJobsBacksOffOnRateLimitsAndSaysGoodbyeOnSigterm) {
  Pair(service_.URL());
  const Json receipt = {{"v", 1},
                        {"blocks", Json::array({{{"t", "text"}, {"text", "Заказ #12"}, {"bold", true}},
                                                {{"t", "row"}, {"left", "Хачапури"}, {"right", "18.00"}}})},
                        {"cut", true}};
  const Json bad = {{"v", 99}, {"blocks", Json::array()}};
  service_.QueueJob({{"id", 41}, {"type", "receipt"}, {"paper_width", 58}, {"document", receipt}});
  service_.QueueJob({{"id", 42}, {"type", "kitchen"}, {"document", bad}});
  auto agent = Start();
  ASSERT_TRUE(agent);

  // The first heartbeat goes out at once with the printer list.
  const auto heartbeat = service_.WaitFor(kHeartbeat);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->Json()["printers"], Json::array({printer_}));
  EXPECT_EQ(heartbeat->Json()["os"], platform::kOsName);
  EXPECT_EQ(heartbeat->Json()["version"], std::string(Version()));
  // A paired start registers autostart; the agent lock is held while the loop runs.
  EXPECT_EQ(service::AutostartState(ConfigDir()), service::kRunning);
  EXPECT_TRUE(Contains(ReadText(AutostartEntry()), " --hidden"));

  // The receipt reaches the printer byte for byte and is acknowledged done; the bad document is
  // acknowledged failed with the document's own message.
  const auto ack42 = service_.WaitFor(AckRoute(42));
  ASSERT_TRUE(ack42);
  const auto expected = render::PrepareReceipt(json::Dump(receipt), 58);
  ASSERT_TRUE(expected.ok()) << expected.error().Text();
  ASSERT_TRUE(sink_->WaitBytes(expected->size()));
  EXPECT_EQ(sink_->Received(), std::vector<std::string>{*expected});
  const auto acks41 = service_.Requests(AckRoute(41));
  ASSERT_EQ(acks41.size(), 1u);
  EXPECT_EQ(acks41.front().Json(), (Json{{"status", "done"}}));
  const auto fault = render::LoadDocument(json::Dump(bad));
  ASSERT_FALSE(fault.ok());
  EXPECT_EQ(ack42->Json(), (Json{{"status", "failed"}, {"error", fault.error().Text()}}));

  // A rate-limited poll: the loop backs off (not waited out here) and a termination request still
  // ends that wait at once.
  service_.Queue(kNextJob, Reply::Json(429, {{"code", "rate_limited"}, {"message", "slow down"}}));
  ASSERT_TRUE(WaitForText(LogFile(), "poll rate-limited, backing off 20s"));

  agent->Terminate();
  ExpectExit(*agent);
  EXPECT_EQ(service_.Requests(kGoodbye).size(), 1u);
  EXPECT_FALSE(platform::lock::IsHeld(ConfigDir()));

  const std::string log = ReadText(LogFile());
  EXPECT_TRUE(Contains(log, "job #41 (receipt) printed on \"" + printer_ + "\"")) << log;
  EXPECT_TRUE(Contains(log, "job #42 (kitchen) failed: " + fault.error().Text())) << log;
  EXPECT_TRUE(Contains(log, "agent stopped")) << log;
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*)");
  for (const auto& line : Lines(log)) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_FALSE(Contains(line, kDeviceToken)) << line;
  }
}

TEST_F(AgentE2E, TheCommandOfTheAutostartEntryRunsTheAgent) {
  Pair(service_.URL());
  ASSERT_TRUE(service::EnableApp(kAgent, config::LocalDir()).ok());
  const std::string exec = ExecLine(ReadText(AutostartEntry()));
  ASSERT_TRUE(exec.starts_with("Exec=")) << exec;
  const std::vector<std::string> command = ParseExec(exec.substr(5));
  ASSERT_GE(command.size(), 1u);

  auto started = AgentProcess::Start(command.front(), {command.begin() + 1, command.end()});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_TRUE(service_.WaitFor(kHeartbeat));
  EXPECT_EQ(service::AutostartState(ConfigDir()), service::kRunning);
  started->Terminate();
  ExpectExit(*started);
  EXPECT_EQ(service_.Requests(kGoodbye).size(), 1u);
}

// A print under way when the agent is asked to stop (by a polite kill, or by the terminal that
// started it closing) is finished, acknowledged with its outcome, and only then is goodbye said.
TEST_F(AgentE2E, APrintUnderWayWhenAskedToStopIsFinishedAndAcknowledged) {
  Pair(service_.URL());
  Json blocks = Json::array();
  for (int i = 1; i <= 40; ++i)
    blocks.push_back({{"t", "row"}, {"left", "Хачапури " + std::to_string(i)}, {"right", "18.00"}});
  const Json receipt = {{"v", 1}, {"blocks", blocks}, {"cut", true}};
  const auto expected = render::PrepareReceipt(json::Dump(receipt), 80);
  ASSERT_TRUE(expected.ok()) << expected.error().Text();
  struct Case {
    std::string what;
    void (AgentProcess::*stop)() const;
    int signal;
  };
  const Case cases[] = {{"terminated", &AgentProcess::Terminate, 15}, {"hung up", &AgentProcess::Hangup, 1}};
  int id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = TcpSink::Start(TcpSink::Mode::kHeld);
    ASSERT_TRUE(held.ok()) << held.error().Text();
    service_.QueueJob(
        {{"id", ++id}, {"type", "receipt"}, {"printer", "tcp://" + (*held)->address()}, {"document", receipt}});
    const std::size_t goodbyes = service_.Requests(kGoodbye).size();
    auto agent = Start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE((*held)->WaitAccepted(1));

    ((*agent).*c.stop)();
    ASSERT_TRUE(WaitForText(LogFile(), "signal " + std::to_string(c.signal) + " received, stopping"));
    (*held)->Release();
    ExpectExit(*agent);
    const auto acks = service_.Requests(AckRoute(id));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks.front().Json(), (Json{{"status", "done"}}));
    ASSERT_TRUE((*held)->WaitClosed(1));
    EXPECT_EQ((*held)->Received(), std::vector<std::string>{*expected});
    EXPECT_EQ(service_.Requests(kGoodbye).size(), goodbyes + 1);
  }
}

TEST_F(AgentE2E, ARevocationForgetsThePairingAndTheProgramRunsOnUnpaired) {
  Pair(service_.URL());
  auto agent = Start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(service_.WaitFor(kHeartbeat));
  ASSERT_TRUE(fs::exists(AutostartEntry()));

  // The next poll meets the revocation; removing autostart is the supervisor's last step.
  service_.SetRevoked(true);
  ASSERT_TRUE(WaitForChangeIn(AutostartDir(), [&] { return !fs::exists(AutostartEntry()); }));
  EXPECT_FALSE(config::LoadToken().ok());
  const auto cfg = config::Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->DeviceID, 0);
  EXPECT_EQ(cfg->DeviceName, "");
  EXPECT_EQ(cfg->VenueName, "");
  EXPECT_EQ(cfg->Printer, "");
  EXPECT_EQ(cfg->Server, service_.URL());

  // Still running: the termination request is received and ends it cleanly, without a goodbye.
  agent->Terminate();
  ExpectExit(*agent);
  EXPECT_TRUE(service_.Requests(kGoodbye).empty());
  const std::string log = ReadText(LogFile());
  const auto revoked = log.find("device was disconnected on the website — removing local credentials");
  const auto stopping = log.find("received, stopping");
  ASSERT_NE(revoked, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(revoked, stopping);
}

TEST_F(AgentE2E, ASecondCopyWaitsForTheLockAndTakesItOverWhenTheFirstExits) {
  Pair(service_.URL());
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(service_.WaitFor(kHeartbeat));

  // The second copy shares the configuration directory, and so the lock, but logs elsewhere; it
  // has a runtime directory of its own, so it is not handed to the first as a later launch (as a
  // copy under another identity, or started in another session, is not).
  const fs::path secondState = home_.path() / "second-state";
  const fs::path secondLog = secondState / "OrbikaAgent" / "agent.log";
  const fs::path secondRun = home_.path() / "second-run";
  fs::create_directories(secondLog.parent_path());
  fs::create_directories(secondRun);
  fs::permissions(secondRun, fs::perms::owner_all);
  std::optional<AgentProcess> second;
  {
    EnvGuard env;
    env.Set("XDG_STATE_HOME", secondState.string());
    env.Set("XDG_RUNTIME_DIR", secondRun.string());
    second = Start();
  }
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitForText(secondLog, "waiting for another agent copy to exit: agent is already running"));
  EXPECT_EQ(service_.Requests(kHeartbeat).size(), 1u);

  first->Terminate();
  ExpectExit(*first);
  EXPECT_EQ(service_.Requests(kGoodbye).size(), 1u);

  // The one wait of the suite that lasts a real period: the second copy retries the lock every 5 s.
  ASSERT_TRUE(service_.WaitFor(kHeartbeat, 2));
  EXPECT_TRUE(Contains(ReadText(secondLog), "agent " + std::string(Version()) + " started"));
  EXPECT_TRUE(platform::lock::IsHeld(ConfigDir()));

  second->Terminate();
  ExpectExit(*second);
  EXPECT_EQ(service_.Requests(kGoodbye).size(), 2u);
  EXPECT_FALSE(platform::lock::IsHeld(ConfigDir()));
}

TEST_F(AgentE2E, CommandLineVersionUsageUninstallAndAnUnpairedStart) {
  auto version = Start({"--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(ExpectExit(*version).out,
            "orbika-agent " + std::string(Version()) + " (" + platform::kOsName + "; " + platform::kArchName + ")\n");

  auto usage = Start({"--Hidden"});
  ASSERT_TRUE(usage);
  EXPECT_TRUE(Contains(ExpectExit(*usage, 2).err, "usage: orbika-agent"));

  // Uninstall with the service down: the unpairing fails, everything local goes all the same.
  const auto down = orbika::testing::ClosedPort();
  ASSERT_TRUE(down.ok());
  Pair("http://127.0.0.1:" + std::to_string(*down));
  ASSERT_TRUE(service::EnableApp(kAgent, config::LocalDir()).ok());
  ASSERT_TRUE(fs::exists(AutostartEntry()));
  auto uninstall = Start({"--hidden", "--uninstall", "--headless"});
  ASSERT_TRUE(uninstall);
  ExpectExit(*uninstall);
  EXPECT_FALSE(fs::exists(ConfigDir()));
  EXPECT_FALSE(fs::exists(AutostartEntry()));
  EXPECT_FALSE(fs::exists(LogFile()));

  // Not paired: nothing talks to the service; the program waits for a termination request.
  fs::create_directories(LogFile().parent_path());
  auto unpaired = Start();
  ASSERT_TRUE(unpaired);
  ASSERT_TRUE(WaitForText(LogFile(), "computer is not paired"));
  unpaired->Terminate();
  ExpectExit(*unpaired);
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_FALSE(fs::exists(AutostartEntry()));
}

}  // namespace
}  // namespace orbika::e2e
