/*
 * Hands messages from sending threads to the threads that write event streams, through one queue
 * per stream. A writer calls Open, loops on Next until it gets nullopt, then calls Remove. One
 * mutex guards the queues and flags, and one condition variable wakes the writers.
 */
#include "desktop/bridge/event_streams.h"

namespace orbika::desktop::bridge {

std::shared_ptr<EventStreams::Stream> EventStreams::Open() {
  auto stream = std::make_shared<Stream>();
  std::lock_guard lock(mu_);
  if (closed_) {
    stream->ended = true;
    return stream;
  }
  if (open_.size() >= kMaxStreams) End(open_.begin());
  open_.push_back(stream);
  // Wakes the writer of a stream just ended, which may be waiting in Next.
  changed_.notify_all();
  return stream;
}

std::optional<std::string> EventStreams::Next(Stream& stream, std::chrono::milliseconds keepAlive) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, keepAlive, [&] { return stream.ended || !stream.pending.empty(); });
  // Checked before the queue, so messages still waiting in an ended stream are dropped.
  if (stream.ended) return std::nullopt;
  if (stream.pending.empty()) return ": keep-alive\n\n";
  std::string out;
  for (const std::string& message : stream.pending) out += message;
  stream.pending.clear();
  return out;
}

void EventStreams::Send(const std::string& message) {
  std::lock_guard lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    if ((*it)->pending.size() >= kMaxPending) {
      it = End(it);
    } else {
      (*it)->pending.push_back(message);
      ++it;
    }
  }
  changed_.notify_all();
}

void EventStreams::Remove(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mu_);
  open_.remove(stream);
}

void EventStreams::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto it = open_.begin(); it != open_.end();) it = End(it);
  changed_.notify_all();
}

std::list<std::shared_ptr<EventStreams::Stream>>::iterator EventStreams::End(
    std::list<std::shared_ptr<Stream>>::iterator it) {
  (*it)->ended = true;
  // The writer's own shared_ptr keeps the stream alive, so it can still see the flag.
  return open_.erase(it);
}

}  // namespace orbika::desktop::bridge
