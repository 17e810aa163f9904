// The spooler over winspool. The case with a queue needs tests/support/windows-spooler.sh around it
// (a private CUPS scheduler whose queue prints to a sink on this computer, which Wine's spooler
// reaches); without it that case is skipped.
#include "platform/spooler.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "guarded.h"
#include "platform/files.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orbika::testing::Guarded;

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
  for (const std::string name : {std::string("No such printer"), std::string("Receipt\0 elsewhere", 18)}) {
    const Status printed = SpoolerPrint(Guarded(), name, "receipt");
    ASSERT_FALSE(printed.ok()) << name;
    EXPECT_TRUE(printed.error().Text().starts_with("OpenPrinterW: ")) << printed.error().Text();
  }
}

// The job the sink received as its `n`th; a minute is a hang guard.
std::string AwaitJob(const char* sink, int n) {
  const fs::path job = fs::path(sink) / ("job." + std::to_string(n));
  for (int tries = 0; tries < 6000 && !fs::exists(job); ++tries) std::this_thread::sleep_for(10ms);
  auto received = ReadFile(job);
  return received ? *received : "<" + received.error().Text() + ">";
}

// Wine's AbortPrinter leaves the document to be printed when the printer is closed.
bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WindowsSpoolerTest, TheQueueIsListedAndARawJobArrivesByteForByteUnlikeACancelledOne) {
  const char* sink = std::getenv("ORBIKA_TEST_SPOOLER_SINK");
  if (sink == nullptr) GTEST_SKIP() << "needs tests/support/windows-spooler.sh";
  auto printers = SpoolerPrinters(Guarded());
  ASSERT_TRUE(printers.ok()) << printers.error().Text();
  ASSERT_NE(std::find(printers->begin(), printers->end(), "Receipt"), printers->end());

  // Every byte value, and more than one piece of the upload.
  std::string receipt(3 << 20, '\0');
  for (std::size_t i = 0; i < receipt.size(); ++i) receipt[i] = static_cast<char>(i % 251);
  const Status printed = SpoolerPrint(Guarded(), "Receipt", receipt);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();
  const std::string first = AwaitJob(sink, 1);
  EXPECT_TRUE(first == receipt) << "received " << first.size() << " of " << receipt.size() << " bytes";

  // Large enough that the upload lasts well beyond the moment of cancellation.
  auto [ctx, cancel] = WithCancel(Guarded());
  std::jthread canceller([cancel = cancel] { cancel(); });
  const Status cut = SpoolerPrint(ctx, "Receipt", std::string(128 << 20, 'x'));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(ErrCanceled())) << cut.error().Text();
  if (UnderWine()) return;
  // Had any of the cancelled one been printed, it would arrive before this.
  ASSERT_TRUE(SpoolerPrint(Guarded(), "Receipt", "after").ok());
  EXPECT_EQ(AwaitJob(sink, 2), "after");
}

}  // namespace
}  // namespace orbika::platform
