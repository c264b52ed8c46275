#include "lib/sql/sql.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sqlite.h"
#include "lib/vxexception/vxexception.h"
#include "testing/testing.h"

namespace tavrin::sql {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Values and column conversions

TEST(ScanInto, ConvertsOrExplains) {
  struct Case {
    Value v;
    std::string want;  // the converted value as text, or "error: ..." substring
  };
  auto as_int = [](const Value& v) -> std::string {
    int64_t n = 0;
    auto st = ScanInto(v, n);
    return st ? std::to_string(n) : "error: " + st.error().Message();
  };
  auto as_bool = [](const Value& v) -> std::string {
    bool b = false;
    auto st = ScanInto(v, b);
    return st ? (b ? "true" : "false") : "error: " + st.error().Message();
  };
  auto as_text = [](const Value& v) -> std::string {
    std::string s;
    auto st = ScanInto(v, s);
    return st ? s : "error: " + st.error().Message();
  };
  const std::vector<std::pair<Case, std::function<std::string(const Value&)>>> cases = {
      {{Value(42), "42"}, as_int},
      {{Value("124"), "124"}, as_int},
      {{Value("+7"), "7"}, as_int},
      {{Value("-1"), "-1"}, as_int},
      {{Value(3.0), "3"}, as_int},
      {{Value(3.5), "error: converting 3.5 to int64: invalid syntax"}, as_int},
      {{Value("12x"), "error: converting \"12x\" to int64: invalid syntax"}, as_int},
      {{Value("+-1"), "error: converting \"+-1\" to int64: invalid syntax"}, as_int},
      {{Value("99999999999999999999"), "error: converting \"99999999999999999999\" to int64: value out of range"},
       as_int},
      {{Value(), "error: converting NULL to int64 is unsupported"}, as_int},
      {{Value("true"), "true"}, as_bool},
      {{Value("T"), "true"}, as_bool},
      {{Value("1"), "true"}, as_bool},
      {{Value("False"), "false"}, as_bool},
      {{Value(int64_t{0}), "false"}, as_bool},
      {{Value("yes"), "error: couldn't convert \"yes\" into type bool"}, as_bool},
      {{Value(int64_t{2}), "error: couldn't convert 2 into type bool"}, as_bool},
      {{Value(int64_t{-5}), "-5"}, as_text},
      {{Value::Bytes(std::string("a\0b", 3)), std::string("a\0b", 3)}, as_text},
      {{Value(), "error: converting NULL to string is unsupported"}, as_text},
  };
  for (const auto& [c, conv] : cases) EXPECT_EQ(conv(c.v), c.want) << c.v.String();

  std::optional<std::string> opt = "x";
  ASSERT_TRUE(ScanInto(Value(), opt));
  EXPECT_FALSE(opt.has_value());
  int8_t small = 0;
  EXPECT_FALSE(ScanInto(Value(300), small));
  EXPECT_THROW(Value(uint64_t{1} << 63), std::out_of_range);
}

TEST(RewritePlaceholders, NumbersOnlyRealPlaceholders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
      {"SELECT '?', \"we?ird\" FROM t WHERE x = ?", "SELECT '?', \"we?ird\" FROM t WHERE x = $1"},
      {"SELECT 'it''s ?' , ?", "SELECT 'it''s ?' , $1"},
      {"SELECT E'a\\'?' , ?", "SELECT E'a\\'?' , $1"},
      {"SELECT ? -- why?\n, ? /* or? */", "SELECT $1 -- why?\n, $2 /* or? */"},
      {"SELECT $$ what? $$, $tag$ ? $tag$, ?", "SELECT $$ what? $$, $tag$ ? $tag$, $1"},
      {"INSERT INTO t VALUES (?, ?, ?)", "INSERT INTO t VALUES ($1, $2, $3)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RewritePlaceholders(in), want) << in;
}

TEST(SemanticVersion, Valid) {
  for (const char* ok : {"7", "124.0.1", "1.2.3.4", "+1.-2", "007.0"}) EXPECT_TRUE(SemanticVersion(ok).Valid()) << ok;
  for (const char* bad : {"", "1..2", "1.x", "1.0.0-rc1", ".1", "1.", "+-1", "- 1", "1.99999999999999999999"})
    EXPECT_FALSE(SemanticVersion(bad).Valid()) << bad;
}

// ---------------------------------------------------------------------------
// A database file in a temporary directory.

class SQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenSQLite((dir_ / "test.db").string(), Options());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // "IF NOT EXISTS": a test may reopen the file with other options.
    ASSERT_TRUE(
        db_->ExecRC("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER)"));
  }
  void TearDown() override { db_.reset(); }
  virtual SQLiteOptions Options() { return {}; }

  int64_t Count(std::string_view where = "1=1") {
    auto n = QueryInteger(*db_, "SELECT count(*) FROM t WHERE " + std::string(where));
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }

  testing::TempDir dir_;
  std::unique_ptr<SQLiteDB> db_;
};

TEST_F(SQLTest, TypedValuesRoundTrip) {
  ASSERT_TRUE(db_->ExecRC("CREATE TABLE v (a, b, c, d, e, f)"));
  const Blob bytes = {0, 1, 2, 0xff};
  auto r = db_->ExecRC("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)",
                       {nullptr, int64_t{1} << 40, 2.5, "text with 'quotes'", bytes, Blob{}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->LastInsertId().value(), 1);

  Value a;
  int64_t b = 0;
  double c = 0;
  std::string d;
  Blob e, f = {9};
  ASSERT_TRUE(db_->QueryRow("SELECT a, b, c, d, e, f FROM v").Scan(a, b, c, d, e, f));
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(b, int64_t{1} << 40);
  EXPECT_EQ(c, 2.5);
  EXPECT_EQ(d, "text with 'quotes'");
  EXPECT_EQ(e, bytes);
  EXPECT_TRUE(f.empty());
  auto type = QueryInteger(*db_, "SELECT f IS NOT NULL AND typeof(f) = 'blob' FROM v");
  EXPECT_EQ(type.value_or(-1), 1) << "an empty blob is stored as a blob, not NULL";
}

// Times are written in UTC with the zone, read back in every form the
// store meets (its own, CURRENT_TIMESTAMP's, other zones), and compare as
// text with CURRENT_TIMESTAMP.
TEST_F(SQLTest, TimesRoundTripAndOrderAgainstCurrentTimestamp) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / March / 1} + hours{12} + minutes{30} + seconds{5};
  struct Case {
    system_clock::time_point t;
    std::string text;
  };
  const std::vector<Case> written = {
      {base, "2026-03-01 12:30:05+00:00"},
      {base + milliseconds{250}, "2026-03-01 12:30:05.25+00:00"},
      {base + nanoseconds{1}, "2026-03-01 12:30:05.000000001+00:00"},
      {system_clock::time_point(seconds{-1}), "1969-12-31 23:59:59+00:00"},
  };
  for (const auto& c : written) {
    EXPECT_EQ(Value(c.t), Value(c.text));
    system_clock::time_point back;
    ASSERT_TRUE(db_->QueryRow("SELECT ?", {c.t}).Scan(back));
    EXPECT_EQ(back, c.t) << c.text;
  }

  const std::vector<Case> read = {
      {base, "2026-03-01 12:30:05"},
      {base, "2026-03-01T12:30:05Z"},
      {base, "2026-03-01 14:30:05+02:00"},
      {base, "2026-03-01 07:30:05.000-0500"},
      {base + milliseconds{500}, "2026-03-01 12:30:05.5 +00:00"},
  };
  for (const auto& c : read) {
    system_clock::time_point t;
    ASSERT_TRUE(ScanInto(Value(c.text), t)) << c.text;
    EXPECT_EQ(t, c.t) << c.text;
  }
  for (std::string_view bad : {"", "2026-02-30 00:00:00", "2026-03-01", "2026-03-01 12:30:05 CET", "12:30:05"}) {
    system_clock::time_point t;
    EXPECT_FALSE(ScanInto(Value(bad), t)) << bad;
  }
  system_clock::time_point t;
  EXPECT_FALSE(ScanInto(Value(), t));

  auto earlier = QueryInteger(*db_, "SELECT ? < CURRENT_TIMESTAMP", {system_clock::now() - seconds{2}});
  auto later = QueryInteger(*db_, "SELECT ? > CURRENT_TIMESTAMP", {system_clock::now() + seconds{2}});
  EXPECT_EQ(earlier.value_or(-1), 1);
  EXPECT_EQ(later.value_or(-1), 1);
}

TEST_F(SQLTest, StatementErrors) {
  auto r = db_->ExecRC("INSERT INTO t (name) VALUES (?)", {"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: expected 1 arguments, got 2");

  r = db_->ExecRC("INSERT INTO nope VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such table: nope");

  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name) VALUES ('x')"));
  r = db_->ExecRC("INSERT INTO t (name) VALUES ('x')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "UNIQUE constraint failed: t.name");
  ASSERT_NE(r.error().As<SQLiteErrorCode>(), nullptr);
  EXPECT_EQ(r.error().As<SQLiteErrorCode>()->code, 19 /* SQLITE_CONSTRAINT */);

  Row none = db_->QueryRow("SELECT id FROM t WHERE name = ?", {"missing"});
  int64_t id = 0;
  auto st = none.Scan(id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoRows));

  EXPECT_THROW(db_->Exec("INSERT INTO nope VALUES (1)"), RaisedError);
  auto q = db_->QueryRC("SELECT 1; SELECT 2");
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Message(), HasSubstr("one statement"));
}

TEST_F(SQLTest, OpensInWALWithForeignKeys) {
  std::string mode;
  ASSERT_TRUE(db_->QueryRow("PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");
  ASSERT_TRUE(db_->ExecRC("CREATE TABLE child (tid INTEGER NOT NULL REFERENCES t(id))"));
  auto r = db_->ExecRC("INSERT INTO child VALUES (999)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "FOREIGN KEY constraint failed");
}

TEST_F(SQLTest, RowsAndReturning) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(Exec(*db_, "INSERT INTO t (name, n) VALUES (?, ?)", {name, 1}));
  auto rows = Query(*db_, "SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  while (rows->Next()) {
    int64_t id;
    std::string name;
    ASSERT_TRUE(rows->Scan(id, name));
    names.push_back(name);
  }
  EXPECT_TRUE(rows->Err());
  EXPECT_THAT(names, ::testing::ElementsAre("a", "b", "c"));
  EXPECT_THAT(rows->Columns(), ::testing::ElementsAre("id", "name"));
  int64_t id;
  std::string name;
  EXPECT_THAT(rows->Scan(id, name).error().Message(), HasSubstr("without calling Next"));

  // A query that writes runs on the write connection.
  int64_t new_id = 0;
  ASSERT_TRUE(db_->QueryRow("INSERT INTO t (name) VALUES (?) RETURNING id", {"d"}).Scan(new_id));
  EXPECT_EQ(new_id, 4);
  EXPECT_EQ(Count("name = 'd'"), 1);
}

// Moving a row's texts out reads every column as Scan does, row after row
// (the cursor fills the spent row again), and fails where Scan fails.
TEST_F(SQLTest, ScanMovingAndInPlaceReadWhatScanReads) {
  ASSERT_TRUE(db_->ExecRC("CREATE TABLE v (k TEXT, x, n INTEGER)"));
  const std::string longer(100, 'x');  // beyond any in-place short text
  ASSERT_TRUE(db_->ExecRC("INSERT INTO v VALUES ('a', ?, 1), ('b', 42, 2), ('c', ?, 3), ('d', NULL, 4)",
                          {longer, Blob{'h', 'i'}}));
  enum How { kScan, kMoving, kInPlace, kInPlaceThenScan };
  auto read = [&](How how) {
    std::vector<std::string> out;
    auto rows = db_->QueryRC("SELECT k, x, n FROM v ORDER BY n");
    EXPECT_TRUE(rows) << rows.error().Message();
    while (rows && rows->Next()) {
      std::string k, x;
      int64_t n = 0;
      util::Status st;
      if (how == kScan) st = rows->Scan(k, x, n);
      if (how == kMoving) st = rows->ScanMoving(k, x, n);
      if (how == kInPlace || how == kInPlaceThenScan) {
        std::string_view kv, xv;
        st = rows->ScanInPlace(kv, xv, n);
        k = kv, x = xv;
        // The row is still whole for a reader that copies it after.
        if (how == kInPlaceThenScan && st) {
          std::string k2, x2;
          int64_t n2 = 0;
          EXPECT_TRUE(rows->Scan(k2, x2, n2));
          EXPECT_EQ(std::tie(k2, x2, n2), std::tie(k, x, n));
        }
      }
      out.push_back(st ? k + "|" + x + "|" + std::to_string(n) : "error: " + st.error().Message());
    }
    return out;
  };
  EXPECT_EQ(read(kMoving), read(kScan));
  EXPECT_EQ(read(kInPlace), read(kScan));
  EXPECT_EQ(read(kInPlaceThenScan), read(kScan));
  EXPECT_THAT(read(kScan), ::testing::ElementsAre("a|" + longer + "|1", "b|42|2", "c|hi|3",
                                                  "error: sql: Scan error on column index 1, name \"x\": converting "
                                                  "NULL to string is unsupported"));
  {
    // A text where a number is asked for fails as Scan fails.
    auto rows = db_->QueryRC("SELECT k FROM v");
    ASSERT_TRUE(rows && rows->Next());
    int64_t n = 0;
    EXPECT_EQ(rows->ScanInPlace(n).error().Message(), rows->Scan(n).error().Message());
  }

  auto rows = db_->QueryRC("SELECT k, n FROM v");
  ASSERT_TRUE(rows);
  std::string k;
  EXPECT_THAT(rows->ScanMoving(k).error().Message(), HasSubstr("without calling Next"));
  ASSERT_TRUE(rows->Next());
  EXPECT_THAT(rows->ScanMoving(k).error().Message(), HasSubstr("expected 2 destination arguments"));
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(SQLTest, HooksRunOnlyAfterCommit) {
  std::vector<std::string> ran;
  auto st = RunInTx(*db_, [&](SmarterTx& tx) {
    tx.Exec("INSERT INTO t (name) VALUES (?)", {"committed"});
    tx.OnCommit([&] {
      // Readers on other connections see the data by now.
      ran.push_back("first saw " + std::to_string(Count("name = 'committed'")));
      tx.OnCommit([&] { ran.push_back("added by a hook"); });
    });
    tx.OnCommit([&] { ran.push_back("second"); });
    EXPECT_TRUE(ran.empty());
    tx.Commit();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(ran, ::testing::ElementsAre("first saw 1", "second"));

  ran.clear();
  st = RunInTx(*db_, [&](SmarterTx& tx) -> util::Status {
    tx.Exec("INSERT INTO t (name) VALUES (?)", {"rolled back"});
    tx.OnCommit([&] { ran.push_back("must not run"); });
    return util::Fail("changed my mind");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "changed my mind");
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(Count("name = 'rolled back'"), 0);
}

TEST_F(SQLTest, GuardTurnsRaisedErrorsIntoResults) {
  std::vector<std::string> ran;
  // A raising statement form: rolled back, the database error returned.
  auto st = RunInTx(*db_, [&](SmarterTx& tx) {
    tx.Exec("INSERT INTO t (name) VALUES ('before')");
    tx.OnCommit([&] { ran.push_back("x"); });
    tx.Exec("INSERT INTO t (name) VALUES ('before')");  // unique violation
    tx.Commit();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "UNIQUE constraint failed: t.name");
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(ran.empty());

  // Something that is not an error keeps travelling; the transaction is
  // rolled back all the same and the write connection is free again.
  EXPECT_THROW(RunInTx(*db_,
                       [&](SmarterTx& tx) {
                         tx.Exec("INSERT INTO t (name) VALUES ('thrown')");
                         throw 42;
                       }),
               int);
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(RunInTx(*db_, [&](SmarterTx& tx) { tx.Commit(); }));

  // A typed exception comes back as an error that still carries it.
  st = RunInTx(*db_, [&](SmarterTx& tx) {
    tx.Exec("INSERT INTO t (name) VALUES ('typed')");
    vxexception::NotFound.RaiseNew(std::nullopt, "no sensor %q", "s1");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no sensor \"s1\"");
  EXPECT_TRUE(vxexception::NotFound.IsSupertypeOf(st.error()));
  EXPECT_EQ(Count(), 0);

  // RecoverErrors: the same split.
  EXPECT_EQ(RecoverErrors([] { RaiseError(util::Error("raised")); }).error().Message(), "raised");
  EXPECT_EQ(RecoverErrors([] { throw std::runtime_error("runtime"); }).error().Message(), "runtime");
  EXPECT_THROW(RecoverErrors([] { throw 7; }), int);
}

TEST_F(SQLTest, FailedCommitIsTheResult) {
  ASSERT_TRUE(db_->ExecRC(
      "CREATE TABLE child (tid INTEGER NOT NULL REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED, tag TEXT)"));
  bool hook = false;
  auto st = RunInTx(*db_, [&](SmarterTx& tx) {
    tx.Exec("INSERT INTO child VALUES (999, 'orphan')");  // checked only at commit
    tx.OnCommit([&] { hook = true; });
    tx.Commit();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(hook);
  EXPECT_EQ(QueryInteger(*db_, "SELECT count(*) FROM child").value_or(-1), 0);

  // CommitRC returns the same error; the guard's rollback then finds the
  // transaction finished and the commit error stays the result.
  st = RunInTx(*db_, [&](SmarterTx& tx) {
    tx.Exec("INSERT INTO child VALUES (999, 'orphan')");
    return tx.CommitRC();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "FOREIGN KEY constraint failed");

  // A body that drops the commit error still fails: the guard's rollback
  // finds the transaction finished.
  st = RunInTx(*db_, [&](SmarterTx& tx) -> util::Status {
    tx.Exec("INSERT INTO child VALUES (999, 'orphan')");
    (void)tx.CommitRC();
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTxDone));
  EXPECT_TRUE(db_->ExecRC("INSERT INTO t (name) VALUES ('still usable')"));
}

// Savepoints as transactions of their own inside one transaction: what
// each body keeps, which hooks run, and when.
TEST_F(SQLTest, SavepointsKeepOrUndoTheirOwnWorkOnly) {
  struct Case {
    std::string name;
    std::vector<bool> bodies_fail;  // each body inserts its row, then fails or commits
    bool outer_commits;
    std::vector<std::string> kept;  // rows after the outer transaction ended
  };
  const std::vector<Case> cases = {
      {"all commit", {false, false, false}, true, {"b0", "b1", "b2"}},
      {"the first fails", {true, false, false}, true, {"b1", "b2"}},
      {"the middle one fails", {false, true, false}, true, {"b0", "b2"}},
      {"the last fails", {false, false, true}, true, {"b0", "b1"}},
      {"all fail", {true, true, true}, true, {}},
      {"the outer transaction rolls back", {false, false, false}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->ExecRC("DELETE FROM t"));
    std::vector<std::string> hooks, results;
    auto st = RunInTx(*db_, [&](SmarterTx& tx) -> util::Status {
      for (size_t i = 0; i < c.bodies_fail.size(); ++i) {
        const std::string row = "b" + std::to_string(i);
        auto r = RunInSavepoint(tx, "s" + std::to_string(i), [&](SmarterTx& sp) -> util::Status {
          sp.Exec("INSERT INTO t (name) VALUES (?)", {row});
          sp.OnCommit([&hooks, row] { hooks.push_back(row); });
          if (c.bodies_fail[i]) return util::Fail("body " + row + " failed");
          sp.Commit();
          return util::Ok();
        });
        results.push_back(r ? "ok" : r.error().Message());
        // Nothing is durable before the outer commit.
        EXPECT_TRUE(hooks.empty());
        EXPECT_TRUE(tx.Open());
      }
      if (!c.outer_commits) return util::Fail("outer gave up");
      tx.Commit();
      return util::Ok();
    });
    EXPECT_EQ(static_cast<bool>(st), c.outer_commits);
    for (size_t i = 0; i < c.bodies_fail.size(); ++i)
      EXPECT_EQ(results[i], c.bodies_fail[i] ? "body b" + std::to_string(i) + " failed" : "ok");
    std::vector<std::string> rows;
    auto read = db_->QueryRC("SELECT name FROM t ORDER BY name");
    ASSERT_TRUE(read);
    while (read->Next()) {
      std::string name;
      ASSERT_TRUE(read->Scan(name));
      rows.push_back(name);
    }
    EXPECT_EQ(rows, c.kept);
    // A kept body's hooks run once the outer transaction has committed, in
    // order; an undone body's never.
    EXPECT_EQ(hooks, c.outer_commits ? c.kept : std::vector<std::string>{});
  }

  auto tx = BeginTx(*db_);
  ASSERT_TRUE(tx);
  for (std::string_view bad : {"", "1st", "a b", "x;DROP TABLE t", "a-b"}) {
    auto sp = BeginSavepoint(*tx, bad);
    ASSERT_FALSE(sp) << bad;
    EXPECT_THAT(sp.error().Message(), ::testing::HasSubstr("is not a savepoint name"));
  }
  tx->Commit();
  auto sp = BeginSavepoint(*tx, "late");
  ASSERT_FALSE(sp);
  EXPECT_TRUE(sp.error().Is(ErrTxDone));
}

// SQLite ends the whole transaction itself on some errors (a trigger's
// RAISE(ROLLBACK) stands in for a full disk here): the transaction then
// counts as ended, so later statements fail instead of each committing by
// itself, and a savepoint's rollback reports that the work before it is
// lost.
TEST_F(SQLTest, ATransactionTheEngineRolledBackTakesNoMoreStatements) {
  ASSERT_TRUE(db_->ExecRC(
      "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.name = 'poison' "
      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
  auto st = RunInTx(*db_, [&](SmarterTx& tx) -> util::Status {
    tx.Exec("INSERT INTO t (name) VALUES ('before')");
    EXPECT_FALSE(tx.ExecRC("INSERT INTO t (name) VALUES ('poison')"));
    EXPECT_FALSE(tx.Open());
    auto after = tx.ExecRC("INSERT INTO t (name) VALUES ('after')");
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_TRUE(after.error().Is(ErrTxDone));
    }
    return tx.CommitRC();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Count(), 0);

  st = RunInTx(*db_, [&](SmarterTx& tx) -> util::Status {
    tx.Exec("INSERT INTO t (name) VALUES ('kept by nobody')");
    auto inner = RunInSavepoint(tx, "poisoned", [&](SmarterTx& sp) {
      sp.Exec("INSERT INTO t (name) VALUES ('poison')");
      sp.Commit();
    });
    EXPECT_FALSE(inner);
    EXPECT_FALSE(tx.Open());
    return tx.CommitRC();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(db_->ExecRC("INSERT INTO t (name) VALUES ('still usable')"));
}

TEST_F(SQLTest, RaisingHookEndsTheHooksButNotTheCommit) {
  std::vector<int> ran;
  auto tx = BeginTx(*db_);
  ASSERT_TRUE(tx);
  tx->Exec("INSERT INTO t (name) VALUES ('kept')");
  tx->OnCommit([&] { ran.push_back(1); });
  tx->OnCommit([&] { RaiseError(util::Error("hook failed")); });
  tx->OnCommit([&] { ran.push_back(3); });
  auto st = tx->CommitRC();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "hook failed");
  EXPECT_TRUE(tx->committed());
  EXPECT_THAT(ran, ::testing::ElementsAre(1));
  EXPECT_EQ(Count("name = 'kept'"), 1);

  // The guard after a successful commit rolls nothing back and keeps the
  // caller's result.
  util::Status err = util::Fail("caller's own");
  tx->Rollback(err);
  EXPECT_EQ(err.error().Message(), "caller's own");
}

TEST_F(SQLTest, LogLinesOfTheTransactionSteps) {
  struct Capture {
    std::vector<std::string> lines;
  } cap;
  logctl::SetSink([](std::string_view line, void* u) { static_cast<Capture*>(u)->lines.emplace_back(line); }, &cap);
  auto level = logctl::GetLevel();
  logctl::SetLevel(logctl::Level::DEBUG);
  logctl::Database.SetAllOn();
  auto st = RunInTx(*db_, [&](SmarterTx& tx) {
    tx.Exec("INSERT INTO t (name) VALUES ('logged')");
    tx.OnCommit([] {});
    tx.Commit();
  });
  logctl::ResetSink();
  logctl::SetLevel(level);
  logctl::Database.SetDevOn(false);
  logctl::Database.SetDebugOn(false);
  ASSERT_TRUE(st);
  std::vector<std::string> want = {
      "SmarterTx.BeginTx() [start]",
      "SmarterTx.BeginTx() [end] err:<nil>",
      "Exec: INSERT INTO t (name) VALUES ('logged')",
      "SmarterTx.Commit() [start] committed:false",
      "SmarterTx.Commit() [end] err:<nil>",
      "Running onCommit func 0 of 1",
      "SmarterTx.Rollback() [start] committed:true",
  };
  ASSERT_EQ(cap.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_THAT(cap.lines[i], HasSubstr(want[i]));
}

// A statement run to its end reads its texts and blobs where the caller's
// arguments hold them; a cursor copies them, since its rows are stepped
// after the arguments are gone. Each size and form reaches the row whole,
// through a cached statement run again with other values, the later
// statements of a text, and a cursor whose arguments died first.
TEST_F(SQLTest, BoundTextsAndBlobsReachTheRowWhole) {
  ASSERT_TRUE(db_->ExecRC("CREATE TABLE b (k INTEGER PRIMARY KEY, s TEXT, x BLOB)"));
  auto text = [](size_t n, char c) { return std::string(n, c); };
  auto blob = [](size_t n, uint8_t b) { return Blob(n, b); };
  struct Case {
    std::string s;
    Blob x;
  };
  const Case cases[] = {
      {"", {}},
      {"a", blob(1, 0)},
      {text(15, 'b'), blob(3, 0xff)},
      {text(16, 'c'), blob(16, 7)},
      {std::string("nul\0inside", 10), blob(300, 1)},
      {text(300, 'd'), blob(4096, 2)},
  };
  int64_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.size());
    auto read = [&](int64_t key) {
      std::string s;
      Blob x;
      EXPECT_TRUE(db_->QueryRow("SELECT s, x FROM b WHERE k = ?", {key}).Scan(s, x));
      return std::pair(s, x);
    };
    // Arguments that live only as long as the call, each value a copy.
    ASSERT_TRUE(db_->ExecRC("INSERT INTO b VALUES (?, ?, ?)", Args{++k, std::string(c.s), Blob(c.x)}));
    EXPECT_EQ(read(k), std::pair(c.s, c.x));
    ASSERT_TRUE(db_->ExecRC("INSERT INTO b (k) VALUES (?); UPDATE b SET s = ?, x = ? WHERE k = ?",
                            Args{++k, std::string(c.s), Blob(c.x), k}));
    EXPECT_EQ(read(k), std::pair(c.s, c.x));
    Rows rows = db_->Query("SELECT ?, ?", Args{std::string(c.s), Blob(c.x)});
    // Other allocations of the same sizes take the freed arguments' memory.
    const Args reuse{text(c.s.size(), 'z'), blob(c.x.size(), 0xee)};
    ASSERT_TRUE(rows.Next());
    std::string s;
    Blob x;
    ASSERT_TRUE(rows.Scan(s, x));
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(x, c.x);
    EXPECT_FALSE(rows.Next());
  }
}

TEST_F(SQLTest, ExecStatementsStopsAtTheFirstFailure) {
  auto st = RunInTx(*db_, [&](SmarterTx& tx) -> util::Status {
    auto e = ExecStatementsFromString(tx,
                                      "INSERT INTO t (name) VALUES ('one');\n"
                                      "INSERT INTO missing VALUES (2);\n"
                                      "INSERT INTO t (name) VALUES ('three');");
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_EQ(e.error().Message(), "no such table: missing");
    }
    EXPECT_EQ(QueryInteger(tx, "SELECT count(*) FROM t WHERE name = 'one'").value_or(-1), 1);
    EXPECT_EQ(QueryInteger(tx, "SELECT count(*) FROM t WHERE name = 'three'").value_or(-1), 0);
    tx.Commit();
    return util::Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(Count(), 1);
  // Placeholders across several statements take the arguments in order.
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name) VALUES (?); INSERT INTO t (name, n) VALUES (?, ?);", {"p", "q", 5}));
  EXPECT_EQ(Count("name = 'q' AND n = 5"), 1);
}

TEST_F(SQLTest, StatementsAndRowsEndWithTheirTransaction) {
  for (const char* name : {"a", "b"}) ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name) VALUES (?)", {name}));
  Stmt stmt;
  Rows rows;
  auto st = RunInTx(*db_, [&](SmarterTx& tx) {
    stmt = tx.Prepare("UPDATE t SET n = ? WHERE name = ?");
    EXPECT_EQ(stmt.Exec({1, "a"}).value().rows_affected, 1);
    EXPECT_EQ(stmt.Exec({2, "b"}).value().rows_affected, 1);
    rows = tx.Query("SELECT name FROM t ORDER BY name");
    EXPECT_TRUE(rows.Next());
    EXPECT_FALSE(tx.PrepareRC("SELEC nonsense"));
    tx.Commit();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Count("n IS NOT NULL"), 2);
  auto r = stmt.Exec({3, "a"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStmtClosed));
  // The row read before the end stays readable; the rows end there.
  std::string name;
  ASSERT_TRUE(rows.Scan(name));
  EXPECT_EQ(name, "a");
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Err().error().Is(ErrRowsClosed));

  // A statement prepared on the database serves any number of runs.
  auto dbstmt = db_->PrepareRC("SELECT n FROM t WHERE name = ?");
  ASSERT_TRUE(dbstmt);
  for (auto [name, want] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
    int64_t n = 0;
    ASSERT_TRUE(dbstmt->QueryRow({name}).Scan(n));
    EXPECT_EQ(n, want);
  }
}

TEST_F(SQLTest, ReadersSeeCommittedDataWhileAWriteIsOpen) {
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name, n) VALUES ('row', 1)"));
  auto tx = BeginTx(*db_);
  ASSERT_TRUE(tx);
  tx->Exec("UPDATE t SET n = 2 WHERE name = 'row'");
  tx->Exec("INSERT INTO t (name, n) VALUES ('new', 1)");

  // Other threads read the committed state without waiting for the writer.
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int64_t n = 0;
      auto st = db_->QueryRow("SELECT n FROM t WHERE name = 'row'").Scan(n);
      if (st && n == 1 && Count() == 1) ++ok;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(QueryInteger(*tx, "SELECT n FROM t WHERE name = 'row'").value_or(-1), 2);  // the writer sees its own

  tx->Commit();
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(QueryInteger(*db_, "SELECT n FROM t WHERE name = 'row'").value_or(-1), 2);
}

// A read transaction neither waits for the open write transaction nor sees
// it, keeps its snapshot across the writer's commit, and cannot write.
TEST_F(SQLTest, ReadTransactionKeepsItsSnapshotBesideAWriter) {
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name, n) VALUES ('row', 1)"));
  auto writer = BeginTx(*db_);
  ASSERT_TRUE(writer);
  writer->Exec("UPDATE t SET n = 2 WHERE name = 'row'");

  auto reader = BeginReadTx(*db_);
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_EQ(QueryInteger(*reader, "SELECT n FROM t WHERE name = 'row'").value_or(-1), 1);
  writer->Commit();
  EXPECT_EQ(QueryInteger(*reader, "SELECT n FROM t WHERE name = 'row'").value_or(-1), 1);
  auto w = reader->ExecRC("INSERT INTO t (name) VALUES ('from-reader')");
  EXPECT_FALSE(w);
  reader->Commit();

  // A new one sees the committed change; the guard form turns a raised
  // error into the result.
  int64_t seen = 0;
  auto st = RunInReadTx(*db_, [&](SmarterTx& tx) {
    seen = QueryInteger(tx, "SELECT n FROM t WHERE name = 'row'").value_or(-1);
    tx.Exec("SELECT * FROM missing_table");
  });
  EXPECT_EQ(seen, 2);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("no such table: missing_table"));
  EXPECT_EQ(Count(), 1);
}

// A stamp stays the same only while the state a transaction sees does:
// another transaction's commit, a write outside any transaction, the
// transaction's own write (even one rolled back) all tell it apart, and a
// read transaction keeps its stamp with its snapshot.
TEST_F(SQLTest, StampsChangeWithWhatTheTransactionSees) {
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name, n) VALUES ('row', 1)"));
  auto read_stamp = [&] {
    auto tx = BeginReadTx(*db_);
    EXPECT_TRUE(tx);
    if (!tx) return std::optional<StateStamp>{};
    EXPECT_FALSE(tx->Stamp()) << "no snapshot before the first read";
    EXPECT_TRUE(QueryInteger(*tx, "SELECT count(*) FROM t"));
    auto stamp = tx->Stamp();
    tx->Commit();
    EXPECT_FALSE(tx->Stamp()) << "none once ended";
    return stamp;
  };
  auto write_stamp = [&](std::string_view write, bool commit) {
    auto tx = BeginTx(*db_);
    EXPECT_TRUE(tx);
    if (!tx) return std::optional<StateStamp>{};
    (void)QueryInteger(*tx, "SELECT count(*) FROM t");
    auto stamp = tx->Stamp();
    if (!write.empty()) {
      tx->Exec(write);
      EXPECT_FALSE(tx->Stamp()) << "none once the transaction wrote: " << write;
    }
    if (commit) tx->Commit();  // else rolled back as it goes
    return stamp;
  };

  const auto r1 = read_stamp();
  ASSERT_TRUE(r1);
  EXPECT_EQ(read_stamp(), r1) << "nothing changed";
  const auto w1 = write_stamp("", false);
  ASSERT_TRUE(w1);
  EXPECT_NE(w1, r1) << "another connection";
  EXPECT_EQ(write_stamp("", true), w1);

  // The writer's rolled-back write changed nothing, but its stamp moves
  // all the same; its committed write moves every stamp.
  (void)write_stamp("UPDATE t SET n = 2", false);
  const auto w2 = write_stamp("", false);
  EXPECT_NE(w2, w1);
  EXPECT_EQ(read_stamp(), r1) << "nothing was committed";
  (void)write_stamp("UPDATE t SET n = 3", true);
  const auto r2 = read_stamp();
  EXPECT_NE(r2, r1);
  EXPECT_NE(write_stamp("", false), w2);

  // A write outside any transaction, and one committed while a reader
  // holds its snapshot: the reader keeps its stamp until it ends.
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name, n) VALUES ('second', 1)"));
  const auto r3 = read_stamp();
  EXPECT_NE(r3, r2);
  auto reader = BeginReadTx(*db_);
  ASSERT_TRUE(reader);
  (void)QueryInteger(*reader, "SELECT count(*) FROM t");
  EXPECT_EQ(reader->Stamp(), r3);
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name, n) VALUES ('third', 1)"));
  EXPECT_EQ(QueryInteger(*reader, "SELECT count(*) FROM t").value_or(-1), 2);
  EXPECT_EQ(reader->Stamp(), r3);
  reader->Commit();
  EXPECT_NE(read_stamp(), r3);
  EXPECT_FALSE(db_->Stamp()) << "outside a transaction";
}

TEST_F(SQLTest, ConcurrentWritersAndReaders) {
  constexpr int kWriters = 3, kPerWriter = 40;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto st = RunInTx(*db_, [&](SmarterTx& tx) {
          tx.Exec("INSERT INTO t (name, n) VALUES (?, ?)", {util::Sprintf("w%d-%d", w, i), i});
          tx.Commit();
        });
        if (!st) failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      auto rows = db_->QueryRC("SELECT name FROM t");
      if (!rows) failed = true;
      while (rows && rows->Next()) {
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(Count(), kWriters * kPerWriter);
}

class SQLBusyPoolTest : public SQLTest {
 protected:
  SQLiteOptions Options() override {
    SQLiteOptions o;
    o.busy_timeout = std::chrono::milliseconds(50);
    return o;
  }
};

TEST_F(SQLBusyPoolTest, StatementOutsideTheOpenTransactionGivesUp) {
  auto tx = BeginTx(*db_);
  ASSERT_TRUE(tx);
  // The same task writing beside its own transaction waits for the write
  // connection and then fails instead of hanging.
  auto r = db_->ExecRC("INSERT INTO t (name) VALUES ('beside')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPoolBusy));
  EXPECT_EQ(r.error().Message(), "database is locked: the write connection stayed in use for 50ms");
  auto second = BeginTx(*db_);
  EXPECT_FALSE(second);
  tx->Commit();
  EXPECT_TRUE(db_->ExecRC("INSERT INTO t (name) VALUES ('after')"));
}

// Callers past the read connections wait in line: a connection given back
// goes to the caller that has waited longest (the pool used to wake them
// all and let any take it, so one could be passed over until its wait ran
// out), and only a wait of the whole busy timeout fails, saying so.
class SQLReadLineTest : public SQLTest {
 protected:
  SQLiteOptions Options() override {
    SQLiteOptions o;
    o.max_readers = max_readers_;
    o.busy_timeout = busy_timeout_;
    return o;
  }
  int max_readers_ = 1;
  std::chrono::milliseconds busy_timeout_{10000};
};

TEST_F(SQLReadLineTest, WaitersGetAConnectionInTheOrderTheyAsked) {
  auto held = db_->AcquireConn({});
  ASSERT_TRUE(held) << held.error().Message();
  constexpr int kWaiters = 8;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto c = db_->AcquireConn({});
      EXPECT_TRUE(c) << c.error().Message();
      std::lock_guard g(mu);
      order.push_back(i);  // while it still holds the only connection
    });
    // The next one asks only once this one is in line.
    while (db_->ReadState().waiting != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  held->reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  const auto s = db_->ReadState();
  EXPECT_EQ(s.open, 1u);
  EXPECT_EQ(s.in_use, 0u);
  EXPECT_EQ(s.waiting, 0u);
}

TEST_F(SQLReadLineTest, ManyMoreReadersThanConnectionsAllGetTheirTurn) {
  // Reopened with two connections; one of them is held by a slow reader
  // for the whole run, and a writer commits throughout.
  db_.reset();
  max_readers_ = 2;
  SetUp();
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name, n) VALUES ('row', 0)"));
  auto slow = db_->AcquireConn({});
  ASSERT_TRUE(slow);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) EXPECT_TRUE(db_->ExecRC("UPDATE t SET n = ? WHERE name = 'row'", {i}));
  });
  constexpr int kReaders = 48, kReads = 20;
  std::atomic<int> failed{0}, done{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        int64_t n = -1;
        auto st = db_->QueryRow("SELECT n FROM t WHERE name = 'row'").Scan(n);
        if (!st || n < 0) ++failed;
        ++done;
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(done.load(), kReaders * kReads);
  EXPECT_EQ(db_->ReadState().open, 2u) << "never more connections than the limit";
}

TEST_F(SQLReadLineTest, AWaitOfTheWholeBusyTimeoutFailsSayingSo) {
  db_.reset();
  busy_timeout_ = std::chrono::milliseconds(50);
  SetUp();
  auto held = db_->AcquireConn({});
  ASSERT_TRUE(held);
  auto r = db_->QueryRC("SELECT count(*) FROM t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPoolBusy));
  EXPECT_EQ(r.error().Message(),
            "database is locked: every read connection stayed in use for 50ms (1 open, 0 callers ahead)");
  EXPECT_EQ(db_->ReadState().waiting, 0u) << "the caller that gave up left the line";
  held->reset();
  EXPECT_EQ(Count(), 0) << "the next caller gets the connection";
}

// Refused writes: the write in progress ends first, then every kind of
// write, the waiting one too, fails with the reason while reads go on;
// writes come back with the last hold.
TEST_F(SQLTest, RefusedWritesFailWithTheReasonUntilTheLastHoldGoes) {
  ASSERT_TRUE(db_->ExecRC("INSERT INTO t (name, n) VALUES ('row', 1)"));
  auto open_tx = BeginTx(*db_);
  ASSERT_TRUE(open_tx);
  open_tx->Exec("INSERT INTO t (name, n) VALUES ('in progress', 1)");
  std::atomic<bool> held{false};
  std::shared_ptr<void> first;
  std::thread refuser([&] {
    auto h = db_->RefuseWrites(util::Error("the store is being replaced"));
    ASSERT_TRUE(h) << h.error().Message();
    first = *h;
    held = true;
  });
  // The refusal waits for the open transaction, which still commits.
  open_tx->Commit();
  refuser.join();
  ASSERT_TRUE(held.load());
  auto second = db_->RefuseWrites(util::Error("ignored: the first reason stands"));
  ASSERT_TRUE(second);

  const std::vector<std::pair<std::string, std::function<util::Status()>>> writes = {
      {"statement", [&]() -> util::Status {
         auto r = db_->ExecRC("INSERT INTO t (name) VALUES ('a')");
         return r ? util::Ok() : util::Fail(r.error());
       }},
      {"transaction", [&]() -> util::Status {
         auto tx = db_->Begin();
         return tx ? util::Ok() : util::Fail(tx.error());
       }},
      {"writing query", [&]() -> util::Status {
         auto rows = db_->QueryRC("INSERT INTO t (name) VALUES ('b') RETURNING id");
         return rows ? util::Ok() : util::Fail(rows.error());
       }},
  };
  for (const auto& [what, write] : writes) {
    auto st = write();
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().Message(), "the store is being replaced") << what;
  }
  EXPECT_EQ(Count(), 2) << "reads go on";

  first.reset();
  EXPECT_FALSE(db_->ExecRC("INSERT INTO t (name) VALUES ('c')")) << "one hold is still there";
  second->reset();
  EXPECT_TRUE(db_->ExecRC("INSERT INTO t (name) VALUES ('c')"));
  EXPECT_EQ(Count(), 3);
}

TEST(SQLiteOpen, InMemoryAndBadPaths) {
  auto mem = OpenSQLite(":memory:");
  ASSERT_TRUE(mem);
  ASSERT_TRUE((*mem)->ExecRC("CREATE TABLE m (x); INSERT INTO m VALUES (1)"));
  EXPECT_EQ(QueryInteger(**mem, "SELECT x FROM m").value_or(-1), 1);  // one connection serves all

  auto bad = OpenSQLite("/nonexistent-dir/sub/x.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "open sqlite database \"/nonexistent-dir/sub/x.db\": unable to open database file");
}

TEST(SQLiteOpen, EveryConnectionGetsTheCallersSetUp) {
  testing::TempDir dir;
  SQLiteOptions opts;
  std::atomic<int> calls = 0;
  opts.on_connect = [&calls](sqlite3* db) -> util::Status {
    ++calls;
    auto answer = [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 42); };
    if (sqlite3_create_function(db, "answer", 0, SQLITE_UTF8, nullptr, answer, nullptr, nullptr) != SQLITE_OK)
      return util::Fail("refused");
    return util::Ok();
  };
  auto db = OpenSQLite((dir.path() / "fn.db").string(), opts);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->ExecRC("CREATE TABLE t (x)"));
  // A write transaction holds the writer; the read goes to a reader, which
  // knows the function too.
  auto tx = BeginTx(**db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->ExecRC("INSERT INTO t VALUES (answer())"));
  EXPECT_EQ(QueryInteger(**db, "SELECT answer()").value_or(-1), 42);
  ASSERT_TRUE(tx->CommitRC());
  EXPECT_GE(calls.load(), 2);

  opts.on_connect = [](sqlite3*) -> util::Status { return util::Fail("no functions today"); };
  auto refused = OpenSQLite((dir.path() / "fn2.db").string(), opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            util::Sprintf("open sqlite database %q: no functions today", (dir.path() / "fn2.db").string()));
}

// Texts read in place are the texts Scan reads, whichever encoding the
// file keeps them in: a UTF-16 file's stored bytes are not its texts.
TEST(SQLiteOpen, TextsReadInPlaceInEveryEncoding) {
  const std::vector<std::string> texts = {"", "a", "gr\xc3\xbc\xc3\x9f", std::string(300, 'y'), "\xe2\x82\xac 5"};
  for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
    SCOPED_TRACE(encoding);
    testing::TempDir dir;
    const std::string path = (dir.path() / "enc.db").string();
    {
      // The encoding is chosen before the file holds anything.
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      const std::string setup = util::Sprintf("PRAGMA encoding = '%s'; CREATE TABLE v (n INTEGER, k TEXT)", encoding);
      EXPECT_EQ(sqlite3_exec(raw, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
      sqlite3_close(raw);
    }
    auto db = OpenSQLite(path);
    ASSERT_TRUE(db) << db.error().Message();
    for (size_t i = 0; i < texts.size(); ++i)
      ASSERT_TRUE((*db)->ExecRC("INSERT INTO v VALUES (?, ?)", {static_cast<int64_t>(i), texts[i]}));
    // On a read connection and inside a write transaction.
    for (bool in_tx : {false, true}) {
      std::optional<SmarterTx> tx;
      if (in_tx) {
        auto begun = BeginTx(**db);
        ASSERT_TRUE(begun);
        tx.emplace(std::move(*begun));
      }
      DBAccess& access = in_tx ? static_cast<DBAccess&>(*tx) : static_cast<DBAccess&>(**db);
      auto rows = access.QueryRC("SELECT n, k FROM v ORDER BY n");
      ASSERT_TRUE(rows) << rows.error().Message();
      std::vector<std::string> in_place, scanned;
      while (rows->Next()) {
        int64_t n = 0, n2 = 0;
        std::string_view k;
        ASSERT_TRUE(rows->ScanInPlace(n, k));
        in_place.emplace_back(k);
        std::string k2;
        ASSERT_TRUE(rows->Scan(n2, k2));
        scanned.push_back(k2);
      }
      EXPECT_TRUE(rows->Err());
      EXPECT_EQ(in_place, texts);
      EXPECT_EQ(scanned, texts);
    }
  }
}

TEST(SQLiteOpen, ReadOnlyThroughAURIWritesNothing) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "ro.db").string();
  {
    SQLiteOptions o;
    o.wal = false;
    auto w = OpenSQLite(path, o);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->ExecRC("CREATE TABLE t (x); INSERT INTO t VALUES (7)"));
  }
  SQLiteOptions ro;
  ro.read_only = true;
  ro.uri = true;
  ro.vfs = "unix";
  auto db = OpenSQLite("file:" + path + "?mode=ro&immutable=1", ro);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(QueryInteger(**db, "SELECT x FROM t").value_or(-1), 7);
  auto write = (*db)->ExecRC("INSERT INTO t VALUES (8)");
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().Message(), HasSubstr("readonly"));
  (*db)->Close();
  // No WAL switch happened and no side file was made.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));

  // Read-only never creates a missing file.
  auto missing = OpenSQLite((dir.path() / "none.db").string(), ro);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.db"));
  // A VFS that is not registered fails the opening.
  ro.vfs = "no-such-vfs";
  EXPECT_FALSE(OpenSQLite("file:" + path + "?mode=ro", ro));
}

TEST(SQLiteOpen, UntrustedFilesRunNoneOfTheirCode) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "u.db").string();
  {
    SQLiteOptions o;
    o.wal = false;
    auto w = OpenSQLite(path, o);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->ExecRC("CREATE TABLE t (x); CREATE TABLE log (y); CREATE VIEW v AS SELECT x FROM t;"
                             "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.x); END"));
  }
  SQLiteOptions u;
  u.wal = false;
  u.untrusted = true;
  auto db = OpenSQLite(path, u);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->ExecRC("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(QueryInteger(**db, "SELECT count(*) FROM log").value_or(-1), 0);  // the trigger stayed off
  EXPECT_FALSE((*db)->QueryRC("SELECT x FROM v"));                            // views are refused
  // Defensive mode: the schema table cannot be written even by pragma.
  EXPECT_FALSE((*db)->ExecRC("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = '' WHERE name = 't'"));
}

// Every connection of the pool, writer and readers, maps the file and sizes
// its cache as asked; reads through the map see each commit and keep their
// snapshot while the file grows past the map and a checkpoint rewrites its
// pages beneath them.
TEST(SQLiteOpen, MappedReadsFollowTheFileAsItGrows) {
  testing::TempDir dir;
  SQLiteOptions o;
  o.mmap_bytes = 64 << 10;  // the file soon outgrows it: pages on both sides
  o.cache_kib = 64;
  auto opened = OpenSQLite((dir.path() / "map.db").string(), o);
  ASSERT_TRUE(opened) << opened.error().Message();
  SQLiteDB& db = **opened;
  {
    auto tx = BeginTx(db);
    ASSERT_TRUE(tx);
    EXPECT_EQ(QueryInteger(*tx, "PRAGMA mmap_size").value_or(-1), 64 << 10);  // the writer
    EXPECT_EQ(QueryInteger(*tx, "PRAGMA cache_size").value_or(0), -64);
    tx->Commit();
  }
  EXPECT_EQ(QueryInteger(db, "PRAGMA mmap_size").value_or(-1), 64 << 10);  // a reader
  EXPECT_EQ(QueryInteger(db, "PRAGMA cache_size").value_or(0), -64);

  ASSERT_TRUE(db.ExecRC("CREATE TABLE v (n INTEGER PRIMARY KEY, k TEXT NOT NULL)"));
  auto text = [](int n, int round) { return std::string(300, static_cast<char>('a' + round)) + std::to_string(n); };
  auto write_round = [&](int round) {
    auto tx = BeginTx(db);
    ASSERT_TRUE(tx);
    for (int n = 0; n < 2000; ++n) tx->Exec("INSERT OR REPLACE INTO v VALUES (?, ?)", {int64_t{n}, text(n, round)});
    tx->Commit();
    // Into the file, where the readers read it through the map.
    ASSERT_TRUE(db.ExecRC("PRAGMA wal_checkpoint(PASSIVE)"));
  };
  auto read_all = [&](DBAccess& access, int round) {
    auto rows = access.QueryRC("SELECT n, k FROM v ORDER BY n");
    ASSERT_TRUE(rows) << rows.error().Message();
    int expect = 0;
    while (rows->Next()) {
      int64_t n = -1;
      std::string_view k;
      ASSERT_TRUE(rows->ScanInPlace(n, k));
      ASSERT_EQ(n, expect);
      ASSERT_EQ(k, text(expect, round));
      ++expect;
    }
    EXPECT_TRUE(rows->Err());
    EXPECT_EQ(expect, 2000);
  };
  write_round(0);
  read_all(db, 0);
  auto old = BeginReadTx(db);
  ASSERT_TRUE(old);
  read_all(*old, 0);
  write_round(1);
  write_round(2);
  read_all(*old, 0);  // its snapshot, whatever the checkpoints moved
  read_all(db, 2);
  old->Commit();
  EXPECT_GT(std::filesystem::file_size(dir.path() / "map.db"), uintmax_t{64} << 10);

  // Files someone else holds are not mapped: read-only ones.
  SQLiteOptions ro = o;
  ro.read_only = true;
  auto read_only = OpenSQLite((dir.path() / "map.db").string(), ro);
  ASSERT_TRUE(read_only) << read_only.error().Message();
  EXPECT_EQ(QueryInteger(**read_only, "PRAGMA mmap_size").value_or(-1), 0);
}

#ifndef NDEBUG
// The connections have no mutex of their own: a transaction used from a
// second thread while a statement of it runs on the first stops a debug
// build at once instead of corrupting the connection's pages.
TEST(SQLiteConnectionUseDeathTest, ASecondThreadInsideAConnectionAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::atomic<bool> inside{false};
        SQLiteOptions o;
        o.on_connect = [&inside](sqlite3* db) -> util::Status {
          auto hold = [](sqlite3_context* ctx, int, sqlite3_value**) {
            static_cast<std::atomic<bool>*>(sqlite3_user_data(ctx))->store(true);
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
          };
          if (sqlite3_create_function_v2(db, "hold", 0, SQLITE_UTF8, &inside, hold, nullptr, nullptr, nullptr) !=
              SQLITE_OK)
            return util::Fail("hold() not registered");
          return util::Ok();
        };
        auto db = OpenSQLite(":memory:", o);
        if (!db) std::abort();
        auto tx = (*db)->Begin();
        if (!tx) std::abort();
        std::thread first([&] {
          auto c = (*tx)->Query("SELECT hold()", {});
          if (c) (void)(*c)->Next();
        });
        while (!inside.load()) std::this_thread::yield();
        (void)(*tx)->Exec("SELECT 1", {});
        first.join();
      },
      "entered by a thread while another thread is inside it");
}
#endif

// ---------------------------------------------------------------------------
// WAL checkpoints handed to a runner instead of run inside the commit

// A database whose checkpoints are queued here, for the test to run, from
// 20 pages in the WAL on; its table t takes 3,000-byte rows.
class SQLiteQueuedCheckpoints : public ::testing::Test {
 protected:
  void Open(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(10000)) {
    SQLiteOptions o;
    o.busy_timeout = busy_timeout;
    o.checkpoint_pages = 20;
    o.run_checkpoint = [this](std::function<void()> work) {
      queued.push_back(std::move(work));
      return true;
    };
    auto opened = OpenSQLite(path, o);
    ASSERT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
    ASSERT_TRUE(db->ExecRC("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
  }
  void Insert(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db->ExecRC("INSERT INTO t (body) VALUES (?)", {std::string(3000, 'x')}));
  }
  uintmax_t Size() const { return std::filesystem::file_size(path); }

  testing::TempDir dir;
  const std::string path = (dir / "c.db").string();
  std::vector<std::function<void()>> queued;
  std::unique_ptr<SQLiteDB> db;
};

TEST_F(SQLiteQueuedCheckpoints, RunWhereTheyAreHandedNotInTheCommit) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto before = Size();
  Insert(100);
  // The commits wrote the WAL only, and one checkpoint waits however many
  // commits passed the mark.
  EXPECT_EQ(Size(), before);
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_GT(Size(), before + 100 * 3000);
  // Once it has run, commits over the mark queue the next one.
  Insert(40);
  EXPECT_EQ(queued.size(), 2u);

  // Run after the database closed, a queued checkpoint does nothing.
  db->Close();
  db.reset();
  queued[1]();
  auto again = OpenSQLite(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(QueryInteger(**again, "SELECT count(*) FROM t").value_or(-1), 140);
}

// A checkpoint that starts beside another connection's commit can miss the
// commit's reset of the WAL, and a later one then takes frames as copied
// that never reached the file. A queued checkpoint never copies while a
// write transaction is open; it waits for it like a writer, and past the
// busy timeout leaves the frames to the next one.
TEST_F(SQLiteQueuedCheckpoints, NoneCopiesWhileAWriteTransactionIsOpen) {
  ASSERT_NO_FATAL_FAILURE(Open(std::chrono::milliseconds(100)));
  const auto before = Size();
  Insert(100);
  ASSERT_EQ(queued.size(), 1u);

  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "a transaction that commits" : "a transaction that rolls back");
    auto tx = db->Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t (body) VALUES (?)", {std::string(3000, 'y')}));
    queued[0]();
    EXPECT_EQ(Size(), before);
    ASSERT_TRUE(commit ? (*tx)->Commit() : (*tx)->Rollback());
  }
  // With the writer free the same checkpoint copies.
  queued[0]();
  EXPECT_GT(Size(), before + 100 * 3000);
  EXPECT_EQ(QueryInteger(*db, "SELECT count(*) FROM t").value_or(-1), 101);
}

// Runs what it is handed on a thread of its own, as a bounded pool does.
class CheckpointThread {
 public:
  CheckpointThread() : thread_([this] { Loop(); }) {}
  ~CheckpointThread() { Stop(); }
  bool Queue(std::function<void()> work) {
    {
      std::lock_guard l(mu_);
      work_.push_back(std::move(work));
    }
    cv_.notify_one();
    return true;
  }
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || !work_.empty(); });
      if (work_.empty()) return;
      auto w = std::move(work_.front());
      work_.pop_front();
      l.unlock();
      w();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(SQLiteCheckpoints, ManyCommitsKeepTheWALBoundedAndEveryCommitSurvives) {
  enum class Runner { kThread, kRefuses, kNeverRuns };
  const struct {
    const char* name;
    Runner runner;
  } cases[] = {
      {"checkpoints on a thread of their own", Runner::kThread},
      {"a runner that refuses the work", Runner::kRefuses},
      {"a runner that takes the work and never runs it", Runner::kNeverRuns},
  };
  constexpr int kCommits = 800;
  constexpr int kWriterPages = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = (dir / "w.db").string();
    CheckpointThread thread;
    std::vector<std::function<void()>> kept;
    SQLiteOptions o;
    o.checkpoint_pages = 10;
    o.checkpoint_writer_pages = kWriterPages;
    o.run_checkpoint = [&](std::function<void()> work) {
      switch (c.runner) {
        case Runner::kThread: return thread.Queue(std::move(work));
        case Runner::kRefuses: return false;
        case Runner::kNeverRuns: kept.push_back(std::move(work)); return true;
      }
      return false;
    };
    auto db = OpenSQLite(path, o);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->ExecRC("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
    auto page = QueryInteger(**db, "PRAGMA page_size");
    ASSERT_TRUE(page);
    uintmax_t largest = 0;
    for (int i = 0; i < kCommits; ++i) {
      ASSERT_TRUE((*db)->ExecRC("INSERT INTO t (body) VALUES (?)", {std::string(1500, 'a' + i % 26)}));
      largest = std::max(largest, std::filesystem::file_size(path + "-wal"));
    }
    // A WAL frame is a page and its 24-byte header; the writer checkpoints
    // itself from its mark on, and a commit here writes a few frames
    // beyond that at most.
    EXPECT_LE(largest, static_cast<uintmax_t>(2 * kWriterPages + 16) * static_cast<uintmax_t>(*page + 24) + 32);
    thread.Stop();

    // A copy of the files as a crash would leave them holds every commit.
    std::filesystem::copy_file(path, dir / "copy.db");
    std::filesystem::copy_file(path + "-wal", dir / "copy.db-wal");
    auto copy = OpenSQLite((dir / "copy.db").string());
    ASSERT_TRUE(copy) << copy.error().Message();
    EXPECT_EQ(QueryInteger(**copy, "SELECT count(*) FROM t").value_or(-1), kCommits);
    (*copy)->Close();
    (*db)->Close();
    auto reopened = OpenSQLite(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(QueryInteger(**reopened, "SELECT count(*) FROM t").value_or(-1), kCommits);
  }
}

}  // namespace
}  // namespace tavrin::sql
