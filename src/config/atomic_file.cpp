#include "config/atomic_file.h"

#include "platform/files.h"

namespace orbika::config {

// The one implementation lives in the platform layer, which the protected token store shares.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  return platform::WriteFileAtomic(path, bytes);
}

}  // namespace orbika::config
