/*
 * Prepares the directory, rotates an oversized log, then opens it; errors in the first two steps
 * never stop the open.
 */
#include "platform/log_file.h"

#include <system_error>

#include "platform/files.h"
#include "platform/localtime.h"

namespace orbika::platform {

Logger OpenLog(const std::filesystem::path& path, const Clock& clock) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
  // On failure, such as a missing file, file_size returns the largest uintmax_t, which passes the
  // size test; !ec rejects it.
  if (fs::file_size(path, ec) > kLogRotateBytes && !ec) {
    fs::path rotated = path;
    rotated += ".1";
    fs::rename(path, rotated, ec);
  }
  auto file = OpenForAppend(path, fs::perms::owner_read | fs::perms::owner_write);
  return Logger::ToFile(file ? std::move(*file) : File(), clock, &UtcOffset);
}

}  // namespace orbika::platform
