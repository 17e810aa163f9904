#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/bridge/gate.h"

namespace orbika::desktop::bridge::http {

// The request line and header lines together, with their line ends; a longer head is refused (431).
inline constexpr std::size_t kMaxHead = 16 * 1024;

struct Request {
  std::string method;
  std::string target;  // as sent: the path and any query
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t contentLength = 0;
  bool close = false;  // "Connection: close", or HTTP/1.0

  // The target without its query; not percent-decoded, so "/%61pp.js" names no file.
  std::string_view Path() const;
  // The first header of that name, in any case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// Parses a request head: everything before the empty line that ends it, line ends included. Refuses
// what HTTP/1.1 does not allow or the bridge does not take: a malformed line (400), another major
// version (505), a body by Transfer-Encoding (411, or 400 beside a Content-Length), and a second
// value of a header the gate reads (400), which two parties could read differently.
std::optional<Refusal> ParseHead(std::string_view head, Request& request);

// The status line and header lines of an answer, with the empty line after them.
std::string ResponseHead(int status, const std::vector<std::pair<std::string_view, std::string_view>>& headers);

}  // namespace orbika::desktop::bridge::http
