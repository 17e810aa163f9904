/*
 * Checks the lines a Logger hands to its sink: a time stamp, the message and one line end. The
 * first test uses a fake clock to fix the stamp, the others look only at the message or the number
 * of lines. Closed and default loggers take messages and drop them.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"

namespace orbika {
namespace {

using namespace std::chrono_literals;

TEST(LogTest, StampsAreAtTheGivenOffsetOrElseInUtc) {
  testing::FakeClock clock;  // 2027-01-15 08:00:00 UTC
  std::vector<std::string> lines;
  const auto collect = [&](std::string_view line) { lines.emplace_back(line); };

  Logger::ToSink(collect, clock).Print("utc");
  // Nine hours back from 08:00 crosses midnight, so the date has to change to the 14th along with
  // the hour.
  Logger::ToSink(collect, clock, [](WallTime) -> std::chrono::seconds { return -9h; }).Print("west");
  // The message brings its own line end, and the expected line still has just one.
  Logger::ToSink(collect, clock, [](WallTime) -> std::chrono::seconds { return 4h; }).Print("east\n");

  EXPECT_EQ(lines, (std::vector<std::string>{"2027/01/15 08:00:00 utc\n", "2027/01/14 23:00:00 west\n",
                                             "2027/01/15 12:00:00 east\n"}));
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger log = Logger::ToSink([&](std::string_view line) {
    // Guards the vector by itself, so the test doesn't depend on the logger calling the sink from
    // one thread at a time.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) log.Print("payment op-1 started");
    });
  }
  // Destroying the threads joins them. After this the vector can be read without the lock, and 4
  // writers with 100 lines each make 400.
  writers.clear();
  ASSERT_EQ(lines.size(), 400u);
  // The stamp is real time here, so only the text after it is compared.
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with(" payment op-1 started\n")) << line;
}

TEST(LogTest, DefaultAndClosedLoggersDropMessages) {
  Logger().Print("dropped");  // must not crash
  std::vector<std::string> lines;
  Logger log = Logger::ToSink([&](std::string_view line) { lines.emplace_back(line); });
  log.Print("kept");
  log.Close();
  log.Print("dropped");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace orbika
