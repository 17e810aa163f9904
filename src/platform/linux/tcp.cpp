/*
 * Makes, accepts and uses TCP connections over non-blocking sockets: each operation tries its
 * system call first and turns to a Waiter only when the kernel would block, then tries again. A
 * host goes through GetAddrInfo and Addresses to become a non-empty list of endpoints; Connect
 * tries them in order, while Listen takes the first. A new descriptor sits in an Fd until the last
 * step that can fail, then is released to a TcpStream or TcpListener, which closes it. For a
 * graceful end, the stream can wait for its sent data, shut down its writing side and drain what
 * the peer still sends.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/fd_wait.h"

namespace orbika::platform {

namespace {

using namespace std::chrono_literals;
using deadline::AttemptLimit;
using sys::Clock;
using sys::Earliest;
using sys::Ended;
using sys::Fd;
using sys::TimePoint;
using sys::Waiter;

std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Ports are stored in network byte order. Anything that is not IPv6 is read as IPv4, which holds
// because GetAddrInfo keeps only these two families.
std::uint16_t PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

std::string AddressText(const sockaddr_storage& addr) {
  // INET6_ADDRSTRLEN fits the longest address of either family with its terminator.
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, host, sizeof host);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, host, sizeof host);
  }
  return JoinHostPort(host, PortOf(addr));
}

struct Endpoint {
  sockaddr_storage addr{};
  // The size of the address actually held, not of the storage around it; connect() and bind() are
  // given this.
  socklen_t len = 0;
};

// What getaddrinfo() answered, with its error codes kept apart so that a caller can tell "this is
// a name" from a real failure.
struct Answer {
  int rc = 0;
  // Only meaningful when rc is EAI_SYSTEM. errno belongs to a thread, and Resolve may run the
  // lookup on another one, so the value has to travel with the answer.
  int sysErr = 0;
  std::vector<Endpoint> endpoints;
};

Answer GetAddrInfo(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo() would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The port is always passed as digits, so no service name needs looking up.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  Answer answer;
  answer.rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  answer.sysErr = errno;
  if (answer.rc != 0) return answer;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The length check keeps the copy below within Endpoint's storage.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Endpoint& ep = answer.endpoints.emplace_back();
    std::copy_n(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen, reinterpret_cast<char*>(&ep.addr));
    ep.len = ai->ai_addrlen;
  }
  ::freeaddrinfo(list);
  return answer;
}

// Turns an answer into either an error or a list with at least one endpoint. Listen and Connect
// rely on that: one takes front(), the other dereferences its first error after the loop.
Result<std::vector<Endpoint>> Addresses(std::string_view op, Answer answer) {
  if (answer.rc == EAI_SYSTEM) return Error::FromErrno(op, answer.sysErr);
  if (answer.rc != 0) {
    std::string message = ::gai_strerror(answer.rc);
    // The resolver's text follows a prefix, so "Name or service not known" continues it in lower
    // case.
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return Error::New(std::string(op) + ": " + message);
  }
  if (answer.endpoints.empty()) return Error::New(std::string(op) + ": no address");
  return std::move(answer.endpoints);
}

Result<std::vector<Endpoint>> Resolve(const Context& ctx, const std::string& host, std::uint16_t port,
                                      std::optional<TimePoint> limit) {
  const std::string op = "lookup " + host;
  Answer numeric = GetAddrInfo(host, port, AI_NUMERICHOST);
  if (numeric.rc != EAI_NONAME) return Addresses(op, std::move(numeric));

  // getaddrinfo() cannot be interrupted.
  auto answer = deadline::OnOwnThread(ctx, limit, op, [host, port] { return GetAddrInfo(host, port, 0); });
  if (!answer) return answer.error();
  return Addresses(op, std::move(*answer));
}

// One attempt at one address. The socket stays non-blocking, as every later wait expects.
Result<Fd> ConnectOne(Waiter& waiter, const Endpoint& ep, std::optional<TimePoint> limit) {
  const std::string op = "connect " + AddressText(ep.addr);
  Fd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return Error::FromErrno(op, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return fd;
  // After EINTR the connection goes on in the background, just as after EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return Error::FromErrno(op, errno);
  // The socket turns writable when the attempt ends, whether it succeeded or failed; SO_ERROR
  // below tells which, for instance ECONNREFUSED.
  if (auto ready = waiter.Wait(op, fd.get(), POLLOUT, limit); !ready) return ready.error();
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return Error::FromErrno(op, soErr);
  return fd;
}

}  // namespace

TcpStream::TcpStream(std::intptr_t handle, std::string peer) : handle_(handle), peer_(std::move(peer)) {}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
TcpStream::TcpStream(TcpStream&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), peer_(std::move(other.peer_)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak; the
    // self-assignment check keeps this from closing the very socket being kept.
    Close();
    handle_ = std::exchange(other.handle_, -1);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

TcpStream::~TcpStream() { Close(); }

void TcpStream::Close() {
  // The handle becomes -1 before the close, so a repeated Close() cannot hit a descriptor number
  // that has since been reused.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<TcpStream> TcpStream::Connect(const Context& ctx, std::string_view host, std::uint16_t port,
                                     std::chrono::milliseconds connectTimeout) {
  const std::string name(host);
  if (name.empty()) return Error::New("connect :" + std::to_string(port) + ": missing host");
  if (auto err = ctx.Err()) return Ended("connect " + JoinHostPort(name, port), *err);
  // One limit for the lookup and all attempts together. A timeout of zero or less sets none,
  // leaving only the context.
  std::optional<TimePoint> until;
  if (connectTimeout > 0ms) until = Clock::now() + connectTimeout;

  auto endpoints = Resolve(ctx, name, port, until);
  if (!endpoints) return endpoints.error();
  Waiter waiter(ctx);
  std::optional<Error> first;
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const Endpoint& ep = (*endpoints)[i];
    // The count covers the addresses not yet tried, this one included: with three endpoints it is
    // 3, then 2, then 1.
    auto fd = ConnectOne(waiter, ep, AttemptLimit(Earliest(until, ctx.Deadline()), endpoints->size() - i));
    if (fd) return TcpStream(fd->release(), AddressText(ep.addr));
    if (ctx.Done()) return fd.error();
    // If every attempt fails, the caller sees the error of the address the resolver put first.
    if (!first) first = fd.error();
    if (until && Clock::now() >= *until) break;
  }
  return *first;
}

// Success means the kernel has taken all the bytes, not that the peer has them; WaitSent covers
// that. After an error, part of the bytes may already have gone out.
Status TcpStream::WriteAll(const Context& ctx, std::string_view bytes) {
  const std::string op = "write " + peer_;
  if (auto err = ctx.Err()) return Ended(op, *err);
  const int fd = static_cast<int>(handle_);
  Waiter waiter(ctx);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(op, errno);
    if (auto ready = waiter.Wait(op, fd, POLLOUT); !ready) return ready;
  }
  return Ok();
}

Result<std::size_t> TcpStream::Read(const Context& ctx, std::span<char> buffer) {
  // Returned before the socket is touched, so a result of 0 means the end of the stream only when
  // the buffer had room.
  if (buffer.empty()) return std::size_t{0};
  const std::string op = "read " + peer_;
  if (auto err = ctx.Err()) return Ended(op, *err);
  const int fd = static_cast<int>(handle_);
  Waiter waiter(ctx);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(op, errno);
    if (auto ready = waiter.Wait(op, fd, POLLIN); !ready) return ready.error();
  }
}

Status TcpStream::WaitSent(const Context& ctx) {
  const std::string op = "write " + peer_;
  const int fd = static_cast<int>(handle_);
  Waiter waiter(ctx);
  // The kernel tells no one when the queue empties, so it is looked at again and again, more
  // rarely as the wait goes on.
  auto pause = 1ms;
  for (;;) {
    int queued = 0;
    // SIOCOUTQ counts bytes the peer's TCP has not acknowledged, sent or not. Zero therefore says
    // that they reached its kernel, not that its program read them.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return Error::FromErrno(op, errno);
    if (queued == 0) return Ok();
    // No events asked for: only an error or a hang-up ends the wait before the pause does.
    auto woke = waiter.Wait(op, fd, 0, Clock::now() + pause);
    // A time-out is normally just the pause running out, so the loop looks again; with the context
    // done, it ends the wait.
    if (!woke && (ctx.Done() || !woke.error().Is(ErrTimeout()))) return woke;
    if (woke) {
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      // A hang-up may leave no socket error behind; EPIPE then stands in, so that this path never
      // reports error number 0.
      return Error::FromErrno(op, soErr != 0 ? soErr : EPIPE);
    }
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    pause = std::min(pause * 2, 50ms);
  }
}

Status TcpStream::SetNoDelay() {
  const int on = 1;
  if (::setsockopt(static_cast<int>(handle_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return Error::FromErrno("setsockopt " + peer_, errno);
  }
  return Ok();
}

// Ends only the sending direction, after the data already queued; Read and DrainUntilClosed still
// work.
Status TcpStream::ShutdownWrite() {
  if (::shutdown(static_cast<int>(handle_), SHUT_WR) != 0) return Error::FromErrno("shutdown " + peer_, errno);
  return Ok();
}

// Closing a socket with unread input makes Linux reset the connection, which can cost the peer
// data it has not read yet. Reading the input away first avoids that.
Status TcpStream::DrainUntilClosed(const Context& ctx, std::chrono::milliseconds quietTime) {
  const std::string op = "drain " + peer_;
  if (auto err = ctx.Err()) return Ended(op, *err);
  const int fd = static_cast<int>(handle_);
  Waiter waiter(ctx);
  char discard[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, discard, sizeof discard, 0);
    if (n == 0) return Ok();
    if (n > 0 || errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(op, errno);
    // The quiet time starts anew after each burst, so a peer that keeps sending prolongs the drain
    // beyond quietTime.
    auto ready = waiter.Wait(op, fd, POLLIN, Clock::now() + quietTime);
    // The quiet time passing is the other way to finish; the context's deadline is not.
    if (!ready) return ready.error().Is(ErrTimeout()) && !ctx.Done() ? Ok() : ready;
  }
}

TcpListener::TcpListener(std::intptr_t handle, std::string address, std::uint16_t port)
    : handle_(handle), address_(std::move(address)), port_(port) {}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), address_(std::move(other.address_)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() { Close(); }

void TcpListener::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<TcpListener> TcpListener::Listen(std::string_view host, std::uint16_t port) {
  const std::string name(host);
  const std::string op = "listen " + JoinHostPort(name, port);
  Answer answer = GetAddrInfo(name, port, AI_NUMERICHOST | AI_PASSIVE);
  if (answer.rc == EAI_NONAME) return Error::New(op + ": not a numeric address");
  auto endpoints = Addresses(op, std::move(answer));
  if (!endpoints) return endpoints.error();
  const Endpoint& ep = endpoints->front();

  Fd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return Error::FromErrno(op, errno);
  // A restarted listener takes its port back although old connections linger in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Error::FromErrno(op, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) return Error::FromErrno(op, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error::FromErrno(op, errno);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // With port 0 the kernel picks a free port at bind(), so the address and port kept are read back
  // from the socket.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return Error::FromErrno(op, errno);
  return TcpListener(fd.release(), AddressText(bound), PortOf(bound));
}

// Accepted connections inherit this size, so it should be set before they arrive; Linux doubles
// the value for its own bookkeeping.
Status TcpListener::SetReceiveBuffer(int bytes) {
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Error::FromErrno("setsockopt " + address_, errno);
  }
  return Ok();
}

Result<TcpStream> TcpListener::Accept(const Context& ctx) {
  const std::string op = "accept " + address_;
  if (auto err = ctx.Err()) return Ended(op, *err);
  const int fd = static_cast<int>(handle_);
  Waiter waiter(ctx);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are given again.
    const int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) return TcpStream(conn, AddressText(peer));
    // A connection reset while it waited in the queue is gone; the next one may be fine.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(op, errno);
    if (auto ready = waiter.Wait(op, fd, POLLIN); !ready) return ready.error();
  }
}

// The kernel silently caps the length at net.core.somaxconn.
Status TcpListener::SetBacklog(int backlog) {
  // Linux takes a second listen() on a listening socket as a new queue length.
  if (::listen(static_cast<int>(handle_), backlog) != 0) return Error::FromErrno("listen " + address_, errno);
  return Ok();
}

}  // namespace orbika::platform
