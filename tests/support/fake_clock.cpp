/*
 * Keeps simulated time as one offset, elapsed_, from fixed wall and monotonic origins. Sleep and
 * Advance both move it through Move, which rings the alarms that SetAlarm stored on the way. One
 * mutex guards the state and one condition variable carries the wake-ups, so a waiter rechecks its
 * own predicate each time. Alarm callbacks run with the mutex released, so the state may change
 * while one runs.
 */
#include "fake_clock.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace orbika::testing {
namespace {

// A fixed origin, so that time stamps in tests are the same on every run.
const Clock::WallTime kWallOrigin = Clock::WallTime(std::chrono::seconds(1'800'000'000));

}  // namespace

FakeClock::FakeClock() = default;

Clock::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return kWallOrigin + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

Clock::MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return MonoTime() + std::chrono::duration_cast<MonoTime::duration>(elapsed_);
}

bool FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // Registered before mu_ is taken and removed after it is let go: the callback takes mu_, and
  // removing a registration waits for a running callback.
  auto wakeOnCancel = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  cv_.notify_all();
  // Copied under the same lock as the wait, so only a Release() after this point ends it; an
  // earlier one does not count.
  const std::size_t release = releases_;
  const auto released = [&] { return !hold_ || releases_ != release || ctx.Done(); };
  if (const auto deadline = ctx.Deadline()) {
    cv_.wait_until(lock, *deadline, released);
  } else {
    cv_.wait(lock, released);
  }
  if (ctx.Done()) return false;
  return Move(lock, d, &ctx);
}

std::optional<Clock::Alarm> FakeClock::SetAlarm(MonoTime at, std::function<void()> ring) {
  std::unique_lock lock(mu_);
  const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>(at - MonoTime());
  deadlines_.push_back(when - elapsed_);
  cv_.notify_all();
  if (when <= elapsed_) {
    lock.unlock();
    ring();
    return Alarm();
  }
  const std::uint64_t id = nextAlarm_++;
  alarms_.emplace(id, Pending{when, std::move(ring)});
  return Alarm([this, id] {
    std::lock_guard removing(mu_);
    alarms_.erase(id);
  });
}

bool FakeClock::Move(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d, const Context* ctx) {
  // Looks up the next alarm anew on each pass, since a callback may add or remove some. From 0
  // with alarms at 3 s and 5 s, moving by 10 s steps 3, then 2, and the last 5 are added after the
  // loop.
  for (;;) {
    auto next = alarms_.end();
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
      // The strict comparison leaves ties to the lowest id, so alarms due at the same time ring in
      // the order they were set.
      if (it->second.at <= elapsed_ + d && (next == alarms_.end() || it->second.at < next->second.at)) next = it;
    }
    if (next == alarms_.end()) break;
    // Another thread may have moved the time past this alarm while the lock was free; the clamp
    // keeps time from running back.
    const auto step = std::max(next->second.at - elapsed_, std::chrono::nanoseconds(0));
    elapsed_ += step;
    d -= step;
    std::function<void()> ring = std::move(next->second.ring);
    alarms_.erase(next);
    // Rung unlocked: ending a context runs its callbacks, and a sleep's callback takes mu_.
    lock.unlock();
    ring();
    ring = nullptr;
    lock.lock();
    if (ctx != nullptr && ctx->Done()) return false;
  }
  elapsed_ += d;
  return true;
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::Hold(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  cv_.notify_all();
}

void FakeClock::Release() {
  std::lock_guard lock(mu_);
  ++releases_;
  cv_.notify_all();
}

template <class Pred>
bool FakeClock::WaitOrEnd(const Context& guard, Pred reached) {
  auto wakeOnCancel = guard.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto settled = [&] { return reached() || guard.Done(); };
  if (const auto deadline = guard.Deadline()) {
    cv_.wait_until(lock, *deadline, settled);
  } else {
    cv_.wait(lock, settled);
  }
  // The wait also ends when guard does, so the condition itself is asked again, still under the
  // lock.
  return reached();
}

bool FakeClock::WaitForSleeps(std::size_t count, const Context& guard) {
  return WaitOrEnd(guard, [&] { return sleeps_.size() >= count; });
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  (void)Move(lock, d, nullptr);
}

std::vector<std::chrono::nanoseconds> FakeClock::Deadlines() const {
  std::lock_guard lock(mu_);
  return deadlines_;
}

bool FakeClock::WaitForDeadlines(std::size_t count, const Context& guard) {
  return WaitOrEnd(guard, [&] { return deadlines_.size() >= count; });
}

}  // namespace orbika::testing
