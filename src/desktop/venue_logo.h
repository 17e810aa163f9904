#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/http.h"

namespace orbika::desktop {

// An image for the page, the venue's logo or a receipt preview: the image as a data URL, or a code
// saying why there is none (for the logo "bad_url", "unavailable", "fetch_failed", "http_<status>",
// "empty", "not_image"; for a preview "not_found", "render_failed").
struct LogoResult {
  bool OK = false;
  std::string DataURL;
  std::string Error;

  bool operator==(const LogoResult&) const = default;
};

// {"ok":..,"data_url":..,"error":..}, leaving out the empty ones.
json::Json ToJson(const LogoResult& r);

// The image type whose signature `bytes` begin with (JPEG, PNG, WebP, GIF, BMP), or empty.
std::string sniffImageContentType(std::string_view bytes);

// Downloads the venue's logo in the program, so that the page depends neither on the web view's
// network access nor on the server's cross-origin rules, and keeps each image (and each address
// that gave 404) for the life of the process. Thread-safe; the cache's lock is never held during a
// download, so two calls for one address may both fetch it.
class VenueLogos {
 public:
  struct Options {
    std::string version;                      // the program's, for the User-Agent
    std::chrono::milliseconds limit{10'000};  // the whole download, redirects included
  };

  explicit VenueLogos(Options options);

  // The image at `url` (blanks around it ignored), or why not; fails in no other way.
  LogoResult FetchVenueLogo(std::string_view url);

 private:
  std::optional<std::string> Cached(const std::string& url);
  void Store(const std::string& url, std::string dataURL);

  Options options_;
  platform::HttpSession session_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> cache_;  // guarded by mu_; empty: the address gave 404
};

}  // namespace orbika::desktop
