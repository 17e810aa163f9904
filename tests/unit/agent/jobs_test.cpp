/*
 * Follows print jobs from the service's answer through the runner to a TCP sink that stands for
 * the printer, and compares the bytes, the acknowledgement, the history, the log and the preview.
 * Some tests queue a job on the fake service and let the real loop fetch it; others call
 * processJob directly, which lets them hand over a cancelled context, a second Runner or a job
 * that is already decoded. Expected bytes come from the render functions, so these tests pin the
 * path a document takes and not its encoding. The rest covers how a printer and paper width are
 * chosen, what a test receipt contains and where slips go.
 */
#include "agent/jobs.h"

#include <gtest/gtest.h>

#include "agent/pairing.h"
#include "agent/unacked_jobs.h"
#include "agent_fixture.h"
#include "api/client.h"
#include "base/version.h"
#include "render/escpos.h"
#include "render/png.h"
#include "render/receipt.h"
#include "tcp_sink.h"

namespace orbika::agent::testing {
namespace {

using json::Json;
using orbika::testing::Reply;
using orbika::testing::TcpSink;

// Dumping this value gives the document text that the tests render again for their expected bytes,
// so a job and its expectation have to start from the same dump.
const Json kDocument = {{"v", 1},
                        {"blocks", Json::array({{{"t", "text"}, {"text", "Заказ #12"}, {"bold", true}},
                                                {{"t", "row"}, {"left", "Хачапури"}, {"right", "18.00"}}})},
                        {"cut", true}};

// Returns null after recording a failure, so a caller has to assert on the pointer before using
// it.
std::unique_ptr<TcpSink> StartSink() {
  auto sink = TcpSink::Start();
  EXPECT_TRUE(sink.ok());
  return sink.ok() ? std::move(*sink) : nullptr;
}

// The body of the one acknowledgement of job `id`; the number of them when there is not just one.
Json Ack(const FakeService& service, std::int64_t id) {
  const auto acks = service.Requests("POST /api/print-agent/jobs/" + std::to_string(id) + "/ack");
  // A bare count can't equal a status object, so a missing or doubled acknowledgement fails the
  // comparison and the message shows how many came.
  return acks.size() == 1 ? acks.front().Json() : Json(acks.size());
}

class JobsTest : public AgentTest {
 protected:
  // Runs the loop until its first wait, by which the queued job has been printed and acknowledged.
  void RunFirstTurn() {
    // The agent lives for this one turn, so a test can call the helper again for its next job. A
    // failed ASSERT here leaves just this helper; the caller goes on to its own checks.
    RunningAgent agent(runner(), clock_);
    ASSERT_TRUE(agent.AtWait(1));
    // The job was handed out once: later polls find none.
    ASSERT_TRUE(agent.Next());
    EXPECT_TRUE(agent.Stop().ok());
  }
};

TEST_F(JobsTest, AJobIsPrintedByteForByteAndAcknowledgedDone) {
  auto sink = StartSink();
  ASSERT_TRUE(sink);
  Pair();
  const std::string printer = "tcp://" + sink->address();
  service_.QueueJob(
      {{"id", 41}, {"type", "receipt"}, {"printer", printer}, {"paper_width", 58}, {"document", kDocument}});
  // Read before the loop starts: LastJob and the history entry must both carry exactly this time,
  // which they do because the fake clock has not moved when the job prints.
  const WallTime printedAt = clock_.Now();
  RunFirstTurn();

  auto expected = render::PrepareReceipt(json::Dump(kDocument), 58);
  ASSERT_TRUE(expected.ok());
  // The agent can be done before the sink has read everything from the socket, so wait for the
  // full length before comparing.
  ASSERT_TRUE(sink->WaitBytes(expected->size()));
  EXPECT_EQ(sink->Received(), std::vector<std::string>{*expected});
  EXPECT_EQ(Ack(service_, 41), (Json{{"status", "done"}}));
  const Snapshot snap = runner().GetSnapshot();
  ASSERT_TRUE(snap.LastJob);
  EXPECT_EQ(snap.LastJob->ID, 41);
  EXPECT_EQ(snap.LastJob->Type, "receipt");
  EXPECT_TRUE(snap.LastJob->OK);
  EXPECT_EQ(snap.LastJob->At, printedAt);
  // The history has its newest entry in front. Preview is true because the document was rendered
  // and kept.
  EXPECT_EQ(snap.Jobs.front(),
            (HistoryItem{.ID = 41, .Type = "receipt", .OK = true, .At = printedAt, .Preview = true}));
  EXPECT_EQ(log_.count("job #41 (receipt) printed on \"" + printer + "\""), 1u);
}

TEST_F(JobsTest, AFailedJobIsAcknowledgedFailedWithItsMessageAndNeverRetried) {
  Pair();
  // The underscore makes the host invalid, so the address is refused and no connection is needed.
  // The message quotes the whole address: 21 bytes up to and including "bad_", 300 letters and a
  // closing quote make 322 bytes, enough to show the cut at 250.
  const std::string longPrinter = "tcp://bad_" + std::string(300, 'h');
  const std::string longError = "invalid address \"bad_" + std::string(300, 'h') + "\"";
  Json huge = kDocument;
  // The text alone is as long as a whole document may be, so the JSON around it takes the document
  // past the limit.
  huge["blocks"][0]["text"] = std::string(render::kMaxDocumentBytes, 'a');
  struct Case {
    std::string what;
    Json job;
    std::string error;
  };
  // The first four cases name no printer, yet three of them expect the document's error: the
  // document is checked before the printer is looked for, and "no printer selected" appears just
  // when the document was good.
  const Case cases[] = {
      {"unsupported version",
       {{"document", {{"v", 2}, {"blocks", kDocument["blocks"]}}}},
       "unsupported document version 2"},
      {"too large", {{"document", huge}}, "document too large"},
      {"no printer anywhere", {{"document", kDocument}}, "no printer selected"},
      {"bad document and no printer",
       {{"document", {{"v", 1}, {"blocks", Json::array()}}}},
       "invalid number of blocks"},
      {"not a document", {{"document", "receipt"}}, ""},
      {"an error over 250 bytes", {{"printer", longPrinter}, {"document", kDocument}}, longError},
  };
  // Raised before use, so the cases run as jobs 101 to 106. Each needs its own id because Ack
  // counts the acknowledgements sent for one id over the whole test.
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json job = c.job;
    job["id"] = ++id;
    job["type"] = "kitchen";
    service_.QueueJob(job);
    RunFirstTurn();

    const Snapshot snap = runner().GetSnapshot();
    ASSERT_TRUE(snap.LastJob);
    EXPECT_EQ(snap.LastJob->ID, id);
    EXPECT_FALSE(snap.LastJob->OK);
    const std::string error = snap.LastJob->Error;
    // An empty expectation means that the rest of the message is the decoder's wording, so the
    // test checks the prefix alone.
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("bad document: ")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The service gets at most 250 bytes of the text.
    EXPECT_EQ(Ack(service_, id), (Json{{"status", "failed"}, {"error", error.substr(0, 250)}}));
    // The log line carries the whole message, as the snapshot does; the cut applies to the
    // acknowledgement.
    EXPECT_EQ(log_.count("job #" + std::to_string(id) + " (kitchen) failed: " + error), 1u);
  }
  // Guards the last case: with a shorter message, substr(0, 250) would change nothing and the cut
  // would go untested.
  EXPECT_GT(longError.size(), 300u);
}

TEST_F(JobsTest, AJobIsJudgedByItsBytesAndOneThatDoesNotDecodeIsFailedWhenItsIdReads) {
  auto sink = StartSink();
  ASSERT_TRUE(sink);
  Pair();
  const std::string printer = "tcp://" + sink->address();
  const std::string document = json::Dump(kDocument);
  // The document with blanks after its opening brace, `size` bytes in all.
  const auto padded = [&](std::size_t size) {
    // One brace, size minus document.size() blanks and the document without its brace add up to
    // exactly `size`. A size below the document's own would wrap the unsigned subtraction.
    return "{" + std::string(size - document.size(), ' ') + document.substr(1);
  };
  // The brackets balance, so depth is the one thing wrong with this document.
  const std::string deep =
      R"({"v":1,"blocks":)" + std::string(100'000, '[') + std::string(100'000, ']') + R"(,"cut":true})";
  const std::string tooDeep = "bad document: json nested deeper than 128 levels";
  struct Case {
    std::string what;
    std::string id;  // as written in the job
    std::string members;
    std::string error;  // empty: printed
  };
  // Blanks count towards the limit although they mean nothing in JSON, which shows that the size
  // is taken from the bytes received and not from a document dumped again. The last two cases
  // spoil one member of the job itself, and the job is still answered because its id can be read,
  // even from a string.
  const Case cases[] = {
      {"blanks up to the limit", "201", R"("document":)" + padded(render::kMaxDocumentBytes), ""},
      {"blanks past the limit", "202", R"("document":)" + padded(600'031), "document too large"},
      {"nested 100,000 arrays deep", "203", R"("document":)" + deep, tooDeep},
      {"a wrongly typed member", "204", R"("paper_width":"80","document":)" + document,
       "bad job: field paper_width: cannot unmarshal string into integer"},
      {"an id written as a string", R"("205")", R"("document":)" + document,
       "bad job: field id: cannot unmarshal string into integer"},
  };
  std::int64_t id = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent as raw text: building the reply from a Json value would drop the blanks that two of the
    // cases depend on.
    service_.Queue(kNextJob, Reply::Text(200, R"({"job":{"id":)" + c.id + R"(,"type":"kitchen","printer":")" + printer +
                                                  R"(",)" + c.members + "}}"));
    RunFirstTurn();
    // Keeps step with the ids written in the cases, 201 to 205, so the job whose id was a string
    // is looked up as 205.
    ++id;
    const Json done = {{"status", "done"}};
    const Json failed = {{"status", "failed"}, {"error", c.error}};
    EXPECT_EQ(Ack(service_, id), c.error.empty() ? done : failed);
    ASSERT_TRUE(runner().GetSnapshot().LastJob);
    EXPECT_EQ(runner().GetSnapshot().LastJob->ID, id);
  }
  // Just the first case prints. One receipt in the sink therefore also proves that the four failed
  // jobs sent nothing to the printer. That job gives no width, and it prints at 80.
  auto expected = render::PrepareReceipt(padded(render::kMaxDocumentBytes), 80);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(sink->Received(), std::vector<std::string>{*expected});
  // The type is empty in the log although the job said "kitchen": from a job that does not decode,
  // the id is what gets reported.
  EXPECT_EQ(log_.count("job #205 () failed: bad job: "), 1u);
}

TEST_F(JobsTest, AStoppingAgentFinishesThePrintAndAcknowledgesItsOutcome) {
  auto sink = StartSink();
  ASSERT_TRUE(sink);
  Pair();
  auto pairing = LoadPairing();
  ASSERT_TRUE(pairing.ok());
  const api::Client& client = pairing->client;
  // Cancelled before the job starts, so both the print and the acknowledgement have to go through
  // on a context that is already done.
  auto [stopped, cancel] = WithCancel(Context::Background());
  cancel();
  const std::string document = json::Dump(kDocument);
  const api::Job job{.ID = 5, .Type = "receipt", .Printer = "tcp://" + sink->address(), .Document = document};

  runner().processJob(stopped, client, Stored(), job);
  EXPECT_EQ(Ack(service_, 5), (Json{{"status", "done"}}));
  EXPECT_TRUE(runner().GetSnapshot().LastJob->OK);
  auto expected = render::PrepareReceipt(document, 80);
  ASSERT_TRUE(expected.ok());
  // Waits for the printer connection to end, after which the received bytes are complete.
  ASSERT_TRUE(sink->WaitClosed(1));
  EXPECT_EQ(sink->Received(), std::vector<std::string>{*expected});
}

// A job's preview is the picture of its printer bytes, kept once they were made: also when the
// printer then failed, never when the document did not decode or render.
TEST_F(JobsTest, APreviewShowsWhatAJobsDocumentPrinted) {
  auto sink = StartSink();
  ASSERT_TRUE(sink);
  Pair();
  auto pairing = LoadPairing();
  ASSERT_TRUE(pairing.ok());
  const std::string document = json::Dump(kDocument);
  const std::string printer = "tcp://" + sink->address();
  struct Case {
    std::string what;
    api::Job job;
    bool preview;
  } cases[] = {
      {"printed on 58 mm", {.ID = 1, .Printer = printer, .PaperWidth = 58, .Document = document}, true},
      {"printed on 80 mm", {.ID = 2, .Printer = printer, .Document = document}, true},
      {"the printer failed", {.ID = 3, .Printer = "tcp://", .PaperWidth = 58, .Document = document}, true},
      {"no printer selected", {.ID = 4, .Document = document}, false},
      {"a bad document", {.ID = 5, .Printer = printer, .Document = R"({"v":1,"blocks":[]})"}, false},
      {"a job that did not decode", {.ID = 6, .Printer = printer, .Document = document, .DecodeError = "x"}, false},
      {"no id", {.Printer = printer, .Document = document}, false},
  };
  // The jobs all run before anything is checked, so a preview also has to survive the jobs that
  // came after it.
  for (const auto& c : cases) runner().processJob(Guarded(), pairing->client, Stored(), c.job);

  const Snapshot snap = runner().GetSnapshot();
  ASSERT_EQ(snap.Jobs.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Cases run in order and the history is newest first: of seven cases, case 0 sits at index 6
    // and case 6 at index 0.
    EXPECT_EQ(snap.Jobs[std::size(cases) - 1 - i].Preview, c.preview);
    // The case without an id asks for preview 0, which must be refused like an unknown one.
    const auto png = runner().ReceiptPreview(c.job.ID);
    if (!c.preview) {
      ASSERT_FALSE(png);
      EXPECT_TRUE(png.error().Is(ErrNoPreview())) << png.error().Text();
      continue;
    }
    ASSERT_TRUE(png) << png.error().Text();
    // A job without a width prints at 80 here, so its picture is expected at 80 too.
    const int paper = c.job.PaperWidth == 58 ? 58 : 80;
    EXPECT_EQ(*png, *render::ReceiptPNG(*render::LoadDocument(document), paper));
  }
}

// The service hands a job out again when its acknowledgement was lost. A printed one is acknowledged
// without printing (a second kitchen ticket is a dish cooked twice), also after a restart; one whose
// acknowledgement the service took, or one that failed, prints again when handed out again.
TEST_F(JobsTest, AJobPrintedButNeverAcknowledgedIsNotPrintedTwice) {
  auto sink = StartSink();
  ASSERT_TRUE(sink);
  Pair();
  auto pairing = LoadPairing();
  ASSERT_TRUE(pairing.ok());
  const api::Client& client = pairing->client;
  const std::string document = json::Dump(kDocument);
  const api::Job job{.ID = 9, .Type = "kitchen", .Printer = "tcp://" + sink->address(), .Document = document};
  const std::string ackRoute = "POST /api/print-agent/jobs/9/ack";
  // The runner is a parameter so that the same job can reach either the first runner or the one
  // that stands for a restart.
  const auto handOut = [&](Runner& agent) { agent.processJob(Guarded(), client, Stored(), job); };

  // The 502 makes the service lose this acknowledgement: the job is printed, but stays marked as
  // not acknowledged.
  service_.Queue(ackRoute, Reply::Json(502, Json::object()));
  handOut(runner());
  service_.Queue(ackRoute, Reply::Json(502, Json::object()));
  handOut(runner());
  // A fresh Runner has no memory of the first one, so it can know of the print just from what was
  // stored outside the object.
  Runner restarted({.logger = log_.logger(), .clock = &clock_});
  handOut(restarted);  // acknowledged at last
  ASSERT_TRUE(sink->WaitClosed(1));
  // Three hand-outs gave one print and three acknowledgements, and the log line appears for the
  // second and the third.
  EXPECT_EQ(sink->Received().size(), 1u);
  EXPECT_EQ(service_.Requests(ackRoute).size(), 3u);
  for (const auto& ack : service_.Requests(ackRoute)) EXPECT_EQ(ack.Json(), (Json{{"status", "done"}}));
  EXPECT_EQ(log_.count("job #9 (kitchen) was printed before and its acknowledgement lost: acknowledged done, not "
                       "printed again"),
            2u);

  handOut(runner());  // the service asked for it again after taking the acknowledgement
  ASSERT_TRUE(sink->WaitClosed(2));

  // A print that failed is not remembered; nor is anything older than a day.
  service_.Queue(ackRoute, Reply::Json(502, Json::object()));
  const api::Job broken{.ID = 9, .Type = "kitchen", .Printer = "tcp://", .Document = document};
  runner().processJob(Guarded(), client, Stored(), broken);
  service_.Queue(ackRoute, Reply::Json(502, Json::object()));
  // Prints because the failed attempt before it left no mark. Its own acknowledgement is lost
  // again, so this print is the one remembered for the next step.
  handOut(runner());
  ASSERT_TRUE(sink->WaitClosed(3));
  // The record has exactly reached its full age, which already counts as too old, so the job
  // prints a fourth time.
  clock_.Sleep(Guarded(), kUnackedJobsKept);
  handOut(runner());
  ASSERT_TRUE(sink->WaitClosed(4));
}

TEST(JobTargetTest, TheJobsOwnValuesFirstThenTheConfiguration) {
  const config::Config cfg{.Printer = "Counter", .PaperWidth = 58};
  struct Case {
    std::string printer;
    std::int64_t width;
    std::string wantPrinter;
    int wantWidth;
  };
  // Blanks around a printer name are trimmed, and a name of blanks alone counts as none. A width
  // of 0 takes the configured 58, while an odd one such as 76 becomes 80 and does not fall back to
  // the configuration.
  const Case cases[] = {
      {"", 0, "Counter", 58}, {"  ", 0, "Counter", 58}, {" Bar ", 0, "Bar", 58},
      {"Bar", 80, "Bar", 80}, {"Bar", 76, "Bar", 80},   {"Bar", 58, "Bar", 58},
  };
  for (const auto& c : cases) {
    const PrintTarget target = JobTarget(cfg, api::Job{.Printer = c.printer, .PaperWidth = c.width});
    EXPECT_EQ(target.printer, c.wantPrinter) << c.printer;
    EXPECT_EQ(target.paperWidth, c.wantWidth) << c.width;
  }
  EXPECT_EQ(JobTarget(config::Config{}, api::Job{}).paperWidth, 80);
}

TEST(TestReceiptTest, BlocksFollowThePurpose) {
  orbika::testing::EnvGuard env;
  // In a POSIX TZ string the sign is reversed: "-4" lies four hours ahead of UTC, so 08:00 UTC is
  // printed as 12:00.
  env.Set("TZ", "<+04>-4");
  const WallTime at(std::chrono::seconds(1'800'000'000));  // 2027-01-15 08:00:00 UTC
  struct Case {
    std::string purpose;
    std::string label;
  };
  // A purpose without a label, such as "terrace", gives the same receipt as no purpose: the
  // heading and its row are both left out.
  const Case cases[] = {{"receipt", "Касса"}, {"kitchen", "Кухня"}, {"bar", "Бар"}, {"", ""}, {"terrace", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purpose);
    const render::Document doc = TestReceipt("tcp://10.0.0.5:9100", c.purpose, at);
    EXPECT_EQ(doc.V, 1);
    EXPECT_TRUE(doc.Cut);
    EXPECT_FALSE(doc.Drawer);
    std::vector<render::Block> want = {
        {.T = "text", .Text = "Orbika Agent", .Align = "center", .Bold = true, .Size = "large"},
        {.T = "text", .Text = "Тестовая печать", .Align = "center", .Bold = true},
        {.T = "sep"},
    };
    if (!c.label.empty()) {
      want.push_back({.T = "text", .Text = c.label, .Align = "center", .Bold = true, .Size = "large"});
      want.push_back({.T = "row", .Left = "Назначение", .Right = c.label});
    }
    want.push_back({.T = "row", .Left = "Printer", .Right = "tcp://10.0.0.5:9100"});
    want.push_back({.T = "row", .Left = "Version", .Right = std::string(Version())});
    want.push_back({.T = "row", .Left = "Time", .Right = "15.01.2027 12:00"});
    want.push_back({.T = "text", .Text = "АБВГД abcde ქართული 0123456789", .Align = "center"});
    EXPECT_EQ(doc.Blocks, want);
    render::Document copy = doc;
    EXPECT_TRUE(copy.Validate().ok());
  }
}

TEST_F(JobsTest, ATestPrintUsesTheConfiguredWidthWhenGivenNone) {
  auto sink = StartSink();
  ASSERT_TRUE(sink);
  const config::Config cfg{.PaperWidth = 58};
  const std::string printer = "tcp://" + sink->address();

  EXPECT_EQ(PrintTest(Guarded(), cfg, "", "kitchen", 80, clock_).error().Text(), "no printer selected");
  // A width of 0 means none given, so the 58 from the configuration applies, which is 384 dots
  // across.
  const Status printed = PrintTest(Guarded(), cfg, printer, "kitchen", 0, clock_);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();

  render::Receipt expected;
  ASSERT_TRUE(render::RenderReceipt(TestReceipt(printer, "kitchen", clock_.Now()), 58, expected).ok());
  EXPECT_EQ(expected.band.width(), 384);
  ASSERT_TRUE(sink->WaitBytes(expected.escpos.size()));
  EXPECT_EQ(sink->Received(), std::vector<std::string>{expected.escpos});
}

TEST(ResolveTestTargetTest, VenuePrintersGiveThePurposeAndWidth) {
  const auto printer = [](std::string system, std::string purpose, std::int64_t width) {
    return api::VenuePrinter{.SystemName = std::move(system), .Purpose = std::move(purpose), .PaperWidth = width};
  };
  // Printer A is listed twice with different purposes and widths, so a lookup by name alone can't
  // settle which entry is meant.
  const Snapshot snap{.VenuePrinters = {printer("A", "kitchen", 58), printer("A", "bar", 80), printer("B", "", 76),
                                        printer("C", "receipt", 0)}};
  struct Case {
    const Snapshot* snap;
    std::string name, purpose;
    TestTarget want;
  };
  // With no purpose asked, A's first entry supplies "kitchen" and 58; asking for "bar" picks the
  // second entry and its 80. An unlisted "terrace" is kept as asked. A width of 76 comes back as
  // 0, the value that leaves the choice to the configuration, and "a" finds nothing because names
  // match by case.
  const Case cases[] = {
      {nullptr, "A", "bar", {"bar", 0}}, {&snap, "A", "", {"kitchen", 58}},
      {&snap, "A", "bar", {"bar", 80}},  {&snap, "A", "terrace", {"terrace", 80}},
      {&snap, "B", "", {"", 0}},         {&snap, "C", "", {"receipt", 0}},
      {&snap, "a", "", {"", 0}},
  };
  for (const auto& c : cases) {
    const TestTarget got = resolveTestTarget(c.snap, c.name, c.purpose);
    EXPECT_EQ(got.purpose, c.want.purpose) << c.name << "/" << c.purpose;
    EXPECT_EQ(got.paperWidth, c.want.paperWidth) << c.name << "/" << c.purpose;
  }
}

// Whether a terminal's slips are on is the payment runner's choice; the printer only needs a target.
TEST_F(JobsTest, SlipsGoToTheReceiptPrinter) {
  auto sink = StartSink();
  ASSERT_TRUE(sink);
  const std::string slip = "VISA ****1234\r\nAPPROVED\n\n\n";

  // PrintSlip is given no configuration, so changing the stored one between the two calls is
  // enough to turn the refusal into a print.
  ASSERT_TRUE(config::Update([](config::Config& c) { c.Printer.clear(); }).second.ok());
  EXPECT_EQ(PrintSlip(Guarded(), slip).error().Text(), "no receipt printer");

  ASSERT_TRUE(config::Update([&](config::Config& c) { c.Printer = "tcp://" + sink->address(); }).second.ok());
  EXPECT_TRUE(PrintSlip(Guarded(), slip).ok());
  const std::string expected = render::EncodeSlipESCPos(slip);
  ASSERT_TRUE(sink->WaitBytes(expected.size()));
  EXPECT_EQ(sink->Received(), std::vector<std::string>{expected});
}

}  // namespace
}  // namespace orbika::agent::testing
