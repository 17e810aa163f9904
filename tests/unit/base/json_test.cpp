/*
 * Tests reading JSON into structs through bound fields, the limit on nesting, and the splitting of
 * an object into raw members. Decode parses the text and hands the value to the Read overload of
 * the target type, which lists its fields with Bind. RawMembers is the other path: it keeps each
 * value as the bytes it was written in, so depth doesn't matter to it.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_members.h"

namespace orbika::json {
namespace {

struct Inner {
  std::string name;
};

// Reads the nested object of Record. An error in here gains the outer field's name in front, as in
// "field inner: field name: ...".
Status Read(const Json& value, Inner& out) { return ReadFields(value, {Bind("name", out.name)}); }

struct Record {
  // Starts non-empty so that a null which overwrote the field would show.
  std::string text = "untouched";
  std::int64_t number = 0;
  bool flag = false;
  std::optional<Inner> inner;
  // Optional around the vector keeps two cases apart: null or no member gives no value, [] gives
  // an empty list.
  std::optional<std::vector<std::string>> list;
};

Status Read(const Json& value, Record& out) {
  return ReadFields(value, {Bind("text", out.text), Bind("number", out.number), Bind("flag", out.flag),
                            Bind("inner", out.inner), Bind("list", out.list)});
}

TEST(JsonTest, KeysMatchWithoutCaseExactKeyPreferredUnknownIgnored) {
  Record r;
  ASSERT_TRUE(Decode(R"({"TEXT":"folded","Number":5,"number":7,"FLAG":true,"extra":[1,2]})", r));
  EXPECT_EQ(r.text, "folded");
  EXPECT_EQ(r.number, 7);  // the last member that matches wins, as members are read in order
  EXPECT_TRUE(r.flag);
}

TEST(JsonTest, NullLeavesFieldsAndAbsentDiffersFromEmpty) {
  Record r;
  // Filled beforehand to show that null clears an optional, whereas the plain string above keeps
  // its value.
  r.inner = Inner{"x"};
  ASSERT_TRUE(Decode(R"({"text":null,"inner":null,"list":[]})", r));
  EXPECT_EQ(r.text, "untouched");
  EXPECT_FALSE(r.inner.has_value());
  ASSERT_TRUE(r.list.has_value());
  EXPECT_TRUE(r.list->empty());

  Record absent;
  ASSERT_TRUE(Decode(R"({"list":null})", absent));
  EXPECT_FALSE(absent.list.has_value());
}

TEST(JsonTest, WrongTypesAreErrorsThatNameTheField) {
  // 18446744073709551615 is 2^64 - 1, which is past the largest signed 64-bit integer. It gets the
  // same error as 1.5 rather than wrapping round to -1.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"number":"5"})", "field number: cannot unmarshal string into integer"},
      {R"({"number":1.5})", "field number: cannot unmarshal number into integer"},
      {R"({"number":18446744073709551615})", "field number: cannot unmarshal number into integer"},
      {R"({"text":5})", "field text: cannot unmarshal number into string"},
      {R"({"flag":"true"})", "field flag: cannot unmarshal string into bool"},
      {R"({"inner":{"name":[]}})", "field inner: field name: cannot unmarshal array into string"},
      {R"({"list":{}})", "field list: cannot unmarshal object into array"},
      {R"([1])", "cannot unmarshal array into object"},
  };
  for (const auto& c : cases) {
    Record r;
    const Status s = Decode(c.input, r);
    ASSERT_FALSE(s) << c.input;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(JsonTest, InvalidUtf8ReadsAsReplacementAndDumpsValid) {
  Record r;
  ASSERT_TRUE(Decode("{\"text\":\"a\xFF\"}", r));
  // EF BF BD is U+FFFD in UTF-8. The bad byte is replaced and the text stays readable, so one
  // broken character doesn't cost the whole document.
  EXPECT_EQ(r.text, "a\xEF\xBF\xBD");
  EXPECT_EQ(Dump(Json("b\xFE")), "\"b\xEF\xBF\xBD\"");
  EXPECT_FALSE(Parse("{\"text\":"));
}

// Repeats open, then puts middle once, then repeats close. Nested(2, "{\"a\":", "}", "1") gives
// {"a":{"a":1}}.
std::string Nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view middle = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += middle;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonTest, NestingPastTheLimitIsAnErrorWhateverTheDepth) {
  // Spells out 128, so a change of kMaxDepth has to be made here as well.
  const std::string tooDeep = "json nested deeper than 128 levels";
  struct Case {
    std::string what;
    std::string text;
    bool ok;
  };
  // Each repeat of the mixed case opens an array and an object, so 50,000 repeats make 100,000
  // levels, enough to exhaust the stack of a parser that recursed without a limit. The unclosed
  // case must report the depth and not the missing brackets, so the limit has to act before the
  // end of the text is reached.
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxDepth), true},
      {"objects at the limit", Nested(kMaxDepth, "{\"a\":", "}", "1"), true},
      {"arrays one past", Nested(kMaxDepth + 1), false},
      {"objects one past", Nested(kMaxDepth + 1, "{\"a\":", "}", "1"), false},
      {"mixed, far past", Nested(50'000, "[{\"k\":", "}]", "1"), false},
      {"unclosed, far past", std::string(100'000, '['), false},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = Parse(c.text);
    EXPECT_EQ(parsed.ok(), c.ok);
    // Both must be refusals before error() is read; a mismatch was already reported above.
    if (!parsed.ok() && !c.ok) {
      EXPECT_EQ(parsed.error().Text(), tooDeep);
    }
  }
}

TEST(RawMembersTest, ValuesKeepTheirBytesKeysAreDecoded) {
  // Far past the 128 levels that Parse allows. RawMembers must still find where the value ends and
  // return it unchanged.
  const std::string deep = Nested(100'000);
  const std::string text =
      " {\"a\" : [1, {\"x\":\"]}\"}] ,\"D\\u006fc\":" + deep + ",\"n\":-1.5e3,\"s\":\"q\\\"\",\"doc\":null} ";
  auto members = RawMembers(text);
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->size(), 5u);
  EXPECT_EQ((*members)[0].key, "a");
  // The ]} inside the string must not be taken for the end of the value, and the inner spaces are
  // kept.
  EXPECT_EQ((*members)[0].value, R"([1, {"x":"]}"}])");
  EXPECT_EQ((*members)[1].key, "Doc");
  EXPECT_EQ((*members)[1].value, deep);
  EXPECT_EQ((*members)[2].value, "-1.5e3");
  EXPECT_EQ((*members)[3].value, R"("q\"")");
  // The last match without regard to case wins, as with the readers.
  EXPECT_EQ(FindRaw(*members, "doc"), "null");
  // Doc comes earlier with the deep array, yet the later doc wins. The answer is the text null,
  // which differs from the nullopt for a key that isn't there.
  EXPECT_EQ(FindRaw(*members, "DOC"), "null");
  EXPECT_EQ(FindRaw(*members, "none"), std::nullopt);
  ASSERT_TRUE(RawMembers("{}"));
  EXPECT_TRUE(RawMembers("{}")->empty());

  // Covers a missing value, brackets that don't pair up, a trailing comma, an unclosed string,
  // text after the object and a key without quotes.
  const char* malformed[] = {"",           "[]",          "{\"a\"}",     "{\"a\":}", "{\"a\":[}", "{\"a\":[1]]}",
                             "{\"a\":1,}", "{\"a\":\"x}", "{\"a\":1} x", "{a:1}"};
  for (const char* m : malformed) EXPECT_FALSE(RawMembers(m)) << m;
}

}  // namespace
}  // namespace orbika::json
