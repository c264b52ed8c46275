/*
 * Copies a live SQLite database into a file through SQLite's online backup interface. SQLBackupDB
 * takes a connection from the source's pool and holds it while Copy opens the destination, runs
 * the backup and repeats a step that finds a database busy or locked. SQLite failures go through
 * CodeError, which keeps the result code as payload, and a failed copy is logged once before its
 * status is returned.
 */
#include "lib/sql/sqlbackup.h"

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/logctl/logger.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/util/nospace.h"

namespace tavrin::sql {

namespace {

util::Error CodeError(sqlite3* db, int rc) {
  // The handle's message is used only when its last error has the same primary code as rc;
  // otherwise it would describe another failure.
  std::string msg = (db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  auto e = util::Error::WithPayload(std::move(msg), SQLiteErrorCode{rc & 0xff, rc});
  return (rc & 0xff) == SQLITE_FULL ? util::MarkNoSpace(std::move(e)) : e;
}

// Waits `d` unless `stop` is requested first; false when stopped.
bool Sleep(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate stays false, so wait_for returns false for a timeout and a stop alike;
  // stop_requested tells them apart.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

util::Status Copy(std::stop_token stop, Conn& conn, const std::string& dest_path, const BackupOptions& opts) {
  auto* src = dynamic_cast<SQLiteConn*>(&conn);
  if (!src)
    return util::Fail(
        util::Sprintf("not given a SQLite connection: actual type = %T", util::FmtArg::Nil(conn.TypeName())));

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dest_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> dest(raw, sqlite3_close_v2);  // closed on every path
  if (rc != SQLITE_OK) return util::Fail(util::Errorf("open backup file: %w", CodeError(raw, rc)));

  sqlite3_backup* b = sqlite3_backup_init(dest.get(), "main", src->Handle(), "main");
  if (!b) return util::Fail(util::Errorf("backup init: %w", CodeError(dest.get(), sqlite3_errcode(dest.get()))));

  const auto started = std::chrono::steady_clock::now();
  int tries = 0;
  while (true) {
    // -1 copies all remaining pages in one call; after busy or locked the same backup object can
    // step again.
    rc = sqlite3_backup_step(b, -1);
    ++tries;
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      // Read before the finish, which sets the destination's error state anew.
      util::Error e = CodeError(dest.get(), rc);
      sqlite3_backup_finish(b);
      return util::Fail(util::Errorf("backup step: %w", e));
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // The coming wait counts too. With the defaults and instant steps, try 11 sees 50 s + 5 s and
    // waits again, and try 12 stops at about 55 s.
    if (tries >= opts.max_tries || waited + opts.retry_wait > opts.max_wait) {
      util::Error busy = util::Error::WithCauses(
          util::Sprintf("%s after %d tries: %s", ErrBackupBusy.Message(), tries, sqlite3_errstr(rc)),
          {ErrBackupBusy, CodeError(nullptr, rc)});
      sqlite3_backup_finish(b);
      return util::Fail(util::Errorf("backup step: %w", busy));
    }
    if (!Sleep(stop, opts.retry_wait)) {
      sqlite3_backup_finish(b);
      return util::Fail("backup step: context canceled");
    }
  }
  rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_OK) return util::Fail(util::Errorf("backup finish: %w", CodeError(dest.get(), rc)));
  return util::Ok();
}

}  // namespace

util::Status SQLBackupDB(std::stop_token stop, Database& source, const std::string& dest_path,
                         const BackupOptions& options) {
  auto conn = source.AcquireConn(stop);
  if (!conn) return util::Fail(conn.error());
  auto st = Copy(stop, **conn, dest_path, options);
  if (!st) logctl::Errorf("oops: %v", st.error());
  return st;
}

}  // namespace tavrin::sql
