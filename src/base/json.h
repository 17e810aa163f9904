#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orbika::json {

// Objects keep their members in insertion order, so writers emit fields in the order they add them.
using Json = nlohmann::ordered_json;

// Arrays and objects nest at most this deep in anything Parse accepts. Copying, printing and
// destroying a value recurse once per level, so outside input must not choose the depth.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON value; invalid UTF-8 is read as U+FFFD. Nesting deeper than kMaxDepth is an error.
Result<Json> Parse(std::string_view bytes);

// Serialises with `indent` spaces per level (-1: compact); invalid UTF-8 is written as U+FFFD.
std::string Dump(const Json& value, int indent = -1);

// Writers leave out what a field holds by default: `key` is added unless `value` is empty, zero or
// false.
template <class T>
void PutUnlessEmpty(Json& out, const char* key, const T& value) {
  if (value != T{}) out[key] = value;
}

// Readers follow one set of rules: a member matches a field by its exact key, else by the key
// without regard to ASCII case; unknown members are ignored; null leaves the field as it is (an
// optional becomes empty); a value of the wrong type is an error naming the field.
Status Read(const Json& value, std::string& out);
Status Read(const Json& value, std::int64_t& out);
Status Read(const Json& value, bool& out);
Status Read(const Json& value, Json& out);  // any value, kept as it is

// A field of a record: its key and where its value goes.
struct Field {
  std::string_view key;
  std::function<Status(const Json&)> read;
};

Status ReadFields(const Json& value, std::initializer_list<Field> fields);

template <class T>
Field Bind(std::string_view key, T& target);
template <class T>
Status Read(const Json& value, std::optional<T>& out);
template <class T>
Status Read(const Json& value, std::vector<T>& out);

template <class T>
Status Read(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  T item{};
  if (auto s = Read(value, item); !s) return s;
  out = std::move(item);
  return Ok();
}

Error TypeError(const Json& value, std::string_view expected);

template <class T>
Status Read(const Json& value, std::vector<T>& out) {
  if (value.is_null()) {
    out.clear();
    return Ok();
  }
  if (!value.is_array()) return TypeError(value, "array");
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    if (auto s = Read(element, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

template <class T>
Field Bind(std::string_view key, T& target) {
  return Field{key, [&target](const Json& v) { return Read(v, target); }};
}

// Decodes a whole text into `out`.
template <class T>
Status Decode(std::string_view bytes, T& out) {
  auto parsed = Parse(bytes);
  if (!parsed) return parsed.error();
  return Read(*parsed, out);
}

}  // namespace orbika::json
