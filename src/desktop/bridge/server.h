#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/result.h"
#include "desktop/bridge/operation.h"

namespace orbika::desktop::bridge {

struct Options {
  std::span<const Resource> files;  // the page; "/" serves "index.html"
  Catalogue operations;
  Logger logger;
  std::chrono::milliseconds keepAlive{15000};  // between comment lines on an idle event stream
  Clock* clock = nullptr;                      // for the connections' time-outs; the real one when null
};

// The page's HTTP server on 127.0.0.1 (an ephemeral port): the page's files, its operations and its
// event streams, behind the gate of gate.h. Every start has a fresh secret, which reaches the page
// only in the fragment of the launch address.
class Server {
 public:
  // A thread serves each open connection; one more is answered 503 and closed. Room for 20 calls at
  // once besides the event streams, with a few to spare for the idle connections a browser keeps.
  static constexpr std::size_t kMaxConnections = 28;

  static Result<std::unique_ptr<Server>> Start(Options options);

  // Stops listening, ends every event stream and waits for the server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>/#<secret>"
  std::string LaunchAddress() const;

  // Sends an event to every open event stream. Never waits for a reader: a stream whose reader falls
  // too far behind is ended, and the page reconnects. `event` holds no line break.
  void Emit(std::string_view event, const json::Json& data);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbika::desktop::bridge
