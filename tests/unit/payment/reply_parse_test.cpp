/*
 * Feeds literal replies to two parsers and checks the TerminalResult fields they fill, with no
 * socket or file involved. ParseTerminalReply looks for words, a result code and an RRN in a
 * terminal's reply, while parseFileExchangeOutput takes code, reference and slip from the content
 * of an exchange file. Both answer "unknown" to text they do not recognise, so that it is never
 * taken for an approval or a refusal. The helpers for word boundaries and code mapping are also
 * tested alone, where their edge cases are easier to list.
 */
#include "payment/reply_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "adapter_fixture.h"

namespace orbika::payment {
namespace {

using testing::Sale;

struct TerminalCase {
  std::string reply;
  std::string status;
  // A normalised code, not the reply's own: RESULT=00 gives "0" and RESULT=05 gives "1".
  std::string code;
  std::string message;
  std::string rrn;
};

class TerminalReplyTest : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalReplyTest, Classifies) {
  const TerminalCase& c = GetParam();
  const TerminalResult got = ParseTerminalReply(c.reply, "lan_ecr");
  EXPECT_EQ(got.Status, c.status);
  EXPECT_EQ(got.ResultCode, c.code);
  EXPECT_EQ(got.ResultMessage, c.message);
  EXPECT_EQ(got.ProviderTransactionID, c.rrn);
  EXPECT_EQ(got.ProviderReference, c.status == "unknown" ? "" : "lan_ecr");
  // These two stay empty for each row here; the exchange parser is the one that fills them.
  EXPECT_EQ(got.TerminalReference, "");
  EXPECT_EQ(got.SlipText, "");
}

// A refusal outweighs an approval in the same reply, so "APPROVED but FAILED" is declined, and a
// refusal keeps its RRN. An RRN ends at a semicolon or a tab but not at a space. Cancel words need
// no boundary before them, as "user_cancel" shows, whereas DISAPPROVED and APPROVED_PARTIAL do not
// count as APPROVED. A zero byte inside the word breaks it as well; that row gives its length, 9,
// so the string does not end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Replies, TerminalReplyTest,
    ::testing::Values(
        TerminalCase{"APPROVED", "approved", "0", "APPROVED", ""},
        TerminalCase{"  Transaction approved.\r\n", "approved", "0", "Transaction approved.", ""},
        TerminalCase{"success", "approved", "0", "success", ""},
        TerminalCase{"RESULT=0;RRN=123456;AUTH=ABC", "approved", "0", "RESULT=0;RRN=123456;AUTH=ABC", "123456"},
        TerminalCase{"RRN: 000123 APPROVED", "approved", "0", "RRN: 000123 APPROVED", "000123 APPROVED"},
        TerminalCase{"approved rrn=abc\tx", "approved", "0", "approved rrn=abc\tx", "abc"},
        TerminalCase{"NOT APPROVED", "declined", "NOT_APPROVED", "NOT APPROVED", ""},
        TerminalCase{"approved = no", "declined", "NOT_APPROVED", "approved = no", ""},
        TerminalCase{"Result=Not Approved RRN=9", "declined", "NOT_APPROVED", "Result=Not Approved RRN=9", "9"},
        TerminalCase{"DECLINED", "declined", "1", "DECLINED", ""},
        TerminalCase{"DECLINED_X DECLINED", "declined", "1", "DECLINED_X DECLINED", ""},
        TerminalCase{"FAILED", "declined", "1", "FAILED", ""},
        TerminalCase{"RESULT=1", "declined", "1", "RESULT=1", ""},
        TerminalCase{"APPROVED but FAILED", "declined", "1", "APPROVED but FAILED", ""},
        TerminalCase{"CANCELLED BY USER", "declined", "CANCELLED", "CANCELLED BY USER", ""},
        TerminalCase{"user_cancel", "declined", "CANCELLED", "user_cancel", ""},
        TerminalCase{"abort", "declined", "CANCELLED", "abort", ""},
        TerminalCase{"DISAPPROVED", "unknown", "BAD_REPLY", "unexpected LAN reply: DISAPPROVED", ""},
        TerminalCase{"APPROVED_PARTIAL", "unknown", "BAD_REPLY", "unexpected LAN reply: APPROVED_PARTIAL", ""},
        TerminalCase{"PENDING", "unknown", "BAD_REPLY", "unexpected LAN reply: PENDING", ""},
        TerminalCase{"\n", "unknown", "BAD_REPLY", "unexpected LAN reply: empty reply", ""},
        TerminalCase{"", "unknown", "BAD_REPLY", "unexpected LAN reply: empty reply", ""},
        // A result code is read whole as an integer: zero in any form approves, any other integer
        // refuses ("05" and "01" are refusals in the common card codes); a value that is no number
        // decides nothing.
        TerminalCase{"RESULT=00;RRN=55", "approved", "0", "RESULT=00;RRN=55", "55"},
        TerminalCase{"result=-0", "approved", "0", "result=-0", ""},
        TerminalCase{"RESULT=05", "declined", "1", "RESULT=05", ""},
        TerminalCase{"RESULT=01", "declined", "1", "RESULT=01", ""},
        TerminalCase{"RESULT=10;RRN=7", "declined", "1", "RESULT=10;RRN=7", "7"},
        TerminalCase{"RESULT=123456789012345678901234", "unknown", "BAD_REPLY",
                     "unexpected LAN reply: RESULT=123456789012345678901234", ""},
        TerminalCase{"RESULT=0A", "unknown", "BAD_REPLY", "unexpected LAN reply: RESULT=0A", ""},
        TerminalCase{"RESULT=", "unknown", "BAD_REPLY", "unexpected LAN reply: RESULT=", ""},
        // Only ASCII letters change case: a long s does not become an S.
        TerminalCase{"\xC5\xBFuccess", "unknown", "BAD_REPLY", "unexpected LAN reply: \xC5\xBFuccess", ""},
        TerminalCase{std::string("APPRO\0VED", 9), "unknown", "BAD_REPLY",
                     "unexpected LAN reply: " + std::string("APPRO\0VED", 9), ""}));

TEST(TerminalReplyTest, UnexpectedReplyErrorNamesTheTrimmedReply) {
  // The error trims the reply itself, so the raw line can be passed in.
  EXPECT_EQ(ErrUnexpectedReply("  PENDING\r\n").Text(), "unexpected lan reply: PENDING");
}

// A hit with a token character next to it does not end the search. In "APPROVED_1 APPROVED" the
// hit at 0 is followed by an underscore and dropped, and the one at 11 ends the text and counts.
// An empty word gives false, although a plain substring search would find it anywhere.
TEST(TerminalReplyTest, TokensNeedBoundariesOnBothSides) {
  const struct {
    std::string upper;
    std::string word;
    bool want;
  } cases[] = {
      {"APPROVED", "APPROVED", true},     {"X APPROVED.", "APPROVED", true},
      {"DISAPPROVED", "APPROVED", false}, {"APPROVED_1 APPROVED", "APPROVED", true},
      {"APPROVED1", "APPROVED", false},   {"", "APPROVED", false},
      {"-APPROVED-", "APPROVED", true},   {"APPROVED", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasToken(c.upper, c.word), c.want) << c.upper << " / " << c.word;
}

TEST(TerminalReplyTest, TokenCharactersAreAsciiLettersDigitsAndUnderscore) {
  // The counter is an int because an unsigned char would wrap before 256 and loop forever. Bytes
  // from 128 up must give false, so the bytes of a UTF-8 letter act as word boundaries.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool want = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    EXPECT_EQ(isTokenChar(ch), want) << c;
  }
}

struct ExchangeCase {
  std::string content;
  std::string status;
  // The code as the file wrote it, such as "00" or "+17"; TerminalReference must repeat it.
  std::string code;
  std::string rrn;
  std::string slip;
};

class ExchangeReplyTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeReplyTest, Reads) {
  const ExchangeCase& c = GetParam();
  // Amount and currency come back in the message of an approval, "approved 1250 GEL"; other
  // outcomes name the status instead.
  const TerminalResult got = parseFileExchangeOutput(c.content, Sale(1250, "GEL"));
  EXPECT_EQ(got.Status, c.status);
  EXPECT_EQ(got.ResultCode, c.code);
  EXPECT_EQ(got.TerminalReference, c.code);
  EXPECT_EQ(got.ProviderTransactionID, c.rrn);
  EXPECT_EQ(got.ProviderReference, "");
  EXPECT_EQ(got.SlipText, c.slip);
  EXPECT_EQ(got.ResultMessage, c.status == "approved" ? "approved 1250 GEL" : "file exchange: " + c.status);
}

// A "result" line wins over an earlier "code" line, and a key whose value is no code is passed
// over: after "ResponseCode = x" the next line supplies 05. In the semicolon form the fields are
// code, reference and slip, so "0;R1;a;b" gives slip "a;b". Text after a blank line replaces that
// third field: "0;R1;x\n\nSLIP\n" gives "SLIP". With a bare code on the first line the slip is
// what follows it, and with nothing else to show it is the whole trimmed content. CRLF becomes LF
// in the slip.
INSTANTIATE_TEST_SUITE_P(
    Files, ExchangeReplyTest,
    ::testing::Values(
        ExchangeCase{"0", "approved", "0", "", "0"}, ExchangeCase{"\r\n 0 \r\n", "approved", "0", "", "0"},
        ExchangeCase{"RESULT=00\r\nRRN=ABC123\r\nSlip line 1\r\nSlip line 2", "approved", "00", "ABC123",
                     "RESULT=00\nRRN=ABC123\nSlip line 1\nSlip line 2"},
        ExchangeCase{"ResponseCode = x\nresponsecode= 05 \nauth=A1", "declined", "05", "A1",
                     "ResponseCode = x\nresponsecode= 05 \nauth=A1"},
        ExchangeCase{"code=1\nresult=0", "approved", "0", "", "code=1\nresult=0"},
        ExchangeCase{"STATUS=OK\nslip", "unknown", "STATUS=OK", "", "STATUS=OK\nslip"},
        ExchangeCase{"1;;Declined by issuer", "declined", "1", "", "Declined by issuer"},
        ExchangeCase{"05;", "declined", "05", "", "05;"}, ExchangeCase{"0;RRN77", "approved", "0", "RRN77", "0;RRN77"},
        ExchangeCase{"0;R1;a;b", "approved", "0", "R1", "a;b"},
        ExchangeCase{"0;R1;x\n\nSLIP\n", "approved", "0", "R1", "SLIP"},
        ExchangeCase{"PENDING", "unknown", "PENDING", "", "PENDING"},
        ExchangeCase{"ok\nCARD **** 1234\nTHANK YOU", "approved", "ok", "", "CARD **** 1234\nTHANK YOU"},
        ExchangeCase{"-0", "approved", "-0", "", "-0"}, ExchangeCase{"+17", "declined", "+17", "", "+17"},
        ExchangeCase{"99999999999999999999", "unknown", "99999999999999999999", "", "99999999999999999999"},
        ExchangeCase{"+-0", "unknown", "+-0", "", "+-0"},
        ExchangeCase{"\xC5\xBFuccess", "unknown", "\xC5\xBFuccess", "", "\xC5\xBFuccess"}));

// Content of nothing but whitespace gets the code EMPTY, unlike an unrecognised text, which
// becomes the code itself.
TEST(ExchangeReplyTest, BlankContentIsEmpty) {
  for (const std::string content : {"", " \r\n\t "}) {
    const TerminalResult got = parseFileExchangeOutput(content, Sale());
    EXPECT_EQ(got.Status, "unknown");
    EXPECT_EQ(got.ResultCode, "EMPTY");
    EXPECT_EQ(got.ResultMessage, "empty output");
    EXPECT_EQ(got.SlipText, "");
  }
}

TEST(ExchangeReplyTest, MapsCodes) {
  // The words are a fixed list, so "y" approves while "YES" is unknown. Otherwise the trimmed code
  // must be a whole integer with at most one sign: zero in any length approves, any other value
  // declines, and "0x0", "1.0" or "+-5" decide nothing.
  const struct {
    std::string code;
    std::string status;
  } cases[] = {
      {"0", "approved"},
      {"00", "approved"},
      {"000", "approved"},
      {"y", "approved"},
      {" ok ", "approved"},
      {"True", "approved"},
      {"success", "approved"},
      {"Approved", "approved"},
      {"0000", "approved"},
      {"+0", "approved"},
      {"1", "declined"},
      {"01", "declined"},
      {"n", "declined"},
      {"fail", "declined"},
      {"FAILED", "declined"},
      {"error", "declined"},
      {"false", "declined"},
      {"declined", "declined"},
      {"51", "declined"},
      {"-3", "declined"},
      {"", "unknown"},
      {"0x0", "unknown"},
      {"0 0", "unknown"},
      {"1.0", "unknown"},
      {"YES", "unknown"},
      {"-", "unknown"},
      {"+", "unknown"},
      {"+-5", "unknown"},
      {"-00000000000000000000000", "approved"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapExchangeCode(c.code), c.status) << c.code;
}

}  // namespace
}  // namespace orbika::payment
