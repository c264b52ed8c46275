/*
 * Checks the collection type lookups, the file name checks, the splitting of resource properties,
 * the merges into a configuration map, and the accessors of a sensor's file info. The merge tests
 * share a fixture: Seed puts entries into a fake store, Run merges them through it, and the
 * resulting map is compared whole, so an unexpected key or a dropped one fails too. Error tests
 * compare exact messages, which makes the wording part of what is tested.
 */
#include "pkg/zeek/collections.h"

#include <gtest/gtest.h>

#include "domain/fake/fake.h"
#include "domain/files.h"
#include "lib/sql/sql.h"
#include "pkg/zeek/fileinfo.h"
#include "testing/logcapture.h"

namespace tavrin::pkg::zeek {
namespace {

using Config = std::map<std::string, std::string>;

// The caller's transaction: the merge must read only through the merger,
// which the stand-in answers without touching it.
class UnusedTx : public sql::DBAccess {
 public:
  // Every query method fails, so a merge that read through the transaction itself would get an
  // error instead of data.
  util::Result<sql::ExecResult> ExecRC(std::string_view, const sql::Args&) override { return util::Fail("unused"); }
  util::Result<sql::Stmt> PrepareRC(std::string_view) override { return util::Fail("unused"); }
  util::Result<sql::Rows> QueryRC(std::string_view, const sql::Args&) override { return util::Fail("unused"); }
  sql::Row QueryRow(std::string_view, const sql::Args&) override { return sql::Row(util::Error("unused")); }
};

// Leaves the entry's ID alone; a test that needs it in a message sets it in the store after
// seeding. A nullopt file stands for an entry with no stored file.
domain::FileCollectionData Entry(std::string name, std::optional<int64_t> file) {
  domain::FileCollectionData d;
  d.Name = std::move(name);
  d.FileID = file;
  return d;
}

// The name is derived from the id, so id 8 appears in error messages as "c8 (8)".
domain::FileCollection Collection(int64_t id, std::string type) {
  domain::FileCollection c;
  c.ID = id;
  c.Name = "c" + std::to_string(id);
  c.Type = std::move(type);
  return c;
}

// GoogleTest builds a new fixture for each test, so seeded collections do not carry over and ids
// such as 1 can be reused.
class MergeTest : public ::testing::Test {
 protected:
  // A null collection stands for a policy that has none. The type is passed separately, since it
  // has to be known in that case too.
  util::Status Run(const domain::FileCollection* c, std::string type, Config& config) {
    return NewCollectionMerge(c, &tx, &store, std::move(type)).Merge(config);
  }
  // Replaces the whole entry list of that collection, so a second call with the same id starts
  // over, dropping also any entry ID set by hand.
  void Seed(int64_t collection, std::vector<domain::FileCollectionData> entries) {
    store.With([&](auto& s) { s.collection_data[collection] = std::move(entries); });
  }
  UnusedTx tx;
  domain::fake::FakeStore store;
};

// The last row, "input" in lower case, pins that types match with case and that an unknown type
// gets empty texts and the simple merge.
TEST(CollectionTypes, MapToTheirColumnStorePrefixAndMerge) {
  struct Case {
    std::string type, field, store, prefix;
    CollectionMergeType merge;
  } cases[] = {
      {"INPUT", "InputCollectionID", "input", "input-file-id.", CollectionMergeType::Dynamic},
      {"INTEL", "IntelCollectionID", "intel", "intel-file-id", CollectionMergeType::Simple},
      {"RESOURCE", "ResourceCollectionID", "resource", "resource-file-id.", CollectionMergeType::Service},
      {"CA_BUNDLES", "CABundleCollectionID", "ca-bundles", "ca-bundle-file-id.", CollectionMergeType::Dynamic},
      {"input", "", "", "", CollectionMergeType::Simple},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    EXPECT_EQ(ToPolicyField(tc.type), tc.field);
    EXPECT_EQ(ToStoreName(tc.type), tc.store);
    EXPECT_EQ(ToPropPrefix(tc.type), tc.prefix);
    EXPECT_EQ(ToMergeType(tc.type), tc.merge);
  }
  // These helpers build their keys from their own literals, so the checks guard against their
  // drifting from the prefixes in the type table.
  EXPECT_EQ(CABundlePropKey("corp"), "ca-bundle-file-id.corp");
  EXPECT_EQ(InputPropKey("my-list.txt"), "input-file-id.my-list.txt");
  EXPECT_EQ(IntelPropKey(), "intel-file-id");
}

TEST(CollectionNames, FileNameChecks) {
  struct Case {
    std::string name;
    // Chooses the validator: true for input file names, false for CA bundle names.
    bool input;
    std::string error;  // empty: valid
  } cases[] = {
      {"my-list.txt", true, ""},
      {"a:b+c~d_e-1.tsv", true, ""},
      {".hidden", true, "input file name '.hidden' contains invalid characters"},
      {"a/b", true, "input file name 'a/b' contains invalid characters"},
      {"", true, "input file name '' contains invalid characters"},
      {"vornik.txt", true, "managing the 'vornik.txt' file via the input framework API is not allowed"},
      {"zpcap.rules", true, "managing the 'zpcap.rules' file via the input framework API is not allowed"},
      {"ZPCAP.rules", true, ""},
      {"corp_CA-2", false, ""},
      {"corp.pem", false, "the CA bundle name must consist of just letters, digits, underscores and hyphens"},
      {"", false, "the CA bundle name must consist of just letters, digits, underscores and hyphens"},
  };
  // The two reserved names fail with their own message, while "ZPCAP.rules" passes because that
  // comparison respects case. A dot is fine inside an input name but not in a bundle name.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.input ? ValidateInputFileName(tc.name) : ValidateCABundleName(tc.name);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), tc.error);
    }
  }
}

// Only the first dot after the prefix separates, so "hosts_data.tsv" keeps its own dot. An empty
// service is an error whether nothing or a dot follows the prefix; an empty file name is not.
TEST(CollectionNames, ResourcePropertiesSplitAgain) {
  struct Case {
    std::string prop, service, file, error;
  } cases[] = {
      {"resource-file-id.S.hosts_data.tsv", "S", "hosts_data.tsv", ""},
      {"resource-file-id.S", "S", "", ""},
      {"resource-file-id.", "", "", "missing service name in resource property: resource-file-id."},
      {"resource-file-id..x", "", "", "missing service name in resource property: resource-file-id..x"},
      {"input-file-id.a", "", "", "invalid resource property name: input-file-id.a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prop);
    auto got = ResourceExtractServiceAndFilename(tc.prop);
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(std::get<0>(*got), tc.service);
      EXPECT_EQ(std::get<1>(*got), tc.file);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.error);
    }
  }
}

TEST_F(MergeTest, WithoutACollectionOnlyResourcePropertiesAreCleared) {
  // One property of each type plus an unrelated one, to show that a merge leaves foreign keys
  // alone.
  const Config before{{"input-file-id.a", "5"},
                      {"intel-file-id", "6"},
                      {"ca-bundle-file-id.x", "7"},
                      {"resource-file-id.S.f", "8"},
                      {"other", "9"}};
  for (std::string type : {"INPUT", "INTEL", "CA_BUNDLES", "RESOURCE"}) {
    SCOPED_TRACE(type);
    // A fresh copy for each type, so that one merge cannot hide the effect of another.
    Config c = before;
    ASSERT_TRUE(Run(nullptr, type, c));
    Config want = before;
    // The key stays and just its value is emptied; the other three types return before clearing.
    if (type == "RESOURCE") want["resource-file-id.S.f"] = "";
    EXPECT_EQ(c, want);
  }
}

TEST_F(MergeTest, DynamicMerge) {
  // Entry "b" has no file and must still produce a key, with an empty value.
  Seed(1, {Entry("b", std::nullopt), Entry("a", 5)});
  Seed(2, {});
  auto with = Collection(1, "INPUT");
  auto empty = Collection(2, "INPUT");
  // "old" is not in the collection, so it is emptied rather than removed; the intel property lies
  // outside the input prefix and keeps "4".
  Config c{{"input-file-id.old", "3"}, {"intel-file-id", "4"}};
  ASSERT_TRUE(Run(&with, "INPUT", c));
  EXPECT_EQ(
      c,
      (Config{{"input-file-id.a", "5"}, {"input-file-id.b", ""}, {"input-file-id.old", ""}, {"intel-file-id", "4"}}));

  // A collection with an empty list still clears, unlike a missing collection, which would leave
  // "3" in place.
  Config e{{"input-file-id.old", "3"}};
  ASSERT_TRUE(Run(&empty, "INPUT", e));
  EXPECT_EQ(e, (Config{{"input-file-id.old", ""}}));

  Seed(3, {Entry("corp", 11)});
  auto bundles = Collection(3, "CA_BUNDLES");
  // Starting from an empty map shows that the merge adds keys and does not just update existing
  // ones.
  Config b;
  ASSERT_TRUE(Run(&bundles, "CA_BUNDLES", b));
  EXPECT_EQ(b, (Config{{"ca-bundle-file-id.corp", "11"}}));
}

TEST_F(MergeTest, SimpleMergeKeepsTheLastEntryAndWarns) {
  // Must exist before the merge runs in order to catch its warning.
  testing::LogCapture logs;
  Seed(1, {Entry("one", 5), Entry("two", 9)});
  auto intel = Collection(1, "INTEL");
  Config c{{"intel-file-id", "1"}};
  ASSERT_TRUE(Run(&intel, "INTEL", c));
  EXPECT_EQ(c, (Config{{"intel-file-id", "9"}}));
  // Exactly one warning for two entries: the first brings the count to 1, which is silent, and the
  // second to 2, which also reports its value 9.
  EXPECT_EQ(logs.Matching("multiple file collection data with the same name intel-file-id detected - value: 9 count: 2")
                .size(),
            1u);
}

TEST_F(MergeTest, ServiceMergeNamesTheServiceOfEachSource) {
  Seed(1, {Entry("hosts_data.tsv", 21)});
  // The link from entry to service goes by name: collection 1 lists source 40, whose name equals
  // the entry's and whose metadata names service "S".
  store.With([](auto& s) {
    domain::FileSource src;
    src.ID = 40;
    src.Name = "hosts_data.tsv";
    src.Metadata = *vxjson::Parse(R"({"service":"S"})");
    s.sources[40] = src;
    s.collection_sources[1] = {40};
  });
  auto res = Collection(1, "RESOURCE");
  Config c{{"resource-file-id.old.f", "2"}};
  ASSERT_TRUE(Run(&res, "RESOURCE", c));
  // File 21 lands under service and file name, while the stale property of service "old" is
  // emptied by the clearing that comes first.
  EXPECT_EQ(c, (Config{{"resource-file-id.S.hosts_data.tsv", "21"}, {"resource-file-id.old.f", ""}}));
  // The written key splits back into the same service and file name, dots included.
  auto split = ResourceExtractServiceAndFilename("resource-file-id.S.hosts_data.tsv");
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (std::tuple<std::string, std::string>{"S", "hosts_data.tsv"}));
}

TEST_F(MergeTest, ServiceMergeFailures) {
  auto res = Collection(1, "RESOURCE");
  // A source without metadata fails the whole merge.
  Seed(1, {Entry("a.tsv", 1)});
  // Metadata is left unset, which the merge sees as JSON null and reports with this message rather
  // than the one for a non-object.
  store.With([](auto& s) {
    domain::FileSource src;
    src.ID = 40;
    src.Name = "a.tsv";
    s.sources[40] = src;
    s.collection_sources[1] = {40};
  });
  Config c;
  auto st = Run(&res, "RESOURCE", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected end of JSON input");

  // An entry whose source is gone: the entries before it stay written.
  store.With([](auto& s) { s.sources[40].Metadata = *vxjson::Parse(R"({"service":"S"})"); });
  Seed(1, {Entry("a.tsv", 1), Entry("b.tsv", 2)});
  // Gives the second entry, "b.tsv", an ID that can be recognised in the error message; it must
  // follow Seed, which replaces the list.
  store.With([](auto& s) { s.collection_data[1][1].ID = 77; });
  Config d;
  st = Run(&res, "RESOURCE", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to find resource service for b.tsv (77)");
  // "a.tsv" was written before the lookup of "b.tsv" failed, and nothing rolls it back.
  EXPECT_EQ(d, (Config{{"resource-file-id.S.a.tsv", "1"}}));
}

// Fails both reads with the same text, so a test can tell the merge's own wrapping from the
// underlying error.
class FailingMerger : public domain::CollectionMerger {
 public:
  util::Result<std::vector<domain::FileCollectionData>> GetFileCollectionDataByCollectionIDWithTx(sql::DBAccess&,
                                                                                                  int64_t) override {
    return util::Fail("database is locked");
  }
  util::Result<std::vector<domain::FileSource>> GetFileCollectionSourcesWithTX(sql::DBAccess&, int64_t) override {
    return util::Fail("database is locked");
  }
};

TEST_F(MergeTest, ReadErrorsNameTheCollection) {
  FailingMerger failing;
  auto input = Collection(8, "INPUT");
  Config c{{"input-file-id.a", "1"}};
  // Built directly because Run always passes the fixture's store as the merger.
  auto st = NewCollectionMerge(&input, &tx, &failing, "INPUT").Merge(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to get file collection data for c8 (8): database is locked");
  // The entries are read before anything is cleared, so this failure leaves the old value.
  EXPECT_EQ(c, (Config{{"input-file-id.a", "1"}}));
}

TEST(SensorFileInfo, SettersAndGetters) {
  // A null info reads like one with nothing set: zero, no time, or a pair whose flag is false.
  EXPECT_EQ(GetFileID(nullptr), 0);
  EXPECT_EQ(GetLoadedVia(nullptr), 0);
  EXPECT_FALSE(GetDeployedAt(nullptr));
  EXPECT_EQ(GetRulesLoaded(nullptr), (std::pair<int64_t, bool>{0, false}));

  domain::SensorFileInfo info;
  SetFileID(info, 12);
  SetLoadedVia(info, 2);
  SetRulesLoaded(info, 300);
  SetRulesFailed(info, 4);
  EXPECT_EQ(GetFileID(&info), 12);
  EXPECT_EQ(GetLoadedVia(&info), 2);
  EXPECT_EQ(GetRulesLoaded(&info), (std::pair<int64_t, bool>{300, true}));
  EXPECT_EQ(GetRulesFailed(&info), (std::pair<int64_t, bool>{4, true}));
  // Unsetting must bring back the same answers as a null info, including the false flag that tells
  // an unset count from a count of zero.
  UnsetRulesFailed(info);
  UnsetFileID(info);
  UnsetLoadedVia(info);
  EXPECT_EQ(GetRulesFailed(&info), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(GetFileID(&info), 0);
  EXPECT_EQ(GetLoadedVia(&info), 0);

  using namespace std::chrono;
  auto noon = util::TimePoint(seconds(1'700'000'000));
  // Times are expected back rounded to the nearest whole second, halves away from zero: 500 ms
  // past goes up, 499 ms goes down, and 10.5 seconds before the epoch becomes 11 before it.
  struct Case {
    util::TimePoint at, want;
  } cases[] = {{noon + milliseconds(500), noon + seconds(1)},
               {noon + milliseconds(499), noon},
               {util::TimePoint(-seconds(10) - milliseconds(500)), util::TimePoint(-seconds(11))}};
  for (const auto& tc : cases) {
    SetDeployedAt(info, tc.at);
    EXPECT_EQ(GetDeployedAt(&info), tc.want);
  }
  UnsetDeployedAt(info);
  EXPECT_FALSE(GetDeployedAt(&info));
}

}  // namespace
}  // namespace tavrin::pkg::zeek
