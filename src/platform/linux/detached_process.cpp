#include "platform/detached_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <vector>

#include "base/path.h"
#include "platform/linux/fd_wait.h"
#include "platform/linux/spawn.h"

extern char** environ;

namespace orbika::platform::detached {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without pidfd_open (kernels before 5.3) the end of a process is noticed by asking this often.
constexpr auto kExitPollInterval = 20ms;
// Killing a session races with its members starting others; a few rounds catch those.
constexpr int kKillRounds = 5;

// Every process whose session `sid` leads, found among the entries of /proc.
std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    pid_t pid = 0;
    const auto [rest, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || rest != name.data() + name.size()) continue;
    if (::getsid(pid) == sid) members.push_back(pid);
  }
  return members;
}

bool IsEndedChild(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves it a zombie, so its id cannot pass to another process while it is looked at.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

Result<std::int64_t> Start(const fs::path& program, std::span<const std::string> args) {
  const std::string& file = program.native();
  const std::string op = "start " + PathText(program);
  if (file.empty() || file.find('\0') != std::string::npos) return Error::New(op + ": bad program path");
  std::vector<char*> argv{const_cast<char*>(file.c_str())};
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return Error::New(op + ": argument holds a NUL byte");
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  const sys::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return Error::FromErrno(op, errno);
  sys::SpawnActions actions;
  sys::SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Error::FromErrno(op, ENOMEM);
  int rc = 0;
  for (const int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), null.get(), target);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc == 0) rc = sys::PrepareAttributes(attr, sys::Grouping::kOwnSession);
  if (rc != 0) return Error::FromErrno(op, rc);
  pid_t pid = -1;
  if (rc = ::posix_spawn(&pid, file.c_str(), actions.get(), attr.get(), argv.data(), environ); rc != 0) {
    return Error::FromErrno(op, rc);
  }
  return std::int64_t{pid};
}

bool WaitForExit(const Context& ctx, std::int64_t id) {
  const auto pid = static_cast<pid_t>(id);
  const sys::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0 && errno == ESRCH) return true;
  if (pidfd.get() >= 0) {
    sys::Waiter waiter(ctx);
    return waiter.Wait("wait for process " + std::to_string(id), pidfd.get(), POLLIN).ok();
  }
  while (IsRunning(id)) {
    if (ctx.WaitFor(kExitPollInterval)) return false;
  }
  return true;
}

bool IsRunning(std::int64_t id) {
  const auto pid = static_cast<pid_t>(id);
  if (IsEndedChild(pid)) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void Kill(std::int64_t id) {
  const auto pid = static_cast<pid_t>(id);
  // The leader's group first; then the rest of its session, which processes that made groups of
  // their own (the window's) are still in. Until the leader is reaped its id names nobody else.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (int round = 0; round < kKillRounds; ++round) {
    const auto members = SessionMembers(pid);
    if (members.empty()) break;
    for (const pid_t member : members) ::kill(member, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace orbika::platform::detached
