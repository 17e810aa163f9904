/*
 * Takes payment operations from the service, lets the journal row decide what may still be done
 * with them, and carries the outcome to the journal, the slip printer, the status callback and the
 * service. ProcessNext first stores outcomes the journal refused earlier, then polls and passes
 * the operation to handle. Paying, asking after a payment and refusing all end in finish, which
 * saves before it tells anyone. sendResult marks a row resolved only once the service has taken
 * the report. The loop's thread alone touches unsaved_ and refusedIDs_, while resending_ is shared
 * with Recover's thread under resendMu_.
 */
#include "payment/runner.h"

#include <chrono>
#include <utility>

#include "base/quote.h"
#include "config/config.h"
#include "payment/report.h"
#include "payment/select.h"
#include "payment/slip.h"

namespace orbika::payment {
namespace {

using namespace std::chrono_literals;

// How long a report that has begun may take, even while the agent is stopping.
constexpr auto kReportTimeout = 20s;
// How many refused ids are remembered so that each is logged once.
constexpr std::size_t kRememberedRefusals = 100;

Request requestFor(const api::PaymentOperation& op) {
  return Request{.OperationID = op.ID,
                 .AttemptID = op.AttemptID,
                 .AmountCents = op.AmountCents,
                 .Currency = op.Currency,
                 .Provider = op.Provider};
}

// Anything but the three result states is "unknown": only a terminal's clear answer is a decision.
std::string normalizeStatus(std::string_view status) {
  return payjournal::IsResultStatus(status) ? std::string(status) : std::string(payjournal::kUnknown);
}

// Sets PayStarted in every case; refuse, whose operation never reached a terminal, turns it off
// again afterwards.
api::PaymentResultPayload reportFor(const std::string& attemptID, const std::string& status, const TerminalResult& r) {
  return api::PaymentResultPayload{.AttemptID = attemptID,
                                   .Status = status,
                                   .ProviderTransactionID = r.ProviderTransactionID,
                                   .ProviderReference = r.ProviderReference,
                                   .TerminalReference = r.TerminalReference,
                                   .ResultCode = r.ResultCode,
                                   .ResultMessage = r.ResultMessage,
                                   .PayStarted = true};
}

std::string errorText(const std::optional<Error>& err) { return err ? err->Text() : std::string(); }

// Control characters, C1 included, in an id would forge log lines and break the report's address.
bool HasControlCharacters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed, and then a byte of 0x80 or more would be negative and count as
    // below 0x20, so that ordinary UTF-8 text would be rejected.
    const auto c = static_cast<unsigned char>(s[i]);
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return true;
  }
  return false;
}

struct Refusal {
  std::string code;
  std::string message;
};

// Why an operation must not reach a terminal at all, if it must not.
std::optional<Refusal> refusalOf(const api::PaymentOperation& op) {
  // The read error goes first, so an operation that has one is refused as INVALID_OPERATION even
  // when its amount is 0 as well.
  if (!op.DecodeError.empty()) return Refusal{"INVALID_OPERATION", "operation could not be read: " + op.DecodeError};
  if (op.AmountCents <= 0) {
    return Refusal{"INVALID_AMOUNT", fmt::format("amount must be a positive number of cents, not {}", op.AmountCents)};
  }
  return std::nullopt;
}

}  // namespace

// options.clock is dereferenced here and must not be null; the runner keeps a reference, so the
// clock has to outlive it just as the journal does.
Runner::Runner(api::Client client, payjournal::Journal& journal, Options options)
    : client_(std::move(client)),
      journal_(journal),
      adapter_(std::move(options.adapter)),
      logger_(std::move(options.logger)),
      onResult_(std::move(options.onResult)),
      printSlip_(std::move(options.printSlip)),
      clock_(*options.clock) {}

// resender_ is the last member and so is destroyed first: its destructor joins the thread while
// the journal, client and mutex that the thread uses still exist. The thread watches its context
// and no stop token, so with a context still live this waits until the remaining reports have been
// tried.
Runner::~Runner() = default;

void Runner::Recover(const Context& ctx) {
  if (ctx.Done()) return;
  if (adapter_) {
    adapter_->Settle();
  } else {
    SettleConfiguredTerminals(logger_, clock_);
  }
  auto rows = journal_.Unresolved();
  if (!rows) {
    logf("payment journal: {}", rows.error().Text());
    return;
  }
  std::vector<std::pair<std::string, api::PaymentResultPayload>> reports;
  for (const payjournal::Entry& row : *rows) {
    // storedReport may write to the journal, so rows left at pay_started are settled here, on the
    // caller's thread, before any resending begins. A row whose payload cannot be read is left
    // out.
    if (auto report = storedReport(row)) reports.emplace_back(row.OperationID, std::move(*report));
  }
  if (reports.empty()) return;
  {
    // The ids are entered before the thread starts, so a ProcessNext that follows at once already
    // sees them and does not send the same reports in parallel.
    std::lock_guard lock(resendMu_);
    for (const auto& [operationID, report] : reports) resending_.insert(operationID);
  }
  // The thread owns its copy of the context and the list of reports, since both belong to a call
  // that returns right away.
  resender_ = std::jthread([this, ctx, reports = std::move(reports)] {
    for (const auto& [operationID, report] : reports) {
      // When the context has ended the remaining reports are skipped, and their rows stay
      // unresolved for the next start. The lock is taken only after the send, so that resending()
      // never waits for the network.
      if (!ctx.Done()) sendResult(ctx, operationID, report);
      std::lock_guard lock(resendMu_);
      // Erased whether or not the report got through: after a failure handle may then resume it
      // when the service hands out the operation again.
      resending_.erase(operationID);
    }
  });
}

bool Runner::resending(const std::string& operationID) const {
  std::lock_guard lock(resendMu_);
  return resending_.contains(operationID);
}

bool Runner::ProcessNext(const Context& ctx) {
  // Done before the poll, so that an outcome the journal now accepts is saved and reported before
  // its operation can be handled again in this turn.
  retryUnsaved(ctx);
  auto next = client_.NextPaymentOperation(ctx);
  if (!next) {
    const api::HTTPError* http = api::AsHttpError(next.error());
    if (http != nullptr && http->Status == 429) {
      logf("payment poll rate-limited");
    } else {
      logf("payment poll: {}", next.error().Text());
    }
    return false;
  }
  if (!next->has_value()) return false;
  handle(ctx, **next);
  return true;
}

// The row's status picks the path: received is refused or paid, pay_started is only asked about, a
// stored result is reported again, and resolved needs nothing more. An operation delivered twice
// thus follows what was already done for it.
void Runner::handle(const Context& ctx, const api::PaymentOperation& op) {
  // Tested before the id reaches the journal or a report, and refuseID logs it only in quoted
  // form.
  if (HasControlCharacters(op.ID)) {
    refuseID(op.ID);
    return;
  }
  // Without a row nothing would keep a second delivery from being charged again, so a journal
  // failure ends the handling before any terminal is involved.
  auto row = journal_.EnsureReceived(op.ID, op.AttemptID);
  if (!row) {
    logf("payment {} journal: {}", op.ID, row.error().Text());
    return;
  }
  const std::string& status = row->Status;
  if (status == payjournal::kReceived) {
    // Only a row still at received may be refused. One at pay_started may already have charged the
    // card, and a refusal would report it as never started.
    if (auto refusal = refusalOf(op)) {
      refuse(ctx, op, std::move(refusal->code), std::move(refusal->message));
    } else {
      startPay(ctx, op);
    }
  } else if (status == payjournal::kPayStarted) {
    afterPayStarted(ctx, op);
  } else if (payjournal::IsResultStatus(status)) {
    // Recover's resending has this report under way; sending it twice at once helps nobody.
    if (!resending(op.ID)) resume(ctx, *row);
  } else if (status != payjournal::kResolved) {
    logf("payment {} unexpected local status {}", op.ID, status);
  }
}

Runner::Route Runner::routeFor(const api::PaymentOperation& op) const {
  if (adapter_) return {adapter_};
  auto cfg = config::Load();
  // With no readable configuration there is no entry to select by, which leaves the simulator or
  // the stub.
  if (!cfg) return {SelectAdapterFromEntry(logger_, clock_, nullptr, std::nullopt)};
  // An id of 0 or less counts as absent: with no VenuePaymentTerminalID and a terminal record of
  // id 7, the lookup is made with 7.
  std::int64_t id = op.VenuePaymentTerminalID.value_or(0);
  if (id <= 0 && op.Terminal) id = op.Terminal->ID;
  const auto entry = cfg->FindPaymentTerminal(id);
  // Slips are turned off only by an entry with NoSlip; when no entry is found they stay on.
  return {SelectAdapterFromEntry(logger_, clock_, &*cfg, entry), !(entry && entry->NoSlip)};
}

void Runner::startPay(const Context& ctx, const api::PaymentOperation& op) {
  // The mark is durable before the terminal hears of the payment; after a crash from here on the
  // operation is reported, never charged again.
  auto started = journal_.MarkPayStarted(op.ID);
  if (!started) {
    logf("payment {} mark pay_started: {}", op.ID, started.error().Text());
    return;
  }
  if (!*started) {
    // Another connection to the journal moved the row since it was read: that one pays.
    logf("payment {} pay already started, the terminal is not asked again", op.ID);
    return;
  }
  const Route route = routeFor(op);
  auto answer = route.adapter->Pay(ctx, requestFor(op));
  const bool notConfigured = answer.error && answer.error->Is(ErrNotConfigured());
  if (answer.error && !notConfigured) logf("payment {} pay: {}", op.ID, answer.error->Text());
  TerminalResult result = std::move(answer.result);
  // An empty status means that the adapter gave no outcome, and PAY_ERROR takes its place. A
  // status that came along with an error is kept: "approved" plus an error is still reported as
  // approved, with the error text stored in the journal.
  if (result.Status.empty()) {
    result = TerminalResult{.Status = "unknown", .ResultCode = "PAY_ERROR", .ResultMessage = "payment result unknown"};
  }
  // A missing terminal configuration forces the status to unknown, whatever the adapter put in its
  // result; its code and message still go into the report.
  std::string status = notConfigured ? std::string(payjournal::kUnknown) : normalizeStatus(result.Status);
  // Built here because status and result are moved away in the next statement.
  auto report = reportFor(op.AttemptID, status, result);
  finish(ctx, Pending{.operation = op,
                      .status = std::move(status),
                      .result = std::move(result),
                      .report = std::move(report),
                      .errorText = errorText(answer.error),
                      .step = "save result",
                      .slips = route.slips});
}

void Runner::afterPayStarted(const Context& ctx, const api::PaymentOperation& op) {
  // The row still reads pay_started although an answer is already held in unsaved_. Asking now
  // could put a vaguer answer in the place of a known one.
  if (unsaved_.contains(op.ID)) {
    logf("payment {} outcome not stored yet, the terminal is not asked again", op.ID);
    return;
  }
  const Route route = routeFor(op);
  // GetStatus and not Pay: the earlier request may have gone through, and a second Pay could
  // charge the card twice.
  auto answer = route.adapter->GetStatus(ctx, requestFor(op));
  TerminalResult result = std::move(answer.result);
  // Stricter than startPay: any error discards the whole result, so even an "approved" that comes
  // with an error becomes unknown here.
  if (answer.error || result.Status.empty()) {
    result =
        TerminalResult{.Status = "unknown", .ResultCode = "RECOVER_UNKNOWN", .ResultMessage = "status check required"};
  }
  std::string status = normalizeStatus(result.Status);
  auto report = reportFor(op.AttemptID, status, result);
  finish(ctx, Pending{.operation = op,
                      .status = std::move(status),
                      .result = std::move(result),
                      .report = std::move(report),
                      .errorText = errorText(answer.error),
                      .step = "save recover result",
                      .slips = route.slips});
}

void Runner::refuse(const Context& ctx, const api::PaymentOperation& op, std::string code, std::string message) {
  logf("payment {} refused: {}", op.ID, message);
  // message is copied here because it is needed once more as the journal's error text, where it is
  // moved.
  TerminalResult result = NotStarted(std::move(code), message);
  auto report = reportFor(op.AttemptID, result.Status, result);
  report.PayStarted = false;
  std::string status = result.Status;
  finish(ctx, Pending{.operation = op,
                      .status = std::move(status),
                      .result = std::move(result),
                      .report = std::move(report),
                      .errorText = std::move(message),
                      .step = "save result"});
}

void Runner::refuseID(const std::string& operationID) {
  if (refusedIDs_.contains(operationID)) return;
  // Keeps the set bounded: with 100 ids remembered, the next new one empties it first, and an old
  // id that returns is then logged once more.
  if (refusedIDs_.size() >= kRememberedRefusals) refusedIDs_.clear();
  refusedIDs_.insert(operationID);
  logf("payment operation {} refused: its id holds control characters", Quote(operationID));
}

void Runner::resume(const Context& ctx, const payjournal::Entry& row) {
  if (auto report = storedReport(row)) sendResult(ctx, row.OperationID, *report);
}

std::optional<api::PaymentResultPayload> Runner::storedReport(const payjournal::Entry& row) {
  // Only Recover brings rows of this status here; during normal turns handle passes them to
  // afterPayStarted, which does ask the terminal.
  if (row.Status == payjournal::kPayStarted) {
    // The terminal was asked before a restart and its answer is lost: report that, ask nothing.
    const api::PaymentResultPayload report{.AttemptID = row.AttemptID,
                                           .Status = std::string(payjournal::kUnknown),
                                           .ResultCode = "RESTART_AFTER_PAY_STARTED",
                                           .PayStarted = true};
    // Reported all the same: the next start finds the row as it is and reports the same again.
    if (auto saved = journal_.SaveResult(row.OperationID, payjournal::kUnknown, row.ProviderTransactionID, EncodeReport(report),
                                         "restarted after pay_started");
        !saved) {
      logf("payment {} save restart result: {}", row.OperationID, saved.error().Text());
    }
    return report;
  }
  // Without a stored payload the report is rebuilt from the row's own columns, so its result code,
  // message and references stay empty.
  if (row.ResultPayload.empty()) {
    return api::PaymentResultPayload{.AttemptID = row.AttemptID,
                                     .Status = row.Status,
                                     .ProviderTransactionID = row.ProviderTransactionID,
                                     .PayStarted = true};
  }
  auto stored = DecodeReport(row.ResultPayload);
  // Nothing is sent for a payload that cannot be read, and the row is left as it was.
  if (!stored) {
    logf("payment {} bad stored payload: {}", row.OperationID, stored.error().Text());
    return std::nullopt;
  }
  return std::move(*stored);
}

// Saving comes first, since a crash after it finds the outcome in the journal. Were the slip or
// the report sent first, a crash in between would leave the row at pay_started, and the restart
// would store unknown for a payment already announced as approved.
void Runner::finish(const Context& ctx, Pending outcome) {
  const api::PaymentOperation& op = outcome.operation;
  auto saved = journal_.SaveResult(op.ID, outcome.status, outcome.result.ProviderTransactionID, EncodeReport(outcome.report),
                                   outcome.errorText);
  if (!saved) {
    logf("payment {} {}: {}", op.ID, outcome.step, saved.error().Text());
    // op refers into outcome, which the next line moves from, so the key needs a copy of its own.
    const std::string id = op.ID;
    unsaved_.insert_or_assign(id, std::move(outcome));
    return;
  }
  // The slip and the status callback are triggered only here, after the first successful save; a
  // report sent again later repeats neither.
  maybePrintSlip(outcome.status, outcome.result, outcome.slips);
  emitPay(op, outcome.status, outcome.result.ResultMessage);
  sendResult(ctx, op.ID, outcome.report);
}

void Runner::retryUnsaved(const Context& ctx) {
  // The map is emptied before the loop because finish puts an outcome back into unsaved_ when the
  // journal refuses it again, and would otherwise change the map being walked.
  auto pending = std::exchange(unsaved_, {});
  for (auto& [id, outcome] : pending) finish(ctx, std::move(outcome));
}

void Runner::sendResult(const Context& ctx, const std::string& operationID, const api::PaymentResultPayload& report) {
  // A report that has begun is finished even when the agent is stopping, within its own limit.
  auto [reportCtx, cancel] = WithTimeout(WithoutCancel(ctx), kReportTimeout);
  const Status sent = client_.ReportPaymentResult(reportCtx, operationID, report);
  cancel();
  // After a failed report the row keeps its result status, so the next delivery of the operation
  // or the next start sends the report again.
  if (!sent) {
    logf("payment {} report: {}", operationID, sent.error().Text());
    return;
  }
  // If this mark fails, the service already has the report but the row stays unresolved, and the
  // same report goes out once more later.
  if (auto resolved = journal_.MarkResolved(operationID); !resolved) {
    logf("payment {} mark resolved: {}", operationID, resolved.error().Text());
  }
}

void Runner::maybePrintSlip(std::string_view status, const TerminalResult& result, bool slips) {
  if (!printSlip_ || !slips) return;
  auto slip = SlipToPrint(status, result);
  if (!slip) return;
  // A failed print is only logged, so that it does not hold back the status and the report that
  // follow in finish.
  if (auto printed = printSlip_(*slip); !printed) logf("payment slip print: {}", printed.error().Text());
}

void Runner::emitPay(const api::PaymentOperation& op, std::string_view status, std::string_view message) {
  if (!onResult_) return;
  // Runs inside finish ahead of sendResult, so a slow callback delays the report.
  onResult_(op.ID, std::string(status), op.AmountCents, op.Currency, std::string(message), clock_.Now());
}

}  // namespace orbika::payment
