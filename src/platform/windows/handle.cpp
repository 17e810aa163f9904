/*
 * Waits on kernel handles and overlapped calls in a way that a Context can end. Overlapped starts
 * its call with an event of its own and, if the call is pending, hands that event to WaitHandle,
 * which sleeps until the event, the deadline or a cancellation. CodeOf reads the Win32 code back
 * out of a resulting error.
 */
#include "platform/windows/handle.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/tcp.h"
#include "platform/windows/wide.h"

namespace orbika::platform::win {

using namespace std::chrono_literals;
using Clock = Context::SteadyClock;

void Handle::reset(HANDLE handle) {
  if (*this) ::CloseHandle(handle_);
  handle_ = handle;
}

Status WaitHandle(const Context& ctx, std::string_view op, HANDLE handle) {
  if (auto err = ctx.Err()) return Ended(op, *err);
  // Manual-reset, so a cancellation that comes before the wait still ends it.
  const Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return FromWin32(op, ::GetLastError());
  const Context::Registration registration = ctx.OnCancel([event = wake.get()] { ::SetEvent(event); });
  const HANDLE handles[2] = {handle, wake.get()};
  for (;;) {
    DWORD timeoutMs = INFINITE;
    if (const auto deadline = ctx.Deadline()) {
      // Rounding up makes 0.3 ms left a wait of 1 ms, not a spin of zero waits. The cap below
      // keeps a far deadline from turning into INFINITE; a wait that times out goes round and
      // measures again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= 0ms) return Error::Wrap(op, ErrTimeout());
      timeoutMs = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1));
    }
    const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
    // With both signalled the lower index is reported, so a finished handle wins over a
    // cancellation.
    if (woke == WAIT_OBJECT_0) return Ok();
    if (woke == WAIT_OBJECT_0 + 1) return Ended(op, ctx.Err().value_or(ErrCanceled()));
    if (woke == WAIT_FAILED) return FromWin32(op, ::GetLastError());
  }
}

Result<DWORD> Overlapped(const Context& ctx, std::string_view op, HANDLE file,
                         const std::function<BOOL(OVERLAPPED*)>& start) {
  const Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return FromWin32(op, ::GetLastError());
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  DWORD n = 0;
  if (!start(&ov)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING) return FromWin32(op, code);
    if (auto waited = WaitHandle(ctx, op, done.get()); !waited) {
      // The call must be over before `ov` goes out of scope.
      ::CancelIoEx(file, &ov);
      ::GetOverlappedResult(file, &ov, &n, TRUE);
      return waited.error();
    }
  }
  if (!::GetOverlappedResult(file, &ov, &n, FALSE)) return FromWin32(op, ::GetLastError());
  return n;
}

DWORD CodeOf(const Error& err) {
  const auto* detail = err.As<SystemErrorDetail>();
  // Values of another category, such as errno's, are not Win32 codes.
  if (detail == nullptr || detail->code.category() != std::system_category()) return 0;
  return static_cast<DWORD>(detail->code.value());
}

}  // namespace orbika::platform::win
