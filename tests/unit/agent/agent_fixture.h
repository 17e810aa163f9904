#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/runner.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "guarded.h"
#include "log_lines.h"
#include "service_routes.h"
#include "temp_home.h"

namespace orbika::agent::testing {

using namespace std::chrono_literals;
using orbika::testing::FakeClock;
using orbika::testing::FakeService;
using orbika::testing::LogLines;
using orbika::testing::Reply;

using orbika::testing::kDeviceToken;
using orbika::testing::kGoodbye;
using orbika::testing::kHeartbeat;
using orbika::testing::kNextJob;
using orbika::testing::kNextOperation;
using orbika::testing::kPairRoute;
using orbika::testing::kSettings;
using orbika::testing::kTerminals;
using orbika::testing::kUnpairRoute;

using orbika::testing::Guarded;

// A private home with a configuration paired with the fake service, the fake clock and a runner
// that logs into `log` and counts its change calls.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest();

  // Stores a paired configuration for the fake service, changed by `edit`, and the token.
  void Pair(const std::function<void(config::Config&)>& edit = nullptr);
  config::Config Stored() const;
  Runner& runner() { return *runner_; }

  orbika::testing::TempHome home_;
  FakeService service_;
  FakeClock clock_;
  LogLines log_;
  std::atomic<int> changes_{0};
  std::unique_ptr<Runner> runner_;
};

// Runs the runner's loop on a thread of its own. The fake clock is held, so the loop stops at each
// wait until the test lets it go on: the test sees the loop between two turns, always at the same
// point.
class RunningAgent {
 public:
  RunningAgent(Runner& runner, FakeClock& clock);
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  // Blocks until the loop waits for the `n`-th time since it started; false when the guard ends.
  bool AtWait(std::size_t n);
  // Ends the current wait and blocks until the next one begins.
  bool Next();
  // The waits asked for since this loop started.
  std::vector<std::chrono::nanoseconds> Waits() const;

  // Cancels the loop and returns what Run returned.
  Status Stop();

 private:
  Runner& runner_;
  FakeClock& clock_;
  const std::size_t base_;  // waits of earlier loops on the same clock
  std::size_t seen_ = 0;
  std::pair<Context, CancelFunc> ctx_;
  std::optional<Status> result_;
  std::jthread thread_;
};

// The service's settings with the given intervals, everything else at the fake's defaults.
json::Json Settings(std::int64_t heartbeatSeconds, std::int64_t pollSeconds);

// How many requests the service had on the route.
std::size_t Count(const FakeService& service, std::string_view route);

}  // namespace orbika::agent::testing
