#include "platform/agent_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "base/path.h"

namespace orbika::platform::lock {
namespace {

// flock() locks belong to the open file description: the kernel frees them when the holder dies,
// and a second open of the file conflicts even within this process, which IsHeld relies on.
constexpr const char* kLockFile = "agent.lock";

int LockNow(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

void Guard::Release() {
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

Result<Guard> Acquire(const std::filesystem::path& directory) {
  const auto path = directory / kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + PathText(path), errno);
  if (const int err = LockNow(fd, LOCK_EX); err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) return ErrAlreadyRunning();
    return Error::FromErrno("lock " + PathText(path), err);
  }
  return Guard(fd);
}

bool IsHeld(const std::filesystem::path& directory) {
  const auto path = directory / kLockFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock keeps two concurrent tests from seeing each other as the holder.
  const int err = LockNow(fd, LOCK_SH);
  ::close(fd);
  return err == EWOULDBLOCK;
}

}  // namespace orbika::platform::lock
