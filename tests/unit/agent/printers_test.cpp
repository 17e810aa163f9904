/*
 * Runs the agent's printer operations against a fake service and a stored configuration. The
 * fixture pairs the agent with one network printer, the tests call an operation, and the outcome
 * is judged by the returned status, the requests the fake recorded and the configuration read back
 * through Stored(). Refusals decided locally must leave no request behind, while accepted changes
 * are checked down to the members of the JSON body. Requests pile up within a test, so later
 * checks look at the last one of a route.
 */
#include "agent/printers.h"

#include <gtest/gtest.h>

#include "agent/errors.h"
#include "agent/pairing.h"
#include "agent_fixture.h"
#include "api/client.h"

namespace orbika::agent::testing {
namespace {

using json::Json;

// A path without a method, so the tests put "POST " in front of it to look up requests. kHeartbeat
// and kSettings already hold both, which is why they can be compared with Routes() as they are.
constexpr std::string_view kPrinters = "/api/print-agent/printers";

// The method and path of every request, in order.
std::vector<std::string> Routes(const FakeService& service) {
  std::vector<std::string> routes;
  for (const auto& r : service.Requests()) routes.push_back(r.method + " " + r.path);
  return routes;
}

class PrintersTest : public AgentTest {
 protected:
  void SetUp() override {
    Pair([](config::Config& c) {
      c.Printer = "tcp://10.0.0.5:9100";
      c.NetworkPrinters = std::vector<std::string>{"10.0.0.5:9100"};
    });
  }
};

TEST_F(PrintersTest, LocalRefusalsNeverReachTheService) {
  struct Case {
    std::string what;
    std::function<Status()> call;
    std::string error;
  };
  const Case cases[] = {
      {"blank printer", [] { return SetPrinter(Guarded(), " \t"); }, "empty printer"},
      {"printer not on this computer", [] { return SetPrinter(Guarded(), "Kitchen Epson"); }, "printer not found"},
      {"bare address of a network printer", [] { return SetPrinter(Guarded(), "10.0.0.5:9100"); }, "printer not found"},
      {"paper width 76", [] { return SetPaperWidth(Guarded(), 76); }, "invalid paper width"},
      {"paper width 0", [] { return SetPaperWidth(Guarded(), 0); }, "invalid paper width"},
      {"space in the host", [] { return AddNetworkPrinter("bar printer").error(); }, "invalid address \"bar printer\""},
      {"underscore in the host", [] { return AddNetworkPrinter("tcp://bar_printer:9100").error(); },
       "invalid address \"tcp://bar_printer:9100\""},
      {"bad port", [] { return RemoveNetworkPrinter("10.0.0.5:printer"); }, "invalid port \"printer\""},
  };
  // The whole encoded configuration is compared at the end, so a refused call that altered any
  // encoded setting would show.
  const std::string before = Stored().Encode();
  for (const auto& c : cases) {
    const Status status = c.call();
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error().Text(), c.error) << c.what;
  }
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_EQ(Stored().Encode(), before);
}

TEST_F(PrintersTest, ServerBoundOperationsNeedPairing) {
  forget();
  // The printer and the width 58 are values that other tests see accepted, so the missing pairing
  // is what these calls must fail on.
  const std::function<Status()> calls[] = {
      [] { return SetPrinter(Guarded(), "tcp://10.0.0.5:9100"); },
      [] { return SetPaperWidth(Guarded(), 58); },
      [] { return SetPrintingEnabled(Guarded(), true); },
      [] { return ListVenuePrinters(Guarded()).error(); },
      [] { return AddVenuePrinter(Guarded(), "tcp://10.0.0.5:9100", "bar", 80).error(); },
      [] { return UpdateVenuePrinter(Guarded(), 1, {}).error(); },
      [] { return RemoveVenuePrinter(Guarded(), 1).error(); },
  };
  for (const auto& call : calls) EXPECT_TRUE(call().error().Is(ErrNotPaired()));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(PrintersTest, NetworkPrintersAreAddedOnceAndRemovedByAnyForm) {
  struct Step {
    std::function<Status()> call;
    std::vector<std::string> stored;
  };
  // Starts as true so that the false expected after the first step has to come from
  // AddNetworkPrinter itself.
  bool already = true;
  // The returned lambda outlives this call, so it copies address; already is captured by reference
  // because the loop below reads it.
  const auto add = [&](std::string address) {
    return [&, address] {
      auto added = AddNetworkPrinter(address);
      if (!added) return Status(added.error());
      EXPECT_EQ(added->address, "10.0.0.6:9100");
      already = added->alreadyPresent;
      return Ok();
    };
  };
  const Step steps[] = {
      {add("10.0.0.6"), {"10.0.0.5:9100", "10.0.0.6:9100"}},
      {add("tcp://10.0.0.6:9100"), {"10.0.0.5:9100", "10.0.0.6:9100"}},
      {[] { return RemoveNetworkPrinter("tcp://10.0.0.6"); }, {"10.0.0.5:9100"}},
      {[] { return RemoveNetworkPrinter("10.0.0.7"); }, {"10.0.0.5:9100"}},
      {[] { return RemoveNetworkPrinter(" 10.0.0.5 "); }, {}},
  };
  // Removals do not touch the flag, so the last three values are simply what the second step left.
  const bool alreadyAfter[] = {false, true, true, true, true};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Status status = steps[i].call();
    ASSERT_TRUE(status.ok()) << i << ": " << status.error().Text();
    EXPECT_EQ(Stored().NetworkPrinters, steps[i].stored) << i;
    EXPECT_EQ(already, alreadyAfter[i]) << i;
  }
}

TEST_F(PrintersTest, SetPrinterAnnouncesThePrintersThenAppliesTheAnswer) {
  // With the printer cleared, the value stored at the end must come from this call and not from
  // SetUp.
  ASSERT_TRUE(config::Update([](config::Config& c) { c.Printer.clear(); }).second.ok());
  const Status status = SetPrinter(Guarded(), " tcp://10.0.0.5:9100 ");
  ASSERT_TRUE(status.ok()) << status.error().Text();

  // Comparing the full list fixes the order and also rules out any further request.
  EXPECT_EQ(Routes(service_), (std::vector<std::string>{std::string(kHeartbeat), std::string(kSettings)}));
  EXPECT_EQ(service_.Requests(kHeartbeat)[0].Json()["printers"], Json::array({"tcp://10.0.0.5:9100"}));
  EXPECT_EQ(service_.Requests(kSettings)[0].Json(), (Json{{"printer", "tcp://10.0.0.5:9100"}}));
  EXPECT_EQ(Stored().Printer, "tcp://10.0.0.5:9100");
}

TEST_F(PrintersTest, SettingsChangesSendOnlyTheirMember) {
  struct Case {
    std::string what;
    std::function<Status()> call;
    Json sent;
    std::int64_t width;
  };
  const Case cases[] = {
      {"paper width", [] { return SetPaperWidth(Guarded(), 58); }, {{"paper_width", 58}}, 58},
      {"printing off", [] { return SetPrintingEnabled(Guarded(), false); }, {{"printing_enabled", false}}, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back the width that the first case changes to 58; the second case expects 80 to stay.
    ASSERT_TRUE(config::Update([](config::Config& cfg) { cfg.PaperWidth = 80; }).second.ok());
    service_.SetConfig(Settings(20, 2));
    const Status status = c.call();
    ASSERT_TRUE(status.ok()) << status.error().Text();
    EXPECT_EQ(service_.Requests(kSettings).back().Json(), c.sent);
    EXPECT_EQ(Stored().PaperWidth, c.width);
    EXPECT_EQ(Stored().Printer, "tcp://10.0.0.5:9100");  // the answer's empty printer is no change
  }
}

TEST_F(PrintersTest, VenuePrintersAreEditedOnTheService) {
  // The steps below build on this one entry: the next printer gets id 5, and the later ids and
  // list sizes follow from that.
  service_.SetPrinters(Json::array({{{"id", 4},
                                     {"name", "Bar"},
                                     {"system_name", "Bar Epson"},
                                     {"purpose", "bar"},
                                     {"paper_width", 80},
                                     {"auto_print", false},
                                     {"open_drawer", true}}}));
  auto listed = ListVenuePrinters(Guarded());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().OpenDrawer);

  // A new network printer joins the local list before the service hears of it.
  auto added = AddVenuePrinter(Guarded(), " tcp://10.0.0.7:9100 ", "kitchen", 58);
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(Stored().NetworkPrinters, (std::vector<std::string>{"10.0.0.5:9100", "10.0.0.7:9100"}));
  EXPECT_EQ(service_.Requests(kHeartbeat).back().Json()["printers"],
            Json::array({"tcp://10.0.0.5:9100", "tcp://10.0.0.7:9100"}));
  EXPECT_EQ(service_.Requests(std::string("POST ") + std::string(kPrinters)).back().Json(),
            (Json{{"system_name", "tcp://10.0.0.7:9100"}, {"purpose", "kitchen"}, {"paper_width", 58}}));
  ASSERT_EQ(added->size(), 2u);
  EXPECT_EQ(added->back().ID, 5);
  EXPECT_EQ(added->back().PaperWidth, 58);

  // A width other than 58 goes as 80.
  ASSERT_TRUE(AddVenuePrinter(Guarded(), "Bar Epson", "", 76).ok());
  EXPECT_EQ(service_.Requests(std::string("POST ") + std::string(kPrinters)).back().Json()["paper_width"], 80);

  // An empty purpose and a width of 0 mean no change and are left out of the request. The auto
  // print flag is sent even when false, as the second update shows.
  auto updated = UpdateVenuePrinter(Guarded(), 5, VenuePrinterChange("", 0, true));
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  EXPECT_EQ(service_.Requests("PUT /api/print-agent/printers/5").back().Json(), (Json{{"auto_print", true}}));
  EXPECT_TRUE((*updated)[1].AutoPrint);
  ASSERT_TRUE(UpdateVenuePrinter(Guarded(), 5, VenuePrinterChange("bar", 80, false)).ok());
  EXPECT_EQ(service_.Requests("PUT /api/print-agent/printers/5").back().Json(),
            (Json{{"purpose", "bar"}, {"paper_width", 80}, {"auto_print", false}}));

  auto removed = RemoveVenuePrinter(Guarded(), 4);
  ASSERT_TRUE(removed.ok());
  // Three printers existed by now: Bar with id 4 and the two added above. Removing id 4 leaves
  // two, with id 5 first.
  EXPECT_EQ(removed->size(), 2u);
  EXPECT_EQ(removed->front().ID, 5);

  auto missing = RemoveVenuePrinter(Guarded(), 99);
  ASSERT_FALSE(missing.ok());
  // The pointer is null when the error is not an HTTP one, so it is checked before the status is
  // read. An unknown id is refused by the service, not locally.
  ASSERT_NE(api::AsHttpError(missing.error()), nullptr);
  EXPECT_EQ(api::AsHttpError(missing.error())->Status, 404);
}

}  // namespace
}  // namespace orbika::agent::testing
