// The SQL toolkit: the statement interface DBAccess, database handles with
// their backends, SmarterTx (one transaction with raising and "RC" statement
// forms, a rollback guard and on-commit hooks) and the schema-migration
// runner.
//
// Statements are written with "?" placeholders; arguments bind to them in
// order. A backend that numbers its placeholders rewrites the text
// (RewritePlaceholders). The raising forms throw RaisedError; the rollback
// guard (RunInTx, SmarterTx::Rollback) and RecoverError turn anything raised
// that derives from std::exception back into an error value.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/sql/value.h"
#include "lib/util/error.h"
#include "lib/util/gofmt.h"

namespace tavrin::sql {

// ---------------------------------------------------------------------------
// Errors

// Thrown by the raising statement forms; carries the database's error.
class RaisedError : public std::exception {
 public:
  explicit RaisedError(util::Error e) : err_(std::move(e)) {}
  const char* what() const noexcept override { return err_.Message().c_str(); }
  const util::Error& error() const { return err_; }

 private:
  util::Error err_;
};

[[noreturn]] void RaiseError(const util::Error& e);

// The error a raised exception stands for: the carried error of a
// RaisedError, a typed exception of vxexception as an error carrying it
// (vxexception::Exception::FromError finds it again), an error made of
// what() for any other std::exception, or nullopt for anything else (which
// keeps travelling).
std::optional<util::Error> ErrorFromException(std::exception_ptr raised);

inline const util::Error ErrNoRows = util::Error::Sentinel("sql: no rows in result set");
inline const util::Error ErrTxDone =
    util::Error::Sentinel("sql: transaction has already been committed or rolled back");
inline const util::Error ErrStmtClosed = util::Error::Sentinel("sql: statement is closed");
inline const util::Error ErrRowsClosed = util::Error::Sentinel("sql: Rows are closed");
// The write connection (or every read connection) stayed taken for the whole
// busy timeout.
inline const util::Error ErrPoolBusy = util::Error::Sentinel("database is locked");

// The native result code of a failed SQLite call, as payload of its error.
struct SQLiteErrorCode {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
};

// ---------------------------------------------------------------------------
// Results

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;  // SQLite's last inserted rowid; 0 for backends without one
  bool has_last_insert_id = false;

  util::Result<int64_t> RowsAffected() const { return rows_affected; }
  util::Result<int64_t> LastInsertId() const;
};

// What a backend's row cursor offers.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Moves to the next row: true when there is one, false at the end.
  virtual util::Result<bool> Next() = 0;
  virtual const std::vector<Value>& Current() const = 0;
  // The current row for a reader that moves values out of it (the next
  // move refills it); nullptr where a backend cannot hand it over.
  virtual std::vector<Value>* MutableCurrent() { return nullptr; }
  // Column `i` of the current row read where the backend holds it, for
  // readers of many rows: a text column's text (valid until the next move)
  // or an integer column's value. False when the column holds anything
  // else or the backend cannot; the caller reads Current() then.
  virtual bool TextInPlace(size_t /*i*/, std::string_view& /*out*/) { return false; }
  virtual bool IntegerInPlace(size_t /*i*/, int64_t& /*out*/) { return false; }
  virtual const std::vector<std::string>& Columns() const = 0;
  // Releases the statement (and a connection held for it); idempotent.
  // Next then answers false.
  virtual void Close() = 0;
};

// A single-row result or a row set: what the row readers take.
class SQLQueryResult {
 public:
  virtual ~SQLQueryResult() = default;

  // Reads the current row into the variables, one per column.
  template <class... T>
  util::Status Scan(T&... dest) {
    auto row = CurrentRow();
    if (!row) return util::Fail(row.error());
    const std::vector<Value>& vals = **row;
    if (vals.size() != sizeof...(T))
      return util::Fail(
          util::Sprintf("sql: expected %d destination arguments in Scan, not %d", vals.size(), sizeof...(T)));
    util::Status st;
    size_t i = 0;
    // Left to right, stopping at the first column that does not convert.
    (void)((st = ScanColumn(i, vals[i], dest), ++i, st.has_value()) && ...);
    (void)i;
    return st;
  }

 protected:
  virtual util::Result<const std::vector<Value>*> CurrentRow() = 0;
  virtual std::string ColumnName(size_t i) const = 0;

  template <class T>
  util::Status ScanColumn(size_t i, const Value& v, T& out) {
    if (auto st = ScanInto(v, out); !st)
      return util::Fail(util::Sprintf("sql: Scan error on column index %d, name %q: %v", i, ColumnName(i), st.error()));
    return util::Ok();
  }
};

// The result of QueryRow: its failure (also ErrNoRows) shows on Scan.
class Row : public SQLQueryResult {
 public:
  Row(util::Error e) : row_(std::unexpected(std::move(e))) {}
  Row(std::vector<Value> values, std::vector<std::string> columns)
      : row_(std::move(values)), columns_(std::move(columns)) {}
  util::Status Err() const { return row_ ? util::Ok() : util::Fail(row_.error()); }

 protected:
  util::Result<const std::vector<Value>*> CurrentRow() override;
  std::string ColumnName(size_t i) const override { return i < columns_.size() ? columns_[i] : ""; }

 private:
  util::Result<std::vector<Value>> row_;
  std::vector<std::string> columns_;
};

// A row set: `while (rows.Next()) rows.Scan(...)`, then check Err().
class Rows : public SQLQueryResult {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<Cursor> c) : cursor_(std::move(c)) {}
  Rows(Rows&&) = default;
  Rows& operator=(Rows&&) = default;
  ~Rows();

  bool Next();
  util::Status Err() const { return err_ ? util::Fail(*err_) : util::Ok(); }
  const std::vector<std::string>& Columns() const;
  void Close();

  // As Scan, but a text column read into a string is moved out of the row,
  // not copied: the row is spent (Scan it again and its texts read empty).
  // For readers of many rows, whose every value would otherwise be copied
  // once more on its way in.
  template <class... T>
  util::Status ScanMoving(T&... dest) {
    std::vector<Value>* vals = on_row_ ? cursor_->MutableCurrent() : nullptr;
    if (!vals) return Scan(dest...);
    if (vals->size() != sizeof...(T))
      return util::Fail(
          util::Sprintf("sql: expected %d destination arguments in Scan, not %d", vals->size(), sizeof...(T)));
    util::Status st;
    size_t i = 0;
    (void)((st = MoveColumn(i, (*vals)[i], dest), ++i, st.has_value()) && ...);
    (void)i;
    return st;
  }

  // As Scan, into std::string_view (valid until the next move) and
  // int64_t only, reading the columns where the backend holds them: for
  // readers of many rows that make their own objects of the texts, which
  // would otherwise be copied into the row first. A column of another type
  // converts as Scan converts it.
  template <class... T>
  util::Status ScanInPlace(T&... dest) {
    static_assert(((std::is_same_v<T, std::string_view> || std::is_same_v<T, int64_t>) && ...));
    if (!on_row_) return util::Fail("sql: Scan called without calling Next");
    if (Columns().size() != sizeof...(T))
      return util::Fail(
          util::Sprintf("sql: expected %d destination arguments in Scan, not %d", Columns().size(), sizeof...(T)));
    // A column the backend holds as asked is read with no status made for
    // it: a reader of thousands of rows would otherwise build and assign
    // one per column.
    util::Status st;
    size_t i = 0;
    (void)(((InPlaceFast(i, dest) || (st = InPlaceColumn(i, dest)).has_value()) && (++i, true)) && ...);
    (void)i;
    return st;
  }

 protected:
  util::Result<const std::vector<Value>*> CurrentRow() override;
  std::string ColumnName(size_t i) const override;

 private:
  template <class T>
  util::Status MoveColumn(size_t i, Value& v, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.type() == Value::Type::Text) {
        out = v.take_text();
        return util::Ok();
      }
    }
    return ScanColumn(i, v, out);
  }
  bool InPlaceFast(size_t i, std::string_view& out) { return cursor_->TextInPlace(i, out); }
  bool InPlaceFast(size_t i, int64_t& out) { return cursor_->IntegerInPlace(i, out); }
  // The column read after InPlaceFast declined it.
  util::Status InPlaceColumn(size_t i, std::string_view& out);
  util::Status InPlaceColumn(size_t i, int64_t& out);

  std::shared_ptr<Cursor> cursor_;
  // Texts of the current row that a column of another type converted to,
  // for ScanInPlace's views.
  std::vector<std::string> converted_;
  std::optional<util::Error> err_;
  bool on_row_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Backend interfaces

enum class Dialect { SQLite, PostgreSQL };

// Rewrites "?" placeholders to "$1", "$2", ... for backends that number them;
// quoted texts, quoted names and comments are left alone.
std::string RewritePlaceholders(std::string_view sql);

// What tells one state of the database from another, as a transaction
// sees it: two stamps compare equal only if the transactions that took
// them ran on the same connection and saw the same rows (nothing committed
// by anyone in between, nothing written by either). For caches of what was
// read: a stamp equal to the one taken when the cache was filled means the
// reads would give the same again.
struct StateStamp {
  uint64_t connection = 0;     // unique per connection for the life of the process
  uint64_t data_version = 0;   // the backend's count of changes it has seen committed
  int64_t changes = 0;         // rows the connection has changed
  friend bool operator==(const StateStamp&, const StateStamp&) = default;
};

// An open transaction of a backend (on the connection it holds).
class TxSession {
 public:
  virtual ~TxSession() = default;
  virtual util::Result<ExecResult> Exec(std::string_view sql, const Args& args) = 0;
  virtual util::Result<std::shared_ptr<Cursor>> Query(std::string_view sql, const Args& args) = 0;
  virtual util::Status Prepare(std::string_view sql) = 0;
  // Both end the transaction whatever their outcome; afterwards every call
  // fails with ErrTxDone.
  virtual util::Status Commit() = 0;
  virtual util::Status Rollback() = 0;
  virtual bool Done() const = 0;
  // The state this transaction sees, once it has read; none once it has
  // written anything itself (what it sees may then be rolled back), after it
  // ended, or where the backend cannot tell.
  virtual std::optional<StateStamp> Stamp() const { return std::nullopt; }
};

// The first row of a cursor as a Row (ErrNoRows when there is none); the
// cursor is closed afterwards. For backends.
Row FirstRowOf(util::Result<std::shared_ptr<Cursor>> cursor);

// One connection taken from a database's pool, given back when released.
class Conn {
 public:
  virtual ~Conn() = default;
  // The type's name as "%T" shows it.
  virtual std::string TypeName() const = 0;
};

class DBAccess;
class Database;

// A statement checked by Prepare; running it reuses the connection's prepared
// form. Valid while its transaction is open (or while its database lives).
class Stmt {
 public:
  Stmt() = default;
  util::Result<ExecResult> Exec(const Args& args = {}) const;
  util::Result<Rows> Query(const Args& args = {}) const;
  Row QueryRow(const Args& args = {}) const;
  const std::string& SQL() const { return sql_; }

 private:
  friend class SmarterTx;
  friend class Database;
  std::string sql_;
  Database* db_ = nullptr;
  std::weak_ptr<TxSession> tx_;
};

// The statement interface that database routines and migration steps take,
// so that one routine runs inside a SmarterTx or directly on the database.
// The raising forms throw RaisedError with the error the "RC" form returns.
class DBAccess {
 public:
  virtual ~DBAccess() = default;
  virtual ExecResult Exec(std::string_view sql, const Args& args = {});
  virtual util::Result<ExecResult> ExecRC(std::string_view sql, const Args& args = {}) = 0;
  virtual Stmt Prepare(std::string_view sql);
  virtual util::Result<Stmt> PrepareRC(std::string_view sql) = 0;
  virtual Rows Query(std::string_view sql, const Args& args = {});
  virtual util::Result<Rows> QueryRC(std::string_view sql, const Args& args = {}) = 0;
  virtual Row QueryRow(std::string_view sql, const Args& args = {}) = 0;
  // The state the statements see (TxSession::Stamp); none outside a
  // transaction, where every statement may see another.
  virtual std::optional<StateStamp> Stamp() const { return std::nullopt; }
};

// A database handle. Its own DBAccess forms run outside any transaction
// (each statement commits by itself) and log nothing.
class Database : public DBAccess {
 public:
  virtual Dialect dialect() const = 0;
  // Begins a transaction with the backend's default options.
  virtual util::Result<std::shared_ptr<TxSession>> Begin() = 0;
  // Begins a transaction that only reads, on a connection other than the
  // writer's where the backend has them, so it never waits for an open
  // write transaction and sees one consistent committed state throughout.
  // Backends without reader connections begin an ordinary transaction.
  virtual util::Result<std::shared_ptr<TxSession>> BeginRead() { return Begin(); }
  // Takes one connection, waiting while all are in use (until `stop` is
  // requested or the backend's wait limit passes).
  virtual util::Result<std::shared_ptr<Conn>> AcquireConn(std::stop_token stop) = 0;
  virtual void Close() = 0;

  util::Result<Stmt> PrepareRC(std::string_view sql) override;

 protected:
  virtual util::Status CheckStatement(std::string_view sql) = 0;
};

// ---------------------------------------------------------------------------
// SmarterTx

// One database transaction, used by one task. Begin it with BeginTx and use
// it under the rollback guard (RunInTx, or Rollback in a catch-all).
class SmarterTx : public DBAccess {
 public:
  explicit SmarterTx(std::shared_ptr<TxSession> session) : session_(std::move(session)) {}
  // A savepoint's transaction (BeginSavepoint): its on-commit functions
  // join `outer`'s when it commits, to run once `outer` has committed.
  SmarterTx(std::shared_ptr<TxSession> session, SmarterTx& outer) : session_(std::move(session)), outer_(&outer) {}
  SmarterTx(SmarterTx&&) = default;
  SmarterTx& operator=(SmarterTx&&) = delete;
  // An uncommitted transaction is rolled back when its object goes away.
  ~SmarterTx() override;

  // Adds a function to run after a successful commit.
  void OnCommit(std::function<void()> f) { on_commit_.push_back(std::move(f)); }
  // Commits (raising the commit error), then runs the on-commit functions
  // registered so far, in order, on this task; a savepoint's are handed to
  // the transaction it is part of instead.
  void Commit();
  // Commit, with anything it raises returned as the error.
  util::Status CommitRC();
  // The rollback guard: rolls back unless committed; a rollback failure
  // becomes `err` unless `err` already holds an error; an error in `raised`
  // replaces either. Anything raised that is not an error is thrown on.
  void Rollback(util::Status& err, std::exception_ptr raised = nullptr);
  bool committed() const { return committed_; }
  // Whether the transaction is still open: not committed or rolled back,
  // and not ended by the backend on an error.
  bool Open() const { return session_ && !session_->Done(); }

  ExecResult Exec(std::string_view sql, const Args& args = {}) override;
  util::Result<ExecResult> ExecRC(std::string_view sql, const Args& args = {}) override;
  Stmt Prepare(std::string_view sql) override;
  util::Result<Stmt> PrepareRC(std::string_view sql) override;
  Rows Query(std::string_view sql, const Args& args = {}) override;
  util::Result<Rows> QueryRC(std::string_view sql, const Args& args = {}) override;
  Row QueryRow(std::string_view sql, const Args& args = {}) override;
  std::optional<StateStamp> Stamp() const override { return session_ ? session_->Stamp() : std::nullopt; }

 private:
  friend util::Result<SmarterTx> BeginSavepoint(SmarterTx& outer, std::string_view name);

  std::shared_ptr<TxSession> session_;
  SmarterTx* outer_ = nullptr;
  std::vector<std::function<void()>> on_commit_;
  bool committed_ = false;
};

util::Result<SmarterTx> BeginTx(Database& db);
// BeginTx in the read-only form (Database::BeginRead).
util::Result<SmarterTx> BeginReadTx(Database& db);
// A savepoint `name` (an identifier) of the open transaction `outer`, as a
// transaction of its own for a body that commits or rolls back by itself:
// its Commit releases the savepoint (nothing is durable before `outer`
// commits), its Rollback undoes only what was done since it began and
// leaves `outer` open. `outer` must stay open while it is in use. Where the
// backend ends the whole transaction on an error (SQLite does on a full
// disk, an I/O error or lack of memory), the Rollback fails: what `outer`
// did before is then lost with it.
util::Result<SmarterTx> BeginSavepoint(SmarterTx& outer, std::string_view name);

// Stores an error raised into `err`; logs and rethrows anything else.
void RecoverError(util::Status& err, std::exception_ptr raised);

namespace sql_detail {
template <class F, class... A>
util::Status CallForStatus(F& f, A&... a) {
  using R = std::invoke_result_t<F&, A&...>;
  if constexpr (std::is_void_v<R>) {
    f(a...);
    return util::Ok();
  } else {
    return f(a...);
  }
}
}  // namespace sql_detail

// Runs `body` (returning Status or nothing) under RecoverError.
template <class F>
util::Status RecoverErrors(F&& body) {
  util::Status err;
  try {
    err = sql_detail::CallForStatus(body);
  } catch (...) {
    RecoverError(err, std::current_exception());
  }
  return err;
}

// The rollback guard pattern: begins a transaction, runs body(tx), and on
// leaving rolls back whatever was not committed, turning a raised error into
// the returned error. The body ends with tx.Commit() (or CommitRC) on
// success; a body that returns without committing is rolled back.
namespace sql_detail {
template <class F>
util::Status GuardTx(util::Result<SmarterTx> tx, F& body) {
  if (!tx) return util::Fail(tx.error());
  util::Status err;
  std::exception_ptr raised;
  try {
    err = CallForStatus(body, *tx);
  } catch (...) {
    raised = std::current_exception();
  }
  tx->Rollback(err, raised);
  return err;
}
}  // namespace sql_detail

template <class F>
util::Status RunInTx(Database& db, F&& body) {
  return sql_detail::GuardTx(BeginTx(db), body);
}

// RunInTx in a savepoint of `outer` (BeginSavepoint): a failing body undoes
// its own work only.
template <class F>
util::Status RunInSavepoint(SmarterTx& outer, std::string_view name, F&& body) {
  return sql_detail::GuardTx(BeginSavepoint(outer, name), body);
}

// RunInTx in the read-only form: the body reads one consistent committed
// state without waiting for writers; it need not commit (ending a read
// transaction either way changes nothing).
template <class F>
util::Status RunInReadTx(Database& db, F&& body) {
  return sql_detail::GuardTx(BeginReadTx(db), body);
}

// ---------------------------------------------------------------------------
// Statements outside a transaction

util::Result<ExecResult> Exec(Database& db, std::string_view sql, const Args& args = {});
util::Result<Rows> Query(Database& db, std::string_view sql, const Args& args = {});

// Runs a text of one or more statements in one call, in text order, stopping
// at the first failing one.
util::Status ExecStatementsFromString(DBAccess& access, std::string_view statements);

// The integer in the first column of the first row.
util::Result<int64_t> QueryInteger(DBAccess& db, std::string_view query, const Args& args = {});

// ---------------------------------------------------------------------------
// Schema migration

// A text of decimal integers separated by ".", e.g. "124.0.1".
class SemanticVersion {
 public:
  SemanticVersion() = default;
  SemanticVersion(std::string text) : text_(std::move(text)) {}
  SemanticVersion(const char* text) : text_(text) {}
  bool Valid() const;
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

using DBMigrationFunc = std::function<util::Status(DBAccess&)>;

// One entry of a migration list. The first FinalLegacyVersion entries are
// numbered steps (their version text is not used); the rest are named by
// their version text.
struct DBMigrationFuncWithSemanticVersion {
  SemanticVersion semantic_version;
  DBMigrationFunc migrate;
};

inline constexpr int64_t FinalLegacyVersion = 124;

// Creates SchemaParameter when missing (with "VERSION" = "0") and reads the
// number of numbered steps applied.
util::Result<int64_t> QuerySchemaVersion(Database& db);

// Brings the database up to the newest schema: the numbered steps from the
// stored version up to `legacy_count` (one transaction each), then every
// named entry that is not recorded as applied, in list order. Returns the
// version text of the last entry ("" when there are no named entries).
util::Result<std::string> PerformSchemaMigration(Database& db,
                                                 const std::vector<DBMigrationFuncWithSemanticVersion>& list,
                                                 int64_t legacy_count = FinalLegacyVersion);

}  // namespace tavrin::sql
