#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "base/path.h"
#include "platform/linux/spawn.h"

extern char** environ;

namespace orbika::platform {
namespace {

using sys::PrepareAttributes;
using sys::SpawnActions;
using sys::SpawnAttr;

using SteadyClock = Context::SteadyClock;

// Without pidfd_open (kernels before 5.3) the end of the program is noticed by asking this often.
constexpr auto kExitPollInterval = std::chrono::milliseconds(20);

void CloseFd(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(std::exchange(fd, -1)));
}

// Owns a descriptor for the length of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Standard input from the null device, the two outputs into the pipes, and nothing else: every
// other descriptor is closed in the child even if some library forgot O_CLOEXEC.
int PrepareFiles(SpawnActions& actions, int input, int out, int err) {
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), input, STDIN_FILENO); rc != 0) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO); rc != 0) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), err, STDERR_FILENO); rc != 0) return rc;
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
}

// Appends what `fd` has ready, up to `limit` bytes kept in all; closes it at end of stream.
void ReadAvailable(std::intptr_t& fd, std::string& into, std::size_t limit) {
  char buffer[65536];
  while (fd >= 0) {
    const ssize_t n = ::read(static_cast<int>(fd), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = limit > into.size() ? limit - into.size() : 0;
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CloseFd(fd);  // end of stream, or an error that no later read would mend
  }
}

int PollTimeout(const Context& ctx, bool pollingForExit) {
  int timeout = pollingForExit ? static_cast<int>(kExitPollInterval.count()) : -1;
  if (const auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

// Reaps `pid`; its exit code when it ended by itself.
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

bool HasExited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves it a zombie: its process group stays ours until it is reaped.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

orbika::Result<ChildProcess> ChildProcess::Start(const ProcessSpec& spec) {
  const std::string& program = spec.program.native();
  const std::string op = "start " + PathText(spec.program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : spec.args) {
    if (arg.find('\0') != std::string::npos) return Error::New(op + ": argument holds a NUL byte");
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  if (program.empty() || program.find('\0') != std::string::npos) return Error::New(op + ": bad program path");

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error::FromErrno(op, errno);
  ScopedFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error::FromErrno(op, errno);
  ScopedFd errRead(errPipe[0]), errWrite(errPipe[1]);
  ScopedFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return Error::FromErrno(op, errno);
  for (int fd : {outRead.get(), errRead.get()}) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return Error::FromErrno(op, errno);
  }

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Error::FromErrno(op, ENOMEM);
  if (int rc = PrepareFiles(actions, input.get(), outWrite.get(), errWrite.get()); rc != 0) {
    return Error::FromErrno(op, rc);
  }
  if (int rc = PrepareAttributes(attr); rc != 0) return Error::FromErrno(op, rc);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ); rc != 0) {
    return Error::FromErrno(op, rc);
  }
  return ChildProcess(pid, outRead.release(), errRead.release(), spec.outputLimit);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      outputLimit_(other.outputLimit_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    KillAndReap();
    CloseOutputs();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    outputLimit_ = other.outputLimit_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  KillAndReap();
  CloseOutputs();
}

void ChildProcess::KillAndReap() {
  if (pid_ < 0) return;
  const auto pid = static_cast<pid_t>(std::exchange(pid_, -1));
  // The group first, then the child itself in case it left the group; it stays a zombie (and its
  // process group id reserved) until the reap below, so neither kill can reach a stranger.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  Reap(pid);
}

void ChildProcess::CloseOutputs() {
  CloseFd(out_);
  CloseFd(err_);
}

orbika::Result<ProcessOutcome> ChildProcess::Wait(const Context& ctx) {
  if (pid_ < 0) return Error::New("wait: process already reaped");
  const auto pid = static_cast<pid_t>(pid_);
  const std::string op = "wait " + std::to_string(pid);
  ProcessOutcome outcome;

  // The end of the program shows on a pidfd; cancellation shows on an eventfd written by the
  // context's callback. Both are polled with the output pipes.
  ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    const Error err = Error::FromErrno(op, errno);
    KillAndReap();
    CloseOutputs();
    return err;
  }
  const auto registration = ctx.OnCancel([fd = wake.get()] { ::eventfd_write(fd, 1); });

  bool exited = false;
  while (!exited) {
    if (auto ended = ctx.Err()) {
      outcome.interrupted = *ended;
      break;
    }
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wake.get(), POLLIN, 0};
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (out_ >= 0) fds[n++] = {static_cast<int>(out_), POLLIN, 0};
    if (err_ >= 0) fds[n++] = {static_cast<int>(err_), POLLIN, 0};
    if (::poll(fds, n, PollTimeout(ctx, pidfd.get() < 0)) < 0 && errno != EINTR) {
      const Error err = Error::FromErrno(op, errno);
      KillAndReap();
      CloseOutputs();
      return err;
    }
    ReadAvailable(out_, outcome.out, outputLimit_);
    ReadAvailable(err_, outcome.err, outputLimit_);
    exited = pidfd.get() >= 0 ? (fds[1].revents != 0) : HasExited(pid);
  }

  if (outcome.interrupted) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  pid_ = -1;
  outcome.exitCode = Reap(pid);
  // A program that ended by itself just as the context ended keeps its own result.
  if (outcome.exitCode) outcome.interrupted.reset();
  // What it wrote before it ended is in the pipes already; anything a left-over grandchild writes
  // later is not waited for.
  ReadAvailable(out_, outcome.out, outputLimit_);
  ReadAvailable(err_, outcome.err, outputLimit_);
  CloseOutputs();
  return outcome;
}

}  // namespace orbika::platform
