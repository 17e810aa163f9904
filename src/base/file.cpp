#include "base/file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace orbika {

Result<std::string> ReadFile(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
  if (!file) return Error::FromErrno("open " + path.string(), errno != 0 ? errno : EIO);
  std::string content;
  char buffer[16384];
  errno = 0;
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) content.append(buffer, n);
  // A folder opens fine and fails only here, with EISDIR, which says more than a generic I/O error.
  if (std::ferror(file.get()) != 0) return Error::FromErrno("read " + path.string(), errno != 0 ? errno : EIO);
  return content;
}

}  // namespace orbika
