#include "fake_clock.h"

#include <chrono>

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
  const std::size_t release = releases_;
  const auto released = [&] { return !hold_ || releases_ != release || ctx.Done(); };
  if (const auto deadline = ctx.Deadline()) {
    cv_.wait_until(lock, *deadline, released);
  } else {
    cv_.wait(lock, released);
  }
  if (ctx.Done()) return false;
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

bool FakeClock::WaitForSleeps(std::size_t count, const Context& guard) {
  auto wakeOnCancel = guard.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto reached = [&] { return sleeps_.size() >= count || guard.Done(); };
  if (const auto deadline = guard.Deadline()) {
    cv_.wait_until(lock, *deadline, reached);
  } else {
    cv_.wait(lock, reached);
  }
  return sleeps_.size() >= count;
}

}  // namespace orbika::testing
