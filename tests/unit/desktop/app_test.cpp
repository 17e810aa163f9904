#include "desktop/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "config/config.h"
#include "config/secret.h"
#include "desktop/shell_texts.h"
#include "fake_service.h"
#include "service_routes.h"
#include "temp_home.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using orbika::testing::FakeService;
using orbika::testing::kDeviceToken;
using orbika::testing::kHeartbeat;
using orbika::testing::kSettings;
using orbika::testing::Reply;
using orbika::testing::TempDir;
using orbika::testing::TempHome;

// What the controller asked of its shell, in order.
class ShellLog {
 public:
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
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> entries_;
  std::size_t taken_ = 0;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    home_.env().Set("CUPS_SERVER", (spooler_.path() / "none.sock").string());
    service_.RequireToken(std::string(kDeviceToken));
  }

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
    auto app = std::make_unique<App>(App::Options{.lang = std::move(lang), .autostart = false});
    app->attach(shell_.Hooks());
    return app;
  }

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
  ASSERT_TRUE(service_.WaitFor(kHeartbeat));
  ASSERT_NE(app->supervisor().runner(), nullptr);

  service_.SetRevoked(true);
  const PageResult r = app->SetPrintingEnabled(false);
  EXPECT_EQ(r.Error, "revoked");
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
  const auto event = shell_.Next("state");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["lang"], "ka");
  const auto names = shell_.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "labels"), names.end());
}

TEST_F(AppTest, UpdateSettingsAreStoredAndAnHourOutsideTheDayIsRefused) {
  auto app = Start();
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
  EXPECT_TRUE(config::Load()->UpdateNoAutoCheck);
}

TEST_F(AppTest, ShellOperationsReachTheShell) {
  auto app = Start("ru");
  app->openTab("about");
  EXPECT_EQ(shell_.Next("navigate"), Json("about"));
  app->OpenSupport();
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
  app->changed();
  EXPECT_TRUE(app->SetDockIcon(false).OK);  // its broadcast is dropped too
  app.reset();  // joins the broadcaster: nothing is pending any more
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
  EXPECT_TRUE(shell_.Names().empty() || shell_.Names() == std::vector<std::string>{"state"});
}

TEST(ShellTextTest, LookupFallsBackToEnglishThenToNothing) {
  EXPECT_EQ(ShellText("ka", "status_online"), "● ონლაინ");
  EXPECT_EQ(ShellText("ru", "quit"), "Выход");
  EXPECT_EQ(ShellText("de", "about"), "About");
  EXPECT_EQ(ShellText("en", "no_such_key"), "");
}

}  // namespace
}  // namespace orbika::desktop
