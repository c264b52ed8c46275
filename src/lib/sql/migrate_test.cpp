/*
 * Runs PerformSchemaMigration against a SQLite file in a temporary directory and checks which
 * steps ran, what was recorded and which error came back. Each test builds a list of numbered and
 * named steps, sometimes swaps one for a failing function, and calls the runner again to see where
 * it resumes. The Steps table shows the work done and SchemaParameter shows the bookkeeping, so
 * comparing them reveals whether the two stay in step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"
#include "testing/testing.h"

namespace tavrin::sql {
namespace {

using ::testing::ElementsAre;

// Every step records itself in table Steps, inside its own transaction, so
// a rolled-back step leaves no trace.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Drops the old connection before opening the same file again. The directory outlives both, so
  // the next run sees only what was really stored.
  void Reopen() {
    db_.reset();
    auto db = OpenSQLite((dir_ / "schema.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  // The step name is captured by value because the function runs long after this call returns. The
  // table is created inside the step as well, so rolling back the first step removes it too.
  static DBMigrationFunc Record(std::string step) {
    return [step](DBAccess& tx) -> util::Status {
      auto r = tx.ExecRC("CREATE TABLE IF NOT EXISTS Steps (step TEXT NOT NULL); INSERT INTO Steps VALUES (?)", {step});
      if (!r) return util::Fail(r.error());
      return util::Ok();
    };
  }

  // `numbered` numbered steps followed by the named ones.
  static std::vector<DBMigrationFuncWithSemanticVersion> List(int64_t numbered, std::vector<std::string> named) {
    std::vector<DBMigrationFuncWithSemanticVersion> list;
    // Numbered steps record their zero-based position, so List(2, {"2.0"}) leaves "0", "1" and
    // "2.0".
    for (int64_t i = 0; i < numbered; ++i) list.push_back({"", Record(std::to_string(i))});
    for (auto& n : named) list.push_back({n, Record(n)});
    return list;
  }

  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    // Ordering by rowid gives the order of insertion, which is the order in which the steps ran.
    auto rows = db_->QueryRC("SELECT step FROM Steps ORDER BY rowid");
    if (!rows) return out;  // no step ran yet
    while (rows->Next()) {
      std::string s;
      EXPECT_TRUE(rows->Scan(s));
      out.push_back(s);
    }
    return out;
  }

  // A failed lookup comes back as its error text in angle brackets, so a test can also match on a
  // missing row.
  std::string Param(const std::string& name) {
    std::string v;
    auto st = db_->QueryRow("SELECT Value FROM SchemaParameter WHERE Name = ?", {name}).Scan(v);
    return st ? v : "<" + st.error().Message() + ">";
  }

  // Declared before db_ and therefore destroyed after it, so the connection is gone before the
  // directory object is.
  testing::TempDir dir_;
  std::unique_ptr<SQLiteDB> db_;
};

TEST_F(MigrationTest, FreshDatabaseRunsEveryStepInOrderThenNothing) {
  auto list = List(FinalLegacyVersion, {"124.0.1", "124.1.0", "125"});
  // No count is passed, so the default number of numbered steps applies. It has to match
  // FinalLegacyVersion, which the list is built with.
  auto v = PerformSchemaMigration(*db_, list);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "125");
  auto steps = Steps();
  // 124 numbered steps and 3 named ones.
  ASSERT_EQ(steps.size(), 127u);
  for (int i = 0; i < 124; ++i) EXPECT_EQ(steps[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_THAT(std::vector(steps.begin() + 124, steps.end()), ElementsAre("124.0.1", "124.1.0", "125"));
  // VERSION counts only the numbered steps.
  EXPECT_EQ(Param("VERSION"), "124");
  for (const char* n : {"124.0.1", "124.1.0", "125"}) EXPECT_EQ(Param(n), "true");

  // Up to date: nothing runs, the answer stays.
  Reopen();
  v = PerformSchemaMigration(*db_, list);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "125");
  EXPECT_EQ(Steps().size(), 127u);
}

TEST_F(MigrationTest, ResumesAtTheFailedNumberedStep) {
  auto list = List(5, {"5.0"});
  list[2].migrate = [](DBAccess& tx) -> util::Status {
    // The table already exists because steps 0 and 1 were committed before this one.
    tx.Exec("INSERT INTO Steps VALUES ('half of 2')");  // undone with the step
    return util::Fail("disk on fire");
  };
  auto v = PerformSchemaMigration(*db_, list, 5);
  ASSERT_FALSE(v);
  // The step at index 2 leads to version 3, which is the number the message names, while VERSION
  // stays at 2.
  EXPECT_EQ(v.error().Message(), "failed to upgrade Tavrin database to version 3: disk on fire");
  EXPECT_THAT(Steps(), ElementsAre("0", "1"));
  EXPECT_EQ(Param("VERSION"), "2");

  // A step that raises: its own error is the result, the version unchanged.
  list[2].migrate = [](DBAccess& tx) -> util::Status {
    tx.Exec("INSERT INTO no_such_table VALUES (1)");
    return util::Ok();
  };
  v = PerformSchemaMigration(*db_, list, 5);
  ASSERT_FALSE(v);
  // There is no "failed to upgrade" prefix, because the raise leaves the step before the runner
  // can wrap a returned error.
  EXPECT_EQ(v.error().Message(), "no such table: no_such_table");
  EXPECT_EQ(Param("VERSION"), "2");

  list[2].migrate = Record("2");
  Reopen();
  // Resumes from the stored 2, so "0" and "1" are not recorded a second time.
  v = PerformSchemaMigration(*db_, list, 5);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "5.0");
  EXPECT_THAT(Steps(), ElementsAre("0", "1", "2", "3", "4", "5.0"));
  EXPECT_EQ(Param("VERSION"), "5");
}

TEST_F(MigrationTest, StoredVersionOutsideTheList) {
  auto list = List(3, {"3.1"});
  // One value lies just above the accepted range of 0 to 4 and one just below it. The upper end is
  // the whole list's length, named entry included.
  for (const char* stored : {"5", "-1"}) {
    // Makes sure that the row exists for the update below to change.
    ASSERT_TRUE(QuerySchemaVersion(*db_));
    ASSERT_TRUE(db_->ExecRC("UPDATE SchemaParameter SET Value = ? WHERE Name = 'VERSION'", {stored}));
    auto v = PerformSchemaMigration(*db_, list, 3);
    ASSERT_FALSE(v);
    EXPECT_EQ(
        v.error().Message(),
        util::Sprintf("tavrin database schema version outside expected range. expected=[0,4] actual: %s", stored));
    EXPECT_TRUE(Steps().empty());
  }

  ASSERT_TRUE(db_->ExecRC("UPDATE SchemaParameter SET Value = 'abc' WHERE Name = 'VERSION'"));
  auto v = PerformSchemaMigration(*db_, list, 3);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Message(), ::testing::StartsWith("failed to query sql version: sql: Scan error on column"));

  // The stored version is still 'abc', yet the error concerns the count, because the list is
  // checked before the version is read.
  v = PerformSchemaMigration(*db_, list, 9);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "migration list holds 4 entries, fewer than its 9 numbered steps");
}

TEST_F(MigrationTest, NamedEntries) {
  ASSERT_TRUE(QuerySchemaVersion(*db_));
  // A row left with "false" is run again and turned to "true"; a row that
  // is recorded as true is skipped.
  ASSERT_TRUE(db_->ExecRC("INSERT INTO SchemaParameter (Name, Value) VALUES ('2.0', 'false'), ('2.1', 'True')"));
  auto list = List(2, {"2.0", "2.1", "2.2"});
  auto v = PerformSchemaMigration(*db_, list, 2);
  ASSERT_TRUE(v) << v.error().Message();
  // "2.1" is absent because its row already read as true. That row is never rewritten, so it keeps
  // its capital T.
  EXPECT_THAT(Steps(), ElementsAre("0", "1", "2.0", "2.2"));
  EXPECT_EQ(Param("2.0"), "true");
  EXPECT_EQ(Param("2.1"), "True");

  // An entry added later anywhere in the list still runs.
  list.insert(list.begin() + 3, {"2.0.5", Record("2.0.5")});
  // The new entry sits between "2.0" and "2.1" and runs although the later "2.2" is already
  // applied, since each name is looked up separately.
  v = PerformSchemaMigration(*db_, list, 2);
  ASSERT_TRUE(v);
  EXPECT_EQ(Steps().back(), "2.0.5");

  // A failing named step leaves no row, and runs again next time.
  list.push_back({"3", [](DBAccess&) -> util::Status { return util::Fail("not today"); }});
  v = PerformSchemaMigration(*db_, list, 2);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "failed to upgrade Tavrin database to version 3: not today");
  // The row was written before the migration failed and went away with the rollback.
  EXPECT_THAT(Param("3"), ::testing::HasSubstr("no rows"));
  list.back().migrate = Record("3");
  v = PerformSchemaMigration(*db_, list, 2);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "3");
  EXPECT_EQ(Param("3"), "true");
}

TEST_F(MigrationTest, NamedEntryErrors) {
  ASSERT_TRUE(QuerySchemaVersion(*db_));
  // "yes" is not a text that scans into a bool, so the run stops instead of treating the entry as
  // new.
  ASSERT_TRUE(db_->ExecRC("INSERT INTO SchemaParameter (Name, Value) VALUES ('1.5', 'yes')"));
  auto v = PerformSchemaMigration(*db_, List(1, {"1.5"}), 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "sql: Scan error on column index 0, name \"Value\": couldn't convert \"yes\" into type bool");

  v = PerformSchemaMigration(*db_, List(1, {"1.0.0-rc1"}), 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "invalid semantic version");
  // The numbered step was committed by the first call and not repeated by the second, though both
  // calls ended in an error.
  EXPECT_THAT(Steps(), ElementsAre("0"));
}

}  // namespace
}  // namespace tavrin::sql
