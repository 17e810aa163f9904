/*
 * Turns a web address into an image held as a data URL, or into a short error code. FetchVenueLogo
 * trims and parses the address, asks the cache and, on a miss, downloads through GetFollowing,
 * which sends each hop's URL and has Resolve work out the next one. The media type comes from the
 * Content-Type header when that names a well-formed image type, otherwise from the body's first
 * bytes. Images and 404 answers go into a map guarded by a mutex; other failures are not stored,
 * so a later call tries again.
 */
#include "desktop/venue_logo.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"

namespace orbika::desktop {
namespace {

constexpr std::size_t kMaxImageBytes = 2 * 1024 * 1024;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kAccept = "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// The characters of an HTTP token. The '+' lets "image/svg+xml" through, while ';' and ',' stay
// out because they would end the type inside a data URL.
bool IsTokenChar(char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return IsAlpha(c) || IsDigit(c) || kMarks.find(c) != kMarks.npos;
}

bool HasControlChar(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps UTF-8 text acceptable.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Whether `s` begins with a scheme and its colon, which makes it an absolute address.
bool HasScheme(std::string_view s) {
  const auto colon = s.find(':');
  // The colon == 0 test comes first, so s[0] exists. In "a/b:c" the slash before the colon fails
  // the loop below, which leaves it a relative path.
  if (colon == s.npos || colon == 0 || !IsAlpha(s[0])) return false;
  for (char c : s.substr(0, colon)) {
    if (!IsSchemeChar(c)) return false;
  }
  return true;
}

// "[userinfo@]host[:port]" with a host, and a port (when given) in range.
bool IsAuthority(std::string_view authority) {
  if (authority.find_first_of(" \\") != authority.npos) return false;
  // Without an '@', rfind gives npos and npos + 1 wraps to 0, so the whole authority is the host
  // part.
  std::string_view host = authority.substr(authority.rfind('@') + 1);
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == host.npos || close == 1) return false;
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const auto colon = host.rfind(':'); colon != host.npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty() || host.find_first_of("[]") != host.npos) return false;
  if (port.empty()) return true;
  port.remove_prefix(1);
  // Five digits at most keep the sum far from overflow: "8443" gives 8443 and passes, "70000" is
  // computed and then refused by the range check. A colon with nothing after it counts as 0 and
  // passes.
  if (port.size() > 5) return false;
  unsigned number = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number <= 65535;
}

// An http or https address, kept in the parts a redirect's target is resolved against.
struct URL {
  std::string scheme;     // lower case
  std::string authority;  // as written
  std::string target;     // path and query, without the fragment; may be empty

  // What is sent: blanks and bytes beyond ASCII in the target percent-encoded, as browsers do.
  std::string Text() const {
    static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
    std::string text = scheme + "://" + authority;
    for (char c : target) {
      const auto u = static_cast<unsigned char>(c);
      // '%' is left alone, so escapes already in the address are not encoded twice. "/a b" becomes
      // "/a%20b".
      if (u <= 0x20 || u >= 0x7F || kUnsafe.find(c) != kUnsafe.npos) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", u);
        text += escaped;
      } else {
        text += c;
      }
    }
    return text;
  }
};

std::optional<URL> Parse(std::string_view s) {
  if (HasControlChar(s) || !HasScheme(s)) return std::nullopt;
  const auto colon = s.find(':');
  URL url{.scheme = ToLowerASCII(s.substr(0, colon))};
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (!IsAuthority(authority)) return std::nullopt;
  url.authority = authority;
  // substr throws when its start lies past the end, so npos must be caught here; as a length, in
  // the next line, npos just means the rest.
  rest = authorityEnd == rest.npos ? std::string_view() : rest.substr(authorityEnd);
  url.target = rest.substr(0, rest.find('#'));
  return url;
}

// The address a redirect's Location names, relative to the address that answered with it.
std::optional<URL> Resolve(const URL& base, std::string_view location) {
  location = TrimSpace(location);
  if (HasControlChar(location)) return std::nullopt;
  if (HasScheme(location)) return Parse(location);
  if (location.starts_with("//")) return Parse(base.scheme + ":" + std::string(location));
  const std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  URL next = base;
  if (location.starts_with('/')) {
    next.target = location;
  } else if (location.starts_with('?')) {
    next.target = std::string(basePath).append(location);
  } else {
    // Replaces what follows the last slash: from "/img/a.png?v=1", "b.png" leads to "/img/b.png".
    // An empty base path counts as "/".
    const auto slash = basePath.rfind('/');
    next.target = (slash == basePath.npos ? std::string("/") : std::string(basePath.substr(0, slash + 1)));
    next.target.append(location);
  }
  // npos is the largest size, so min keeps the full length when there is no fragment.
  next.target.resize(std::min(next.target.size(), next.target.find('#')));
  return next;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GETs `url`, following redirects to http and https addresses as browsers do; a redirect without a
// Location is an answer like any other.
Result<platform::HttpResponse> GetFollowing(const platform::HttpSession& session, const Context& ctx, URL url,
                                            const std::vector<std::string>& headers) {
  // The limit is tested only after an answer has proved to be a redirect, so ten redirects allow
  // eleven requests and the eleventh may still succeed. All hops share ctx and therefore one
  // deadline. Each Location is resolved against the hop that sent it, not the first address.
  for (int followed = 0;; ++followed) {
    auto response = session.Send(ctx, {.method = "GET", .url = url.Text(), .headers = headers});
    if (!response) return response;
    const std::string location = response->Header("Location");
    if (!IsRedirect(response->status) || location.empty()) return response;
    if (followed == kMaxRedirects) return Error::New("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    auto next = Resolve(url, location);
    if (!next) return Error::New("redirect to an address that is not http or https");
    url = std::move(*next);
  }
}

// The media type of a Content-Type value when it names an image with a subtype; empty otherwise,
// so that the bytes decide. A malformed type would break the data URL built from it.
std::string ImageTypeOf(std::string_view contentType) {
  std::string type = ToLowerASCII(TrimSpace(contentType.substr(0, contentType.find(';'))));
  constexpr std::string_view kImage = "image/";
  if (!type.starts_with(kImage) || type.size() == kImage.size()) return {};
  for (char c : std::string_view(type).substr(kImage.size())) {
    if (!IsTokenChar(c)) return {};
  }
  return type;
}

LogoResult Failed(std::string code) { return {.Error = std::move(code)}; }

}  // namespace

json::Json ToJson(const LogoResult& r) {
  json::Json out = {{"ok", r.OK}};
  json::PutUnlessEmpty(out, "data_url", r.DataURL);
  json::PutUnlessEmpty(out, "error", r.Error);
  return out;
}

std::string sniffImageContentType(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  // A RIFF file carries its size in bytes 4 to 7 and its kind in bytes 8 to 11, and RIFF alone
  // could also be audio. The length test keeps substr in range.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.starts_with("BM")) return "image/bmp";
  return {};
}

// session_ is built from options_, not from the moved-from parameter, so options_ must stay
// declared before it in the class.
VenueLogos::VenueLogos(Options options)
    : options_(std::move(options)),
      session_(platform::HttpLimits{.overall = options_.limit,
                                    .connect = std::min(options_.limit, platform::HttpLimits{}.connect),
                                    .responseHeaders = options_.limit,
                                    .maxBody = kMaxImageBytes}) {}

LogoResult VenueLogos::FetchVenueLogo(std::string_view url) {
  const std::string address(TrimSpace(url));
  auto parsed = Parse(address);
  if (!parsed) return Failed("bad_url");
  // The key is the trimmed address as given, not the parsed form or the end of a redirect chain,
  // so two spellings of one address are two entries.
  if (auto cached = Cached(address)) {
    if (cached->empty()) return Failed("unavailable");
    return {.OK = true, .DataURL = std::move(*cached)};
  }

  const std::vector<std::string> headers = {"User-Agent: OrbikaAgent/" + options_.version + " (logo)",
                                            std::string(kAccept)};
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.limit);
  auto response = GetFollowing(session_, ctx, std::move(*parsed), headers);
  cancel();
  if (!response) return Failed("fetch_failed");
  if (response->status < 200 || response->status > 299) {
    // The empty value marks the address as absent: this call reports "http_404", later ones
    // "unavailable" without a request. A status such as 500 may pass, so it is not remembered.
    if (response->status == 404) Store(address, {});
    return Failed("http_" + std::to_string(response->status));
  }
  if (response->failure || response->body.empty()) return Failed("empty");

  std::string type = ImageTypeOf(response->Header("Content-Type"));
  if (type.empty()) type = sniffImageContentType(response->body);
  if (type.empty()) return Failed("not_image");
  std::string dataURL = "data:" + type + ";base64," + Base64(response->body);
  Store(address, dataURL);
  return {.OK = true, .DataURL = std::move(dataURL)};
}

// Returns a copy, usable after the lock is released. No value means the address is not cached; an
// empty string means it gave 404.
std::optional<std::string> VenueLogos::Cached(const std::string& url) {
  std::lock_guard lock(mu_);
  const auto it = cache_.find(url);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void VenueLogos::Store(const std::string& url, std::string dataURL) {
  std::lock_guard lock(mu_);
  // When two downloads of one address overlap, the later one replaces the entry.
  cache_.insert_or_assign(url, std::move(dataURL));
}

}  // namespace orbika::desktop
