#include "base/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "temp_home.h"

namespace orbika {
namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(LogTest, LinesCarryLocalDateAndTime) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "nested" / "agent.log";
  {
    Logger log = Logger::Open(path);
    log.Print("connection restored");
    log.Printf("heartbeat failed: {}", "server error 500");
  }
  const std::string text = *ReadFile(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d connection restored\\n"
                                                "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d heartbeat failed: "
                                                "server error 500\\n")))
      << text;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogTest, RotatesOnlyAFileLargerThanOneMebibyte) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "agent.log";
  const fs::path old = dir.path() / "agent.log.1";

  WriteBytes(path, kLogRotateBytes);
  Logger::Open(path).Print("kept");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_GT(fs::file_size(path), kLogRotateBytes);

  WriteBytes(old, 3);
  Logger::Open(path).Print("fresh");
  EXPECT_EQ(fs::file_size(old), kLogRotateBytes + 25);  // the earlier ".1" is replaced
  EXPECT_EQ(fs::file_size(path), 26u);
}

TEST(LogTest, UnopenableFileDropsMessagesAndConcurrentLinesStayWhole) {
  Logger nowhere = Logger::Open("/proc/orbika-no-such-dir/agent.log");
  nowhere.Print("dropped");  // must not crash

  std::mutex linesMu;  // the logger calls its sink outside its own lock
  std::vector<std::string> lines;
  Logger log = Logger::ToSink([&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) log.Print("payment op-1 started");
    });
  }
  writers.clear();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with(" payment op-1 started\n")) << line;
}

}  // namespace
}  // namespace orbika
