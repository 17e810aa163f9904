/*
 * Keeps one SQLite row per payment operation and moves it through its statuses. Open restricts the
 * folder and files, opens the connection, sets it up and creates the table. Apart from Close, the
 * public operations run through locked, which holds the mutex, checks that the connection is open
 * and passes the State whose methods run the SQL. The usual order is EnsureReceived,
 * MarkPayStarted, SaveResult, MarkResolved, but only MarkPayStarted checks the status it finds.
 * Unresolved lists the rows whose payment was started and whose report is not yet accepted.
 */
#include "payjournal/journal.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "base/path.h"
#include "payjournal/sqlite.h"
#include "platform/files.h"

namespace orbika::payjournal {
namespace fs = std::filesystem;

namespace {

// The primary key is what the insert's ON CONFLICT relies on to keep one row per operation. Time
// stamps are stored as text.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS payment_agent_journal ("
    "operation_id TEXT PRIMARY KEY, "
    "attempt_id TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "provider_transaction_id TEXT, "
    "result_payload TEXT, "
    "pay_started_at TEXT, "
    "updated_at TEXT NOT NULL, "
    "last_error TEXT)";

// Both select the eight columns in table order, as scanEntry reads them.
constexpr std::string_view kSelectOne =
    "SELECT operation_id, attempt_id, status, COALESCE(provider_transaction_id, ''), result_payload, "
    "pay_started_at, updated_at, COALESCE(last_error, '') FROM payment_agent_journal WHERE operation_id = ?";
// The placeholders take "pay_started" and the three result statuses; "received" rows, where no
// charge was begun, and "resolved" ones stay out. updated_at is text, so the rows are ordered by
// comparing strings.
constexpr std::string_view kSelectUnresolved =
    "SELECT operation_id, attempt_id, status, COALESCE(provider_transaction_id, ''), result_payload, "
    "pay_started_at, updated_at, COALESCE(last_error, '') FROM payment_agent_journal "
    "WHERE status IN (?, ?, ?, ?) ORDER BY updated_at ASC";

// DO NOTHING keeps the status and attempt_id of an existing row, so a repeated insert cannot set a
// started payment back to "received".
constexpr std::string_view kInsertReceived =
    "INSERT INTO payment_agent_journal (operation_id, attempt_id, status, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (operation_id) DO NOTHING";
constexpr std::string_view kSelectStatus = "SELECT status FROM payment_agent_journal WHERE operation_id = ?";
// The WHERE clause does not test the old status; State::MarkPayStarted does so earlier in the same
// transaction, and this statement must not run without that check.
constexpr std::string_view kUpdatePayStarted =
    "UPDATE payment_agent_journal SET status = ?, pay_started_at = ?, updated_at = ?, last_error = NULL "
    "WHERE operation_id = ?";
// Leaves pay_started_at as it is, so the start of the charge stays on record beside its outcome.
constexpr std::string_view kUpdateResult =
    "UPDATE payment_agent_journal SET status = ?, provider_transaction_id = ?, result_payload = ?, "
    "updated_at = ?, last_error = ? WHERE operation_id = ?";
constexpr std::string_view kUpdateResolved =
    "UPDATE payment_agent_journal SET status = ?, updated_at = ?, last_error = NULL WHERE operation_id = ?";

const Error& ErrClosed() {
  static const Error err = Error::New("database is closed");
  return err;
}

// Creates the missing folders of `dir` owner-only, then makes `dir` itself owner-only; a failure of
// that last step is ignored.
Status EnsureDir(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects from the innermost folder outwards: for /a/b/c with only /a present, missing holds c,
  // then b, and the reverse loop below creates b first. A relative path ends at the empty parent.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, so without this a root that does not exist would loop forever.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A folder that another process has created in the meantime is no error here.
    fs::create_directory(*it, ec);
    if (ec) return Error::FromErrorCode(fmt::format("mkdir {}", PathText(*it)), ec);
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return Ok();
}

// Payment records are nobody else's business: the database is created owner-only before SQLite
// opens it, since SQLite gives the write-ahead log and shared-memory files it makes beside it the
// database's own mode. Files left readable by an older version are narrowed here too.
Status MakeOwnerOnly(const fs::path& database) {
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  std::error_code ec;
  // Only a missing file is written; empty content must not replace an existing journal. SQLite
  // accepts an empty file as a new database.
  if (!fs::exists(database, ec)) {
    if (auto created = platform::WriteFileDurably(database, "", ownerOnly); !created) return created;
  }
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path file = database;
    // += appends to the file name itself, where / would name something inside it. The empty suffix
    // stands for the database.
    file += suffix;
    if (!fs::exists(file, ec)) continue;
    fs::permissions(file, ownerOnly, fs::perm_options::replace, ec);
    if (ec) return Error::FromErrorCode(fmt::format("chmod {}", PathText(file)), ec);
  }
  return Ok();
}

Error NullColumn(std::string_view column) {
  return Error::New(fmt::format("column {}: converting NULL to string is unsupported", column));
}

// The one row decoder of Get and Unresolved: NULLs of the nullable columns read as empty, time
// stamps that do not parse as absent (pay_started_at) or the epoch (updated_at).
Result<Entry> scanEntry(const sqlite::Statement& row) {
  Entry e;
  const auto required = [&row](int column, std::string_view name, std::string& out) -> Status {
    auto text = row.Text(column);
    // SQLite lets a TEXT primary key hold NULL, so even operation_id is checked.
    if (!text) return NullColumn(name);
    out = std::move(*text);
    return Ok();
  };
  if (auto s = required(0, "operation_id", e.OperationID); !s) return s.error();
  if (auto s = required(1, "attempt_id", e.AttemptID); !s) return s.error();
  if (auto s = required(2, "status", e.Status); !s) return s.error();
  // This column and last_error may be NULL in the table, but the SELECTs turn that into '' with
  // COALESCE, so the strict reader fits them too.
  if (auto s = required(3, "provider_transaction_id", e.ProviderTransactionID); !s) return s.error();
  e.ResultPayload = row.Text(4).value_or("");
  if (auto text = row.Text(5)) {
    if (auto t = ParseRFC3339(*text)) e.PayStartedAt = *t;
  }
  std::string updated;
  if (auto s = required(6, "updated_at", updated); !s) return s.error();
  if (auto t = ParseRFC3339(updated)) e.UpdatedAt = *t;
  if (auto s = required(7, "last_error", e.LastError); !s) return s.error();
  return e;
}

}  // namespace

bool IsResultStatus(std::string_view status) {
  return status == kApproved || status == kDeclined || status == kUnknown;
}

// EnsureReceived compares against this error to tell a missing row from a failed read.
const Error& ErrNoRows() {
  static const Error err = Error::New("no rows in result set");
  return err;
}

// What the journal's lock protects. The methods here neither lock nor check conn, so they must be
// called through locked.
struct Journal::State {
  std::mutex mu;  // one statement (or transaction) at a time on the one connection
  std::optional<sqlite::Connection> conn;
  // Borrowed from the options; the clock must outlive the journal.
  const Clock* clock;

  std::string Now() const { return FormatRFC3339UTC(clock->Now()); }

  Result<Entry> Get(std::string_view operationID) {
    auto stmt = sqlite::Statement::Prepare(*conn, kSelectOne);
    if (!stmt) return stmt.error();
    if (auto s = stmt->BindAll(operationID); !s) return s.error();
    auto row = stmt->Step();
    if (!row) return row.error();
    if (!*row) return ErrNoRows();
    return scanEntry(*stmt);
  }

  Status Insert(std::string_view operationID, std::string_view attemptID) {
    const std::string now = Now();
    auto tx = sqlite::Transaction::Begin(*conn);
    if (!tx) return tx.error();
    auto stmt = sqlite::Statement::Prepare(*conn, kInsertReceived);
    if (!stmt) return stmt.error();
    if (auto s = stmt->BindAll(operationID, attemptID, kReceived, now); !s) return s;
    if (auto s = stmt->Run(); !s) return s;
    return tx->Commit();
  }

  // The transaction takes the write lock before reading the status, so when two processes ask for
  // one operation, only one can find "received". The first call writes "pay_started" and returns
  // true; the second reads that status and returns false.
  Result<bool> MarkPayStarted(std::string_view operationID) {
    const std::string now = Now();
    auto tx = sqlite::Transaction::Begin(*conn);
    if (!tx) return tx.error();
    std::string status;
    {
      // This scope finalizes the SELECT, which stopped on a row and would otherwise still be an
      // open read at the commit.
      auto stmt = sqlite::Statement::Prepare(*conn, kSelectStatus);
      if (!stmt) return stmt.error();
      if (auto s = stmt->BindAll(operationID); !s) return s.error();
      auto row = stmt->Step();
      if (!row) return row.error();
      if (!*row) return ErrNoRows();
      status = stmt->Text(0).value_or("");
    }
    // "pay_started" belongs here as well: after a crash nobody knows whether the terminal charged,
    // so the payment is not started again. The commit changes nothing and releases the write lock.
    if (status == kPayStarted || IsResultStatus(status) || status == kResolved) {
      if (auto s = tx->Commit(); !s) return s.error();
      return false;
    }
    if (status != kReceived) return Error::New(fmt::format("cannot start pay from status {}", status));
    auto stmt = sqlite::Statement::Prepare(*conn, kUpdatePayStarted);
    if (!stmt) return stmt.error();
    if (auto s = stmt->BindAll(kPayStarted, now, now, operationID); !s) return s.error();
    if (auto s = stmt->Run(); !s) return s.error();
    // True is returned only after a successful commit, so the start is recorded before the caller
    // may ask the terminal to charge.
    if (auto s = tx->Commit(); !s) return s.error();
    return true;
  }

  // Runs one writing statement in its own implicit transaction.
  template <class... Args>
  Status Update(std::string_view sql, const Args&... args) {
    auto stmt = sqlite::Statement::Prepare(*conn, sql);
    if (!stmt) return stmt.error();
    // The arguments are bound in the order given, which must match the order of the question marks
    // in sql.
    if (auto s = stmt->BindAll(args...); !s) return s;
    return stmt->Run();
  }

  Result<std::vector<Entry>> Unresolved() {
    auto stmt = sqlite::Statement::Prepare(*conn, kSelectUnresolved);
    if (!stmt) return stmt.error();
    if (auto s = stmt->BindAll(kPayStarted, kApproved, kDeclined, kUnknown); !s) return s.error();
    std::vector<Entry> out;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return row.error();
      if (!*row) return out;
      auto entry = scanEntry(*stmt);
      // One row that cannot be decoded fails the whole call, so the caller never takes a shortened
      // list for a complete one.
      if (!entry) return entry.error();
      out.push_back(std::move(*entry));
    }
  }
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// State to destroy it, and the header only declares that type.
Journal::Journal(std::unique_ptr<State> state) : state_(std::move(state)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

Result<Journal> Open(const fs::path& dir, Options options) {
  if (auto s = EnsureDir(dir); !s) return s.error();
  if (auto s = MakeOwnerOnly(dir / kFileName); !s) return s.error();
  auto conn = sqlite::Connection::Open(dir / kFileName);
  if (!conn) return conn.error();
  // Set before the statements below, since switching the journal mode or creating the table may
  // have to wait for another process's lock.
  if (auto s = conn->SetBusyTimeout(options.busyTimeout); !s) return s.error();
  if (auto s = conn->EnableForeignKeys(); !s) return s.error();
  if (auto s = conn->Exec("PRAGMA journal_mode=WAL"); !s) return s.error();
  // In write-ahead mode, NORMAL would not sync the log at each commit, and a power cut could lose
  // a recorded start or outcome.
  if (auto s = conn->Exec("PRAGMA synchronous=FULL"); !s) return s.error();
  if (auto s = conn->Exec(kCreateTable); !s) return s.error();
  auto state = std::make_unique<Journal::State>();
  state->conn = std::move(*conn);
  state->clock = options.clock;
  return Journal(std::move(state));
}

// A moved-from journal has no state_ and a closed one has a state without a connection; both give
// ErrClosed. The connection is tested under the lock because Close resets it under the same lock.
template <class Fn>
auto Journal::locked(Fn&& fn) -> decltype(fn(std::declval<State&>())) {
  if (!state_) return ErrClosed();
  std::lock_guard lock(state_->mu);
  if (!state_->conn) return ErrClosed();
  return fn(*state_);
}

Status Journal::Close() {
  if (!state_) return Ok();
  std::lock_guard lock(state_->mu);
  // Waits for a running operation through the mutex, then destroys the connection. A second call
  // finds it empty and does nothing.
  state_->conn.reset();
  return Ok();
}

Result<Entry> Journal::Get(std::string_view operationID) {
  return locked([&](State& st) { return st.Get(operationID); });
}

Result<Entry> Journal::EnsureReceived(std::string_view operationID, std::string_view attemptID) {
  return locked([&](State& st) -> Result<Entry> {
    auto existing = st.Get(operationID);
    // Returns the row found, or any error other than a missing row; only a missing row goes on to
    // the insert.
    if (existing || !existing.error().Is(ErrNoRows())) return existing;
    // Inserted only if still missing: another connection may have added it since the read.
    if (auto s = st.Insert(operationID, attemptID); !s) return s.error();
    // Read back rather than assembled here: if another connection inserted first, this is its row,
    // perhaps with another attempt id.
    return st.Get(operationID);
  });
}

Result<bool> Journal::MarkPayStarted(std::string_view operationID) {
  return locked([&](State& st) { return st.MarkPayStarted(operationID); });
}

Status Journal::SaveResult(std::string_view operationID, std::string_view status,
                           std::string_view providerTransactionID, std::string_view report,
                           std::string_view lastError) {
  // Refused before the lock and the database are touched, so a wrong status cannot overwrite a
  // stored outcome.
  if (!IsResultStatus(status)) return Error::New(fmt::format("invalid result status {}", status));
  return locked([&](State& st) {
    return st.Update(kUpdateResult, status, providerTransactionID, report, st.Now(), lastError, operationID);
  });
}

Status Journal::MarkResolved(std::string_view operationID) {
  // The previous status is not checked. From here on MarkPayStarted answers false for the row and
  // Unresolved leaves it out.
  return locked([&](State& st) { return st.Update(kUpdateResolved, kResolved, st.Now(), operationID); });
}

Result<std::vector<Entry>> Journal::Unresolved() {
  return locked([](State& st) { return st.Unresolved(); });
}

}  // namespace orbika::payjournal
