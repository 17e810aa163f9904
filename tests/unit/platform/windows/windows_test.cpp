// The Windows side's own cases: where its files and registry values are and what they hold.
#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/autostart.h"
#include "platform/hostname.h"
#include "platform/locale.h"
#include "platform/localtime.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/secret_store.h"
#include "temp_home.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Every failure reads as nullopt: a missing value, a number instead of text, or a string too long
// for the buffer. RegGetValueW sees to the closing null itself, and the wstring constructor relies
// on that null to find the end.
std::optional<std::wstring> RunValue(const wchar_t* name) {
  wchar_t data[1024];
  // The size goes in and comes back in bytes, not characters: 1024 wide characters are 2048 bytes
  // on Windows.
  DWORD bytes = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name, RRF_RT_REG_SZ, nullptr, data, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

// ASSERT_EQ returns from this helper alone, so a failed write marks the test as failed but the
// calling test still runs on. The size handed over includes the closing null: three characters are
// written as (3 + 1) * 2 = 8 bytes.
void SetRunValue(const wchar_t* name, const std::wstring& data) {
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name, REG_SZ, data.c_str(),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

TEST(WindowsPathsTest, BasesComeFromTheProfileVariables) {
  testing::TempHome home;
  EXPECT_EQ(*UserConfigBase(), home.configBase());
  EXPECT_EQ(UserLocalBase(), home.stateBase());

  // USERPROFILE must point into the temporary home before LOCALAPPDATA goes, because the local
  // base then falls back to AppData\Local under the profile. The config base has no such fallback:
  // without APPDATA it is empty although USERPROFILE is still set.
  home.env().Set("USERPROFILE", home.path().string());
  home.env().Unset("LOCALAPPDATA");
  EXPECT_EQ(UserLocalBase(), home.path() / "AppData" / "Local");
  home.env().Unset("APPDATA");
  EXPECT_FALSE(UserConfigBase());
}

TEST(WindowsAutostartTest, RunValueQuotesTheProgramAndReplacesALegacyInstallation) {
  testing::TempHome home;
  const fs::path localDir = home.stateBase() / "OrbikaAgent";
  fs::create_directories(localDir);
  std::ofstream(localDir / "orbika-print-agent.exe") << "old program";
  // Sets up what an older installation leaves behind: a command under the current value name that
  // starts the old program, and a second value under the old name. EnableApp has to overwrite the
  // first and delete the program file.
  SetRunValue(L"OrbikaAgent", L"\"" + (localDir / "orbika-print-agent.exe").wstring() + L"\" run");
  SetRunValue(L"OrbikaPrintAgent", L"C:\\legacy.exe");

  const fs::path program = home.path() / "Program Files" / "orbika-agent.exe";
  ASSERT_TRUE(service::EnableApp(program, localDir));
  // The quotes keep the space in "Program Files" from splitting the command line.
  EXPECT_EQ(RunValue(L"OrbikaAgent"), L"\"" + program.wstring() + L"\" --hidden");
  EXPECT_FALSE(fs::exists(localDir / "orbika-print-agent.exe"));  // the legacy program went

  ASSERT_TRUE(service::DisableApp());
  EXPECT_EQ(RunValue(L"OrbikaAgent"), std::nullopt);
  EXPECT_EQ(RunValue(L"OrbikaPrintAgent"), std::nullopt);
}

// Walks through three states in order: with neither file present the current name is the answer,
// with the old file alone the old name, and with both the current name again.
TEST(WindowsAutostartTest, InstalledProgramPrefersTheCurrentName) {
  testing::TempDir dir;
  EXPECT_EQ(service::BinaryPath(dir.path()), dir.path() / "orbika-agent.exe");
  std::ofstream(dir.path() / "orbika-print-agent.exe") << "old";
  EXPECT_EQ(service::BinaryPath(dir.path()), dir.path() / "orbika-print-agent.exe");
  std::ofstream(dir.path() / "orbika-agent.exe") << "new";
  EXPECT_EQ(service::BinaryPath(dir.path()), dir.path() / "orbika-agent.exe");
}

TEST(WindowsSecretStoreTest, TokenIsKeptOnlyAsAProtectedBlob) {
  testing::TempDir dir;
  const std::string token = "orb_" + std::string(40, 'Q');
  ASSERT_TRUE(ProtectedSave(dir.path(), token));
  std::ifstream file(dir.path() / "token.dpapi", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string blob((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Without this check a missing or empty file would pass the search below, since nothing can be
  // found in an empty string.
  EXPECT_FALSE(blob.empty());
  EXPECT_EQ(blob.find(std::string(40, 'Q')), std::string::npos);
}

TEST(WindowsSecretStoreTest, EmptyOrDamagedBlob) {
  testing::TempDir dir;
  const fs::path blob = dir.path() / "token.dpapi";
  // Leaves a file of zero bytes, which must read as "nothing stored". The damaged file further
  // down must give a different error, so that a caller can tell a lost token from one never saved.
  std::ofstream(blob, std::ios::binary).flush();
  auto empty = ProtectedLoad(dir.path(), Logger());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrNoSecretStored()));

  std::ofstream(blob, std::ios::binary) << "not a protected blob";
  auto damaged = ProtectedLoad(dir.path(), Logger());
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(damaged.error().Is(ErrNoSecretStored())) << damaged.error().Text();
}

TEST(WindowsProcessTest, ExecutablePathIsThisProgram) {
  const fs::path self = ExecutablePath();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "platform_tests.exe");
}

// The request made before the wait stays pending, so a wait of zero milliseconds still returns it.
// That wait uses it up, and the second one finds nothing.
TEST(WindowsProcessTest, RequestTerminationEndsOneWait) {
  BlockTerminationSignals();
  RequestTermination();
  EXPECT_EQ(WaitForTerminationSignal(std::chrono::milliseconds(0)), SIGTERM);
  EXPECT_EQ(WaitForTerminationSignal(std::chrono::milliseconds(0)), std::nullopt);
}

// Run by ctest with the zone of St. John's given to Wine (TZ), which the Windows process cannot set
// for itself: half an hour off the hour, with summer time.
TEST(WindowsLocalTimeTest, OffsetFollowsTheSystemZoneAndTheSeason) {
  using namespace std::chrono;
  EXPECT_EQ(UtcOffset(WallTime(seconds(1797314645))), -(hours(3) + minutes(30)));  // December
  EXPECT_EQ(UtcOffset(WallTime(seconds(1784109845))), -(hours(2) + minutes(30)));  // July
}

TEST(WindowsSystemTest, NameLocaleAndRandomBytesAreAnswered) {
  EXPECT_FALSE(HostName().empty());
  EXPECT_TRUE(UserLocaleName().has_value());
  const auto a = RandomBytes(32);
  const auto b = RandomBytes(32);
  // Both results are dereferenced below, so a failed draw has to stop the test here. Two equal
  // draws of 32 bytes are too unlikely to cause a false failure.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace orbika::platform
