/*
 * Implements cancellation and deadlines that pass from a parent context to those derived from it.
 * Each context points to a shared state, and a child registers a callback with its parent that
 * cancels the child's state with the parent's reason. A steady deadline is only a stored time that
 * Err and WaitUntil compare with the clock, while a deadline kept by a Clock's alarm cancels the
 * state when it rings. Links between states are weak, so neither side keeps the other alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace orbika {

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // set once, on cancellation
  std::optional<Context::SteadyClock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  bool runningCallbacks = false;
  std::thread::id callbackThread;
  Clock::Alarm alarm;                // a deadline kept by a clock whose time jumps
  Context::Registration parentLink;  // removed when this state dies

  // The first reason wins and later calls do nothing. The callbacks run without the lock, since
  // they may call back into this state, for instance to read `err`.
  void Cancel(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      // Emptying the map tells Registration::Reset that a callback it cannot find has been taken
      // to be run.
      toRun.swap(callbacks);
      runningCallbacks = true;
      callbackThread = std::this_thread::get_id();
    }
    // Waiters are woken before the callbacks run, so a slow callback does not hold them up.
    cv.notify_all();
    for (auto& [id, fn] : toRun) fn();
    {
      std::lock_guard lock(mu);
      runningCallbacks = false;
    }
    // This second wake-up is for Registration::Reset, which may be waiting for the callbacks to
    // finish.
    cv.notify_all();
  }
};

namespace {

std::optional<Context::SteadyClock::time_point> Earliest(
    std::optional<Context::SteadyClock::time_point> a, std::optional<Context::SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The weak pointer lets a cancel function outlive its context; calling it then does nothing.
CancelFunc MakeCancel(const std::shared_ptr<ContextState>& state) {
  return [weak = std::weak_ptr<ContextState>(state)] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<ContextState>()); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->err) return state_->err;
  // A steady deadline is noticed here by comparison and does not set `err`, so its passing alone
  // runs no OnCancel callbacks.
  if (state_->deadline && SteadyClock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

std::optional<Context::SteadyClock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(SteadyClock::time_point until) const {
  std::unique_lock lock(state_->mu);
  const auto limit = state_->deadline ? std::min(until, *state_->deadline) : until;
  // Only a cancellation ends the wait early; the predicate sends spurious wake-ups back to sleep.
  state_->cv.wait_until(lock, limit, [&] { return state_->err.has_value(); });
  if (state_->err) return true;
  return state_->deadline && SteadyClock::now() >= *state_->deadline;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    // `fn` may lock this same mutex, as the callback in WithCancel does, so it has to be released
    // first.
    lock.unlock();
    fn();
    return {};
  }
  // Ids start at 1, which leaves 0 to mean a registration that holds nothing.
  const auto id = state_->nextID++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// After this returns, the callback either will not run or has finished, unless the call comes from
// the callback itself.
void Context::Registration::Reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(std::exchange(id_, 0)) == 0) {
    // Cancel took the callback: let it finish before the caller frees what it uses.
    state->cv.wait(lock, [&] {
      // A callback that drops its own registration would otherwise wait for itself for ever.
      return !state->runningCallbacks || state->callbackThread == std::this_thread::get_id();
    });
  }
}

// The child copies the parent's steady deadline once, here, but follows its cancellation through
// the link. If the parent is already canceled, OnCancel runs the callback at once and the child is
// returned canceled. Canceling the child leaves the parent alone.
std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->deadline = parent.Deadline();
  state->parentLink = parent.OnCancel(
      [weak = std::weak_ptr<ContextState>(state), parentWeak = std::weak_ptr<ContextState>(parent.state_)] {
        auto s = weak.lock();
        auto p = parentWeak.lock();
        if (!s || !p) return;
        std::optional<Error> why;
        {
          std::lock_guard lock(p->mu);
          why = p->err;
        }
        s->Cancel(why ? *why : ErrCanceled());
      });
  auto cancel = MakeCancel(state);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyClock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    // A child can only shorten the time: with 5 seconds left on the parent, asking for 10 still
    // gives 5.
    ctx.state_->deadline = Earliest(ctx.state_->deadline, deadline);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::SteadyClock::duration timeout) {
  return WithDeadline(parent, Context::SteadyClock::now() + timeout);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                            Context::SteadyClock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // The alarm is stored in the state it cancels, so a strong pointer here could keep that state
  // alive through itself. The state's lock is taken only after this call, as ringing needs it too.
  auto alarm = clock.SetAlarm(deadline, [weak = std::weak_ptr<ContextState>(ctx.state_)] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
  });
  std::lock_guard lock(ctx.state_->mu);
  if (alarm) {
    ctx.state_->alarm = std::move(*alarm);
  } else {
    ctx.state_->deadline = Earliest(ctx.state_->deadline, deadline);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock,
                                           Context::SteadyClock::duration timeout) {
  // The start is read from the given clock, so the timeout is measured in that clock's time.
  return WithDeadline(parent, clock, clock.Monotonic() + timeout);
}

// The result is a fresh background context that takes over neither the cancellation nor the
// deadline.
Context WithoutCancel(const Context&) { return Context::Background(); }

}  // namespace orbika
