#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "agent/job_documents.h"
#include "agent/snapshot.h"
#include "api/client.h"
#include "api/messages.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "config/config.h"

namespace orbika::payment {
class Runner;
}  // namespace orbika::payment

namespace orbika::agent {

// The loop's intervals from the service's settings, in seconds: the heartbeat's 0 or less gives 20,
// then 5 to 300; the poll's 0 or less gives 2, then 1 to 30.
std::chrono::seconds HeartbeatInterval(std::int64_t heartbeatSeconds);
std::chrono::seconds PollInterval(std::int64_t pollSeconds);

// The wait after the n-th consecutive failure of a request: 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds Backoff(std::int64_t failures);

// The agent loop: while the computer is paired, Run heartbeats the service, applies its settings,
// prints the jobs it hands out, carries out card payments on idle turns and backs off while the
// service is unreachable. Beside it the runner keeps the status snapshot that the page and the tray
// show; every visible change calls `onChange`.
//
// One Runner lives for one supervised start and may go through several Run calls. Run belongs to
// one thread; GetSnapshot, Wake and the setters may be called from any thread.
class Runner {
 public:
  struct Options {
    Logger logger;
    // Called after every visible change of the snapshot, on whatever thread made it, never under
    // the runner's lock.
    std::function<void()> onChange;
    // Times every wait of the loop and stamps its records.
    Clock* clock = &Clock::System();
  };

  explicit Runner(Options options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Cancels a terminal push still under way and waits for its thread.
  ~Runner();

  // Runs until `ctx` is cancelled (no error). Fails at once with ErrNotPaired() when there is no
  // token, device id or server; with config.json's or the token store's error when either cannot
  // be read (shown as the snapshot's error); with "payment journal: ..." when the journal in the
  // configuration directory does not open; with api::ErrRevoked() after the service revoked the
  // device (the credential is deleted first); or with the error that kept it from starting. Before
  // the first heartbeat it starts resending the payment outcomes the journal holds unreported.
  Status Run(const Context& ctx);

  // A copy of the current status; the print rows whose document is kept have Preview set.
  Snapshot GetSnapshot() const;

  // The dots job `jobID` printed, as a PNG, rendered again from its kept document. Fails with
  // ErrNoPreview() when no document of that job is kept (none had an id, none decoded and rendered,
  // or it was dropped for newer ones), else with the renderer's error.
  Result<std::string> ReceiptPreview(std::int64_t jobID) const;

  // Makes the loop heartbeat now: ends its current wait, or the next one. Never blocks; a wake-up
  // while one is pending is dropped.
  void Wake();

  // Setters for the page operations and the payment runner; each goes through update.
  void RecordJob(std::optional<JobResult> result);
  void UpdateOnline(bool online, std::string error, std::int64_t rttMs);
  void SetVenuePrinters(std::vector<api::VenuePrinter> printers);
  void SetCaps(std::optional<bool> printingEnabled, std::optional<bool> paymentsEnabled);

  // The payment runner's outcome callback: the snapshot's last payment and a payment row first in
  // the history.
  void OnPaymentResult(std::string operationID, std::string status, std::int64_t amountCents, std::string currency,
                       std::string message, WallTime at);

  // Brings the loop's configuration `cfg` in line with a heartbeat reply and saves it when anything
  // changed; true then. Called by the loop after every successful heartbeat. When the service has no
  // terminal and this computer has one, a copy of `cfg` is pushed to the service on a thread of its
  // own (one push at a time; a heartbeat while one is under way starts none).
  bool applyServerConfig(config::Config& cfg, const api::HeartbeatResponse& reply);

  // Blocks until the terminal push started by applyServerConfig, if any, has ended.
  void awaitTerminalSync();

  // Prints one job, acknowledges it to the service and records it; a job that did not decode is
  // failed with "bad job: " and the reason. Stopping cuts neither the print nor the acknowledgement
  // short. Called by the loop for each job, one at a time.
  void processJob(const Context& ctx, const api::Client& client, const config::Config& cfg, const api::Job& job);

 private:
  // The consecutive failures of one kind of request and what was last logged of them. Heartbeats
  // and polls count apart: one succeeding says nothing about the other.
  struct Failures {
    std::int64_t count = 0;
    std::string logged;
  };

  // The loop's own state for one Run.
  struct Loop {
    std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(20);
    std::chrono::nanoseconds pollInterval = std::chrono::seconds(2);
    Failures heartbeatFailures;
    Failures pollFailures;
    std::int64_t idleTurns = 0;
    std::optional<Clock::MonoTime> nextHeartbeat;  // none: heartbeat on the next turn
    payment::Runner* payments = nullptr;           // polled on every second idle turn
  };

  enum class Turn { kContinue, kStop, kRevoked };

  Turn heartbeat(const Context& ctx, const api::Client& client, config::Config& cfg, Loop& loop);
  Turn poll(const Context& ctx, const api::Client& client, const config::Config& cfg, Loop& loop);
  void markFailure(Failures& failures, const Error& err, std::string_view what, std::int64_t logEvery);
  // Clears `failures` after a success of `what`, whose partner request has `other`.
  void restored(Failures& failures, const Failures& other, std::string_view what);
  void goodbye(const api::Client& client);

  // Applies `change` to the snapshot under mu_ and calls onChange when anything visible changed.
  void update(const std::function<void(Snapshot&)>& change);

  // Waits for `d`, a wake-up or the end of `ctx`; a wake-up makes the next turn heartbeat.
  void sleep(const Context& ctx, std::chrono::nanoseconds d, Loop& loop);

  // Deletes the credential and the pairing fields after the service revoked the device.
  Error revoked();

  // The terminal push of applyServerConfig: started with a copy of the configuration and a context
  // of its own, never sharing a record with the loop; cancelled and joined when Run ends.
  void startTerminalSync(config::Config cfg);
  void stopTerminalSync();

  const Logger logger_;
  const std::function<void()> onChange_;
  Clock& clock_;

  mutable std::mutex mu_;  // guards snap_
  Snapshot snap_;

  // Never held together with mu_.
  mutable std::mutex docsMu_;  // guards docs_
  JobDocuments docs_;

  // The wake queue of capacity one: a pending flag, and the way to end the wait in progress.
  std::mutex wakeMu_;
  bool wakePending_ = false;
  CancelFunc endSleep_;

  // The terminal push in progress or last finished; guarded by syncMu_, never held while joining.
  std::mutex syncMu_;
  std::jthread sync_;
  CancelFunc cancelSync_;
  std::shared_ptr<std::atomic<bool>> syncDone_;
};

}  // namespace orbika::agent
