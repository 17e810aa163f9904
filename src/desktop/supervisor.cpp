#include "desktop/supervisor.h"

#include <algorithm>
#include <utility>

#include "config/dirs.h"

namespace orbika::desktop {
namespace {

void Call(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

Supervisor::Supervisor(Hooks hooks, Options options) : hooks_(std::move(hooks)), options_(std::move(options)) {}

Supervisor::~Supervisor() {
  stopRunner();
  std::vector<std::jthread> helpers;
  {
    std::lock_guard lock(helpersMu_);
    helpers.swap(helpers_);
  }
  helpers.clear();  // joins
}

void Supervisor::startRunner() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) return;
  }
  // Made outside mu_, which is never held while calling out; a start that lost the race drops it.
  auto runner = hooks_.makeRunner ? hooks_.makeRunner() : nullptr;
  if (!runner) return;
  std::lock_guard lock(mu_);
  if (cancel_) return;
  auto [ctx, cancel] = WithCancel(Context::Background());
  runner_ = runner;
  cancel_ = std::move(cancel);
  thread_ = std::jthread([this, ctx = ctx, runner = std::move(runner)] { loop(ctx, runner); });
}

void Supervisor::stopRunner() {
  CancelFunc cancel;
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    runner_.reset();
    cancel = std::exchange(cancel_, nullptr);
    thread = std::move(thread_);
  }
  if (!cancel) return;
  cancel();
  if (!thread.joinable()) return;
  // A hook running on the loop's own thread cannot wait for that thread; it ends on its own.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  thread.join();
}

void Supervisor::loop(const Context& ctx, const std::shared_ptr<SupervisedRunner>& runner) {
  if (!acquireLock(ctx)) return;
  Clock& clock = *options_.clock;
  std::chrono::nanoseconds delay = kRestartDelay;
  while (!ctx.Done()) {
    const auto started = clock.Monotonic();
    const Status status = runner->Run(ctx);
    if (status.ok()) return;
    const Error& err = status.error();
    if (err.Is(options_.revokedError) || err.Is(options_.notPairedError)) {
      startUnpaired(err.Is(options_.revokedError));
      return;
    }
    if (clock.Monotonic() - started >= kLongestRestartDelay) delay = kRestartDelay;
    options_.logger.Printf("agent: {}", err.Text());
    if (!clock.Sleep(ctx, delay)) return;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kLongestRestartDelay);
  }
}

// unpaired waits for the loop's thread to end, so it cannot run on it.
void Supervisor::startUnpaired(bool revoked) {
  std::lock_guard lock(helpersMu_);
  helpers_.emplace_back([this, revoked] { unpaired(revoked); });
}

void Supervisor::unpaired(bool revoked) {
  stopRunner();
  Call(hooks_.disableAutostart);
  Call(hooks_.changed);
  if (revoked) Call(hooks_.showWindow);
}

bool Supervisor::acquireLock(const Context& ctx) {
  std::lock_guard lock(lockMu_);
  if (lockRelease_) return true;
  const auto dir = options_.lockDir ? options_.lockDir() : config::Dir();
  if (!dir) {
    options_.logger.Printf("config dir: {}", dir.error().Text());
    return false;
  }
  for (;;) {
    auto held = platform::lock::Acquire(*dir);
    if (held) {
      lockRelease_.emplace(std::move(*held));
      lockHeld_ = true;
      break;
    }
    // Once per waiting period, not on every attempt.
    if (!lockBusy_.exchange(true)) {
      options_.logger.Printf("waiting for another agent copy to exit: {}", held.error().Text());
      Call(hooks_.changed);
    }
    if (!options_.clock->Sleep(ctx, kLockRetry)) return false;
  }
  if (lockBusy_.exchange(false)) Call(hooks_.changed);
  return true;
}

void Supervisor::wake() {
  if (auto running = runner()) running->Wake();
  Call(hooks_.changed);
}

bool Supervisor::shutdown() {
  quitting_.store(true);
  auto [stopped, markStopped] = WithCancel(Context::Background());
  {
    std::lock_guard lock(helpersMu_);
    helpers_.emplace_back([this, markStopped = markStopped] {
      stopRunner();
      markStopped();
    });
  }
  // A payment in progress may hold the loop past even this; the lock goes anyway.
  const bool inTime = !options_.clock->Sleep(stopped, kShutdownLimit);
  std::lock_guard lock(lockMu_);
  lockRelease_.reset();
  lockHeld_ = false;
  return inTime;
}

std::shared_ptr<SupervisedRunner> Supervisor::runner() const {
  std::lock_guard lock(mu_);
  return runner_;
}

}  // namespace orbika::desktop
