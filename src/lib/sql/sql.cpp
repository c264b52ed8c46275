/*
 * Implements the part of the SQL layer that backends share: reading rows, prepared statements,
 * transactions, savepoints and placeholder numbering. Backends supply a Database, its TxSession
 * and Cursor, and the classes here forward to them. Many operations come in two forms: the one
 * ending in RC returns an error, the plain one throws it, and RecoverError turns a thrown error
 * back into a status at the outer edge. A SmarterTx owns a share of its session, rolls back if
 * destroyed while open, and runs its commit hooks only once the outermost transaction has
 * committed.
 */
#include "lib/sql/sql.h"

#include <algorithm>
#include <cctype>

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxexception/vxexception.h"

namespace tavrin::sql {

constexpr logctl::SubSystem dblog = logctl::Database;

namespace {

// Gives the log calls a value to print on success as well, where there is no error to read.
std::optional<util::Error> ErrOf(const util::Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

template <class T>
std::optional<util::Error> ErrOf(const util::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

// Closes the cursor on each path once it has one. A failure or an empty result is stored in the
// Row and surfaces when the row is read.
Row FirstRowOf(util::Result<std::shared_ptr<Cursor>> cursor) {
  if (!cursor) return Row(cursor.error());
  auto& c = **cursor;
  auto has = c.Next();
  if (!has) {
    c.Close();
    return Row(has.error());
  }
  if (!*has) {
    c.Close();
    return Row(ErrNoRows);
  }
  // Built before Close, because both arguments are references into the cursor.
  Row row(c.Current(), c.Columns());
  c.Close();
  return row;
}

// ---------------------------------------------------------------------------
// Errors and results

void RaiseError(const util::Error& e) { throw RaisedError(e); }

// Returns nothing in two cases: no exception was passed, or it is of a type unknown here. Callers
// must therefore test raised first and rethrow when they get nothing for a real exception.
std::optional<util::Error> ErrorFromException(std::exception_ptr raised) {
  if (!raised) return std::nullopt;
  try {
    std::rethrow_exception(raised);
  } catch (const RaisedError& r) {
    return r.error();
  } catch (const vxexception::Exception& e) {
    // Kept as payload, so the reply still gets the exception's status.
    return e.ToError();
  } catch (const std::exception& e) {
    return util::Error(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

util::Result<int64_t> ExecResult::LastInsertId() const {
  if (!has_last_insert_id) return util::Fail("LastInsertId is not supported by this driver; use RETURNING");
  return last_insert_id;
}

// The pointer leads into this Row and is valid only while the Row exists.
util::Result<const std::vector<Value>*> Row::CurrentRow() {
  if (!row_) return util::Fail(row_.error());
  return &*row_;
}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  // Cleared before anything can fail, so a Scan after an unsuccessful Next is refused.
  on_row_ = false;
  if (!cursor_ || err_ || closed_) return false;
  auto r = cursor_->Next();
  if (!r) {
    // The first error sticks: later calls return false without asking the cursor again.
    err_ = r.error();
    return false;
  }
  on_row_ = *r;
  return on_row_;
}

const std::vector<std::string>& Rows::Columns() const {
  // Static, because the function returns a reference that must stay valid without a cursor too.
  static const std::vector<std::string> none;
  return cursor_ ? cursor_->Columns() : none;
}

void Rows::Close() {
  on_row_ = false;
  closed_ = true;
  // The cursor is closed but kept, so Columns still works. Reading to the end, an explicit Close
  // and the destructor can each get here, so a backend's Close must bear repeated calls.
  if (cursor_) cursor_->Close();
}

// The pointer leads into the cursor's own row buffer, so the next call of Next changes what it
// shows.
util::Result<const std::vector<Value>*> Rows::CurrentRow() {
  if (!on_row_) return util::Fail("sql: Scan called without calling Next");
  return &cursor_->Current();
}

// Text is handed out as a view into the cursor's row, without a copy. Other types have no
// characters to point at, so they are first converted into this column's slot of converted_. The
// index is not checked here and must be below the row's column count.
util::Status Rows::InPlaceColumn(size_t i, std::string_view& out) {
  const Value& v = cursor_->Current()[i];
  if (v.type() == Value::Type::Text) {
    out = v.text();
    return util::Ok();
  }
  if (converted_.size() <= i) converted_.resize(i + 1);
  if (auto st = ScanColumn(i, v, converted_[i]); !st) return st;
  out = converted_[i];
  return util::Ok();
}

util::Status Rows::InPlaceColumn(size_t i, int64_t& out) {
  return ScanColumn(i, cursor_->Current()[i], out);
}

std::string Rows::ColumnName(size_t i) const {
  const auto& cols = Columns();
  return i < cols.size() ? cols[i] : "";
}

// ---------------------------------------------------------------------------
// Placeholders

std::string RewritePlaceholders(std::string_view sql) {
  // Copies the statement and numbers each "?" that stands outside quotes and comments: "a = ? AND
  // b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2". Quoted parts and comments are
  // copied whole, so their content is never examined for placeholders. An operator containing "?"
  // would be numbered as well.
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  size_t i = 0;
  // The cast matters because isalnum is undefined for negative values, which bytes of UTF-8 text
  // can be where char is signed.
  auto ident_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
      ++i;
    } else if (c == '\'' || c == '"') {
      // Quoted text or name; a doubled quote stands for itself. E'...' texts
      // also take backslash escapes.
      bool backslash =
          c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !ident_char(sql[i - 2]));
      // Looks for the closing quote. In 'it''s' the doubled quote is stepped over as a pair and
      // the search goes on. Backslash escapes count only if the E before the quote is a word of
      // its own, not the last letter of a longer one.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (backslash && sql[j] == '\\') {
          // Steps over the escaped character, so the quote in E'\'' does not end the text. This
          // can move j past the end, which the min below corrects.
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // Includes the closing quote. If there is none, the whole rest of the statement is copied.
      j = std::min(j + 1, sql.size());
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // The newline itself is left for the main loop, which copies it as an ordinary character.
      size_t j = sql.find('\n', i);
      j = j == std::string_view::npos ? sql.size() : j;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? sql.size() : j + 2;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '$' && (i == 0 || !ident_char(sql[i - 1]))) {
      // A dollar-quoted text ($$...$$ or $tag$...$tag$); "$1" is a parameter.
      size_t j = i + 1;
      // A tag cannot begin with a digit. For "$fn$" j stops at the second "$" and the tag is
      // "$fn$"; for "$1" it stays on the digit, no tag is found and only the "$" is copied.
      if (j < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[j])) || sql[j] == '_'))
        while (j < sql.size() && ident_char(sql[j])) ++j;
      if (j < sql.size() && sql[j] == '$') {
        std::string_view tag = sql.substr(i, j - i + 1);
        // The text ends at the next occurrence of the identical tag, so "$$" inside a "$fn$" text
        // does not close it.
        size_t end = sql.find(tag, j + 1);
        end = end == std::string_view::npos ? sql.size() : end + tag.size();
        out.append(sql.substr(i, end - i));
        i = end;
      } else {
        out += c;
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Statements

util::Result<ExecResult> Stmt::Exec(const Args& args) const {
  // A statement belongs either to a database or to a transaction, and db_ tells which. In both
  // cases the stored text is sent again with the new arguments.
  if (db_) return db_->ExecRC(sql_, args);
  // The statement does not keep its transaction alive, so the session may be gone or ended by now;
  // both give ErrStmtClosed.
  auto s = tx_.lock();
  if (!s || s->Done()) return util::Fail(ErrStmtClosed);
  return s->Exec(sql_, args);
}

util::Result<Rows> Stmt::Query(const Args& args) const {
  if (db_) return db_->QueryRC(sql_, args);
  auto s = tx_.lock();
  if (!s || s->Done()) return util::Fail(ErrStmtClosed);
  auto c = s->Query(sql_, args);
  if (!c) return util::Fail(c.error());
  return Rows(std::move(*c));
}

Row Stmt::QueryRow(const Args& args) const {
  if (db_) return db_->QueryRow(sql_, args);
  auto s = tx_.lock();
  if (!s || s->Done()) return Row(ErrStmtClosed);
  return FirstRowOf(s->Query(sql_, args));
}

ExecResult DBAccess::Exec(std::string_view sql, const Args& args) {
  auto r = ExecRC(sql, args);
  if (!r) RaiseError(r.error());
  return *r;
}

Stmt DBAccess::Prepare(std::string_view sql) {
  auto r = PrepareRC(sql);
  if (!r) RaiseError(r.error());
  return std::move(*r);
}

Rows DBAccess::Query(std::string_view sql, const Args& args) {
  auto r = QueryRC(sql, args);
  if (!r) RaiseError(r.error());
  return std::move(*r);
}

util::Result<Stmt> Database::PrepareRC(std::string_view sql) {
  // Reports a faulty statement now rather than at its first execution.
  if (auto st = CheckStatement(sql); !st) return util::Fail(st.error());
  Stmt s;
  s.sql_ = std::string(sql);
  // A plain pointer, so the database must outlive the statement.
  s.db_ = this;
  return s;
}

// ---------------------------------------------------------------------------
// SmarterTx

namespace {

// Both begin forms: the same traces and failure log around the backend's call.
template <class F>
util::Result<SmarterTx> BeginWith(std::string_view name, F&& begin) {
  dblog.Devf("SmarterTx.%v() [start]", name);
  auto s = begin();
  dblog.Devf("SmarterTx.%v() [end] err:%v", name, ErrOf(s));
  if (!s) {
    logctl::Errorf("Failed to begin: %v", s.error());
    return util::Fail(s.error());
  }
  return SmarterTx(std::move(*s));
}

}  // namespace

util::Result<SmarterTx> BeginTx(Database& db) {
  return BeginWith("BeginTx", [&] { return db.Begin(); });
}

util::Result<SmarterTx> BeginReadTx(Database& db) {
  return BeginWith("BeginReadTx", [&] { return db.BeginRead(); });
}

namespace {

// A savepoint of an open transaction, ended by releasing it or rolling back
// to it; the statements run on the transaction's own session.
class SavepointSession final : public TxSession {
 public:
  // The SAVEPOINT command must have run already; BeginSavepoint sees to that. Sharing the outer
  // session keeps it alive as long as the savepoint exists.
  SavepointSession(std::shared_ptr<TxSession> outer, std::string name)
      : outer_(std::move(outer)), name_(std::move(name)) {}
  ~SavepointSession() override {
    if (!done_) (void)Rollback();
  }

  util::Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    // Without this check, a statement sent through an ended savepoint would run as part of the
    // outer transaction.
    if (done_) return util::Fail(ErrTxDone);
    return outer_->Exec(sql, args);
  }
  util::Result<std::shared_ptr<Cursor>> Query(std::string_view sql, const Args& args) override {
    if (done_) return util::Fail(ErrTxDone);
    return outer_->Query(sql, args);
  }
  util::Status Prepare(std::string_view sql) override {
    if (done_) return util::Fail(ErrTxDone);
    return outer_->Prepare(sql);
  }
  util::Status Commit() override {
    if (done_) return util::Fail(ErrTxDone);
    done_ = true;
    auto r = outer_->Exec("RELEASE SAVEPOINT " + name_, {});
    if (!r) return util::Fail(r.error());
    return util::Ok();
  }
  util::Status Rollback() override {
    if (done_) return util::Fail(ErrTxDone);
    done_ = true;
    auto r = outer_->Exec("ROLLBACK TO SAVEPOINT " + name_, {});
    if (!r) return util::Fail(r.error());
    // ROLLBACK TO undoes the work but leaves the savepoint defined, so it takes a second command
    // to remove it.
    auto released = outer_->Exec("RELEASE SAVEPOINT " + name_, {});
    if (!released) return util::Fail(released.error());
    return util::Ok();
  }
  // When the outer transaction ends, its savepoints end with it, so there is nothing left to roll
  // back.
  bool Done() const override { return done_ || outer_->Done(); }

 private:
  std::shared_ptr<TxSession> outer_;
  const std::string name_;
  bool done_ = false;
};

// A savepoint name cannot be sent as a parameter and is joined into the command text, so its
// characters are restricted: "sp_1" passes, while "1sp", "a b" and an empty name do not.
bool IdentifierName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

util::Result<SmarterTx> BeginSavepoint(SmarterTx& outer, std::string_view name) {
  if (!IdentifierName(name)) return util::Fail(util::Errorf("sql: %q is not a savepoint name", name));
  if (!outer.session_ || outer.session_->Done()) return util::Fail(ErrTxDone);
  auto r = outer.session_->Exec("SAVEPOINT " + std::string(name), {});
  if (!r) {
    logctl::Errorf("Failed to begin a savepoint: %v", r.error());
    return util::Fail(r.error());
  }
  // The new object hands its commit hooks to outer when it commits, so outer must still exist
  // then.
  return SmarterTx(std::make_shared<SavepointSession>(outer.session_, std::string(name)), outer);
}

SmarterTx::~SmarterTx() {
  // There is no session after a move or without a begun transaction. The rollback's status is
  // dropped, since a destructor has no way to return it.
  if (session_ && !session_->Done()) {
    dblog.Warnf("SmarterTx left open without commit or rollback; rolling back");
    (void)session_->Rollback();
  }
}

void SmarterTx::Commit() {
  dblog.Devf("SmarterTx.Commit() [start] committed:%v", committed_);
  util::Status st = session_ ? session_->Commit() : util::Fail(ErrTxDone);
  dblog.Devf("SmarterTx.Commit() [end] err:%v", ErrOf(st));
  // On failure committed_ stays false and no hook runs, so a later Rollback still tries to undo
  // the work.
  if (!st) {
    logctl::Errorf("Failed to commit: %v", st.error());
    RaiseError(st.error());
  }
  // Set before the hooks run: if one throws, a following Rollback must not try to undo a finished
  // commit.
  committed_ = true;
  if (outer_) {
    // Durable only with the transaction it is part of.
    for (auto& f : on_commit_) outer_->OnCommit(std::move(f));
    on_commit_.clear();
    return;
  }
  // Hooks added while these run are not called: the count is taken once.
  const size_t n = on_commit_.size();
  // A hook that throws ends the loop and its exception leaves Commit, although the transaction is
  // already committed.
  for (size_t i = 0; i < n; ++i) {
    dblog.Devf("Running onCommit func %v of %v", i, on_commit_.size());
    auto f = on_commit_[i];  // a copy: a hook may add hooks and move the list
    f();
  }
}

util::Status SmarterTx::CommitRC() {
  return RecoverErrors([&] { Commit(); });
}

// Meant for the end of a transaction body: err is the status so far and raised the exception that
// ended the body, if there was one. After a commit the session is left alone, but the exception is
// still turned into err.
void SmarterTx::Rollback(util::Status& err, std::exception_ptr raised) {
  dblog.Devf("SmarterTx.Rollback() [start] committed:%v", committed_);
  if (!committed_) {
    dblog.Warnf("SmarterTx.Rollback() [start] committed:%v", committed_);
    util::Status st = session_ ? session_->Rollback() : util::Fail(ErrTxDone);
    if (!st) {
      dblog.Errorf("SmarterTx.Rollback() [end] err:%v", st.error());
      logctl::Errorf("Failed to rollback: %v", st.error());
      // An error the caller already returns (a failed CommitRC, say) is the
      // cause; the rollback failure that follows from it must not hide it.
      if (err) err = st;
    }
  }
  if (raised) {
    auto e = ErrorFromException(raised);
    // The rollback has been tried by now, so an exception of unknown type can travel on.
    if (!e) std::rethrow_exception(raised);
    // A raised exception replaces whatever err held, including a rollback failure stored just
    // above.
    err = util::Fail(*e);
  }
}

ExecResult SmarterTx::Exec(std::string_view sql, const Args& args) {
  auto r = ExecRC(sql, args);
  if (!r) RaiseError(r.error());
  return *r;
}

util::Result<ExecResult> SmarterTx::ExecRC(std::string_view sql, const Args& args) {
  logctl::Debugf("Exec: %v", sql);
  auto r = session_ ? session_->Exec(sql, args) : util::Fail(ErrTxDone);
  // Logged here, so the throwing form Exec adds no second log line.
  if (!r) logctl::Errorf("%v", r.error());
  return r;
}

Stmt SmarterTx::Prepare(std::string_view sql) {
  auto r = PrepareRC(sql);
  if (!r) RaiseError(r.error());
  return std::move(*r);
}

util::Result<Stmt> SmarterTx::PrepareRC(std::string_view sql) {
  logctl::Debugf("Prepare: %v", sql);
  util::Status st = session_ ? session_->Prepare(sql) : util::Fail(ErrTxDone);
  if (!st) {
    logctl::Errorf("%v", st.error());
    return util::Fail(st.error());
  }
  Stmt s;
  s.sql_ = std::string(sql);
  // Stmt locks this reference on each use, so a prepared statement does not prolong the
  // transaction.
  s.tx_ = session_;
  return s;
}

Rows SmarterTx::Query(std::string_view sql, const Args& args) {
  auto r = QueryRC(sql, args);
  if (!r) RaiseError(r.error());
  return std::move(*r);
}

util::Result<Rows> SmarterTx::QueryRC(std::string_view sql, const Args& args) {
  logctl::Debugf("Query: %v", sql);
  auto c = session_ ? session_->Query(sql, args) : util::Fail(ErrTxDone);
  if (!c) {
    logctl::Errorf("%v", c.error());
    return util::Fail(c.error());
  }
  return Rows(std::move(*c));
}

Row SmarterTx::QueryRow(std::string_view sql, const Args& args) {
  logctl::Debugf("QueryRow: %v", sql);
  // Neither this nor a failed query is logged or thrown here; the error travels inside the Row to
  // whoever scans it.
  if (!session_) return Row(ErrTxDone);
  return FirstRowOf(session_->Query(sql, args));
}

// Leaves err untouched when nothing was raised, so a status set by normal flow survives. An
// exception of unknown type is logged and thrown again.
void RecoverError(util::Status& err, std::exception_ptr raised) {
  if (!raised) return;
  auto e = ErrorFromException(raised);
  if (!e) {
    logctl::Errorf("RecoverError caught something unexpected");
    std::rethrow_exception(raised);
  }
  err = util::Fail(*e);
}

// ---------------------------------------------------------------------------
// Outside a transaction

util::Result<ExecResult> Exec(Database& db, std::string_view sql, const Args& args) {
  // A failure is logged with the statement's text only; the argument values do not appear in the
  // log.
  auto r = db.ExecRC(sql, args);
  if (!r)
    logctl::Warnf("%v: %v", r.error(), sql);
  else
    logctl::Debugf("%v", sql);
  return r;
}

util::Result<Rows> Query(Database& db, std::string_view sql, const Args& args) {
  auto r = db.QueryRC(sql, args);
  if (!r)
    logctl::Warnf("%v: %v", r.error(), sql);
  else
    logctl::Debugf("%v", sql);
  return r;
}

util::Status ExecStatementsFromString(DBAccess& access, std::string_view statements) {
  // Passes no arguments, which is what lets the PostgreSQL backend accept several statements in
  // one text.
  auto r = access.ExecRC(statements);
  dblog.Debugf("Executed sql=%v, Err=%v", statements, ErrOf(r));
  if (!r) {
    dblog.Errorf("ExecMultipleStatements Err=%v. sql=%v", r.error(), statements);
    return util::Fail(r.error());
  }
  return util::Ok();
}

util::Result<int64_t> QueryInteger(DBAccess& db, std::string_view query, const Args& args) {
  dblog.Devf("SQL QUERY: %v", query);
  int64_t n = 0;
  // A query that finds no row fails with ErrNoRows instead of returning 0; SELECT COUNT(*) without
  // grouping has exactly one row even for an empty table.
  if (auto st = db.QueryRow(query, args).Scan(n); !st) {
    logctl::Debugf("Failed select statement '%v'. %v", query, st.error());
    return util::Fail(st.error());
  }
  return n;
}

}  // namespace tavrin::sql
