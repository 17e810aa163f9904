// Any answer to the manifest request is judged without a crash, and an offer it makes names an http
// or https address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"
#include "update/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbika::update;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const Query query{.platform = "linux", .arch = "amd64", .version = "1.2.30", .channel = "stable"};
  const auto offer = JudgeManifest(200, raw, "https://pos.example.com/print-agent/update-manifest?a=1", query);
  if (offer && *offer) {
    const auto url = ParseUrl((*offer)->download.url);
    if (!url || !IsWebUrl(*url)) std::abort();
  }
  return 0;
}
