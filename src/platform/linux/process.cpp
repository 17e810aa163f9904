#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

namespace orbika::platform {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Closing the terminal or SSH session that started the agent; a print under way must still end
  // and be acknowledged.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  const auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto resolved = std::filesystem::canonical(link, ec);
  return ec ? link : resolved;
}

std::int64_t CurrentProcessId() { return ::getpid(); }

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  const sigset_t set = TerminationSignals();
  int signal = 0;
  sigwait(&set, &signal);  // fails only for an invalid set
  return signal;
}

std::optional<int> WaitForTerminationSignal(std::chrono::milliseconds limit) {
  const sigset_t set = TerminationSignals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timespec timeout{.tv_sec = static_cast<time_t>(seconds.count()),
                         .tv_nsec = static_cast<long>((limit - seconds).count() * 1'000'000)};
  for (;;) {
    const int signal = sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) return signal;
    if (errno != EINTR) return std::nullopt;  // EAGAIN: the time passed
  }
}

// kill(), not raise(): a signal sent to one thread that blocks it would stay pending there, out of
// reach of the thread waiting in sigwait.
void RequestTermination() { ::kill(::getpid(), SIGTERM); }

}  // namespace orbika::platform
