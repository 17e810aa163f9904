// Any bytes, read as a .tar.gz and as a .zip, end in the program's bytes or an error: no crash, no
// read outside the input, no more output than the limit allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbika::update;
  constexpr std::uint64_t kLimit = 4 << 20;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (const auto kind : {ArchiveKind::kTarGz, ArchiveKind::kZip}) {
    std::uint64_t written = 0;
    (void)ExtractProgram(MemorySource(raw), kind, "orbika-agent", kLimit, [&written](std::string_view bytes) {
      written += bytes.size();
      return orbika::Ok();
    });
    if (written > kLimit) std::abort();
  }
  return 0;
}
