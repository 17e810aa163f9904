/*
 * Turns print and payment outcomes into history rows and renders the status records as JSON. The
 * HistoryRow overloads reduce both kinds of outcome to one row type, prependHistory puts such a
 * row in front of a bounded copy of the list, and the Snapshot form of ToJson builds its nested
 * parts with the other overloads. Nothing here keeps state or takes a lock, so callers guard a
 * shared snapshot themselves.
 */
#include "agent/snapshot.h"

#include <algorithm>

#include "platform/localtime.h"

namespace orbika::agent {
namespace {

using json::Json;
using json::PutUnlessEmpty;

// The offset is asked for `t` itself rather than for the present moment, so a stamp from before a
// clock change is not shifted by it.
std::string LocalStamp(WallTime t) { return FormatRFC3339(t, platform::UtcOffset(t)); }

}  // namespace

std::vector<HistoryItem> prependHistory(const std::vector<HistoryItem>& history, HistoryItem row) {
  std::vector<HistoryItem> out;
  // With the limit of 10, a history of 10 rows keeps min(10, 9) = 9 and loses its last, while an
  // empty one keeps 0 and yields just `row`.
  const std::size_t kept = std::min(history.size(), kHistoryLimit - 1);
  out.reserve(kept + 1);
  out.push_back(std::move(row));
  out.insert(out.end(), history.begin(), history.begin() + static_cast<std::ptrdiff_t>(kept));
  return out;
}

HistoryItem HistoryRow(const JobResult& job) {
  // Preview stays false, as a JobResult does not tell whether the document is kept.
  return HistoryItem{
      .ID = job.ID, .Type = job.Type, .Purpose = job.Purpose, .OK = job.OK, .Error = job.Error, .At = job.At};
}

HistoryItem HistoryRow(const PayResult& pay) {
  // Only the exact status "approved" counts as OK; any other text stays readable in Status.
  return HistoryItem{.OperationID = pay.OperationID,
                     .Type = "pay",
                     .OK = pay.Status == "approved",
                     .Status = pay.Status,
                     .At = pay.At};
}

Json ToJson(const JobResult& job) {
  Json out = Json::object();
  out["id"] = job.ID;
  out["type"] = job.Type;
  PutUnlessEmpty(out, "purpose", job.Purpose);
  out["ok"] = job.OK;
  PutUnlessEmpty(out, "error", job.Error);
  out["at"] = LocalStamp(job.At);
  return out;
}

Json ToJson(const PayResult& pay) {
  Json out = Json::object();
  out["operation_id"] = pay.OperationID;
  out["status"] = pay.Status;
  PutUnlessEmpty(out, "amount_cents", pay.AmountCents);
  PutUnlessEmpty(out, "currency", pay.Currency);
  PutUnlessEmpty(out, "message", pay.Message);
  out["at"] = LocalStamp(pay.At);
  return out;
}

Json ToJson(const HistoryItem& item) {
  Json out = Json::object();
  PutUnlessEmpty(out, "id", item.ID);
  PutUnlessEmpty(out, "operation_id", item.OperationID);
  out["type"] = item.Type;
  PutUnlessEmpty(out, "purpose", item.Purpose);
  // The JobResult form writes `ok` unconditionally, but here it goes through PutUnlessEmpty, so
  // readers must cope with a row without the key.
  PutUnlessEmpty(out, "ok", item.OK);
  PutUnlessEmpty(out, "status", item.Status);
  PutUnlessEmpty(out, "error", item.Error);
  out["at"] = LocalStamp(item.At);
  PutUnlessEmpty(out, "preview", item.Preview);
  return out;
}

Json ToJson(const api::VenuePrinter& p) {
  return Json{{"id", p.ID},
              {"name", p.Name},
              {"system_name", p.SystemName},
              {"purpose", p.Purpose},
              {"paper_width", p.PaperWidth},
              {"auto_print", p.AutoPrint},
              {"open_drawer", p.OpenDrawer}};
}

Json ToJson(const Snapshot& snap) {
  Json out = Json::object();
  out["running"] = snap.Running;
  out["online"] = snap.Online;
  PutUnlessEmpty(out, "error", snap.Error);
  // The pointer is null until there is an outcome, and the key is then absent rather than null.
  if (snap.LastJob) out["last_job"] = ToJson(*snap.LastJob);
  out["printing_enabled"] = snap.PrintingEnabled;
  out["payments_enabled"] = snap.PaymentsEnabled;
  out["payment_mode"] = snap.PaymentMode;
  if (snap.LastPayment) out["last_payment"] = ToJson(*snap.LastPayment);
  if (!snap.VenuePrinters.empty()) {
    Json list = Json::array();
    for (const auto& p : snap.VenuePrinters) list.push_back(ToJson(p));
    out["venue_printers"] = std::move(list);
  }
  if (!snap.Jobs.empty()) {
    Json list = Json::array();
    for (const auto& item : snap.Jobs) list.push_back(ToJson(item));
    out["jobs"] = std::move(list);
  }
  PutUnlessEmpty(out, "rtt_ms", snap.RTTMs);
  out["started_at"] = LocalStamp(snap.StartedAt);
  return out;
}

}  // namespace orbika::agent
