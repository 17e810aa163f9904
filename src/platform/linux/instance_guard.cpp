#include "platform/instance_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "platform/linux/fd_wait.h"

namespace orbika::platform::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sys::Fd;
using sys::Waiter;

// A later launch waits this long in all for its reply. The running copy gives one launch this long
// to send its arguments, and again to take the reply, so a silent peer holds neither side up.
constexpr auto kHandOverLimit = 5s;
constexpr auto kPeerLimit = 2s;
constexpr auto kRetryPause = 10ms;
// Each message is a 4-byte big-endian length and that many bytes: the arguments as a JSON array of
// strings one way, the reply text the other.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kBacklog = 16;

constexpr std::string_view kHandOver = "hand over to the running copy";

// Nobody listens yet (the running copy is between its lock and listen()), or the connection ended
// without a reply (it is quitting): a launch tries again, and may become the running copy itself.
const Error& ErrNoAnswer() {
  static const Error err = Error::New("no answer");
  return err;
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == name.npos;
}

// Whoever could write to the channel's directory could serve a channel of their own there and be
// handed the arguments, or answer in the running copy's place; so it must be this user's alone.
Status CheckPrivate(const fs::path& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return Error::New(PathText(dir) + ": not a directory");
  if (st.st_uid != ::geteuid()) return Error::New(PathText(dir) + ": owned by another user");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return Error::New(PathText(dir) + ": open to other users");
  return Ok();
}

Result<fs::path> ChannelDirectory(std::string_view name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    const fs::path dir = runtime;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno("runtime directory " + PathText(dir), errno);
    if (auto ok = CheckPrivate(dir, st); !ok) return Error::Wrap("runtime directory", ok.error());
    return dir;
  }
  // A directory of our own in the temporary one. The name is predictable, so one that another user
  // made first, or a symbolic link in its place, is refused rather than used.
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  const fs::path dir = base / (std::string(name) + "-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("create " + PathText(dir), errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::FromErrno("channel directory " + PathText(dir), errno);
  if (auto ok = CheckPrivate(dir, st); !ok) return Error::Wrap("channel directory", ok.error());
  return dir;
}

Result<sockaddr_un> AddressOf(const fs::path& channel) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = channel.native();
  if (text.size() >= sizeof addr.sun_path) return Error::New(PathText(channel) + ": name too long for a socket");
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// True when this process took the lock, false while another holder has it.
Result<bool> TryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Error::FromErrno("lock", errno);
  }
}

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::FromErrno("peer credentials", errno);
  return cred.uid;
}

std::string Frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

Status WriteAll(Waiter& waiter, int fd, std::string_view bytes, std::string_view op) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      if (auto ready = waiter.Wait(op, fd, POLLOUT); !ready) return ready;
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return Error::Wrap(op, ErrNoAnswer());
    } else if (errno != EINTR) {
      return Error::FromErrno(op, errno);
    }
  }
  return Ok();
}

Status ReadExact(Waiter& waiter, int fd, std::span<char> buffer, std::string_view op) {
  while (!buffer.empty()) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      buffer = buffer.subspan(static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return Error::Wrap(op, ErrNoAnswer());
    } else if (errno == EAGAIN) {
      if (auto ready = waiter.Wait(op, fd, POLLIN); !ready) return ready;
    } else if (errno != EINTR) {
      return Error::FromErrno(op, errno);
    }
  }
  return Ok();
}

Result<std::string> ReadFrame(Waiter& waiter, int fd, std::string_view op) {
  std::array<char, 4> head{};
  if (auto s = ReadExact(waiter, fd, head, op); !s) return s.error();
  std::size_t n = 0;
  for (const char byte : head) n = n << 8 | static_cast<unsigned char>(byte);
  if (n > kMaxMessage) return Error::New(std::string(op) + ": message too long");
  std::string body(n, '\0');
  if (auto s = ReadExact(waiter, fd, body, op); !s) return s.error();
  return body;
}

Result<Fd> Listen(const sockaddr_un& addr, const fs::path& channel) {
  const std::string op = "listen " + PathText(channel);
  // Only the holder of the lock gets here, so a socket already there was left by a holder that died.
  if (::unlink(channel.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(op, errno);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::FromErrno(op, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Error::FromErrno(op, errno);
  if (::listen(fd.get(), kBacklog) != 0) return Error::FromErrno(op, errno);
  return fd;
}

Result<std::string> HandOver(const Context& ctx, const sockaddr_un& addr, std::string_view request) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::FromErrno(kHandOver, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog (EAGAIN) clears as the running copy answers.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Error::Wrap(kHandOver, ErrNoAnswer());
    return Error::FromErrno(kHandOver, errno);
  }
  // The listener's credentials date from its listen(); the arguments go to this user's processes only.
  auto uid = PeerUid(fd.get());
  if (!uid) return Error::Wrap(kHandOver, uid.error());
  if (*uid != ::geteuid()) return Error::Wrap(kHandOver, ErrForeignPeer());
  Waiter waiter(ctx);
  if (auto sent = WriteAll(waiter, fd.get(), request, kHandOver); !sent) return sent.error();
  return ReadFrame(waiter, fd.get(), kHandOver);
}

// One later launch: its arguments in, the handler's reply out, each within its own limit.
void AnswerOne(const Context& serving, int fd, const Handler& handler) {
  // Another user's process may reach the socket (root can); it is not ours to answer.
  if (auto uid = PeerUid(fd); !uid || *uid != ::geteuid()) return;
  std::vector<std::string> args;
  {
    auto [limited, cancel] = WithTimeout(serving, kPeerLimit);
    Waiter waiter(limited);
    auto request = ReadFrame(waiter, fd, "read launch");
    if (!request) return;
    auto list = json::Parse(*request);
    if (!list || !list->is_array() || !json::Read(*list, args)) return;
  }
  const std::string reply = handler(std::move(args));
  auto [limited, cancel] = WithTimeout(serving, kPeerLimit);
  Waiter waiter(limited);
  (void)WriteAll(waiter, fd, Frame(reply), "answer launch");
}

void AnswerLaunches(const Context& serving, int listener, const Handler& handler) {
  Waiter waiter(serving);
  while (waiter.Wait("accept", listener, POLLIN)) {
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn.get() >= 0) {
      AnswerOne(serving, conn.get(), handler);
    } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      // Out of descriptors, say: the launch stays queued; look again shortly rather than spin.
      serving.WaitFor(kRetryPause);
    }
  }
}

// Where a launch of `name` finds the running copy, and the message that hands it `args`.
struct Channel {
  fs::path lockPath;
  fs::path socketPath;
  sockaddr_un addr;
  std::string request;
};

Result<Channel> ChannelOf(std::string_view name, std::span<const std::string> args) {
  if (!IsPlainName(name)) return Error::New("second-launch guard: invalid program name");
  json::Json list = json::Json::array();
  for (const auto& arg : args) list.push_back(arg);
  const std::string body = json::Dump(list);
  if (body.size() > kMaxMessage) return Error::New(std::string(kHandOver) + ": arguments too long");

  auto dir = ChannelDirectory(name);
  if (!dir) return dir.error();
  Channel channel{.lockPath = *dir / (std::string(name) + ".lock"),
                  .socketPath = *dir / (std::string(name) + ".sock"),
                  .request = Frame(body)};
  auto addr = AddressOf(channel.socketPath);
  if (!addr) return addr.error();
  channel.addr = *addr;
  return channel;
}

}  // namespace

Guard::~Guard() {
  stop_();
  if (thread_.joinable()) thread_.join();
  // The name goes while the lock is still held: after that a new running copy may bind it.
  ::unlink(channel_.c_str());
  ::close(static_cast<int>(listener_));
  ::close(static_cast<int>(lock_));
}

void Guard::Serve(Handler handler) {
  thread_ = std::jthread(
      [this, handler = std::move(handler)] { AnswerLaunches(serving_, static_cast<int>(listener_), handler); });
}

Result<Claim> ClaimOrHandOver(const Context& ctx, std::string_view name, std::span<const std::string> args) {
  auto channel = ChannelOf(name, args);
  if (!channel) return channel.error();
  Fd lock(::open(channel->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return Error::FromErrno("open " + PathText(channel->lockPath), errno);

  // The lock settles who runs, so two launches at one moment never both do; the socket only carries.
  auto [limited, cancel] = WithTimeout(ctx, kHandOverLimit);
  for (;;) {
    auto locked = TryLock(lock.get());
    if (!locked) return Error::Wrap(PathText(channel->lockPath), locked.error());
    if (*locked) {
      auto listener = Listen(channel->addr, channel->socketPath);
      if (!listener) return listener.error();
      return Claim{.guard = std::unique_ptr<Guard>(
                       new Guard(lock.release(), listener->release(), channel->socketPath.native()))};
    }
    auto reply = HandOver(limited, channel->addr, channel->request);
    if (reply) return Claim{.reply = std::move(*reply)};
    if (!reply.error().Is(ErrNoAnswer())) return reply.error();
    if (limited.WaitFor(kRetryPause)) return sys::Ended(kHandOver, limited.Err().value_or(ErrCanceled()));
  }
}

Result<std::string> Ask(const Context& ctx, std::string_view name, std::span<const std::string> args) {
  auto channel = ChannelOf(name, args);
  if (!channel) return channel.error();
  auto [limited, cancel] = WithTimeout(ctx, kHandOverLimit);
  auto reply = HandOver(limited, channel->addr, channel->request);
  if (!reply && reply.error().Is(ErrNoAnswer())) return Error::Wrap("ask the running copy", ErrNotRunning());
  return reply;
}

}  // namespace orbika::platform::instance
