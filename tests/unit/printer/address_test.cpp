/*
 * Checks in tables how address text is brought into one host:port form and how addresses in that
 * form are merged into a known list. NormalizeNetworkAddr yields either the address or an error
 * that quotes the offending part. EnsureNetworkKnown takes candidate printer names, and its cases
 * expect the same normal form for whatever it appends. Entries already in the list are left as
 * they are, even when they are not normalised.
 */
#include "printer/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbika::printer {
namespace {

// A missing port becomes 9100, and a port is rewritten as a plain number, so "09100" and "+9100"
// both end as 9100. IPv6 hosts gain brackets, IPv4 hosts lose them. A bad address is quoted whole
// with its outer spaces, while a bad port is quoted alone.
TEST(NormalizeNetworkAddrTest, Table) {
  // 253 characters is the longest host accepted; the case with one more "a" must fail.
  const std::string longest(253, 'a');
  const struct {
    std::string text;
    std::string want;  // the address, or the error's text
    bool ok;
  } cases[] = {
      {"192.168.1.50", "192.168.1.50:9100", true},
      {"tcp://printer.local:9101", "printer.local:9101", true},
      {"fe80::1", "[fe80::1]:9100", true},
      {"[fe80::1]:9100", "[fe80::1]:9100", true},
      {"192.168.1.50:09100", "192.168.1.50:9100", true},
      {"printer.local:+9100", "printer.local:9100", true},
      {" \ttcp://10.0.0.5:9100\n", "10.0.0.5:9100", true},
      {"Kitchen-Printer.LAN", "Kitchen-Printer.LAN:9100", true},
      {"[10.0.0.5]:9100", "10.0.0.5:9100", true},
      {"::ffff:10.0.0.5", "[::ffff:10.0.0.5]:9100", true},
      {"::", "[::]:9100", true},
      {"1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]:9100", true},
      {longest, longest + ":9100", true},
      {"printer_1", R"(invalid address "printer_1")", false},
      {"my printer", R"(invalid address "my printer")", false},
      {"fe80::1%eth0", R"(invalid address "fe80::1%eth0")", false},
      {"[fe80::1%eth0]:9100", R"(invalid address "[fe80::1%eth0]:9100")", false},
      {" bad_host ", R"(invalid address " bad_host ")", false},
      {"", R"(invalid address "")", false},
      {":9100", R"(invalid address ":9100")", false},
      {"[fe80::1]", R"(invalid address "[fe80::1]")", false},
      {"1:2:3:4:5:6:7:8:9", R"(invalid address "1:2:3:4:5:6:7:8:9")", false},
      {"1::2:3:4:5:6:7:8", R"(invalid address "1::2:3:4:5:6:7:8")", false},
      {"12345::1", R"(invalid address "12345::1")", false},
      {longest + "a", "invalid address \"" + longest + "a\"", false},
      {"10.0.0.5:0", R"(invalid port "0")", false},
      {"10.0.0.5:65536", R"(invalid port "65536")", false},
      {"10.0.0.5:abc", R"(invalid port "abc")", false},
      {"10.0.0.5:", R"(invalid port "")", false},
      {"10.0.0.5:-1", R"(invalid port "-1")", false},
      {"10.0.0.5:+", R"(invalid port "+")", false},
      {"[fe80::1]:", R"(invalid port "")", false},
      // The prefix counts in lower case only; otherwise "TCP" reads as the host.
      {"TCP://10.0.0.5", R"(invalid port "//10.0.0.5")", false},
  };
  for (const auto& c : cases) {
    auto got = NormalizeNetworkAddr(c.text);
    // Has to hold before the next line, which picks the value or the error by got.ok().
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want) << c.text;
  }
}

TEST(NormalizeNetworkAddrTest, QuotesTheTextWithSpecialCharactersEscaped) {
  // The last two are real bytes, 0x01 and 0xFF; the expected raw string holds them spelled out as
  // backslash, x and two digits.
  auto got = NormalizeNetworkAddr("a\"b\\c\x01\xff");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), R"(invalid address "a\"b\\c\x01\xff")");
}

TEST(EnsureNetworkKnownTest, Table) {
  using List = std::vector<std::string>;
  const struct {
    const char* name;
    List known;
    List candidates;
    List want;
    // True when at least one address was appended.
    bool added;
  } cases[] = {
      {"nothing to add", {"10.0.0.5:9100"}, {}, {"10.0.0.5:9100"}, false},
      {"known in normalised form",
       {"10.0.0.5:9100"},
       {"tcp://10.0.0.5", " tcp://10.0.0.5:9100 "},
       {"10.0.0.5:9100"},
       false},
      {"new ones appended once, in order",
       {"10.0.0.5:9100"},
       {"tcp://10.0.0.7:9101", " tcp://printer.local ", "tcp://10.0.0.7:09101"},
       {"10.0.0.5:9100", "10.0.0.7:9101", "printer.local:9100"},
       true},
      {"only lower-case tcp:// names count", {}, {"TCP://10.0.0.8", "Kitchen", "10.0.0.8", ""}, {}, false},
      {"names that do not normalise are skipped", {}, {"tcp://bad_host", "tcp://10.0.0.9:0"}, {}, false},
      {"a known entry matches only exactly", {"10.0.0.5"}, {"tcp://10.0.0.5"}, {"10.0.0.5", "10.0.0.5:9100"}, true},
  };
  for (const auto& c : cases) {
    const KnownAddresses got = EnsureNetworkKnown(c.known, c.candidates);
    EXPECT_EQ(got.addresses, c.want) << c.name;
    EXPECT_EQ(got.added, c.added) << c.name;
  }
}

}  // namespace
}  // namespace orbika::printer
