/*
 * Turns the text of a request head into a Request, and an answer's status and headers into text,
 * with no input or output of its own. ParseHead takes the request line, then the header lines, and
 * only then reads meaning from them: repeated headers are refused before the body length and the
 * connection's fate are worked out. The text is copied into the Request, which can therefore
 * outlive the head.
 */
#include "desktop/bridge/http.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace orbika::desktop::bridge::http {
namespace {

bool IsTokenChar(char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

// all_of is true for no characters, so without the empty check a line such as ": x" would pass as
// a header.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Field values may hold tabs and bytes past ASCII, never other control characters.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Plain char may be signed: byte 0xE9 would then be -23 and count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token`, in any case.
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    // In "keep-alive, Close" the comma is at 10; the rest, " Close", is trimmed and matches
    // "close". Without a comma, substr takes all that is left.
    if (SameName(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

constexpr Refusal kBadRequest{400, "bad request"};

std::optional<Refusal> ParseRequestLine(std::string_view line, Request& request, bool& http10) {
  const auto first = line.find(' ');
  // For "GET / HTTP/1.1" the spaces are at 3 and 5, which leaves "/" as the target. A third space
  // ends up in the version and fails there.
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return kBadRequest;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || target.empty() || target.front() != '/') return kBadRequest;
  if (std::any_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return kBadRequest;
  }
  // The size is tested first, so the indexes are in range. "HTTP/2" is malformed here, while
  // "HTTP/2.0" goes on to the 505.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return kBadRequest;
  }
  if (version[5] != '1') return Refusal{505, "HTTP version not supported"};
  http10 = version[7] == '0';
  request.method = method;
  request.target = target;
  return std::nullopt;
}

}  // namespace

// With no '?', find gives npos and the whole target is the path. The view points into target and
// holds only while that is unchanged.
std::string_view Request::Path() const { return std::string_view(target).substr(0, target.find('?')); }

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<Refusal> ParseHead(std::string_view head, Request& request) {
  // Clears what an earlier request left, as headers are appended below.
  request = Request{};
  const auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return kBadRequest;
  bool http10 = false;
  if (auto refusal = ParseRequestLine(head.substr(0, lineEnd), request, http10)) return refusal;
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    // The last header line needs its line end too: "Host: a\r\n" gives end 7 and colon 4, while
    // "Host: a" alone is refused.
    const auto end = head.find("\r\n");
    if (end == std::string_view::npos) return kBadRequest;
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // A name with no space before its colon; no line folded onto the one before.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return kBadRequest;
    const std::string_view value = Trim(line.substr(colon + 1));
    // Lines are cut at "\r\n" only, so a lone CR or LF is still in the value and is refused here.
    if (!IsFieldValue(value)) return kBadRequest;
    request.headers.emplace_back(line.substr(0, colon), value);
  }

  constexpr std::array<std::string_view, 6> kSingle = {"Host",         "Origin",         "Sec-Fetch-Site",
                                                       kSessionHeader, "Content-Length", "Transfer-Encoding"};
  for (const std::string_view name : kSingle) {
    const auto count = std::count_if(request.headers.begin(), request.headers.end(),
                                     [&](const auto& header) { return SameName(header.first, name); });
    if (count > 1) return kBadRequest;
  }
  const auto length = request.Header("Content-Length");
  if (request.Header("Transfer-Encoding")) {
    return length ? kBadRequest : Refusal{411, "a body needs a Content-Length"};
  }
  if (length) {
    const char* end = length->data() + length->size();
    // ptr must reach the end, so "12x" is refused instead of read as 12; a number past 64 bits
    // shows in ec.
    const auto [ptr, ec] = std::from_chars(length->data(), end, request.contentLength);
    // from_chars takes a leading minus sign, which a length never has.
    if (length->empty() || length->front() == '-' || ec != std::errc() || ptr != end) return kBadRequest;
  }
  const auto connection = request.Header("Connection");
  // HTTP/1.0 closes unless asked to keep the connection, later minor versions keep it unless asked
  // to close.
  request.close =
      http10 ? !(connection && ListHas(*connection, "keep-alive")) : connection && ListHas(*connection, "close");
  return std::nullopt;
}

std::string ResponseHead(int status, const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {421, "Misdirected Request"},
      {431, "Request Header Fields Too Large"},
      {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
  };
  // Stands in for a status the table lacks, so the status line keeps its three parts.
  std::string_view reason = "Unknown";
  for (const auto& [code, text] : kReasons) {
    if (code == status) reason = text;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out += "\r\n";
  return out;
}

}  // namespace orbika::desktop::bridge::http
