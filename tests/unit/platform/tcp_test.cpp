/*
 * Drives a TCP client stream against a sink on the loopback address and checks what arrives, how
 * waits end and what the errors say. A delivery goes in a fixed order: dial, write, shut down the
 * write side, drain until the sink closes, and only then compare the bytes the sink kept. Contexts
 * bound the waiting; the tests of cancellation and deadlines make their own, so that the end they
 * expect is the one that happens.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "guarded.h"
#include "tcp_sink.h"

namespace orbika::platform {
namespace {

using namespace std::chrono_literals;
using orbika::testing::Guarded;
using orbika::testing::Payload;
using orbika::testing::StartSink;
using orbika::testing::TcpSink;
using Mode = TcpSink::Mode;

// The connect calls here take this limit beside their context. In the failure table the context
// that timed out had no time at all, so its "i/o timeout" comes from the context and not from
// these five seconds.
constexpr auto kConnectLimit = 5s;

// Ends a test that would otherwise hang; never a measurement.
Result<TcpStream> Dial(const TcpSink& sink) {
  // The result is handed on unchecked, so each caller asserts ok() before it touches the stream.
  return TcpStream::Connect(Guarded(), "127.0.0.1", sink.port(), kConnectLimit);
}

// Bytes whose period (251) is no power of two, so a lost or repeated block shows.
// Far more than the buffers of a connection hold, so writing it to a sink that stops reading blocks.
const std::string& Flood() {
  // Built on the first call and kept until the program ends: 64 << 20 is 67,108,864 bytes, which
  // the tests share by reference instead of filling a string each.
  static const std::string bytes(64 << 20, 'x');
  return bytes;
}

class DeliveryTest : public ::testing::TestWithParam<Mode> {};

// The sink's mode is the parameter, so the same steps must deliver every byte whether or not the
// sink sends something back meanwhile.
TEST_P(DeliveryTest, LargePayloadArrivesWholeAfterShutdownAndDrain) {
  auto sink = StartSink(GetParam());
  ASSERT_NE(sink, nullptr);
  auto stream = Dial(*sink);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  const std::string payload = Payload(8 << 20);
  const Context ctx = Guarded();

  const Status written = stream->WriteAll(ctx, payload);
  ASSERT_TRUE(written.ok()) << written.error().Text();
  // This tells the sink that no more bytes follow while the stream can still read. Without it the
  // sink would see no end of the data, and the drain below would run into the guard.
  ASSERT_TRUE(stream->ShutdownWrite().ok());
  // A quiet time longer than the guard: only the sink closing ends the drain successfully.
  const Status drained = stream->DrainUntilClosed(ctx, 10min);
  ASSERT_TRUE(drained.ok()) << drained.error().Text();
  // Closing comes after the drain because a socket closed with unread input may reset the
  // connection, and the peer could then lose bytes it had not read yet.
  stream->Close();

  ASSERT_TRUE(sink->WaitClosed(1));
  const auto received = sink->Received();
  ASSERT_EQ(received.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of two strings of 8
  // MiB.
  EXPECT_TRUE(received[0] == payload) << "received " << received[0].size() << " of " << payload.size() << " bytes";
}

// Every mode but kNormal is named AnswersStatus here. GoogleTest wants unique names, so a third
// mode needs its own branch.
INSTANTIATE_TEST_SUITE_P(Sinks, DeliveryTest, ::testing::Values(Mode::kNormal, Mode::kAnswersStatus),
                         [](const auto& info) { return info.param == Mode::kNormal ? "Normal" : "AnswersStatus"; });

TEST(TcpStreamTest, ConnectFailuresNameTheAddress) {
  auto port = orbika::testing::ClosedPort();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [expired, unused] = WithTimeout(Context::Background(), 0s);

  // All three rows dial the same closed port, so the last two pass only if an ended context is
  // reported ahead of the refusal.
  const struct {
    const char* name;
    Context ctx;
    std::string text;
  } cases[] = {
      {"refused", Context::Background(), "connect " + address + ": connection refused"},
      {"canceled", canceled, "connect " + address + ": context canceled"},
      {"expired", expired, "connect " + address + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    auto stream = TcpStream::Connect(c.ctx, "127.0.0.1", *port, kConnectLimit);
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_EQ(stream.error().Text(), c.text) << c.name;
  }
}

TEST(TcpStreamTest, ConnectResolvesANameAndTriesItsAddresses) {
  auto sink = StartSink(Mode::kNormal);
  ASSERT_NE(sink, nullptr);
  const Context ctx = Guarded();
  // localhost may also stand for ::1, where nothing listens; 127.0.0.1 must still be reached.
  auto stream = TcpStream::Connect(ctx, "localhost", sink->port(), kConnectLimit);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // The peer is the numeric address that accepted, not the name that was dialled.
  EXPECT_EQ(stream->peer(), sink->address());

  ASSERT_TRUE(stream->WriteAll(ctx, "hello").ok());
  ASSERT_TRUE(stream->ShutdownWrite().ok());
  ASSERT_TRUE(stream->DrainUntilClosed(ctx, 10min).ok());
  ASSERT_TRUE(sink->WaitClosed(1));
  EXPECT_EQ(sink->Received(), std::vector<std::string>{"hello"});
}

TEST(TcpStreamTest, CancelEndsABlockedWrite) {
  auto sink = StartSink(Mode::kStopsReading);
  ASSERT_NE(sink, nullptr);
  auto stream = Dial(*sink);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  auto [parent, cancel] = WithCancel(Context::Background());
  // The timeout only guards against a cancellation that never takes effect; the write would then
  // end with a timeout and fail the ErrCanceled check.
  auto [ctx, unused] = WithTimeout(parent, TcpSink::kWaitLimit);
  // Filled before the thread starts, so that the thread's wait for the first byte does not include
  // building the string.
  const std::string& flood = Flood();
  // Bytes at the sink mean the write has begun; from then on only the cancellation can end it.
  std::jthread canceller([&, cancel = cancel] {
    sink->WaitBytes(1);
    cancel();
  });

  const Status written = stream->WriteAll(ctx, flood);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().Is(ErrCanceled())) << written.error().Text();
  EXPECT_EQ(written.error().Text(), "write " + sink->address() + ": context canceled");
}

TEST(TcpStreamTest, DeadlineEndsABlockedWrite) {
  auto sink = StartSink(Mode::kStopsReading);
  ASSERT_NE(sink, nullptr);
  auto stream = Dial(*sink);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // The sink stops reading, so the write blocks once the connection's buffers are full, and the 50
  // ms end it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);

  const Status written = stream->WriteAll(ctx, Flood());
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().Is(ErrTimeout())) << written.error().Text();
  EXPECT_EQ(written.error().Text(), "write " + sink->address() + ": i/o timeout");
}

TEST(TcpStreamTest, ReadGetsWhatArrivedAndWaitsNoLongerThanTheDeadline) {
  auto sink = StartSink(Mode::kAnswersStatus);
  ASSERT_NE(sink, nullptr);
  auto stream = Dial(*sink);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  const Context ctx = Guarded();

  std::string status;
  // Two bytes at most per read, so the loop has to gather a longer status from several reads.
  char buffer[2];
  while (status.size() < TcpSink::kStatusBytes.size()) {
    auto n = stream->Read(ctx, buffer);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // Zero means the peer closed; without this check the loop would spin forever on a status cut
    // short.
    ASSERT_GT(*n, 0u);
    status.append(buffer, *n);
  }
  EXPECT_EQ(status, TcpSink::kStatusBytes);

  // The whole status has been read and the sink has not closed, so this read has nothing to return
  // and must end by its own deadline, well before the outer guard.
  auto [soon, cancel] = WithTimeout(ctx, 20ms);
  auto n = stream->Read(soon, buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrTimeout()));
  EXPECT_EQ(n.error().Text(), "read " + sink->address() + ": i/o timeout");
}

TEST(TcpStreamTest, DrainEndsAfterTheQuietTimeWhileThePeerStaysConnected) {
  auto sink = StartSink(Mode::kAnswersStatus);
  ASSERT_NE(sink, nullptr);
  auto stream = Dial(*sink);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  const Context ctx = Guarded();
  ASSERT_TRUE(stream->WriteAll(ctx, "x").ok());

  // The write side stays open here, so the drain ends by 20 ms of silence, and that counts as
  // success just as a close does.
  const Status drained = stream->DrainUntilClosed(ctx, 20ms);
  EXPECT_TRUE(drained.ok()) << drained.error().Text();

  // Stopping the sink closes the connection in an orderly way, though the client never did.
  ASSERT_TRUE(sink->WaitBytes(1));
  // The sink must have taken the "x" first: closing with unread input could send a reset, and the
  // reads below would fail instead of reaching the end.
  sink->Stop();
  char buffer[16];
  // Starts at 1 only to enter the loop, which then stops at 0, the orderly end, or at an error.
  Result<std::size_t> n = std::size_t{1};
  while (n.ok() && *n > 0) n = stream->Read(ctx, buffer);  // status bytes the drain left, then the end
  EXPECT_TRUE(n.ok()) << n.error().Text();
}

}  // namespace
}  // namespace orbika::platform
