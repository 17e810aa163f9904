#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbika::update {

// An absolute or relative URL split into its parts as written (escapes kept).
struct Url {
  std::string scheme;  // lower-cased; empty for a relative reference
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string Text() const;
  // The host without user information and port.
  std::string Host() const;
};

// Splits `text`; none when it holds white space or control characters, or a scheme is malformed.
std::optional<Url> ParseUrl(std::string_view text);

// `reference` resolved against the absolute `base` (RFC 3986, section 5.2), without its fragment.
std::optional<Url> ResolveUrl(const Url& base, std::string_view reference);

// An absolute http or https URL with a host.
bool IsWebUrl(const Url& url);

// Escapes for a path segment and for a query's key or value, as Go's url.PathEscape and
// url.QueryEscape do.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape; none for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace orbika::update
