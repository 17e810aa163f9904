#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/errors.h"
#include "agent_fixture.h"
#include "api/client.h"
#include "config/secret.h"
#include "desktop/agent_runner.h"
#include "desktop/supervisor.h"

namespace orbika::agent::testing {
namespace {

// The supervisor drives the agent loop through the desktop's adapter.
class SupervisedTest : public AgentTest {
 protected:
  desktop::Supervisor::Hooks Hooks() {
    return {.makeRunner =
                [this] {
                  auto agent = std::make_shared<Runner>(Runner::Options{.logger = log_.logger(), .clock = &clock_});
                  auto adapter = std::make_shared<desktop::AgentRunner>(agent);
                  std::lock_guard lock(mu_);
                  runner_ = agent;
                  return adapter;
                },
            .disableAutostart = [this] { Note(disabled_); },
            .showWindow = [this] { Note(shown_); }};
  }

  desktop::Supervisor::Options Options() {
    return {
        .logger = log_.logger(), .revokedError = api::ErrRevoked(), .notPairedError = ErrNotPaired(), .clock = &clock_};
  }

  void Note(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }

  // The window is shown last, after autostart was removed.
  bool WaitShown() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [this] { return shown_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Runner> runner_;
  bool disabled_ = false;
  bool shown_ = false;
};

TEST_F(SupervisedTest, WakesReachTheLoopAndStoppingSaysGoodbye) {
  Pair();
  service_.SetConfig(Settings(300, 2));
  clock_.Hold(true);
  desktop::Supervisor supervisor(Hooks(), Options());
  supervisor.startRunner();
  ASSERT_TRUE(clock_.WaitForSleeps(1, Guarded()));
  EXPECT_TRUE(supervisor.runner() != nullptr);

  supervisor.wake();
  ASSERT_TRUE(service_.WaitFor(kHeartbeat, 2));
  supervisor.stopRunner();
  EXPECT_EQ(service_.Requests(kGoodbye).size(), 1u);
  EXPECT_FALSE(runner_->GetSnapshot().Running);
  clock_.Hold(false);
}

TEST_F(SupervisedTest, ARevocationEndsSupervisionForGood) {
  Pair();
  service_.SetRevoked(true);
  desktop::Supervisor supervisor(Hooks(), Options());
  supervisor.startRunner();
  ASSERT_TRUE(WaitShown());
  supervisor.stopRunner();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(disabled_);
  EXPECT_FALSE(config::LoadToken().ok());
  EXPECT_TRUE(service_.Requests(kGoodbye).empty());
}

}  // namespace
}  // namespace orbika::agent::testing
