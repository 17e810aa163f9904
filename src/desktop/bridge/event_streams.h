#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orbika::desktop::bridge {

// The open event streams and the messages waiting in each. Their number is bounded so that streams a
// page left behind on reconnecting never take every server thread from its calls: one stream too many
// ends the oldest.
class EventStreams {
 public:
  static constexpr std::size_t kMaxStreams = 4;
  // Messages a stream may hold for a slow reader before it is ended instead.
  static constexpr std::size_t kMaxPending = 64;

  struct Stream {
    std::deque<std::string> pending;
    bool ended = false;
  };

  // A new stream; an ended one once CloseAll has run.
  std::shared_ptr<Stream> Open();

  // What to write next on `stream`: its waiting messages, or a comment line when none came for
  // `keepAlive`; nullopt once the stream has ended.
  std::optional<std::string> Next(Stream& stream, std::chrono::milliseconds keepAlive);

  // Queues `message` on every open stream.
  void Send(const std::string& message);

  // The stream's writer has finished.
  void Remove(const std::shared_ptr<Stream>& stream);

  // Ends every stream, now and to come.
  void CloseAll();

 private:
  // Ends `it`'s stream and forgets it; needs the lock.
  std::list<std::shared_ptr<Stream>>::iterator End(std::list<std::shared_ptr<Stream>>::iterator it);

  std::mutex mu_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Stream>> open_;  // oldest first
  bool closed_ = false;
};

}  // namespace orbika::desktop::bridge
