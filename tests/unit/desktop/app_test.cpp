/*
 * Drives the desktop controller against a fake service, a temporary home and a recording shell.
 * Calls go in through the page's operations; results come back as a PageResult, as stored
 * configuration and as hook calls in ShellLog. Some hooks fire from the controller's own threads,
 * so tests wait for an entry instead of reading the log at once. The update tests add a held fake
 * clock, which lets them step the background loop one pass at a time, and a throwaway script as
 * the program to replace.
 */
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/version.h"
#include "config/config.h"
#include "config/secret.h"
#include "desktop/shell_texts.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "platform/files.h"
#include "platform/os.h"
#include "read_text.h"
#include "service_routes.h"
#include "temp_home.h"
#include "update/updater.h"

namespace orbika::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using orbika::testing::FakeClock;
using orbika::testing::FakeService;
using orbika::testing::kDeviceToken;
using orbika::testing::kHeartbeat;
using orbika::testing::kSettings;
using orbika::testing::OfferedRelease;
using orbika::testing::ReadText;
using orbika::testing::Reply;
using orbika::testing::TempDir;
using orbika::testing::TempHome;

const std::string kOs = platform::kOsName;

// What the controller asked of its shell, in order.
class ShellLog {
 public:
  // The hooks capture this, so the log must outlive the App they are attached to.
  App::Shell Hooks() {
    return {
        .emit = [this](std::string_view event, const Json& data) { Add(std::string(event), data); },
        .showWindow = [this] { Add("show", nullptr); },
        .hideWindow = [this] { Add("hide", nullptr); },
        .quit = [this] { Add("quit", nullptr); },
        .setTrayVisible = [this](bool visible) { Add("tray", visible); },
        .refreshTrayLabels = [this] { Add("labels", nullptr); },
        .openURL = [this](std::string_view url) { Add("open", std::string(url)); },
    };
  }

  // Waits for the next entry named `name` after those already taken; none after a generous limit.
  std::optional<Json> Next(const std::string& name) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    // The cursor also moves past entries with other names, so calls to Next must follow the order
    // of the log: with "labels" then "state" recorded, Next("state") uses up both and a later
    // Next("labels") waits in vain. An entry already logged is found without waiting.
    cv_.wait_for(lock, 20s, [&] {
      for (; taken_ < entries_.size(); ++taken_) {
        if (entries_[taken_].first == name) {
          found = entries_[taken_++].second;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Gives the whole log, including what Next has taken or passed, and leaves the cursor alone.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, data] : entries_) names.push_back(name);
    return names;
  }

 private:
  void Add(std::string name, Json data) {
    {
      std::lock_guard lock(mu_);
      entries_.emplace_back(std::move(name), std::move(data));
    }
    // Notified after the lock is released, so the woken waiter can take the mutex at once.
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> entries_;
  // Index of the first entry Next has not looked at yet; guarded by mu_, like entries_.
  std::size_t taken_ = 0;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    // Points CUPS at a socket that does not exist, which keeps the printers of the machine running
    // the tests out of the results.
    home_.env().Set("CUPS_SERVER", (spooler_.path() / "none.sock").string());
    service_.RequireToken(std::string(kDeviceToken));
  }

  // Leaves the configuration and token a paired agent would have. Called before Start, the
  // heartbeat loop runs from the start; called after it, the next operation picks the pairing up.
  void Pair() {
    const auto [cfg, saved] = config::Update([&](config::Config& c) {
      c.Server = service_.URL();
      c.DeviceID = 7;
      c.VenueName = "Cafe";
    });
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(config::SaveToken(kDeviceToken).ok());
  }

  // The controller as the program builds it, without touching the user's autostart entry.
  std::unique_ptr<App> Start(std::string lang = "en") {
    auto app = std::make_unique<App>(App::Options{.lang = std::move(lang), .autostart = false, .updateLoop = false});
    app->attach(shell_.Hooks());
    return app;
  }

  // The tests hold the App in a local variable, so it is destroyed before these members, which its
  // hooks and requests use.
  TempDir spooler_;
  TempHome home_;
  FakeService service_;
  ShellLog shell_;
};

TEST_F(AppTest, ServiceFailuresBecomeThePagesCodesWithTheErrorAsDetail) {
  auto app = Start();
  // Not paired yet.
  PageResult r = app->SetPaperWidth(58);
  EXPECT_EQ(r.Error, "not_paired");
  EXPECT_EQ(r.Detail, "agent is not paired");

  Pair();
  r = app->SetPaperWidth(76);  // refused here, before the service is asked
  EXPECT_EQ(r.Error, "save_failed");
  EXPECT_EQ(r.Detail, "invalid paper width");

  // The queued reply serves one request. The same width sent again below gets the service's normal
  // answer and succeeds.
  service_.Queue(kSettings, Reply::Json(500, {{"message", "boom"}}));
  r = app->SetPaperWidth(58);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "server_error");
  EXPECT_NE(r.Detail.find("500"), std::string::npos) << r.Detail;

  r = app->SetPaperWidth(58);
  EXPECT_TRUE(r.OK) << r.Error << ": " << r.Detail;
  EXPECT_EQ(r.State.PaperWidth, 58);
}

TEST_F(AppTest, ARevocationStopsTheLoopAndShowsThePairingScreenBeforeTheAnswer) {
  Pair();
  auto app = Start();
  // A heartbeat proves the loop is running; without this wait, the null runner below could mean it
  // had never started.
  ASSERT_TRUE(service_.WaitFor(kHeartbeat));
  ASSERT_NE(app->supervisor().runner(), nullptr);

  service_.SetRevoked(true);
  const PageResult r = app->SetPrintingEnabled(false);
  EXPECT_EQ(r.Error, "revoked");
  // Checked without waiting: the loop must already be stopped when the call returns.
  EXPECT_EQ(app->supervisor().runner(), nullptr);
  EXPECT_FALSE(r.State.Running);
  EXPECT_TRUE(shell_.Next("show"));
}

TEST_F(AppTest, SuccessBroadcastsTheStateAndFailureDoesNot) {
  auto app = Start();
  EXPECT_EQ(app->SetTheme("blue").Error, "save_failed");
  EXPECT_EQ(app->SetLanguage("de").Error, "save_failed");
  EXPECT_EQ(config::Load()->Language, "");

  const PageResult r = app->SetLanguage("ka");
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.State.Lang, "ka");
  EXPECT_EQ(app->tr("status_online"), "● ონლაინ");
  // Next takes the earliest state event. Had one of the refused calls above broadcast, its event
  // would be found here with the old language.
  const auto event = shell_.Next("state");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["lang"], "ka");
  // The label refresh may come before the state event, and Next would then have passed it, so the
  // whole log is searched.
  const auto names = shell_.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "labels"), names.end());
}

TEST_F(AppTest, UpdateSettingsAreStoredAndAnHourOutsideTheDayIsRefused) {
  auto app = Start();
  // The nearest values outside the accepted range of 0 to 23; the upper end, 23, is accepted
  // below.
  for (const std::int64_t hour : {-1, 24}) {
    const PageResult r = app->SetUpdateInstallHour(hour);
    EXPECT_EQ(r.Error, "save_failed") << hour;
    EXPECT_EQ(r.Detail, "invalid hour") << hour;
  }
  ASSERT_TRUE(app->SetUpdateAutoCheck(false).OK);
  ASSERT_TRUE(app->SetUpdateAutoInstall(true).OK);
  const PageResult r = app->SetUpdateInstallHour(23);
  ASSERT_TRUE(r.OK);
  EXPECT_FALSE(r.State.UpdateAutoCheck);
  EXPECT_TRUE(r.State.UpdateAutoInstall);
  EXPECT_EQ(r.State.UpdateInstallHour, 23);
  // The stored flag is the inverse of the setting: switching the check off stores true.
  EXPECT_TRUE(config::Load()->UpdateNoAutoCheck);
}

TEST_F(AppTest, ShellOperationsReachTheShell) {
  auto app = Start("ru");
  app->openTab("about");
  EXPECT_EQ(shell_.Next("navigate"), Json("about"));
  app->OpenSupport();
  // No server is configured yet, so the link uses the default site, with the start language in its
  // path. Once a server is set, the website link below is built on that address.
  EXPECT_EQ(shell_.Next("open"), Json("https://orbika.app/ru/support"));
  ASSERT_TRUE(config::Update([](config::Config& c) { c.Server = "https://pos.example.ge"; }).second.ok());
  app->OpenWebsite();
  EXPECT_EQ(shell_.Next("open"), Json("https://pos.example.ge/integrations"));
  EXPECT_TRUE(app->SetTrayIcon(false).OK);
  EXPECT_EQ(shell_.Next("tray"), Json(false));
  ASSERT_TRUE(shell_.Next("state"));
  EXPECT_TRUE(config::Load()->HideTrayIcon);
  app->HideWindow();
  EXPECT_TRUE(shell_.Next("hide"));
  // The next start keeps the tray icon hidden, and shows the window only when not started hidden.
  app->started(false);
  EXPECT_EQ(shell_.Next("tray"), Json(false));
  app->started(true);
  EXPECT_TRUE(shell_.Next("show"));

  app->Quit();
  ASSERT_TRUE(shell_.Next("quit"));
  // From here on nothing may reach the shell: any entry after "quit" would fail the last check.
  app->changed();
  EXPECT_TRUE(app->SetDockIcon(false).OK);  // its broadcast is dropped too
  app.reset();                              // joins the broadcaster: nothing is pending any more
  const auto names = shell_.Names();
  EXPECT_EQ(names.back(), "quit");
}

TEST_F(AppTest, ADetachedControllerCallsNoHook) {
  auto app = Start();
  app->detach();
  app->openTab("home");
  EXPECT_TRUE(app->SetTheme("dark").OK);
  app->OpenSupport();
  app.reset();
  // An empty log or a single state event passes; a "navigate" or "open" entry would mean that
  // openTab or OpenSupport still reached a hook. The App is gone by now, so the log cannot change
  // between the two reads.
  EXPECT_TRUE(shell_.Names().empty() || shell_.Names() == std::vector<std::string>{"state"});
}

// The program an update replaces: a script in a folder of the test's, so that a restart starts
// something harmless and the test binary is never touched.
class AppUpdateTest : public AppTest {
 protected:
  static constexpr std::string_view kOldProgram = "#!/bin/sh\nexit 0\n";
  static constexpr std::string_view kNewProgram = "#!/bin/sh\necho new\n";

  AppUpdateTest() {
    clock_.Hold(true);  // the loop checks at once, then waits for the test
    EXPECT_TRUE(platform::WriteFileDurably(program(), kOldProgram, fs::perms(0755)).ok());
    // Sets the server but pairs no device: update checks and installs work without a pairing.
    EXPECT_TRUE(config::Update([&](config::Config& c) { c.Server = service_.URL(); }).second.ok());
  }

  fs::path program() const { return bin_.path() / "orbika-agent"; }

  // Hides the base Start. The update loop is left on here and runs on the fake clock. The zero
  // offset makes local time equal UTC, which is what HourNow computes.
  std::unique_ptr<App> Start() {
    auto app = std::make_unique<App>(App::Options{.lang = "en",
                                                  .autostart = false,
                                                  .clock = &clock_,
                                                  .utcOffset = [](WallTime) { return std::chrono::seconds(0); },
                                                  .args = {"--headless"},
                                                  .executable = program()});
    app->attach(shell_.Hooks());
    return app;
  }

  // The loop's first pass (its check at start and the chance of an install) is over.
  void FirstPassDone() {
    const auto guard = WithTimeout(Context::Background(), 30s).first;
    // The loop sleeps once a pass is done, so the first sleep marks its end. A failed ASSERT
    // leaves this helper but not the calling test.
    ASSERT_TRUE(clock_.WaitForSleeps(1, guard));
  }

  // A release for the computer this runs on.
  static OfferedRelease Release(std::string version) {
    return OfferedRelease{.version = std::move(version), .program = std::string(kNewProgram), .platform = kOs};
  }

  int HourNow() const {
    // Whole hours since the epoch, modulo 24: 49 and a half hours give 49, then hour 1.
    return static_cast<int>(std::chrono::floor<std::chrono::hours>(clock_.Now().time_since_epoch()).count() % 24);
  }

  FakeClock clock_;
  TempDir bin_;
};

TEST_F(AppUpdateTest, ACheckTellsWhatIsOnOffer) {
  struct Case {
    const char* name;
    std::optional<OfferedRelease> offer;
    std::string error;
    std::string detail;
    std::string latest;
  };
  OfferedRelease elsewhere = Release("1.9.0");
  // Picks a platform other than the one running the test, so the manifest has no artifact for it.
  elsewhere.platform = kOs == "linux" ? "windows" : "linux";
  // The rows count on the running version lying between 1.0.0 and 1.9.0.
  const Case cases[] = {
      {"nothing offered (204)", std::nullopt, "", "up_to_date", ""},
      {"a newer version, written with a v", Release("v1.9.0"), "", "update_available", "1.9.0"},
      {"the running version", Release(std::string(Version())), "", "up_to_date", ""},
      {"an older version", Release("1.0.0"), "", "up_to_date", ""},
      {"none for this platform", elsewhere, "offline", "endpoint: manifest 1.9.0 has no artifact for " + kOs + "/amd64",
       ""},
  };
  auto app = Start();
  FirstPassDone();
  // One App goes through all the cases, so each also shows that the last result is replaced: the
  // 1.9.0 found in the second must be gone in the third.
  for (const Case& c : cases) {
    if (c.offer) {
      service_.OfferRelease(*c.offer);
    } else {
      service_.WithdrawRelease();
    }
    const PageResult r = app->CheckForUpdates();
    EXPECT_EQ(r.OK, c.error.empty()) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.Detail, c.detail) << c.name;
    EXPECT_EQ(r.State.LatestVersion, c.latest) << c.name;
    EXPECT_EQ(r.State.UpdateAvailable, !c.latest.empty()) << c.name;
    // On success the detail is a status such as "up_to_date", which must not show up as an error.
    EXPECT_EQ(r.State.UpdateError, c.error.empty() ? "" : c.detail) << c.name;
  }
}

TEST_F(AppUpdateTest, InstallDownloadsVerifiesAndStagesAndAFailureLeavesTheOfferStanding) {
  OfferedRelease tampered = Release("1.9.0");
  tampered.wrongDigest = true;
  service_.OfferRelease(tampered);
  auto app = Start();
  FirstPassDone();
  EXPECT_EQ(app->RestartAfterUpdate().Detail, "update not ready");

  PageResult r = app->InstallUpdate();
  EXPECT_EQ(r.Error, "save_failed");
  EXPECT_EQ(r.Detail, "updater: digest mismatch");
  EXPECT_EQ(r.State.UpdateError, "updater: digest mismatch");
  EXPECT_TRUE(r.State.UpdateAvailable);
  EXPECT_FALSE(r.State.UpdateBusy);
  EXPECT_FALSE(fs::exists(update::StagingPath(program())));

  // Replacing the offer is enough for a retry; no new check is needed in between.
  service_.OfferRelease(Release("1.9.0"));
  r = app->InstallUpdate();
  ASSERT_TRUE(r.OK) << r.Error << ": " << r.Detail;
  EXPECT_TRUE(r.State.UpdateReady);
  EXPECT_EQ(r.State.UpdateProgress, 100);
  EXPECT_EQ(r.State.UpdateError, "");
  // Installing only stages: the new program waits at the staging path and the running one stays
  // untouched until the restart.
  EXPECT_EQ(ReadText(update::StagingPath(program())), kNewProgram);
  EXPECT_EQ(ReadText(program()), kOldProgram);
}

TEST_F(AppUpdateTest, AnAutomaticInstallWaitsForItsHourThenRestartsIntoTheNewVersion) {
  service_.OfferRelease(Release("1.9.0"));
  // Allowed, but an hour from now: the first pass only finds the offer.
  ASSERT_TRUE(config::Update([&](config::Config& c) {
                c.UpdateAutoInstall = true;
                // The modulo wraps midnight: at 23 the install hour becomes 0.
                c.UpdateInstallHour = (HourNow() + 1) % 24;
              }).second.ok());
  auto app = Start();
  FirstPassDone();
  EXPECT_TRUE(app->state().UpdateAvailable);
  EXPECT_TRUE(service_.Requests("/fake/artifacts/orbika-agent").empty());

  // Forty-five minutes later it is still not the hour; an hour later it is.
  const auto guard = WithTimeout(Context::Background(), 30s).first;
  // Minutes left until the next full hour: 40 at twenty past, and 60, not 0, exactly on the hour.
  const int minutesToHour =
      60 - static_cast<int>(std::chrono::floor<std::chrono::minutes>(clock_.Now().time_since_epoch()).count() % 60);
  int ticks = 1;
  // Each release lets a fifteen-minute sleep end. With 40 minutes left, the passes at 15 and 30
  // run here and ticks stops at 3; the release after the loop brings the pass at 45, the first
  // within the hour. Waiting for sleep ticks + 1, as the first pass already slept once, makes sure
  // a pass is over before the next release.
  for (; ticks * 15 < minutesToHour; ++ticks) {
    clock_.Release();
    ASSERT_TRUE(clock_.WaitForSleeps(ticks + 1, guard));
  }
  EXPECT_TRUE(service_.Requests("/fake/artifacts/orbika-agent").empty());
  clock_.Release();
  ASSERT_TRUE(shell_.Next("quit"));
  // The swap must be complete before the quit hook is called, since nothing is waited for after
  // it.
  EXPECT_EQ(ReadText(program()), kNewProgram);
  EXPECT_FALSE(fs::exists(update::StagingPath(program())));
}

TEST(ShellTextTest, LookupFallsBackToEnglishThenToNothing) {
  EXPECT_EQ(ShellText("ka", "status_online"), "● ონლაინ");
  EXPECT_EQ(ShellText("ru", "quit"), "Выход");
  // An unsupported language gets the English text; a key that English lacks too gives an empty
  // string, not an error.
  EXPECT_EQ(ShellText("de", "about"), "About");
  EXPECT_EQ(ShellText("en", "no_such_key"), "");
}

}  // namespace
}  // namespace orbika::desktop
