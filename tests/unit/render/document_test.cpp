/*
 * Follows a print document from JSON text to a validated value and back. DecodeDocument is lenient
 * about key case, nulls and unknown members but strict about types; Validate then checks the
 * limits and cleans the texts in place. LoadDocument is tested as the whole path: size limit,
 * decoding, validation. The order of the checks is part of what is tested, because it decides
 * which message a document with several faults gets.
 */
#include "render/document.h"

#include <gtest/gtest.h>

#include <string>

#include "blocks.h"
#include "render/receipt.h"

namespace orbika::render {
namespace {

using blocks::docOf;
using blocks::repeat;
using blocks::text;

// "size" and "align" are null and must end up as if absent, while "extra" and "other" are dropped
// with whatever they contain.
TEST(DocumentDecodeTest, KeysWithoutCaseNullEmptyUnknownIgnored) {
  auto doc = DecodeDocument(R"({"V":1,"Blocks":[{"T":"row","LEFT":"l","Right":"r","bOlD":true,"size":null,
    "align":null,"extra":{"x":[1]}}],"DRAWER":true,"cut":null,"other":5})");
  ASSERT_TRUE(doc) << doc.error().Text();
  const Document want{.V = 1, .Blocks = {Block{.T = "row", .Left = "l", .Right = "r", .Bold = true}}, .Drawer = true};
  EXPECT_EQ(*doc, want);
}

// A null document, a null member and a null block all decode to default values rather than errors.
// The version is then 0, which decoding accepts and validation refuses.
TEST(DocumentDecodeTest, NullAndAbsentReadAsEmpty) {
  struct Case {
    const char* json;
    std::size_t blocks;
  } cases[] = {
      {"null", 0},
      {"{}", 0},
      {R"({"v":null,"blocks":null})", 0},
      {R"({"blocks":[null,{}]})", 2},
  };
  for (const auto& c : cases) {
    auto doc = DecodeDocument(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(doc->V, 0) << c.json;
    ASSERT_EQ(doc->Blocks.size(), c.blocks) << c.json;
    for (const Block& b : doc->Blocks) EXPECT_EQ(b, Block{}) << c.json;
  }
}

// The version has to be written as an integer: 1.0 and 1e0 fail despite their whole value, and the
// twenty-digit number fails because it does not fit. Text after the closing brace is an error too.
TEST(DocumentDecodeTest, WrongTypesAndBadJsonFail) {
  const char* cases[] = {
      R"({"v":1.0})",
      R"({"v":"1"})",
      R"({"v":true})",
      R"({"v":1e0})",
      R"({"v":99999999999999999999})",
      R"({"drawer":1})",
      R"({"cut":"true"})",
      R"({"blocks":{}})",
      R"({"blocks":[1]})",
      R"({"blocks":[{"t":1}]})",
      R"({"blocks":[{"bold":"yes"}]})",
      R"({"blocks":[{"text":["a"]}]})",
      R"({"blocks":[{"size":{}}]})",
      R"([])",
      R"("doc")",
      "",
      "{",
      R"({"v":1,})",
      "{\"v\":1} x",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeDocument(c)) << c;
}

TEST(DocumentDecodeTest, InvalidUtf8ReadsAsReplacement) {
  // Each bad byte turns into its own U+FFFD. 0xC3 would start a two-byte character, but "(" cannot
  // continue it, so the bracket survives. It also ends the hex escape, which would otherwise
  // swallow the "b".
  auto doc = DecodeDocument("{\"blocks\":[{\"t\":\"text\",\"text\":\"a\xFF\xC3(b\"}]}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Blocks[0].Text, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
}

// Empty strings and a false bold are left out of a block, but drawer and cut are written even when
// false, and an empty block list stays as []. Decoding back gives the same document because absent
// members read as empty.
TEST(DocumentEncodeTest, OmitsEmptyBlockMembersKeepsTheRest) {
  const Document doc{.V = 1,
                     .Blocks = {Block{.T = "sep"}, Block{.T = "row", .Left = "Тест", .Right = "1", .Bold = true},
                                Block{.T = "text", .Text = "x", .Align = "center", .Size = "large"}}};
  EXPECT_EQ(EncodeDocument(doc),
            R"({"v":1,"blocks":[{"t":"sep"},{"t":"row","left":"Тест","right":"1","bold":true},)"
            R"({"t":"text","text":"x","align":"center","size":"large"}],"drawer":false,"cut":false})");
  EXPECT_EQ(EncodeDocument(Document{}), R"({"v":0,"blocks":[],"drawer":false,"cut":false})");
  auto back = DecodeDocument(EncodeDocument(doc));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
}

// The checks run as version, number of blocks, then block by block: type, align, size, text.
// Align, size and text are checked on block types that have no use for them, such as align on
// "sep". Text length counts characters, so 500 Cyrillic letters pass with their 1000 bytes and the
// 501st fails.
TEST(DocumentValidateTest, MessagesInTheirOrder) {
  const auto blocks = [](int n) { return std::vector<Block>(static_cast<std::size_t>(n), Block{.T = "feed"}); };
  struct Case {
    const char* name;
    Document doc;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"no version", Document{.Blocks = blocks(1)}, "unsupported document version 0"},
      {"version before blocks", Document{.V = 2}, "unsupported document version 2"},
      {"negative version", Document{.V = -7, .Blocks = blocks(1)}, "unsupported document version -7"},
      {"no blocks", docOf({}), "invalid number of blocks"},
      {"400 blocks", docOf(blocks(400)), nullptr},
      {"401 blocks", docOf(blocks(401)), "invalid number of blocks"},
      {"capital type", docOf({Block{.T = "Text"}}), "block 0: unknown type \"Text\""},
      {"empty type", docOf({Block{.T = "feed"}, Block{}}), "block 1: unknown type \"\""},
      {"quoted type", docOf({Block{.T = "a\"b\\c\n\x01\xFF\u00A0\u00E9"}}),
       R"(block 0: unknown type "a\"b\\c\n\x01\xff\u00a0é")"},
      {"type before align", docOf({Block{.T = "x", .Align = "centre"}}), "block 0: unknown type \"x\""},
      {"british align", docOf({Block{.T = "text", .Align = "centre"}}), "block 0: bad align"},
      {"align on sep", docOf({Block{.T = "sep", .Align = "middle"}}), "block 0: bad align"},
      {"align case", docOf({Block{.T = "text", .Align = "Left"}}), "block 0: bad align"},
      {"align before size", docOf({Block{.T = "text", .Align = "x", .Size = "small"}}), "block 0: bad align"},
      {"small size", docOf({Block{.T = "row", .Size = "small"}}), "block 0: bad size"},
      {"size before text", docOf({Block{.T = "row", .Left = "\xFF", .Size = "small"}}), "block 0: bad size"},
      {"500 cyrillic", docOf({text(repeat("Ж", 500))}), nullptr},
      {"501 cyrillic", docOf({text(repeat("Ж", 501))}), "block 0: bad text"},
      {"501 in left of feed", docOf({Block{.T = "feed", .Left = repeat("a", 501)}}), "block 0: bad text"},
      {"bad utf8 right", docOf({Block{.T = "feed"}, Block{.T = "row", .Right = "\xC3"}}), "block 1: bad text"},
      {"500 tabs", docOf({text(repeat("\t", 500))}), nullptr},
      {"all valid sizes",
       docOf({Block{.T = "text", .Align = "right", .Size = "normal"},
              Block{.T = "row", .Align = "left", .Size = "large"}}),
       nullptr},
  };
  // Not const, since Validate rewrites the texts of the document it checks.
  for (auto& c : cases) {
    const Status s = c.doc.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.error) << c.name;
    }
  }
}

TEST(DocumentValidateTest, CleansEveryTextInPlace) {
  // Tab, CR and LF become one space each, so "\r\n" leaves two. Other control characters vanish,
  // including U+0085 and U+009F, while the no-break space and the invisible U+200B and U+202E
  // stay.
  Document doc = docOf({Block{.T = "text", .Text = "a\tb\r\nc"},
                        Block{.T = "row", .Left = "x\a\u0085y", .Right = "\u00A0z\x7f\u009f\u00A0"},
                        Block{.T = "sep", .Text = "\n"}, Block{.T = "feed", .Right = "\u200B\u202Eok"}});
  ASSERT_TRUE(doc.Validate());
  EXPECT_EQ(doc.Blocks[0].Text, "a b  c");
  EXPECT_EQ(doc.Blocks[1].Left, "xy");
  EXPECT_EQ(doc.Blocks[1].Right, "\u00A0z\u00A0");
  EXPECT_EQ(doc.Blocks[2].Text, " ");
  EXPECT_EQ(doc.Blocks[3].Right, "\u200B\u202Eok");

  // The text is at the limit before cleaning and just as long afterwards, since each tab is
  // replaced by a single space.
  Document tabs = docOf({text(repeat("\t", 500))});
  ASSERT_TRUE(tabs.Validate());
  EXPECT_EQ(tabs.Blocks[0].Text, std::string(500, ' '));
}

// Blocks are checked and cleaned one after another, so a failed Validate leaves a half-cleaned
// document. Here the first block is already rewritten, while the second fails on its size before
// its text is touched.
TEST(DocumentValidateTest, FailureLeavesEarlierBlocksCleaned) {
  Document doc = docOf({text("a\nb"), Block{.T = "text", .Text = "c\nd", .Size = "huge"}});
  ASSERT_FALSE(doc.Validate());
  EXPECT_EQ(doc.Blocks[0].Text, "a b");
  EXPECT_EQ(doc.Blocks[1].Text, "c\nd");
}

TEST(DocumentCleanTest, ControlCharactersMapToSpaceOrNothing) {
  struct Case {
    char32_t in;
    // nullopt means that the character is dropped.
    std::optional<char32_t> out;
  } cases[] = {
      {U'\t', U' '},        {U'\n', U' '},        {U'\r', U' '},        {0x00, std::nullopt}, {0x07, std::nullopt},
      {0x0B, std::nullopt}, {0x1F, std::nullopt}, {U' ', U' '},         {U'~', U'~'},         {0x7F, std::nullopt},
      {0x80, std::nullopt}, {0x85, std::nullopt}, {0x9F, std::nullopt}, {0xA0, 0xA0},         {0x200B, 0x200B},
      {0x202E, 0x202E},     {0x2028, 0x2028},     {0xFFFD, 0xFFFD},     {0x10D0, 0x10D0},     {0x1F600, 0x1F600},
  };
  // The cast is needed because C++20 deletes the stream output of char32_t.
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << std::hex << static_cast<unsigned>(c.in);
}

TEST(LoadDocumentTest, SizeLimitDecodingAndValidationInOrder) {
  const std::string valid = R"({"v":1,"blocks":[{"t":"feed"}]})";
  std::string exact = valid;
  // Pads with spaces before the closing brace, so the text is still valid JSON and exactly at the
  // limit. The one further space added below takes it over.
  exact.insert(exact.size() - 1, std::string(kMaxDocumentBytes - valid.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxDocumentBytes);
  EXPECT_TRUE(LoadDocument(exact));
  exact.insert(exact.size() - 1, " ");
  // Each case settles one step of the order. The run of braces is bad JSON but is refused for its
  // size first, and version 2 with a wrong "blocks" type reports the decoding error, not the
  // version.
  struct Case {
    std::string raw;
    std::string error;
  } cases[] = {
      {exact, "document too large"},
      {std::string(kMaxDocumentBytes + 1, '{'), "document too large"},
      {R"({"v":2,"blocks":"x"})", "bad document: field blocks: cannot unmarshal string into array"},
      {"null", "unsupported document version 0"},
      {R"({"v":1,"blocks":[{"t":"feed"},{"t":"text","align":"centre"}]})", "block 1: bad align"},
  };
  for (const auto& c : cases) {
    auto doc = LoadDocument(c.raw);
    ASSERT_FALSE(doc) << c.error;
    EXPECT_EQ(doc.error().Text(), c.error);
  }
  auto empty = LoadDocument("");
  ASSERT_FALSE(empty);
  // rfind with position 0 is a test for the prefix; the rest of the message is left open.
  EXPECT_EQ(empty.error().Text().rfind("bad document: ", 0), 0u) << empty.error().Text();

  auto cleaned = LoadDocument(R"({"v":1,"blocks":[{"t":"text","text":"a\r\nb"}],"cut":true})");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->Blocks[0].Text, "a  b");
  EXPECT_TRUE(cleaned->Cut);
}

}  // namespace
}  // namespace orbika::render
