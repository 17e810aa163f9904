#include "platform/files.h"

#include <system_error>

namespace orbika::platform {
namespace fs = std::filesystem;

Status WriteFileAtomic(const fs::path& path, std::string_view data) {
  const fs::path tmp = path.string() + ".tmp";
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  if (auto written = WriteFileDurably(tmp, data, ownerOnly); !written) return written;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Error::FromErrorCode("rename " + tmp.string() + " " + path.string(), ec);
  }
  fs::permissions(path, ownerOnly, ec);
  if (ec) return Error::FromErrorCode("chmod " + path.string(), ec);
  return Ok();
}

}  // namespace orbika::platform
