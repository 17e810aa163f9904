#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/agent_lock.h"

namespace orbika::desktop {

// What the supervisor needs of the agent loop.
class SupervisedRunner {
 public:
  virtual ~SupervisedRunner() = default;

  // Blocks until stopped through `ctx` (no error), or until it fails.
  virtual Status Run(const Context& ctx) = 0;

  // Asks the loop to talk to the service now; never blocks, and a wake-up while one is pending is
  // dropped.
  virtual void Wake() = 0;
};

// Runs one agent loop at a time on its own thread: takes the agent lock first (waiting while
// another copy holds it), restarts the loop after ordinary failures, stops for good when the device
// was revoked or is not paired, and bounds the wait for the loop when the program quits.
class Supervisor {
 public:
  struct Hooks {
    // A new runner for each supervised start; the shell wires its change callback to `changed`.
    std::function<std::shared_ptr<SupervisedRunner>()> makeRunner;
    // Pushes the state to the page and the tray. Called from any thread, also while the lock is
    // being waited for, so it must not call back into acquiring the lock.
    std::function<void()> changed;
    // After the loop stopped because of revocation or no pairing.
    std::function<void()> disableAutostart;
    // After a revocation, so that the user sees the pairing screen.
    std::function<void()> showWindow;
  };

  struct Options {
    Logger logger;
    // The errors that end supervision instead of a restart, recognised by identity.
    Error revokedError;
    Error notPairedError;
    // Times the restart delay, the lock retries and shutdown's bound.
    Clock* clock = &Clock::System();
    // Where the agent lock lives; the configuration directory when empty.
    std::function<Result<std::filesystem::path>()> lockDir;
  };

  // The wait before a restart doubles while the loop keeps failing at once (a broken configuration,
  // a keyring out of reach), up to the longest; a loop that ran that long starts over at 10 s.
  static constexpr std::chrono::seconds kRestartDelay{10};
  static constexpr std::chrono::seconds kLongestRestartDelay{300};
  static constexpr std::chrono::seconds kLockRetry{5};
  // A print under way is not cut short by quitting: it ends by its own limits (5 s to connect, 30 s
  // to send) and is acknowledged (15 s at most) before the loop says goodbye (2 s) and ends.
  static constexpr std::chrono::seconds kShutdownLimit{55};

  Supervisor(Hooks hooks, Options options);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Waits for every thread, including a loop that outlived shutdown's bound; a program that must end
  // at once exits without destroying the supervisor.
  ~Supervisor();

  // Starts a supervised loop unless one is supervised already.
  void startRunner();

  // Stops the supervised loop, if any, and waits until it has ended, without a time limit. Never
  // call it from the loop's own thread (its hooks included).
  void stopRunner();

  // The loop stopped for good: stops supervising, removes autostart, refreshes the page and, after a
  // revocation, shows the window. Page operations that learn of a revocation call it too.
  void unpaired(bool revoked);

  // Wakes the running loop, if any, and refreshes the page.
  void wake();

  // Stops the loop, waiting at most the shutdown limit, then releases the agent lock. True when the
  // loop ended in time.
  bool shutdown();

  // The running loop's runner, or null.
  std::shared_ptr<SupervisedRunner> runner() const;

  // True while waiting for another copy of the agent to exit; the page shows "another_copy".
  bool lockBusy() const { return lockBusy_.load(); }

  bool quitting() const { return quitting_.load(); }
  void setQuitting() { quitting_.store(true); }
  // A restart that was to end the program failed: it goes on as before.
  void clearQuitting() { quitting_.store(false); }

  // True while this process holds the agent lock.
  bool holdsLock() const { return lockHeld_.load(); }

 private:
  void loop(const Context& ctx, const std::shared_ptr<SupervisedRunner>& runner);
  bool acquireLock(const Context& ctx);
  void startUnpaired(bool revoked);

  const Hooks hooks_;
  const Options options_;

  // Guards runner_, cancel_ and thread_; held only for short reads and writes.
  mutable std::mutex mu_;
  std::shared_ptr<SupervisedRunner> runner_;
  CancelFunc cancel_;
  std::jthread thread_;  // the supervised loop; joining it is waiting for its end

  // Guards lockRelease_; held through acquireLock, waits included.
  std::mutex lockMu_;
  std::optional<platform::lock::Guard> lockRelease_;

  std::atomic<bool> lockBusy_{false};
  std::atomic<bool> lockHeld_{false};  // lockRelease_ is set; read without waiting for lockMu_
  std::atomic<bool> quitting_{false};

  // Threads that outlive the call that started them: `unpaired` and shutdown's stop.
  std::mutex helpersMu_;
  std::vector<std::jthread> helpers_;
};

}  // namespace orbika::desktop
