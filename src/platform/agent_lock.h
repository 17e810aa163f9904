#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

// The agent lock: at most one agent loop per user talks to the service and prints at a time.
namespace orbika::platform::lock {

// "agent is already running": another holder has the lock; compared by identity.
const Error& ErrAlreadyRunning();

// A held agent lock. It stays held until Release() or destruction; a holder that dies frees it at
// once, and child processes never inherit it.
class Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { Release(); }

  void Release();

 private:
  friend Result<Guard> Acquire(const std::filesystem::path& directory);
  explicit Guard(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_ = -1;  // the OS handle
};

// One attempt to take the lock kept in `directory` (the configuration directory; Windows ignores
// it). Fails with ErrAlreadyRunning() while any holder, this process included, has it.
Result<Guard> Acquire(const std::filesystem::path& directory);

// True while some process, this one included, holds the lock. The test may take the lock for an
// instant, so an Acquire at that very moment can fail once.
bool IsHeld(const std::filesystem::path& directory);

}  // namespace orbika::platform::lock
