#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <system_error>

namespace orbika::platform {
namespace {

// Windows hands termination requests to a console control handler, which cannot carry a context;
// so the request waits here, in one object for the process, until WaitForTerminationSignal takes it.
struct Termination {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset: one wake per request
  std::atomic<int> signal{0};
};

Termination& Pending() {
  static Termination termination;
  return termination;
}

void Raise(int signal) {
  Termination& t = Pending();
  int none = 0;
  t.signal.compare_exchange_strong(none, signal);
  ::SetEvent(t.event);
}

int Take() { return Pending().signal.exchange(0); }

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      Raise(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      Raise(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this returns; blocking here lets the program finish
      // what it does and exit by itself, within the time the system grants.
      Raise(SIGTERM);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::filesystem::path ExecutablePath() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(name, ec);
  return ec ? std::filesystem::path(name) : resolved;
}

std::int64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

void BlockTerminationSignals() {
  Pending();
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int WaitForTerminationSignal() {
  for (;;) {
    ::WaitForSingleObject(Pending().event, INFINITE);
    if (const int signal = Take(); signal != 0) return signal;
  }
}

std::optional<int> WaitForTerminationSignal(std::chrono::milliseconds limit) {
  const auto wait = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(limit.count(), INFINITE - 1));
  if (::WaitForSingleObject(Pending().event, wait) != WAIT_OBJECT_0) return std::nullopt;
  const int signal = Take();
  if (signal == 0) return std::nullopt;
  return signal;
}

void RequestTermination() { Raise(SIGTERM); }

}  // namespace orbika::platform
