/*
 * Copies a SQLite database into a file with SQLite's online backup interface. SQLBackupDB takes a
 * connection from the source and holds it while Copy runs, then logs a failed copy and also
 * returns its error. A busy or locked database is retried within the limits of the options, and a
 * stop request ends the wait between tries.
 */
#include "lib/util/sql/sqlbackup.h"

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/sql/sqlite.h"

namespace tavrin::util {

namespace {

// The connection's own message is used only if its last error has the same primary code; otherwise
// the general text for rc is. The low byte is the primary code: extended code 517 gives 5,
// SQLITE_BUSY.
Error CodeError(sqlite3* db, int rc) {
  std::string msg = (db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::WithPayload(std::move(msg), SQLiteErrorCode{rc & 0xff, rc});
}

// Waits `d` unless `stop` is requested first; false when stopped.
bool Sleep(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Nothing notifies the condition variable, so only the timeout or a stop request ends the wait.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

Status Copy(std::stop_token stop, Conn& conn, const std::string& dest_path, const BackupOptions& opts) {
  auto* src = dynamic_cast<SQLiteConn*>(&conn);
  if (!src) return Fail(Sprintf("not given a SQLite connection: actual type = %T", FmtArg::Nil(conn.TypeName())));

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dest_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Ownership is taken before rc is checked, because SQLite usually returns a handle even when
  // opening fails.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> dest(raw, sqlite3_close_v2);  // closed on every path
  if (rc != SQLITE_OK) return Fail(Errorf("open backup file: %w", CodeError(raw, rc)));

  sqlite3_backup* b = sqlite3_backup_init(dest.get(), "main", src->Handle(), "main");
  if (!b) return Fail(Errorf("backup init: %w", CodeError(dest.get(), sqlite3_errcode(dest.get()))));

  const auto started = std::chrono::steady_clock::now();
  int tries = 0;
  while (true) {
    // -1 asks for all remaining pages in one step.
    rc = sqlite3_backup_step(b, -1);
    ++tries;
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      Error e = CodeError(dest.get(), rc);
      sqlite3_backup_finish(b);
      return Fail(Errorf("backup step: %w", e));
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // Gives up before a sleep that would pass the limit: with a 10 s limit and 1 s waits, a try
    // failing after 9.5 s is the last.
    if (tries >= opts.max_tries || waited + opts.retry_wait > opts.max_wait) {
      Error busy =
          Error::WithCauses(Sprintf("%s after %d tries: %s", ErrBackupBusy.Message(), tries, sqlite3_errstr(rc)),
                            {ErrBackupBusy, CodeError(nullptr, rc)});
      sqlite3_backup_finish(b);
      return Fail(Errorf("backup step: %w", busy));
    }
    if (!Sleep(stop, opts.retry_wait)) {
      sqlite3_backup_finish(b);
      return Fail("backup step: context canceled");
    }
  }
  rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_OK) return Fail(Errorf("backup finish: %w", CodeError(dest.get(), rc)));
  return Ok();
}

}  // namespace

Status SQLBackupDB(std::stop_token stop, Database& source, const std::string& dest_path, const BackupOptions& options) {
  auto conn = source.AcquireConn(stop);
  if (!conn) return Fail(conn.error());
  auto st = Copy(stop, **conn, dest_path, options);
  if (!st) log::Errorf("oops: %v", st.error());
  return st;
}

}  // namespace tavrin::util
