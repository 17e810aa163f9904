#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/timestamp.h"

namespace orbika::payjournal {

// The database file in the configuration directory.
inline constexpr std::string_view kFileName = "payment_journal.sqlite";

// How far the agent got with one operation (the status column).
inline constexpr std::string_view kReceived = "received";       // taken from the service only
inline constexpr std::string_view kPayStarted = "pay_started";  // the terminal is or was asked
inline constexpr std::string_view kApproved = "approved";       // outcome stored
inline constexpr std::string_view kDeclined = "declined";       // outcome stored
inline constexpr std::string_view kUnknown = "unknown";         // outcome stored, money may have moved
inline constexpr std::string_view kResolved = "resolved";       // the service accepted the report

// True for "approved", "declined" and "unknown".
bool IsResultStatus(std::string_view status);

// The database layer's "no rows in result set": the operation is not in the journal.
const Error& ErrNoRows();

// One row as read.
struct Entry {
  std::string OperationID;
  std::string AttemptID;
  std::string Status;
  std::string ProviderTransactionID;     // empty when NULL
  std::string ResultPayload;             // the stored report's JSON; empty when NULL
  std::optional<WallTime> PayStartedAt;  // none when NULL or unreadable
  WallTime UpdatedAt{};                  // the epoch when unreadable
  std::string LastError;                 // empty when NULL
};

struct Options {
  // Stamps every write.
  const Clock* clock = &Clock::System();
  // How long a statement waits for another process's lock on the file before failing.
  std::chrono::milliseconds busyTimeout{5000};
};

class Journal;

// Creates `dir` (owner-only) when missing and opens its journal: one connection, write-ahead
// logging, every commit synced to disk. A failure closes what was opened and is returned unchanged.
Result<Journal> Open(const std::filesystem::path& dir, Options options = {});

// The payment journal: for every operation taken from the service, how far the agent got with it,
// so that a payment is never started twice and its outcome is never lost. One connection; every
// statement of the process runs on it, one after another, with bound parameters only.
class Journal {
 public:
  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  ~Journal();

  // Closes the connection; later calls fail. Closing twice is no error.
  Status Close();

  // The row of `operationID`, or ErrNoRows().
  Result<Entry> Get(std::string_view operationID);

  // The row of `operationID`, inserted as "received" when there is none; an existing row comes back
  // unchanged whatever `attemptID` is given.
  Result<Entry> EnsureReceived(std::string_view operationID, std::string_view attemptID);

  // Moves a "received" row to "pay_started" (stamping pay_started_at) in one transaction with the
  // check. True when this call made the move: only then may the terminal be asked to charge. A row
  // already past "received" is left as it is (false, no error); a missing row is ErrNoRows(); any
  // other status is "cannot start pay from status %s".
  Result<bool> MarkPayStarted(std::string_view operationID);

  // Stores an outcome: "approved", "declined" or "unknown" (else "invalid result status %s"), the
  // transaction id, the report as the service will receive it (stored as given) and the error text. Whatever state
  // the row was in; a missing row is left missing.
  Status SaveResult(std::string_view operationID, std::string_view status, std::string_view providerTransactionID,
                    std::string_view report, std::string_view lastError);

  // The service accepted the report: nothing is left to do. A missing row is no error.
  Status MarkResolved(std::string_view operationID);

  // Rows in "pay_started" or a result state, oldest update first.
  Result<std::vector<Entry>> Unresolved();

 private:
  friend Result<Journal> Open(const std::filesystem::path& dir, Options options);
  struct State;
  explicit Journal(std::unique_ptr<State> state);

  // Runs `fn` on the open connection under the journal's lock; fails when the journal is closed.
  template <class Fn>
  auto locked(Fn&& fn) -> decltype(fn(std::declval<State&>()));

  std::unique_ptr<State> state_;
};

}  // namespace orbika::payjournal
