#include "agent/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent_fixture.h"
#include "config/dirs.h"
#include "platform/files.h"

namespace orbika::agent::testing {
namespace {

std::filesystem::path ConfigFile() { return *config::Dir() / "config.json"; }

std::string FileBytes() {
  auto bytes = platform::ReadFile(ConfigFile());
  return bytes.ok() ? *bytes : std::string();
}

void WriteFileBytes(const std::string& bytes) { std::ofstream(ConfigFile(), std::ios::binary) << bytes; }

api::HeartbeatResponse HeartbeatReply(std::string printer, std::int64_t width, std::string venue, std::string logo) {
  return {.Config = {.Printer = std::move(printer), .PaperWidth = width},
          .Venue = {.Name = std::move(venue), .LogoURL = std::move(logo)}};
}

class SettingsTest : public AgentTest {
 protected:
  void SetUp() override {
    Pair([](config::Config& c) {
      c.Printer = "Counter";
      c.VenueName = "Khinkali House";
      c.VenueLogoURL = "https://cdn/logo.png";
      c.Language = "ka";
    });
  }
};

TEST_F(SettingsTest, HeartbeatSettingsReplaceTheLocalOnesAndAreSavedWhenTheyDiffer) {
  struct Case {
    std::string what;
    api::HeartbeatResponse reply;
    bool changed;
    std::string printer;
    std::int64_t width;
    std::string venue, logo;
    std::optional<std::vector<std::string>> network;
  };
  const Case cases[] = {
      {"nothing new", HeartbeatReply("Counter", 80, "Khinkali House", "https://cdn/logo.png"), false, "Counter", 80,
       "Khinkali House", "https://cdn/logo.png", std::nullopt},
      {"printer cleared", HeartbeatReply("", 80, "Khinkali House", "https://cdn/logo.png"), true, "", 80,
       "Khinkali House", "https://cdn/logo.png", std::nullopt},
      {"width 0 taken as sent", HeartbeatReply("Counter", 0, "Khinkali House", "https://cdn/logo.png"), true, "Counter",
       0, "Khinkali House", "https://cdn/logo.png", std::nullopt},
      {"no venue name keeps it", HeartbeatReply("Counter", 80, "", "https://cdn/logo.png"), false, "Counter", 80,
       "Khinkali House", "https://cdn/logo.png", std::nullopt},
      {"blank logo clears it", HeartbeatReply("Counter", 80, "", "  \t"), true, "Counter", 80, "Khinkali House", "",
       std::nullopt},
      {"logo trimmed", HeartbeatReply("Counter", 80, "Khinkali House", " https://cdn/logo.png\n"), false, "Counter", 80,
       "Khinkali House", "https://cdn/logo.png", std::nullopt},
      {"network printer healed", HeartbeatReply("tcp://10.0.0.9", 80, "Khinkali House", "https://cdn/logo.png"), true,
       "tcp://10.0.0.9", 80, "Khinkali House", "https://cdn/logo.png", std::vector<std::string>{"10.0.0.9:9100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    config::Config loop = Stored();
    const std::string before = FileBytes();

    EXPECT_EQ(runner().applyServerConfig(loop, c.reply), c.changed);
    const config::Config saved = Stored();
    for (const config::Config* cfg : {static_cast<const config::Config*>(&loop), &saved}) {
      EXPECT_EQ(cfg->Printer, c.printer);
      EXPECT_EQ(cfg->PaperWidth, c.width);
      EXPECT_EQ(cfg->VenueName, c.venue);
      EXPECT_EQ(cfg->VenueLogoURL, c.logo);
      EXPECT_EQ(cfg->NetworkPrinters, c.network);
    }
    EXPECT_EQ(saved.Language, "ka");
    if (!c.changed) {
      EXPECT_EQ(FileBytes(), before);
    }
  }
}

// The file is written once for a change and not again for the same settings: the second call would
// rewrite the hand-made line break at the end if it saved.
TEST_F(SettingsTest, TheSameSettingsAgainWriteNothing) {
  config::Config loop = Stored();
  const auto reply = HeartbeatReply("", 80, "Khinkali House", "https://cdn/logo.png");
  ASSERT_TRUE(runner().applyServerConfig(loop, reply));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"config: printer=\"\" paper=80mm terminals=0"});

  const std::string marked = FileBytes() + "\n";
  WriteFileBytes(marked);
  config::Config next = Stored();
  EXPECT_FALSE(runner().applyServerConfig(next, reply));
  EXPECT_EQ(FileBytes(), marked);
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(SettingsTest, PageChangesMadeMeanwhileSurvive) {
  config::Config loop = Stored();
  ASSERT_TRUE(config::Update([](config::Config& c) {
                c.Theme = "dark";
                c.UpdateAutoInstall = true;
              }).second.ok());
  ASSERT_TRUE(runner().applyServerConfig(loop, HeartbeatReply("Bar", 58, "", "")));
  const config::Config saved = Stored();
  EXPECT_EQ(saved.Theme, "dark");
  EXPECT_TRUE(saved.UpdateAutoInstall);
  EXPECT_EQ(saved.Printer, "Bar");
  EXPECT_EQ(saved.PaperWidth, 58);
}

TEST_F(SettingsTest, LocalApplicationKeepsWhatTheAnswerLacks) {
  struct Case {
    std::string what;
    std::optional<api::ServerConfig> settings;
    std::string printer;
    std::int64_t width;
    std::optional<std::vector<std::string>> network;
  };
  const Case cases[] = {
      {"no settings", std::nullopt, "Counter", 80, std::nullopt},
      {"empty printer and width 0", api::ServerConfig{}, "Counter", 80, std::nullopt},
      {"both given", api::ServerConfig{.Printer = "Bar", .PaperWidth = 58}, "Bar", 58, std::nullopt},
      {"a network printer", api::ServerConfig{.Printer = "tcp://10.0.0.9:9100"}, "tcp://10.0.0.9:9100", 80,
       std::vector<std::string>{"10.0.0.9:9100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    EXPECT_TRUE(applyServerConfigLocal(c.settings).ok());
    const config::Config saved = Stored();
    EXPECT_EQ(saved.Printer, c.printer);
    EXPECT_EQ(saved.PaperWidth, c.width);
    EXPECT_EQ(saved.NetworkPrinters, c.network);
  }
}

TEST_F(SettingsTest, HealingAddsTheChosenNetworkPrinterOnce) {
  config::Config cfg = Stored();
  EXPECT_FALSE(HealNetworkPrinters(cfg));  // a spooler name

  cfg.Printer = "tcp://10.0.0.9";
  const std::string before = FileBytes();
  auto [kept, status] = PersistHealedNetwork(cfg);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(kept.NetworkPrinters, std::vector<std::string>{"10.0.0.9:9100"});
  EXPECT_EQ(Stored().NetworkPrinters, std::vector<std::string>{"10.0.0.9:9100"});
  EXPECT_EQ(Stored().Printer, "Counter");  // only the list is stored

  const std::string healed = FileBytes();
  EXPECT_NE(healed, before);
  cfg.NetworkPrinters = kept.NetworkPrinters;
  EXPECT_FALSE(HealNetworkPrinters(cfg));
  EXPECT_TRUE(PersistHealedNetwork(cfg).second.ok());
  EXPECT_EQ(FileBytes(), healed);
}

}  // namespace
}  // namespace orbika::agent::testing
