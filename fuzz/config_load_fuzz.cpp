// Any bytes in config.json load without a crash, and whatever loads survives a save and a reload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const orbika::config::Config loaded = orbika::config::Decode(bytes);
  const std::string saved = loaded.Encode();
  if (orbika::config::Decode(saved) != loaded) std::abort();
  return 0;
}
