#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace orbika::platform {

Status WriteFileDurably(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return Error::FromErrno("open " + path.string(), errno);
  Status result;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error::FromErrno("write " + path.string(), errno);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (result && ::fsync(fd) != 0) result = Error::FromErrno("sync " + path.string(), errno);
  if (::close(fd) != 0 && result) result = Error::FromErrno("close " + path.string(), errno);
  return result;
}

Result<File> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms perms) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return Error::FromErrno("open " + path.string(), errno);
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error::FromErrno("open " + path.string(), err);
  }
  return File(file);
}

}  // namespace orbika::platform
