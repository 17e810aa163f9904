#pragma once

// posix_spawn's attribute and file-action objects, owned for a scope, and the attributes every
// child of the agent gets. Shared by child_process.cpp and window_host.cpp; internal to
// src/platform/linux.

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

// The child gets its own process group, so that killing the group also ends whatever it started;
// an empty signal mask and default dispositions, since the agent blocks the termination signals in
// every thread and a child would otherwise inherit that and ignore a polite kill. Returns 0 or the
// error number.
inline int PrepareAttributes(SpawnAttr& attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (int rc = ::posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all); rc != 0) return rc;
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace orbika::platform::sys
