#pragma once

// Handle ownership and cancellable waits shared by the Windows code of the platform layer (the
// second-launch guard, the detached process). Internal to src/platform/windows.

#include <windows.h>

#include <functional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "platform/deadline.h"

namespace orbika::platform::win {

// Owns a kernel handle until it is released, so every early return closes it. Null and
// INVALID_HANDLE_VALUE both mean none.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr);

 private:
  HANDLE handle_;
};

using deadline::Ended;

// Waits until `handle` is signalled; else the time-out at the context's deadline, or the cancellation.
Status WaitHandle(const Context& ctx, std::string_view op, HANDLE handle);

// Runs one overlapped call on `file` (opened with FILE_FLAG_OVERLAPPED): `start` issues it with the
// OVERLAPPED it is given. Returns the bytes transferred, or the call's error code as a Win32 error,
// or the context's end, in which case the call was cancelled and has finished.
Result<DWORD> Overlapped(const Context& ctx, std::string_view op, HANDLE file,
                         const std::function<BOOL(OVERLAPPED*)>& start);

// The Win32 code behind an Overlapped() failure; 0 when the context ended it.
DWORD CodeOf(const Error& err);

}  // namespace orbika::platform::win
