// What every second-launch guard does, one body for each implementation (a later Windows build runs
// it under Wine). Linux's own cases are in linux/instance_guard_test.cpp.
#include "platform/instance_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "child_process.h"
#include "fake_clock.h"
#include "platform/tcp.h"
#include "temp_home.h"

namespace orbika::platform::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::ChildProcess;
using orbika::testing::EnvGuard;
using orbika::testing::FakeClock;
using orbika::testing::HelperPath;
using orbika::testing::TempDir;
using Args = std::vector<std::string>;

// The computer's guard; a fake would join the type list below with the same function.
struct SystemGuard {
  // The typed tests reach the functions through a type, so this wraps the free ones unchanged.
  static Result<Claim> ClaimOrHandOver(const Context& ctx, std::string_view name, std::span<const std::string> args) {
    return instance::ClaimOrHandOver(ctx, name, args);
  }
  static Result<std::string> Ask(const Context& ctx, std::string_view name, std::span<const std::string> args) {
    return instance::Ask(ctx, name, args);
  }
};

// The launches a running copy was handed, answered with one fixed reply.
class Launches {
 public:
  explicit Launches(std::string reply) : reply_(std::move(reply)) {}
  // The handler keeps a pointer to this object, so it must not be called after the object is gone.
  // The lock lets it run on another thread while the test reads the list.
  Handler Handle() {
    return [this](Args args) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(args));
      return reply_;
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while launches still come in.
  std::vector<Args> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::string reply_;
  std::vector<Args> seen_;
};

// One body of tests for each implementation type. As the base class depends on Impl, the tests
// reach its members through this->.
template <class Impl>
class InstanceGuardContract : public ::testing::Test {
 protected:
  static constexpr const char* kName = "orbika-guard-test";

  // Gives the test a private runtime folder, open to its owner alone, in place of the one from the
  // user's session. The environment has to be set before the first claim.
  InstanceGuardContract() {
    fs::create_directory(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    env_.Set("XDG_RUNTIME_DIR", runtime().string());
  }

  fs::path runtime() const { return dir_.path() / "run"; }

  Result<Claim> ClaimNow(const Args& args = {}, const Context& ctx = Context::Background()) {
    return Impl::ClaimOrHandOver(ctx, kName, args);
  }

  // Claims and expects to become the running copy, which lasts as long as the returned guard. On
  // an error it records the failure and returns null, so callers check the pointer before using
  // it.
  std::unique_ptr<Guard> Running() {
    auto claim = ClaimNow();
    if (!claim) {
      ADD_FAILURE() << claim.error().Text();
      return nullptr;
    }
    EXPECT_FALSE(claim->reply.has_value());
    return std::move(claim->guard);
  }

  // A launch in another process, started up to the moment it claims.
  std::unique_ptr<ChildProcess> Launch(const Args& args) {
    // The helper claims the same name as ClaimNow, so the two processes compete for one guard.
    Args argv{HelperPath(), "claim", kName};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::Start(argv);
    if (child == nullptr || child->ReadLine() != "ready") {
      ADD_FAILURE() << "cannot start the helper";
      return nullptr;
    }
    child->WriteLine("go");
    // Consumed here, so that the next line a caller reads is the outcome. It is printed just
    // before the claim, so it does not show that the claim has begun.
    EXPECT_EQ(child->ReadLine(), "claiming");
    return child;
  }

  TempDir dir_;
  EnvGuard env_;
};

TYPED_TEST_SUITE_P(InstanceGuardContract);

TYPED_TEST_P(InstanceGuardContract, LaunchInAnotherProcessHandsOverItsArgumentsAndGetsTheReply) {
  auto guard = this->Running();
  ASSERT_NE(guard, nullptr);
  Launches launches("shown");
  guard->Serve(launches.Handle());

  // A flag, a space, text beyond ASCII and an empty argument: each must arrive separate and
  // unchanged.
  const Args args{"--hidden", "two words", "ქართული", ""};
  auto later = this->Launch(args);
  ASSERT_NE(later, nullptr);
  ASSERT_EQ(later->ReadLine(), "reply: shown");
  EXPECT_EQ(later->Wait(), 0);
  EXPECT_EQ(launches.Seen(), std::vector<Args>{args});
}

TYPED_TEST_P(InstanceGuardContract, ArgumentsAndReplyCrossAsDataWhateverTheyHold) {
  auto guard = this->Running();
  ASSERT_NE(guard, nullptr);
  // The length is given because the literal holds a zero byte, which would otherwise end it after
  // 20 of its 22 characters.
  const std::string reply = std::string("http://127.0.0.1:1/\n\0#", 22) + std::string(60'000, 'r');
  Launches launches(reply);
  guard->Serve(launches.Handle());

  // Text that a shell, a quoted format or a line-based one would change. The 20,000-character
  // argument shows that long ones pass below the limit.
  const Args args{"$(touch pwned)", "; rm -rf /", "\"]", "line\nbreak", "\\", "--uninstall", std::string(20'000, 'x')};
  auto claim = this->ClaimNow(args);
  ASSERT_TRUE(claim.ok()) << claim.error().Text();
  // A claim yields either a guard or a reply; a launch that was handed over must not hold a guard.
  EXPECT_EQ(claim->guard, nullptr);
  EXPECT_EQ(claim->reply, reply);
  EXPECT_EQ(launches.Seen(), std::vector<Args>{args});

  auto tooLong = this->ClaimNow({std::string(70'000, 'x')});
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().Text().find("arguments too long"), std::string::npos) << tooLong.error().Text();
  // Still one launch: the arguments that were too long never reached the handler.
  EXPECT_EQ(launches.Seen().size(), 1u);
}

TYPED_TEST_P(InstanceGuardContract, LaunchBeforeServeGetsItsReplyOnceServing) {
  auto guard = this->Running();
  ASSERT_NE(guard, nullptr);
  auto early = this->Launch({"early"});
  ASSERT_NE(early, nullptr);
  early->WaitUntilAsleep();  // it has asked and waits for the answer

  Launches launches("late");
  // The launch has been waiting since before this call, so its arguments must have been kept for
  // the handler and not refused.
  guard->Serve(launches.Handle());
  EXPECT_EQ(early->ReadLine(), "reply: late");
  EXPECT_EQ(launches.Seen(), std::vector<Args>{{"early"}});
}

TYPED_TEST_P(InstanceGuardContract, EndOfTheRunningCopyLetsTheNextClaimRun) {
  auto first = this->Running();
  ASSERT_NE(first, nullptr);
  first.reset();
  // The guard returned here is a temporary that goes at the end of the statement, which leaves the
  // name free for the helper below.
  EXPECT_NE(this->Running(), nullptr);  // this process again, once the first guard has gone

  auto other = this->Launch({});
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->ReadLine(), "running");
  auto handedOver = this->ClaimNow({"a"});
  ASSERT_TRUE(handedOver.ok()) << handedOver.error().Text();
  // The helper's handler answers "helper" followed by the arguments, so this reply came from the
  // other process.
  EXPECT_EQ(handedOver->reply, "helper a");

  other->CloseInput();  // its guard ends as it exits
  ASSERT_EQ(other->Wait(), 0);
  EXPECT_NE(this->Running(), nullptr);
}

TYPED_TEST_P(InstanceGuardContract, OfTwoLaunchesAtOneMomentExactlyOneRuns) {
  // Repeated because the order in which the two processes get to claim can differ from round to
  // round.
  for (int round = 0; round < 3; ++round) {
    auto a = this->Launch({"a"});
    auto b = this->Launch({"b"});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string lineA = a->ReadLine();
    const std::string lineB = b->ReadLine();
    // The loser's reply carries its own arguments: if a runs, b reads "reply: helper b". Two
    // running copies or two replies fail in either branch.
    if (lineA == "running") {
      EXPECT_EQ(lineB, "reply: helper b");
    } else {
      EXPECT_EQ(lineA, "reply: helper a");
      EXPECT_EQ(lineB, "running");
    }
  }
}

TYPED_TEST_P(InstanceGuardContract, SilentRunningCopyEndsTheLaunchAtItsDeadline) {
  auto guard = this->Running();  // never serves
  ASSERT_NE(guard, nullptr);
  // The 3 s deadline runs on this clock, so the test moves it by hand instead of waiting.
  FakeClock clock;
  const auto limited = WithTimeout(Context::Background(), clock, 3s);
  std::optional<Result<Claim>> claim;
  // The claim blocks while nobody answers, so it runs on its own thread and this one stays free to
  // advance the clock.
  std::jthread launch([&] { claim.emplace(this->ClaimNow({"x"}, limited.first)); });
  clock.Advance(3s);
  // The other thread fills claim without a lock, so it may be read only after the join.
  launch.join();
  ASSERT_FALSE(claim->ok());
  EXPECT_TRUE(claim->error().Is(ErrTimeout())) << claim->error().Text();
}

TYPED_TEST_P(InstanceGuardContract, AskingReachesTheRunningCopyAndNeverBecomesIt) {
  const Args probe{"--probe"};
  // With no running copy the question must fail at once with its own error, and must not take the
  // name as a claim would.
  auto nobody = TypeParam::Ask(Context::Background(), this->kName, probe);
  ASSERT_FALSE(nobody.ok());
  EXPECT_TRUE(nobody.error().Is(ErrNotRunning())) << nobody.error().Text();

  // Nobody runs after the question either: the next launch does.
  auto guard = this->Running();
  ASSERT_NE(guard, nullptr);
  Launches launches("who");
  guard->Serve(launches.Handle());
  auto asked = TypeParam::Ask(Context::Background(), this->kName, probe);
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  EXPECT_EQ(*asked, "who");
  EXPECT_EQ(launches.Seen(), std::vector<Args>{probe});

  // Once the guard is gone a question must find nobody again, rather than wait for an answer from
  // the copy that ended.
  guard.reset();
  auto gone = TypeParam::Ask(Context::Background(), this->kName, probe);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrNotRunning())) << gone.error().Text();
}

// Every TYPED_TEST_P above has to be listed here; a new test needs its name added, as GoogleTest
// reports one that is missing.
REGISTER_TYPED_TEST_SUITE_P(InstanceGuardContract, LaunchInAnotherProcessHandsOverItsArgumentsAndGetsTheReply,
                            ArgumentsAndReplyCrossAsDataWhateverTheyHold, LaunchBeforeServeGetsItsReplyOnceServing,
                            EndOfTheRunningCopyLetsTheNextClaimRun, OfTwoLaunchesAtOneMomentExactlyOneRuns,
                            SilentRunningCopyEndsTheLaunchAtItsDeadline, AskingReachesTheRunningCopyAndNeverBecomesIt);
// Runs the whole suite for SystemGuard. Another implementation needs the same two static functions
// and a place in this type list.
INSTANTIATE_TYPED_TEST_SUITE_P(System, InstanceGuardContract, SystemGuard);

}  // namespace
}  // namespace orbika::platform::instance
