#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of SQLite handles: a connection, prepared statements with bound parameters and
// transactions that roll back unless committed. Every handle is released on every way out.
namespace orbika::payjournal::sqlite {

// The SQLite result code (extended) behind an error; found with Error::As.
struct ErrorDetail {
  int code = 0;
};

// True when the error says another connection held the database past the busy timeout.
bool IsBusy(const Error& err);

class Connection {
 public:
  // Opens (creating when missing) the database file read-write.
  static Result<Connection> Open(const std::filesystem::path& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Waits up to `timeout` for another connection's lock before failing with "database is locked".
  Status SetBusyTimeout(std::chrono::milliseconds timeout);
  Status EnableForeignKeys();

  // Runs one statement without parameters, stepping through any rows it returns.
  Status Exec(std::string_view sql);

  // The error of the last call on this connection that returned `rc`.
  Error LastError(int rc) const;

  sqlite3* get() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

// A prepared statement. Parameters are bound by position from 1; a null text binds SQL NULL.
class Statement {
 public:
  static Result<Statement> Prepare(const Connection& conn, std::string_view sql);

  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Status Bind(int index, std::string_view text);
  Status BindNull(int index);

  // Binds the arguments to positions 1, 2, ... in order.
  template <class... Args>
  Status BindAll(const Args&... args) {
    int index = 0;
    Status status;
    const auto bind = [&](const auto& arg) {
      if (status) status = BindOne(++index, arg);
    };
    (bind(args), ...);
    return status;
  }

  // Advances to the next row: true for a row, false when done.
  Result<bool> Step();

  // Steps until the statement is done, ignoring rows.
  Status Run();

  // A column of the current row: none for NULL, else its text.
  std::optional<std::string> Text(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(const Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}

  Status BindOne(int index, std::string_view text) { return Bind(index, text); }
  Status BindOne(int index, const std::string& text) { return Bind(index, text); }
  Status BindOne(int index, const char* text) { return Bind(index, text); }
  Status BindOne(int index, std::nullptr_t) { return BindNull(index); }

  const Connection* conn_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// A transaction begun with BEGIN IMMEDIATE, so that the write lock is taken (waiting up to the busy
// timeout) before anything is read: a check and the change it allows cannot be separated, and a
// read transaction never has to be upgraded to a write one. Rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> Begin(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { Rollback(); }

  // Commits; a commit that fails is rolled back.
  Status Commit();
  void Rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace orbika::payjournal::sqlite
