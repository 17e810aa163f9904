/*
 * Runs a TCP server for tests on a loopback port. Start listens and launches the accept thread,
 * which gives each connection a slot in `received_` and a handler thread; the handler reads as the
 * mode demands and appends to its slot. `mu_` guards the slots, the counters and the release flag,
 * and the Wait methods sleep on `cv_` until these reach the wanted state. Stop cancels the one
 * context that the accept loop and the handlers share.
 */
#include "tcp_sink.h"

#include <gtest/gtest.h>

#include <system_error>

namespace orbika::testing {

TcpSink::TcpSink(Mode mode, platform::TcpListener listener)
    : mode_(mode), listener_(std::move(listener)), port_(listener_.port()), stop_(WithCancel(Context::Background())) {}

Result<std::unique_ptr<TcpSink>> TcpSink::Start(Mode mode) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) return listener.error();
  if (mode == Mode::kHeld) {
    if (auto limited = listener->SetReceiveBuffer(4096); !limited) return limited.error();
  }
  std::unique_ptr<TcpSink> sink(new TcpSink(mode, std::move(*listener)));
  try {
    sink->acceptor_ = std::jthread([s = sink.get()] { s->AcceptLoop(); });
  } catch (const std::system_error& e) {
    return Error::FromErrorCode("tcp sink", e.code());
  }
  return sink;
}

void TcpSink::Stop() {
  stop_.second();
  // Joined before `handlers_` is cleared, because the accept thread appends to that vector without
  // a lock.
  if (acceptor_.joinable()) acceptor_.join();
  handlers_.clear();  // each handler's wait ends with the cancellation
  listener_.Close();
}

void TcpSink::AcceptLoop() {
  const Context& ctx = stop_.first;
  for (;;) {
    auto stream = listener_.Accept(ctx);
    if (!stream) return;  // stopped, or the listener broke and nothing more can arrive
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      // The slot is taken here and not in the handler, so index 0 is the first connection
      // accepted, whichever handler runs first.
      index = received_.size();
      received_.emplace_back();
    }
    cv_.notify_all();
    handlers_.emplace_back([this, index, s = std::move(*stream)]() mutable { Serve(index, std::move(s)); });
  }
}

void TcpSink::Serve(std::size_t index, platform::TcpStream stream) {
  const Context& ctx = stop_.first;
  char buffer[64 * 1024];
  if (mode_ == Mode::kStopsReading) {
    if (Record(index, stream.Read(ctx, buffer), buffer)) {
      while (!ctx.WaitFor(std::chrono::hours(1))) {
      }
    }
  } else if (mode_ == Mode::kHeld) {
    if (WaitReleased(ctx)) {
      while (Record(index, stream.Read(ctx, buffer), buffer)) {
      }
    }
  } else if (mode_ != Mode::kAnswersStatus || stream.WriteAll(ctx, kStatusBytes)) {
    // kNormal gets here without writing; if the status write of kAnswersStatus fails, reading is
    // skipped and the connection is closed and counted at once.
    while (Record(index, stream.Read(ctx, buffer), buffer)) {
    }
  }
  stream.Close();
  {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  cv_.notify_all();
}

// Keeps what one read got; false when the connection ended instead.
bool TcpSink::Record(std::size_t index, Result<std::size_t> read, const char* bytes) {
  if (!read || *read == 0) return false;
  {
    std::lock_guard lock(mu_);
    // Looked up by index under the lock, since a new connection may grow the vector and move its
    // strings.
    received_[index].append(bytes, *read);
    bytes_ += *read;
  }
  cv_.notify_all();
  return true;
}

// False when the sink stopped first.
bool TcpSink::WaitReleased(const Context& ctx) {
  // The callback wakes the wait below on cancellation. It takes `mu_` first, so its notify cannot
  // fall between the waiter's check of the condition and its going to sleep.
  const auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_ || ctx.Done(); });
  return released_;
}

void TcpSink::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

template <class Pred>
bool TcpSink::WaitUntil(std::chrono::milliseconds limit, Pred pred) const {
  // The predicate runs with `mu_` held, so it may read the guarded fields; a condition already met
  // returns without sleeping.
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, pred);
}

bool TcpSink::WaitAccepted(std::size_t count, std::chrono::milliseconds limit) const {
  return WaitUntil(limit, [&] { return received_.size() >= count; });
}

bool TcpSink::WaitClosed(std::size_t count, std::chrono::milliseconds limit) const {
  return WaitUntil(limit, [&] { return closed_ >= count; });
}

bool TcpSink::WaitBytes(std::size_t count, std::chrono::milliseconds limit) const {
  return WaitUntil(limit, [&] { return bytes_ >= count; });
}

std::vector<std::string> TcpSink::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

Result<std::uint16_t> ClosedPort() {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) return listener.error();
  return listener->port();
}

std::unique_ptr<TcpSink> StartSink(TcpSink::Mode mode) {
  auto sink = TcpSink::Start(mode);
  if (!sink) ADD_FAILURE() << sink.error().Text();
  return sink ? std::move(*sink) : nullptr;
}

std::string Payload(std::size_t size) {
  std::string bytes(size, '\0');
  // The period of 251 does not line up with power-of-two blocks: byte 4096 is 80, not 0 again.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

}  // namespace orbika::testing
