#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "platform/child_process.h"
#include "temp_home.h"

namespace orbika::payment {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::FakeService;
using testing::Reply;

constexpr int kDied = 86;  // the helper's exit code when it dies at its step
constexpr std::string_view kResultRoute = "POST /api/payment-agent/operations/op-1/result";
const Json kOperation = {{"id", "op-1"}, {"attempt_id", "att-1"}, {"amount_cents", 500}, {"currency", "GEL"}};

// The agent's payment turn in a process of its own is killed at one step, then the agent starts
// again and the service hands the operation out once more. Whatever the step, the terminal is asked
// to charge exactly once, and the service ends up with the outcome the journal could know.
class CrashTest : public ::testing::Test {
 protected:
  CrashTest() { service.QueueOperation(kOperation); }

  platform::ProcessSpec Helper(std::string step) const {
    return {.program = ORBIKA_PAYMENT_CRASH_HELPER,
            .args = {(dir.path() / "journal").string(), service.URL(), std::string(FakeService::kToken),
                     (dir.path() / "calls").string(), std::move(step)}};
  }

  std::optional<int> Run(std::string step) {
    auto run = platform::RunProcess(Context::Background(), Helper(std::move(step)));
    EXPECT_TRUE(run.ok());
    if (!run) return std::nullopt;
    EXPECT_EQ(run->err, "");
    return run->exitCode;
  }

  // The agent starts again: the operation is handed out once more and one turn runs to the end.
  void Restart() {
    service.QueueOperation(kOperation);
    EXPECT_EQ(Run("none"), 0);
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir.path() / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> ReportedCodes() const {
    std::vector<std::string> out;
    for (const auto& r : service.Requests(kResultRoute)) {
      const Json body = r.Json();
      out.push_back(body.value("status", "") + "/" + body.value("result_code", ""));
    }
    return out;
  }

  testing::TempDir dir;
  FakeService service;
};

TEST_F(CrashTest, KilledRightAfterTheOperationWasRecordedItIsChargedAtTheNextHandOut) {
  EXPECT_EQ(Run("received"), kDied);
  EXPECT_TRUE(Calls().empty());
  Restart();
  EXPECT_EQ(Calls(), std::vector<std::string>{"pay op-1"});
  EXPECT_EQ(ReportedCodes(), std::vector<std::string>{"approved/"});
}

TEST_F(CrashTest, KilledWhileTheTerminalChargesItIsReportedUnknownAndNeverChargedAgain) {
  EXPECT_EQ(Run("pay"), kDied);
  Restart();
  EXPECT_EQ(Calls(), std::vector<std::string>{"pay op-1"});
  EXPECT_EQ(ReportedCodes(), std::vector<std::string>{"unknown/RESTART_AFTER_PAY_STARTED"});
}

TEST_F(CrashTest, KilledAfterTheOutcomeWasStoredTheStoredOutcomeIsReported) {
  EXPECT_EQ(Run("stored"), kDied);
  EXPECT_TRUE(ReportedCodes().empty());
  Restart();
  EXPECT_EQ(Calls(), std::vector<std::string>{"pay op-1"});
  EXPECT_EQ(ReportedCodes(), std::vector<std::string>{"approved/"});
}

// Killed with SIGKILL from outside while its report is on the way: the report is sent once more.
TEST_F(CrashTest, KilledWhileReportingTheReportIsSentAgain) {
  service.Queue(kResultRoute, Reply{.status = 200, .body = "{}", .delay = 60s});
  {
    auto child = platform::ChildProcess::Start(Helper("none"));
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(service.WaitFor(kResultRoute).has_value());
  }  // destroying a running child kills it with SIGKILL
  Restart();
  EXPECT_EQ(Calls(), std::vector<std::string>{"pay op-1"});
  EXPECT_EQ(ReportedCodes(), (std::vector<std::string>{"approved/", "approved/"}));
}

TEST_F(CrashTest, AFinishedOperationHandedOutAgainIsLeftAlone) {
  EXPECT_EQ(Run("none"), 0);
  Restart();
  EXPECT_EQ(Calls(), std::vector<std::string>{"pay op-1"});
  EXPECT_EQ(ReportedCodes(), std::vector<std::string>{"approved/"});
}

}  // namespace
}  // namespace orbika::payment
