#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fake_clock.h"
#include "platform/files.h"
#include "temp_home.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(LogFileTest, LinesCarryLocalDateAndTimeInAnOwnerOnlyFile) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.Set("TZ", "Asia/Tbilisi");  // +04:00, no daylight saving
  testing::FakeClock clock;       // 2027-01-15 08:00:00 UTC
  const fs::path path = dir.path() / "nested" / "agent.log";
  {
    Logger log = OpenLog(path, clock);
    log.Print("connection restored");
    log.Printf("heartbeat failed: {}", "server error 500");
  }
  EXPECT_EQ(*ReadFile(path),
            "2027/01/15 12:00:00 connection restored\n"
            "2027/01/15 12:00:00 heartbeat failed: server error 500\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(LogFileTest, RotatesOnlyAFileLargerThanOneMebibyte) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "agent.log";
  const fs::path old = dir.path() / "agent.log.1";

  WriteBytes(path, kLogRotateBytes);
  OpenLog(path).Print("kept");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_GT(fs::file_size(path), kLogRotateBytes);

  WriteBytes(old, 3);
  OpenLog(path).Print("fresh");
  EXPECT_EQ(fs::file_size(old), kLogRotateBytes + 25);  // the earlier ".1" is replaced
  EXPECT_EQ(fs::file_size(path), 26u);
}

TEST(LogFileTest, UnopenableFileDropsMessages) {
  Logger nowhere = OpenLog("/proc/orbika-no-such-dir/agent.log");
  nowhere.Print("dropped");  // must not crash
}

}  // namespace
}  // namespace orbika::platform
