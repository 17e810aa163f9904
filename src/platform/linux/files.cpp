/*
 * Opens and writes files, turning errno into an Error that names the path. The durable paths
 * report success only after fsync; streams need SyncFile for that, while WriteFileDurably does it
 * itself.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/path.h"

namespace orbika::platform {

Result<File> OpenFile(const std::filesystem::path& path, const char* mode) {
  // Cleared so that a stale value is not reported if fopen fails without setting errno; EIO stands
  // in then.
  errno = 0;
  File file(std::fopen(path.c_str(), mode));
  if (!file) return Error::FromErrno("open " + PathText(path), errno != 0 ? errno : EIO);
  return file;
}

Status WriteFileDurably(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return Error::FromErrno("open " + PathText(path), errno);
  Status result;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error::FromErrno("write " + PathText(path), errno);
      break;
    }
    // write() may take less than asked: 4 of 10 bytes leave 6 for the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (result && ::fsync(fd) != 0) result = Error::FromErrno("sync " + PathText(path), errno);
  // Closes after a failure too, but the first error is the one kept.
  if (::close(fd) != 0 && result) result = Error::FromErrno("close " + PathText(path), errno);
  return result;
}

Status SyncFile(std::FILE* file, const std::filesystem::path& path) {
  // fsync sees only what the kernel holds, so stdio's buffer goes first.
  if (std::fflush(file) != 0) return Error::FromErrno("write " + PathText(path), errno);
  if (::fsync(::fileno(file)) != 0) return Error::FromErrno("sync " + PathText(path), errno);
  return Ok();
}

Result<File> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms perms) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return Error::FromErrno("open " + PathText(path), errno);
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    // Saved because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error::FromErrno("open " + PathText(path), err);
  }
  return File(file);
}

}  // namespace orbika::platform
