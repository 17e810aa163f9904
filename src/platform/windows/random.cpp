#include "platform/random.h"

// windows.h first: bcrypt.h builds on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace orbika::platform {

Result<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return Error::New("random source: BCryptGenRandom failed");
  return bytes;
}

}  // namespace orbika::platform
