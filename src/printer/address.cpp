#include "printer/address.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "base/quote.h"

namespace orbika::printer {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" or "[host]:port": a missing port, a colon in an unbracketed host or a stray bracket
// makes it fail.
std::optional<HostPort> SplitHostPort(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t from = 0;
  if (s.front() == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    from = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', s.front() == '[' ? 1 : 0) != std::string_view::npos) return std::nullopt;
  if (s.find(']', from) != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(colon + 1)};
}

// Dotted decimal with four fields of 0 to 255 and no leading zeros.
bool IsIPv4(std::string_view s) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 3 && IsDigit(s[n])) value = value * 10 + (s[n++] - '0');
    if (n == 0 || value > 255 || (n > 1 && s.front() == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// Eight groups of up to four hex digits, one "::" standing for at least one zero group, and
// optionally the last 32 bits in dotted decimal; no zone.
bool IsIPv6(std::string_view s) {
  int groups = 0;
  bool ellipsis = false;
  if (s.starts_with("::")) {
    ellipsis = true;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && n < 4 && IsHexDigit(s[n])) ++n;
    if (n == 0) return false;
    if (n < s.size() && s[n] == '.') {
      if (groups > 6 || (!ellipsis && groups != 6) || !IsIPv4(s)) return false;
      groups += 2;
      s = {};
      break;
    }
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.front() != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s.front() == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
    }
    if (groups > 8) return false;
  }
  return ellipsis ? groups < 8 : groups == 8;
}

bool IsHostName(std::string_view s) {
  return !s.empty() && s.size() <= 253 && std::all_of(s.begin(), s.end(), [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
}

// Every IPv4 address also matches the host-name pattern, so only a host with a colon needs parsing.
bool IsHost(std::string_view host) {
  return host.find(':') != std::string_view::npos ? IsIPv6(host) : IsHostName(host);
}

// A decimal number from 1 to 65535; a leading "+" and leading zeros are allowed.
std::optional<int> ParsePort(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    value = std::min(value * 10 + (c - '0'), 65536);
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string> NormalizeNetworkAddr(std::string_view text) {
  std::string_view rest = TrimSpace(text);
  if (rest.starts_with(kTcpPrefix)) rest.remove_prefix(kTcpPrefix.size());
  const HostPort split = SplitHostPort(rest).value_or(HostPort{rest, kDefaultPort});
  if (!IsHost(split.host)) return Error::New("invalid address " + Quote(text));
  const std::optional<int> port = ParsePort(split.port);
  if (!port) return Error::New("invalid port " + Quote(split.port));
  const std::string host(split.host);
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(*port);
}

KnownAddresses EnsureNetworkKnown(std::span<const std::string> known, std::span<const std::string> candidates) {
  KnownAddresses out{.addresses = {known.begin(), known.end()}};
  for (const std::string& candidate : candidates) {
    const std::string_view name = TrimSpace(candidate);
    if (!name.starts_with(kTcpPrefix)) continue;
    auto address = NormalizeNetworkAddr(name.substr(kTcpPrefix.size()));
    if (!address || std::find(out.addresses.begin(), out.addresses.end(), *address) != out.addresses.end()) continue;
    out.addresses.push_back(std::move(*address));
    out.added = true;
  }
  return out;
}

}  // namespace orbika::printer
