// The Windows program (orbika-agent.exe) under Wine, started from this Linux test as a child process,
// against the fake service, a network printer sink and a raw queue of a private CUPS scheduler that
// Wine's spooler lists as the printer "Receipt". scripts/test-windows.sh runs it inside
// tests/support/private-cupsd.sh and tests/support/windows-spooler.sh, with ORBIKA_WINE,
// ORBIKA_WINDOWS_AGENT and the Wine prefix of its run in the environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "config/config.h"
#include "config/dirs.h"
#include "fake_service.h"
#include "file_watch.h"
#include "render/receipt.h"
#include "service_routes.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace orbika::e2e {
namespace {

namespace fs = std::filesystem;
using json::Json;
using orbika::testing::AgentProcess;
using orbika::testing::EnvGuard;
using orbika::testing::FakeService;
using orbika::testing::kDeviceToken;
using orbika::testing::kGoodbye;
using orbika::testing::kHeartbeat;
using orbika::testing::kNextOperation;
using orbika::testing::kPairRoute;
using orbika::testing::ReadText;
using orbika::testing::TcpSink;
using orbika::testing::WaitForChangeIn;

std::string Required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: run this through scripts/test-windows.sh";
    return {};
  }
  return value;
}

// The Wine user's profile folder: the one under drive_c/users that is not "Public".
fs::path WineProfile() {
  const fs::path users = fs::path(Required("WINEPREFIX")) / "drive_c" / "users";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(users, ec))
    if (entry.is_directory() && entry.path().filename() != "Public") return entry.path();
  ADD_FAILURE() << "no user profile under " << users;
  return {};
}

// "Z:\tmp\x" as Wine names the Linux path /tmp/x.
fs::path FromWinePath(std::string path) {
  if (path.starts_with("Z:")) path.erase(0, 2);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string AckRoute(int id) { return "POST /api/print-agent/jobs/" + std::to_string(id) + "/ack"; }
std::string ResultRoute(const std::string& id) { return "POST /api/payment-agent/operations/" + id + "/result"; }

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class WindowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    wine_ = Required("ORBIKA_WINE");
    agent_ = Required("ORBIKA_WINDOWS_AGENT");
    spooled_ = FromWinePath(Required("ORBIKA_TEST_SPOOLER_SINK"));
    const fs::path profile = WineProfile();
    ASSERT_FALSE(wine_.empty() || agent_.empty() || spooled_.empty() || profile.empty());
    // This process reads the program's files where Windows keeps them, through the Linux build's
    // own rules for the same names.
    const fs::path roaming = profile / "AppData" / "Roaming";
    const fs::path local = profile / "AppData" / "Local";
    fs::remove_all(roaming / "OrbikaAgent");
    fs::remove_all(local / "OrbikaAgent");
    env_.Set("XDG_CONFIG_HOME", roaming.string());
    env_.Set("XDG_STATE_HOME", local.string());
    env_.Unset("ORBIKA_PAY_DEV");

    auto sink = TcpSink::Start();
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    sink_ = std::move(*sink);
    service_.RequireToken(std::string(kDeviceToken));
    service_.SetConfig({{"printer", "Receipt"},
                        {"paper_width", 80},
                        {"poll_seconds", 1},
                        {"heartbeat_seconds", 300},
                        {"printing_enabled", true},
                        {"payments_enabled", true}});
  }

  std::optional<AgentProcess> Start(std::vector<std::string> args) {
    args.insert(args.begin(), agent_);
    auto started = AgentProcess::Start(wine_, std::move(args));
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  platform::ProcessOutcome Run(std::vector<std::string> args) {
    auto agent = Start(std::move(args));
    if (!agent) return {};
    auto outcome = agent->Wait();
    EXPECT_TRUE(outcome.ok()) << outcome.error().Text();
    return outcome.ok() ? std::move(*outcome) : platform::ProcessOutcome{};
  }

  // The jobs the "Receipt" queue's printer received, in order.
  std::vector<std::string> Spooled() const {
    std::vector<std::string> jobs;
    for (int n = 1; fs::exists(spooled_ / ("job." + std::to_string(n))); ++n)
      jobs.push_back(ReadText(spooled_ / ("job." + std::to_string(n))));
    return jobs;
  }

  std::string wine_;
  std::string agent_;
  fs::path spooled_;
  EnvGuard env_;
  FakeService service_;
  std::unique_ptr<TcpSink> sink_;
};

TEST_F(WindowsE2E, PairsPrintsThroughTheSpoolerAndOverTcpPaysAndSaysGoodbye) {
  // Pairing from the command line, as the installer's first run does: the token goes to DPAPI.
  const auto paired = Run({"--pair", "483920", "--name", "Till", "--server", service_.URL(), "--no-autostart"});
  EXPECT_EQ(paired.exitCode, 0) << paired.err;
  EXPECT_TRUE(Contains(paired.out, "paired with venue \"Test Venue\" as device \"Till\"")) << paired.out;
  const fs::path configDir = *config::Dir();
  ASSERT_TRUE(fs::exists(configDir / "token.dpapi"));
  EXPECT_FALSE(Contains(ReadText(configDir / "token.dpapi"), kDeviceToken));
  ASSERT_TRUE(config::Update([](config::Config& c) { c.PayDevScenario = "approved"; }).second.ok());

  auto agent = Start({"--headless", "--no-autostart"});
  ASSERT_TRUE(agent);
  const auto heartbeat = service_.WaitFor(kHeartbeat);
  ASSERT_TRUE(heartbeat) << ReadText(config::LogPath());
  EXPECT_EQ(heartbeat->Json()["os"], "windows");
  EXPECT_TRUE(Contains(heartbeat->Json()["printers"].dump(), "\"Receipt\"")) << heartbeat->body;

  // One receipt through the spooler, one to the network printer: each reaches its printer byte for
  // byte, as the Linux build renders it, and is acknowledged done.
  const Json receipt = {{"v", 1},
                        {"blocks", Json::array({{{"t", "text"}, {"text", "Заказ #12"}, {"bold", true}},
                                                {{"t", "row"}, {"left", "Хачапури"}, {"right", "18.00"}}})},
                        {"cut", true}};
  const auto expected = render::PrepareReceipt(json::Dump(receipt), 80);
  ASSERT_TRUE(expected.ok()) << expected.error().Text();
  service_.QueueJob({{"id", 41}, {"type", "receipt"}, {"printer", "Receipt"}, {"document", receipt}});
  service_.QueueJob({{"id", 42}, {"type", "receipt"}, {"printer", "tcp://" + sink_->address()}, {"document", receipt}});
  const auto ack42 = service_.WaitFor(AckRoute(42));
  ASSERT_TRUE(ack42) << ReadText(config::LogPath());
  for (int id : {41, 42}) {
    const auto acks = service_.Requests(AckRoute(id));
    ASSERT_EQ(acks.size(), 1u) << id;
    EXPECT_EQ(acks.front().Json(), (Json{{"status", "done"}})) << id;
  }
  ASSERT_TRUE(sink_->WaitBytes(expected->size()));
  EXPECT_EQ(sink_->Received(), std::vector<std::string>{*expected});
  // The queue's printer hangs up only when CUPS has sent the whole job.
  ASSERT_TRUE(WaitForChangeIn(spooled_, [&] { return fs::exists(spooled_ / "job.1"); }));
  EXPECT_EQ(Spooled(), std::vector<std::string>{*expected});

  // A card payment on the simulator, journalled and reported once.
  service_.QueueOperation({{"id", "op-1"}, {"attempt_id", "att-op-1"}, {"amount_cents", 1250}, {"currency", "GEL"}});
  const auto result = service_.WaitFor(ResultRoute("op-1"));
  ASSERT_TRUE(result) << ReadText(config::LogPath());
  EXPECT_EQ(result->Json()["status"], "approved");
  EXPECT_EQ(result->Json()["result_code"], "DEV_APPROVED");
  EXPECT_TRUE(fs::exists(configDir / "payment_journal.sqlite"));

  // Ctrl+C ends the program in order.
  agent->Interrupt();
  auto outcome = agent->Wait();
  ASSERT_TRUE(outcome.ok()) << outcome.error().Text();
  EXPECT_FALSE(outcome->interrupted) << outcome->err;
  EXPECT_EQ(outcome->exitCode, 0) << outcome->err;
  EXPECT_EQ(service_.Requests(kGoodbye).size(), 1u);

  const std::string log = ReadText(config::LogPath());
  EXPECT_TRUE(Contains(log, "job #41 (receipt) printed on \"Receipt\"")) << log;
  EXPECT_TRUE(Contains(log, "agent stopped")) << log;
  EXPECT_FALSE(Contains(log, kDeviceToken)) << log;
}

}  // namespace
}  // namespace orbika::e2e
