/*
 * Puts calls that block until a deadline or cancellation on top of non-blocking Winsock sockets.
 * Connecting turns a host into endpoints and tries them one after another until a socket connects
 * and becomes a TcpStream; a TcpListener is bound to one numeric address and yields further
 * streams. Reading, writing, draining and accepting each build a Waiter for their own duration,
 * try the socket call first and wait only after WSAEWOULDBLOCK, then try again. Connect and Listen
 * start Winsock before anything else. A handle of -1 marks a moved-from or closed object.
 */
#include "platform/tcp.h"

// SIO_TCP_INFO, for WaitSent, came with Windows 10 1703.
#define NTDDI_VERSION NTDDI_WIN10_RS2
// The order of the system's headers matters.
// clang-format off
#include <sdkddkver.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/deadline.h"
#include "platform/windows/socket.h"
#include "platform/windows/wide.h"

namespace orbika::platform {
namespace {

using namespace std::chrono_literals;
using deadline::AttemptLimit;
using deadline::Clock;
using deadline::Earliest;
using deadline::Ended;
using deadline::TimePoint;
using win::SocketError;

// Wine at times never signals a connection that arrives while the listener waits; looking again
// this often keeps such a connection from waiting for the next one to come.
constexpr auto kAcceptRecheck = 1s;

SOCKET S(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Owns a socket until it is released, so every early return closes it.
class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  // Leaves INVALID_SOCKET behind, so the destructor closes nothing and the caller becomes the
  // owner.
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

// Owns an event handle.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  // The event is manual-reset and starts unset. Once cancellation has set it, it stays set, so a
  // later wait on it ends at once too.
  bool Create() {
    h_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return h_ != nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Waits for a socket's network events with WSAEventSelect, which also makes the socket
// non-blocking; cancellation sets a second event waited on alongside, so a blocked call ends at once.
class Waiter {
 public:
  explicit Waiter(const Context& ctx) : ctx_(ctx) {}

  // Associates `s` with the wait; after this the socket never blocks.
  Status Arm(std::string_view op, SOCKET s) {
    if (!net_.Create() || !wake_.Create()) return win::FromWin32(op, ::GetLastError());
    // A socket has one event association, and a new one replaces the last, so only one operation
    // at a time may wait on a socket. Conditions that already hold, such as unread data, are
    // recorded again for the new event.
    if (::WSAEventSelect(s, net_.get(), FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE | FD_ACCEPT) != 0) {
      return SocketError(op, ::WSAGetLastError());
    }
    // Registered only once the event exists; the callback keeps its own copy of the handle.
    registration_ = ctx_.OnCancel([h = wake_.get()] { ::SetEvent(h); });
    return Ok();
  }

  // Ok with the events that happened once one of `events` (or a close) did; else the time-out at the
  // earlier of `limit` and the context's deadline, or the cancellation.
  Result<WSANETWORKEVENTS> Wait(std::string_view op, SOCKET s, long events,
                                std::optional<TimePoint> limit = std::nullopt) {
    // Fixed once, before the loop, so events nobody asked for cannot stretch the wait.
    const auto until = Earliest(limit, ctx_.Deadline());
    for (;;) {
      DWORD timeoutMs = INFINITE;
      if (until) {
        // Rounded up, so a remaining 0.4 ms waits 1 ms instead of counting as over; 0.4 ms past
        // the end rounds to 0 and times out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        if (left <= 0ms) return Error::Wrap(op, ErrTimeout());
        // INFINITE is the largest DWORD, so a distant deadline is capped one below it. If the
        // capped wait runs out early, the loop measures the rest and waits again.
        timeoutMs = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1));
      }
      // When both events are set, the lower index is reported, so cancellation wins over network
      // activity.
      const HANDLE handles[2] = {wake_.get(), net_.get()};
      const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
      if (woke == WAIT_OBJECT_0) return Ended(op, ctx_.Err().value_or(ErrCanceled()));
      if (woke == WAIT_FAILED) return win::FromWin32(op, ::GetLastError());
      if (woke == WAIT_TIMEOUT) continue;
      WSANETWORKEVENTS happened{};
      // This fetches the recorded events, clears them and resets the event in one step. With a
      // manual-reset event, leaving it set would make the loop spin.
      if (::WSAEnumNetworkEvents(s, net_.get(), &happened) != 0) return SocketError(op, ::WSAGetLastError());
      // FD_CLOSE gets through even when it was not asked for, so callers must expect a result
      // without their own event in it. Other unrequested events are dropped here.
      if ((happened.lNetworkEvents & (events | FD_CLOSE)) != 0) return happened;
    }
  }

 private:
  const Context& ctx_;
  Event net_;
  Event wake_;
  Context::Registration registration_;  // after wake_, so it is removed before the event closes
};

// The static's initializer runs once even when several threads arrive together. A failed start is
// not reported here; the Winsock calls that follow return the error.
void Startup() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// Only an IPv6 literal has a colon in the host, and it needs brackets to set the port apart: "::1"
// and 443 give "[::1]:443", while "localhost" gives "localhost:443".
std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::uint16_t PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// The buffer fits the longest text of either family. An IPv6 scope is not part of the text.
std::string AddressText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, host, sizeof host);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, host, sizeof host);
  }
  return JoinHostPort(host, PortOf(addr));
}

// Storage large enough for either family, with the length that connect and bind need for the
// address actually held.
struct Endpoint {
  sockaddr_storage addr{};
  int len = 0;
};

// Keeps the raw result code, so that callers can tell "not a numeric address" from other failures
// before it becomes an Error.
struct Answer {
  int rc = 0;
  std::vector<Endpoint> endpoints;
};

Answer GetAddrInfo(const std::string& host, std::uint16_t port, int flags) {
  addrinfoW hints{};
  // Both families are asked for, and the stream hint keeps an address from coming back once per
  // socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is always digits, so it is never looked up as a service name.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfoW* list = nullptr;
  Answer answer;
  answer.rc = ::GetAddrInfoW(win::Wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &list);
  // A failed call allocates no list, so there is nothing to free.
  if (answer.rc != 0) return answer;
  for (const addrinfoW* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The length check keeps the copy below within the endpoint's storage.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Endpoint& ep = answer.endpoints.emplace_back();
    std::copy_n(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen, reinterpret_cast<char*>(&ep.addr));
    ep.len = static_cast<int>(ai->ai_addrlen);
  }
  ::FreeAddrInfoW(list);
  return answer;
}

Result<std::vector<Endpoint>> Addresses(std::string_view op, Answer answer) {
  if (answer.rc == WSAHOST_NOT_FOUND || answer.rc == WSANO_DATA) {
    return Error::New(std::string(op) + ": no such host");
  }
  if (answer.rc != 0) return SocketError(op, answer.rc);
  // Success therefore means at least one endpoint; Connect and Listen both rely on that.
  if (answer.endpoints.empty()) return Error::New(std::string(op) + ": no address");
  // The explicit move is needed because a member of a parameter is not moved implicitly on return.
  return std::move(answer.endpoints);
}

// Tries the host as a numeric address first, on the caller's thread and without asking a name
// server. Only the three codes that can mean "not a number" lead on to a real lookup; a numeric
// success or any other failure is final.
Result<std::vector<Endpoint>> Resolve(const Context& ctx, const std::string& host, std::uint16_t port,
                                      std::optional<TimePoint> limit) {
  const std::string op = "lookup " + host;
  Answer numeric = GetAddrInfo(host, port, AI_NUMERICHOST);
  if (numeric.rc != WSAHOST_NOT_FOUND && numeric.rc != WSANO_DATA && numeric.rc != WSAEINVAL) {
    return Addresses(op, std::move(numeric));
  }

  // A lookup cannot be interrupted.
  auto answer = deadline::OnOwnThread(ctx, limit, op, [host, port] { return GetAddrInfo(host, port, 0); });
  if (!answer) return answer.error();
  return Addresses(op, std::move(*answer));
}

// One attempt at one address; the socket is left non-blocking, as every later wait expects.
Result<SOCKET> ConnectOne(const Context& ctx, const Endpoint& ep, std::optional<TimePoint> limit) {
  const std::string op = "connect " + AddressText(ep.addr);
  Socket s(::WSASocketW(ep.addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return SocketError(op, ::WSAGetLastError());
  Waiter waiter(ctx);
  // Armed before connecting, so that connect returns at once and its FD_CONNECT cannot be missed.
  if (auto armed = waiter.Arm(op, s.get()); !armed) return armed.error();
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return s.release();
  if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) return SocketError(op, err);
  for (;;) {
    auto happened = waiter.Wait(op, s.get(), FD_CONNECT, limit);
    if (!happened) return happened.error();
    // A close alone also ends the wait but says nothing about the connect's outcome.
    if ((happened->lNetworkEvents & FD_CONNECT) == 0) continue;
    // The result of a connect finished in the background comes with the event, not from
    // WSAGetLastError.
    if (const int err = happened->iErrorCode[FD_CONNECT_BIT]; err != 0) return SocketError(op, err);
    return s.release();
  }
}

}  // namespace

TcpStream::TcpStream(std::intptr_t handle, std::string peer) : handle_(handle), peer_(std::move(peer)) {}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), peer_(std::move(other.peer_)) {}

// Closes the socket held so far before taking the other's. Without the self-check, assigning a
// stream to itself would close the very socket it is to keep.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

TcpStream::~TcpStream() { Close(); }

// The handle becomes -1 as it is closed, so a second call, or the destructor after it, does
// nothing.
void TcpStream::Close() {
  if (handle_ >= 0) ::closesocket(S(std::exchange(handle_, -1)));
}

Result<TcpStream> TcpStream::Connect(const Context& ctx, std::string_view host, std::uint16_t port,
                                     std::chrono::milliseconds connectTimeout) {
  Startup();
  const std::string name(host);
  if (name.empty()) return Error::New("connect :" + std::to_string(port) + ": missing host");
  if (auto err = ctx.Err()) return Ended("connect " + JoinHostPort(name, port), *err);
  std::optional<TimePoint> until;
  // One budget for the lookup and all attempts together. Zero or a negative value sets no limit
  // here, leaving only the context's deadline.
  if (connectTimeout > 0ms) until = Clock::now() + connectTimeout;

  auto endpoints = Resolve(ctx, name, port, until);
  if (!endpoints) return endpoints.error();
  std::optional<Error> first;
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const Endpoint& ep = (*endpoints)[i];
    // The count is of addresses still to try, this one included: with three addresses it is 3,
    // then 2, then 1, and never 0.
    auto s = ConnectOne(ctx, ep, AttemptLimit(Earliest(until, ctx.Deadline()), endpoints->size() - i));
    if (s) return TcpStream(static_cast<std::intptr_t>(*s), AddressText(ep.addr));
    // Once the context has ended, further attempts would end the same way, so this error is
    // returned rather than the first one.
    if (ctx.Done()) return s.error();
    if (!first) first = s.error();
    if (until && Clock::now() >= *until) break;
  }
  // Always set here: the list is not empty, and each failed attempt fills it before the loop can
  // end.
  return *first;
}

// Ok means that Winsock has taken all the bytes, not that the peer has them; WaitSent waits for
// that. After an error, part of the bytes may already have gone out.
Status TcpStream::WriteAll(const Context& ctx, std::string_view bytes) {
  const std::string op = "write " + peer_;
  if (auto err = ctx.Err()) return Ended(op, *err);
  const SOCKET s = S(handle_);
  Waiter waiter(ctx);
  if (auto armed = waiter.Arm(op, s); !armed) return armed;
  while (!bytes.empty()) {
    // send takes an int length. A view of 3221225472 bytes is offered as 2147483647 first and, if
    // all of that is taken, 1073741825 next.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int n = ::send(s, bytes.data(), chunk, 0);
    if (n >= 0) {
      // send may take less than it was offered; the rest goes round again.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) return SocketError(op, err);
    // FD_WRITE is signaled anew only after a send has failed with WSAEWOULDBLOCK, which is why
    // sending comes before waiting. One recorded when arming may end the first wait early; the
    // send is then simply tried again.
    if (auto ready = waiter.Wait(op, s, FD_WRITE); !ready) return ready.error();
  }
  return Ok();
}

// Returns as soon as some bytes are there, not when the buffer is full. Zero means the peer has
// finished sending, but an empty buffer gives zero as well, so a caller looking for the end must
// offer room.
Result<std::size_t> TcpStream::Read(const Context& ctx, std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  const std::string op = "read " + peer_;
  if (auto err = ctx.Err()) return Ended(op, *err);
  const SOCKET s = S(handle_);
  Waiter waiter(ctx);
  if (auto armed = waiter.Arm(op, s); !armed) return armed.error();
  for (;;) {
    const int n = ::recv(s, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) return SocketError(op, err);
    if (auto ready = waiter.Wait(op, s, FD_READ); !ready) return ready.error();
  }
}

// Polls the connection's count of unacknowledged bytes until it reaches zero, the connection
// closes or the context ends. Ok is also the answer where the system cannot supply the count.
Status TcpStream::WaitSent(const Context& ctx) {
  const std::string op = "write " + peer_;
  const SOCKET s = S(handle_);
  Waiter waiter(ctx);
  if (auto armed = waiter.Arm(op, s); !armed) return armed;
  // Windows tells no one when the peer has acknowledged everything, so the bytes in flight are
  // looked at again and again, more rarely as the wait goes on.
  auto pause = 1ms;
  for (;;) {
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD size = 0;
    // A system without the query (Windows before 1703, Wine 8) cannot tell; the bytes are queued.
    if (::WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &size, nullptr, nullptr) != 0) {
      return Ok();
    }
    if (info.BytesInFlight == 0) return Ok();
    // With no events asked for, only a close, a cancellation or the end of the pause gets through;
    // arriving data does not.
    auto woke = waiter.Wait(op, s, 0, Clock::now() + pause);
    // A time-out is normally just the end of the pause. It ends the call only if the context is
    // done as well.
    if (!woke && (ctx.Done() || !woke.error().Is(ErrTimeout()))) return woke.error();
    // A close while bytes are still in flight counts as a failure, even an orderly one that
    // carries no error code.
    if (woke && (woke->lNetworkEvents & FD_CLOSE) != 0) {
      const int err = woke->iErrorCode[FD_CLOSE_BIT];
      return SocketError(op, err != 0 ? err : WSAECONNRESET);
    }
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: quick for a near peer, cheap for a slow
    // one.
    pause = std::min(pause * 2, 50ms);
  }
}

// Turns off Nagle's algorithm, so a small write does not wait for the acknowledgment of earlier
// ones.
Status TcpStream::SetNoDelay() {
  const BOOL on = TRUE;
  if (::setsockopt(S(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return SocketError("setsockopt " + peer_, ::WSAGetLastError());
  }
  return Ok();
}

// Ends only the sending direction: the peer sees the end of the stream after the bytes already
// queued, and this side can still read.
Status TcpStream::ShutdownWrite() {
  if (::shutdown(S(handle_), SD_SEND) != 0) return SocketError("shutdown " + peer_, ::WSAGetLastError());
  return Ok();
}

// Reads and discards until the peer closes or stays silent for the quiet time. Closing a socket
// with unread data makes Windows reset the connection, which can cost the peer the last bytes sent
// to it.
Status TcpStream::DrainUntilClosed(const Context& ctx, std::chrono::milliseconds quietTime) {
  const std::string op = "drain " + peer_;
  if (auto err = ctx.Err()) return Ended(op, *err);
  const SOCKET s = S(handle_);
  Waiter waiter(ctx);
  if (auto armed = waiter.Arm(op, s); !armed) return armed;
  char discard[4096];
  for (;;) {
    const int n = ::recv(s, discard, sizeof discard, 0);
    if (n == 0) return Ok();
    if (n > 0) continue;
    if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) return SocketError(op, err);
    // The quiet time starts afresh with each wait: with 200 ms, bytes arriving after 150 ms move
    // the end to about 350 ms.
    auto ready = waiter.Wait(op, s, FD_READ, Clock::now() + quietTime);
    // The quiet time passing is the other way to finish; the context's deadline is not.
    if (!ready) return ready.error().Is(ErrTimeout()) && !ctx.Done() ? Ok() : Status(ready.error());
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
  if (handle_ >= 0) ::closesocket(S(std::exchange(handle_, -1)));
}

// Accepts only a numeric address and never looks up a name. With port 0 the system picks a free
// port.
Result<TcpListener> TcpListener::Listen(std::string_view host, std::uint16_t port) {
  Startup();
  const std::string name(host);
  const std::string op = "listen " + JoinHostPort(name, port);
  Answer answer = GetAddrInfo(name, port, AI_NUMERICHOST | AI_PASSIVE);
  if (answer.rc == WSAHOST_NOT_FOUND || answer.rc == WSANO_DATA || answer.rc == WSAEINVAL) {
    return Error::New(op + ": not a numeric address");
  }
  auto endpoints = Addresses(op, std::move(answer));
  if (!endpoints) return endpoints.error();
  // Only the first endpoint is bound.
  const Endpoint& ep = endpoints->front();

  Socket s(::WSASocketW(ep.addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return SocketError(op, ::WSAGetLastError());
  // No other program may take the port over while it is ours; Windows' SO_REUSEADDR would allow it,
  // and its TIME_WAIT never keeps a listener from its port anyway.
  const BOOL on = TRUE;
  // Has to come before bind, which is where the option takes effect.
  if (::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return SocketError(op, ::WSAGetLastError());
  }
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    return SocketError(op, ::WSAGetLastError());
  }
  // The socket still blocks at this point; the Waiter in Accept makes it non-blocking.
  if (::listen(s.get(), SOMAXCONN) != 0) return SocketError(op, ::WSAGetLastError());
  sockaddr_storage bound{};
  int len = sizeof bound;
  // Asks for the address actually bound, so the listener reports the real port even when 0 was
  // requested.
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return SocketError(op, ::WSAGetLastError());
  }
  return TcpListener(static_cast<std::intptr_t>(s.release()), AddressText(bound), PortOf(bound));
}

// Accepted sockets take over the listener's options, so this affects connections accepted later.
Status TcpListener::SetReceiveBuffer(int bytes) {
  if (::setsockopt(S(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0) {
    return SocketError("setsockopt " + address_, ::WSAGetLastError());
  }
  return Ok();
}

Result<TcpStream> TcpListener::Accept(const Context& ctx) {
  const std::string op = "accept " + address_;
  if (auto err = ctx.Err()) return Ended(op, *err);
  const SOCKET s = S(handle_);
  Waiter waiter(ctx);
  if (auto armed = waiter.Arm(op, s); !armed) return armed.error();
  for (;;) {
    // Set up again on each pass, because accept overwrites the length.
    sockaddr_storage peer{};
    int len = sizeof peer;
    const SOCKET conn = ::accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
    if (conn != INVALID_SOCKET) {
      // An accepted socket inherits the listener's event association; it starts without one.
      ::WSAEventSelect(conn, nullptr, 0);
      return TcpStream(static_cast<std::intptr_t>(conn), AddressText(peer));
    }
    const int err = ::WSAGetLastError();
    // A connection reset while it waited in the queue is gone; the next one may be fine.
    if (err == WSAECONNRESET) continue;
    if (err != WSAEWOULDBLOCK) return SocketError(op, err);
    auto ready = waiter.Wait(op, s, FD_ACCEPT, Clock::now() + kAcceptRecheck);
    // A time-out with the context still alive is only the recheck coming due, so accept is tried
    // again; anything else ends the call.
    if (!ready && (ctx.Done() || !ready.error().Is(ErrTimeout()))) return ready.error();
  }
}

// Checks the value but changes nothing on the socket.
Status TcpListener::SetBacklog(int backlog) {
  // Winsock keeps the first listen()'s queue length, which asked for the system's most already.
  if (backlog <= 0) return Error::New("listen " + address_ + ": invalid backlog");
  return Ok();
}

}  // namespace orbika::platform
