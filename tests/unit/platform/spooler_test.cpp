// What every print spooler does, one body for each implementation (a later Windows build runs it
// under Wine). The cases with a queue need one that prints to a TCP printer sink: on Linux a private
// CUPS scheduler (ctest runs this program through tests/support/private-cupsd.sh); without it they
// are skipped.
#include "platform/spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guarded.h"
#include "tcp_sink.h"

namespace orbika::platform {
namespace {

using orbika::testing::Guarded;
using orbika::testing::Payload;
using orbika::testing::TcpSink;
using Names = std::vector<std::string>;

// The computer's spooler, and how the tests give it raw queues; a fake would join the type list
// below with the same functions.
struct SystemSpooler {
  static Result<Names> Printers(const Context& ctx) { return SpoolerPrinters(ctx); }
  static Status Print(const Context& ctx, std::string_view printer, std::string_view bytes) {
    return SpoolerPrint(ctx, printer, bytes);
  }

  static bool CanAddQueues() {
    const char* flag = std::getenv("ORBIKA_TEST_CUPSD");
    return flag != nullptr && std::string_view(flag) == "1";
  }
  // A queue without a driver is raw: CUPS hands the job's bytes to the socket backend unchanged.
  static bool AddRawQueue(const std::string& name, std::uint16_t port) {
    return Run("lpadmin -p " + name + " -E -v socket://127.0.0.1:" + std::to_string(port) +
               " -o printer-is-shared=false");
  }
  static bool DeleteQueue(const std::string& name) { return Run("lpadmin -x " + name); }
  static bool HasNoJobs(const std::string& name) { return Run("test -z \"$(lpstat -o " + name + ")\""); }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }
};

template <class Spooler>
class SpoolerContract : public ::testing::Test {
 protected:
  static constexpr const char* kQueue = "Receipt";

  // A raw queue kQueue that prints to sink_; skips the test where queues cannot be added.
  void AddQueue() {
    if (!Spooler::CanAddQueues()) GTEST_SKIP() << "needs a spooler the test may add queues to";
    auto sink = TcpSink::Start();
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    sink_ = std::move(*sink);
    ASSERT_TRUE(Spooler::AddRawQueue(kQueue, sink_->port()));
    added_ = true;
  }

  void TearDown() override {
    if (added_) Spooler::DeleteQueue(kQueue);
  }

  std::unique_ptr<TcpSink> sink_;
  bool added_ = false;
};

TYPED_TEST_SUITE_P(SpoolerContract);

TYPED_TEST_P(SpoolerContract, NoBytesSucceedWithoutAskingTheSpooler) {
  // No such queue, and maybe no spooler to ask at all: any request would fail.
  const Status printed = TypeParam::Print(Guarded(), "Gone", "");
  EXPECT_TRUE(printed.ok()) << printed.error().Text();
}

TYPED_TEST_P(SpoolerContract, CancelledContextStopsBeforeTheSpooler) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const Status printed = TypeParam::Print(ctx, "Gone", "receipt");
  ASSERT_FALSE(printed.ok());
  EXPECT_TRUE(printed.error().Is(ErrCanceled())) << printed.error().Text();
}

TYPED_TEST_P(SpoolerContract, RawJobArrivesByteForByte) {
  this->AddQueue();
  if (this->IsSkipped() || this->HasFatalFailure()) return;
  const std::string receipt = Payload(3 << 20);

  const Status printed = TypeParam::Print(Guarded(), this->kQueue, receipt);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();
  // The queue's backend closes its connection once the whole job went out.
  ASSERT_TRUE(this->sink_->WaitClosed(1));
  const auto received = this->sink_->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == receipt) << "received " << received[0].size() << " of " << receipt.size() << " bytes";
}

TYPED_TEST_P(SpoolerContract, PrintersAreTheQueuesAndAGoneOneFails) {
  this->AddQueue();
  if (this->IsSkipped() || this->HasFatalFailure()) return;
  const Context ctx = Guarded();
  EXPECT_EQ(TypeParam::Printers(ctx).value(), Names{this->kQueue});

  ASSERT_TRUE(TypeParam::AddRawQueue("Gone", this->sink_->port()));
  Names both = TypeParam::Printers(ctx).value();
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Names{"Gone", this->kQueue}));
  ASSERT_TRUE(TypeParam::DeleteQueue("Gone"));
  const Status printed = TypeParam::Print(ctx, "Gone", "receipt");
  ASSERT_FALSE(printed.ok());
  EXPECT_FALSE(printed.error().Is(ErrCanceled())) << printed.error().Text();
  EXPECT_EQ(this->sink_->Received(), Names{});
}

TYPED_TEST_P(SpoolerContract, CancellationDuringTheUploadLeavesNoJob) {
  this->AddQueue();
  if (this->IsSkipped() || this->HasFatalFailure()) return;
  // Large enough that the upload to the spooler lasts well beyond the moment of cancellation.
  const std::string receipt(128 << 20, 'x');
  auto [ctx, cancel] = WithCancel(Guarded());
  std::jthread canceller([cancel = cancel] { cancel(); });

  const Status printed = TypeParam::Print(ctx, this->kQueue, receipt);
  ASSERT_FALSE(printed.ok());
  EXPECT_TRUE(printed.error().Is(ErrCanceled())) << printed.error().Text();
  EXPECT_TRUE(TypeParam::HasNoJobs(this->kQueue));
  EXPECT_EQ(this->sink_->Received(), Names{});
}

REGISTER_TYPED_TEST_SUITE_P(SpoolerContract, NoBytesSucceedWithoutAskingTheSpooler,
                            CancelledContextStopsBeforeTheSpooler, RawJobArrivesByteForByte,
                            PrintersAreTheQueuesAndAGoneOneFails, CancellationDuringTheUploadLeavesNoJob);
INSTANTIATE_TYPED_TEST_SUITE_P(System, SpoolerContract, SystemSpooler);

}  // namespace
}  // namespace orbika::platform
