/*
 * Checks that Quote puts a text in double quotes and escapes characters that couldn't be told
 * apart by eye, while Cyrillic and Georgian letters stay readable.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace orbika {
namespace {

TEST(QuoteTest, EscapesWhatWouldMakeAQuotedTextAmbiguous) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"POS-80C", "\"POS-80C\""},
      {"Касса ქართ", "\"Касса ქართ\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\xFF", "\"\\xff\""},
      {"no\xC2\xA0" "break", "\"no\\u00a0break\""},
      {"\xE2\x80\x8Bzero", "\"\\u200bzero\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},  // private use
      {std::string("\x1b[0m\x7f", 5), R"("\x1b[0m\x7f")"},
      {"\xc2\x85", R"("\u0085")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orbika
