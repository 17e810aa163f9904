/*
 * Runs the LAN adapter's Pay against a loopback socket whose far end is a scripted thread, then
 * compares the Outcome with the exact status, code, message and error text expected. A usual test
 * starts the terminal, which also puts its address into the adapter, calls Pay, and only then asks
 * for the request line, because that call joins the terminal's thread. Fixture and adapter share a
 * fake clock, so a test can reach the reply limit without waiting, while the terminal bounds
 * itself with its own 60-second context. The later tests cover addresses that cannot be dialled,
 * USB and COM transports, GetStatus and the separate TestConnection check.
 */
#include "payment/lan_ecr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_fixture.h"
#include "fake_clock.h"
#include "platform/tcp.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace orbika::payment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::FakeClock;
using orbika::testing::TempDir;
using testing::ErrorText;
using testing::Guarded;
using testing::Sale;

// A LAN terminal on 127.0.0.1: it takes one connection, reads the request line, calls `onRequest`,
// then answers as its script says.
class FakeTerminal {
 public:
  // Decides only what follows the chunks: Serve writes them in both modes, so a silent terminal is
  // kHold together with an empty chunk list.
  enum class Then {
    kAnswer,  // writes the chunks one by one, then closes
    kHold,    // says nothing and keeps the connection open until the client closes it
  };
  struct Script {
    // Each is sent as it stands with its own WriteAll. No line feed is added, so a complete reply
    // has to carry its own "\n", and an empty list with kAnswer closes the connection without a
    // reply.
    std::vector<std::string> chunks;
    Then then = Then::kAnswer;
    // Runs on the terminal's thread after the whole request line has arrived and before the first
    // chunk goes out. A test can therefore cancel or move the clock knowing that Pay has already
    // sent its request.
    std::function<void()> onRequest;
  };

  // Port 0 lets the system pick a free port, which port_ then reads back from the listener.
  // Returns null when the port cannot be opened, so a caller must check before using the terminal.
  static std::unique_ptr<FakeTerminal> Start(Script script, std::uint16_t port = 0) {
    auto listener = platform::TcpListener::Listen("127.0.0.1", port);
    if (!listener) return nullptr;
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<FakeTerminal>(new FakeTerminal(std::move(*listener), std::move(script)));
  }

  // Cancels the context before the members are destroyed, so that a Serve still waiting in Accept,
  // Read or the hold gives up and the join in thread_'s destructor is short. Without it a terminal
  // that nobody dialled would keep the test until the 60 seconds run out.
  ~FakeTerminal() { stop_.second(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The request line as it arrived, once the terminal is done.
  std::string request() {
    // Serve fills request_ without a lock, so the join is what makes reading it here correct. A
    // second call finds the thread no longer joinable and returns the same text. After a failed
    // connect this would wait for the context to end.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // listener_ is declared before port_, so the port is read from the member that has already taken
  // over the socket, not from the moved-from parameter.
  FakeTerminal(platform::TcpListener listener, Script script)
      : listener_(std::move(listener)), port_(listener_.port()), script_(std::move(script)) {
    // Started in the body, when all members exist, because Serve uses stop_, listener_ and script_
    // at once.
    thread_ = std::jthread([this] { Serve(); });
  }

  void Serve() {
    const Context ctx = stop_.first;
    auto stream = listener_.Accept(ctx);
    if (!stream) return;
    char c = 0;
    // Reads one byte at a time up to and including the line feed, so request_ ends in "\n" and
    // nothing behind it is consumed. An error or the end of the stream before that leaves the
    // partial line and sends no answer.
    while (request_.empty() || request_.back() != '\n') {
      auto n = stream->Read(ctx, std::span(&c, 1));
      if (!n || *n == 0) return;
      request_ += c;
    }
    if (script_.onRequest) script_.onRequest();
    for (const std::string& chunk : script_.chunks) {
      if (!stream->WriteAll(ctx, chunk)) return;
    }
    // The 10 minutes are longer than the 60 seconds of ctx, so they are not the limit that counts.
    // With kAnswer the function ends here and the stream goes out of scope, which closes the
    // connection.
    if (script_.then == Then::kHold) (void)stream->DrainUntilClosed(ctx, 10min);
  }

  platform::TcpListener listener_;
  std::uint16_t port_;
  Script script_;
  std::string request_;
  // The context and the function that cancels it. One limit covers accepting, reading, writing and
  // holding, so a stuck test ends by itself.
  std::pair<Context, CancelFunc> stop_ = WithTimeout(Context::Background(), 60s);
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The adapter's 45-second reply limit runs on a fake clock, so it passes only when a test moves the
// time.
class LanECRTest : public ::testing::Test {
 protected:
  // The default for these tests; those about other transports overwrite it before calling Pay.
  LanECRTest() { adapter_.Transport = "lan"; }

  // Records a failure and returns null when no port can be opened. ADD_FAILURE does not stop the
  // test, and ASSERT macros cannot be used in a function that returns a value, so each caller
  // asserts on the pointer itself.
  std::unique_ptr<FakeTerminal> StartTerminal(FakeTerminal::Script script) {
    auto terminal = FakeTerminal::Start(std::move(script));
    if (!terminal) ADD_FAILURE() << "cannot listen";
    // The added spaces make each test that comes through here depend on the adapter trimming its
    // address.
    if (terminal) adapter_.Address = " " + terminal->address() + " ";
    return terminal;
  }

  // Declared before adapter_, which is constructed from it, and so destroyed after it.
  FakeClock clock_;
  LanECRAdapter adapter_{clock_};
};

// One scripted reply and the outcome Pay must make of it.
struct EcrReplyCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters and
  // digits.
  std::string name;
  std::vector<std::string> chunks;
  std::string status;
  std::string code;
  std::string message;  // "<peer>" stands for the terminal's address
  std::string rrn;
  std::string error;  // empty: none
};

std::string WithPeer(std::string text, const std::string& peer) {
  if (const auto at = text.find("<peer>"); at != std::string::npos) text.replace(at, 6, peer);
  return text;
}

class LanReplyTest : public LanECRTest, public ::testing::WithParamInterface<EcrReplyCase> {};

TEST_P(LanReplyTest, AnswersInEveryShape) {
  const EcrReplyCase& c = GetParam();
  auto terminal = StartTerminal({.chunks = c.chunks});
  ASSERT_NE(terminal, nullptr);

  const Outcome got = adapter_.Pay(Guarded(), Sale(1250));

  EXPECT_EQ(terminal->request(), "PAY 1250\n");
  const std::string peer = terminal->address();
  EXPECT_EQ(got.result.Status, c.status);
  EXPECT_EQ(got.result.ResultCode, c.code);
  EXPECT_EQ(got.result.ResultMessage, WithPeer(c.message, peer));
  EXPECT_EQ(got.result.ProviderTransactionID, c.rrn);
  // The provider's name is set only when the reply was understood as an approval or a refusal.
  EXPECT_EQ(got.result.ProviderReference, c.status == "unknown" ? "" : "lan_ecr");
  EXPECT_EQ(ErrorText(got.error), c.error.empty() ? "(none)" : WithPeer(c.error, peer));
}

// The length is given because the text begins with a zero byte, at which a plain C string would
// end. The seven bytes must reach message and error unchanged.
const std::string kGarbage("\0\xff\xfe\x1b[2J", 7);
// 9 + 10000 = 10009 characters are still accepted, while the 70000 of EndlessLine are refused, so
// the adapter's line limit must lie between the two.
const std::string kLongLine = "APPROVED " + std::string(10000, 'x');
// Expected both when the connection closes after part of a line and when it closes with no reply
// at all.
const std::string kClosedEarly = "read <peer>: connection closed before the end of the reply line";

// A reply counts only once its line feed has arrived: "APPROVED" followed by a close is unknown,
// not approved, while "APP", "ROV", "ED\n" join into an approval. Text after the first line is
// ignored, so a later DECLINED changes nothing. An RRN does not end at a space, hence "000123
// APPROVED" as the reference. For a reply that is not understood, message and error differ in the
// case of "LAN", and an empty line reads "empty reply" in the message but leaves nothing after the
// colon in the error.
INSTANTIATE_TEST_SUITE_P(
    Replies, LanReplyTest,
    ::testing::Values(
        EcrReplyCase{"Approved", {"APPROVED\n"}, "approved", "0", "APPROVED", "", ""},
        EcrReplyCase{
            "ApprovedMixedCase", {"Transaction approved.\r\n"}, "approved", "0", "Transaction approved.", "", ""},
        EcrReplyCase{"ApprovedWithReference",
                     {"RESULT=0;RRN=123456;AUTH=ABC\n"},
                     "approved",
                     "0",
                     "RESULT=0;RRN=123456;AUTH=ABC",
                     "123456",
                     ""},
        EcrReplyCase{"ReferenceAfterColon",
                     {"RRN: 000123 APPROVED\n"},
                     "approved",
                     "0",
                     "RRN: 000123 APPROVED",
                     "000123 APPROVED",
                     ""},
        EcrReplyCase{"InPieces", {"APP", "ROV", "ED\n"}, "approved", "0", "APPROVED", "", ""},
        EcrReplyCase{"LongLine", {kLongLine + "\n"}, "approved", "0", kLongLine, "", ""},
        EcrReplyCase{"OnlyTheFirstLine", {"APPROVED\nDECLINED\n"}, "approved", "0", "APPROVED", "", ""},
        EcrReplyCase{"Declined", {"DECLINED\n"}, "declined", "1", "DECLINED", "", ""},
        EcrReplyCase{"NotApproved", {"NOT APPROVED\n"}, "declined", "NOT_APPROVED", "NOT APPROVED", "", ""},
        EcrReplyCase{"Cancelled", {"CANCELLED BY USER\n"}, "declined", "CANCELLED", "CANCELLED BY USER", "", ""},
        EcrReplyCase{"Failed", {"FAILED\n"}, "declined", "1", "FAILED", "", ""},
        EcrReplyCase{"Pending",
                     {"PENDING\n"},
                     "unknown",
                     "BAD_REPLY",
                     "unexpected LAN reply: PENDING",
                     "",
                     "unexpected lan reply: PENDING"},
        EcrReplyCase{"Disapproved",
                     {"DISAPPROVED\n"},
                     "unknown",
                     "BAD_REPLY",
                     "unexpected LAN reply: DISAPPROVED",
                     "",
                     "unexpected lan reply: DISAPPROVED"},
        EcrReplyCase{"EmptyLine",
                     {"\r\n"},
                     "unknown",
                     "BAD_REPLY",
                     "unexpected LAN reply: empty reply",
                     "",
                     "unexpected lan reply: "},
        EcrReplyCase{"Garbage",
                     {kGarbage + "\n"},
                     "unknown",
                     "BAD_REPLY",
                     "unexpected LAN reply: " + kGarbage,
                     "",
                     "unexpected lan reply: " + kGarbage},
        EcrReplyCase{"NoLineFeedThenClose", {"APPROVED"}, "unknown", "RECV_FAIL", kClosedEarly, "", kClosedEarly},
        EcrReplyCase{"CloseWithoutReply", {}, "unknown", "RECV_FAIL", kClosedEarly, "", kClosedEarly},
        EcrReplyCase{"EndlessLine",
                     {std::string(70000, 'A')},
                     "unknown",
                     "RECV_FAIL",
                     "read <peer>: reply line too long",
                     "",
                     "read <peer>: reply line too long"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LanECRTest, SilentTerminalEndsAtTheReplyLimit) {
  // The terminal moves the clock by the full 45 seconds after the request has arrived, so the
  // limit expires while Pay waits for a reply that never comes.
  auto terminal = StartTerminal({.then = FakeTerminal::Then::kHold, .onRequest = [this] { clock_.Advance(45s); }});
  ASSERT_NE(terminal, nullptr);

  const Outcome got = adapter_.Pay(Guarded(), Sale());

  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "RECV_FAIL");
  EXPECT_EQ(got.result.ResultMessage, "read " + terminal->address() + ": i/o timeout");
  EXPECT_TRUE(got.error && got.error->Is(platform::ErrTimeout())) << ErrorText(got.error);
  // Exactly one deadline may be set for the payment; one renewed on each read would add entries
  // and fail here.
  EXPECT_EQ(clock_.Deadlines(), (std::vector<std::chrono::nanoseconds>{45s}));
}

TEST_F(LanECRTest, CancelledWhileWaitingForTheReply) {
  auto [ctx, cancel] = WithCancel(Guarded());
  // The cancel runs on the terminal's thread once the request is in. The terminal may already be
  // acting on it, so the outcome has to be unknown and not declined.
  auto terminal = StartTerminal({.then = FakeTerminal::Then::kHold, .onRequest = cancel});
  ASSERT_NE(terminal, nullptr);

  const Outcome got = adapter_.Pay(ctx, Sale());

  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "RECV_FAIL");
  EXPECT_TRUE(got.error && got.error->Is(ErrCanceled())) << ErrorText(got.error);
}

TEST_F(LanECRTest, AddressWithoutPortDialsTheDefaultPort) {
  // Calls Start directly, since StartTerminal would take a free port and write it into the
  // address. A fixed port can be in use by another program, which skips the test instead of
  // failing it.
  auto terminal = FakeTerminal::Start({.chunks = {"APPROVED\n"}}, kLanDefaultPort);
  if (!terminal) GTEST_SKIP() << "port " << kLanDefaultPort << " is taken on this computer";
  adapter_.Address = "127.0.0.1";
  EXPECT_EQ(adapter_.Pay(Guarded(), Sale()).result.Status, "approved");
  EXPECT_EQ(terminal->request(), "PAY 1250\n");
}

// Pay treats a transport name it does not know as TCP, whereas TestConnection refuses the same
// "bluetooth" further down.
TEST_F(LanECRTest, OtherTransportsSpeakTcp) {
  auto terminal = StartTerminal({.chunks = {"APPROVED\n"}});
  ASSERT_NE(terminal, nullptr);
  adapter_.Transport = "bluetooth";
  EXPECT_EQ(adapter_.Pay(Guarded(), Sale()).result.Status, "approved");
}

TEST_F(LanECRTest, TerminalUnreachable) {
  auto closed = orbika::testing::ClosedPort();
  ASSERT_TRUE(closed.ok()) << closed.error().Text();
  const std::string refused = "127.0.0.1:" + std::to_string(*closed);
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {refused, "connect " + refused + ": connection refused"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:", "address 127.0.0.1:: invalid port"},
      {":2000", "address :2000: missing host"},
  };
  for (const auto& c : cases) {
    adapter_.Address = c.address;
    const Outcome got = adapter_.Pay(Guarded(), Sale());
    EXPECT_EQ(got.result.Status, "unknown") << c.address;
    EXPECT_EQ(got.result.ResultCode, "UNREACHABLE") << c.address;
    EXPECT_EQ(got.result.ResultMessage, c.message) << c.address;
    EXPECT_EQ(ErrorText(got.error), c.message) << c.address;
  }
}

TEST_F(LanECRTest, AddressNotSet) {
  // Only spaces count as no address. That gives a code of its own and an error recognisable as
  // ErrNotConfigured, apart from the UNREACHABLE of an address that was given but cannot be used.
  adapter_.Address = "  ";
  const Outcome got = adapter_.Pay(Guarded(), Sale());
  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "NO_ADDR");
  EXPECT_EQ(got.result.ResultMessage, "device address not set");
  EXPECT_TRUE(got.error && got.error->Is(ErrNotConfigured()));
}

TEST_F(LanECRTest, LocalDevicesAreCheckedButNotSpokenTo) {
  TempDir dir;
  const fs::path device = dir.path() / "ttyUSB0";
  // An ordinary empty file is enough, because the adapter only checks that the path exists.
  std::ofstream(device) << "";
  const std::string missing = (dir.path() / "ttyUSB9").string();
  // Transport names match in any case and with spaces around them. COM names in either case pass
  // without a file being created for them, while a missing path stops at the stat error, before
  // the pending-protocol answer.
  const struct {
    std::string transport;
    std::string address;
    std::string code;
    std::string message;
    std::string error;
  } cases[] = {
      {"usb", device.string(), "PROTOCOL_PENDING", "USB/COM ECR frame not wired yet — use LAN or file_exchange/cli",
       "usb ecr protocol pending"},
      {" USB ", "COM3", "PROTOCOL_PENDING", "USB/COM ECR frame not wired yet — use LAN or file_exchange/cli",
       "usb ecr protocol pending"},
      {"com", "com7", "PROTOCOL_PENDING", "USB/COM ECR frame not wired yet — use LAN or file_exchange/cli",
       "usb ecr protocol pending"},
      {"serial", missing, "UNREACHABLE", "stat " + missing + ": no such file or directory",
       "stat " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    adapter_.Transport = c.transport;
    adapter_.Address = c.address;
    const Outcome got = adapter_.Pay(Guarded(), Sale());
    EXPECT_EQ(got.result.Status, "unknown") << c.address;
    EXPECT_EQ(got.result.ResultCode, c.code) << c.address;
    EXPECT_EQ(got.result.ResultMessage, c.message) << c.address;
    EXPECT_EQ(ErrorText(got.error), c.error) << c.address;
  }
}

TEST_F(LanECRTest, GetStatusSendsNothing) {
  // No terminal is started for this address, so the result has to come from the adapter alone and
  // without an error.
  adapter_.Address = "127.0.0.1:1";
  const Outcome got = adapter_.GetStatus(Guarded(), Sale());
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "NO_STATUS");
  EXPECT_EQ(got.result.ResultMessage, "LAN ECR has no async status — see last Pay");
}

TEST(TestConnectionTest, ChecksReachability) {
  // The empty script sends no reply, so success can rest only on the connection being made. The
  // terminal accepts a single connection, and one row uses its address.
  auto terminal = FakeTerminal::Start({});
  ASSERT_NE(terminal, nullptr);
  auto closed = orbika::testing::ClosedPort();
  ASSERT_TRUE(closed.ok());
  const std::string refused = "127.0.0.1:" + std::to_string(*closed);
  TempDir dir;
  const fs::path device = dir.path() / "ttyACM0";
  std::ofstream(device) << "";
  const std::string missing = (dir.path() / "ttyACM9").string();
  // "lan", "tcp", "network" and the empty name all lead to a TCP connect. An unknown transport is
  // quoted with its special characters escaped: a quote inside the name gets a backslash and the
  // byte 1 prints as \x01.
  const struct {
    std::string transport;
    std::string address;
    std::string error;  // empty: success
  } cases[] = {
      {"lan", " ", "address required"},
      {" LAN ", terminal->address(), ""},
      {"tcp", refused, "connect " + refused + ": connection refused"},
      {"network", refused, "connect " + refused + ": connection refused"},
      {"", refused, "connect " + refused + ": connection refused"},
      {"usb", device.string(), ""},
      {"Serial", "COM12", ""},
      {"com", missing, "stat " + missing + ": no such file or directory"},
      {"bluetooth", "x", "unknown transport \"bluetooth\""},
      {"b\"t\x01", "x", "unknown transport \"b\\\"t\\x01\""},
  };
  for (const auto& c : cases) {
    const Status got = TestConnection(Guarded(), c.transport, c.address);
    // Success is compared as an empty text, so one column covers both results.
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.error) << c.transport << " " << c.address;
  }
}

}  // namespace
}  // namespace orbika::payment
