/*
 * Checks that the list of payment terminals and the older single-terminal fields agree after
 * decoding and after a sync, and how an entry is looked up by ID.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace orbika::config {
namespace {

TEST(TerminalsTest, SingleTerminalFieldsBecomeAOneEntryListOnLoad) {
  const Config c = Decode(R"({"pay_provider":"cli","pay_cli_path":"/opt/pay/run","pay_no_slip":true})");
  ASSERT_EQ(c.PaymentTerminals.size(), 1u);
  // The JSON gives neither an ID nor an enabled flag: decoding supplies 0 and true.
  EXPECT_EQ(c.PaymentTerminals[0],
            (PaymentTerminalEntry{.ID = 0, .Provider = "cli", .CLIPath = "/opt/pay/run", .NoSlip = true, .Enabled = true}));
  // A blank provider is no terminal.
  EXPECT_TRUE(Decode(R"({"pay_provider":"  ","pay_cli_path":"/x"})").PaymentTerminals.empty());
}

TEST(TerminalsTest, TheListWinsOverStaleSingleTerminalFields) {
  const Config c = Decode(R"({"pay_provider":"old","pay_address":"stale","pay_timeout_sec":30,
    "pay_dev_scenario":"decline","payment_terminals":[{"id":5,"provider":"lan_ecr","address":"10.0.0.2"},
    {"id":6,"provider":"cli"}]})");
  // The first entry, ID 5, fills the single fields; the second leaves no trace in them.
  EXPECT_EQ(c.PayProvider, "lan_ecr");
  EXPECT_EQ(c.PayAddress, "10.0.0.2");
  EXPECT_EQ(c.PayTimeoutSec, 30);
  EXPECT_EQ(c.PayDevScenario, "decline");

  Config cleared = c;
  cleared.PaymentTerminals.clear();
  // Clearing the list alone leaves the single fields as they were. The sync blanks provider and
  // address, which a later decode would otherwise turn back into a terminal, but keeps the
  // timeout.
  cleared.SyncPrimaryPayFromTerminals();
  EXPECT_EQ(cleared.PayProvider, "");
  EXPECT_EQ(cleared.PayAddress, "");
  EXPECT_EQ(cleared.PayTimeoutSec, 30);
}

TEST(TerminalsTest, FindFallsBackToTheFirstEntry) {
  Config c;
  EXPECT_FALSE(c.FindPaymentTerminal(1).has_value());
  c.PaymentTerminals = {{.ID = 5, .Provider = "a"}, {.ID = 6, .Provider = "b"}};
  EXPECT_EQ(c.FindPaymentTerminal(6)->Provider, "b");
  EXPECT_EQ(c.FindPaymentTerminal(7)->Provider, "a");
  EXPECT_EQ(c.FindPaymentTerminal(0)->Provider, "a");
  EXPECT_EQ(c.FindPaymentTerminal(-1)->Provider, "a");
}

}  // namespace
}  // namespace orbika::config
