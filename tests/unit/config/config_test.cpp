/*
 * Tests the configuration file from the outside: its exact bytes, its permissions, and what
 * loading does with damaged or missing data. Update loads the stored configuration, lets a
 * callback change it, writes it back and returns the result with a status. Load treats damaged
 * content as an empty configuration, while LoadChecked reports it as an error. All of them find
 * the directory through environment variables, which the fixture points at a temporary home.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "config/dirs.h"
#include "platform/files.h"
#include "temp_home.h"

namespace orbika::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // Resolved again on each call, so it follows changes to the environment. Dir() must succeed, as
  // its result is dereferenced unchecked.
  fs::path File() { return *Dir() / "config.json"; }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next load. Binary mode keeps them as given.
  void WriteFile(const std::string& bytes) { std::ofstream(File(), std::ios::binary) << bytes; }
  std::string FileBytes() { return *platform::ReadFile(File()); }

  testing::TempHome home_;
};

TEST_F(ConfigTest, FreshConfigurationIsWrittenByteForByte) {
  auto [saved, status] = Update([](Config& c) { c.Server = "https://pos.example"; });
  ASSERT_TRUE(status) << status.error().Text();
  // These keys are written even when zero or empty, and a printer list that was never set is null.
  // The optional keys are left out at their defaults. There is no line end after the last brace.
  EXPECT_EQ(FileBytes(),
            "{\n"
            "  \"server\": \"https://pos.example\",\n"
            "  \"device_id\": 0,\n"
            "  \"device_name\": \"\",\n"
            "  \"venue_name\": \"\",\n"
            "  \"network_printers\": null,\n"
            "  \"printer\": \"\",\n"
            "  \"paper_width\": 0\n"
            "}");
  // No temporary file may stay beside the configuration after a successful update.
  EXPECT_FALSE(fs::exists(File().string() + ".tmp"));
}

TEST_F(ConfigTest, FileAndDirectoryAreOwnerOnly) {
  ASSERT_TRUE(Update([](Config& c) { c.Server = "https://pos.example"; }).second);
  // The mask leaves out the file type and compares all permission bits: 0600 for the file and,
  // below, 0700 for the directory.
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(*Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ConfigTest, EveryFieldIsWrittenInFileOrderAndReadBack) {
  Config full;
  full.Server = "https://pos.example";
  full.DeviceID = 42;
  full.DeviceName = "Касса 1";
  full.VenueName = "Café <&>";
  full.VenueLogoURL = "https://pos.example/logo.png";
  full.NetworkPrinters = std::vector<std::string>{"192.168.1.50:9100"};
  full.Printer = "tcp://192.168.1.50:9100";
  full.PaperWidth = 58;
  full.HideDockIcon = true;
  full.HideTrayIcon = true;
  full.Language = "ka";
  full.Theme = "dark";
  full.UpdateNoAutoCheck = true;
  full.UpdateAutoInstall = true;
  full.UpdateInstallHour = 5;
  full.PayDevScenario = "decline";
  full.PayTimeoutSec = 90;
  // The second terminal shows which keys a list entry may omit: its zero id and empty texts
  // vanish, but enabled is written even when false.
  full.PaymentTerminals = {
      {.ID = 7,
       .Provider = "cli",
       .Name = "Front",
       .Transport = "lan",
       .Address = "10.0.0.9:2000",
       .TerminalID = "T1",
       .ExchangeDir = "/x",
       .CLIPath = "/bin/pay",
       .CLIArgs = "{amount}",
       .NoSlip = true,
       .Enabled = true},
      {.Provider = "lan_ecr", .Enabled = false},
  };
  // Copies the cli terminal into the flat pay_ fields, which is where pay_provider and pay_address
  // in the expected file come from. Without this call those keys would be missing.
  full.SyncPrimaryPayFromTerminals();
  ASSERT_TRUE(Update([&](Config& c) { c = full; }).second);

  EXPECT_EQ(FileBytes(), R"({
  "server": "https://pos.example",
  "device_id": 42,
  "device_name": "Касса 1",
  "venue_name": "Café <&>",
  "venue_logo_url": "https://pos.example/logo.png",
  "network_printers": [
    "192.168.1.50:9100"
  ],
  "printer": "tcp://192.168.1.50:9100",
  "paper_width": 58,
  "hide_dock_icon": true,
  "hide_tray_icon": true,
  "language": "ka",
  "theme": "dark",
  "update_no_auto_check": true,
  "update_auto_install": true,
  "update_install_hour": 5,
  "pay_dev_scenario": "decline",
  "pay_provider": "cli",
  "pay_name": "Front",
  "pay_transport": "lan",
  "pay_address": "10.0.0.9:2000",
  "pay_terminal_id": "T1",
  "pay_exchange_dir": "/x",
  "pay_cli_path": "/bin/pay",
  "pay_cli_args": "{amount}",
  "pay_no_slip": true,
  "pay_timeout_sec": 90,
  "payment_terminals": [
    {
      "id": 7,
      "provider": "cli",
      "name": "Front",
      "transport": "lan",
      "address": "10.0.0.9:2000",
      "terminal_id": "T1",
      "exchange_dir": "/x",
      "cli_path": "/bin/pay",
      "cli_args": "{amount}",
      "no_slip": true,
      "enabled": true
    },
    {
      "provider": "lan_ecr",
      "enabled": false
    }
  ]
})");
  // The round trip catches a field that is written but not read back, which the byte comparison
  // can't show.
  EXPECT_EQ(*Load(), full);
}

TEST_F(ConfigTest, DamagedFilesReadAsEmptyAndTheNextUpdateReplacesThem) {
  // Well-formed but 100,000 levels deep, so it runs into the JSON nesting limit. It has to count
  // as damage like the others and not bring the process down.
  const std::string deep = "{\"payment_terminals\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  for (const std::string& damaged : {std::string(), std::string("{\"server\": "), std::string("[1,2]"),
                                     std::string("{\"device_id\": \"7\"}"), std::string("\xFF\xFE"), deep}) {
    WriteFile(damaged);
    auto loaded = Load();
    // Cut to 40 bytes because the deep case is some 200,000 long.
    ASSERT_TRUE(loaded) << damaged.substr(0, 40);
    EXPECT_EQ(*loaded, Config{}) << damaged.substr(0, 40);
  }
  // The file still holds the last damaged text. The update has to start from an empty
  // configuration and leave one that loads.
  ASSERT_TRUE(Update([](Config& c) { c.DeviceID = 3; }).second);
  EXPECT_EQ(Load()->DeviceID, 3);
}

// The agent must tell a broken file from a computer that was never paired.
TEST_F(ConfigTest, LoadCheckedNamesWhyAFileIsNoConfiguration) {
  const std::string file = (*Dir() / "config.json").string();
  // Each row pairs a content with a part of the expected error. A bare null is refused too,
  // although null is accepted as the value of single fields.
  const struct {
    std::string content;
    std::string error;  // empty: loads
  } cases[] = {
      {"", "syntax error"},
      {"{\"server\": ", "syntax error"},
      {"null", "cannot unmarshal null into object"},
      {"[1,2]", "cannot unmarshal array into object"},
      {"{\"device_id\": \"7\"}", "field device_id: cannot unmarshal string into integer"},
      {"{\"device_id\": 7}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(c.content);
    const auto loaded = LoadChecked();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->DeviceID, 7);
    } else {
      ASSERT_FALSE(loaded);
      // The message leads with the path of the file, so a log line is enough to find it.
      EXPECT_TRUE(loaded.error().Text().starts_with(file + ": ")) << loaded.error().Text();
      EXPECT_NE(loaded.error().Text().find(c.error), std::string::npos) << loaded.error().Text();
    }
  }
  std::filesystem::remove(file);
  EXPECT_EQ(*LoadChecked(), Config{});  // no file: a computer never paired
  // A directory at the file's path can't be read at all. That is a failure and not damaged
  // content, so even the lenient Load has to report it.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(LoadChecked());
  EXPECT_FALSE(Load());
}

TEST_F(ConfigTest, UnknownKeysAreDroppedAndEmptyListsKeptAsEmpty) {
  // DEVICE_ID is in capitals to show that keys in the file match without regard to case.
  WriteFile(R"({"server":"https://a.example","DEVICE_ID":9,"future_key":{"x":1},"network_printers":[]})");
  // The callback changes nothing, yet the file is still rewritten; that is how the unknown key
  // disappears.
  auto [c, status] = Update([](Config&) {});
  ASSERT_TRUE(status);
  EXPECT_EQ(c.DeviceID, 9);
  const std::string bytes = FileBytes();
  EXPECT_EQ(bytes.find("future_key"), std::string::npos);
  // An empty list stays [] and doesn't turn into the null that stands for a list never set.
  EXPECT_NE(bytes.find("\"network_printers\": [],"), std::string::npos) << bytes;
}

TEST_F(ConfigTest, ConcurrentUpdatesNeverLoseAChange) {
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      // PaperWidth serves as a plain counter: each update has to read the value the one before it
      // wrote. ASSERT_TRUE returns from the lambda only, so a failure ends this writer and the
      // final count exposes it.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(Update([](Config& c) { ++c.PaperWidth; }).second);
    });
  }
  // Joins the writers before the count is read: 4 threads with 25 increments make 100, and a lost
  // update would leave less.
  writers.clear();
  EXPECT_EQ(Load()->PaperWidth, 100);
}

TEST_F(ConfigTest, UncreatableDirectoryGivesAnErrorNamingTheCause) {
  // A file where the base directory should be stops even root.
  std::ofstream(home_.path() / "blocker") << "x";
  home_.env().Set("XDG_CONFIG_HOME", (home_.path() / "blocker").string());
  auto [c, status] = Update([](Config& cfg) { cfg.DeviceID = 1; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "mkdir " + (home_.path() / "blocker" / "OrbikaAgent").string() + ": not a directory");
  // An unusable directory differs from a missing file, which loads as an empty configuration.
  EXPECT_FALSE(Load());
}

TEST_F(ConfigTest, MissingBaseDirectoryVariableFailsEveryOperation) {
  // With all three gone there is nothing to derive a base directory from, and each operation has
  // to return an error instead of picking some other place.
  home_.env().Unset("XDG_CONFIG_HOME");
  home_.env().Unset("HOME");
  home_.env().Unset("APPDATA");
  EXPECT_FALSE(Load());
  EXPECT_FALSE(Update([](Config&) {}).second);
  EXPECT_FALSE(Remove());
}

TEST_F(ConfigTest, RemoveDeletesTheWholeDirectory) {
  ASSERT_TRUE(Update([](Config& c) { c.DeviceID = 1; }).second);
  // A second file in the directory shows that Remove takes everything there, not just config.json.
  std::ofstream(*Dir() / "payment_journal.sqlite") << "x";
  // Kept from before the removal, so the check below looks at the very path that was deleted.
  const fs::path dir = *Dir();
  ASSERT_TRUE(Remove());
  EXPECT_FALSE(fs::exists(dir / "payment_journal.sqlite"));
  // After the removal a load works as on a new computer and gives defaults.
  EXPECT_EQ(Load()->DeviceID, 0);
}

TEST(UpdateHourTest, OutOfRangeHoursNormaliseToThree) {
  struct Case {
    std::int64_t stored;
    int normalized;
  } cases[] = {{0, 0}, {23, 23}, {24, 3}, {-1, 3}, {7, 7}};
  // 0 is midnight and a valid hour, so it isn't replaced. The limits are tested on both sides: 23
  // stays, while 24 and -1 fall back to 3.
  for (const auto& c : cases) {
    Config cfg;
    cfg.UpdateInstallHour = c.stored;
    EXPECT_EQ(cfg.NormalizedUpdateHour(), c.normalized) << c.stored;
  }
  EXPECT_TRUE(Config{}.UpdateAutoCheckEnabled());
  // Zero is also the field's default, so leaving the key out loses nothing: it reads back as 0.
  EXPECT_EQ(Config{.UpdateInstallHour = 0}.Encode().find("update_install_hour"), std::string::npos);
}

}  // namespace
}  // namespace orbika::config
