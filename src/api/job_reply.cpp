#include <charconv>
#include <string>
#include <vector>

#include "api/messages.h"
#include "base/json_members.h"
#include "base/strings.h"

namespace orbika::api {
namespace {

using json::Json;

// Where the job's document members lie in `body`: the values of every "document" key of the job
// (the last is the one that counts), found without parsing them.
std::vector<std::string_view> DocumentValues(std::string_view body) {
  std::vector<std::string_view> values;
  auto top = json::RawMembers(body);
  if (!top) return values;
  const auto job = json::FindRaw(*top, "job");
  if (!job) return values;
  auto members = json::RawMembers(*job);
  if (!members) return values;
  for (const auto& m : *members) {
    if (EqualFoldASCII(m.key, "document")) values.push_back(m.value);
  }
  return values;
}

// `body` with each of `values` (views into it, in order) written as null.
std::string WithNulls(std::string_view body, const std::vector<std::string_view>& values) {
  std::string out;
  const char* at = body.data();
  for (const std::string_view v : values) {
    out.append(at, v.data());
    out.append("null");
    at = v.data() + v.size();
  }
  out.append(at, body.data() + body.size());
  return out;
}

// An id that can still be acknowledged: an integer, or a decimal integer written as a string.
std::optional<std::int64_t> ReadableID(const Json& job) {
  Json id;
  if (!json::ReadFields(job, {json::Bind("id", id)})) return std::nullopt;
  std::int64_t value = 0;
  if (id.is_number() && json::Read(id, value)) return value;
  if (!id.is_string()) return std::nullopt;
  const auto& text = id.get_ref<const std::string&>();
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || text.empty() || text[0] == '-') return std::nullopt;
  return value;
}

}  // namespace

Status DecodeNextJob(std::string_view body, std::optional<Job>& out) {
  out.reset();
  const auto documents = DocumentValues(body);
  auto parsed = json::Parse(WithNulls(body, documents));
  if (!parsed) return parsed.error();
  Json job;
  if (auto s = json::ReadFields(*parsed, {json::Bind("job", job)}); !s) return s;
  if (job.is_null()) return Ok();

  Job decoded;
  if (auto s = Read(job, decoded); !s) {
    const auto id = ReadableID(job);
    if (!id) return Error::Wrap("field job", s.error());
    out = Job{.ID = *id, .DecodeError = s.error().Text()};
    return Ok();
  }
  if (!documents.empty()) decoded.Document = std::string(documents.back());
  out = std::move(decoded);
  return Ok();
}

}  // namespace orbika::api
