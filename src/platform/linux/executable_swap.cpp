#include "platform/executable_swap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "base/path.h"
#include "platform/linux/fd_wait.h"

namespace orbika::platform::swap {
namespace {

namespace fs = std::filesystem;

// A rename or unlink survives a power cut only once its directory is flushed.
Status SyncDirectoryOf(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open " + PathText(dir), errno);
  if (::fsync(fd.get()) != 0) return Error::FromErrno("sync " + PathText(dir), errno);
  return Ok();
}

Status Unlink(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove " + PathText(path), errno);
  return Ok();
}

}  // namespace

fs::path BackupPathOf(const fs::path& executable) {
  fs::path backup = executable;
  backup += ".previous";
  return backup;
}

Status SwapIn(const fs::path& executable, const fs::path& staged, const fs::path& backup) {
  if (auto removed = Unlink(backup); !removed) return removed;
  // A second name for the running program first, so that renaming the new one over its name
  // replaces it in one step and the old one is still at hand.
  if (::link(executable.c_str(), backup.c_str()) != 0) {
    return Error::FromErrno("keep " + PathText(executable) + " as " + PathText(backup), errno);
  }
  if (::rename(staged.c_str(), executable.c_str()) != 0) {
    const Error err = Error::FromErrno("put " + PathText(staged) + " in place of " + PathText(executable), errno);
    (void)Unlink(backup);
    return err;
  }
  if (auto synced = SyncDirectoryOf(executable); !synced) {
    // Not known to be on disk: the old program goes back rather than leave a swap half kept.
    (void)PutBack(executable, backup);
    return synced;
  }
  return Ok();
}

Status PutBack(const fs::path& executable, const fs::path& backup) {
  if (::rename(backup.c_str(), executable.c_str()) != 0) {
    return Error::FromErrno("put " + PathText(backup) + " back in place of " + PathText(executable), errno);
  }
  return SyncDirectoryOf(executable);
}

Status DropBackup(const fs::path& backup) {
  if (auto removed = Unlink(backup); !removed) return removed;
  return SyncDirectoryOf(backup);
}

}  // namespace orbika::platform::swap
