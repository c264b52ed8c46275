/*
 * Runs SQL on a PostgreSQL server through libpq over a bounded set of connections. A call takes a
 * connection as a Lease, Run numbers the placeholders and sends the statement, and the result
 * becomes either a row count or a cursor over rows held in memory. Single statements give the
 * connection back on return, while a transaction or a held Conn keeps it until the object is
 * destroyed. The idle list, the open count and the closed flag are shared between threads under
 * one mutex. A Lease points at the pool without owning it, so the pool must outlive its leases.
 */
#include "lib/sql/postgres.h"

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "lib/util/gofmt.h"
#include "lib/util/nospace.h"

namespace tavrin::sql {

namespace {

// Type OIDs of the built-in types whose values come back as numbers or bytes.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701;

using ResultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// libpq ends its messages with a newline, which would split a log line. A null message gives an
// empty string, which lets ResultError move on to its next source.
std::string TrimmedMessage(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Takes the first text that is not empty: the primary field, the whole result message, the
// connection's message, then a fixed text. A null result is allowed and leaves the SQLSTATE
// payload empty.
util::Error ResultError(PGconn* conn, const PGresult* res) {
  // The primary message alone: the detail and the statement's position are
  // several lines that would break log lines apart.
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string msg = TrimmedMessage(primary ? primary : (res ? PQresultErrorMessage(res) : nullptr));
  if (msg.empty()) msg = TrimmedMessage(PQerrorMessage(conn));
  if (msg.empty()) msg = "postgres: statement failed";
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  auto e = util::Error::WithPayload(std::move(msg), PostgresErrorCode{state ? state : ""});
  // disk_full
  return state && std::string_view(state) == "53100" ? util::MarkNoSpace(std::move(e)) : e;
}

// Runs one statement (or, without arguments, a text of several).
util::Result<ResultPtr> Run(PGconn* conn, std::string_view sql, const Args& args) {
  std::string text = RewritePlaceholders(sql);
  PGresult* raw = nullptr;
  // PQexec accepts several statements separated by semicolons, PQexecParams exactly one, so a text
  // with arguments must be a single statement.
  if (args.empty()) {
    raw = PQexec(conn, text.c_str());
  } else {
    // Holds the printed numbers while libpq reads them. It gets its full size up front, because
    // growing it would move the strings and leave earlier pointers in values dangling. Text and
    // blob pointers lead into args, which outlives the call.
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    std::vector<int> lengths(args.size(), 0), formats(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      switch (v.type()) {
        // The pointer stays null, which libpq sends as SQL NULL.
        case Value::Type::Null: break;
        case Value::Type::Int:
          texts[i] = std::to_string(v.int_value());
          values[i] = texts[i].c_str();
          break;
        case Value::Type::Float:
          // Seventeen significant digits are enough for a double to be read back unchanged.
          texts[i] = util::Sprintf("%.17g", v.float_value());
          values[i] = texts[i].c_str();
          break;
        case Value::Type::Text: values[i] = v.text().c_str(); break;
        case Value::Type::Blob:
          values[i] = reinterpret_cast<const char*>(v.blob().data());
          lengths[i] = static_cast<int>(v.blob().size());
          // Format 1 marks the value as binary, and only then does libpq read the length; text
          // values end at their terminating zero.
          formats[i] = 1;
          // The data pointer of an empty vector may be null, which would store NULL in place of a
          // zero-length bytea.
          if (v.blob().empty()) values[i] = "";
          break;
      }
    }
    // Passing no types lets the server infer them from the statement. The final 0 asks for results
    // as text, the form that CellValue parses.
    raw = PQexecParams(conn, text.c_str(), static_cast<int>(args.size()), nullptr, values.data(), lengths.data(),
                       formats.data(), 0);
  }
  // Takes ownership before the status check, so a failed result is cleared too, but only after
  // ResultError has read it.
  ResultPtr res(raw, PQclear);
  ExecStatusType st = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  // An empty text counts as success. Any status outside these three becomes an error, even one
  // that is no failure in libpq, such as the start of a COPY.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
    return util::Fail(ResultError(conn, raw));
  return res;
}

// The count comes from the command tag: "INSERT 0 3" yields "3". For a command without a count,
// such as CREATE TABLE, libpq returns an empty string and rows_affected keeps its default.
ExecResult ExecResultOf(const PGresult* res) {
  ExecResult r;
  const char* n = PQcmdTuples(const_cast<PGresult*>(res));
  if (n && *n) r.rows_affected = std::strtoll(n, nullptr, 10);
  return r;
}

Value CellValue(const PGresult* res, int row, int col) {
  // Must come first: for a NULL cell PQgetvalue returns an empty string, which would pass for
  // empty text or the number 0.
  if (PQgetisnull(res, row, col)) return Value();
  const char* p = PQgetvalue(res, row, col);
  const size_t len = static_cast<size_t>(PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case kBoolOid: return Value(p[0] == 't');
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return Value(static_cast<int64_t>(std::strtoll(p, nullptr, 10)));
    case kFloat4Oid:
    case kFloat8Oid: return Value(std::strtod(p, nullptr));
    case kByteaOid: {
      size_t n = 0;
      // Decodes the server's text form, so "\x00ff" becomes the two bytes 0 and 255. The buffer
      // belongs to libpq and has to go back through PQfreemem.
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
      if (!bytes) return Value(Blob{});
      Blob b(bytes, bytes + n);
      PQfreemem(bytes);
      return Value(std::move(b));
    }
    default: return Value(std::string(p, len));
  }
}

// Every row of a result is in memory already, so a cursor needs no
// connection.
class PostgresCursor : public Cursor {
 public:
  explicit PostgresCursor(ResultPtr res) : res_(std::move(res)) {
    const int n = PQnfields(res_.get());
    // Copies the names so that Columns still answers after Close has freed the result.
    for (int i = 0; i < n; ++i) columns_.emplace_back(PQfname(res_.get(), i));
  }
  util::Result<bool> Next() override {
    // row_ starts at -1 and names the current row. With two rows the calls reach 0 and 1; the
    // third finds 1 + 1 >= 2, frees the result and returns false, as does each later call because
    // res_ is null.
    if (!res_ || row_ + 1 >= PQntuples(res_.get())) {
      Close();
      return false;
    }
    ++row_;
    const int n = PQnfields(res_.get());
    current_.assign(static_cast<size_t>(n), Value());
    for (int i = 0; i < n; ++i) current_[static_cast<size_t>(i)] = CellValue(res_.get(), row_, i);
    return true;
  }
  const std::vector<Value>& Current() const override { return current_; }
  std::vector<Value>* MutableCurrent() override { return &current_; }
  const std::vector<std::string>& Columns() const override { return columns_; }
  // Leaves current_ alone, so the last row read stays available after the result is gone.
  void Close() override { res_.reset(); }

 private:
  ResultPtr res_{nullptr, PQclear};
  int row_ = -1;
  std::vector<std::string> columns_;
  std::vector<Value> current_;
};

util::Error Closed() { return util::Error("sql: database is closed"); }

}  // namespace

// ---------------------------------------------------------------------------
// The pool

struct PostgresDB::Impl {
  PostgresOptions options;
  std::mutex mu;
  // Signalled when a connection comes back, when a slot becomes free and when the pool closes.
  std::condition_variable freed;
  std::deque<PGconn*> idle;
  // Counts idle connections, leased ones and those still being opened; it may not exceed
  // max_connections.
  int open = 0;
  bool closed = false;

  util::Result<PGconn*> Connect() {
    std::string timeout = std::to_string(options.connect_timeout_seconds);
    std::string tz = "-c TimeZone=" + options.timezone;
    // Runs parallel to values: entry i of one belongs to entry i of the other, and both end with a
    // null.
    const char* keys[] = {
        "host", "port", "user", "password", "dbname", "sslmode", "options", "connect_timeout", "client_encoding",
        nullptr};
    const char* values[] = {options.host.c_str(),
                            options.port.c_str(),
                            options.user.c_str(),
                            options.password.c_str(),
                            options.dbname.c_str(),
                            options.sslmode.c_str(),
                            tz.c_str(),
                            timeout.c_str(),
                            "UTF8",
                            nullptr};
    // The final 0 turns off expansion of dbname, so a name containing "=" is not parsed as a
    // connection string.
    PGconn* c = PQconnectdbParams(keys, values, 0);
    if (!c) return util::Fail("postgres: out of memory while connecting");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = TrimmedMessage(PQerrorMessage(c));
      // libpq wants PQfinish even after a failed connect. The message is copied first because it
      // lives inside the connection.
      PQfinish(c);
      return util::Fail(msg.empty() ? std::string("postgres: connection failed") : msg);
    }
    // Notices (such as "relation already exists, skipping") are no errors.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return c;
  }

  // Prefers an idle connection, then opens a new one below the limit, then waits. With a limit of
  // 4 and four connections leased, a fifth caller sleeps until one is returned or pool_wait runs
  // out. After waking, the loop checks everything again under the lock.
  util::Result<PGconn*> Take() {
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return util::Fail(Closed());
      if (!idle.empty()) {
        PGconn* c = idle.front();
        idle.pop_front();
        return c;
      }
      if (open < options.max_connections) {
        // Reserves the slot before unlocking, so callers connecting at the same time cannot exceed
        // the limit. The lock is dropped because connecting can take seconds and would block every
        // Take and Give.
        ++open;
        lock.unlock();
        auto c = Connect();
        if (!c) {
          std::lock_guard again(mu);
          // Returns the reserved slot and wakes a waiter, which may now try to connect itself.
          --open;
          freed.notify_one();
        }
        return c;
      }
      if (!freed.wait_for(lock, options.pool_wait,
                          [&] { return closed || !idle.empty() || open < options.max_connections; }))
        return util::Fail(ErrPoolBusy);
    }
  }

  void Give(PGconn* c) {
    std::lock_guard lock(mu);
    // A broken connection, or one left inside a transaction, is not reused.
    if (closed || PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) {
      PQfinish(c);
      --open;
    } else {
      idle.push_back(c);
    }
    // Either branch makes room for one caller, through an idle connection or through a free slot.
    freed.notify_one();
  }
};

namespace {

// One connection taken from the pool, given back when the last holder goes.
struct Lease {
  Lease(PostgresDB::Impl* p, PGconn* c) : pool(p), conn(c) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Give locks the pool's mutex, so the last holder must not let go while holding it.
  ~Lease() { pool->Give(conn); }
  PostgresDB::Impl* pool;
  PGconn* conn;
};

util::Result<std::shared_ptr<Lease>> Acquire(PostgresDB::Impl& pool) {
  auto c = pool.Take();
  if (!c) return util::Fail(c.error());
  return std::make_shared<Lease>(&pool, *c);
}

// Expects BEGIN to have run on the leased connection. Commit and Rollback end the session but not
// the lease: the connection returns to the pool when the object is destroyed.
class PostgresTx : public TxSession {
 public:
  explicit PostgresTx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  ~PostgresTx() override {
    // Runs before lease_ is released, so the connection is normally idle again when Give inspects
    // it. If the rollback fails, Give closes a connection still inside a transaction.
    if (!done_) (void)Rollback();
  }

  util::Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    if (done_) return util::Fail(ErrTxDone);
    auto res = Run(lease_->conn, sql, args);
    if (!res) return util::Fail(res.error());
    return ExecResultOf(res->get());
  }
  util::Result<std::shared_ptr<Cursor>> Query(std::string_view sql, const Args& args) override {
    if (done_) return util::Fail(ErrTxDone);
    auto res = Run(lease_->conn, sql, args);
    if (!res) return util::Fail(res.error());
    // The cursor owns the complete result and no lease, so it may outlive the transaction.
    return std::shared_ptr<Cursor>(std::make_shared<PostgresCursor>(std::move(*res)));
  }
  util::Status Prepare(std::string_view sql) override {
    if (done_) return util::Fail(ErrTxDone);
    std::string text = RewritePlaceholders(sql);
    // Uses the unnamed statement, which the next unnamed prepare replaces, so nothing has to be
    // deallocated. It serves as a check only: Exec and Query send their text anew.
    ResultPtr res(PQprepare(lease_->conn, "", text.c_str(), 0, nullptr), PQclear);
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return util::Fail(ResultError(lease_->conn, res.get()));
    return util::Ok();
  }
  util::Status Commit() override {
    if (done_) return util::Fail(ErrTxDone);
    // Set before the statement runs, so a failed COMMIT also ends the session and the destructor
    // sends no ROLLBACK after it.
    done_ = true;
    auto res = Run(lease_->conn, "COMMIT", {});
    if (!res) return util::Fail(res.error());
    // The server answers the commit of an aborted transaction with a
    // rollback, not with an error.
    if (std::string_view(PQcmdStatus(res->get())) == "ROLLBACK")
      return util::Fail("postgres: the transaction was aborted by an earlier error and has been rolled back");
    return util::Ok();
  }
  util::Status Rollback() override {
    if (done_) return util::Fail(ErrTxDone);
    done_ = true;
    auto res = Run(lease_->conn, "ROLLBACK", {});
    if (!res) return util::Fail(res.error());
    return util::Ok();
  }
  bool Done() const override { return done_; }

 private:
  std::shared_ptr<Lease> lease_;
  bool done_ = false;
};

// Keeps one connection out of the pool for as long as the object lives; it counts against
// max_connections meanwhile.
class PostgresConn : public Conn {
 public:
  explicit PostgresConn(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  std::string TypeName() const override { return "*util.PostgresConn"; }

 private:
  std::shared_ptr<Lease> lease_;
};

}  // namespace

util::Result<std::unique_ptr<PostgresDB>> OpenPostgres(const PostgresOptions& options) {
  auto impl = std::make_unique<PostgresDB::Impl>();
  impl->options = options;
  // With a limit of 0, Take could never replace a discarded connection: open would fall from 1 to
  // 0, and 0 < 0 is false.
  if (impl->options.max_connections < 1) impl->options.max_connections = 1;
  auto first = impl->Connect();
  if (!first) return util::Fail(first.error());
  impl->idle.push_back(*first);
  impl->open = 1;
  return std::make_unique<PostgresDB>(std::move(impl));
}

PostgresDB::PostgresDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PostgresDB::~PostgresDB() { Close(); }

// Leased connections are left alone and closed by Give when they return: with three open and two
// idle, open drops to 1. Waiting callers wake and get the closed error. A second call, as from the
// destructor, finds no idle connections.
void PostgresDB::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  for (PGconn* c : impl_->idle) PQfinish(c);
  impl_->open -= static_cast<int>(impl_->idle.size());
  impl_->idle.clear();
  impl_->freed.notify_all();
}

util::Result<std::shared_ptr<TxSession>> PostgresDB::Begin() {
  auto lease = Acquire(*impl_);
  if (!lease) return util::Fail(lease.error());
  auto res = Run((*lease)->conn, "BEGIN", {});
  // Dropping the lease here sends the connection through Give, which decides whether it can be
  // reused.
  if (!res) return util::Fail(res.error());
  return std::shared_ptr<TxSession>(std::make_shared<PostgresTx>(std::move(*lease)));
}

util::Result<std::shared_ptr<Conn>> PostgresDB::AcquireConn(std::stop_token) {
  auto lease = Acquire(*impl_);
  if (!lease) return util::Fail(lease.error());
  return std::shared_ptr<Conn>(std::make_shared<PostgresConn>(std::move(*lease)));
}

util::Result<ExecResult> PostgresDB::ExecRC(std::string_view sql, const Args& args) {
  auto lease = Acquire(*impl_);
  if (!lease) return util::Fail(lease.error());
  auto res = Run((*lease)->conn, sql, args);
  if (!res) return util::Fail(res.error());
  return ExecResultOf(res->get());
}

// The lease ends on return, so a caller that reads its Rows slowly does not occupy a connection.
util::Result<Rows> PostgresDB::QueryRC(std::string_view sql, const Args& args) {
  auto lease = Acquire(*impl_);
  if (!lease) return util::Fail(lease.error());
  auto res = Run((*lease)->conn, sql, args);
  if (!res) return util::Fail(res.error());
  return Rows(std::make_shared<PostgresCursor>(std::move(*res)));
}

Row PostgresDB::QueryRow(std::string_view sql, const Args& args) {
  auto lease = Acquire(*impl_);
  if (!lease) return Row(lease.error());
  auto res = Run((*lease)->conn, sql, args);
  if (!res) return Row(res.error());
  return FirstRowOf(std::shared_ptr<Cursor>(std::make_shared<PostgresCursor>(std::move(*res))));
}

// Has the server parse the statement and resolve its names on whichever connection is free. Later
// executions may use another one, so they cannot rely on anything prepared here.
util::Status PostgresDB::CheckStatement(std::string_view sql) {
  auto lease = Acquire(*impl_);
  if (!lease) return util::Fail(lease.error());
  std::string text = RewritePlaceholders(sql);
  ResultPtr res(PQprepare((*lease)->conn, "", text.c_str(), 0, nullptr), PQclear);
  if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return util::Fail(ResultError((*lease)->conn, res.get()));
  return util::Ok();
}

}  // namespace tavrin::sql
