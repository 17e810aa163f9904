/*
 * Exercises the printer operations behind the agent's page: test prints, settings, venue printers
 * kept on the service, network printers kept locally, and connection checks. Each operation
 * answers with an OpResult whose code the page can act on, and the tests follow its side effects
 * through the stored configuration, the runner's snapshot, the log, the service's requests and the
 * number of wake calls. Several operations accept a null runner, which takes away the venue list
 * and the history but not the operation itself. A fake clock records the deadlines they set and
 * lets a slow service be played without waiting.
 */
#include "agent/printer_ops.h"

#include <gtest/gtest.h>

#include <future>
#include <ostream>

#include "agent/jobs.h"
#include "agent/pairing.h"
#include "agent_fixture.h"
#include "render/receipt.h"
#include "tcp_sink.h"

namespace orbika::agent {

// Names the code and detail in a failed expectation.
[[maybe_unused]] static void PrintTo(const OpResult& r, std::ostream* os) {
  *os << (r.ok ? "ok" : "failed") << " code=\"" << r.code << "\" detail=\"" << r.detail << '"';
}

namespace testing {
namespace {

using json::Json;
using orbika::testing::StartSink;
using orbika::testing::TcpSink;

constexpr std::string_view kListPrinters = "GET /api/print-agent/printers";
// A width the page may send that only a 64-bit integer holds; cut to 32 bits it would read as 58.
constexpr std::int64_t kWideWidth = 58 + (std::int64_t{1} << 32);

// AutoPrint is left at its default, so an update that turns it on can be seen.
api::VenuePrinter Venue(std::int64_t id, std::string system, std::string purpose, std::int64_t width = 80) {
  return {.ID = id,
          .Name = "Printer " + std::to_string(id),
          .SystemName = std::move(system),
          .Purpose = std::move(purpose),
          .PaperWidth = width};
}

// Writes a printer the way the service lists it, so that a list served from this and read back by
// the agent compares equal to the original struct.
Json VenueJson(const api::VenuePrinter& p) {
  return {{"id", p.ID},
          {"name", p.Name},
          {"system_name", p.SystemName},
          {"purpose", p.Purpose},
          {"paper_width", p.PaperWidth},
          {"auto_print", p.AutoPrint},
          {"open_drawer", false}};
}

class PrinterOpsTest : public AgentTest {
 protected:
  // The test receipt as it reaches a printer.
  std::string TestBytes(const std::string& printer, std::string_view purpose, int width) {
    // The receipt prints the time, so this has to be called before the clock moves on from the
    // print it is compared with.
    render::Receipt receipt;
    EXPECT_TRUE(render::RenderReceipt(TestReceipt(printer, purpose, clock_.Now()), width, receipt).ok());
    EXPECT_EQ(receipt.band.width(), width == 58 ? 384 : 576);
    return receipt.escpos;
  }

  // Replaces the network printers and the receipt printer together. Leaving out the second
  // argument clears the receipt printer, so nothing from an earlier case can be picked.
  void SetNetwork(std::vector<std::string> addresses, std::string printer = {}) {
    ASSERT_TRUE(config::Update([&](config::Config& c) {
                  c.NetworkPrinters = std::move(addresses);
                  c.Printer = std::move(printer);
                }).second.ok());
  }

  // Runs `op` while the service holds back its answer to the next request of `route`, moving the
  // clock by `elapsed` once the request has arrived.
  OpResult Answered(std::string_view route, Reply reply, std::chrono::milliseconds elapsed,
                    const std::function<OpResult()>& op) {
    // Earlier requests to the same route are still recorded, so the new one is awaited as number
    // before + 1.
    const std::size_t before = service_.Requests(route).size();
    reply.delay = 60s;
    service_.Queue(route, std::move(reply));
    // The operation blocks until it is answered, so it runs on its own thread while this one moves
    // the clock.
    auto result = std::async(std::launch::async, op);
    // The clock must not move before the request has arrived, or the operation might start its
    // measurement late and miss part of `elapsed`. An EXPECT is used because ASSERT can't return
    // from a function with a result.
    EXPECT_TRUE(service_.WaitFor(route, before + 1));
    clock_.Advance(elapsed);
    // Releases the held answer. Without this, get() below would wait on the reply's 60-second
    // delay.
    service_.EndDelays();
    return result.get();
  }

  Logger logger() { return log_.logger(); }

  int wakes_ = 0;
  // Handed to operations in place of the loop's wake-up, so a test can count how often the loop
  // would be told to look again.
  ops::Wake wake_ = [this] { ++wakes_; };
};

// ---- Test prints ----

TEST_F(PrinterOpsTest, TestPrinterFindsItsPrinter) {
  Pair();
  auto known = StartSink();
  auto added = StartSink();
  ASSERT_TRUE(known && added);
  const std::string knownName = "tcp://" + known->address();
  const std::string addedName = "tcp://" + added->address();
  const std::vector<std::string> knownOnly{known->address()}, both{known->address(), added->address()};
  struct Case {
    std::string what;
    std::string configured;                  // the receipt printer
    std::vector<std::string> before, after;  // the stored network printers
    std::string name;
    OpResult want;
    TcpSink* printedOn;
  };
  const Case cases[] = {
      {"bare address of a known network printer", "", knownOnly, knownOnly, known->address(), OpResult::Ok(),
       known.get()},
      {"unknown bare address", "", knownOnly, knownOnly, "127.0.0.1:9", OpResult::Fail("no_printer"), nullptr},
      {"neither listed nor tcp", "", knownOnly, knownOnly, "Kitchen Epson", OpResult::Fail("no_printer"), nullptr},
      {"blank", "", knownOnly, knownOnly, " \t", OpResult::Fail("no_printer"), nullptr},
      {"new network printer", "", knownOnly, both, " " + addedName + " ", OpResult::Ok(), added.get()},
      {"the receipt printer's address is stored too", knownName, {}, both, addedName, OpResult::Ok(), added.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetNetwork(c.before, c.configured);
    // The two sinks serve all the cases, so a case is judged by how many prints it adds.
    const std::size_t knownBefore = known->Received().size(), addedBefore = added->Received().size();

    EXPECT_EQ(ops::TestPrinter(&runner(), c.name, "bar", logger(), clock_), c.want);
    EXPECT_EQ(Stored().NetworkPrinters, c.after);
    EXPECT_EQ(known->Received().size() - knownBefore, c.printedOn == known.get() ? 1u : 0u);
    EXPECT_EQ(added->Received().size() - addedBefore, c.printedOn == added.get() ? 1u : 0u);
    // The count above is a non-fatal check, so this guards back() against an empty list when the
    // print never came.
    if (c.printedOn != nullptr && !c.printedOn->Received().empty()) {
      const std::string& printedName = c.printedOn == known.get() ? knownName : addedName;
      EXPECT_EQ(c.printedOn->Received().back(), TestBytes(printedName, "bar", 80));
    }
  }
  // Test prints are a local matter: six of them, refused or not, sent the service nothing.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(PrinterOpsTest, TestPrintChoosesTheReceiptPrinterThenTheVenuesThenTheFirstListed) {
  Pair();
  struct Case {
    std::string what;
    bool withRunner;
    bool configured;                  // the receipt printer is sink 0
    std::vector<int> venueSinks;      // sink index per venue printer
    std::vector<std::string> venues;  // their purposes
    std::vector<std::int64_t> widths;
    bool networkListed;  // sink 0 among the network printers
    OpResult want;
    int printedOn;  // sink index, -1 for none
    std::string purpose;
    int width;
  };
  // The order tried is the configured receipt printer, a venue printer for receipts, the first
  // venue printer, then the network printers. A venue printer brings its purpose and width along;
  // the configured one prints with no purpose at 80, even when the venue lists others.
  const Case cases[] = {
      {"receipt venue printer before the first",
       true,
       false,
       {0, 1},
       {"kitchen", "receipt"},
       {80, 80},
       false,
       OpResult::Ok(),
       1,
       "receipt",
       80},
      {"first venue printer, whose purpose is adopted",
       true,
       false,
       {0, 2},
       {"kitchen", "bar"},
       {80, 80},
       false,
       OpResult::Ok(),
       0,
       "kitchen",
       80},
      {"the venue printer's width", true, false, {1}, {"receipt"}, {58}, false, OpResult::Ok(), 1, "receipt", 58},
      {"the configured printer first", true, true, {1}, {"receipt"}, {80}, false, OpResult::Ok(), 0, "", 80},
      {"venue printers need a runner", false, false, {1}, {"receipt"}, {80}, true, OpResult::Ok(), 0, "", 80},
      {"no printer anywhere", true, false, {}, {}, {}, false, OpResult::Fail("no_printer"), -1, "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New sinks for each case, so whatever one received belongs to this case alone.
    std::unique_ptr<TcpSink> sinks[] = {StartSink(), StartSink(), StartSink()};
    ASSERT_TRUE(sinks[0] && sinks[1] && sinks[2]);
    const auto name = [&](int i) { return "tcp://" + sinks[i]->address(); };
    SetNetwork(c.networkListed ? std::vector<std::string>{sinks[0]->address()} : std::vector<std::string>{},
               c.configured ? name(0) : "");
    // Listed first and meant for receipts, this entry would win if blank names were not skipped,
    // and the test print would have no printer to go to.
    std::vector<api::VenuePrinter> venues{Venue(9, "  ", "receipt")};  // names no printer here
    for (std::size_t i = 0; i < c.venueSinks.size(); ++i) {
      venues.push_back(Venue(static_cast<std::int64_t>(i + 1), name(c.venueSinks[i]), c.venues[i], c.widths[i]));
    }
    runner().SetVenuePrinters(venues);

    // Without a runner the venue list set above is out of reach, so the choice falls to the listed
    // network printer.
    EXPECT_EQ(ops::TestPrint(c.withRunner ? &runner() : nullptr, logger(), clock_), c.want);
    for (int i = 0; i < 3; ++i) {
      const auto received = sinks[i]->Received();
      if (i != c.printedOn) {
        EXPECT_TRUE(received.empty()) << i;
        continue;
      }
      EXPECT_EQ(received, std::vector<std::string>{TestBytes(name(i), c.purpose, c.width)});
      // The printer chosen is remembered among the network printers.
      const auto stored = Stored().NetworkPrinters.value_or(std::vector<std::string>{});
      EXPECT_NE(std::find(stored.begin(), stored.end(), sinks[i]->address()), stored.end());
    }
  }
}

TEST_F(PrinterOpsTest, TestPrintsGoToTheRunnersHistoryOnly) {
  Pair();
  auto sink = StartSink();
  // With no listener on the port, the print fails at connecting, so a real print error can be
  // followed into the history and the log.
  auto closed = orbika::testing::ClosedPort();
  ASSERT_TRUE(sink && closed.ok());
  const std::string gone = "tcp://127.0.0.1:" + std::to_string(*closed);
  SetNetwork({sink->address()});
  // The test below gives no purpose, and "kitchen" in its history entry comes from this venue
  // printer.
  runner().SetVenuePrinters({Venue(1, gone, "kitchen")});

  EXPECT_EQ(ops::TestPrinter(&runner(), sink->address(), "", logger(), clock_), OpResult::Ok());
  const OpResult failed = ops::TestPrinter(&runner(), gone, "", logger(), clock_);
  EXPECT_EQ(failed.code, "print_failed");
  EXPECT_FALSE(failed.detail.empty());

  const Snapshot snap = runner().GetSnapshot();
  ASSERT_EQ(snap.Jobs.size(), 2u);
  // Newest first: the failure came second. Neither entry has an id, and neither offers a preview.
  EXPECT_EQ(snap.Jobs[0],
            (HistoryItem{.Type = "test", .Purpose = "kitchen", .Error = failed.detail, .At = clock_.Now()}));
  EXPECT_EQ(snap.Jobs[1], (HistoryItem{.Type = "test", .OK = true, .At = clock_.Now()}));
  ASSERT_TRUE(snap.LastJob);
  EXPECT_EQ(snap.LastJob->Purpose, "kitchen");
  // One line for two test prints: success is not logged.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"test print on \"" + gone + "\" (kitchen): " + failed.detail});

  // Without a runner a failure is only logged, as TestPrint's own line.
  ASSERT_TRUE(config::Update([&](config::Config& c) { c.Printer = gone; }).second.ok());
  EXPECT_EQ(ops::TestPrint(nullptr, logger(), clock_).code, "print_failed");
  EXPECT_EQ(log_.count("test print: "), 1u);
  // Still two entries: the print made without a runner left nothing in this one's history.
  EXPECT_EQ(runner().GetSnapshot().Jobs.size(), 2u);
  EXPECT_TRUE(service_.Requests().empty());
}

// ---- Settings and venue printers on the service ----

TEST_F(PrinterOpsTest, RefusedSettingsAreSaveFailedWithoutARequest) {
  // The one printer known here, so "Kitchen Epson" below is refused for being unknown and not
  // because the list is empty.
  Pair([](config::Config& c) { c.NetworkPrinters = std::vector<std::string>{"127.0.0.5:9100"}; });
  struct Case {
    std::string what;
    std::function<OpResult()> op;
    std::string detail;
  };
  // The wide width is 4294967354; a check made after cutting it to 32 bits would see 58 and let it
  // through.
  const Case cases[] = {
      {"blank printer", [&] { return ops::SetPrinter(" ", logger(), wake_, clock_); }, "empty printer"},
      {"printer only the service knows", [&] { return ops::SetPrinter("Kitchen Epson", logger(), wake_, clock_); },
       "printer not found"},
      {"width 76", [&] { return ops::SetPaperWidth(76, wake_, clock_); }, "invalid paper width"},
      {"width past 32 bits", [&] { return ops::SetPaperWidth(kWideWidth, wake_, clock_); }, "invalid paper width"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op(), (OpResult{.code = "save_failed", .detail = c.detail}));
  }
  EXPECT_TRUE(service_.Requests().empty());
  // Nothing changed, so the loop is not woken.
  EXPECT_EQ(wakes_, 0);
  // Two lines for four refusals: SetPaperWidth is given no logger, and its caller learns of the
  // failure from the result.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"set printer \" \": empty printer",
                                                    "set printer \"Kitchen Epson\": printer not found"}));
}

TEST_F(PrinterOpsTest, SettingsChangeOnTheServiceWithinTwentySeconds) {
  Pair([](config::Config& c) { c.NetworkPrinters = std::vector<std::string>{"127.0.0.5:9100"}; });
  // Starts with printing enabled, so the switch to false below is a real change in the snapshot.
  runner().SetCaps(true, false);

  EXPECT_EQ(ops::SetPrinter("tcp://127.0.0.5:9100", logger(), wake_, clock_), OpResult::Ok());
  EXPECT_EQ(Stored().Printer, "tcp://127.0.0.5:9100");
  EXPECT_EQ(ops::SetPaperWidth(58, wake_, clock_), OpResult::Ok());
  EXPECT_EQ(Stored().PaperWidth, 58);
  EXPECT_EQ(ops::SetPrintingEnabled(&runner(), false, wake_, clock_), OpResult::Ok());
  EXPECT_FALSE(runner().GetSnapshot().PrintingEnabled);
  // With no runner to update, the service must still be told, which the next line reads from the
  // last request.
  EXPECT_EQ(ops::SetPrintingEnabled(nullptr, true, wake_, clock_), OpResult::Ok());
  EXPECT_EQ(service_.Requests(kSettings).back().Json(), (Json{{"printing_enabled", true}}));

  EXPECT_EQ(wakes_, 4);
  // One 20-second limit for each of the four calls. The round parentheses matter: they build four
  // copies of 20s, where braces could be read as a list of two values.
  EXPECT_EQ(clock_.Deadlines(), (std::vector<std::chrono::nanoseconds>(4, 20s)));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PrinterOpsTest, ServiceFailuresReachThePageAsTheirCodes) {
  Pair();
  runner().SetVenuePrinters({Venue(3, "Bar Epson", "bar")});
  runner().SetCaps(true, false);
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::function<OpResult()> op;
    OpResult want;
    std::string logged;
  };
  // The order matters, as state carries over. Revoking lasts into the last case, and forgetting
  // the pairing would turn any case after it into "not paired". That the last case says
  // "not_paired" and not "revoked" shows the pairing is looked up first.
  const Case cases[] = {
      {"service error",
       [&] {
         service_.Queue("PUT /api/print-agent/printers/3", Reply::Json(500, {{"message", "down"}}));
       },
       [&] { return ops::UpdateVenuePrinter(&runner(), 3, "bar", 80, true, logger(), wake_, clock_); },
       {.code = "server_error", .detail = "server error 500: down"},
       "update venue printer #3: server error 500: down"},
      {"unknown printer",
       [&] {
         service_.Queue("DELETE /api/print-agent/printers/99", Reply::Json(404, {{"message", "no printer"}}));
       },
       [&] { return ops::RemoveVenuePrinter(&runner(), 99, logger(), wake_, clock_); },
       {.code = "server_error", .detail = "server error 404: no printer"},
       "remove venue printer #99: server error 404: no printer"},
      {"printing switch",
       [&] {
         service_.Queue(kSettings, Reply::Json(503, {{"message", "busy"}}));
       },
       [&] { return ops::SetPrintingEnabled(&runner(), false, wake_, clock_); },
       {.code = "server_error", .detail = "server error 503: busy"},
       ""},
      {"revoked",
       [&] { service_.SetRevoked(true); },
       [&] { return ops::AddVenuePrinter(&runner(), "Bar Epson", "bar", 80, logger(), wake_, clock_); },
       {.code = "revoked", .detail = "device was disconnected on the website"},
       "add venue printer: device was disconnected on the website"},
      {"not paired",
       [] { forget(); },
       [&] { return ops::AddVenuePrinter(&runner(), "Bar Epson", "bar", 80, logger(), wake_, clock_); },
       {.code = "not_paired", .detail = "agent is not paired"},
       "add venue printer: agent is not paired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    c.arrange();
    EXPECT_EQ(c.op(), c.want);
    // An empty `logged` means no line at all: the printing switch has no logger and reports
    // through its result.
    EXPECT_EQ(log_.lines(), c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
  // A failure changes nothing the page shows.
  EXPECT_EQ(runner().GetSnapshot().VenuePrinters, std::vector<api::VenuePrinter>{Venue(3, "Bar Epson", "bar")});
  EXPECT_TRUE(runner().GetSnapshot().PrintingEnabled);
  EXPECT_EQ(wakes_, 0);
}

TEST_F(PrinterOpsTest, VenuePrinterChangesBecomeTheRunnersList) {
  Pair();
  // The service already holds printer 3, while the runner's list is still empty. Adding a second
  // one must therefore bring in the service's whole list, not just the new entry.
  service_.SetPrinters(Json::array({VenueJson(Venue(3, "Bar Epson", "bar"))}));

  EXPECT_EQ(ops::AddVenuePrinter(&runner(), "tcp://127.0.0.7:9100", "kitchen", 58, logger(), wake_, clock_),
            OpResult::Ok());
  // A network printer added for the venue is also remembered locally, without the scheme.
  EXPECT_EQ(Stored().NetworkPrinters, std::vector<std::string>{"127.0.0.7:9100"});
  const auto afterAdd = runner().GetSnapshot().VenuePrinters;
  ASSERT_EQ(afterAdd.size(), 2u);
  EXPECT_EQ(afterAdd[1].SystemName, "tcp://127.0.0.7:9100");
  EXPECT_EQ(afterAdd[1].PaperWidth, 58);

  // An empty purpose and a width that is neither 58 nor 80 leave those fields alone.
  for (const std::int64_t width : {std::int64_t{0}, kWideWidth}) {
    // Width 0 stands for no choice. The wide one would read as 58 if cut to 32 bits and then be
    // sent, so the body must hold auto_print alone.
    EXPECT_EQ(ops::UpdateVenuePrinter(&runner(), 3, "", width, true, logger(), wake_, clock_), OpResult::Ok());
    EXPECT_EQ(service_.Requests("PUT /api/print-agent/printers/3").back().Json(), (Json{{"auto_print", true}}));
  }
  EXPECT_TRUE(runner().GetSnapshot().VenuePrinters[0].AutoPrint);

  EXPECT_EQ(ops::RemoveVenuePrinter(&runner(), 3, logger(), wake_, clock_), OpResult::Ok());
  ASSERT_EQ(runner().GetSnapshot().VenuePrinters.size(), 1u);
  EXPECT_EQ(runner().GetSnapshot().VenuePrinters[0].ID, afterAdd[1].ID);
  // Without a runner the service still changes.
  EXPECT_EQ(ops::RemoveVenuePrinter(nullptr, afterAdd[1].ID, logger(), wake_, clock_), OpResult::Ok());
  // The service has removed its last printer, but no runner was passed, so this one's list keeps
  // the old entry.
  EXPECT_EQ(runner().GetSnapshot().VenuePrinters.size(), 1u);

  // One add, two updates and two removals: each success wakes the loop, with or without a runner.
  EXPECT_EQ(wakes_, 5);
  EXPECT_EQ(clock_.Deadlines(), (std::vector<std::chrono::nanoseconds>(5, 20s)));
}

// ---- Network printers ----

TEST_F(PrinterOpsTest, NetworkPrintersAreAddedOnceAndBadAddressesRefused) {
  struct Step {
    std::function<OpResult()> op;
    OpResult want;
    std::vector<std::string> stored;
  };
  const Step steps[] = {
      {[&] { return ops::AddNetworkPrinter("127.0.0.5", wake_); }, OpResult::Ok(), {"127.0.0.5:9100"}},
      {[&] { return ops::AddNetworkPrinter(" tcp://127.0.0.5:9100 ", wake_); },
       OpResult::Ok("already_added"),
       {"127.0.0.5:9100"}},
      {[&] { return ops::AddNetworkPrinter("bar printer", wake_); },
       {.code = "bad_addr", .detail = "invalid address \"bar printer\""},
       {"127.0.0.5:9100"}},
      {[&] { return ops::AddNetworkPrinter("bar_printer", wake_); },
       {.code = "bad_addr", .detail = "invalid address \"bar_printer\""},
       {"127.0.0.5:9100"}},
      {[&] { return ops::RemoveNetworkPrinter("127.0.0.5:x", wake_); },
       {.code = "bad_addr", .detail = "invalid port \"x\""},
       {"127.0.0.5:9100"}},
      {[&] { return ops::RemoveNetworkPrinter("tcp://127.0.0.5", wake_); }, OpResult::Ok(), {}},
  };
  // An address already in the list still wakes the loop, so the count goes to 2; the three bad
  // addresses leave it there, and the removal makes it 3.
  const int wakesAfter[] = {1, 2, 2, 2, 2, 3};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].op(), steps[i].want);
    EXPECT_EQ(Stored().NetworkPrinters.value_or(std::vector<std::string>{}), steps[i].stored);
    EXPECT_EQ(wakes_, wakesAfter[i]);
  }
}

// ---- Refreshing and checking the connection ----

TEST_F(PrinterOpsTest, RefreshPrintersFailsOnlyForARevokedDevice) {
  // The runner starts with one list and the service holds another, so what is shown tells whether
  // the served list was taken over.
  const std::vector<api::VenuePrinter> before{Venue(1, "Old", "bar")};
  const std::vector<api::VenuePrinter> served{Venue(3, "Bar Epson", "bar")};
  struct Case {
    std::string what;
    std::function<void()> arrange;
    OpResult want;
    std::vector<api::VenuePrinter> shown;
    std::vector<std::string> logged;
  };
  // The ping and the list are independent: a failed ping still takes over the served list, and a
  // failed list leaves the old one in place. Both failures are logged and reported as success. A
  // device that is not paired also gets success, with nothing logged.
  const Case cases[] = {
      {"not paired", [] { forget(); }, OpResult::Ok(), before, {}},
      {"revoked",
       [&] { service_.SetRevoked(true); },
       {.code = "revoked", .detail = "device was disconnected on the website"},
       before,
       {}},
      {"ping fails",
       [&] {
         service_.Queue(kHeartbeat, Reply::Json(500, {{"message", "down"}}));
       },
       OpResult::Ok(),
       served,
       {"refresh ping: server error 500: down"}},
      {"list fails",
       [&] {
         service_.Queue(kListPrinters, Reply::Json(502, {{"message", "gateway"}}));
       },
       OpResult::Ok(),
       before,
       {"refresh printers: server error 502: gateway"}},
      {"both answer", [] {}, OpResult::Ok(), served, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set up anew for each case, because the first one forgets the pairing and the second leaves
    // the device revoked.
    Pair();
    service_.SetRevoked(false);
    service_.SetPrinters(Json::array({VenueJson(served[0])}));
    runner().SetVenuePrinters(before);
    log_.clear();
    const int wakes = wakes_;
    c.arrange();

    EXPECT_EQ(ops::RefreshPrinters(&runner(), logger(), wake_, clock_), c.want);
    EXPECT_EQ(runner().GetSnapshot().VenuePrinters, c.shown);
    EXPECT_EQ(log_.lines(), c.logged);
    // The loop is woken even for the revoked device, so it can find that out for itself.
    EXPECT_EQ(wakes_, wakes + 1);
  }
  // One 15-second limit per refresh, shared by the ping and the list, and set even when there is
  // no pairing.
  EXPECT_EQ(clock_.Deadlines(), (std::vector<std::chrono::nanoseconds>(std::size(cases), 15s)));
}

TEST_F(PrinterOpsTest, CheckServerShowsTheConnectionInTheRunnersStatus) {
  // Gives the status known values, so that the checks below can tell untouched from updated.
  runner().UpdateOnline(true, "", 5);
  EXPECT_EQ(ops::CheckServer(&runner(), logger(), clock_),
            (OpResult{.code = "not_paired", .detail = "agent is not paired"}));
  Pair();
  service_.SetRevoked(true);
  EXPECT_EQ(ops::CheckServer(&runner(), logger(), clock_),
            (OpResult{.code = "revoked", .detail = "device was disconnected on the website"}));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"check server: agent is not paired",
                                                    "check server: device was disconnected on the website"}));
  // Neither touches the status: the supervisor deals with both.
  Snapshot snap = runner().GetSnapshot();
  EXPECT_TRUE(snap.Online);
  EXPECT_EQ(snap.RTTMs, 5);
  service_.SetRevoked(false);

  // The answer is held for 42 ms of fake time, and that becomes the shown round trip even though
  // the check failed.
  const OpResult offline = Answered(kHeartbeat, Reply::Json(500, {{"message", "down"}}), 42ms,
                                    [&] { return ops::CheckServer(&runner(), logger(), clock_); });
  EXPECT_EQ(offline, (OpResult{.code = "offline", .detail = "server error 500: down"}));
  snap = runner().GetSnapshot();
  EXPECT_FALSE(snap.Online);
  EXPECT_EQ(snap.Error, "server error 500: down");
  EXPECT_EQ(snap.RTTMs, 42);

  const OpResult online = Answered(kHeartbeat, Reply::Json(200, {{"config", Settings(20, 2)}}), 17ms,
                                   [&] { return ops::CheckServer(&runner(), logger(), clock_); });
  // The success also has to clear the error text that the failed check left in the status.
  EXPECT_EQ(online, OpResult::Ok());
  snap = runner().GetSnapshot();
  EXPECT_TRUE(snap.Online);
  EXPECT_EQ(snap.Error, "");
  EXPECT_EQ(snap.RTTMs, 17);

  // A service that never answers is given up after 15 seconds.
  service_.Stick(kHeartbeat, Reply{.delay = 600s});
  // Runs without a runner, so the status from the last check must still stand at the end.
  auto hung = std::async(std::launch::async, [&] { return ops::CheckServer(nullptr, logger(), clock_); });
  // The fourth heartbeat: the revoked, offline and online checks sent one each, and the unpaired
  // check sent none.
  ASSERT_TRUE(service_.WaitFor(kHeartbeat, 4));
  // Reaches the limit exactly, which is enough for the call to give up although the reply is 600
  // seconds away.
  clock_.Advance(15s);
  const OpResult late = hung.get();
  EXPECT_EQ(late.code, "offline");
  EXPECT_NE(late.detail.find("deadline exceeded"), std::string::npos) << late.detail;
  // Five checks, five limits: the unpaired one sets its deadline too, before it finds that there
  // is no pairing.
  EXPECT_EQ(clock_.Deadlines(), (std::vector<std::chrono::nanoseconds>(5, 15s)));
  EXPECT_EQ(runner().GetSnapshot().RTTMs, 17);
}

}  // namespace
}  // namespace testing
}  // namespace orbika::agent
