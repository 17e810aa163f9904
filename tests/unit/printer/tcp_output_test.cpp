#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "guarded.h"
#include "platform/tcp.h"
#include "printer/output.h"
#include "tcp_sink.h"

namespace orbika::printer {
namespace {

using namespace std::chrono_literals;
using orbika::testing::Guarded;
using orbika::testing::Payload;
using orbika::testing::StartSink;
using orbika::testing::TcpSink;
using Mode = TcpSink::Mode;

// Bytes whose period (251) is no power of two, so a lost or repeated block shows.
class ReceiptTest : public ::testing::TestWithParam<Mode> {};

TEST_P(ReceiptTest, ArrivesByteForByte) {
  auto sink = StartSink(GetParam());
  ASSERT_NE(sink, nullptr);
  const std::string receipt = Payload(6 << 20);

  const Status printed = printTCP(Guarded(), sink->address(), receipt);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();
  ASSERT_TRUE(sink->WaitClosed(1));
  const auto received = sink->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == receipt) << "received " << received[0].size() << " of " << receipt.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Printers, ReceiptTest, ::testing::Values(Mode::kNormal, Mode::kAnswersStatus),
                         [](const auto& info) { return info.param == Mode::kNormal ? "Normal" : "AnswersStatus"; });

TEST(PrintTcpTest, SwitchedOffPrinterFailsWithTheConnectMessage) {
  auto port = orbika::testing::ClosedPort();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string(*port);

  const Status printed = printTCP(Guarded(), address, "receipt");
  ASSERT_FALSE(printed.ok());
  EXPECT_EQ(printed.error().Text(), "connect " + address + ": connection refused");
}

TEST(PrintTcpTest, PrinterThatStopsReadingFailsWithTheWriteMessageAtTheLimit) {
  auto sink = StartSink(Mode::kStopsReading);
  ASSERT_NE(sink, nullptr);
  // Far more than the buffers of a connection hold, so the write blocks until the limit passes.
  const std::string flood(64 << 20, 'x');

  const Status printed = printTCP(Guarded(), sink->address(), flood, {.transfer = 200ms});
  ASSERT_FALSE(printed.ok());
  EXPECT_TRUE(printed.error().Is(platform::ErrTimeout())) << printed.error().Text();
  EXPECT_EQ(printed.error().Text(), "write " + sink->address() + ": i/o timeout");
}

TEST(PrintTcpTest, BytesThePrinterNeverTookFailWithATimeOut) {
  auto sink = StartSink(Mode::kHeld);
  ASSERT_NE(sink, nullptr);
  // Small enough to be queued at once, too large for what the printer's buffer takes.
  const std::string receipt = Payload(9457);

  const Status printed = printTCP(Guarded(), sink->address(), receipt, {.transfer = 300ms});
  ASSERT_FALSE(printed.ok());
  EXPECT_TRUE(printed.error().Is(platform::ErrTimeout())) << printed.error().Text();
  EXPECT_EQ(printed.error().Text(), "write " + sink->address() + ": i/o timeout");
}

TEST(PrintTcpTest, APrinterThatTakesItsTimeWithinTheLimitGetsEveryByte) {
  auto sink = StartSink(Mode::kHeld);
  ASSERT_NE(sink, nullptr);
  const std::string receipt = Payload(9457);
  std::jthread release([&sink] {
    sink->WaitAccepted(1);
    std::this_thread::sleep_for(100ms);  // the print is waiting for the printer by now, or soon
    sink->Release();
  });

  const Status printed = printTCP(Guarded(), sink->address(), receipt);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();
  ASSERT_TRUE(sink->WaitClosed(1));
  EXPECT_TRUE(sink->Received().at(0) == receipt);
}

TEST(PrintTcpTest, CancellationEndsABlockedWrite) {
  auto sink = StartSink(Mode::kStopsReading);
  ASSERT_NE(sink, nullptr);
  const std::string flood(64 << 20, 'x');
  auto [ctx, cancel] = WithCancel(Guarded());
  // Bytes at the sink mean the write has begun; from then on only the cancellation ends it.
  std::jthread canceller([&sink, cancel = cancel] {
    sink->WaitBytes(1);
    cancel();
  });

  const Status printed = printTCP(ctx, sink->address(), flood);
  ASSERT_FALSE(printed.ok());
  EXPECT_TRUE(printed.error().Is(ErrCanceled())) << printed.error().Text();
  EXPECT_EQ(printed.error().Text(), "write " + sink->address() + ": context canceled");
}

TEST(PrintTcpTest, AddressIsNormalisedFirst) {
  const Status printed = printTCP(Guarded(), "bad_host", "receipt");
  ASSERT_FALSE(printed.ok());
  EXPECT_EQ(printed.error().Text(), R"(invalid address "bad_host")");
}

}  // namespace
}  // namespace orbika::printer
