#include "desktop/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "fake_clock.h"
#include "guarded.h"
#include "platform/agent_lock.h"
#include "temp_home.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;
using orbika::testing::FakeClock;
using orbika::testing::TempDir;

// Stands in for the service client's revoked error; the supervisor only compares identities.
const Error& Revoked() {
  static const Error err = Error::New("device was disconnected on the website");
  return err;
}

// Ends a test that would otherwise hang; never a measurement.
using orbika::testing::Guarded;

// What one Run call does.
enum class Step { kFail, kFailAfterAnHour, kRevoked, kNotPaired, kUntilCancelled, kIgnoreCancel };

// Everything the supervisor did that a test looks at, in order, with the threads it came from.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(event), std::this_thread::get_id()});
    cv_.notify_all();
  }

  // Blocks until `event` has been added `count` times in all; false when the guard ends first.
  bool WaitFor(const std::string& event, std::size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, Context::SteadyClock::now() + 60s, [&] { return countLocked(event) >= count; });
  }

  std::size_t Count(const std::string& event) const {
    std::lock_guard lock(mu_);
    return countLocked(event);
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& e : events_) names.push_back(e.name);
    return names;
  }

  std::thread::id ThreadOf(const std::string& event) const {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.name == event) return e.thread;
    }
    return {};
  }

 private:
  std::size_t countLocked(const std::string& event) const {
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.name == event; }));
  }

  struct Event {
    std::string name;
    std::thread::id thread;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Plays one Step per Run call (the last one again once the script is used up).
class ScriptedRunner final : public SupervisedRunner {
 public:
  ScriptedRunner(Journal& journal, std::vector<Step> script, Clock& clock)
      : journal_(journal), script_(std::move(script)), clock_(clock) {}

  Status Run(const Context& ctx) override {
    const Step step = script_[std::min(runs_++, script_.size() - 1)];
    journal_.Add("run");
    switch (step) {
      case Step::kFail:
        return Error::New("config unreadable");
      case Step::kFailAfterAnHour:
        clock_.Sleep(ctx, 1h);
        return Error::New("connection lost");
      case Step::kRevoked:
        return Error::Wrap("heartbeat", Revoked());
      case Step::kNotPaired:
        return agent::ErrNotPaired();
      case Step::kUntilCancelled:
        ctx.WaitUntil(Context::SteadyClock::time_point::max());
        journal_.Add("run ended");
        return Ok();
      case Step::kIgnoreCancel: {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return finish_; });
        journal_.Add("run ended");
        return Ok();
      }
    }
    return Ok();
  }

  void Wake() override { journal_.Add("wake"); }

  // Ends a kIgnoreCancel step.
  void Finish() {
    std::lock_guard lock(mu_);
    finish_ = true;
    cv_.notify_all();
  }

 private:
  Journal& journal_;
  const std::vector<Step> script_;
  Clock& clock_;
  std::size_t runs_ = 0;  // touched only by the loop's thread
  std::mutex mu_;
  std::condition_variable cv_;
  bool finish_ = false;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // A supervisor whose runners play `script`; its lock lives in lockDir.
  Supervisor& Make(std::vector<Step> script, std::function<Result<std::filesystem::path>()> lockDir = {}) {
    if (!lockDir) lockDir = [this] { return lockDir_.path(); };
    Supervisor::Hooks hooks{
        .makeRunner =
            [this, script] {
              journal_.Add("new runner");
              auto runner = std::make_shared<ScriptedRunner>(journal_, script, clock_);
              lastRunner_ = runner;
              return runner;
            },
        .changed =
            [this] {
              // The page state reads these while the supervisor may hold its lock mutex.
              journal_.Add(self_->lockBusy() ? "changed, busy" : "changed");
              (void)self_->runner();
            },
        .disableAutostart = [this] { journal_.Add("disable autostart"); },
        .showWindow = [this] { journal_.Add("show window"); },
    };
    Supervisor::Options options{
        .logger = Logger::ToSink([this](std::string_view line) { Log(line); }, clock_),
        .revokedError = Revoked(),
        .notPairedError = agent::ErrNotPaired(),
        .clock = &clock_,
        .lockDir = std::move(lockDir),
    };
    supervisor_ = std::make_unique<Supervisor>(std::move(hooks), std::move(options));
    self_ = supervisor_.get();
    return *supervisor_;
  }

  // The log's messages without their time stamps.
  std::vector<std::string> LogLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  void Log(std::string_view line) {
    std::lock_guard lock(logMu_);
    const auto message = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    log_.emplace_back(message.substr(0, message.size() - 1));
    journal_.Add("log");
  }

  TempDir lockDir_;
  FakeClock clock_;
  Journal journal_;
  std::shared_ptr<ScriptedRunner> lastRunner_;

 private:
  std::mutex logMu_;
  std::vector<std::string> log_;
  // Last, so that it goes first and its threads end before what its hooks use.
  Supervisor* self_ = nullptr;  // for the hooks, valid through the destructor as well
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SupervisorTest, StartingTwiceRunsOneLoop) {
  auto& sup = Make({Step::kUntilCancelled});
  sup.startRunner();
  ASSERT_TRUE(journal_.WaitFor("run"));
  sup.startRunner();
  EXPECT_NE(sup.runner(), nullptr);

  sup.stopRunner();
  EXPECT_EQ(journal_.Count("new runner"), 1u);
  EXPECT_EQ(journal_.Count("run"), 1u);
  EXPECT_EQ(journal_.Count("run ended"), 1u);  // stopRunner waited for it
  EXPECT_EQ(sup.runner(), nullptr);
}

TEST_F(SupervisorTest, StoppingWithNothingRunningReturnsAtOnce) {
  auto& sup = Make({Step::kUntilCancelled});
  sup.stopRunner();
  sup.stopRunner();
  EXPECT_EQ(sup.runner(), nullptr);
  EXPECT_TRUE(journal_.Events().empty());
}

// A loop that keeps failing at once (a broken configuration, a keyring out of reach) is tried again
// ever more slowly, up to five minutes; one that ran a while before it failed starts over at 10 s.
TEST_F(SupervisorTest, OrdinaryFailureRestartsTheSameRunnerWithGrowingPauses) {
  std::vector<Step> script(7, Step::kFail);
  script.push_back(Step::kFailAfterAnHour);
  script.push_back(Step::kUntilCancelled);
  auto& sup = Make(script);
  sup.startRunner();
  ASSERT_TRUE(journal_.WaitFor("run", 9));
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{10s, 20s, 40s, 80s, 160s, 300s, 300s, 1h, 10s}));
  const auto lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "agent: config unreadable"), 7);
  EXPECT_EQ(journal_.Count("new runner"), 1u);
  sup.stopRunner();
}

TEST_F(SupervisorTest, CancellingThePauseEndsTheLoop) {
  clock_.Hold(true);
  auto& sup = Make({Step::kFail});
  sup.startRunner();
  ASSERT_TRUE(clock_.WaitForSleeps(1, Guarded()));
  sup.stopRunner();
  EXPECT_EQ(journal_.Count("run"), 1u);
}

struct FinalCase {
  const char* name;
  Step step;
  std::vector<std::string> reaction;
};

class FinalErrorTest : public SupervisorTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FinalErrorTest, StopsForGoodAndReactsOnAnotherThread) {
  const auto& c = GetParam();
  auto& sup = Make({c.step});
  sup.startRunner();
  ASSERT_TRUE(journal_.WaitFor(c.reaction.back()));

  EXPECT_EQ(journal_.Events(), c.reaction);
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_NE(journal_.ThreadOf("disable autostart"), journal_.ThreadOf("run"));
  EXPECT_NE(journal_.ThreadOf("disable autostart"), std::this_thread::get_id());
  EXPECT_EQ(sup.runner(), nullptr);

  sup.startRunner();  // supervision ended, so a new start begins afresh
  ASSERT_TRUE(journal_.WaitFor("run", 2));
  EXPECT_EQ(journal_.Count("new runner"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FinalErrorTest,
    ::testing::Values(
        FinalCase{"Revoked", Step::kRevoked, {"new runner", "run", "disable autostart", "changed", "show window"}},
        FinalCase{"NotPaired", Step::kNotPaired, {"new runner", "run", "disable autostart", "changed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, WaitsForTheLockLoggingOncePerWaitingPeriod) {
  auto other = platform::lock::Acquire(lockDir_.path());
  ASSERT_TRUE(other.ok());
  clock_.Hold(true);
  auto& sup = Make({Step::kUntilCancelled});
  sup.startRunner();

  ASSERT_TRUE(clock_.WaitForSleeps(1, Guarded()));
  EXPECT_TRUE(sup.lockBusy());
  clock_.Release();
  ASSERT_TRUE(clock_.WaitForSleeps(2, Guarded()));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"waiting for another agent copy to exit: agent is already running"}));
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"new runner", "log", "changed, busy"}));

  other->Release();
  clock_.Release();
  ASSERT_TRUE(journal_.WaitFor("run"));
  EXPECT_FALSE(sup.lockBusy());
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"new runner", "log", "changed, busy", "changed", "run"}));
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 5s}));

  // The lock outlives the loop: a new start goes straight on.
  sup.stopRunner();
  EXPECT_TRUE(platform::lock::IsHeld(lockDir_.path()));
  sup.startRunner();
  ASSERT_TRUE(journal_.WaitFor("run", 2));
  EXPECT_EQ(clock_.Sleeps().size(), 2u);

  EXPECT_TRUE(sup.shutdown());
  EXPECT_FALSE(platform::lock::IsHeld(lockDir_.path()));
}

TEST_F(SupervisorTest, StoppingWhileWaitingForTheLockGivesUp) {
  auto other = platform::lock::Acquire(lockDir_.path());
  ASSERT_TRUE(other.ok());
  clock_.Hold(true);
  auto& sup = Make({Step::kUntilCancelled});
  sup.startRunner();
  ASSERT_TRUE(clock_.WaitForSleeps(1, Guarded()));

  sup.stopRunner();
  EXPECT_EQ(journal_.Count("run"), 0u);
  EXPECT_TRUE(sup.lockBusy());  // still true: the page keeps showing the other copy
}

TEST_F(SupervisorTest, UnknownConfigurationDirectoryEndsTheLoopUntilStopped) {
  auto& sup = Make({Step::kUntilCancelled}, [] { return Result<std::filesystem::path>(Error::New("no home")); });
  sup.startRunner();
  ASSERT_TRUE(journal_.WaitFor("log"));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"config dir: no home"}));

  sup.startRunner();  // still counts as supervised
  EXPECT_EQ(journal_.Count("new runner"), 1u);
  sup.stopRunner();
  sup.startRunner();
  EXPECT_EQ(journal_.Count("new runner"), 2u);
  EXPECT_EQ(journal_.Count("run"), 0u);
}

TEST_F(SupervisorTest, ShutdownStopsTheLoopAndReleasesTheLock) {
  clock_.Hold(true);  // so only the loop's end finishes shutdown's wait
  auto& sup = Make({Step::kUntilCancelled});
  sup.startRunner();
  ASSERT_TRUE(journal_.WaitFor("run"));
  EXPECT_TRUE(platform::lock::IsHeld(lockDir_.path()));

  EXPECT_TRUE(sup.shutdown());
  EXPECT_TRUE(sup.quitting());
  EXPECT_EQ(journal_.Count("run ended"), 1u);
  EXPECT_FALSE(platform::lock::IsHeld(lockDir_.path()));
}

TEST_F(SupervisorTest, ShutdownGivesUpOnALoopThatIgnoresCancellation) {
  auto& sup = Make({Step::kIgnoreCancel});
  sup.startRunner();
  ASSERT_TRUE(journal_.WaitFor("run"));

  EXPECT_FALSE(sup.shutdown());  // the fake clock lets the limit pass at once
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{Supervisor::kShutdownLimit}));
  EXPECT_FALSE(platform::lock::IsHeld(lockDir_.path()));
  EXPECT_EQ(journal_.Count("run ended"), 0u);

  lastRunner_->Finish();  // lets the destructor's wait end
}

TEST_F(SupervisorTest, WakeReachesTheRunningLoopAndRefreshesThePage) {
  auto& sup = Make({Step::kUntilCancelled});
  sup.wake();
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"changed"}));

  sup.startRunner();
  ASSERT_TRUE(journal_.WaitFor("run"));
  sup.wake();
  EXPECT_EQ(journal_.Count("wake"), 1u);
  EXPECT_EQ(journal_.Count("changed"), 2u);
  sup.stopRunner();
}

}  // namespace
}  // namespace orbika::desktop
