/*
 * Drives the local intel store against real SQLite files in a temporary directory. Each test opens
 * a store, feeds it through its own methods and checks what those methods return; where the stored
 * form matters, the file is also read back through the sqlite3 command, independently of the
 * store. The steps within a test build on one another, so the row counts expected late in a test
 * depend on the inserts and deletes before them.
 */
#include "connectors/integrations/sql.h"

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::connectors::integrations {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the sqlite3 command sees in the file.
std::string Sqlite(const fs::path& db, const std::string& sql) {
  // The statement sits inside double quotes for the shell, so its string literals must use single
  // quotes. Because stderr is folded into the result, a failing statement shows up as an
  // unexpected text and not as an empty answer.
  return testing::Shell("sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1");
}

// googletest builds a new fixture for each test, so each one gets its own tmp_ and equal file
// names in two tests do not collide.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { TAVRIN_REQUIRE_PROGRAM("sqlite3"); }
  testing::TempDir tmp_;
};

// Unix time in seconds, counted back from now; a positive plus_seconds moves the result towards
// the present, so DaysAgo(1, 60) lies 23 hours and 59 minutes back.
int64_t DaysAgo(int64_t days, int64_t plus_seconds = 0) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() - std::chrono::hours(24 * days)).time_since_epoch())
             .count() +
         plus_seconds;
}

// The default date is computed anew at each call and lies inside the 30-day windows used below.
// ModifiedDate keeps its default, so two of these in one batch tie on it and their place in the
// batch decides.
IntelIndicator StoredInd(std::string value, std::string source, std::string desc, int64_t published = DaysAgo(1)) {
  IntelIndicator i;
  i.Indicator = std::move(value);
  i.MetaSource = std::move(source);
  i.MetaDesc = std::move(desc);
  i.OtherType = "ip_address";
  i.PublishedDate = published;
  return i;
}

TEST_F(StoreTest, Markers) {
  const fs::path path = tmp_ / "inst-crowdstrike-markers.db";
  auto store = OpenMarkersDB(path.string());
  ASSERT_TRUE(store) << store.error().Message();
  auto& s = **store;
  // A new store has no hash row; that reads as an empty string and not as an error.
  auto hash = s.GetConfigHash();
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "");

  ASSERT_TRUE(s.UpdateMarker("ip_address", "m1"));
  ASSERT_TRUE(s.UpdateMarker("ip_address", "m2"));
  ASSERT_TRUE(s.UpdateMarker("domain", "d1"));
  auto markers = s.GetIndicatorMarkers();
  ASSERT_TRUE(markers);
  ASSERT_EQ(markers->size(), 2u);
  // The command runs as a second process while the store is still open, so it sees only what
  // UpdateMarker has already committed. Columns are separated by a bar and rows by a newline.
  EXPECT_EQ(Sqlite(path, "SELECT indicator_type, last_marker FROM markers ORDER BY indicator_type"),
            "domain|d1\nip_address|m2\n");

  // Reset marks the rows deleted and keeps them in the file; a new marker for
  // a reset type takes the place of the marked row.
  ASSERT_TRUE(s.ResetMarkers());
  markers = s.GetIndicatorMarkers();
  ASSERT_TRUE(markers);
  EXPECT_TRUE(markers->empty());
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM markers WHERE deleted_at IS NOT NULL"), "2\n");
  ASSERT_TRUE(s.UpdateMarker("domain", "d2"));
  markers = s.GetIndicatorMarkers();
  ASSERT_TRUE(markers);
  ASSERT_EQ(markers->size(), 1u);
  EXPECT_EQ((*markers)[0].LastMarker, "d2");
  // The query prints 1 for a live row. The new domain marker cleared that row's deleted_at, while
  // ip_address, which got no new marker, stays marked and prints 0.
  EXPECT_EQ(Sqlite(path, "SELECT indicator_type, deleted_at IS NULL FROM markers ORDER BY indicator_type"),
            "domain|1\nip_address|0\n");

  // One configuration hash at most, the last one set.
  ASSERT_TRUE(s.SetConfigHash("aaa"));
  ASSERT_TRUE(s.SetConfigHash("bbb"));
  // The fallback differs from an empty hash, so a failed read cannot pass for a store without one.
  EXPECT_EQ(s.GetConfigHash().value_or("?"), "bbb");
  EXPECT_EQ(Sqlite(path, "SELECT hash FROM config_hash"), "bbb\n");
  ASSERT_TRUE(s.SetConfigHash("bbb"));  // the same hash again
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM config_hash"), "1\n");
  ASSERT_TRUE(s.Close());

  // Unlike OpenIntelDB, this open expects its directory to exist, so a path below an absent one
  // must fail.
  auto nodir = OpenMarkersDB((tmp_ / "missing/dir/m.db").string());
  ASSERT_FALSE(nodir);
  EXPECT_THAT(nodir.error().Message(), HasSubstr("creating markers database: "));
}

TEST_F(StoreTest, IndicatorsNewestWinsWithinAndAcrossBatches) {
  const fs::path path = tmp_ / "state/deep/inst-crowdstrike-intel.db";  // the directory is created
  auto store = OpenIntelDB(path.string());
  ASSERT_TRUE(store) << store.error().Message();
  auto& s = **store;

  auto n = s.AddIntelIndicatorData({StoredInd("1.1.1.1", "cs", "old"), StoredInd("2.2.2.2", "cs", "two"),
                                    StoredInd("1.1.1.1", "cs", "newer in batch"),
                                    StoredInd("1.1.1.1", "other", "other source")});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Sqlite(path, "SELECT indicator, meta_source, meta_desc FROM indicators ORDER BY indicator, meta_source"),
            "1.1.1.1|cs|newer in batch\n1.1.1.1|other|other source\n2.2.2.2|cs|two\n");

  // A later batch replaces the stored row and counts it.
  n = s.AddIntelIndicatorData({StoredInd("2.2.2.2", "cs", "replaced")});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Sqlite(path, "SELECT meta_desc FROM indicators WHERE indicator = '2.2.2.2'"), "replaced\n");
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM indicators"), "3\n");

  // Within a batch a later modification date wins over a later place.
  IntelIndicator fresh = StoredInd("3.3.3.3", "cs", "modified later");
  fresh.ModifiedDate = std::chrono::system_clock::now();
  IntelIndicator stale = StoredInd("3.3.3.3", "cs", "modified earlier");
  stale.ModifiedDate = fresh.ModifiedDate - std::chrono::hours(1);
  // The newer one goes first on purpose of the check: if place alone decided, "modified earlier"
  // would be the row left in the file.
  ASSERT_TRUE(s.AddIntelIndicatorData({fresh, stale}));
  EXPECT_EQ(Sqlite(path, "SELECT meta_desc FROM indicators WHERE indicator = '3.3.3.3'"), "modified later\n");
  ASSERT_TRUE(s.Close());

  // Opening again keeps the rows and rewrites only the test_write row.
  const std::string before = Sqlite(path, "SELECT last_opened FROM test_write WHERE id = 1");
  auto again = OpenIntelDB(path.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM indicators"), "4\n");
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM test_write"), "1\n");
  // The two opens follow closely on each other, so this holds only while last_opened is stored
  // finely enough to tell them apart.
  EXPECT_NE(Sqlite(path, "SELECT last_opened FROM test_write WHERE id = 1"), before);
}

TEST_F(StoreTest, DeletesAndAgeCutoff) {
  const fs::path path = tmp_ / "intel.db";
  auto store = OpenIntelDB(path.string());
  ASSERT_TRUE(store);
  auto& s = **store;
  // The ages are picked around a 30-day limit: 1 and 2 days fall inside it, 31 days outside. The
  // OtherID values serve the delete by id at the end.
  IntelIndicator a = StoredInd("10.0.0.1", "cs", "recent", DaysAgo(1));
  a.OtherID = "id-a";
  IntelIndicator b = StoredInd("10.0.0.2", "cs", "old", DaysAgo(31));
  b.OtherID = "id-b";
  IntelIndicator c = StoredInd("evil.example", "cs", "domain", DaysAgo(2));
  c.OtherType = "domain";
  c.OtherID = "id-c";
  ASSERT_TRUE(s.AddIntelIndicatorData({a, b, c}));

  // Read: only rows published after the cutoff; do-notice from the type set.
  auto got = s.GetLocalIndicators(30, std::nullopt, {"domain"}, std::set<std::string>{"meta.do_notice", "meta.desc"},
                                  TimePoint{});
  ASSERT_TRUE(got) << got.error().Message();
  std::map<std::string, Row> by;
  for (const Row& r : got->second) by[r.at("indicator")] = r;
  // The row aged 31 days is left out although the reference passed is a default TimePoint. Counted
  // from the epoch, the cutoff would lie in 1969 and admit all three rows, so a default reference
  // has to mean the current time.
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by["10.0.0.1"].at("meta.do_notice"), "F");
  EXPECT_EQ(by["evil.example"].at("meta.do_notice"), "T");
  EXPECT_EQ(by["evil.example"].at("indicator_type"), "Intel::DOMAIN");

  // An indicator published exactly at the cutoff: neither read nor pruned.
  const auto ref = std::chrono::system_clock::now();
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>((ref - std::chrono::hours(24 * 10)).time_since_epoch()).count();
  ASSERT_TRUE(s.AddIntelIndicatorData({StoredInd("10.9.9.9", "cs", "edge", cutoff)}));
  got = s.GetLocalIndicators(10, std::nullopt, {}, std::nullopt, ref);
  ASSERT_TRUE(got);
  // The read takes dates strictly later than the cutoff, so a row dated exactly ten days before
  // ref must not appear.
  for (const Row& r : got->second) EXPECT_NE(r.at("indicator"), "10.9.9.9");

  auto pruned = s.DeleteIndicatorData("publish_date", 30);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(Sqlite(path, "SELECT indicator FROM indicators WHERE indicator = '10.0.0.2'"), "");
  // The column is matched against known names, so a text carrying a second statement is refused
  // with an error and the three remaining rows stay.
  auto unknown = s.DeleteIndicatorData("publish_date; DROP TABLE indicators", 30);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), HasSubstr("deleting records: unknown time column"));
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM indicators"), "3\n");

  // An empty list is a valid call that removes nothing.
  auto none = s.DeleteOtherIdIndicatorData({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  std::vector<std::string> many(1200, "id-none");
  many[700] = "id-a";
  many.push_back("id-c");
  auto removed = s.DeleteOtherIdIndicatorData(many);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(Sqlite(path, "SELECT indicator FROM indicators"), "10.9.9.9\n");
}

// The file's read hands the rows over one at a time; a refusal of the
// receiver (a failed write) ends the read with that error.
TEST_F(StoreTest, RowsHandedOverOneAtATime) {
  auto store = OpenIntelDB((tmp_ / "intel.db").string());
  ASSERT_TRUE(store);
  auto& s = **store;
  ASSERT_TRUE(s.AddIntelIndicatorData({StoredInd("10.0.0.1", "cs", "a"), StoredInd("10.0.0.2", "cs", "b"),
                                       StoredInd("10.0.0.3", "cs", "c")}));
  std::vector<std::string> seen;
  auto n = s.ForEachLocalIndicator(30, std::nullopt, {}, std::set<std::string>{"meta.desc"}, TimePoint{},
                                   [&](Row& row) {
                                     seen.push_back(row.at("indicator") + "/" + row.at("meta.desc"));
                                     return util::Ok();
                                   });
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  // ElementsAre checks the order too: the rows must arrive in the order of the batch.
  EXPECT_THAT(seen, ElementsAre("10.0.0.1/a", "10.0.0.2/b", "10.0.0.3/c"));

  int calls = 0;
  auto refused = s.ForEachLocalIndicator(30, std::nullopt, {}, std::nullopt, TimePoint{}, [&](Row&) -> util::Status {
    ++calls;
    return util::Fail("disk full");
  });
  ASSERT_FALSE(refused);
  // The text is compared whole, so a prefix added on the way out would fail here.
  EXPECT_EQ(refused.error().Message(), "disk full");
  // Three rows are stored, so a single call shows that the read stopped at the first refusal.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavrin::connectors::integrations
