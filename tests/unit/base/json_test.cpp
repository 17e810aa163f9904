#include "base/json.h"

#include <gtest/gtest.h>

namespace orbika::json {
namespace {

struct Inner {
  std::string name;
};

Status Read(const Json& value, Inner& out) { return ReadFields(value, {Bind("name", out.name)}); }

struct Record {
  std::string text = "untouched";
  std::int64_t number = 0;
  bool flag = false;
  std::optional<Inner> inner;
  std::optional<std::vector<std::string>> list;
  Raw raw;
};

Status Read(const Json& value, Record& out) {
  return ReadFields(value, {Bind("text", out.text), Bind("number", out.number), Bind("flag", out.flag),
                            Bind("inner", out.inner), Bind("list", out.list), Bind("raw", out.raw)});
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
  r.inner = Inner{"x"};
  ASSERT_TRUE(Decode(R"({"text":null,"inner":null,"list":[],"raw":{"a": [1, 2]}})", r));
  EXPECT_EQ(r.text, "untouched");
  EXPECT_FALSE(r.inner.has_value());
  ASSERT_TRUE(r.list.has_value());
  EXPECT_TRUE(r.list->empty());
  EXPECT_EQ(r.raw.text, R"({"a":[1,2]})");

  Record absent;
  ASSERT_TRUE(Decode(R"({"list":null})", absent));
  EXPECT_FALSE(absent.list.has_value());
}

TEST(JsonTest, WrongTypesAreErrorsThatNameTheField) {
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
  EXPECT_EQ(r.text, "a\xEF\xBF\xBD");
  EXPECT_EQ(Dump(Json("b\xFE")), "\"b\xEF\xBF\xBD\"");
  EXPECT_FALSE(Parse("{\"text\":"));
}

}  // namespace
}  // namespace orbika::json
