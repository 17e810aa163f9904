/*
 * Splits one JSON object into decoded keys and the untouched bytes of its values. RawMembers
 * drives a Scanner whose cursor only moves forward: a token method starts at the cursor and on
 * success leaves it just past the token, and the caller skips whitespace in between. Keys go
 * through Parse to resolve their escapes, values do not. The values are views into the caller's
 * text, which must outlive them.
 */
#include "base/json_members.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace orbika::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }
  bool AtEnd() const { return at_ == text_.size(); }
  // Consumes `c` only if it comes next. On a mismatch the cursor stays put, so a following
  // Unexpected() reports the offset of the byte that did not fit.
  bool Eat(char c) {
    if (AtEnd() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  Error Unexpected() const {
    if (AtEnd()) return Error::New("unexpected end of json input");
    return Error::New(fmt::format("invalid json at byte {}", at_));
  }

  // A string token, quotes included.
  Result<std::string_view> String() {
    const std::size_t start = at_;
    if (!Eat('"')) return Unexpected();
    for (bool escaped = false; !AtEnd(); ++at_) {
      const char c = text_[at_];
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        // Steps over the closing quote first, so that the length computed below includes it.
        ++at_;
        return text_.substr(start, at_ - start);
      }
    }
    return Unexpected();
  }

  // One value's bytes. Arrays and objects are followed to their matching close with a stack of the
  // closers still due, kept on the heap rather than by recursion, whatever their depth.
  Result<std::string_view> Value() {
    const std::size_t start = at_;
    if (AtEnd()) return Unexpected();
    const char first = text_[at_];
    if (first == '"') return String();
    if (first != '[' && first != '{') return Scalar();
    // For {"a":[1]} the stack grows to "}]" and is empty again at the last byte, which ends the
    // value. For [} the top is ']' and the mismatch is an error.
    std::string closers;
    while (!AtEnd()) {
      const char c = text_[at_];
      if (c == '"') {
        if (auto s = String(); !s) return s.error();
        // String() has already moved past the closing quote; the increment at the end of the loop
        // would skip one byte more, which in ["a"] is the closer.
        continue;
      }
      if (c == '[' || c == '{') {
        closers.push_back(c == '[' ? ']' : '}');
      } else if (c == ']' || c == '}') {
        if (closers.empty() || closers.back() != c) return Unexpected();
        closers.pop_back();
        if (closers.empty()) {
          ++at_;
          return text_.substr(start, at_ - start);
        }
      }
      ++at_;
    }
    return Unexpected();
  }

 private:
  // A number or a literal, up to the next separator; the parser checks its spelling later.
  Result<std::string_view> Scalar() {
    const std::size_t start = at_;
    while (!AtEnd() && !IsSpace(text_[at_]) &&
           std::string_view(",:[]{}\"").find(text_[at_]) == std::string_view::npos) {
      ++at_;
    }
    // Catches a missing value, as in {"a":,}, which would otherwise be returned as an empty view.
    if (at_ == start) return Unexpected();
    return text_.substr(start, at_ - start);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

Result<std::string> DecodeKey(std::string_view token) {
  auto parsed = Parse(token);
  if (!parsed) return parsed.error();
  // The token begins and ends with a quote, so whatever parses is a string and get() cannot meet
  // another type.
  return parsed->get<std::string>();
}

}  // namespace

Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  Scanner in(text);
  std::vector<RawMember> members;
  in.SkipSpace();
  if (!in.Eat('{')) return in.Unexpected();
  in.SkipSpace();
  if (!in.Eat('}')) {
    // After a comma another key is required, so {"a":1,} fails at the brace; the empty object is
    // handled before the loop for the same reason.
    do {
      in.SkipSpace();
      auto token = in.String();
      if (!token) return token.error();
      auto key = DecodeKey(*token);
      if (!key) return key.error();
      in.SkipSpace();
      if (!in.Eat(':')) return in.Unexpected();
      in.SkipSpace();
      auto value = in.Value();
      if (!value) return value.error();
      members.push_back({std::move(*key), *value});
      in.SkipSpace();
    } while (in.Eat(','));
    if (!in.Eat('}')) return in.Unexpected();
  }
  in.SkipSpace();
  if (!in.AtEnd()) return in.Unexpected();
  return members;
}

std::optional<std::string_view> FindRaw(const std::vector<RawMember>& members, std::string_view key) {
  std::optional<std::string_view> found;
  for (const RawMember& m : members) {
    // There is no early return: in {"id":1,"ID":2} the second match replaces the first and the
    // result is 2.
    if (EqualFoldASCII(m.key, key)) found = m.value;
  }
  return found;
}

}  // namespace orbika::json
