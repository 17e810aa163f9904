// The spooler over winspool. The case with a queue needs tests/support/windows-spooler.sh around it
// (a private CUPS scheduler whose queue prints to a sink on this computer, which Wine's spooler
// reaches); without it that case is skipped.
#include "platform/spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Context Guarded() { return WithTimeout(Context::Background(), 60s).first; }

TEST(WindowsSpoolerTest, NoBytesOrAnEndedContextNeverReachTheSpooler) {
  const Status empty = SpoolerPrint(Guarded(), "Gone", "");
  EXPECT_TRUE(empty.ok()) << empty.error().Text();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const Status canceled = SpoolerPrint(ctx, "Gone", "receipt");
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrCanceled())) << canceled.error().Text();
  auto listed = SpoolerPrinters(ctx);
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(listed.error().Is(ErrCanceled())) << listed.error().Text();
}

TEST(WindowsSpoolerTest, UnknownPrinterFailsNamingTheCall) {
  const Status printed = SpoolerPrint(Guarded(), "No such printer", "receipt");
  ASSERT_FALSE(printed.ok());
  EXPECT_TRUE(printed.error().Text().starts_with("OpenPrinterW: ")) << printed.error().Text();
}

TEST(WindowsSpoolerTest, TheQueueIsListedAndARawJobArrivesByteForByteUnlikeACancelledOne) {
  const char* sink = std::getenv("ORBIKA_TEST_SPOOLER_SINK");
  if (sink == nullptr) GTEST_SKIP() << "needs tests/support/windows-spooler.sh";
  auto printers = SpoolerPrinters(Guarded());
  ASSERT_TRUE(printers.ok()) << printers.error().Text();
  ASSERT_NE(std::find(printers->begin(), printers->end(), "Receipt"), printers->end());

  // Large enough that the upload lasts well beyond the moment of cancellation. Had any of it been
  // printed, it would arrive before the receipt below.
  {
    const std::string cut(128 << 20, 'x');
    auto [ctx, cancel] = WithCancel(Guarded());
    std::jthread canceller([cancel = cancel] { cancel(); });
    const Status printed = SpoolerPrint(ctx, "Receipt", cut);
    ASSERT_FALSE(printed.ok());
    EXPECT_TRUE(printed.error().Is(ErrCanceled())) << printed.error().Text();
  }

  // Every byte value, and more than one piece of the upload.
  std::string receipt(3 << 20, '\0');
  for (std::size_t i = 0; i < receipt.size(); ++i) receipt[i] = static_cast<char>(i % 251);
  const Status printed = SpoolerPrint(Guarded(), "Receipt", receipt);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();

  // The sink names the job once the printer's side hung up; a minute is a hang guard.
  const fs::path job = fs::path(sink) / "job.1";
  for (int tries = 0; tries < 6000 && !fs::exists(job); ++tries) std::this_thread::sleep_for(10ms);
  auto received = ReadFile(job);
  ASSERT_TRUE(received.ok()) << received.error().Text();
  EXPECT_TRUE(*received == receipt) << "received " << received->size() << " of " << receipt.size() << " bytes";
  EXPECT_FALSE(fs::exists(fs::path(sink) / "job.2"));
}

}  // namespace
}  // namespace orbika::platform
