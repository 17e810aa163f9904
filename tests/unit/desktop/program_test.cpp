/*
 * Covers two whole-program steps: choosing the language at startup and uninstalling. Both work on
 * a temporary home with its own environment, so the real settings are not touched. The uninstall
 * test first builds a paired, autostarting installation, then checks that the service was told and
 * that nothing of it is left on disk.
 */
#include "desktop/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "fake_service.h"
#include "service_routes.h"
#include "platform/autostart.h"
#include "temp_home.h"

namespace orbika::desktop {
namespace {

namespace fs = std::filesystem;
using orbika::testing::FakeService;
using orbika::testing::kDeviceToken;
using orbika::testing::kUnpairRoute;
using orbika::testing::TempHome;

TEST(StartupLanguageTest, TheConfiguredLanguageWinsOnlyWhenItIsOneOfOurs) {
  TempHome home;
  home.env().Set("ORBIKA_AGENT_LANG", "de");
  // LC_ALL and LC_MESSAGES outrank LANG by the usual locale rules, so a value from the machine
  // running the test could decide the result.
  home.env().Unset("LC_ALL");
  home.env().Unset("LC_MESSAGES");
  home.env().Set("LANG", "ru_RU.UTF-8");
  // "de" is not among the supported languages, so it is passed over and ru_RU.UTF-8 gives "ru".
  // The same "de" in the settings is passed over below, while "ka" wins over the environment.
  EXPECT_EQ(StartupLanguage(), "ru");
  ASSERT_TRUE(config::Update([](config::Config& c) { c.Language = "de"; }).second.ok());
  EXPECT_EQ(StartupLanguage(), "ru");
  ASSERT_TRUE(config::Update([](config::Config& c) { c.Language = "ka"; }).second.ok());
  EXPECT_EQ(StartupLanguage(), "ka");
}

TEST(UninstallTest, UnpairsRemovesAutostartAndTheConfigurationAndOpensNoLog) {
    TempHome home;
  FakeService service;
  service.RequireToken(std::string(kDeviceToken));
  ASSERT_TRUE(config::Update([&](config::Config& c) {
                c.Server = service.URL();
                c.DeviceID = 7;
              }).second.ok());
  ASSERT_TRUE(config::SaveToken(kDeviceToken).ok());
  ASSERT_TRUE(platform::service::EnableApp(home.path() / "orbika-agent", config::LocalDir()).ok());
  // Proves that autostart was really on, so that the same check after Uninstall shows a removal.
  ASSERT_NE(platform::service::AutostartState(home.configBase() / "OrbikaAgent"), platform::service::kNotInstalled);

  EXPECT_EQ(Uninstall(), 0);
  const auto unpair = service.Requests(kUnpairRoute);
  ASSERT_EQ(unpair.size(), 1u);
  // The request carries the saved token, so Uninstall has to load it before it deletes the
  // configuration.
  EXPECT_EQ(unpair.front().Header("Authorization"), "Bearer " + std::string(kDeviceToken));
  EXPECT_EQ(platform::service::AutostartState(home.configBase() / "OrbikaAgent"), platform::service::kNotInstalled);
  EXPECT_FALSE(fs::exists(home.configBase() / "OrbikaAgent"));
  EXPECT_FALSE(fs::exists(config::LogPath()));
}

}  // namespace
}  // namespace orbika::desktop
