/*
 * Checks through one table when SlipToPrint returns text and when it returns nothing.
 */
#include "payment/slip.h"

#include <gtest/gtest.h>


namespace orbika::payment {
namespace {

TEST(SlipTest, OnlyAnApprovedPaymentWithSlipTextPrints) {
  struct Case {
    std::string status, slip;
    std::optional<std::string> want;
  };
  // Approved text comes back untouched, with its leading spaces and line ending, while whitespace
  // alone counts as no slip. Other statuses print nothing even when text is present.
  const std::vector<Case> cases = {
      {"approved", "  CARD SLIP\r\n", "  CARD SLIP\r\n"},
      {"approved", " \n\t", std::nullopt},
      {"approved", "", std::nullopt},
      {"declined", "SLIP", std::nullopt},
      {"unknown", "SLIP", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.slip);
    EXPECT_EQ(SlipToPrint(c.status, TerminalResult{.Status = c.status, .SlipText = c.slip}), c.want);
  }
}

}  // namespace
}  // namespace orbika::payment
