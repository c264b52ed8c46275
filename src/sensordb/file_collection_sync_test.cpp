/*
 * Drives the sync of file collections through the store and checks what each collection then
 * delivers. Tests create sources, link them to a collection, which already runs a sync, and
 * compare the delivered entries, the stored files behind them and the indicator count. One
 * eligible source must hand over its own file, while several must give a new merged one. Failed
 * merges must leave entries, links and the work directory as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "domain/errors.h"
#include "sensordb/filesources.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"

namespace tavrin::sensordb {
namespace file_collection_sync_test {  // named: the test sources share unity batches

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The two feeds order their columns differently and each has a column the other lacks, so a merge
// has to match columns by header name. The comment line here and the blank line in the other feed
// are not rows: merged, the two give 2 + 2 = 4 indicators.
constexpr std::string_view kIntelA =
    "#fields\tindicator\tindicator_type\tmeta.source\n"
    "1.2.3.4\tIntel::ADDR\tfeed-a\n"
    "# a comment\n"
    "evil.example\tIntel::DOMAIN\tfeed-a\n";
constexpr std::string_view kIntelB =
    "#fields\tmeta.desc\tindicator\tindicator_type\n"
    "bad actor\t5.6.7.8\tIntel::ADDR\n"
    "\n"
    "another\tbad.example\tIntel::DOMAIN\n";

class CollectionSyncTest : public testsupport::FileContentStoreTest {
 protected:
  // What is left of the merges' work directory.
  std::vector<std::string> MergeLeftovers() {
    std::vector<std::string> out;
    // The error code keeps a missing directory from throwing: the loop then sees no entries. The
    // directory is first made by a TSV merge, so it need not exist.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp", ec)) out.push_back(e.path().filename().string());
    return out;
  }
  // Follows a delivered entry to its stored file. The expectations do not end the function, so the
  // guard after them is what prevents reading an empty optional; the caller then gets a default
  // file.
  domain::FileMgrFile FileOf(int64_t collection, const std::string& name) {
    auto e = db_->GetFileCollectionDataByName(collection, name);
    EXPECT_TRUE(e && *e && (*e)->FileID) << name;
    if (!e || !*e || !(*e)->FileID) return {};
    auto f = db_->GetFileInfo(*(*e)->FileID);
    EXPECT_TRUE(f) << f.error().Message();
    return f.value_or(domain::FileMgrFile{});
  }
};

TEST_F(CollectionSyncTest, CountingIndicators) {
  // The count is the number of lines less one for the header, and never below 0. Comments and
  // blank lines count too: header, note and two rows are 4 lines, giving 3. The longest-line case
  // holds 2 + 65535 + 1 bytes, more than one 65536-byte read, so the line length must carry over
  // between reads.
  struct Case {
    std::string name, content;
    int64_t want;
  } cases[] = {
      {"empty", "", 0},
      {"only a header", "#fields\tindicator\n", 0},
      {"a header, a comment and two rows", "#fields\tindicator\n# note\n1.1.1.1\n2.2.2.2\n", 3},
      {"no line end at the end", "#fields\tindicator\n1.1.1.1\n2.2.2.2", 2},
      {"carriage returns", "#fields\tindicator\r\n1.1.1.1\r\n\r\n", 2},
      {"a line of the longest length", "h\n" + std::string(65535, 'x') + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.Write("count.dat", c.content);
    auto n = countIntelIndicatorsInFile(path.string());
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want);
  }
  // One byte more than the longest allowed line is an error, not a shorter count, and so is a file
  // that cannot be opened.
  EXPECT_FALSE(countIntelIndicatorsInFile(dir_.Write("long.dat", "h\n" + std::string(65536, 'x') + "\n").string()));
  EXPECT_FALSE(countIntelIndicatorsInFile((dir_ / "missing.dat").string()));
}

TEST_F(CollectionSyncTest, AnIntelCollectionDeliversOneFileWithItsCount) {
  const std::string three = "#fields\tindicator\n1.1.1.1\n2.2.2.2\n3.3.3.3\n";
  // In the delivered texts "-" stands for an entry without a file. A collection with no sources
  // delivers nothing, but one whose sources are all disabled or without a file still delivers its
  // entry.
  struct Case {
    std::string name;
    std::vector<testsupport::FileContentStoreTest::SourceSpec> sources;
    std::vector<std::string> delivered;
    std::string metadata;
  } cases[] = {
      {"no sources", {}, {}, ""},
      {"no eligible source",
       {{.alias = "off", .name = "a.dat", .type = "intel", .bytes = three, .enabled = false},
        {.alias = "empty", .name = "b.dat", .type = "intel"}},
       {"bro_intel.dat=-"},
       ""},
      {"one eligible source",
       {{.alias = "one", .name = "a.dat", .type = "intel", .bytes = three}},
       {"bro_intel.dat=" + three},
       R"({"numberOfIndicators":3})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t collection = Collection("intel" + std::to_string(n++), "INTEL");
    // A stale count and entry from before go with the sync.
    Exec("UPDATE FileCollection SET Metadata = '{\"numberOfIndicators\":9}' WHERE ID = ?", {collection});
    domain::FileCollectionData stale;
    stale.FileCollectionID = collection;
    stale.Name = "stale.dat";
    stale.CreatedBy = "old";
    ASSERT_TRUE(db_->AddFileCollectionData(stale));
    domain::IDList ids;
    for (auto spec : c.sources) {
      // The cases share one store, so the running number keeps the aliases of one case apart from
      // those of the next.
      spec.alias += std::to_string(n);
      ids.push_back(Source(spec));
    }
    if (!ids.empty()) Link(collection, ids);
    // Linking has already synced the cases that have sources; this call covers the one without,
    // and its user name shows below that this sync wrote the collection.
    ASSERT_TRUE(db_->SyncCollection(collection, "syncer"));
    EXPECT_THAT(Delivered(collection), ::testing::ElementsAreArray(c.delivered));
    EXPECT_EQ(Metadata(collection), c.metadata);
    EXPECT_EQ(StoredCollection(collection).UpdatedBy, "syncer");
  }
  // The one eligible source's own file, no copy.
  const int64_t intel = Collection("own", "INTEL");
  const int64_t one = Source({.alias = "own", .name = "a.dat", .type = "intel", .bytes = three});
  Link(intel, {one});
  EXPECT_EQ(FileOf(intel, "bro_intel.dat").ID, *Stored(one).FileID);
}

TEST_F(CollectionSyncTest, TwoIntelSourcesGiveAMergedFile) {
  const int64_t intel = Collection("intel", "INTEL", "acme");
  const int64_t a =
      Source({.alias = "a", .name = "first.dat", .type = "intel", .bytes = std::string(kIntelA), .tenant = "acme"});
  const int64_t b =
      Source({.alias = "b", .name = "second.dat", .type = "intel", .bytes = std::string(kIntelB), .tenant = "acme"});
  Link(intel, {a, b}, "merger");

  const domain::FileMgrFile merged = FileOf(intel, "bro_intel.dat");
  // The name comes from the first source, the creator from the user who linked, the tenant from
  // the collection, and the store from the collection's type.
  EXPECT_EQ(Bytes(merged.ID), testing::ReadFile(testing::SourceDir() / "src/sensordb/testdata/merged-intel.tsv"));
  EXPECT_EQ(merged.Name, "first.dat");
  EXPECT_EQ(merged.Desc, util::Sprintf("merged file for collection %d", intel));
  EXPECT_EQ(merged.CreatedBy, "merger");
  EXPECT_EQ(merged.TenantID, "acme");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM File f JOIN FileStore s ON s.ID = f.StoreID WHERE f.ID = ? AND s.Name = "
                  "'intel'",
                  {merged.ID}),
            1);
  EXPECT_EQ(Metadata(intel), R"({"numberOfIndicators":4})");
  struct stat st {};
  ASSERT_EQ(::stat((ContentDir() / merged.Hash).c_str(), &st), 0);
  // The merge narrows the mode of its output before moving it into the content directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(MergeLeftovers(), IsEmpty());
}

TEST_F(CollectionSyncTest, SourcesOfOneNameMergeOthersStayTheirOwn) {
  const int64_t input = Collection("input", "INPUT");
  const int64_t a = Source({.alias = "a", .name = "x.dat", .bytes = "#fields\tk\tv\na\t1\n"});
  const int64_t b = Source({.alias = "b", .name = "x.dat", .bytes = "#fields\tk\tw\nb\t2\n"});
  const int64_t same1 = Source({.alias = "s1", .name = "same.dat", .bytes = "#fields\tk\nsame\n"});
  const int64_t same2 = Source({.alias = "s2", .name = "same.dat", .bytes = "#fields\tk\nsame\n"});
  const int64_t alone = Source({.alias = "alone", .name = "alone.dat", .bytes = "alone"});
  Link(input, {a, b, same1, same2, alone});
  // Entries come in name order. A column that a source lacks is filled with "-", and merged TSV
  // text ends without a line end although each source had one.
  EXPECT_THAT(Delivered(input),
              ElementsAre("alone.dat=alone", "same.dat=#fields\tk\nsame", "x.dat=#fields\tk\tv\tw\na\t1\t-\nb\t-\t2"));
  // Identical contents still give a merged file, of one of them.
  const domain::FileMgrFile same = FileOf(input, "same.dat");
  // Duplicates are dropped inside the merge, after the two eligible sources have already sent the
  // sync down the merge path, so a new file record is made even for one distinct content.
  EXPECT_NE(same.ID, *Stored(same1).FileID);
  EXPECT_EQ(same.Desc, util::Sprintf("merged file for collection %d", input));
  EXPECT_EQ(FileOf(input, "alone.dat").ID, *Stored(alone).FileID);
}

TEST_F(CollectionSyncTest, CertificateBundlesAreJoinedLineByLine) {
  const int64_t bundles = Collection("bundles", "CA_BUNDLES");
  // The first bundle has no final line end, so the join must add one before the second; the second
  // ends in its own and gets no other.
  const std::string first = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
  const std::string second = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";
  const int64_t a = Source({.alias = "a", .name = "corp", .type = "ca-bundles", .bytes = first});
  const int64_t b = Source({.alias = "b", .name = "corp", .type = "ca-bundles", .bytes = second});
  Link(bundles, {a, b});
  EXPECT_THAT(Delivered(bundles), ElementsAre("corp=" + first + "\n" + second));
  const domain::FileMgrFile merged = FileOf(bundles, "corp");
  EXPECT_EQ(merged.Desc, util::Sprintf("merged file for collection %d", bundles));
  struct stat st {};
  ASSERT_EQ(::stat((ContentDir() / merged.Hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CollectionSyncTest, AFailedMergeChangesNothingAndLeavesNoWorkDirectory) {
  const int64_t input = Collection("input", "INPUT");
  const int64_t good = Source({.alias = "good", .name = "x.dat", .bytes = "#fields\tk\ngood\n"});
  // A single source is delivered as it stands and never parsed, so only linking the second one
  // starts a merge.
  Link(input, {good});
  const int64_t bad = Source({.alias = "bad", .name = "x.dat", .bytes = "no header\n"});
  auto st = db_->AssociateFileCollectionToFileSources(input, "linker", {bad});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr(util::Sprintf("merging file sources for collection %d: merging files: ", input)));
  // The sync deletes the old entry before it merges, so the entry survives only because the whole
  // transaction is rolled back, the new link with it.
  EXPECT_THAT(Delivered(input), ElementsAre("x.dat=#fields\tk\ngood\n"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection_FileSource WHERE FileSourceID = ?", {bad}), 0);
  EXPECT_THAT(MergeLeftovers(), IsEmpty());

  // Resource files are never merged: a second eligible source of one name
  // is refused and the collection stays as it was.
  const int64_t resources = Collection("resources", "RESOURCE");
  const int64_t r1 = Source({.alias = "r1", .name = "r.csv", .type = "resource", .bytes = "1"});
  const int64_t r2 = Source({.alias = "r2", .name = "r.csv", .type = "resource", .bytes = "2"});
  // One resource source alone works because the collection type is checked only when a merge is
  // needed.
  Link(resources, {r1});
  auto refused = db_->AssociateFileCollectionToFileSources(resources, "linker", {r2});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("unsupported collection type \"RESOURCE\" for merging"));
  EXPECT_THAT(Delivered(resources), ElementsAre("r.csv=1"));
}

TEST_F(CollectionSyncTest, SyncCollectionRebuildsEachName) {
  const int64_t input = Collection("input", "INPUT");
  const int64_t a = Source({.alias = "a", .name = "a.dat", .bytes = "a"});
  Link(input, {a});
  domain::FileCollectionData orphan;
  orphan.FileCollectionID = input;
  orphan.Name = "orphan.dat";
  orphan.CreatedBy = "old";
  ASSERT_TRUE(db_->AddFileCollectionData(orphan));
  // Empties the entry's file behind the store's back, so the delivered bytes below can only come
  // from a rebuild.
  Exec("UPDATE FileCollectionData SET FileID = NULL WHERE Name = 'a.dat'");
  ASSERT_TRUE(db_->SyncCollection(input, "syncer"));
  // Each name of a source is rebuilt; an entry no source names stays.
  EXPECT_THAT(Delivered(input), ElementsAre("a.dat=a", "orphan.dat=-"));

  auto missing = db_->SyncCollection(999, "syncer");
  ASSERT_FALSE(missing);
  // The message gains a prefix, yet the wrapped domain error can still be found.
  EXPECT_EQ(missing.error().Message(), "getting file collection 999: not found");
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

}  // namespace file_collection_sync_test
}  // namespace tavrin::sensordb
