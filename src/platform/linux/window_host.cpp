#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/fd_wait.h"
#include "platform/linux/spawn.h"
#include "platform/linux/window_channel.h"
#include "platform/process.h"
#include "platform/window.h"

extern char** environ;

namespace orbika::platform::window {
namespace {

using namespace std::chrono_literals;
using sys::Fd;
using SteadyClock = Context::SteadyClock;

// How long a child may take to quit when asked before it is killed.
constexpr auto kQuitLimit = 2s;
// A child that stops reading cannot hold a caller of Show longer than this.
constexpr auto kSendLimit = 2s;
// Without pidfd_open (kernels before 5.3) the end of a child is noticed by asking this often.
constexpr auto kExitPollInterval = 100ms;
constexpr std::size_t kMaxLoggedError = 300;

struct Child {
  pid_t pid = -1;
  Fd socket;
  Fd pidfd;  // -1 without pidfd_open
  std::uint64_t serial = 0;
  std::string address;  // the launch address it was given
};

int PollMs(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 0, INT_MAX));
}

bool HasExited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves it a zombie: its process group stays ours until it is reaped.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

bool WaitForExit(const Child& child, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  for (;;) {
    if (HasExited(child.pid)) return true;
    const auto left = until - SteadyClock::now();
    if (left <= 0s) return false;
    if (child.pidfd.get() >= 0) {
      pollfd fd{child.pidfd.get(), POLLIN, 0};
      ::poll(&fd, 1, PollMs(left));
    } else {
      ::poll(nullptr, 0, PollMs(std::min<std::chrono::steady_clock::duration>(left, kExitPollInterval)));
    }
  }
}

// Asks the child to quit unless it has ended already, kills it after kQuitLimit, and reaps it.
// Returns its exit code, or 128 + the signal that ended it.
int End(Child& child) {
  if (!HasExited(child.pid)) {
    (void)channel::Send(child.socket.get(), channel::Frame("quit"));
    WaitForExit(child, kQuitLimit);
  }
  // Whatever is left of its process group goes with it; the group id stays reserved until the reap.
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Starts this same program as the window's child with its end of a new socket pair as descriptor
// channel::kChildFd. /proc/self/exe runs the very file the agent runs, even when an update has
// replaced it on disk since, so both sides always speak the same protocol.
Result<std::unique_ptr<Child>> Spawn() {
  constexpr auto op = "start the window process";
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Error::FromErrno(op, errno);
  Fd ours(pair[0]), theirs(pair[1]);
  const timeval limit{.tv_sec = std::chrono::seconds(kSendLimit).count(), .tv_usec = 0};
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return Error::FromErrno(op, errno);
  Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return Error::FromErrno(op, errno);

  sys::SpawnActions actions;
  sys::SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Error::FromErrno(op, ENOMEM);
  int rc = ::posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), channel::kChildFd);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), channel::kChildFd + 1);
  if (rc == 0) rc = sys::PrepareAttributes(attr);
  if (rc != 0) return Error::FromErrno(op, rc);

  const std::string name = ExecutablePath().native();
  const std::string flag(kChildFlag);
  char* argv[] = {const_cast<char*>(name.empty() ? "orbika-agent" : name.c_str()), const_cast<char*>(flag.c_str()),
                  nullptr};
  auto child = std::make_unique<Child>();
  if (rc = ::posix_spawn(&child->pid, "/proc/self/exe", actions.get(), attr.get(), argv, environ); rc != 0) {
    return Error::FromErrno(op, rc);
  }
  child->socket = std::move(ours);
  child->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0)));
  return child;
}

}  // namespace

struct Host::State {
  explicit State(Options o) : options(std::move(o)) {}

  // The service thread: reads what the child says, notices its end and ends it once it has stayed
  // hidden for the hidden lifetime.
  void Serve();
  // Takes the child with this serial out (the next Show starts another), ends it and reports it.
  void Retire(std::uint64_t serial);
  void Handle(std::uint64_t serial, const channel::Message& message);
  void Wake() { ::eventfd_write(wake.get(), 1); }

  const Options options;
  Fd wake;  // the service thread looks at the state again when this is written
  mutable std::mutex mu;
  std::unique_ptr<Child> child;  // guarded by mu
  // Guarded by mu; set while the window is hidden. Show and Hide set it at once, and the child's
  // reports again as they arrive, so that it ends up matching what the child did last.
  std::optional<SteadyClock::time_point> hiddenEnd;
  std::uint64_t serials = 0;  // guarded by mu
  bool stopping = false;      // guarded by mu
  std::jthread thread;        // last, so it ends before what it uses
};

void Host::State::Serve() {
  channel::Reader reader;
  std::uint64_t readerOf = 0;
  for (;;) {
    pollfd fds[3] = {{wake.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    pid_t pid = -1;
    std::uint64_t serial = 0;
    int timeout = -1;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      if (child) {
        fds[1].fd = child->socket.get();
        fds[2].fd = child->pidfd.get();
        pid = child->pid;
        serial = child->serial;
        if (child->pidfd.get() < 0) timeout = PollMs(kExitPollInterval);
      }
      if (hiddenEnd) {
        const int left = PollMs(*hiddenEnd - SteadyClock::now());
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
    }
    if (serial != readerOf) {
      reader = {};
      readerOf = serial;
    }
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
      options.logger.Printf("window: poll: {}", Error::FromErrno("poll", errno).Text());
      std::this_thread::sleep_for(kExitPollInterval);
      continue;
    }
    if (fds[0].revents != 0) {
      eventfd_t ignored;
      ::eventfd_read(wake.get(), &ignored);
    }
    if (pid < 0) continue;

    bool gone = false;
    if (fds[1].revents != 0) {
      gone = !channel::ReadAvailable(fds[1].fd, reader);
      while (auto message = reader.Next()) Handle(serial, *message);
    }
    gone = gone || fds[2].revents != 0 || (fds[2].fd < 0 && HasExited(pid));
    bool expired = false;
    {
      std::lock_guard lock(mu);
      expired = hiddenEnd && SteadyClock::now() >= *hiddenEnd;
    }
    if (gone || expired) Retire(serial);
  }
}

void Host::State::Retire(std::uint64_t serial) {
  std::unique_ptr<Child> ending;
  {
    std::lock_guard lock(mu);
    if (!child || child->serial != serial) return;
    ending = std::move(child);
    hiddenEnd.reset();
  }
  const pid_t pid = ending->pid;
  const int code = End(*ending);
  options.logger.Printf("window: process {} ended with code {}", pid, code);
  if (options.onChildExit) options.onChildExit(code);
}

void Host::State::Handle(std::uint64_t serial, const channel::Message& message) {
  const bool hidden = message.verb == "hidden" || message.verb == "closed";
  if (hidden || message.verb == "shown") {
    std::lock_guard lock(mu);
    if (!child || child->serial != serial) return;
    if (!hidden) {
      hiddenEnd.reset();
    } else if (!hiddenEnd) {
      hiddenEnd = SteadyClock::now() + options.hiddenLifetime;
    }
  }
  if (message.verb == "closed") {
    if (options.onClosed) options.onClosed();
  } else if (message.verb == "open") {
    const std::string_view url = message.payload;
    const bool web = url.starts_with("https://") || url.starts_with("http://");
    const bool printable = std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (web && printable && options.onOpenURL) options.onOpenURL(message.payload);
  } else if (message.verb == "error") {
    options.logger.Printf("window: {}", message.payload.substr(0, kMaxLoggedError));
  }
}

Result<std::unique_ptr<Host>> Host::Create(Options options) {
  auto state = std::make_unique<State>(std::move(options));
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->wake.get() < 0) return Error::FromErrno("window: eventfd", errno);
  state->thread = std::jthread([s = state.get()] { s->Serve(); });
  return std::unique_ptr<Host>(new Host(std::move(state)));
}

Host::Host(std::unique_ptr<State> state) : state_(std::move(state)) {}

Host::~Host() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->Wake();
  state_->thread.join();
  if (state_->child) state_->Retire(state_->child->serial);
}

Status Host::Show(std::string_view address) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.child) {
    auto started = Spawn();
    if (!started) return started.error();
    s.child = std::move(*started);
    s.child->serial = ++s.serials;
    s.options.logger.Printf("window: process {} started", s.child->pid);
    std::string hello = channel::Frame("title", s.options.title);
    if (!s.options.icon.empty()) hello += channel::Frame("icon", s.options.icon);
    if (auto sent = channel::Send(s.child->socket.get(), hello); !sent) return sent.error();
  }
  Child& child = *s.child;
  std::string request;
  if (child.address != address) request = channel::Frame("load", address);
  request += channel::Frame("show");
  if (auto sent = channel::Send(child.socket.get(), request); !sent) return sent.error();
  child.address = address;
  s.hiddenEnd.reset();
  s.Wake();
  return Ok();
}

void Host::Hide() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.child) return;
  (void)channel::Send(s.child->socket.get(), channel::Frame("hide"));
  if (!s.hiddenEnd) s.hiddenEnd = SteadyClock::now() + s.options.hiddenLifetime;
  s.Wake();
}

std::optional<std::int64_t> Host::ChildId() const {
  std::lock_guard lock(state_->mu);
  if (!state_->child) return std::nullopt;
  return state_->child->pid;
}

}  // namespace orbika::platform::window
