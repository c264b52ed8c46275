// The SQLite backend: a database file in WAL mode served by a small pool of
// connections, one writer and several readers, so that reads on other
// connections go on while a write transaction is open. Every connection has
// foreign keys on, the busy timeout set and a cache of prepared statements
// keyed by their text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/sql/sql.h"

struct sqlite3;

namespace tavrin::sql {

struct SQLiteOptions {
  // Read connections opened at most (on demand); 0 runs everything on the
  // write connection (always so for in-memory databases). Callers past the
  // count wait in line: a connection given back goes to the one that has
  // waited longest.
  int max_readers = 4;
  // How long SQLite waits on a lock, and how long a caller waits for a free
  // connection of the pool (then it fails with ErrPoolBusy).
  std::chrono::milliseconds busy_timeout{10000};
  bool wal = true;
  bool foreign_keys = true;
  // Transactions take the write lock when they begin ("BEGIN IMMEDIATE"), so
  // that a busy database shows at BeginTx and is waited for, not at the
  // first write.
  bool begin_immediate = true;
  // Idle prepared statements kept per connection.
  size_t statement_cache_size = 64;
  // Bytes of the database file each connection reads through a read-only
  // memory map instead of copying pages out of the kernel's cache with
  // read calls (0: none, SQLite's default). Pages past the bound are read
  // as before. The mapped pages are the kernel's page cache, shared by
  // every connection: the bound costs address space per connection, not
  // memory. The price: an I/O error, or the file cut short under the map
  // by something other than this pool, reaches a reader as SIGBUS instead
  // of an error. Ignored for in-memory and read-only databases (the latter
  // are files someone else may hold).
  int64_t mmap_bytes = 0;
  // SQLite's page cache of each connection in KiB (0: SQLite's default of
  // 2,000 KiB); the pool's worst case is (max_readers + 2) times this.
  int cache_kib = 0;
  // The same for the writer alone (0: cache_kib). A write transaction keeps
  // every page it changed in the cache until its commit; past the cache's
  // size SQLite spills them to the WAL before the commit, and pages changed
  // again after their spill are written there twice.
  int writer_cache_kib = 0;
  // The registered SQLite VFS the connections open the file through ("":
  // the default one).
  std::string vfs;
  // Opens the file read-only and never creates it: no WAL switch and no
  // pragma that writes; every connection also refuses writes itself.
  bool read_only = false;
  // The path is an SQLite URI ("file:...?mode=ro&immutable=1").
  bool uri = false;
  // For files that someone else wrote: defensive mode (no writes to the
  // schema tables, no shadow-table tampering), schema functions untrusted,
  // and triggers and views off, so that opening and querying the file runs
  // none of its code.
  bool untrusted = false;
  // Run on every connection once it is open and set up (writer and readers
  // alike), e.g. to register the SQL functions the caller's statements use;
  // its error fails the open of that connection.
  std::function<util::Status(sqlite3*)> on_connect;
  // WAL checkpoints off the committing writer. SQLite's own checkpoint runs
  // inside COMMIT on the write connection, so its copy of the WAL into the
  // database file and that file's fsync (hundreds of milliseconds on a busy
  // disk) are paid by the writer, and by everyone waiting for whatever the
  // writer holds around its transaction. Set, the writer checkpoints
  // nothing itself: once a commit leaves `checkpoint_pages` pages or more in
  // the WAL, a PASSIVE checkpoint on a connection of its own (which never
  // waits for readers) is handed to `run_checkpoint` to run on another
  // thread; false from it means the work was not taken. At most one is
  // queued at a time. It runs holding the write connection, so writes wait
  // for its copy and fsync as for another writer's transaction (SQLite
  // before 3.51.3 loses frames when a checkpoint starts while another
  // connection's commit resets the WAL), but the committing writer and what
  // it holds do not. Should the WAL still reach `checkpoint_writer_pages`
  // (the checkpoints refused or starved), the committing writer checkpoints
  // itself as SQLite would, so the WAL stays bounded whatever the runner
  // does. Durability is unchanged: a commit is on disk in the WAL when it
  // returns. Ignored for in-memory, read-only and non-WAL databases.
  std::function<bool(std::function<void()>)> run_checkpoint;
  int checkpoint_pages = 1000;
  int checkpoint_writer_pages = 16000;
};

// A connection of an SQLite database (what AcquireConn gives out).
class SQLiteConn : public Conn {
 public:
  virtual sqlite3* Handle() const = 0;
  std::string TypeName() const override { return "*util.SQLiteConn"; }
};

class SQLiteDB : public Database {
 public:
  struct Impl;
  explicit SQLiteDB(std::unique_ptr<Impl> impl);
  ~SQLiteDB() override;
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  const std::string& path() const;
  // The read side of the pool right now, for tests and diagnostics.
  struct ReadPoolState {
    size_t open = 0;     // read connections opened
    size_t in_use = 0;   // of them, taken
    size_t waiting = 0;  // callers in line for one
  };
  ReadPoolState ReadState() const;

  Dialect dialect() const override { return Dialect::SQLite; }
  util::Result<std::shared_ptr<TxSession>> Begin() override;
  // A deferred transaction on a read connection (the write connection for
  // in-memory databases): its snapshot is taken at its first read.
  util::Result<std::shared_ptr<TxSession>> BeginRead() override;
  util::Result<std::shared_ptr<Conn>> AcquireConn(std::stop_token stop) override;
  // Refuses every write from now on (transactions, statements, queries
  // that write) with `reason`, also the writes already waiting, until the
  // last returned hold goes; reads on the read connections go on. A write
  // in progress ends first: this waits for it as a writer does. For a file
  // about to be replaced under the running process, so that no write lands
  // in the old one.
  util::Result<std::shared_ptr<void>> RefuseWrites(util::Error reason);
  // Closes the connections; every row set, statement and transaction must
  // be finished before.
  void Close() override;

  util::Result<ExecResult> ExecRC(std::string_view sql, const Args& args = {}) override;
  util::Result<Rows> QueryRC(std::string_view sql, const Args& args = {}) override;
  Row QueryRow(std::string_view sql, const Args& args = {}) override;

 protected:
  util::Status CheckStatement(std::string_view sql) override;

 private:
  util::Result<std::shared_ptr<Cursor>> QueryCursor(std::string_view sql, const Args& args);
  std::unique_ptr<Impl> impl_;
};

// Opens (creating when missing, unless read-only) the database file at
// `path`.
util::Result<std::unique_ptr<SQLiteDB>> OpenSQLite(const std::string& path, const SQLiteOptions& options = {});

}  // namespace tavrin::sql
