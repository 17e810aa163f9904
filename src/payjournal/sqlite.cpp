/*
 * Wraps SQLite's C interface in owning types and turns its result codes into Error values. A
 * Statement is prepared on a Connection, bound, then stepped; Exec covers SQL without parameters.
 * Statements and transactions refer back to their connection, which must outlive them. Transaction
 * issues BEGIN and COMMIT through Exec and rolls back when the commit fails.
 */
#include "payjournal/sqlite.h"

#include <sqlite3.h>

#include <climits>

namespace orbika::payjournal::sqlite {
namespace {

Error FromCode(std::string text, int rc) { return Error::WithDetail(std::move(text), ErrorDetail{rc}); }

}  // namespace

bool IsBusy(const Error& err) {
  const auto* detail = err.As<ErrorDetail>();
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  return detail != nullptr && (detail->code & 0xff) == SQLITE_BUSY;
}

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Connection> Connection::Open(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Connection conn(db);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    // SQLite leaves no handle when it cannot allocate one, so the text must come from the code
    // alone.
    if (db == nullptr) return FromCode(sqlite3_errstr(rc), rc);
    return conn.LastError(rc);
  }
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

Status Connection::SetBusyTimeout(std::chrono::milliseconds timeout) {
  // Clamped before the cast, as a count beyond INT_MAX would not fit an int.
  const auto ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
  if (const int rc = sqlite3_busy_timeout(db_.get(), ms); rc != SQLITE_OK) return LastError(rc);
  return Ok();
}

Status Connection::EnableForeignKeys() {
  int enabled = 0;
  if (const int rc = sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled); rc != SQLITE_OK) {
    return LastError(rc);
  }
  return Ok();
}

Status Connection::Exec(std::string_view sql) {
  auto stmt = Statement::Prepare(*this, sql);
  if (!stmt) return stmt.error();
  return stmt->Run();
}

// Reads the handle's most recent error, so it must be called before any other SQLite call on that
// connection. rc serves when there is no handle or the handle reports no error.
Error Connection::LastError(int rc) const {
  const int code = db_ ? sqlite3_extended_errcode(db_.get()) : rc;
  return FromCode(db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc), code != SQLITE_OK ? code : rc);
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Result<Statement> Statement::Prepare(const Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminating zero. Only the first statement in sql is
  // compiled.
  const int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement out(conn, stmt);
  if (rc != SQLITE_OK) return conn.LastError(rc);
  return out;
}

Status Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the
  // call. Parameter indexes start at 1, while Text counts columns from 0.
  const int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return conn_->LastError(rc);
  return Ok();
}

Status Statement::BindNull(int index) {
  if (const int rc = sqlite3_bind_null(stmt_.get(), index); rc != SQLITE_OK) return conn_->LastError(rc);
  return Ok();
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->LastError(rc);
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return Ok();
  }
}

std::optional<std::string> Statement::Text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  // Asked after sqlite3_column_text, which may convert the value and so change its length.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(size));
}

Result<Transaction> Transaction::Begin(Connection& conn) {
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait until the first write, after
  // the status had been read.
  if (auto s = conn.Exec("BEGIN IMMEDIATE"); !s) return s.error();
  return Transaction(conn);
}

Status Transaction::Commit() {
  if (conn_ == nullptr) return Ok();
  if (auto s = conn_->Exec("COMMIT"); !s) {
    // A COMMIT that fails as busy leaves the transaction open, so it is undone here; s already
    // holds the commit's own error.
    Rollback();
    return s;
  }
  conn_ = nullptr;
  return Ok();
}

void Transaction::Rollback() {
  // Clearing conn_ first makes a second Rollback, or a later Commit, do nothing.
  Connection* conn = std::exchange(conn_, nullptr);
  // A statement that failed may already have ended the transaction; then there is nothing to undo.
  if (conn != nullptr && sqlite3_get_autocommit(conn->get()) == 0) (void)conn->Exec("ROLLBACK");
}

}  // namespace orbika::payjournal::sqlite
