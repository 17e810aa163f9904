// The restart into an updated version with the real program: a copy of it runs in a temporary
// directory, a newer build of it (or a script that never becomes an agent) is staged beside it, and
// the restart is asked for as the controller asks for it, for the running copy's process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/version.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "desktop/program.h"
#include "desktop/update_restart.h"
#include "e2e.h"
#include "panel.h"
#include "platform/agent_lock.h"
#include "platform/detached_process.h"
#include "platform/executable_swap.h"
#include "platform/files.h"
#include "platform/instance_guard.h"

namespace orbika::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::ProbeAnswer;
using orbika::testing::WaitForChangeIn;

const fs::path kNextAgent = ORBIKA_NEXT_AGENT_BIN;
constexpr std::string_view kNextVersion = ORBIKA_NEXT_VERSION;
const fs::path kDevAgent = ORBIKA_DEV_AGENT_BIN;

// Whether the two files hold the same bytes, read a piece at a time: the programs are large.
bool SameBytes(const fs::path& a, const fs::path& b) {
  auto fa = platform::OpenFile(a, "rb");
  auto fb = platform::OpenFile(b, "rb");
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa->get());
    const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb->get());
    if (na != nb || !std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(na), bb.begin())) return false;
    if (na == 0) return true;
  }
}

// Asks `done` every 50 ms until it holds; false after a generous limit, a guard against a hang.
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.RequireToken(std::string(kDeviceToken));
    service_.SetConfig({{"printer", ""}, {"poll_seconds", 1}, {"heartbeat_seconds", 300}, {"printing_enabled", false}});
    // Paired, so the running copy holds the agent lock and the new one must take it over.
    const auto [cfg, saved] = config::Update([&](config::Config& c) {
      c.Server = service_.URL();
      c.DeviceID = 7;
      c.DeviceName = "Till";
      c.VenueName = "Cafe";
    });
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(config::SaveToken(kDeviceToken).ok());
    auto dir = config::Dir();
    ASSERT_TRUE(dir.ok());
    configDir_ = *dir;
    Install(kAgent, executable_);
  }

  void TearDown() override {
    // The restarted program is nobody's child here; it goes with the test.
    if (const auto running = RunningCopy()) {
      platform::detached::Kill(running->process);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      EXPECT_TRUE(platform::detached::WaitForExit(ctx, running->process));
    }
  }

  static void Install(const fs::path& from, const fs::path& to) {
    ASSERT_TRUE(fs::copy_file(from, to));
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
  }

  // The running copy as the program finishing an update sees it; none when no copy answers.
  static std::optional<ProbeAnswer> RunningCopy() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    const std::vector<std::string> probe = {std::string(desktop::kUpdateProbe)};
    const auto reply = platform::instance::Ask(ctx, desktop::kInstanceName, probe);
    return reply ? desktop::ReadProbeReply(*reply) : std::nullopt;
  }

  // Starts the copy in the temporary directory, as autostart would, and waits until it runs the
  // loop under the agent lock.
  void StartAgent(std::string_view version = Version()) {
    const fs::path out = home_.path() / ("out" + std::to_string(started_++) + ".txt");
    auto agent = AgentProcess::Start(executable_, args_, out);
    ASSERT_TRUE(agent.ok()) << agent.error().Text();
    agent_ = std::move(*agent);
    ASSERT_TRUE(WaitForText(out, "control panel: ")) << agent_->Wait()->err;
    ASSERT_TRUE(Eventually([&] { return platform::lock::IsHeld(configDir_); }));
    const auto running = RunningCopy();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->version, version);
    EXPECT_EQ(running->process, agent_->id());
  }

  // The control panel of the copy StartAgent started last.
  std::optional<Panel> StartedPanel() const {
    return Panel::FromLine(ReadText(home_.path() / ("out" + std::to_string(started_ - 1) + ".txt")));
  }

  // The control panel of whichever copy runs, as a later launch is told it.
  std::optional<Panel> RunningPanel() const {
    auto later = AgentProcess::Start(executable_, args_);
    if (!later) return std::nullopt;
    const auto told = later->Wait();
    return told ? Panel::FromLine(told->out) : std::nullopt;
  }

  // Offers `program` as version `version` and has the page install it and restart into it.
  void InstallAndRestartThroughThePage(const std::string& version, std::string program) {
    service_.OfferRelease({.version = version, .program = std::move(program)});
    const auto panel = StartedPanel();
    ASSERT_TRUE(panel);
    Events events(*panel);
    const Json installed = panel->Op("InstallUpdate");
    ASSERT_EQ(installed["ok"], true) << installed.dump();
    EXPECT_EQ(installed["state"]["update_ready"], true);
    EXPECT_EQ(installed["state"]["latest_version"], version);
    // The page hears of the finished download without asking (a small one may finish before any
    // state with its progress goes out).
    EXPECT_TRUE(events.Next(
        "state", [](const Json& s) { return s.value("update_ready", false) && s.value("update_progress", 0) == 100; }));
    const Json restarted = panel->Op("RestartAfterUpdate");
    ASSERT_EQ(restarted["ok"], true) << restarted.dump();
    const auto ended = agent_->Wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->exitCode, 0) << ended->err;
  }

  Status Restart(const fs::path& lockDirectory) {
    return desktop::RestartIntoUpdate({.staged = staged_,
                                       .args = args_,
                                       .newVersion = std::string(kNextVersion),
                                       .lockDirectory = lockDirectory,
                                       .executable = executable_,
                                       .agent = agent_->id()});
  }

  std::string Log() const { return ReadText(config::LogPath()); }

  TempHome home_;
  FakeService service_;
  TempDir programs_;
  const fs::path executable_ = programs_.path() / "orbika-agent";
  const fs::path staged_ = programs_.path() / ".orbika-agent.new";
  const fs::path backup_ = platform::swap::BackupPathOf(executable_);
  const std::vector<std::string> args_ = {"--headless", "--no-autostart"};
  fs::path configDir_;
  std::optional<AgentProcess> agent_;
  int started_ = 0;
};

TEST_F(UpdateE2E, TheNewVersionRunsOnceItAnswersAndHoldsTheLockWhicheverWayTheOldOneEnded) {
  Install(kNextAgent, staged_);
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "the running copy crashes" : "the running copy quits");
    if (crash) {
      // The new version of the first round is this round's running one.
      TearDown();
      ASSERT_TRUE(fs::remove(executable_));
      Install(kAgent, executable_);
      Install(kNextAgent, staged_);
    }
    StartAgent();
    const std::int64_t old = agent_->id();
    const std::size_t logFrom = Log().size();

    ASSERT_TRUE(Restart(configDir_).ok());
    EXPECT_TRUE(SameBytes(executable_, kNextAgent));
    EXPECT_TRUE(SameBytes(backup_, kAgent));
    crash ? agent_->Kill() : agent_->Terminate();
    ASSERT_TRUE(agent_->Wait().ok());

    ASSERT_TRUE(WaitForChangeIn(programs_.path(), [&] { return !fs::exists(backup_); }));
    const auto running = RunningCopy();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->version, kNextVersion);
    EXPECT_NE(running->process, old);
    EXPECT_TRUE(platform::lock::IsHeld(configDir_));
    EXPECT_TRUE(SameBytes(executable_, kNextAgent));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(programs_.path()), {}), std::vector{executable_});
    // The backup goes just before the line is written.
    const std::string runs = "update: version " + std::string(kNextVersion) + " runs";
    EXPECT_TRUE(Eventually([&] { return Log().find(runs, logFrom) != std::string::npos; })) << Log().substr(logFrom);
  }
}

TEST_F(UpdateE2E, ANewVersionThatDoesNotProveItselfIsEndedAndThePreviousOneRunsAgainAndSaysWhy) {
  const fs::path noted = programs_.path() / "new.pid";
  const TempDir elsewhere;  // an agent lock that nobody takes
  struct Case {
    std::string what;
    std::string script;  // empty: the newer build itself
    fs::path lockDirectory;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"never answers", "echo $$ >\"" + noted.string() + "\"; exec sleep 600", configDir_,
       "it did not answer within 5 s"},
      {"ends at once", "echo $$ >\"" + noted.string() + "\"; exit 0", configDir_, "it ended"},
      {"answers but never holds the agent lock", "", elsewhere.path(), "it did not take the agent lock within 5 s"},
  };
  home_.env().Set(desktop::kProofLimitVariable, "5000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(noted);
    if (c.script.empty()) {
      Install(kNextAgent, staged_);
    } else {
      ASSERT_TRUE(platform::WriteFileAtomic(staged_, "#!/bin/sh\n" + c.script + "\n", fs::perms::owner_all).ok());
    }
    if (agent_) TearDown();  // the previous round's restored copy
    StartAgent();
    const std::int64_t old = agent_->id();
    const std::size_t logFrom = Log().size();

    ASSERT_TRUE(Restart(c.lockDirectory).ok());
    agent_->Terminate();
    ASSERT_TRUE(agent_->Wait().ok());

    // While it waits for the new version, the program finishing the update never becomes the running
    // copy: a launch meanwhile does, unless the new version is the running copy.
    std::optional<std::int64_t> newcomer;
    ASSERT_TRUE(Eventually([&] {
      // Until the previous version is started again, which a claim must not race with.
      if (Log().find("was put back", logFrom) != std::string::npos) return true;
      if (c.script.empty()) {
        if (const auto running = RunningCopy(); running && running->version == kNextVersion) {
          newcomer = running->process;
        }
        return false;
      }
      auto claim = platform::instance::ClaimOrHandOver(Context::Background(), desktop::kInstanceName, args_);
      EXPECT_TRUE(claim.ok() && claim->guard != nullptr) << (claim ? claim->reply.value_or("") : claim.error().Text());
      return false;
    }));

    ASSERT_TRUE(Eventually([&] {
      const auto running = RunningCopy();
      return running && running->version == Version() && running->process != old;
    }));
    EXPECT_TRUE(SameBytes(executable_, kAgent));
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_TRUE(Eventually([&] { return platform::lock::IsHeld(configDir_); }));
    // The new version's process was ended, not left behind.
    if (!c.script.empty()) newcomer = std::stoll(ReadText(noted));
    ASSERT_TRUE(newcomer.has_value());
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    EXPECT_TRUE(platform::detached::WaitForExit(ctx, *newcomer));
    // The restored version took the reason, with both versions, at its start.
    EXPECT_FALSE(fs::exists(configDir_ / "update-failure.txt"));
    const std::string message = "update failed: Version " + std::string(kNextVersion) + " could not start (" + c.why +
                                "); version " + std::string(Version()) + " was put back.";
    EXPECT_NE(Log().find(message, logFrom), std::string::npos) << Log().substr(logFrom);
  }
}

TEST_F(UpdateE2E, ACrashBeforeTheSwapLeavesTheProgramAsItWas) {
  Install(kNextAgent, staged_);
  StartAgent();
  agent_->Kill();
  ASSERT_TRUE(agent_->Wait().ok());

  EXPECT_TRUE(SameBytes(executable_, kAgent));
  EXPECT_FALSE(fs::exists(backup_));
  StartAgent();  // and it starts as before
}

TEST_F(UpdateE2E, ThePagesUpdateButtonInstallsTheOfferedVersionAndTheProgramRestartsIntoIt) {
  StartAgent();
  InstallAndRestartThroughThePage(std::string(kNextVersion), ReadText(kNextAgent));
  ASSERT_TRUE(WaitForChangeIn(programs_.path(), [&] { return !fs::exists(backup_); }));
  const auto running = RunningCopy();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->version, kNextVersion);
  EXPECT_TRUE(SameBytes(executable_, kNextAgent));
  // It took the agent over: paired, holding the lock, its page showing the new version.
  EXPECT_TRUE(platform::lock::IsHeld(configDir_));
  const auto panel = RunningPanel();
  ASSERT_TRUE(panel);
  const Json state = panel->Op("State");
  EXPECT_EQ(state["version"], kNextVersion);
  EXPECT_EQ(state["paired"], true);
  EXPECT_FALSE(state.contains("update_error")) << state.dump();
}

TEST_F(UpdateE2E, AnUpdateThatNeverStartsIsRolledBackAndThePageOfThePreviousVersionSaysWhy) {
  home_.env().Set(desktop::kProofLimitVariable, "3000");
  StartAgent();
  const std::int64_t old = agent_->id();
  InstallAndRestartThroughThePage("9.0.0", "#!/bin/sh\nexec sleep 600\n");
  ASSERT_TRUE(Eventually([&] {
    const auto running = RunningCopy();
    return running && running->version == Version() && running->process != old;
  }));
  EXPECT_TRUE(SameBytes(executable_, kAgent));
  const auto panel = RunningPanel();
  ASSERT_TRUE(panel);
  const Json state = panel->Op("State");
  EXPECT_EQ(state["version"], Version());
  EXPECT_EQ(state.value("update_error", ""), "Version 9.0.0 could not start (it did not answer within 3 s); version " +
                                                 std::string(Version()) + " was put back.");
}

TEST_F(UpdateE2E, ADevelopmentBuildNeverLooksForAnUpdateNorInstallsOne) {
  service_.OfferRelease({.version = "9.0.0", .program = "#!/bin/sh\n"});
  ASSERT_TRUE(fs::remove(executable_));
  Install(kDevAgent, executable_);
  StartAgent("dev");
  const auto panel = StartedPanel();
  ASSERT_TRUE(panel);
  const Json checked = panel->Op("CheckForUpdates");
  EXPECT_EQ(checked["ok"], true);
  EXPECT_EQ(checked["detail"], "dev_build");
  EXPECT_EQ(checked["state"]["version"], "dev");
  EXPECT_EQ(checked["state"]["update_available"], false);
  const Json installed = panel->Op("InstallUpdate");
  EXPECT_EQ(installed["error"], "save_failed");
  EXPECT_EQ(installed["detail"], "dev build cannot self-update");
  EXPECT_TRUE(service_.Requests("/print-agent/update-manifest").empty());
}

}  // namespace
}  // namespace orbika::e2e
