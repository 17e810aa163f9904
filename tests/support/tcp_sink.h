#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/tcp.h"

namespace orbika::testing {

// A network receipt printer on 127.0.0.1: it accepts connections on an ephemeral port from a thread of
// its own and records the bytes of every connection, in the order the connections arrived.
class TcpSink {
 public:
  enum class Mode {
    kNormal,         // reads until the client closes, then closes
    kAnswersStatus,  // sends kStatusBytes on accepting, then as kNormal; a client that closes without
                     // reading them resets the connection and may lose what it wrote last
    kStopsReading,   // reads once, then never again (a jammed printer), so a client's writes block once
                     // the buffers are full; the first bytes tell a test that the client is writing
    kHeld,           // takes nothing until Release(), then as kNormal; its receive buffer holds a few
                     // kilobytes, as a receipt printer's does, so a client cannot hand over much more
  };

  // Four bytes of automatic status back, as ESC/POS printers send them unasked.
  static constexpr std::string_view kStatusBytes{"\x14\x00\x00\x0f", 4};

  // Waits end after this long at most: a guard against a hang, never a measurement.
  static constexpr std::chrono::seconds kWaitLimit{60};

  static Result<std::unique_ptr<TcpSink>> Start(Mode mode = Mode::kNormal);

  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;
  ~TcpSink() { Stop(); }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // True once that many connections were accepted, were closed by their clients (in an orderly way
  // or not), or that many bytes arrived over all connections; false after `limit`.
  bool WaitAccepted(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) const;
  bool WaitClosed(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) const;
  bool WaitBytes(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) const;

  // Lets a kHeld sink read from then on.
  void Release();

  // What each connection sent so far, in the order the connections were accepted.
  std::vector<std::string> Received() const;

  // Closes the listener and every connection and joins every thread; never blocks on a client.
  void Stop();

 private:
  TcpSink(Mode mode, platform::TcpListener listener);

  void AcceptLoop();
  void Serve(std::size_t index, platform::TcpStream stream);
  bool Record(std::size_t index, Result<std::size_t> read, const char* bytes);
  bool WaitReleased(const Context& ctx);
  template <class Pred>
  bool WaitUntil(std::chrono::milliseconds limit, Pred pred) const;

  const Mode mode_;
  platform::TcpListener listener_;
  const std::uint16_t port_;
  const std::pair<Context, CancelFunc> stop_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
  std::size_t closed_ = 0;
  std::size_t bytes_ = 0;
  bool released_ = false;

  std::vector<std::jthread> handlers_;  // touched only by the accept thread until it has been joined
  std::jthread acceptor_;
};

// A port on 127.0.0.1 where nothing listens: bound, noted and closed again.
Result<std::uint16_t> ClosedPort();

// A sink, or null with the test failed.
std::unique_ptr<TcpSink> StartSink(TcpSink::Mode mode = TcpSink::Mode::kNormal);

// Bytes that never repeat within 251, so a lost or doubled stretch shows.
std::string Payload(std::size_t size);

}  // namespace orbika::testing
