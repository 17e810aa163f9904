/*
 * Turns text into Json values and Json values into typed fields. Parse bounds the nesting, repairs
 * the encoding if needed and converts the library's exceptions into an Error; the Read overloads
 * then check the kind of a value before storing it. ReadFields ties them together for a record by
 * finding the Field for each member and calling its reader.
 */
#include "base/json.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace orbika::json {
namespace {

std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

const Field* FindField(std::initializer_list<Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  // Runs only after no key matched exactly, so with fields "id" and "ID" a member "ID" reaches the
  // second one and not merely the first that matches loosely.
  for (const Field& f : fields) {
    if (EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

// Counts brackets outside strings; the parser itself checks everything else.
Status CheckDepth(std::string_view bytes) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (inString) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string and
      // expose its brackets to the count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128, the 128th open bracket passes and the 129th fails. This has to happen
      // before parsing, since it keeps deep values from being built at all.
      if (++depth > kMaxDepth) return Error::New(fmt::format("json nested deeper than {} levels", kMaxDepth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok();
}

}  // namespace

Result<Json> Parse(std::string_view bytes) {
  if (auto s = CheckDepth(bytes); !s) return s.error();
  try {
    if (utf8::IsValid(bytes)) return Json::parse(bytes);
    return Json::parse(utf8::ToValid(bytes));
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

std::string Dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Error TypeError(const Json& value, std::string_view expected) {
  return Error::New(fmt::format("cannot unmarshal {} into {}", KindName(value), expected));
}

Status Read(const Json& value, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return TypeError(value, "string");
  out = value.get_ref<const std::string&>();
  return Ok();
}

Status Read(const Json& value, std::int64_t& out) {
  if (value.is_null()) return Ok();
  // is_number_integer() is true for unsigned numbers too, and the parser stores non-negative
  // integers as unsigned: -5 takes this branch, 5 the next. 9223372036854775808 is one above
  // INT64_MAX and ends as a type error instead of wrapping to a negative number; so does a float
  // such as 1.0.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return Ok();
  }
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return Ok();
  }
  return TypeError(value, "integer");
}

Status Read(const Json& value, bool& out) {
  if (value.is_null()) return Ok();
  if (!value.is_boolean()) return TypeError(value, "bool");
  out = value.get<bool>();
  return Ok();
}

Status Read(const Json& value, Json& out) {
  out = value;
  return Ok();
}

Status ReadFields(const Json& value, std::initializer_list<Field> fields) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return TypeError(value, "object");
  // Members are applied in their order in the object, so when "id" and "ID" both match one field,
  // the later non-null one decides a plain value. Fields stored before a failing member keep their
  // new values.
  for (const auto& [key, member] : value.items()) {
    const Field* field = FindField(fields, key);
    if (field == nullptr) continue;
    // Each level adds its own prefix, so a nested failure reads like "field a: field b: cannot
    // unmarshal number into string".
    if (auto s = field->read(member); !s) return Error::Wrap(fmt::format("field {}", field->key), s.error());
  }
  return Ok();
}

}  // namespace orbika::json
