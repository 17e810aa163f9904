/*
 * Splits URLs into parts, resolves relative references and percent-escapes text for paths and
 * queries. Parsing keeps escapes as written, so ParseUrl followed by Text gives back the same
 * address apart from the scheme's case. ResolveUrl parses the reference, takes missing parts from
 * the base and tidies the path through Merge and RemoveDotSegments. The redirect loop in
 * updater.cpp then tests the result with IsWebUrl before requesting it.
 */
#include "update/url.h"

#include <vector>

#include "base/strings.h"

namespace orbika::update {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Escape(std::string_view s, bool path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // A slash is escaped in path mode too, so the value stays one segment. In a query '+' becomes
    // "%2B", because QueryUnescape reads a bare '+' as a space.
    const bool keep = IsUnreserved(c) || (path && std::string_view("$&+,:;=@").find(c) != std::string_view::npos);
    if (keep) {
      out += c;
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      // Where char is signed, a byte above 0x7F would shift to a negative index; as unsigned, 0xC3
      // gives "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  const bool absolute = in.starts_with('/');
  bool trailingSlash = false;
  std::size_t at = absolute ? 1 : 0;
  // The bound includes in.size() so that a final slash yields an empty last segment: "/a/" splits
  // into "a" and "" and joins back to "/a/".
  while (at <= in.size()) {
    const auto end = std::min(in.find('/', at), in.size());
    const auto segment = in.substr(at, end - at);
    trailingSlash = segment == "." || segment == "..";
    if (segment == "..") {
      // Steps back one segment, so "/a/b/../c" becomes "/a/c"; a ".." with nothing left to remove
      // is dropped.
      if (!out.empty()) out.pop_back();
    } else if (segment != ".") {
      out.push_back(segment);
    }
    at = end + 1;
  }
  std::string path = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) path += '/';
    path += out[i];
  }
  // A path that ends in a dot segment names a folder: "/a/b/.." leaves "a" and becomes "/a/".
  if (trailingSlash && !path.ends_with('/')) path += '/';
  return path;
}

std::string Merge(const Url& base, std::string_view path) {
  std::string merged;
  if (base.authority && base.path.empty()) {
    merged = "/";
  } else if (const auto slash = base.path.rfind('/'); slash != std::string::npos) {
    // Replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c".
    merged = base.path.substr(0, slash + 1);
  }
  merged += path;
  return merged;
}

}  // namespace

std::string Url::Text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  // A query that is present but empty keeps its '?', which an absent one does not get.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::Host() const {
  if (!authority) return {};
  std::string_view host = *authority;
  if (const auto at = host.rfind('@'); at != host.npos) host.remove_prefix(at + 1);
  // The colons of an IPv6 address lie inside the brackets: "[::1]:80" gives "[::1]". With no
  // closing bracket, npos + 1 wraps to 0 and the host is empty, which IsWebUrl refuses.
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
}

std::optional<Url> ParseUrl(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  Url url;
  const auto colon = text.find(':');
  const auto delimiter = text.find_first_of("/?#");
  // A colon ends a scheme only ahead of the first '/', '?' or '#', so "a/b:c" is a plain path.
  if (colon != text.npos && (delimiter == text.npos || colon < delimiter)) {
    const auto scheme = text.substr(0, colon);
    if (scheme.empty() || !IsAlpha(scheme[0])) return std::nullopt;
    for (const char c : scheme) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = ToLowerASCII(scheme);
    text.remove_prefix(colon + 1);
  }
  // The fragment goes first, since a '?' after '#' belongs to it. With the query gone as well, the
  // authority ends at the first slash or at the end.
  if (const auto hash = text.find('#'); hash != text.npos) {
    url.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != text.npos) {
    url.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto slash = std::min(text.find('/'), text.size());
    url.authority = std::string(text.substr(0, slash));
    text.remove_prefix(slash);
  }
  url.path = std::string(text);
  return url;
}

std::optional<Url> ResolveUrl(const Url& base, std::string_view reference) {
  auto ref = ParseUrl(reference);
  if (!ref) return std::nullopt;
  Url target;
  if (!ref->scheme.empty()) {
    target = *ref;
    target.path = RemoveDotSegments(ref->path);
  } else {
    target.scheme = base.scheme;
    if (ref->authority) {
      target.authority = ref->authority;
      target.path = RemoveDotSegments(ref->path);
      target.query = ref->query;
    } else {
      target.authority = base.authority;
      if (ref->path.empty()) {
        target.path = base.path;
        // An empty reference repeats the base's query, while "?x=1" replaces it and keeps the
        // path.
        target.query = ref->query ? ref->query : base.query;
      } else {
        target.path = RemoveDotSegments(ref->path.starts_with('/') ? ref->path : Merge(base, ref->path));
        target.query = ref->query;
      }
    }
  }
  target.fragment.reset();
  return target;
}

bool IsWebUrl(const Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.authority && !url.Host().empty();
}

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must be there: "%4" is refused, "%41" gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace orbika::update
