/*
 * Reduces a typed server address to scheme, host and port, or refuses it with a text for the user.
 * ValidateServer trims the text and passes it to Parse, which cuts it from left to right into
 * views and has HostnameOf check the host. Parse judges only the form; which schemes and parts are
 * acceptable is decided afterwards in ValidateServer.
 */
#include "api/server_url.h"

#include <optional>

#include "base/strings.h"

namespace orbika::api {
namespace {

// The parts of an absolute URL that the check looks at, as written.
struct ParsedURL {
  std::string scheme;  // lower case
  bool hasUserInfo = false;
  std::string host;      // with its port, as written
  std::string hostname;  // without port or IPv6 brackets
  // A view into the text given to Parse, so it is valid only as long as that text.
  std::string_view path;
  bool hasQuery = false;
  bool hasFragment = false;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits and signs are fine only after the first character; Parse checks separately that the
// scheme starts with a letter.
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// Characters allowed in a registered host name or IPv4 address; bytes beyond ASCII are
// internationalised names and are left to the resolver.
bool IsHostChar(char c) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=";
  return IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80 || kAllowed.find(c) != kAllowed.npos;
}

// An empty string passes, so "host:" with nothing after the colon is accepted.
bool IsPort(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool HasControlChar(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Splits "host[:port]" or "[v6][:port]"; none when the host part is malformed.
std::optional<std::string> HostnameOf(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == host.npos) return std::nullopt;
    // For "[::1]:8443" the bracket closes at index 4, which gives the name "::1" and the rest
    // ":8443".
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
    if (name.empty() || name.find_first_not_of("0123456789abcdefABCDEF:.") != name.npos) return std::nullopt;
  } else {
    // The last colon starts the port. An earlier one stays in the name and is refused by
    // IsHostChar, so an IPv6 address has to be written in brackets.
    const auto colon = host.rfind(':');
    name = host.substr(0, colon);
    rest = colon == host.npos ? std::string_view() : host.substr(colon);
    for (char c : name) {
      if (!IsHostChar(c)) return std::nullopt;
    }
  }
  if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return std::nullopt;
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<ParsedURL> Parse(std::string_view s) {
  if (HasControlChar(s)) return std::nullopt;
  const auto colon = s.find(':');
  // An address typed without a scheme, such as "shop.example:8443", gets past this with
  // "shop.example" as its scheme and fails below for want of "//".
  if (colon == s.npos || colon == 0 || !IsAlpha(s[0])) return std::nullopt;
  for (char c : s.substr(0, colon)) {
    if (!IsSchemeChar(c)) return std::nullopt;
  }
  ParsedURL url;
  url.scheme = ToLowerASCII(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
  rest.remove_prefix(2);

  // The authority is cut off before looking for "@", so that an "@" in the path is not taken for
  // user info.
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == rest.npos ? std::string_view() : rest.substr(authorityEnd);
  if (const auto at = authority.rfind('@'); at != authority.npos) {
    url.hasUserInfo = true;
    authority = authority.substr(at + 1);
  }
  auto hostname = HostnameOf(authority);
  if (!hostname) return std::nullopt;
  url.host = std::string(authority);
  url.hostname = std::move(*hostname);

  // The fragment goes first because a "?" after "#" belongs to it: "#a?b" has a fragment and no
  // query.
  const auto fragment = rest.find('#');
  url.hasFragment = fragment != rest.npos;
  rest = rest.substr(0, fragment);
  const auto query = rest.find('?');
  url.hasQuery = query != rest.npos;
  url.path = rest.substr(0, query);
  return url;
}

// The match is exact. Parse lower-cases only the scheme, so "LOCALHOST" does not count as local.
bool IsLocalHost(std::string_view hostname) {
  return hostname == "localhost" || hostname == "127.0.0.1" || hostname == "::1";
}

}  // namespace

Result<std::string> ValidateServer(std::string_view text) {
  std::string_view s = TrimSpace(text);
  while (s.ends_with('/')) s.remove_suffix(1);

  const auto url = Parse(s);
  if (!url) return Error::New("invalid server URL");
  if (url->hasUserInfo || url->hasQuery || url->hasFragment || !(url->path.empty() || url->path == "/")) {
    return Error::New("server URL must be just https://host");
  }
  const bool allowed = url->scheme == "https" || (url->scheme == "http" && IsLocalHost(url->hostname));
  if (!allowed) return Error::New("only https:// servers are allowed");
  return url->scheme + "://" + url->host;
}

}  // namespace orbika::api
