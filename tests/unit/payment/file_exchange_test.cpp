/*
 * Tests the adapter that pays by exchanging files with terminal software: Pay writes input.txt to
 * the In folder, then polls the Out folder for a reply. Most tests run Pay on a background thread
 * against a held fake clock, wait until the adapter sleeps, act as the terminal software by
 * changing files, and let the clock go on. The count of sleeps is therefore the sync point between
 * the two threads. A pending-request file in the root records whose request the exchange holds,
 * and the later tests follow it through late replies, withdrawn requests and restarts.
 */
#include "payment/file_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>

#include "adapter_fixture.h"
#include "fake_clock.h"
#include "platform/files.h"
#include "temp_home.h"

namespace orbika::payment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::FakeClock;
using orbika::testing::TempDir;
using testing::BackgroundCall;
using testing::ErrorText;
using testing::Guarded;
using testing::Sale;

// Binary mode keeps line endings exactly as given, and truncation makes a second write replace the
// first, as when a reply grows.
void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// A failed read gives a marker instead of an error, so a test can also expect "(missing)" as the
// content.
std::string ReadText(const fs::path& path) {
  auto content = platform::ReadFile(path);
  return content ? *content : "(missing)";
}

// An exchange folder with In and Out subfolders, driven on a fake clock.
class FileExchangeTest : public ::testing::Test {
 protected:
  FileExchangeTest() {
    fs::create_directories(in());
    fs::create_directories(out());
    adapter_.Root = dir_.path().string();
    // Drops the logger's 20 leading characters and the final line feed, 21 in all: a line of 50
    // characters keeps the 29 from index 20 to 48.
    adapter_.Logger =
        Logger::ToSink([this](std::string_view line) { logged_.emplace_back(line.substr(20, line.size() - 21)); });
  }

  fs::path in() const { return dir_.path() / "In"; }
  fs::path out() const { return dir_.path() / "Out"; }

  // Starts Pay on a thread of its own while the clock is held, so that the test can act as the
  // terminal software between the adapter's looks at the output folder.
  std::unique_ptr<BackgroundCall> StartPay(const Context& ctx, Request request = Sale()) {
    clock_.Hold(true);
    // The context and the request are copied into the call, which may still run after this
    // function returns. The adapter is reached through the fixture.
    return std::make_unique<BackgroundCall>([this, ctx, request] { return adapter_.Pay(ctx, request); });
  }

  // Waits until the adapter has begun its `n`th wait on the clock.
  void AwaitSleep(std::size_t n) { ASSERT_TRUE(clock_.WaitForSleeps(n, Guarded())) << "sleep " << n; }

  // The record lies in the root, beside In and Out, so clearing replies or requests does not touch
  // it.
  fs::path pending() const { return dir_.path() / kPendingRequestFile; }

  // The terminal software picks the request up and starts working on it.
  void TakeRequest() { ASSERT_TRUE(fs::remove(in() / "input.txt")); }

  // A payment whose request the terminal software took and never answered in time.
  void TakenAndUnanswered(const Request& request) {
    // Removing input.txt before the timeout is what makes the request count as taken: the pending
    // record then stays after Pay ends, whereas an untaken request would be withdrawn.
    adapter_.Timeout = 3s;
    // The clock's list of sleeps grows over the whole test, so the wait to look for is counted
    // from here and not from one.
    const std::size_t before = clock_.Sleeps().size();
    auto call = StartPay(Guarded(), request);
    AwaitSleep(before + 1);
    TakeRequest();
    clock_.Hold(false);
    ASSERT_EQ(call->Get().result.ResultCode, "TIMEOUT");
  }

  // The clock is declared before the adapter, whose initialiser takes it.
  TempDir dir_;
  FakeClock clock_;
  FileExchangeAdapter adapter_{clock_};
  std::vector<std::string> logged_;
};

// Sale() gives the same id each time; tests with two payments need ids that differ.
Request SaleOf(std::string id, std::int64_t amountCents) {
  Request request = Sale(amountCents);
  request.OperationID = std::move(id);
  return request;
}

// A root that is itself named In, in either case, gets Out as its sibling. Otherwise subfolders
// are used where they exist. With only In present, Out is still expected beside it; with only Out
// present, requests go to the root itself.
TEST(FileExchangeFolders, FollowTheLayoutOfTheRoot) {
  const struct {
    std::string name;
    std::vector<std::string> made;  // folders under the temporary directory
    std::string root;               // relative to it
    std::string in;
    std::string out;
  } cases[] = {
      {"in and out", {"pay/In", "pay/Out"}, "pay", "pay/In", "pay/Out"},
      {"root is In", {"pay/In"}, "pay/In", "pay/In", "pay/Out"},
      {"root is in, trailing slash", {"pay/in"}, "pay/in/", "pay/in/", "pay/Out"},
      {"bare folder", {"pay"}, "pay", "pay", "pay"},
      {"only In inside", {"pay/In"}, "pay", "pay/In", "pay/Out"},
      {"only Out inside", {"pay/Out"}, "pay", "pay", "pay/Out"},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& made : c.made) fs::create_directories(dir.path() / made);
    FileExchangeAdapter adapter(clock);
    // The added spaces show that the setting is trimmed before use.
    adapter.Root = "  " + (dir.path() / c.root).string() + " ";
    // Path comparison tells "pay/in/" from "pay/in", which is why the row with the trailing slash
    // expects the slash back.
    EXPECT_EQ(adapter.inDir(), dir.path() / c.in) << c.name;
    EXPECT_EQ(adapter.outDir(), dir.path() / c.out) << c.name;
  }
  // A blank root must give empty paths, which callers can tell from a real folder.
  FileExchangeAdapter unset(clock);
  unset.Root = "  ";
  EXPECT_EQ(unset.inDir(), fs::path());
  EXPECT_EQ(unset.outDir(), fs::path());
}

// One reply file and what Pay must read from it; the code is the reply's own result code,
// unchanged.
struct ReplyCase {
  std::string file;
  std::string content;
  std::string status;
  std::string code;
  std::string slip;
};

class FileExchangeReplyTest : public FileExchangeTest, public ::testing::WithParamInterface<ReplyCase> {};

// Plays one full exchange: the request is seen on disk, the reply is written while the adapter
// sleeps, and the clock is then let go.
TEST_P(FileExchangeReplyTest, TerminalSoftwareAnswersInTheOutFolder) {
  const ReplyCase& c = GetParam();
  adapter_.OpCode = " 7 ";
  auto call = StartPay(Guarded(), Sale(1250, "GEL"));

  AwaitSleep(1);  // the request is written and the first look found nothing
  // Operation code and amount in cents, with the spaces around " 7 " trimmed: "7;1250" and a line
  // feed.
  EXPECT_EQ(ReadText(in() / "input.txt"), "7;1250\n");
  // No temporary file may stay beside the finished request.
  EXPECT_FALSE(fs::exists(in() / "input.txt.tmp"));
  WriteText(out() / c.file, c.content);
  clock_.Hold(false);

  const Outcome& got = call->Get();
  EXPECT_FALSE(got.error) << ErrorText(got.error);
  EXPECT_EQ(got.result.Status, c.status);
  EXPECT_EQ(got.result.ResultCode, c.code);
  EXPECT_EQ(got.result.SlipText, c.slip);
  // One poll interval, then the settling wait before the reply was taken.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 150ms}));
}

// Codes 0 and 00 approve, 1 and 05 decline, and a word such as PENDING stays unknown. "1;;Declined
// by issuer" has its slip in the third field; the other replies here carry no separate slip, so
// their whole text becomes the slip. The rows also cover all five reply names.
INSTANTIATE_TEST_SUITE_P(
    Replies, FileExchangeReplyTest,
    ::testing::Values(ReplyCase{"output.txt", "0", "approved", "0", "0"},
                      ReplyCase{"Output.txt", "1;;Declined by issuer", "declined", "1", "Declined by issuer"},
                      ReplyCase{"cheque.txt", "RESULT=00\nRRN=1\nSLIP", "approved", "00", "RESULT=00\nRRN=1\nSLIP"},
                      ReplyCase{"check.txt", "PENDING", "unknown", "PENDING", "PENDING"},
                      ReplyCase{"result.txt", "05;", "declined", "05", "05;"}));

TEST_F(FileExchangeTest, RequestFileIsReadableByTheTerminalSoftware) {
  auto call = StartPay(Guarded());
  AwaitSleep(1);
  const auto perms = fs::status(in() / "input.txt").permissions();
  EXPECT_EQ(perms & (fs::perms::owner_read | fs::perms::owner_write), fs::perms::owner_read | fs::perms::owner_write);
  // The file must not be executable by its owner or writable by others. Read access for group and
  // others is in neither mask, so it is not checked.
  EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  WriteText(out() / "output.txt", "0");
  clock_.Hold(false);
  EXPECT_EQ(call->Get().result.Status, "approved");
}

// A reply is taken only if it looks the same before and after the settling wait. Here it changes
// during the first 150ms, so the adapter goes back to a 200ms poll and settles again, which gives
// four sleeps.
TEST_F(FileExchangeTest, ReplyStillGrowingIsTakenOnlyOnceItStopped) {
  auto call = StartPay(Guarded());
  AwaitSleep(1);
  WriteText(out() / "output.txt", "0;RRN1\nSLIP ");
  // Release ends only the current wait; the clock holds the next one, so the test can step the
  // adapter one sleep at a time.
  clock_.Release();

  AwaitSleep(2);  // the adapter saw the file and waits for it to settle: it grows meanwhile
  WriteText(out() / "output.txt", "0;RRN1\nSLIP LINE 1\nSLIP LINE 2");
  clock_.Release();

  AwaitSleep(3);  // not taken; the next poll interval
  clock_.Release();
  AwaitSleep(4);  // seen again, settling
  // Nothing more is to be changed on disk, so the clock now runs freely.
  clock_.Hold(false);

  const Outcome& got = call->Get();
  EXPECT_EQ(got.result.Status, "approved");
  EXPECT_EQ(got.result.ProviderTransactionID, "RRN1");
  EXPECT_EQ(got.result.SlipText, "SLIP LINE 1\nSLIP LINE 2");
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 150ms, 200ms, 150ms}));
}

// output.txt holds only white space, as a file just created might. It is passed over and the
// search goes on to result.txt, whose 1 declines.
TEST_F(FileExchangeTest, BlankReplyIsNotTaken) {
  auto call = StartPay(Guarded());
  AwaitSleep(1);
  WriteText(out() / "output.txt", " \r\n");
  WriteText(out() / "result.txt", "1");
  clock_.Hold(false);
  EXPECT_EQ(call->Get().result.Status, "declined");
}

// A reply left from an earlier payment must never answer the next one: an old "approved" would
// report an order as paid that the terminal never charged.
class StaleReplyTest : public FileExchangeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StaleReplyTest, IsRemovedBeforeTheRequestIsWritten) {
  // If this leftover were read, the payment would come out approved instead of timing out.
  WriteText(out() / GetParam(), "0");
  adapter_.Timeout = 1s;  // on the fake clock

  const Outcome got = adapter_.Pay(Guarded(), Sale());

  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "TIMEOUT");
  EXPECT_EQ(got.result.ResultMessage, "no response from terminal software");
  EXPECT_EQ(ErrorText(got.error), "file exchange timeout");
  // The old reply is gone although the payment itself failed.
  EXPECT_FALSE(fs::exists(out() / GetParam()));
}

INSTANTIATE_TEST_SUITE_P(EveryReplyName, StaleReplyTest,
                         ::testing::Values("output.txt", "Output.txt", "cheque.txt", "check.txt", "result.txt"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "output.txt" becomes "output_txt". "Output.txt" stays distinct by its
                           // capital letter.
                           std::string name = info.param;
                           name[name.find('.')] = '_';
                           return name;
                         });

// The folder inside matters: an empty directory could be removed, one with content cannot. Since
// an old reply would remain, no request may go out.
TEST_F(FileExchangeTest, StaleReplyThatCannotBeRemovedStopsThePaymentBeforeTheRequest) {
  // A directory in place of a reply cannot be removed as a file.
  fs::create_directories(out() / "cheque.txt" / "inside");

  const Outcome got = adapter_.Pay(Guarded(), Sale());

  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "IO");
  EXPECT_NE(got.result.ResultMessage.find("cheque.txt"), std::string::npos) << got.result.ResultMessage;
  EXPECT_EQ(ErrorText(got.error), got.result.ResultMessage);
  EXPECT_FALSE(fs::exists(in() / "input.txt"));
}

// The fixture leaves Timeout unset, and zero means the default rather than no wait at all.
TEST_F(FileExchangeTest, ZeroTimeoutWaitsTwoMinutes) {
  const Outcome got = adapter_.Pay(Guarded(), Sale());

  EXPECT_EQ(got.result.ResultCode, "TIMEOUT");
  const auto sleeps = clock_.Sleeps();
  const auto waited = std::accumulate(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(0));
  // The adapter looks every 200ms and gives up at the first look past the limit: 600 polls make
  // exactly 120s, and the 601st brings it to 120.2s.
  EXPECT_GT(waited, 120s);
  EXPECT_LE(waited, 120s + 200ms);
}

// The context is checked before anything is written, so a payment cancelled this early leaves
// nothing to be charged.
TEST_F(FileExchangeTest, CancelledBeforeStartWritesNoRequest) {
  auto [ctx, cancel] = WithCancel(Guarded());
  cancel();

  const Outcome got = adapter_.Pay(ctx, Sale());

  EXPECT_EQ(got.result.ResultCode, "CANCELLED");
  EXPECT_EQ(got.result.ResultMessage, "payment cancelled");
  EXPECT_TRUE(got.error && got.error->Is(ErrCanceled())) << ErrorText(got.error);
  EXPECT_FALSE(fs::exists(in() / "input.txt"));
}

// The clock is still held when cancel() is called, so it is the cancellation itself that has to
// end the wait.
TEST_F(FileExchangeTest, CancelledWhileWaitingForTheReply) {
  auto [ctx, cancel] = WithCancel(Guarded());
  auto call = StartPay(ctx);
  AwaitSleep(1);
  cancel();

  const Outcome& got = call->Get();
  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "CANCELLED");
  EXPECT_TRUE(got.error && got.error->Is(ErrCanceled())) << ErrorText(got.error);
}

// The second sleep is the settling wait. An approving reply already lies in the folder, but it was
// not yet taken, so the cancellation wins.
TEST_F(FileExchangeTest, CancelledWhileAReplySettles) {
  auto [ctx, cancel] = WithCancel(Guarded());
  auto call = StartPay(ctx);
  AwaitSleep(1);
  WriteText(out() / "output.txt", "0");
  clock_.Release();
  AwaitSleep(2);
  cancel();

  EXPECT_EQ(call->Get().result.ResultCode, "CANCELLED");
}

// One byte more than 1 MiB, 1048577 in all. The outcome is unknown and not declined, because the
// terminal did answer and may have charged.
TEST_F(FileExchangeTest, ReplyTooLargeEndsUnknown) {
  auto call = StartPay(Guarded());
  AwaitSleep(1);
  WriteText(out() / "output.txt", std::string((1 << 20) + 1, '0'));
  clock_.Hold(false);

  const Outcome& got = call->Get();
  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "IO");
  EXPECT_NE(ErrorText(got.error).find("reply file too large"), std::string::npos) << ErrorText(got.error);
}

// Only In exists at the start. Out has to be there by the adapter's first wait, or the terminal
// software would have nowhere to put its reply.
TEST(FileExchangePay, RootIsInCreatesTheOutFolderBesideIt) {
  TempDir dir;
  fs::create_directories(dir.path() / "In");
  FakeClock clock;
  FileExchangeAdapter adapter(clock);
  adapter.Root = (dir.path() / "In").string();

  clock.Hold(true);
  BackgroundCall call([&] { return adapter.Pay(Guarded(), Sale(5)); });
  ASSERT_TRUE(clock.WaitForSleeps(1, Guarded()));
  // Without a setting the operation code is 1, and the amount is written without padding.
  EXPECT_EQ(ReadText(dir.path() / "In" / "input.txt"), "1;5\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "Out"));
  WriteText(dir.path() / "Out" / "output.txt", "0");
  clock.Hold(false);
  EXPECT_EQ(call.Get().result.Status, "approved");
}

// A missing setting and an unusable folder both end unknown, but only the first is
// ErrNotConfigured, so a caller can tell them apart. An empty message in a row means that the
// result must repeat the error's text.
TEST(FileExchangePay, SettingMissingOrFolderUnusable) {
  TempDir dir;
  WriteText(dir.path() / "file", "x");
  const struct {
    std::string root;
    std::string code;
    std::string message;
    bool notConfigured;
  } cases[] = {
      {" ", "NO_PATH", "exchange folder not set", true},
      {(dir.path() / "file").string(), "IO", "", false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    FileExchangeAdapter adapter(clock);
    adapter.Root = c.root;
    const Outcome got = adapter.Pay(Guarded(), Sale());
    EXPECT_EQ(got.result.Status, "unknown") << c.root;
    EXPECT_EQ(got.result.ResultCode, c.code) << c.root;
    ASSERT_TRUE(got.error) << c.root;
    EXPECT_EQ(got.error->Is(ErrNotConfigured()), c.notConfigured) << c.root;
    EXPECT_EQ(got.result.ResultMessage, c.message.empty() ? got.error->Text() : c.message) << c.root;
  }
}

// GetStatus reads a reply only when the pending record names the same operation; otherwise the
// file may belong to another payment. It also knows fewer names than Pay: check.txt is ignored.
// Where two replies lie there, cheque.txt is read before result.txt.
TEST_F(FileExchangeTest, GetStatusLooksOnceAndLeavesEverything) {
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string code;
    std::string recorded = "op-1";  // whose request the exchange holds
  } cases[] = {
      {"nothing", {}, "NO_OUTPUT"},
      {"check.txt is not read", {{"check.txt", "0"}}, "NO_OUTPUT"},
      {"blank skipped", {{"output.txt", "  "}, {"result.txt", "1"}}, "1"},
      {"order", {{"cheque.txt", "00"}, {"result.txt", "1"}}, "00"},
      {"another payment's reply", {{"output.txt", "0"}}, "NO_OUTPUT", "op-2"},
      {"no request recorded", {{"output.txt", "0"}}, "NO_OUTPUT", ""},
  };
  for (const auto& c : cases) {
    // Clears what the row before left; removing a file that does not exist is no error.
    for (std::string_view name : kExchangeReplyNames) fs::remove(out() / name);
    for (const auto& [name, content] : c.files) WriteText(out() / name, content);
    fs::remove(pending());
    // An empty id stands for an exchange without any record.
    if (!c.recorded.empty()) {
      ASSERT_TRUE(WritePendingRequest(pending(), {.operationID = c.recorded, .line = "1;1250\n"}));
    }
    const Outcome got = adapter_.GetStatus(Guarded(), Sale());
    EXPECT_FALSE(got.error) << c.name;
    EXPECT_EQ(got.result.ResultCode, c.code) << c.name;
    if (c.code == "NO_OUTPUT") {
      EXPECT_EQ(got.result.ResultMessage, "no output file yet") << c.name;
    }
    // Replies and the record must survive the look, so that asking again gives the same answer.
    for (const auto& [name, content] : c.files) EXPECT_EQ(ReadText(out() / name), content) << c.name;
    EXPECT_EQ(fs::exists(pending()), !c.recorded.empty()) << c.name;
  }
  // One look and no polling, unlike Pay.
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_FALSE(fs::exists(in() / "input.txt"));

  // Without a folder, GetStatus reports NO_PATH in the result but sets no error, where Pay returns
  // ErrNotConfigured as well.
  FileExchangeAdapter unset(clock_);
  const Outcome got = unset.GetStatus(Guarded(), Sale());
  EXPECT_EQ(got.result.ResultCode, "NO_PATH");
  EXPECT_EQ(got.result.ResultMessage, "exchange folder not set");
  EXPECT_FALSE(got.error);
}

// The software took A's request and answered after A gave up: that reply must never be read as the
// reply to B, and B must not be written while A's reply may still come.
TEST_F(FileExchangeTest, ALateReplyIsSetAsideAndNeverTakenForTheNextPayment) {
  TakenAndUnanswered(SaleOf("op-A", 1250));
  EXPECT_TRUE(fs::exists(pending()));

  const Outcome busy = adapter_.Pay(Guarded(), SaleOf("op-B", 3000));
  // The whole result is compared with NotStarted, which marks that payment B was never handed to
  // the terminal software.
  EXPECT_EQ(busy.result, NotStarted("EXCHANGE_BUSY", "terminal software is still busy with an earlier payment"));
  EXPECT_EQ(ErrorText(busy.error), "file exchange busy with operation op-A");
  EXPECT_FALSE(fs::exists(in() / "input.txt"));

  WriteText(out() / "output.txt", "0;RRN-for-1250");
  // Taken after the late reply is written and before B starts again, because earlier waits are
  // already in the list.
  const std::size_t before = clock_.Sleeps().size();
  auto call = StartPay(Guarded(), SaleOf("op-B", 3000));
  AwaitSleep(before + 1);
  EXPECT_EQ(ReadText(in() / "input.txt"), "1;3000\n");
  // A's reply must be gone by B's first wait; otherwise B's first look would have found
  // "RRN-for-1250" and taken it.
  EXPECT_FALSE(fs::exists(out() / "output.txt"));
  WriteText(out() / "output.txt", "0;RRN-for-3000");
  clock_.Hold(false);

  const Outcome& paid = call->Get();
  EXPECT_EQ(paid.result.Status, "approved");
  EXPECT_EQ(paid.result.ProviderTransactionID, "RRN-for-3000");
  // A reply that was taken closes the exchange, so the record goes with it.
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(logged_, std::vector<std::string>{"payment op-A late reply from the terminal software set aside: status "
                                              "approved, code \"0\", reference \"RRN-for-1250\""});
}

// The record blocks other payments for kLateReplyWait and no longer, so software that never
// answers cannot hold up the exchange for good.
TEST_F(FileExchangeTest, TheExchangeIsFreeAgainWhenALateReplyNeverComes) {
  TakenAndUnanswered(SaleOf("op-A", 1250));
  // The wait counts from when the payment gave up, not from when its request was written:
  // otherwise the 3s timeout would already cover the missing second, and B would not be refused
  // here.
  clock_.Sleep(Guarded(), kLateReplyWait - 1s);
  EXPECT_EQ(adapter_.Pay(Guarded(), SaleOf("op-B", 3000)).result.ResultCode, "EXCHANGE_BUSY");

  // This last second reaches the limit exactly, and that is enough to free the exchange.
  clock_.Sleep(Guarded(), 1s);
  const std::size_t before = clock_.Sleeps().size();
  auto call = StartPay(Guarded(), SaleOf("op-B", 3000));
  AwaitSleep(before + 1);
  EXPECT_EQ(ReadText(in() / "input.txt"), "1;3000\n");
  WriteText(out() / "output.txt", "1");
  clock_.Hold(false);
  EXPECT_EQ(call->Get().result.Status, "declined");
  EXPECT_EQ(logged_, std::vector<std::string>{"payment op-A no reply from the terminal software within 10 minutes; "
                                              "the exchange is free again"});
}

// With the software stopped, a request that outlives its payment would be charged whenever the
// software starts: it is withdrawn however the payment ends, and the exchange stays free.
TEST_F(FileExchangeTest, ARequestNeverTakenIsWithdrawnWhenItsPaymentEnds) {
  // The first payment ends by timeout and the second by cancellation. Nobody removes input.txt in
  // either, which is how the adapter knows that the request was not taken.
  adapter_.Timeout = 3s;
  EXPECT_EQ(adapter_.Pay(Guarded(), SaleOf("op-A", 1250)).result.ResultCode, "TIMEOUT");
  EXPECT_FALSE(fs::exists(in() / "input.txt"));
  EXPECT_FALSE(fs::exists(pending()));

  auto [ctx, cancel] = WithCancel(Guarded());
  const std::size_t before = clock_.Sleeps().size();
  auto call = StartPay(ctx, SaleOf("op-B", 3000));
  // B gets as far as its first wait, so A's withdrawn request no longer blocks the exchange.
  AwaitSleep(before + 1);
  EXPECT_EQ(ReadText(in() / "input.txt"), "1;3000\n");
  cancel();
  EXPECT_EQ(call->Get().result.ResultCode, "CANCELLED");
  EXPECT_FALSE(fs::exists(in() / "input.txt"));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         "payment op-A request withdrawn: the terminal software never took it",
                         "payment op-B request withdrawn: the terminal software never took it",
                     }));
}

// What a crash left in the exchange is dealt with at the next start, before any payment.
TEST_F(FileExchangeTest, SettleDealsWithWhatAnEarlierRunLeft) {
  // The record as a crashed run would leave it. Its time is the clock's present, so it has not run
  // out, and its line is what Settle compares with input.txt to recognise its own request.
  const PendingRequest left{.operationID = "op-A", .line = "1;1250\n", .since = clock_.Now()};
  // In each row crashLeft sets the folders up after the record is written. The record stays while
  // a reply may still come or the request in the folder is not ours; it goes once the request is
  // withdrawn or the reply is set aside.
  const struct {
    std::string name;
    std::function<void()> crashLeft;
    bool recordStays;
    std::string logged;
    std::string inputAfter = "(missing)";
  } cases[] = {
      {"untaken request", [&] { WriteText(in() / "input.txt", left.line); }, false,
       "payment op-A request withdrawn: the terminal software never took it"},
      // Only this computer's own request is withdrawn.
      {"someone else's request", [&] { WriteText(in() / "input.txt", "1;999\n"); }, true, "", "1;999\n"},
      {"taken, no reply yet", [] {}, true, ""},
      {"taken and answered", [&] { WriteText(out() / "cheque.txt", "05"); }, false,
       "payment op-A late reply from the terminal software set aside: status declined, code \"05\", reference \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one adapter and one folder, so the log, the request and the replies are cleared
    // before each.
    logged_.clear();
    fs::remove(in() / "input.txt");
    for (std::string_view name : kExchangeReplyNames) fs::remove(out() / name);
    ASSERT_TRUE(WritePendingRequest(pending(), left));
    c.crashLeft();
    adapter_.Settle();
    EXPECT_EQ(fs::exists(pending()), c.recordStays);
    EXPECT_EQ(ReadText(in() / "input.txt"), c.inputAfter);
    EXPECT_EQ(logged_, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }

  // A damaged record holds nothing up, and whatever request it stood for is withdrawn.
  WriteText(pending(), "{garbage");
  // A damaged record has no line to compare with, so the request is withdrawn whatever it says,
  // and the log uses a placeholder for the id.
  WriteText(in() / "input.txt", "1;1250\n");
  logged_.clear();
  adapter_.Settle();
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(in() / "input.txt"));
  EXPECT_EQ(logged_, std::vector<std::string>{
                         "payment (unreadable record) request withdrawn: the terminal software never took it"});
  // Settle looks once and never waits, so it does not delay the start.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

// The folder is trimmed, then checked in steps: blank, missing, not a directory, and last by
// writing a probe file. Each failure has a text of its own.
TEST(TestFileExchangeTest, ChecksTheFolderItself) {
  TempDir dir;
  WriteText(dir.path() / "file", "x");
  const struct {
    std::string folder;
    std::string error;  // empty: success
  } cases[] = {
      {"  ", "exchange folder required"},
      {(dir.path() / "missing").string(), "stat " + (dir.path() / "missing").string() + ": no such file or directory"},
      {(dir.path() / "file").string(), "not a directory"},
      {" " + dir.path().string() + " ", ""},
  };
  for (const auto& c : cases) {
    const Status got = TestFileExchange(c.folder);
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.error) << c.folder;
  }
  // The probe file is removed again after a successful check.
  EXPECT_FALSE(fs::exists(dir.path() / ".orbika_write_test"));
}

TEST(TestFileExchangeTest, ReadOnlyFolderFailsWithTheWriteError) {
  TempDir dir;
  const fs::path folder = dir.path() / "ro";
  fs::create_directories(folder);
  // Reading and entering stay allowed, so the folder passes the earlier checks and only creating
  // the probe file fails.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const Status got = TestFileExchange(folder.string());
  // Put back before the test can skip or fail, so that the temporary directory can be cleaned up.
  fs::permissions(folder, fs::perms::owner_all);
  // A superuser is not bound by permission bits, so the write succeeds there and the test has
  // nothing to show.
  if (got.ok()) GTEST_SKIP() << "permissions do not bind this user";
  EXPECT_EQ(got.error().Text(), "open " + (folder / ".orbika_write_test").string() + ": permission denied");
}

}  // namespace
}  // namespace orbika::payment
