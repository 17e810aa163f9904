/*
 * Checks the encoders and the decoder against fixed pairs of bytes and text. The standard form
 * pads with = while the URL form leaves padding out, and the decoder takes the standard alphabet
 * with or without it.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika {
namespace {

TEST(Base64Test, EncodesEveryRemainderLength) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two digits in which the
  // alphabets differ. The explicit lengths keep zero bytes in the input.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(Base64URL(c.bytes), c.url) << c.bytes;
  }
}

TEST(Base64Test, DecodesPaddedOrNot) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zg", "f"},
      {"Zm8=", "fo"},
      {"Zm8", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(DecodeBase64(text), bytes) << text;
  // Zh== is refused because h leaves non-zero bits after the one whole byte, so each byte string
  // has a single accepted spelling apart from padding.
  for (const char* bad : {"Z", "Zg=", "Zg===", "Zh==", "Z g=", "-_-_", "Zm9v\n"})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace orbika
