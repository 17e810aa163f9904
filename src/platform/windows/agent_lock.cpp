#include "platform/agent_lock.h"

#include <windows.h>

#include <utility>

#include "platform/windows/wide.h"

// The lock is the existence of a named mutex in the session's namespace: never owned or waited on,
// it lives as long as some process has a handle open, and the system closes a dead holder's handle.
namespace orbika::platform::lock {
namespace {

constexpr const wchar_t* kMutexName = L"Local\\OrbikaPrintAgent";

}  // namespace

void Guard::Release() {
  const std::intptr_t handle = std::exchange(handle_, -1);
  if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// Default security attributes: the handle is not inherited by child processes.
Result<Guard> Acquire(const std::filesystem::path& /*directory*/) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kMutexName);
  const DWORD err = ::GetLastError();
  if (mutex != nullptr && err != ERROR_ALREADY_EXISTS) return Guard(reinterpret_cast<std::intptr_t>(mutex));
  if (mutex != nullptr) ::CloseHandle(mutex);
  if (err == ERROR_ALREADY_EXISTS) return ErrAlreadyRunning();
  return win::FromWin32("create the agent's mutex", err);
}

bool IsHeld(const std::filesystem::path& /*directory*/) {
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
  if (mutex == nullptr) return false;
  ::CloseHandle(mutex);
  return true;
}

}  // namespace orbika::platform::lock
