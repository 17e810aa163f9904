// The spooler output against a real CUPS scheduler: a private one that tests/support/private-cupsd.sh
// starts (ctest runs this program through it), with raw queues that point at a TCP printer sink. What
// every spooler does is checked in tests/unit/platform/spooler_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guarded.h"
#include "printer/output.h"
#include "printer/printer.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace orbika::printer {
namespace {

using orbika::testing::Guarded;
using orbika::testing::Payload;
using orbika::testing::TcpSink;
using Names = std::vector<std::string>;

bool PrivateCupsd() {
  const char* flag = std::getenv("ORBIKA_TEST_CUPSD");
  return flag != nullptr && std::string_view(flag) == "1";
}

// A queue without a driver is raw: CUPS hands the job's bytes to the socket backend unchanged.
bool AddQueue(const std::string& name, std::uint16_t port) {
  const std::string command =
      "lpadmin -p " + name + " -E -v socket://127.0.0.1:" + std::to_string(port) + " -o printer-is-shared=false";
  return std::system(command.c_str()) == 0;
}

bool DeleteQueue(const std::string& name) { return std::system(("lpadmin -x " + name).c_str()) == 0; }

class CupsQueueTest : public ::testing::Test {
 protected:
  static constexpr const char* kQueue = "Receipt";

  void SetUp() override {
    if (!PrivateCupsd()) GTEST_SKIP() << "needs a private cupsd: run through tests/support/private-cupsd.sh";
    auto sink = TcpSink::Start();
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    sink_ = std::move(*sink);
    ASSERT_TRUE(AddQueue(kQueue, sink_->port()));
  }

  void TearDown() override {
    if (PrivateCupsd()) DeleteQueue(kQueue);
  }

  std::unique_ptr<TcpSink> sink_;
};

TEST_F(CupsQueueTest, ReceiptArrivesByteForByte) {
  const std::string receipt = Payload(3 << 20);

  const Status printed = Print(Guarded(), kQueue, receipt);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();
  // The socket backend closes its connection once the whole job went out.
  ASSERT_TRUE(sink_->WaitClosed(1));
  const auto received = sink_->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == receipt) << "received " << received[0].size() << " of " << receipt.size() << " bytes";
}

TEST_F(CupsQueueTest, ListShowsTheQueueBeforeTheNetworkPrinters) {
  const Context ctx = Guarded();
  EXPECT_EQ(listSystem(ctx), Names{kQueue});
  EXPECT_EQ(List(ctx, Names{"10.0.0.5"}), (Names{kQueue, "tcp://10.0.0.5:9100"}));
}

TEST_F(CupsQueueTest, DeletedQueueFailsWithTheCupsMessage) {
  const Context ctx = Guarded();
  ASSERT_TRUE(AddQueue("Gone", sink_->port()));
  ASSERT_TRUE(DeleteQueue("Gone"));

  const Status printed = printSystem(ctx, "Gone", "receipt");
  ASSERT_FALSE(printed.ok());
  EXPECT_EQ(printed.error().Text(), "cupsGetNamedDest: The printer or class does not exist.");
  // Print itself does not get that far: the name is no longer listed.
  const Status dispatched = Print(ctx, "Gone", "receipt");
  ASSERT_FALSE(dispatched.ok());
  EXPECT_EQ(dispatched.error().Text(), R"(printer "Gone" is not available on this computer)");
}

// Needs no scheduler: one that cannot be reached. libcups picks its server once per thread, from
// CUPS_SERVER, so the calls run on a fresh thread after the variable is set.
TEST(CupsUnreachableTest, ListFallsBackToTheNetworkPrintersAndPrintingFails) {
  orbika::testing::TempDir dir;
  orbika::testing::EnvGuard env;
  env.Set("CUPS_SERVER", (dir.path() / "nobody.sock").string());
  Names listed;
  std::optional<Status> printed;
  std::jthread([&] {
    const Context ctx = Guarded();
    listed = List(ctx, Names{"10.0.0.5"});
    printed = printSystem(ctx, "Receipt", "receipt");
  }).join();

  EXPECT_EQ(listed, Names{"tcp://10.0.0.5:9100"});
  ASSERT_TRUE(printed.has_value());
  ASSERT_FALSE(printed->ok());
  EXPECT_TRUE(printed->error().Text().starts_with("httpConnect2: ")) << printed->error().Text();
}

}  // namespace
}  // namespace orbika::printer
