/*
 * Checks the state shown on the page: how BuildState combines the settings, the token and the
 * caller's facts, and how ToJson writes the result. ListPrinters and NormalTheme are also tested
 * alone, with plain tables. The BuildState tests write settings into a temporary home first,
 * because BuildState reads them from there. It can also write: a chosen network printer missing
 * from the saved list is added to it.
 */
#include "desktop/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/pairing.h"
#include "base/version.h"
#include "config/config.h"
#include "config/secret.h"
#include "fake_service.h"
#include "platform/hostname.h"
#include "platform/os.h"
#include "service_routes.h"
#include "temp_home.h"

namespace orbika::desktop {
namespace {

using json::Json;
using orbika::testing::kDeviceToken;
using orbika::testing::TempDir;
using orbika::testing::TempHome;
using Names = std::vector<std::string>;

// No test may see the printers of the computer it runs on.
class StateTest : public ::testing::Test {
 protected:
  // Points the CUPS client at a socket that does not exist in an empty temporary directory, so the
  // lists hold only what a test configures.
  StateTest() { home_.env().Set("CUPS_SERVER", (spooler_.path() / "none.sock").string()); }

  // Static and void because ASSERT_TRUE returns from the function it stands in. A failed save is
  // reported, but the calling test still goes on.
  static void Configure(const std::function<void(config::Config&)>& change) {
    const auto [cfg, saved] = config::Update(change);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
  }

  TempDir spooler_;
  TempHome home_;
};

TEST(PrinterListsTest, ConfiguredPrinterFirstWhenMissingAndVirtualOnesOnce) {
  const struct {
    std::string configured;
    // The first list is the input, the other two are the expected results.
    Names available, printers, virtualPrinters;
  } cases[] = {
      {"", {}, {}, {}},
      {"", {"Kitchen", "tcp://10.0.0.5:9100"}, {"Kitchen", "tcp://10.0.0.5:9100"}, {}},
      {"Gone", {"Kitchen"}, {"Gone", "Kitchen"}, {}},
      {"Kitchen", {"Bar", "Kitchen"}, {"Bar", "Kitchen"}, {}},
      // A virtual receipt printer that is installed is named once, not for each list it is in.
      {"Microsoft Print to PDF", {"Microsoft Print to PDF", "Kitchen"}, {"Microsoft Print to PDF", "Kitchen"},
       {"Microsoft Print to PDF"}},
      {"Kitchen", {"Kitchen", "PDF", "Fax"}, {"Kitchen", "PDF", "Fax"}, {"PDF", "Fax"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    // A configured printer is put in front only when it is missing: "Gone" with {"Kitchen"} gives
    // {"Gone", "Kitchen"}, while "Kitchen" with {"Bar", "Kitchen"} leaves the order alone. Virtual
    // printers stay in the full list as well.
    const PrinterLists lists = ListPrinters(c.configured, c.available);
    EXPECT_EQ(lists.printers, c.printers);
    EXPECT_EQ(lists.virtualPrinters, c.virtualPrinters);
  }
}

TEST(PrinterListsTest, ThemesOutsideTheThreeReadAsSystem) {
  for (const auto& [configured, shown] : std::vector<std::pair<std::string, std::string>>{
           {"", "system"}, {"light", "light"}, {"dark", "dark"}, {"system", "system"}, {"blue", "system"},
           {"Dark", "system"}}) {
    // The comparison is case-sensitive, so "Dark" falls back to "system" just as "blue" and the
    // empty string do.
    EXPECT_EQ(NormalTheme(configured), shown) << configured;
  }
}

TEST_F(StateTest, FreshInstallationHasTheDefaultsAndEmptyListsNeverNull) {
  const State state = BuildState({.lang = "en"});
  const Json expected = {
      {"lang", "en"},
      {"version", std::string(Version())},
      {"build_date", std::string(BuildDate())},
#if defined(_WIN32)
      {"arch", "Windows"},
#else
      {"arch", "Linux"},
#endif
      {"paired", false},
      {"venue", ""},
      {"device", ""},
      {"hostname", platform::HostName()},
      {"printer", ""},
      {"paper_width", 80},
      {"printers", Json::array()},
      {"virtual_printers", Json::array()},
      {"network_printers", Json::array()},
      {"online", false},
      {"running", false},
      {"printing_enabled", false},
      {"payments_enabled", false},
      {"payment_mode", ""},
      {"pay_print_slip", true},
      {"needs_move", false},
      {"autostart", false},
      {"os", platform::kOsName},
      {"dock_icon", true},
      {"tray_icon", true},
      {"theme", "system"},
      {"server", std::string(agent::DefaultServer())},
      {"update_available", false},
      {"update_ready", false},
      {"update_busy", false},
      {"update_auto_check", true},
      {"update_auto_install", false},
      {"update_install_hour", 0},
  };
  // Compared as text, so an empty list has to appear as [] and not as null, and a key that is
  // added or dropped fails the test. A new field of the page state therefore needs a line above.
  EXPECT_EQ(ToJson(state).dump(), expected.dump());
}

TEST_F(StateTest, ConfiguredValuesAreShownAsThePageNeedsThem) {
  Configure([](config::Config& c) {
    c.Server = "https://pos.example.ge";
    c.DeviceID = 7;
    c.VenueName = "Cafe";
    c.VenueLogoURL = "https://pos.example.ge/logo.png";
    c.Printer = "tcp://10.0.0.9:9100";  // chosen but missing from the network list: healed in
    // Width 76 comes out as 80.
    c.PaperWidth = 76;
    c.Theme = "blue";
    // There is no hour 30, and the page gets 3 in its place. An hour never set stays 0, as the
    // fresh installation shows.
    c.UpdateInstallHour = 30;
    c.UpdateNoAutoCheck = true;
    c.HideTrayIcon = true;
    c.PayProvider = "PINPAD";
    c.PayCLIPath = "/opt/pay";
    c.PayNoSlip = true;
  });
  // Needed for Paired below: a server and a device id without a token do not count as a pairing.
  ASSERT_TRUE(config::SaveToken(kDeviceToken).ok());

  const State state = BuildState({.lang = "ka"});
  EXPECT_TRUE(state.Paired);
  EXPECT_EQ(state.Server, "https://pos.example.ge");
  EXPECT_EQ(state.PaperWidth, 80);
  EXPECT_EQ(state.Theme, "system");
  EXPECT_EQ(state.UpdateInstallHour, 3);
  EXPECT_FALSE(state.UpdateAutoCheck);
  EXPECT_FALSE(state.TrayIcon);
  EXPECT_TRUE(state.DockIcon);
  // The stored provider "PINPAD" is shown as "cli".
  EXPECT_EQ(state.PayProvider, "cli");
  EXPECT_FALSE(state.PayPrintSlip);
  ASSERT_EQ(state.PaymentTerminals.size(), 1u);
  EXPECT_EQ(state.NetworkPrinters, Names{"10.0.0.9:9100"});
  EXPECT_EQ(state.Printers, Names{"tcp://10.0.0.9:9100"});
  // Read back from disk, this shows that BuildState saved the completed list and did not just
  // display it.
  EXPECT_EQ(config::Load()->NetworkPrinters, std::optional<Names>(Names{"10.0.0.9:9100"}));
}

TEST_F(StateTest, AConfigurationWithoutItsTokenIsNotPaired) {
  Configure([](config::Config& c) {
    c.Server = "https://pos.example.ge";
    c.DeviceID = 7;
  });
  EXPECT_FALSE(BuildState({.lang = "ru"}).Paired);
}

TEST_F(StateTest, AnotherCopyHoldingTheLockIsTheErrorWhateverElse) {
  // The settings are fine here; the busy lock alone sets the error.
  EXPECT_EQ(BuildState({.lang = "en", .lockBusy = true}).Error, "another_copy");
}

TEST_F(StateTest, AnUnreadableConfigurationLeavesTheDefaultsAndSaysWhy) {
  const auto dir = home_.configBase() / "OrbikaAgent";
  std::filesystem::create_directories(dir / "config.json");  // a directory where the file belongs
  // The caller reports an available update, but with unreadable settings the state does not pass
  // it on.
  const State state = BuildState({.lang = "en", .update = {.Available = true}});
  EXPECT_FALSE(state.Error.empty());
  EXPECT_FALSE(state.Paired);
  // False here but true on a fresh installation: the "on" comes from settings that were read, not
  // from State's own default.
  EXPECT_FALSE(state.UpdateAutoCheck);
  EXPECT_FALSE(state.UpdateAvailable);
  EXPECT_EQ(state.Theme, "system");
}

}  // namespace
}  // namespace orbika::desktop
