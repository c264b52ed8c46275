/*
 * Wraps a database so that statements are timed and written to the admin log with their row count
 * and any error, while their results go back unchanged. WithStatementLog puts a LoggedDatabase
 * around the given one, and the transactions it begins are wrapped in a LoggedTx, so statements
 * inside them are logged too. Both rely on StatementTimer, which is created before the call and
 * told the outcome after it. Connections from AcquireConn and prepared statements are passed on
 * without timing.
 */
#include "security/datastore/userdb/statementlog.h"

#include <chrono>

#include "lib/logctl/logctl.h"

namespace tavrin::security::datastore::userdb {

namespace {

// Exactly 200 ms already counts as slow. The warning text in Done repeats the figure, so the two
// have to change together.
constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// Covers one statement. It keeps only a view of the SQL text, which must therefore outlive the
// timer, and it uses the steady clock because that does not jump when the system time is set.
class StatementTimer {
 public:
  explicit StatementTimer(std::string_view sql) : sql_(sql), start_(std::chrono::steady_clock::now()) {}
  template <class R>
  void Done(const util::Result<R>& r, int64_t rows) {
    // Taken first, so that building the log text is not counted.
    const auto took = std::chrono::steady_clock::now() - start_;
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    const std::string outcome = r ? "" : " failed: " + r.error().Message();
    if (took >= kSlowStatement)
      logctl::AdminDB.Warnf("SLOW SQL >= 200ms [%.3fms] [rows:%v] %s%s", ms, rows, sql_, outcome);
    else
      logctl::AdminDB.Debugf("[%.3fms] [rows:%v] %s%s", ms, rows, sql_, outcome);
  }

 private:
  std::string_view sql_;
  std::chrono::steady_clock::time_point start_;
};

// A failed statement is logged with 0 rows, as there is no result to take a count from.
template <class F>
util::Result<sql::ExecResult> TimedExec(std::string_view sql, F&& run) {
  StatementTimer t(sql);
  auto r = run();
  t.Done(r, r ? r->rows_affected : 0);
  return r;
}

// Times the call that opens the query, not the reading of its rows. R is named by the caller
// because it stands only in the return type and cannot be deduced.
template <class R, class F>
R TimedQuery(std::string_view sql, F&& run) {
  StatementTimer t(sql);
  auto r = run();
  t.Done(r, -1);  // rows are counted by the reader, not here
  return r;
}

class LoggedTx final : public sql::TxSession {
 public:
  explicit LoggedTx(std::shared_ptr<sql::TxSession> inner) : inner_(std::move(inner)) {}
  util::Result<sql::ExecResult> Exec(std::string_view sql, const sql::Args& args) override {
    return TimedExec(sql, [&] { return inner_->Exec(sql, args); });
  }
  util::Result<std::shared_ptr<sql::Cursor>> Query(std::string_view sql, const sql::Args& args) override {
    return TimedQuery<util::Result<std::shared_ptr<sql::Cursor>>>(sql, [&] { return inner_->Query(sql, args); });
  }
  util::Status Prepare(std::string_view sql) override { return inner_->Prepare(sql); }
  util::Status Commit() override { return inner_->Commit(); }
  util::Status Rollback() override { return inner_->Rollback(); }
  bool Done() const override { return inner_->Done(); }

 private:
  std::shared_ptr<sql::TxSession> inner_;
};

class LoggedDatabase final : public sql::Database {
 public:
  explicit LoggedDatabase(std::shared_ptr<sql::Database> inner) : inner_(std::move(inner)) {}
  sql::Dialect dialect() const override { return inner_->dialect(); }
  util::Result<std::shared_ptr<sql::TxSession>> Begin() override { return Wrap(inner_->Begin()); }
  util::Result<std::shared_ptr<sql::TxSession>> BeginRead() override { return Wrap(inner_->BeginRead()); }
  util::Result<std::shared_ptr<sql::Conn>> AcquireConn(std::stop_token stop) override {
    return inner_->AcquireConn(stop);
  }
  void Close() override { inner_->Close(); }
  util::Result<sql::ExecResult> ExecRC(std::string_view sql, const sql::Args& args) override {
    return TimedExec(sql, [&] { return inner_->ExecRC(sql, args); });
  }
  util::Result<sql::Rows> QueryRC(std::string_view sql, const sql::Args& args) override {
    return TimedQuery<util::Result<sql::Rows>>(sql, [&] { return inner_->QueryRC(sql, args); });
  }
  // A Row carries its error inside, so it is turned into a result for the timer. Finding no row is
  // an ordinary answer, logged with 0 rows and no failure; any other error is logged as failed,
  // and a found row counts as 1.
  sql::Row QueryRow(std::string_view sql, const sql::Args& args) override {
    StatementTimer t(sql);
    sql::Row row = inner_->QueryRow(sql, args);
    util::Result<int> outcome = 1;
    if (auto st = row.Err(); !st && !st.error().Is(sql::ErrNoRows)) outcome = util::Fail(st.error());
    t.Done(outcome, row.Err() ? 1 : 0);
    return row;
  }
  util::Result<sql::Stmt> PrepareRC(std::string_view sql) override { return inner_->PrepareRC(sql); }

 protected:
  util::Status CheckStatement(std::string_view) override { return util::Ok(); }

 private:
  // A failed begin is returned as it is, since there is no transaction to wrap.
  static util::Result<std::shared_ptr<sql::TxSession>> Wrap(util::Result<std::shared_ptr<sql::TxSession>> tx) {
    if (!tx) return tx;
    return std::shared_ptr<sql::TxSession>(std::make_shared<LoggedTx>(std::move(*tx)));
  }
  std::shared_ptr<sql::Database> inner_;
};

}  // namespace

// Only statements sent through the returned database are logged; those sent to db directly are
// not.
std::shared_ptr<sql::Database> WithStatementLog(std::shared_ptr<sql::Database> db) {
  return std::make_shared<LoggedDatabase>(std::move(db));
}

}  // namespace tavrin::security::datastore::userdb
