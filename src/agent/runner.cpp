#include "agent/runner.h"

#include <algorithm>
#include <utility>

#include "agent/jobs.h"
#include "agent/pairing.h"
#include "agent/settings.h"
#include "agent/terminals.h"
#include "agent/unacked_jobs.h"
#include "api/client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/version.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "payjournal/journal.h"
#include "payment/runner.h"
#include "payment/select.h"
#include "platform/os.h"
#include "printer/printer.h"
#include "render/png.h"
#include "render/receipt.h"

namespace orbika::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kRateLimitWait = 20s;
constexpr auto kGoodbyeLimit = 2s;
// The acknowledgement goes out even while the agent stops, for at most this long.
constexpr auto kAckLimit = 15s;

// Each request counts its own failures. Heartbeat failures are logged at the 1st, 10th, 20th ...;
// poll failures at the 1st, 30th, 60th ...; poll rate limits at 0 and every 15th: a long outage
// stays quiet.
constexpr std::int64_t kHeartbeatLogEvery = 10;
constexpr std::int64_t kPollLogEvery = 30;
constexpr std::int64_t kRateLimitLogEvery = 15;
// The page shows the connection as lost while either request has failed this often in a row.
constexpr std::int64_t kOfflineAfter = 3;

bool HasServerTerminals(const api::ServerConfig& settings) {
  return settings.PaymentTerminal.has_value() || (settings.PaymentTerminals && !settings.PaymentTerminals->empty());
}

bool Lost(std::int64_t failures) { return failures >= kOfflineAfter; }

bool IsRateLimited(const Error& err) {
  const auto* http = api::AsHttpError(err);
  return http != nullptr && http->Status == 429;
}

// What `update` compares to tell whether the page needs a refresh.
struct Visible {
  bool running;
  bool online;
  std::string error;
  const JobResult* lastJob;
  bool printingEnabled;
  bool paymentsEnabled;
  std::string paymentMode;
  const PayResult* lastPayment;
  std::int64_t rttMs;
  WallTime startedAt;
  std::size_t venuePrinters;
  std::size_t historySize;
  std::optional<HistoryItem> firstRow;

  explicit Visible(const Snapshot& s)
      : running(s.Running),
        online(s.Online),
        error(s.Error),
        lastJob(s.LastJob.get()),
        printingEnabled(s.PrintingEnabled),
        paymentsEnabled(s.PaymentsEnabled),
        paymentMode(s.PaymentMode),
        lastPayment(s.LastPayment.get()),
        rttMs(s.RTTMs),
        startedAt(s.StartedAt),
        venuePrinters(s.VenuePrinters.size()),
        historySize(s.Jobs.size()),
        firstRow(s.Jobs.empty() ? std::nullopt : std::optional<HistoryItem>(s.Jobs.front())) {}

  // The history's first row counts by time, identity and outcome; other fields of it do not.
  static bool SameRow(const std::optional<HistoryItem>& a, const std::optional<HistoryItem>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->At == b->At && a->ID == b->ID && a->OperationID == b->OperationID && a->Status == b->Status &&
           a->OK == b->OK;
  }

  bool operator==(const Visible& o) const {
    return running == o.running && online == o.online && error == o.error && lastJob == o.lastJob &&
           printingEnabled == o.printingEnabled && paymentsEnabled == o.paymentsEnabled &&
           paymentMode == o.paymentMode && lastPayment == o.lastPayment && rttMs == o.rttMs &&
           startedAt == o.startedAt && venuePrinters == o.venuePrinters && historySize == o.historySize &&
           SameRow(firstRow, o.firstRow);
  }
};

}  // namespace

std::chrono::seconds HeartbeatInterval(std::int64_t heartbeatSeconds) {
  if (heartbeatSeconds <= 0) heartbeatSeconds = 20;
  return std::chrono::seconds(std::clamp<std::int64_t>(heartbeatSeconds, 5, 300));
}

std::chrono::seconds PollInterval(std::int64_t pollSeconds) {
  if (pollSeconds <= 0) pollSeconds = 2;
  return std::chrono::seconds(std::clamp<std::int64_t>(pollSeconds, 1, 30));
}

std::chrono::seconds Backoff(std::int64_t failures) {
  const std::int64_t exponent = std::clamp<std::int64_t>(failures, 0, 5);
  return std::min(std::chrono::seconds(std::int64_t{1} << exponent), std::chrono::seconds(30));
}

Runner::Runner(Options options)
    : logger_(std::move(options.logger)), onChange_(std::move(options.onChange)), clock_(*options.clock) {}

Runner::~Runner() { stopTerminalSync(); }

Status Runner::Run(const Context& ctx) {
  auto pairing = LoadPairing(logger_);
  if (!pairing) {
    // A broken file or a keyring out of reach is an error to show, not a missing pairing.
    const Error& err = pairing.error();
    if (!err.Is(ErrNotPaired())) update([&](Snapshot& s) { s.Error = err.Text(); });
    return err;
  }
  config::Config cfg = std::move(pairing->cfg);
  const api::Client client = std::move(pairing->client);

  auto dir = config::Dir();
  if (!dir) return dir.error();
  auto journal = payjournal::Open(*dir);
  if (!journal) return Error::Wrap("payment journal", journal.error());
  // From here on the journal is closed when Run returns: by the exit steps, else by its destructor.

  // The exit steps: goodbye when stopped (not after a revocation), then the snapshot, then the
  // journal; a terminal push still under way is cancelled last. The payment runner below ends first.
  struct Exit {
    Runner& runner;
    const Context& ctx;
    const api::Client& client;
    payjournal::Journal& journal;
    ~Exit() {
      if (ctx.Done()) runner.goodbye(client);
      runner.update([](Snapshot& s) {
        s.Running = false;
        s.Online = false;
      });
      (void)journal.Close();
      runner.stopTerminalSync();
    }
  } exit{*this, ctx, client, *journal};

  const std::string mode = payment::AdapterMode();
  // No fixed adapter: each operation is paid on the configured terminal it names, else on the first
  // one, selected afresh from config.json, so terminal changes apply from the next payment on.
  payment::Runner payments(client, *journal,
                           {.adapter = nullptr,
                            .logger = logger_,
                            .onResult =
                                [this](std::string operationID, std::string status, std::int64_t amountCents,
                                       std::string currency, std::string message, WallTime at) {
                                  OnPaymentResult(std::move(operationID), std::move(status), amountCents,
                                                  std::move(currency), std::move(message), at);
                                },
                            .printSlip = [&ctx](std::string_view text) { return PrintSlip(ctx, text); },
                            .clock = &clock_});
  payments.Recover(ctx);

  update([&](Snapshot& s) {
    auto history = std::move(s.Jobs);
    s = Snapshot{};
    s.Running = true;
    s.PaymentMode = mode;
    s.StartedAt = clock_.Now();
    s.Jobs = std::move(history);
  });

  logger_.Printf("agent {} started, server {}, device #{}, pay={}", Version(), cfg.Server, cfg.DeviceID, mode);

  Loop loop{.payments = &payments};
  while (!ctx.Done()) {
    Turn turn = Turn::kContinue;
    if (!loop.nextHeartbeat || clock_.Monotonic() >= *loop.nextHeartbeat) turn = heartbeat(ctx, client, cfg, loop);
    if (turn == Turn::kRevoked) return revoked();
    if (turn == Turn::kStop) continue;  // rate limited: this turn polls no job
    turn = poll(ctx, client, cfg, loop);
    if (turn == Turn::kRevoked) return revoked();
    if (turn == Turn::kStop) break;
  }
  logger_.Print("agent stopped");
  return Ok();
}

// One heartbeat: kStop after a rate limit (the wait is done), kRevoked, else kContinue to the poll.
Runner::Turn Runner::heartbeat(const Context& ctx, const api::Client& client, config::Config& cfg, Loop& loop) {
  if (auto fresh = config::Load()) cfg = std::move(*fresh);
  const auto printers = printer::List(ctx, networkPrinters(cfg));
  const auto sent = clock_.Monotonic();
  auto reply = client.Heartbeat(ctx, printers, platform::kOsName, Version());
  const auto rttMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - sent).count();

  if (!reply) {
    const Error& err = reply.error();
    if (err.Is(api::ErrRevoked())) return Turn::kRevoked;
    if (ctx.Done()) return Turn::kContinue;  // the poll notices the end
    if (IsRateLimited(err)) {
      logger_.Print("heartbeat rate-limited, backing off");
      sleep(ctx, kRateLimitWait, loop);
      return Turn::kStop;
    }
    markFailure(loop.heartbeatFailures, err, "heartbeat", kHeartbeatLogEvery);
    // Retried with its own back-off, at the latest after the usual interval: not on every turn of
    // polls that succeed.
    const std::chrono::nanoseconds retry = Backoff(loop.heartbeatFailures.count);
    loop.nextHeartbeat = clock_.Monotonic() + std::min(retry, loop.heartbeatInterval);
    return Turn::kContinue;
  }

  const auto answered = clock_.Monotonic();
  if (applyServerConfig(cfg, *reply) && onChange_) onChange_();
  const api::ServerConfig& settings = reply->Config;
  const std::string mode = payment::AdapterMode();
  loop.heartbeatInterval = HeartbeatInterval(settings.HeartbeatSeconds);
  loop.pollInterval = PollInterval(settings.PollSeconds);
  loop.nextHeartbeat = answered + loop.heartbeatInterval;
  restored(loop.heartbeatFailures, loop.pollFailures, "heartbeat");
  const bool pollsLost = Lost(loop.pollFailures.count);
  update([&](Snapshot& s) {
    if (!pollsLost) {
      s.Online = true;
      s.Error.clear();
    }
    s.PrintingEnabled = settings.PrintingEnabled;
    s.PaymentsEnabled = settings.PaymentsEnabled;
    s.PaymentMode = mode;
    s.RTTMs = rttMs;
    // Absent or null keeps the list; an empty array clears it.
    if (reply->Printers) s.VenuePrinters = *reply->Printers;
  });
  return Turn::kContinue;
}

// One job poll and what follows it: the job, or the idle wait. kStop when the context ended.
Runner::Turn Runner::poll(const Context& ctx, const api::Client& client, const config::Config& cfg, Loop& loop) {
  auto job = client.NextJob(ctx);
  if (!job) {
    const Error& err = job.error();
    if (err.Is(api::ErrRevoked())) return Turn::kRevoked;
    if (ctx.Done()) return Turn::kStop;
    if (IsRateLimited(err)) {
      if (loop.pollFailures.count % kRateLimitLogEvery == 0) logger_.Print("poll rate-limited, backing off 20s");
      sleep(ctx, kRateLimitWait, loop);
      return Turn::kContinue;
    }
    markFailure(loop.pollFailures, err, "poll", kPollLogEvery);
    sleep(ctx, Backoff(loop.pollFailures.count), loop);
    return Turn::kContinue;
  }

  restored(loop.pollFailures, loop.heartbeatFailures, "poll");
  if (!Lost(loop.heartbeatFailures.count)) {
    update([](Snapshot& s) {
      s.Online = true;
      s.Error.clear();
    });
  }
  if (*job) {
    processJob(ctx, client, cfg, **job);
    return Turn::kContinue;
  }
  // Payments are polled on every second idle turn only, and never while jobs keep coming; a
  // payment that was handled makes the next turn start at once.
  if (++loop.idleTurns % 2 == 0 && loop.payments != nullptr && loop.payments->ProcessNext(ctx)) {
    return Turn::kContinue;
  }
  sleep(ctx, loop.pollInterval, loop);
  return Turn::kContinue;
}

bool Runner::applyServerConfig(config::Config& cfg, const api::HeartbeatResponse& reply) {
  const api::ServerConfig& settings = reply.Config;
  const bool terminalsChanged = applyPaymentTerminalsFromServer(cfg, settings);
  if (!terminalsChanged && !HasServerTerminals(settings) && !TrimSpace(cfg.PayProvider).empty()) {
    startTerminalSync(cfg);  // a copy: the push never shares a record with the loop
  }

  // The service's printer and width are taken as they come, empty or 0 included; a venue without a
  // name keeps the stored one, and one without a logo clears it.
  const std::string venueName = reply.Venue.Name.empty() ? cfg.VenueName : reply.Venue.Name;
  const std::string logoURL(TrimSpace(reply.Venue.LogoURL));
  const bool settingsChanged = settings.Printer != cfg.Printer || settings.PaperWidth != cfg.PaperWidth ||
                               venueName != cfg.VenueName || logoURL != cfg.VenueLogoURL;
  cfg.Printer = settings.Printer;
  cfg.PaperWidth = settings.PaperWidth;
  cfg.VenueName = venueName;
  cfg.VenueLogoURL = logoURL;
  const bool healed = HealNetworkPrinters(cfg);
  if (!settingsChanged && !healed && !terminalsChanged) return false;

  // Only these fields go into a freshly loaded record, so that settings the page changed since the
  // loop loaded its copy survive.
  const auto [saved, status] = config::Update([&](config::Config& fresh) {
    fresh.Printer = cfg.Printer;
    fresh.PaperWidth = cfg.PaperWidth;
    fresh.VenueName = cfg.VenueName;
    fresh.VenueLogoURL = cfg.VenueLogoURL;
    // The terminal list goes in only when the service changed it, so that a terminal the page saved
    // since the loop loaded its copy is not undone by an unrelated settings change.
    if (terminalsChanged) fresh.PaymentTerminals = cfg.PaymentTerminals;
    fresh.SyncPrimaryPayFromTerminals();
    fresh.NetworkPrinters = cfg.NetworkPrinters;
  });
  // A failed save still counts as a change: the page shows the new values, and the next heartbeat
  // tries again because the file still differs.
  if (!status) logger_.Printf("save config: {}", status.error().Text());
  logger_.Printf("config: printer={} paper={}mm terminals={}", Quote(cfg.Printer), cfg.PaperWidth,
                 cfg.PaymentTerminals.size());
  return true;
}

void Runner::processJob(const Context& ctx, const api::Client& client, const config::Config& cfg, const api::Job& job) {
  UnackedJobs unacked(config::LocalDir() / kUnackedJobsFile, clock_);
  if (unacked.Contains(job.ID)) {
    logger_.Printf("job #{} ({}) was printed before and its acknowledgement lost: acknowledged done, not printed again",
                   job.ID, job.Type);
    auto [ackCtx, cancelAck] = WithTimeout(WithoutCancel(ctx), kAckLimit);
    const Status acked = client.Ack(ackCtx, job.ID, true, "");
    cancelAck();
    if (!acked) {
      logger_.Printf("ack #{}: {}", job.ID, acked.error().Text());
    } else if (auto forgotten = unacked.Forget(job.ID); !forgotten) {
      logger_.Printf("unacked jobs: {}", forgotten.error().Text());
    }
    return;
  }

  const PrintTarget target = JobTarget(cfg, job);
  auto prepared = job.DecodeError.empty() ? PrepareDocument(target.printer, target.paperWidth, job.Document)
                                          : Result<std::string>(Error::New("bad job: " + job.DecodeError));
  // Kept once its dots are made, whatever the printer then does with them: the page shows what the
  // ticket was, also when it did not come out.
  if (prepared && job.ID != 0) {
    std::lock_guard lock(docsMu_);
    docs_.Keep(job.ID, target.paperWidth, job.Document);
  }
  // The agent stopping does not cut a print short: it ends by its own time limits, and the job is
  // acknowledged with what really happened to the ticket.
  auto [printCtx, endPrint] = WithTimeout(WithoutCancel(ctx), printer::kOutputLimit);
  const Status printed = prepared ? printer::Print(printCtx, target.printer, *prepared) : Status(prepared.error());
  endPrint();
  JobResult result{.ID = job.ID, .Type = job.Type, .OK = printed.ok(), .At = clock_.Now()};
  if (!printed) result.Error = printed.error().Text();

  // Detached from the loop's cancellation: a job printed while the agent stops is still reported,
  // so the service does not hand it out again.
  auto [ackCtx, cancelAck] = WithTimeout(WithoutCancel(ctx), kAckLimit);
  Status acked;
  if (!printed) {
    logger_.Printf("job #{} ({}) failed: {}", job.ID, job.Type, result.Error);
    acked = client.Ack(ackCtx, job.ID, false, result.Error);
  } else {
    logger_.Printf("job #{} ({}) printed on {}", job.ID, job.Type, Quote(target.printer));
    acked = client.Ack(ackCtx, job.ID, true, "");
  }
  cancelAck();
  if (!acked) {
    logger_.Printf("ack #{}: {}", job.ID, acked.error().Text());
    // The service will hand a printed job out again; it must not print twice. A failed one may.
    if (printed) {
      if (auto remembered = unacked.Remember(job.ID); !remembered) {
        logger_.Printf("unacked jobs: {}", remembered.error().Text());
      }
    }
  }
  RecordJob(std::move(result));
}

void Runner::markFailure(Failures& failures, const Error& err, std::string_view what, std::int64_t logEvery) {
  const std::int64_t count = ++failures.count;
  const std::string& text = err.Text();
  // A long outage stays quiet, but a failure unlike the one logged last is always told.
  if (count == 1 || count % logEvery == 0 || text != failures.logged) {
    logger_.Printf("{}: {}", what, text);
    failures.logged = text;
  }
  if (Lost(count)) {
    update([&](Snapshot& s) {
      s.Online = false;
      s.Error = text;
    });
  }
}

void Runner::restored(Failures& failures, const Failures& other, std::string_view what) {
  if (failures.count == 0) return;
  // While the other request still fails, the connection as a whole is not back yet.
  if (other.count == 0) {
    logger_.Print("connection restored");
  } else {
    logger_.Printf("{} restored", what);
  }
  failures = {};
}

void Runner::goodbye(const api::Client& client) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kGoodbyeLimit);
  if (auto said = client.Goodbye(ctx); !said) logger_.Printf("goodbye: {}", said.error().Text());
  cancel();
}

Error Runner::revoked() {
  logger_.Print("device was disconnected on the website — removing local credentials");
  forget();
  return api::ErrRevoked();
}

void Runner::sleep(const Context& ctx, std::chrono::nanoseconds d, Loop& loop) {
  auto [waitCtx, endWait] = WithCancel(ctx);
  bool woken = false;
  {
    std::lock_guard lock(wakeMu_);
    woken = std::exchange(wakePending_, false);
    if (!woken) endSleep_ = endWait;
  }
  if (!woken) {
    clock_.Sleep(waitCtx, d);
    std::lock_guard lock(wakeMu_);
    endSleep_ = nullptr;
    // A wake-up that arrived while the wait was ending still counts for this turn.
    woken = std::exchange(wakePending_, false);
  }
  endWait();
  if (woken) loop.nextHeartbeat.reset();
}

void Runner::Wake() {
  CancelFunc endSleep;
  {
    std::lock_guard lock(wakeMu_);
    if (wakePending_) return;
    wakePending_ = true;
    endSleep = endSleep_;
  }
  if (endSleep) endSleep();
}

Snapshot Runner::GetSnapshot() const {
  Snapshot snap;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
  }
  std::lock_guard lock(docsMu_);
  for (auto& row : snap.Jobs) row.Preview = row.ID != 0 && docs_.Contains(row.ID);
  return snap;
}

Result<std::string> Runner::ReceiptPreview(std::int64_t jobID) const {
  std::optional<JobDocuments::Entry> kept;
  {
    std::lock_guard lock(docsMu_);
    kept = docs_.Find(jobID);
  }
  if (!kept) return ErrNoPreview();
  // Rendering is deterministic: the same document at the same width makes the same dots again.
  auto doc = render::LoadDocument(kept->raw);
  if (!doc) return doc.error();
  return render::ReceiptPNG(*doc, kept->paperWidth);
}

void Runner::update(const std::function<void(Snapshot&)>& change) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const Visible before(snap_);
    change(snap_);
    changed = !(Visible(snap_) == before);
  }
  if (changed && onChange_) onChange_();
}

void Runner::RecordJob(std::optional<JobResult> result) {
  if (!result) return;
  auto job = std::make_shared<const JobResult>(std::move(*result));
  update([&](Snapshot& s) {
    s.Jobs = prependHistory(s.Jobs, HistoryRow(*job));
    s.LastJob = job;
  });
}

void Runner::OnPaymentResult(std::string operationID, std::string status, std::int64_t amountCents,
                             std::string currency, std::string message, WallTime at) {
  auto pay = std::make_shared<const PayResult>(PayResult{.OperationID = std::move(operationID),
                                                         .Status = std::move(status),
                                                         .AmountCents = amountCents,
                                                         .Currency = std::move(currency),
                                                         .Message = std::move(message),
                                                         .At = at});
  update([&](Snapshot& s) {
    s.Jobs = prependHistory(s.Jobs, HistoryRow(*pay));
    s.LastPayment = pay;
  });
}

void Runner::UpdateOnline(bool online, std::string error, std::int64_t rttMs) {
  update([&](Snapshot& s) {
    s.Online = online;
    s.Error = std::move(error);
    if (rttMs > 0) s.RTTMs = rttMs;
  });
}

void Runner::SetVenuePrinters(std::vector<api::VenuePrinter> printers) {
  update([&](Snapshot& s) { s.VenuePrinters = std::move(printers); });
}

void Runner::SetCaps(std::optional<bool> printingEnabled, std::optional<bool> paymentsEnabled) {
  update([&](Snapshot& s) {
    if (printingEnabled) s.PrintingEnabled = *printingEnabled;
    if (paymentsEnabled) s.PaymentsEnabled = *paymentsEnabled;
  });
}

// Hands a copy of the loop's configuration to SyncPaymentTerminal on a thread of its own, so that a
// terminal set up only on this computer reaches the service; nothing waits for it. One push at a
// time: two at once could add the same terminal twice, and the next heartbeat tries again anyway.
void Runner::startTerminalSync(config::Config cfg) {
  std::jthread finished;
  {
    std::lock_guard lock(syncMu_);
    if (sync_.joinable() && !syncDone_->load()) return;
    finished = std::move(sync_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto done = std::make_shared<std::atomic<bool>>(false);
    cancelSync_ = std::move(cancel);
    syncDone_ = done;
    // The thread holds only copies: its configuration, its context and its done flag.
    sync_ = std::jthread([ctx = std::move(ctx), cfg = std::move(cfg), done]() mutable {
      SyncPaymentTerminal(ctx, cfg);
      done->store(true);
    });
  }
  // `finished` has ended already; joining it here keeps the lock free of waits.
}

void Runner::stopTerminalSync() {
  std::jthread running;
  CancelFunc cancel;
  {
    std::lock_guard lock(syncMu_);
    running = std::move(sync_);
    cancel = std::exchange(cancelSync_, nullptr);
  }
  if (cancel) cancel();
  // Destroying `running` joins it.
}

void Runner::awaitTerminalSync() {
  std::jthread running;
  {
    std::lock_guard lock(syncMu_);
    running = std::move(sync_);
  }
  if (running.joinable()) running.join();
}

}  // namespace orbika::agent
