/*
 * Runs SQLBackupDB against real files in a temporary directory and checks the copies through
 * handles opened outside the pool. The fixture writes linked rows in single transactions, so a
 * torn copy shows up as rows without their partner. Further tests hold a lock on the destination
 * to exercise the retry limit and cancellation, give a path that cannot be opened, and pass a
 * source that is not SQLite.
 */
#include "lib/sql/sqlbackup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "lib/logctl/logger.h"
#include "lib/sql/sqlite.h"
#include "testing/testing.h"

namespace tavrin::sql {
namespace {

using ::testing::HasSubstr;

// Opens a file with the plain C interface, independently of the pool.
struct RawDB {
  // The default flags leave out SQLITE_OPEN_CREATE, so a missing copy fails the test instead of
  // being opened as a new empty database.
  explicit RawDB(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
  }
  ~RawDB() { sqlite3_close_v2(db); }
  // Returns the first column of each row as text, with NULL as "NULL". If the prepare fails, s
  // stays null: the loop is skipped and finalising null does nothing.
  std::vector<std::string> Column(const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      out.emplace_back(t ? t : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }
  int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
};

std::string RunCommand(const std::string& cmd) { return testing::Shell(cmd); }

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenSQLite((dir_ / "live.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // Each change writes an order and its line together; a consistent copy
    // never holds one without the other.
    ASSERT_TRUE(
        db_->ExecRC("CREATE TABLE orders (id INTEGER PRIMARY KEY, payload BLOB);"
                    "CREATE TABLE lines (order_id INTEGER NOT NULL REFERENCES orders(id), n INTEGER);"
                    "CREATE INDEX lines_order ON lines(order_id);"));
  }

  // The new order's rowid becomes the line's order_id, and both rows commit together, which is
  // what the consistency checks rely on.
  util::Status WriteOrder(int i) {
    return RunInTx(*db_, [&](SmarterTx& tx) {
      auto r = tx.Exec("INSERT INTO orders (payload) VALUES (?)", {Blob(2000, static_cast<uint8_t>(i))});
      tx.Exec("INSERT INTO lines VALUES (?, ?)", {r.last_insert_id, i});
      tx.Commit();
    });
  }

  testing::TempDir dir_;
  // Declared after dir_, so the database is closed before the directory object is destroyed.
  std::unique_ptr<SQLiteDB> db_;
};

TEST_F(BackupTest, CopyOfADatabaseBeingWrittenIsConsistent) {
  TAVRIN_REQUIRE_PROGRAM("sqlite3");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(WriteOrder(i));

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<bool> write_failed{false};
  std::thread writer([&] {
    // Continues the numbering of the 200 orders written above, until the copies are finished.
    for (int i = 200; !stop; ++i) {
      if (!WriteOrder(i)) write_failed = true;
      ++written;
    }
  });
  while (written < 20) std::this_thread::yield();  // the copies start mid-stream

  const std::string dest = (dir_ / "copy.db").string();
  for (int round = 0; round < 3; ++round) {  // the second and third replace the first
    auto st = SQLBackupDB({}, *db_, dest);
    ASSERT_TRUE(st) << st.error().Message();
  }
  stop = true;
  writer.join();
  // Checked after the join, because written also counts failed writes; without this the minimum
  // below would prove nothing.
  EXPECT_FALSE(write_failed.load());

  RawDB copy(dest);
  EXPECT_THAT(copy.Column("PRAGMA integrity_check"), ::testing::ElementsAre("ok"));
  // Gives one row for each line whose order is missing, even though this handle does not enforce
  // foreign keys.
  EXPECT_THAT(copy.Column("PRAGMA foreign_key_check"), ::testing::IsEmpty());
  auto orders = copy.Column("SELECT count(*) FROM orders");
  auto paired = copy.Column("SELECT count(*) FROM orders JOIN lines ON lines.order_id = orders.id");
  ASSERT_EQ(orders.size(), 1u);
  // The join drops an order without its line, so equal counts rule out the opposite gap.
  EXPECT_EQ(orders, paired);
  // 200 orders came before the writer thread and at least 20 more before the first copy: 200 + 20
  // = 220.
  EXPECT_GE(std::stoi(orders[0]), 220);

  // A separate process reads the copy too; 2>&1 puts its error output into the compared text.
  std::string cli = RunCommand("sqlite3 '" + dest + "' 'PRAGMA integrity_check;' 2>&1");
  EXPECT_EQ(cli, "ok\n");
}

TEST_F(BackupTest, BusyDestinationIsTriedABoundedNumberOfTimes) {
  ASSERT_TRUE(WriteOrder(1));
  const std::string dest = (dir_ / "locked.db").string();
  RawDB holder(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The table is committed first; the exclusive transaction then stays open, so the backup finds
  // its destination locked until the ROLLBACK below.
  ASSERT_EQ(holder.Exec("CREATE TABLE x (y); BEGIN EXCLUSIVE; INSERT INTO x VALUES (1);"), SQLITE_OK);

  struct Capture {
    std::vector<std::string> lines;
  } cap;
  // The sink keeps a pointer to cap, so it is reset right after the call, while cap is still
  // alive.
  logctl::SetSink([](std::string_view line, void* u) { static_cast<Capture*>(u)->lines.emplace_back(line); }, &cap);
  BackupOptions opts;
  // Two waits of 1 ms stay far below the default max_wait, so the number of tries is what ends the
  // copy.
  opts.max_tries = 3;
  opts.retry_wait = std::chrono::milliseconds(1);
  auto st = SQLBackupDB({}, *db_, dest, opts);
  logctl::ResetSink();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBackupBusy));
  EXPECT_EQ(st.error().Message(),
            "backup step: source or destination database stayed busy after 3 tries: database is locked");
  // One line for three tries: only the final failure is logged.
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_THAT(cap.lines[0], HasSubstr("oops: backup step: source or destination database stayed busy"));

  // A stop request ends the waiting between tries.
  std::stop_source stop;
  // Requested before the call: a read connection is free, so acquiring one needs no wait, and the
  // stop takes effect at the first wait after a busy step.
  stop.request_stop();
  opts.max_tries = 1000;
  opts.retry_wait = std::chrono::hours(1);
  // 1000 tries an hour apart stay under 2000 hours, so neither limit can end the copy before the
  // stop does.
  opts.max_wait = std::chrono::hours(2000);
  st = SQLBackupDB(stop.get_token(), *db_, dest, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "backup step: context canceled");

  // Once the lock is gone the copy goes through.
  ASSERT_EQ(holder.Exec("ROLLBACK"), SQLITE_OK);
  ASSERT_TRUE(SQLBackupDB({}, *db_, dest));
  // The copy replaced the holder's table x with the source's tables, whose single line came from
  // WriteOrder(1).
  EXPECT_THAT(RawDB(dest).Column("SELECT count(*) FROM lines"), ::testing::ElementsAre("1"));
}

TEST_F(BackupTest, DestinationThatCannotBeOpened) {
  // SQLite creates a missing file but not its missing parent directory, so the open itself fails.
  auto st = SQLBackupDB({}, *db_, (dir_ / "missing-dir" / "copy.db").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open backup file: unable to open database file");
}

// A database of another kind: its connections are not SQLite ones.
class OtherConn : public Conn {
 public:
  // This text appears as the actual type in the error expected below.
  std::string TypeName() const override { return "*pgconn.PgConn"; }
};
class OtherDB : public Database {
 public:
  Dialect dialect() const override { return Dialect::PostgreSQL; }
  util::Result<std::shared_ptr<TxSession>> Begin() override { return util::Fail("not here"); }
  // The one operation of this source that hands out something usable, so the backup gets as far as
  // checking the connection's type.
  util::Result<std::shared_ptr<Conn>> AcquireConn(std::stop_token) override { return std::make_shared<OtherConn>(); }
  void Close() override {}
  util::Result<ExecResult> ExecRC(std::string_view, const Args&) override { return util::Fail("not here"); }
  util::Result<Rows> QueryRC(std::string_view, const Args&) override { return util::Fail("not here"); }
  Row QueryRow(std::string_view, const Args&) override { return Row(util::Error("not here")); }

 protected:
  util::Status CheckStatement(std::string_view) override { return util::Fail("not here"); }
};

TEST(Backup, SourceMustBeSQLite) {
  OtherDB other;
  testing::TempDir dir;
  auto st = SQLBackupDB({}, other, (dir / "copy.db").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not given a SQLite connection: actual type = *pgconn.PgConn");
  // The type is checked before the destination is opened, so a refused source leaves no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "copy.db"));
}

}  // namespace
}  // namespace tavrin::sql
