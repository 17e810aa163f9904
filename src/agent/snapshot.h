#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/messages.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace orbika::agent {

// The outcome of one print job or test print.
struct JobResult {
  std::int64_t ID = 0;
  std::string Type;
  std::string Purpose;
  bool OK = false;
  std::string Error;
  WallTime At;
};

// The outcome of one card payment.
struct PayResult {
  std::string OperationID;
  std::string Status;
  std::int64_t AmountCents = 0;
  std::string Currency;
  std::string Message;
  WallTime At;
};

// One row of the history on the page: a print row (ID, Type, Purpose, OK, Error, Preview when the
// agent can show what the job printed) or a payment row (OperationID, Type "pay", OK when approved,
// Status).
struct HistoryItem {
  std::int64_t ID = 0;
  std::string OperationID;
  std::string Type;
  std::string Purpose;
  bool OK = false;
  std::string Status;
  std::string Error;
  WallTime At;
  bool Preview = false;

  bool operator==(const HistoryItem&) const = default;
};

inline constexpr std::size_t kHistoryLimit = 10;

// The agent's status as the page and the tray show it. The last job and payment are immutable
// records shared between copies, so a copy is as safe to keep as a deep one; a new outcome is a new
// record, which is how a change is told from the same outcome seen again.
struct Snapshot {
  bool Running = false;
  bool Online = false;
  std::string Error;
  std::shared_ptr<const JobResult> LastJob;
  bool PrintingEnabled = false;
  bool PaymentsEnabled = false;
  std::string PaymentMode;
  std::shared_ptr<const PayResult> LastPayment;
  std::vector<api::VenuePrinter> VenuePrinters;
  std::vector<HistoryItem> Jobs;  // newest first, at most kHistoryLimit
  std::int64_t RTTMs = 0;
  WallTime StartedAt;
};

// `row`, then at most the first kHistoryLimit - 1 rows of `history`.
std::vector<HistoryItem> prependHistory(const std::vector<HistoryItem>& history, HistoryItem row);

HistoryItem HistoryRow(const JobResult& job);
HistoryItem HistoryRow(const PayResult& pay);

// The page's form of the records: keys in table order, empty members left out where the page
// expects that, time stamps in local RFC 3339.
json::Json ToJson(const JobResult& job);
json::Json ToJson(const PayResult& pay);
json::Json ToJson(const HistoryItem& item);
json::Json ToJson(const api::VenuePrinter& printer);
json::Json ToJson(const Snapshot& snap);

}  // namespace orbika::agent
