#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace orbika::platform {

// Ends every operation whose time ran out: the Context's deadline, the connect limit or a quiet time,
// wrapped as "<operation> <address>: i/o timeout".
const Error& ErrTimeout();

// Cancellation ends any call with "<operation> <address>: context canceled" (ErrCanceled() inside).
// A Context whose deadline has passed ends it with ErrTimeout() instead.

// A connected TCP socket, closed when destroyed.
class TcpStream {
 public:
  // Resolves `host` (a name or an address without brackets), then tries each of its addresses in
  // turn until one connects. `connectTimeout` limits resolving and connecting together; zero leaves
  // only the Context's deadline. On failure, the first address's error, or the time-out.
  static Result<TcpStream> Connect(const Context& ctx, std::string_view host, std::uint16_t port,
                                   std::chrono::milliseconds connectTimeout);

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Writes every byte or fails; a peer that went away is an error, never a signal.
  Status WriteAll(const Context& ctx, std::string_view bytes);
  Status WriteAll(const Context& ctx, std::span<const unsigned char> bytes) {
    return WriteAll(ctx, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Waits for data and returns how many bytes it put into `buffer`; 0 when the peer closed its side
  // (or the buffer is empty).
  Result<std::size_t> Read(const Context& ctx, std::span<char> buffer);

  // Waits until the peer has acknowledged every byte written, that is until the kernel's send queue
  // is empty: a written byte has only been queued, and a printer that stops reading leaves it there.
  // Fails with ErrTimeout() at the Context's deadline, or with the connection's error.
  Status WaitSent(const Context& ctx);

  // Sends each write at once: a server's answer would otherwise wait on Nagle's algorithm for the
  // client's delayed acknowledgement, some 40 ms.
  Status SetNoDelay();

  // Tells the peer that nothing more will be sent; reading stays possible.
  Status ShutdownWrite();

  // Reads and discards until the peer closes or nothing arrives for `quietTime`. A printer that
  // answers with status bytes would otherwise see close() as a reset, which can cut off the end of
  // what was written; so an output writes, shuts down its side, drains and only then closes.
  Status DrainUntilClosed(const Context& ctx, std::chrono::milliseconds quietTime);

  // The other end as "address:port" ("[address]:port" for IPv6), as error texts name it.
  const std::string& peer() const { return peer_; }

  void Close();

 private:
  friend class TcpListener;
  TcpStream(std::intptr_t handle, std::string peer);

  std::intptr_t handle_ = -1;  // the OS socket
  std::string peer_;
};

// A listening TCP socket, closed when destroyed.
class TcpListener {
 public:
  // Listens on a numeric address ("127.0.0.1", "::1"); port 0 picks a free one.
  static Result<TcpListener> Listen(std::string_view host, std::uint16_t port);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return port_; }

  // Limits the receive buffer of the connections accepted from now on, as a receipt printer's few
  // kilobytes do; the kernel may round it up.
  Status SetReceiveBuffer(int bytes);

  // Lets up to `backlog` connections wait to be accepted, so that a burst waits instead of being
  // dropped.
  Status SetBacklog(int backlog);

  // Waits for the next connection.
  Result<TcpStream> Accept(const Context& ctx);

  void Close();

 private:
  TcpListener(std::intptr_t handle, std::string address, std::uint16_t port);

  std::intptr_t handle_ = -1;  // the OS socket
  std::string address_;        // "address:port", for error texts
  std::uint16_t port_ = 0;
};

}  // namespace orbika::platform
