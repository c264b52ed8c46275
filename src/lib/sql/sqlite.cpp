#include "lib/sql/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <list>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/nospace.h"

namespace tavrin::sql {

namespace {

util::Error SQLiteError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // After some failures the handle's message is the generic one of another
  // code; the code's own text is clearer then.
  if (db && (sqlite3_errcode(db) & 0xff) != (rc & 0xff)) msg = sqlite3_errstr(rc);
  auto e = util::Error::WithPayload(std::move(msg), SQLiteErrorCode{rc & 0xff, db ? sqlite3_extended_errcode(db) : rc});
  return (rc & 0xff) == SQLITE_FULL ? util::MarkNoSpace(std::move(e)) : e;
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

class Connection;

// A prepared statement taken from a connection; given back (reset, or
// finalised when it is not to be cached) when the lease ends.
class StmtLease {
 public:
  StmtLease(Connection* c, sqlite3_stmt* s, std::string key, bool cacheable, std::string_view rest)
      : c_(c), s_(s), key_(std::move(key)), cacheable_(cacheable), rest_(rest) {}
  StmtLease(StmtLease&& o) noexcept
      : c_(o.c_), s_(std::exchange(o.s_, nullptr)), key_(std::move(o.key_)), cacheable_(o.cacheable_), rest_(o.rest_) {}
  StmtLease& operator=(StmtLease&&) = delete;
  ~StmtLease();

  sqlite3_stmt* get() const { return s_; }
  // Statements of the text after this one ("" for a single statement).
  std::string_view rest() const { return rest_; }

 private:
  Connection* c_;
  sqlite3_stmt* s_;
  std::string key_;
  bool cacheable_;
  std::string_view rest_;
};

// One sqlite3 handle with its statement cache. Used by one thread at a time
// (whoever holds its lease).
class Connection {
 public:
  Connection(sqlite3* db, size_t cache_cap) : db_(db), cap_(cache_cap), id_(next_id_.fetch_add(1) + 1) {}
  ~Connection() {
    InUse::Closing(*this);
    for (auto& [key, entry] : cache_)
      for (auto* s : entry.idle) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  // Never the same for two connections of this process, even one opened
  // where a closed one lay.
  uint64_t id() const { return id_; }

  // The handle is opened without SQLite's own mutex, so two threads inside
  // it at once corrupt its page cache and what it writes. Debug builds
  // check every entry: a thread entering while another is inside aborts
  // with both named; the same thread may enter again (a statement run from
  // a commit hook). Release builds check nothing.
  class InUse {
   public:
#ifdef NDEBUG
    explicit InUse(Connection&) {}
    static void Closing(Connection&) {}
#else
    explicit InUse(Connection& c) : c_(c) {
      const std::thread::id me = std::this_thread::get_id();
      std::thread::id none;
      if (c.owner_.load() != me && !c.owner_.compare_exchange_strong(none, me)) Abort(c, "entered");
      ++c.depth_;
    }
    ~InUse() {
      if (--c_.depth_ == 0) c_.owner_.store(std::thread::id());
    }
    static void Closing(Connection& c) {
      if (c.owner_.load() != std::thread::id()) Abort(c, "closed");
    }

   private:
    [[noreturn]] static void Abort(Connection& c, const char* what) {
      std::fprintf(stderr, "sqlite connection %llu %s by a thread while another thread is inside it\n",
                   static_cast<unsigned long long>(c.id_), what);
      std::abort();
    }
    Connection& c_;
#endif
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
  };

  // The statement for `sql` (from the cache, or prepared). `sql` must stay
  // alive while the lease lives when it holds more than one statement.
  util::Result<StmtLease> Take(std::string_view sql) {
    InUse use(*this);
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end() && !it->second.idle.empty()) {
      sqlite3_stmt* s = it->second.idle.back();
      it->second.idle.pop_back();
      --idle_count_;
      return StmtLease(this, s, std::move(key), true, {});
    }
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, &tail);
    if (rc != SQLITE_OK) return util::Fail(SQLiteError(db_, rc));
    std::string_view rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : std::string_view{};
    if (OnlyTrivia(rest)) return StmtLease(this, s, std::move(key), s != nullptr, {});
    return StmtLease(this, s, std::move(key), false, rest);
  }

  void Give(std::string key, sqlite3_stmt* s) {
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      lru_.push_front(key);
      it = cache_.emplace(std::move(key), Entry{{}, lru_.begin()}).first;
    } else {
      lru_.splice(lru_.begin(), lru_, it->second.pos);
    }
    it->second.idle.push_back(s);
    ++idle_count_;
    while (idle_count_ > cap_ && !lru_.empty()) {
      auto victim = cache_.find(lru_.back());
      sqlite3_finalize(victim->second.idle.back());
      victim->second.idle.pop_back();
      --idle_count_;
      if (victim->second.idle.empty()) {
        lru_.pop_back();
        cache_.erase(victim);
      }
    }
  }

  size_t cached() const { return idle_count_; }

  // Whether the database keeps its texts in UTF-8, so that a text column's
  // stored bytes are its text. Asked once, when first needed: a database's
  // encoding is fixed once it holds a table, which it does by the time a
  // text column is read.
  bool StoresUTF8() {
    if (!utf8_) {
      sqlite3_stmt* s = nullptr;
      bool yes = false;
      if (sqlite3_prepare_v2(db_, "PRAGMA encoding", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        yes = text && std::string_view(text) == "UTF-8";
      }
      sqlite3_finalize(s);
      utf8_ = yes;
    }
    return *utf8_;
  }

 private:
  static inline std::atomic<uint64_t> next_id_{0};
  struct Entry {
    std::vector<sqlite3_stmt*> idle;
    std::list<std::string>::iterator pos;
  };

  // Whether what follows a statement is only space and comments.
  bool OnlyTrivia(std::string_view rest) {
    if (Blank(rest)) return true;
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &s, &tail);
    if (s) sqlite3_finalize(s);
    return rc == SQLITE_OK && s == nullptr;
  }

  sqlite3* db_;
  size_t cap_;
  uint64_t id_;
  std::unordered_map<std::string, Entry> cache_;
  std::list<std::string> lru_;
  size_t idle_count_ = 0;
  std::optional<bool> utf8_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // the owner's entries
#endif
};

StmtLease::~StmtLease() {
  if (!s_) return;
  std::optional<Connection::InUse> use;
  if (c_) use.emplace(*c_);
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  if (cacheable_ && c_)
    c_->Give(std::move(key_), s_);
  else
    sqlite3_finalize(s_);
}

// How bound texts and blobs reach SQLite: copied (the statement may be
// stepped after the arguments are gone, as a cursor is), or read where the
// arguments hold them, for a statement run to its end and reset while they
// live: a row written from 64 bound rows of seven values made 448 copies
// and as many frees, about a sixth of such a write's time.
enum class BoundBytes { kCopied, kInPlace };

util::Status Bind(sqlite3* db, sqlite3_stmt* s, const Args& args, size_t offset, int count, BoundBytes bytes) {
  sqlite3_destructor_type keep = bytes == BoundBytes::kInPlace ? SQLITE_STATIC : SQLITE_TRANSIENT;
  for (int k = 0; k < count; ++k) {
    const Value& v = args[offset + static_cast<size_t>(k)];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::Null: rc = sqlite3_bind_null(s, k + 1); break;
      case Value::Type::Int: rc = sqlite3_bind_int64(s, k + 1, v.int_value()); break;
      case Value::Type::Float: rc = sqlite3_bind_double(s, k + 1, v.float_value()); break;
      case Value::Type::Text:
        rc = sqlite3_bind_text64(s, k + 1, v.text().data(), v.text().size(), keep, SQLITE_UTF8);
        break;
      case Value::Type::Blob:
        // An empty blob is a zero-length blob, not NULL.
        rc = v.blob().empty() ? sqlite3_bind_zeroblob(s, k + 1, 0)
                              : sqlite3_bind_blob64(s, k + 1, v.blob().data(), v.blob().size(), keep);
        break;
    }
    if (rc != SQLITE_OK) return util::Fail(SQLiteError(db, rc));
  }
  return util::Ok();
}

util::Status ArgCount(size_t want, size_t got) {
  if (want == got) return util::Ok();
  return util::Fail(util::Sprintf("sql: expected %d arguments, got %d", want, got));
}

util::Status StepToDone(sqlite3* db, sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return util::Fail(SQLiteError(db, rc));
  return util::Ok();
}

// Runs the statements of `sql` one after another, stopping at the first
// failure; arguments are taken in order by the statements' placeholders.
// Each statement is run to its end and reset (the lease's end, the guard's
// finalise) before this returns, so the arguments are bound in place.
util::Result<ExecResult> ExecOn(Connection& c, std::string_view sql, const Args& args) {
  Connection::InUse use(c);
  sqlite3* db = c.db();
  auto lease = c.Take(sql);
  if (!lease) return util::Fail(lease.error());
  size_t used = 0;
  if (lease->get()) {
    const int n = sqlite3_bind_parameter_count(lease->get());
    if (lease->rest().empty()) {
      if (auto st = ArgCount(static_cast<size_t>(n), args.size()); !st) return util::Fail(st.error());
    } else if (static_cast<size_t>(n) > args.size()) {
      return util::Fail(ArgCount(static_cast<size_t>(n), args.size()).error());
    }
    if (auto st = Bind(db, lease->get(), args, 0, n, BoundBytes::kInPlace); !st) return util::Fail(st.error());
    if (auto st = StepToDone(db, lease->get()); !st) return util::Fail(st.error());
    used = static_cast<size_t>(n);
  }
  std::string_view rest = lease->rest();
  while (!Blank(rest)) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &s, &tail);
    if (rc != SQLITE_OK) return util::Fail(SQLiteError(db, rc));
    rest = tail ? rest.substr(static_cast<size_t>(tail - rest.data())) : std::string_view{};
    if (!s) continue;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(s, sqlite3_finalize);
    const int n = sqlite3_bind_parameter_count(s);
    if (used + static_cast<size_t>(n) > args.size())
      return util::Fail(ArgCount(used + static_cast<size_t>(n), args.size()).error());
    if (auto st = Bind(db, s, args, used, n, BoundBytes::kInPlace); !st) return util::Fail(st.error());
    if (auto st = StepToDone(db, s); !st) return util::Fail(st.error());
    used += static_cast<size_t>(n);
  }
  if (auto st = ArgCount(used, args.size()); !st) return util::Fail(st.error());
  ExecResult r;
  r.rows_affected = sqlite3_changes64(db);
  r.last_insert_id = sqlite3_last_insert_rowid(db);
  r.has_last_insert_id = true;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checkpoints off the writer

// The WAL checkpoints of one database run away from its commits: the
// writer's commit hook queues them, and they run on a connection of their
// own, one at a time, while no write transaction is open. SQLite before
// 3.51.3 (and the 3.44.6 and 3.50.7 backports) has a race between a
// checkpoint starting on one connection and a commit on another that
// resets the WAL: the checkpoint misses the reset, and a later one marks
// frames as copied that never reached the database file. Their pages are
// then lost at the next reset, and the file holds zeros where the b-tree
// points. A reset happens only in a write transaction of the writer, so a
// checkpoint that holds the write connection's lease cannot meet one; the
// writer's own checkpoints are on the connection that resets, one after
// the other.
struct Checkpointer : std::enable_shared_from_this<Checkpointer> {
  std::function<bool(std::function<void()>)> run;
  int pages = 0;
  int writer_pages = 0;
  std::string path;  // for the log
  std::mutex mu;     // held while a checkpoint runs; Close waits for it
  std::unique_ptr<Connection> conn;  // null once the database is closed
  SQLiteDB::Impl* pool = nullptr;    // valid while conn is set
  std::atomic<bool> queued{false};

  static void Checkpoint(const std::shared_ptr<Checkpointer>& self);

  // sqlite3_wal_hook: called after each commit of the writer with the pages
  // now in the WAL.
  static int AfterCommit(void* arg, sqlite3* db, const char* name, int wal_pages) {
    auto* c = static_cast<Checkpointer*>(arg);
    if (wal_pages >= c->writer_pages) {
      // The queued checkpoints do not keep up (or are not run): do what
      // SQLite would, so that the WAL cannot grow without end. A queued
      // one never runs during this commit: it holds the write connection.
      (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return SQLITE_OK;
    }
    if (wal_pages < c->pages || c->queued.exchange(true)) return SQLITE_OK;
    bool taken = false;
    try {
      taken = c->run([self = c->shared_from_this()] { Checkpoint(self); });
    } catch (const std::exception& e) {
      logctl::Warnf("queueing a checkpoint of sqlite database %q: %v", c->path, e.what());
    }
    if (!taken) c->queued = false;
    return SQLITE_OK;
  }

  void Close() {
    std::lock_guard lk(mu);
    conn.reset();
    pool = nullptr;
  }
};

// ---------------------------------------------------------------------------
// The pool

// A caller waiting for a read connection; the connection that comes free
// is handed to the first waiter (given), so that no later caller takes it
// first and every waiter gets one in the order it asked.
struct ReadWaiter {
  std::condition_variable_any cv;
  Connection* given = nullptr;
};

struct SQLiteDB::Impl {
  std::string path;
  SQLiteOptions opts;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_ptr<Connection> writer;
  bool writer_busy = false;
  int refusals = 0;  // holds of RefuseWrites
  std::optional<util::Error> refusal;
  std::vector<std::unique_ptr<Connection>> readers;
  std::vector<Connection*> free_readers;
  std::list<ReadWaiter*> read_waiters;         // in the order they asked
  std::shared_ptr<Checkpointer> checkpointer;  // null: SQLite's own checkpoints
  bool closed = false;

  // A connection with a page cache of `cache_kib` (0: SQLite's default).
  util::Result<std::unique_ptr<Connection>> OpenConn(bool reader, int cache_kib);
};

namespace {

// A connection taken from the pool; given back when the last holder lets go.
struct ConnLease {
  SQLiteDB::Impl* pool;
  Connection* conn;
  bool writer;
  ConnLease(SQLiteDB::Impl* p, Connection* c, bool w) : pool(p), conn(c), writer(w) {}
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  ~ConnLease() {
    {
      std::lock_guard lk(pool->mu);
      if (writer) {
        pool->writer_busy = false;
      } else if (!pool->read_waiters.empty()) {
        ReadWaiter* next = pool->read_waiters.front();
        pool->read_waiters.pop_front();
        next->given = conn;
        next->cv.notify_one();
        return;
      } else {
        pool->free_readers.push_back(conn);
      }
    }
    if (writer) pool->cv.notify_all();
  }
};

util::Status PragmaOn(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return util::Fail(util::Sprintf("%s: %s", sql, text));
  }
  return util::Ok();
}

bool InMemory(const std::string& path) { return path.empty() || path == ":memory:"; }

}  // namespace

util::Result<std::unique_ptr<Connection>> SQLiteDB::Impl::OpenConn(bool reader, int cache_kib) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_NOMUTEX;
  if (opts.read_only)
    flags |= SQLITE_OPEN_READONLY;
  else
    flags |= SQLITE_OPEN_READWRITE | (reader ? 0 : SQLITE_OPEN_CREATE);
  if (opts.uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, opts.vfs.empty() ? nullptr : opts.vfs.c_str());
  if (rc != SQLITE_OK) {
    util::Error e = SQLiteError(db, rc);
    sqlite3_close_v2(db);
    return util::Fail(util::Errorf("open sqlite database %q: %w", path, e));
  }
  auto conn = std::make_unique<Connection>(db, opts.statement_cache_size);
  if (opts.untrusted) {
    // Set before any statement, so that not even the schema's parsing runs
    // with the file's functions or code trusted.
    const std::pair<int, int> configs[] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                           {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                           {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
                                           {SQLITE_DBCONFIG_ENABLE_VIEW, 0}};
    for (auto [op, on] : configs) {
      int got = -1;
      rc = sqlite3_db_config(db, op, on, &got);
      if (rc != SQLITE_OK || got != on)
        return util::Fail(util::Errorf("open sqlite database %q: the defensive settings were refused", path));
    }
  }
  sqlite3_busy_timeout(db, static_cast<int>(opts.busy_timeout.count()));
  if (opts.mmap_bytes > 0 && !opts.read_only && !InMemory(path)) {
    const std::string pragma = util::Sprintf("PRAGMA mmap_size = %d", opts.mmap_bytes);
    if (auto st = PragmaOn(db, pragma.c_str()); !st)
      return util::Fail(util::Errorf("open sqlite database %q: %w", path, st.error()));
  }
  if (cache_kib > 0) {
    const std::string pragma = util::Sprintf("PRAGMA cache_size = -%d", cache_kib);
    if (auto st = PragmaOn(db, pragma.c_str()); !st)
      return util::Fail(util::Errorf("open sqlite database %q: %w", path, st.error()));
  }
  if (opts.foreign_keys)
    if (auto st = PragmaOn(db, "PRAGMA foreign_keys = ON"); !st)
      return util::Fail(util::Errorf("open sqlite database %q: %w", path, st.error()));
  if (opts.read_only) {
    // Opened read-only already; a pragma here would read the file at
    // opening, and files read in place are read only when queried.
  } else if (reader) {
    // Readers never write, whatever text they are handed.
    if (auto st = PragmaOn(db, "PRAGMA query_only = ON"); !st)
      return util::Fail(util::Errorf("open sqlite database %q: %w", path, st.error()));
  } else if (opts.wal && !InMemory(path)) {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &s, nullptr);
    std::string mode;
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    util::Error e = SQLiteError(db, rc);
    sqlite3_finalize(s);
    if (mode.empty()) return util::Fail(util::Errorf("open sqlite database %q: setting WAL mode: %w", path, e));
    if (mode != "wal")
      return util::Fail(util::Errorf("open sqlite database %q: journal mode stays %q instead of \"wal\"", path, mode));
  }
  if (opts.on_connect)
    if (auto st = opts.on_connect(db); !st) return util::Fail(util::Errorf("open sqlite database %q: %w", path, st.error()));
  return conn;
}

util::Result<std::unique_ptr<SQLiteDB>> OpenSQLite(const std::string& path, const SQLiteOptions& options) {
  auto impl = std::make_unique<SQLiteDB::Impl>();
  impl->path = path;
  impl->opts = options;
  if (InMemory(path)) impl->opts.max_readers = 0;  // other connections would see another database
  impl->opts.max_readers = std::max(0, impl->opts.max_readers);
  auto w = impl->OpenConn(false, impl->opts.writer_cache_kib > 0 ? impl->opts.writer_cache_kib : impl->opts.cache_kib);
  if (!w) return util::Fail(w.error());
  impl->writer = std::move(*w);
  const SQLiteOptions& o = impl->opts;
  if (o.run_checkpoint && o.wal && !o.read_only && !InMemory(path)) {
    auto c = std::make_shared<Checkpointer>();
    c->run = o.run_checkpoint;
    c->pages = std::max(1, o.checkpoint_pages);
    c->writer_pages = std::max(c->pages, o.checkpoint_writer_pages);
    c->path = path;
    auto conn = impl->OpenConn(false, o.cache_kib);
    if (!conn) return util::Fail(conn.error());
    c->conn = std::move(*conn);
    c->pool = impl.get();
    // The hook replaces SQLite's automatic checkpoint on the writer.
    sqlite3_wal_hook(impl->writer->db(), &Checkpointer::AfterCommit, c.get());
    impl->checkpointer = std::move(c);
  }
  return std::make_unique<SQLiteDB>(std::move(impl));
}

SQLiteDB::SQLiteDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SQLiteDB::~SQLiteDB() { Close(); }

const std::string& SQLiteDB::path() const { return impl_->path; }

SQLiteDB::ReadPoolState SQLiteDB::ReadState() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->readers.size(), impl_->readers.size() - impl_->free_readers.size(), impl_->read_waiters.size()};
}

void SQLiteDB::Close() {
  // A checkpoint running ends first; queued ones find nothing to do. The
  // writer, closed last, checkpoints what is left.
  if (impl_->checkpointer) impl_->checkpointer->Close();
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->free_readers.clear();
  impl_->readers.clear();
  impl_->writer.reset();
  impl_->cv.notify_all();
  for (ReadWaiter* w : impl_->read_waiters) w->cv.notify_one();
}

namespace {

util::Error Closed() { return util::Error("sql: database is closed"); }

util::Result<std::shared_ptr<ConnLease>> AcquireWriter(SQLiteDB::Impl& p, std::stop_token stop = {}) {
  std::unique_lock lk(p.mu);
  bool got = p.cv.wait_for(lk, stop, p.opts.busy_timeout,
                           [&] { return p.closed || p.refusals > 0 || !p.writer_busy; });
  if (p.closed) return util::Fail(Closed());
  if (p.refusals > 0) return util::Fail(*p.refusal);
  if (!got) {
    if (stop.stop_requested()) return util::Fail("context canceled");
    return util::Fail(util::Errorf("%w: the write connection stayed in use for %v", ErrPoolBusy, p.opts.busy_timeout));
  }
  p.writer_busy = true;
  return std::make_shared<ConnLease>(&p, p.writer.get(), true);
}

}  // namespace

void Checkpointer::Checkpoint(const std::shared_ptr<Checkpointer>& self) {
  // Commits from here on may queue the next one: frames they add while
  // this one copies are left for it.
  self->queued = false;
  std::lock_guard lk(self->mu);
  if (!self->conn) return;
  // No write transaction runs beside the copy (see above). Writers wait for
  // it as for another writer; one that holds the connection for the whole
  // busy timeout (or refused writes) leaves the frames to the next
  // checkpoint, or to the writer's own once the WAL reaches its mark.
  auto writer = AcquireWriter(*self->pool);
  if (!writer) {
    logctl::Warnf("checkpoint of sqlite database %q put off: %v", self->path, writer.error());
    return;
  }
  Connection::InUse use(*self->conn);
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(self->conn->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  // Busy: a reader's recovery of the WAL index, or another process; the
  // next commit over the mark queues this again.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    logctl::Warnf("checkpoint of sqlite database %q: %v", self->path, SQLiteError(self->conn->db(), rc));
}

namespace {

util::Result<std::shared_ptr<ConnLease>> AcquireReader(SQLiteDB::Impl& p, std::stop_token stop = {}) {
  if (p.opts.max_readers == 0) return AcquireWriter(p, stop);
  std::unique_lock lk(p.mu);
  if (p.closed) return util::Fail(Closed());
  // Callers already waiting go first: a free connection is theirs.
  if (p.read_waiters.empty()) {
    if (p.free_readers.empty() && p.readers.size() < static_cast<size_t>(p.opts.max_readers)) {
      auto c = p.OpenConn(true, p.opts.cache_kib);
      if (!c) return util::Fail(c.error());
      p.readers.push_back(std::move(*c));
      p.free_readers.push_back(p.readers.back().get());
    }
    if (!p.free_readers.empty()) {
      Connection* c = p.free_readers.back();
      p.free_readers.pop_back();
      return std::make_shared<ConnLease>(&p, c, false);
    }
  }
  // Every connection is in use: wait in line. Only a connection held the
  // whole busy timeout by those ahead (a stalled store, or callers that
  // keep theirs while waiting for another) ends the wait with an error.
  ReadWaiter me;
  const size_t ahead = p.read_waiters.size();
  auto pos = p.read_waiters.insert(p.read_waiters.end(), &me);
  me.cv.wait_for(lk, stop, p.opts.busy_timeout, [&] { return p.closed || me.given != nullptr; });
  if (!me.given) p.read_waiters.erase(pos);
  if (p.closed) return util::Fail(Closed());
  if (!me.given) {
    if (stop.stop_requested()) return util::Fail("context canceled");
    return util::Fail(util::Errorf("%w: every read connection stayed in use for %v (%d open, %d callers ahead)",
                                   ErrPoolBusy, p.opts.busy_timeout, p.readers.size(), ahead));
  }
  return std::make_shared<ConnLease>(&p, me.given, false);
}

// A row cursor over one statement. It holds the connection lease for
// statements run outside a transaction; inside one, the transaction closes
// it when it ends.
class SQLiteCursor : public Cursor {
 public:
  SQLiteCursor(std::shared_ptr<ConnLease> hold, Connection* conn, StmtLease stmt)
      : hold_(std::move(hold)), conn_(conn), stmt_(std::move(stmt)) {
    Connection::InUse use(*conn_);
    sqlite3_stmt* s = stmt_->get();
    const int n = sqlite3_column_count(s);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s, i);
      columns_.emplace_back(name ? name : "");
    }
  }
  ~SQLiteCursor() override { Release(); }

  util::Result<bool> Next() override {
    if (forced_) return util::Fail(ErrRowsClosed);
    if (!stmt_) return false;
    std::optional<Connection::InUse> use(std::in_place, *conn_);
    sqlite3_stmt* s = stmt_->get();
    filled_ = true;  // the row being left is not copied any more
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      use.reset();  // the connection may go back to the pool
      Release();
      return false;
    }
    if (rc != SQLITE_ROW) {
      util::Error e = SQLiteError(conn_->db(), rc);
      use.reset();
      Release();
      return util::Fail(e);
    }
    filled_ = false;
    return true;
  }

  const std::vector<Value>& Current() const override {
    Fill();
    return current_;
  }
  std::vector<Value>* MutableCurrent() override {
    Fill();
    return &current_;
  }
  // The column's value is looked up once and read through the value
  // interface: each sqlite3_column_* call looks the column up again and
  // checks the handle for a failed allocation, which for a reader of
  // thousands of rows costs as much as stepping through them. The value is
  // the statement's own (unprotected) one; that is safe here because the
  // connection has no mutex and only its lease holder uses it. A text of a
  // UTF-8 database is read as its stored bytes: asked for as text, SQLite
  // first copies a text that lies in a page to add its terminating NUL,
  // which a view with its length does not need.
  bool TextInPlace(size_t i, std::string_view& out) override {
    if (!stmt_) return false;
    Connection::InUse use(*conn_);
    sqlite3_value* v = ColumnValue(i);
    if (!v || sqlite3_value_type(v) != SQLITE_TEXT) return false;
    const void* p = conn_->StoresUTF8() ? sqlite3_value_blob(v) : sqlite3_value_text(v);
    out = std::string_view(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_value_bytes(v)));
    return true;
  }
  bool IntegerInPlace(size_t i, int64_t& out) override {
    if (!stmt_) return false;
    Connection::InUse use(*conn_);
    sqlite3_value* v = ColumnValue(i);
    if (!v || sqlite3_value_type(v) != SQLITE_INTEGER) return false;
    out = sqlite3_value_int64(v);
    return true;
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  // A row read before the cursor closes stays readable.
  void Close() override {
    Fill();
    Release();
  }

  // The transaction ended under the cursor: later reads fail.
  void ForceClose() {
    if (stmt_) forced_ = true;
    Fill();
    Release();
  }

 private:
  // Column `i` of the row the statement stands on, or null.
  sqlite3_value* ColumnValue(size_t i) const {
    if (!stmt_ || i >= columns_.size()) return nullptr;
    return sqlite3_column_value(stmt_->get(), static_cast<int>(i));
  }

  // The current row copied out of the statement, once per row: readers
  // that take the columns in place never pay for it.
  void Fill() const {
    if (filled_ || !stmt_) return;
    Connection::InUse use(*conn_);
    filled_ = true;
    sqlite3_stmt* s = stmt_->get();
    const int n = sqlite3_column_count(s);
    current_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Value& v = current_[static_cast<size_t>(i)];
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER: v = Value(sqlite3_column_int64(s, i)); break;
        case SQLITE_FLOAT: v = Value(sqlite3_column_double(s, i)); break;
        case SQLITE_TEXT: {
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
          v = Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i))));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
          v = Value(Blob(p, p + sqlite3_column_bytes(s, i)));
          break;
        }
        default: v = Value(); break;
      }
    }
  }

  void Release() {
    stmt_.reset();  // the statement goes back before its connection
    hold_.reset();
  }

  std::shared_ptr<ConnLease> hold_;
  Connection* conn_;
  std::optional<StmtLease> stmt_;
  std::vector<std::string> columns_;
  mutable std::vector<Value> current_;
  mutable bool filled_ = true;  // no row yet: nothing to copy
  bool forced_ = false;
};

util::Result<std::shared_ptr<SQLiteCursor>> MakeCursor(std::shared_ptr<ConnLease> hold, Connection& c, StmtLease stmt,
                                                       const Args& args) {
  if (!stmt.get()) return util::Fail("sql: the query text holds no statement");
  if (!stmt.rest().empty()) return util::Fail("sql: a query runs one statement; the text holds more");
  {
    Connection::InUse use(c);
    const int n = sqlite3_bind_parameter_count(stmt.get());
    if (auto st = ArgCount(static_cast<size_t>(n), args.size()); !st) return util::Fail(st.error());
    if (auto st = Bind(c.db(), stmt.get(), args, 0, n, BoundBytes::kCopied); !st) return util::Fail(st.error());
  }
  return std::make_shared<SQLiteCursor>(std::move(hold), &c, std::move(stmt));
}

// A transaction on the connection it holds: the writer, or a reader for
// read transactions.
class SQLiteTx : public TxSession {
 public:
  explicit SQLiteTx(std::shared_ptr<ConnLease> conn)
      : conn_(std::move(conn)), changes_at_begin_(sqlite3_total_changes64(conn_->conn->db())) {}
  ~SQLiteTx() override {
    if (!done_) (void)End("ROLLBACK");
  }

  util::Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    if (Done()) return util::Fail(ErrTxDone);
    return ExecOn(*conn_->conn, sql, args);
  }

  util::Result<std::shared_ptr<Cursor>> Query(std::string_view sql, const Args& args) override {
    if (Done()) return util::Fail(ErrTxDone);
    Connection& c = *conn_->conn;
    auto stmt = c.Take(sql);
    if (!stmt) return util::Fail(stmt.error());
    auto cur = MakeCursor(nullptr, c, std::move(*stmt), args);
    if (!cur) return util::Fail(cur.error());
    std::erase_if(cursors_, [](const auto& w) { return w.expired(); });
    cursors_.push_back(*cur);
    return std::shared_ptr<Cursor>(std::move(*cur));
  }

  util::Status Prepare(std::string_view sql) override {
    if (Done()) return util::Fail(ErrTxDone);
    auto stmt = conn_->conn->Take(sql);
    if (!stmt) return util::Fail(stmt.error());
    return util::Ok();
  }

  util::Status Commit() override {
    if (done_) return util::Fail(ErrTxDone);
    return End("COMMIT");
  }

  util::Status Rollback() override {
    if (done_) return util::Fail(ErrTxDone);
    return End("ROLLBACK");
  }

  // Also once SQLite itself has rolled the transaction back, as it does on
  // some errors (a full disk, an I/O error, lack of memory, a trigger's
  // RAISE(ROLLBACK)): a statement after that would run outside any
  // transaction and commit by itself, while the caller still counts on
  // all or nothing.
  bool Done() const override {
    if (done_) return true;
    Connection::InUse use(*conn_->conn);
    return sqlite3_get_autocommit(conn_->conn->db()) != 0;
  }

  // The pager's data version moves with every commit this connection makes
  // or finds made by another when a transaction of it begins to read; the
  // count of changed rows (triggers' included) moves with this
  // transaction's own writes, committed or not.
  std::optional<StateStamp> Stamp() const override {
    if (done_) return std::nullopt;
    Connection::InUse use(*conn_->conn);
    sqlite3* db = conn_->conn->db();
    const int64_t changes = sqlite3_total_changes64(db);
    if (changes != changes_at_begin_) return std::nullopt;
    // Until the first read the transaction has no snapshot to stamp.
    if (sqlite3_txn_state(db, "main") == SQLITE_TXN_NONE) return std::nullopt;
    unsigned int version = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
    return StateStamp{conn_->conn->id(), version, changes};
  }

 private:
  util::Status End(std::string_view how) {
    done_ = true;
    for (auto& w : cursors_)
      if (auto c = w.lock()) c->ForceClose();
    cursors_.clear();
    Connection& c = *conn_->conn;
    auto r = ExecOn(c, how, {});
    // A failed COMMIT (a deferred constraint, a busy database) leaves the
    // transaction open; it is rolled back so the connection is clean.
    if (Connection::InUse use(c); !sqlite3_get_autocommit(c.db())) (void)ExecOn(c, "ROLLBACK", {});
    conn_.reset();
    if (!r) return util::Fail(r.error());
    return util::Ok();
  }

  std::shared_ptr<ConnLease> conn_;
  int64_t changes_at_begin_;
  std::vector<std::weak_ptr<SQLiteCursor>> cursors_;
  bool done_ = false;
};

class LeasedConn : public SQLiteConn {
 public:
  explicit LeasedConn(std::shared_ptr<ConnLease> lease) : lease_(std::move(lease)) {}
  sqlite3* Handle() const override { return lease_->conn->db(); }

 private:
  std::shared_ptr<ConnLease> lease_;
};

}  // namespace

util::Result<std::shared_ptr<TxSession>> SQLiteDB::Begin() {
  auto w = AcquireWriter(*impl_);
  if (!w) return util::Fail(w.error());
  auto r = ExecOn(*(*w)->conn, impl_->opts.begin_immediate ? "BEGIN IMMEDIATE" : "BEGIN", {});
  if (!r) return util::Fail(r.error());
  return std::shared_ptr<TxSession>(std::make_shared<SQLiteTx>(std::move(*w)));
}

util::Result<std::shared_ptr<void>> SQLiteDB::RefuseWrites(util::Error reason) {
  Impl* p = impl_.get();
  std::unique_lock lk(p->mu);
  if (p->refusals == 0) {
    bool got = p->cv.wait_for(lk, p->opts.busy_timeout, [&] { return p->closed || !p->writer_busy; });
    if (p->closed) return util::Fail(Closed());
    if (!got)
      return util::Fail(
          util::Errorf("%w: the write connection stayed in use for %v", ErrPoolBusy, p->opts.busy_timeout));
    p->refusal = std::move(reason);
  }
  ++p->refusals;
  p->cv.notify_all();
  return std::shared_ptr<void>(static_cast<void*>(p), [](void* v) {
    auto* pool = static_cast<Impl*>(v);
    {
      std::lock_guard g(pool->mu);
      if (--pool->refusals == 0) pool->refusal.reset();
    }
    pool->cv.notify_all();
  });
}

util::Result<std::shared_ptr<TxSession>> SQLiteDB::BeginRead() {
  auto r = AcquireReader(*impl_);
  if (!r) return util::Fail(r.error());
  auto b = ExecOn(*(*r)->conn, "BEGIN DEFERRED", {});
  if (!b) return util::Fail(b.error());
  return std::shared_ptr<TxSession>(std::make_shared<SQLiteTx>(std::move(*r)));
}

util::Result<std::shared_ptr<Conn>> SQLiteDB::AcquireConn(std::stop_token stop) {
  auto r = AcquireReader(*impl_, stop);
  if (!r) return util::Fail(r.error());
  return std::shared_ptr<Conn>(std::make_shared<LeasedConn>(std::move(*r)));
}

util::Result<ExecResult> SQLiteDB::ExecRC(std::string_view sql, const Args& args) {
  auto w = AcquireWriter(*impl_);
  if (!w) return util::Fail(w.error());
  return ExecOn(*(*w)->conn, sql, args);
}

util::Result<std::shared_ptr<Cursor>> SQLiteDB::QueryCursor(std::string_view sql, const Args& args) {
  if (impl_->opts.max_readers > 0) {
    auto r = AcquireReader(*impl_);
    if (!r) return util::Fail(r.error());
    auto stmt = (*r)->conn->Take(sql);
    if (!stmt) return util::Fail(stmt.error());
    // A statement that writes (INSERT ... RETURNING) goes to the writer.
    if (!stmt->get() || sqlite3_stmt_readonly(stmt->get())) {
      Connection& c = *(*r)->conn;
      auto cur = MakeCursor(std::move(*r), c, std::move(*stmt), args);
      if (!cur) return util::Fail(cur.error());
      return std::shared_ptr<Cursor>(std::move(*cur));
    }
  }
  auto w = AcquireWriter(*impl_);
  if (!w) return util::Fail(w.error());
  Connection& c = *(*w)->conn;
  auto stmt = c.Take(sql);
  if (!stmt) return util::Fail(stmt.error());
  auto cur = MakeCursor(std::move(*w), c, std::move(*stmt), args);
  if (!cur) return util::Fail(cur.error());
  return std::shared_ptr<Cursor>(std::move(*cur));
}

util::Result<Rows> SQLiteDB::QueryRC(std::string_view sql, const Args& args) {
  auto c = QueryCursor(sql, args);
  if (!c) return util::Fail(c.error());
  return Rows(std::move(*c));
}

Row SQLiteDB::QueryRow(std::string_view sql, const Args& args) { return FirstRowOf(QueryCursor(sql, args)); }

util::Status SQLiteDB::CheckStatement(std::string_view sql) {
  auto r = AcquireReader(*impl_);
  if (!r) return util::Fail(r.error());
  auto stmt = (*r)->conn->Take(sql);
  if (!stmt) return util::Fail(stmt.error());
  return util::Ok();
}

}  // namespace tavrin::sql
