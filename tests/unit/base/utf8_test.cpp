/*
 * Checks the repair and validation of UTF-8, the encoding of single characters, and two string
 * helpers that must leave invalid bytes alone or compare ASCII without case.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace orbika {
namespace {

// The count goes by byte, not by broken sequence: the surrogate ED A0 80 gives three replacements
// and the truncated E1 83 gives two.
TEST(Utf8Test, EveryInvalidByteBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},   // Cyrillic
      {"\xE1\x83\x90", "\xE1\x83\x90"},                           // Georgian
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                   // outside the BMP
      {"a\xFF" "b", "a" + fffd + "b"},                            // never valid
      {"\xC0\xAF", fffd + fffd},                                  // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},                       // surrogate
      {"\xE1\x83", fffd + fffd},                                  // truncated
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},            // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::ToValid(c.in), c.out) << c.in;
    // A text is valid exactly when the repair leaves it unchanged, so the two functions can't
    // drift apart.
    EXPECT_EQ(utf8::IsValid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8Test, AppendEncodesAndDecodeReadsBack) {
  // One character for each encoded length, from one byte to four.
  for (char32_t r : {U'A', U'\u00E9', U'\u10D0', U'\U0001F600'}) {
    std::string s;
    utf8::Append(s, r);
    const auto decoded = utf8::Decode(s);
    EXPECT_EQ(decoded.value, r);
    EXPECT_EQ(decoded.size, static_cast<int>(s.size()));
  }
}

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n orb_x \n"), "orb_x");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("\xFFx\xFF"), "\xFFx\xFF");        // invalid bytes are not space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFoldASCII("Paper_Width", "paper_width"));
  // Equal up to the shorter length isn't enough; the lengths have to match.
  EXPECT_FALSE(EqualFoldASCII("paper", "paper_"));
}

}  // namespace
}  // namespace orbika
