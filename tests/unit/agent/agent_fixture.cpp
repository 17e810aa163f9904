/*
 * Prepares a runner against a fake service and a fake clock, and steps its loop one wait at a
 * time. RunningAgent holds the clock and calls Run on its own thread; AtWait blocks until the loop
 * reaches a given wait, and Next releases that wait and blocks until the following one.
 */
#include "agent_fixture.h"

#include "config/secret.h"

namespace orbika::agent::testing {
namespace {

// No test may see the printers of the computer it runs on. libcups reads CUPS_SERVER once per
// thread, so it is set before any test runs.
class NoSpooler : public ::testing::Environment {
 public:
  void SetUp() override { env_.Set("CUPS_SERVER", (dir_.path() / "no-cupsd.sock").string()); }

 private:
  orbika::testing::TempDir dir_;
  orbika::testing::EnvGuard env_;
};

// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it.
[[maybe_unused]] ::testing::Environment* const kNoSpooler = ::testing::AddGlobalTestEnvironment(new NoSpooler);

}  // namespace

AgentTest::AgentTest() {
  service_.RequireToken(std::string(kDeviceToken));
  runner_ = std::make_unique<Runner>(
      Runner::Options{.logger = log_.logger(), .onChange = [this] { ++changes_; }, .clock = &clock_});
}

void AgentTest::Pair(const std::function<void(config::Config&)>& edit) {
  const auto [cfg, saved] = config::Update([&](config::Config& c) {
    c.Server = service_.URL();
    c.DeviceID = 7;
    c.DeviceName = "Till";
    c.VenueName = "Test Venue";
    c.PaperWidth = 80;
    // Runs last, so a test can override the values set above.
    if (edit) edit(c);
  });
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  const Status token = config::SaveToken(kDeviceToken);
  ASSERT_TRUE(token.ok()) << token.error().Text();
}

config::Config AgentTest::Stored() const {
  auto cfg = config::Load();
  EXPECT_TRUE(cfg.ok());
  return cfg.ok() ? *cfg : config::Config{};
}

RunningAgent::RunningAgent(Runner& runner, FakeClock& clock)
    : runner_(runner), clock_(clock), base_(clock.Sleeps().size()), ctx_(WithCancel(Context::Background())) {
  // Held before the thread starts, or the loop could get past its first wait unobserved.
  clock_.Hold(true);
  thread_ = std::jthread([this] { result_ = runner_.Run(ctx_.first); });
}

RunningAgent::~RunningAgent() {
  ctx_.second();
  thread_ = {};
  clock_.Hold(false);
}

bool RunningAgent::AtWait(std::size_t n) {
  // `base_` skips the waits of earlier loops: with 5 already recorded, n = 1 waits for a total of
  // 6.
  const bool reached = clock_.WaitForSleeps(base_ + n, Guarded());
  if (reached) seen_ = std::max(seen_, n);
  return reached;
}

bool RunningAgent::Next() {
  // The loop must have reached a first wait before one can be released; afterwards, with `seen_`
  // at 2, this releases the second and awaits the third.
  if (seen_ == 0 && !AtWait(1)) return false;
  clock_.Release();
  return AtWait(seen_ + 1);
}

std::vector<std::chrono::nanoseconds> RunningAgent::Waits() const {
  auto all = clock_.Sleeps();
  return {all.begin() + static_cast<std::ptrdiff_t>(base_), all.end()};
}

Status RunningAgent::Stop() {
  ctx_.second();
  // Assigning an empty thread joins the old one, so `result_` is no longer being written when it
  // is read below.
  thread_ = {};
  clock_.Hold(false);
  return result_.value_or(Error::New("run did not return"));
}

json::Json Settings(std::int64_t heartbeatSeconds, std::int64_t pollSeconds) {
  return {{"printer", ""},
          {"paper_width", 80},
          {"poll_seconds", pollSeconds},
          {"heartbeat_seconds", heartbeatSeconds},
          {"printing_enabled", true},
          {"payments_enabled", false}};
}

std::size_t Count(const FakeService& service, std::string_view route) { return service.Requests(route).size(); }

}  // namespace orbika::agent::testing
