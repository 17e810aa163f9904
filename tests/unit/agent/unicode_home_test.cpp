// The agent's files in a home whose folder name is neither ASCII nor in any one ANSI code page, as
// Windows names a user's profile after the user. Linux takes any bytes; the Windows build runs the
// same cases, where a path that passes through its ANSI text fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "base/path.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "payjournal/journal.h"
#include "payment/file_exchange.h"
#include "platform/files.h"
#include "platform/log_file.h"

namespace orbika::agent::testing {
namespace {

namespace fs = std::filesystem;

class UnicodeHomeTest : public ::testing::TestWithParam<const char*> {
 protected:
  orbika::testing::TempHome home_{GetParam()};
};

TEST_P(UnicodeHomeTest, SettingsTokenLogAndJournal) {
  ASSERT_TRUE(config::Update([](config::Config& c) { c.DeviceID = 7; }).second);
  EXPECT_EQ(config::Load()->DeviceID, 7);
  EXPECT_TRUE(fs::exists(home_.configBase() / "OrbikaAgent" / "config.json"));

  // Without a session bus the token goes to its owner-only file in the same folder.
  ASSERT_TRUE(config::SaveToken(kDeviceToken));
  EXPECT_EQ(config::LoadToken().value(), kDeviceToken);

  platform::OpenLog(config::LogPath()).Print("agent started");
  EXPECT_TRUE(platform::ReadFile(home_.stateBase() / "OrbikaAgent" / "agent.log")->ends_with(" agent started\n"));

  auto journal = payjournal::Open(*config::Dir());
  ASSERT_TRUE(journal) << journal.error().Text();
  ASSERT_TRUE(journal->EnsureReceived("op-1", "att-1"));
  EXPECT_EQ(journal->Get("op-1")->Status, payjournal::kReceived);
}

TEST_P(UnicodeHomeTest, FileExchange) {
  const fs::path root = home_.path() / PathFromText("Касса თბილისი");
  fs::create_directories(root / "In");
  fs::create_directories(root / "Out");
  EXPECT_TRUE(payment::TestFileExchange(PathText(root)));

  FakeClock clock;
  payment::FileExchangeAdapter adapter(clock);
  adapter.Root = PathText(root);
  payment::Request sale;
  sale.OperationID = "op-1";
  sale.AmountCents = 1250;
  sale.Currency = "GEL";

  // The test plays the terminal software while the adapter waits on the held clock.
  clock.Hold(true);
  std::optional<payment::Outcome> outcome;
  std::jthread payer([&] { outcome = adapter.Pay(Guarded(), sale); });
  ASSERT_TRUE(clock.WaitForSleeps(1, Guarded()));
  EXPECT_EQ(platform::ReadFile(root / "In" / "input.txt").value(), "1;1250\n");
  ASSERT_TRUE(platform::WriteFileAtomic(root / "Out" / "output.txt", "0"));
  clock.Hold(false);
  payer.join();

  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->result.Status, "approved") << (outcome->error ? outcome->error->Text() : "");
  EXPECT_FALSE(fs::exists(root / payment::kPendingRequestFile));
}

INSTANTIATE_TEST_SUITE_P(UserNames, UnicodeHomeTest, ::testing::Values("Пользователь", "მომხმარებელი"),
                         [](const auto& info) { return info.index == 0 ? "Cyrillic" : "Georgian"; });

}  // namespace
}  // namespace orbika::agent::testing
