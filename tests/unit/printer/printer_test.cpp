#include "printer/printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guarded.h"
#include "tcp_sink.h"

namespace orbika::printer {
namespace {

using orbika::testing::TcpSink;
using Names = std::vector<std::string>;

// Ends a test that would otherwise hang; never a measurement.
using orbika::testing::Guarded;

// Takes the first list by value, so the spooler's names can be reused unchanged for each case.
Names Concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ListTest, SpoolerPrintersThenEachNetworkPrinterOnce) {
  const Context ctx = Guarded();
  const struct {
    const char* name;
    Names configured;
    // The network part of the expected list alone; the spooler's names are put before it in the
    // loop.
    Names network;
  } cases[] = {
      {"none", {}, {}},
      {"normalised and deduplicated",
       {"10.0.0.5", "10.0.0.5:9100", " tcp://10.0.0.5:09100 ", "printer.local:9101"},
       {"tcp://10.0.0.5:9100", "tcp://printer.local:9101"}},
      {"blank entries skipped", {"", "  ", "\t10.0.0.6\n"}, {"tcp://10.0.0.6:9100"}},
      {"an address that does not normalise is listed trimmed",
       {" bad_host ", "bad_host", "10.0.0.7:0"},
       {"tcp://bad_host", "tcp://10.0.0.7:0"}},
  };
  // Whatever the spooler holds comes first, unchanged; the network printers follow.
  const Names system = listSystem(ctx);
  for (const auto& c : cases) {
    EXPECT_EQ(List(ctx, c.configured), Concat(system, c.network)) << c.name;
  }
}

TEST(IsVirtualTest, Table) {
  const struct {
    const char* name;
    bool virtualPrinter;
  } cases[] = {
      {"Microsoft Print to PDF", true},
      {"Fax", true},
      {"OneNote (Desktop)", true},
      {"Microsoft XPS Document Writer", true},
      {"Send To OneNote 2016", true},
      {"Snagit 2024", true},
      {"Evernote", true},
      {"POS-80C", false},
      {"EPSON TM-T20III", false},
      {"", false},
      {"tcp://pdf-printer.local:9100", false},
      {"Tcp://pdf", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVirtual(c.name), c.virtualPrinter) << c.name;
}

// An empty name is told apart from a blank one: "" gives "no printer selected", while three spaces
// are trimmed and then reported as an unavailable printer with an empty name.
TEST(PrintTest, RefusesWhatItCannotSendTo) {
  const Context ctx = Guarded();
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"", "no printer selected"},
      {"   ", R"(printer "" is not available on this computer)"},
      // Not listed by the spooler: refused before the spooler is asked to print.
      {"Ghost", R"(printer "Ghost" is not available on this computer)"},
      {" Ghost\t", R"(printer "Ghost" is not available on this computer)"},
      // Only the lower-case prefix makes a network printer.
      {"TCP://10.0.0.5:9100", R"(printer "TCP://10.0.0.5:9100" is not available on this computer)"},
      {"tcp://bad_host", R"(invalid address "bad_host")"},
      {"tcp://10.0.0.5:0", R"(invalid port "0")"},
  };
  for (const auto& c : cases) {
    const Status printed = Print(ctx, c.name, "receipt");
    ASSERT_FALSE(printed.ok()) << c.name;
    EXPECT_EQ(printed.error().Text(), c.text) << c.name;
  }
}

TEST(PrintTest, SendsATcpNameOverTcpWhetherConfiguredOrNot) {
  auto sink = TcpSink::Start();
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  const std::string bytes = "\x1b@receipt\x1dV\x01";

  // The address appears in no configured list, and the spaces around the name have to be trimmed
  // before the prefix is recognised.
  const Status printed = Print(Guarded(), " tcp://" + (*sink)->address() + " ", bytes);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();
  // Waiting for the connection to close comes first, so that the comparison sees the complete job.
  ASSERT_TRUE((*sink)->WaitClosed(1));
  EXPECT_EQ((*sink)->Received(), Names{bytes});
}

}  // namespace
}  // namespace orbika::printer
