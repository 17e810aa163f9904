#include "payment/slip.h"

#include <gtest/gtest.h>

#include "payment/quote.h"

namespace orbika::payment {
namespace {

TEST(SlipTest, OnlyAnApprovedPaymentWithSlipTextPrints) {
  struct Case {
    std::string status, slip;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"approved", "  CARD SLIP\r\n", "  CARD SLIP\r\n"},
      {"approved", " \n\t", std::nullopt},
      {"approved", "", std::nullopt},
      {"declined", "SLIP", std::nullopt},
      {"unknown", "SLIP", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.slip);
    EXPECT_EQ(SlipToPrint(c.status, Result{.Status = c.status, .SlipText = c.slip}), c.want);
  }
}

TEST(QuoteTest, SpecialCharactersAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"approve", R"("approve")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nline", R"("tab\there\nline")"},
      {std::string("\x1b[0m\x7f", 5), R"("\x1b[0m\x7f")"},
      {"\xff ok", R"("\xff ok")"},
      {"გამარჯობა", R"("გამარჯობა")"},
      {"\xc2\x85", R"("\u0085")"},
      {"", R"("")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(QuoteText(text), want);
}

}  // namespace
}  // namespace orbika::payment
