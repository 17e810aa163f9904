#pragma once

// posix_spawn's attribute and file-action objects, owned for a scope, and the attributes every
// child of the agent gets. Shared by child_process.cpp, detached_process.cpp and window_host.cpp;
// internal to src/platform/linux.

#include <signal.h>
#include <spawn.h>

namespace orbika::platform::sys {

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Where the child stands among the processes: in a process group of its own, so that killing the
// group also ends whatever it started; or in a session of its own, so that it outlives the agent and
// the terminal the agent was started from.
enum class Grouping { kOwnGroup, kOwnSession };

// The grouping; an empty signal mask and default dispositions, since the agent blocks the
// termination signals in every thread and a child would otherwise inherit that and ignore a polite
// kill. Returns 0 or the error number.
inline int PrepareAttributes(SpawnAttr& attr, Grouping grouping = Grouping::kOwnGroup) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (grouping == Grouping::kOwnGroup) {
    if (int rc = ::posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) return rc;
    flags |= POSIX_SPAWN_SETPGROUP;
  } else {
    flags |= POSIX_SPAWN_SETSID;
  }
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all); rc != 0) return rc;
  return ::posix_spawnattr_setflags(attr.get(), flags);
}

}  // namespace orbika::platform::sys
