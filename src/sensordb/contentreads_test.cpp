/*
 * Checks the content reads against a fresh store seeded with plain SQL: one file source by ID, and
 * the reference lists of a Suricata policy, a YARA rule set and a file collection. The three list
 * readers share one signature, so a table of cases runs them through a helper that flattens a
 * list, or its failure, into strings. Lists are compared element by element, so order and repeats
 * count as much as content. The seed rows therefore go in by an order that tells link order apart
 * from ID order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::contentreads_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Reader = util::Result<std::vector<domain::ResourceTypeID>> (*)(sql::DBAccess&, const std::string&);

class ContentReadsTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    // Files 1 to 9 in the first store.
    for (int i = 1; i <= 9; ++i)
      Exec("INSERT INTO File (ID, StoreID, Name, Desc) VALUES (?, 1, ?, '')", {i, "f" + std::to_string(i)});
  }
  // "type:id" of each reference, or the failure.
  std::vector<std::string> Refs(Reader reader, int64_t id) {
    auto refs = reader(*db_, std::to_string(id));
    // A failure becomes a single "error: " element, so the list matchers can check it and an
    // unexpected one shows its message in place of the references.
    if (!refs) return {"error: " + refs.error().Message()};
    std::vector<std::string> out;
    for (const auto& r : *refs) out.push_back(r.ResourceType + ":" + r.ResourceID);
    return out;
  }
};

TEST_F(ContentReadsTest, FileSourceWithItsTenant) {
  Exec("INSERT INTO Connectors (ID, AppConnectorID, Name) VALUES (4, 'tor-v1', 'tor')");
  Exec(
      "INSERT INTO FileSource (ID, Alias, Name, Description, Enabled, Type, ConnectorID, Interval, FileID, Metadata, "
      "CreatedBy, UpdatedBy) VALUES (7, 'tor', 'tor.dat', NULL, 1, 'intel', 4, 60, 3, '{\"numberOfIndicators\":12}', "
      "'alice', 'bob')");
  // Source 8 leaves out the connector, the file and the metadata, to show that these read back as
  // unset and not as zero.
  Exec("INSERT INTO FileSource (ID, Alias, Name, Type, CreatedBy, UpdatedBy) VALUES (8, 'up', 'up.dat', 'input', 'a', "
       "'a')");
  Exec("INSERT INTO FileSource (ID, Alias, Name, Type, CreatedBy, UpdatedBy) VALUES (9, 'lost', 'l', 'input', 'a', "
       "'a')");
  // The read joins on the ID cast to text, hence the quoted IDs. An empty tenant is still a row,
  // so source 8 is found; source 9 gets no row.
  Exec("INSERT INTO ResourceTenant VALUES ('file_source', '7', 'acme'), ('file_source', '8', '')");

  auto s = getFileSource(*db_, 7);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, 7);
  EXPECT_EQ(s->Alias, "tor");
  EXPECT_EQ(s->Name, "tor.dat");
  EXPECT_EQ(s->Description, "") << "a NULL description reads as empty";
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->Type, "intel");
  EXPECT_EQ(s->ConnectorID, 4);
  EXPECT_EQ(s->Interval, 60);
  EXPECT_EQ(s->FileID, 3);
  // The encoder ends its text with a newline, so the expected text has one too.
  EXPECT_EQ(vxjson::MustEncode(s->Metadata), "{\"numberOfIndicators\":12}\n");
  EXPECT_EQ(s->TenantID, "acme");
  EXPECT_EQ(s->CreatedBy, "alice");
  EXPECT_EQ(s->UpdatedBy, "bob");
  EXPECT_GT(s->CreatedAt.time_since_epoch().count(), 0);

  auto upload = getFileSource(*db_, 8);
  ASSERT_TRUE(upload) << upload.error().Message();
  EXPECT_EQ(upload->ConnectorID, std::nullopt);
  EXPECT_EQ(upload->FileID, std::nullopt);
  EXPECT_TRUE(upload->Metadata.IsNull());
  EXPECT_EQ(upload->TenantID, "") << "the single-organisation tenant";

  // The inner join drops source 9 for want of a tenant row, so it ends in the same "not found" as
  // 99, which has no row in either table.
  for (int64_t id : {9, 99}) {  // no tenant row; no row at all
    auto missing = getFileSource(*db_, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().Message(), "not found") << id;
  }

  // The row is still found but its metadata no longer parses. That must come back as a read
  // failure naming the ID, since "not found" would hide a damaged row.
  Exec("UPDATE FileSource SET Metadata = '{broken' WHERE ID = 8");
  auto broken = getFileSource(*db_, 8);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("querying file source 8: "));
  EXPECT_FALSE(broken.error().Is(domain::ErrNotFound));
}

TEST_F(ContentReadsTest, WhatContentRefersTo) {
  // A Suricata policy with all five files, two file sources, a URL source
  // and modifier files with and without a file.
  Exec(
      "INSERT INTO SuricataPolicies (ID, Name, ClassificationFileID, ConfigFileID, ReferenceFileID, RulesFileID, "
      "ThresholdFileID) VALUES (1, 'all', 1, 2, 4, 5, 3), (2, 'bare', NULL, NULL, NULL, NULL, NULL)");
  // Of these rows only files 6 and 8 are listed: 7 belongs to a "url" source, and the NULL file
  // scans to an empty optional that adds nothing.
  Exec(
      "INSERT INTO SuricataSources (SuricataPolicyID, FileID, Name, EntityType, URL) VALUES (1, 6, 'a', 'file', 'u'), "
      "(1, 7, 'b', 'url', 'u'), (1, 8, 'c', 'file', 'u'), (1, NULL, 'd', 'file', 'u')");
  // File ID 0 stands for no file here, and the query's FileID>0 leaves it out.
  Exec(
      "INSERT INTO SuricataModifierFiles (SuricataPolicyID, FileID, Name, URL, Status) VALUES (1, 9, 'm', 'u', 'ok'), "
      "(1, 0, 'n', 'u', 'ok')");
  // A rule set with two sources (one without a file) and one without links.
  Exec("INSERT INTO YaraSource (ID, Name, FileID, CreatedBy, UpdatedBy) VALUES (1, 'y1', 6, 'u', 'u'), "
       "(2, 'y2', NULL, 'u', 'u')");
  Exec("INSERT INTO YaraRuleset (ID, Name, FileID, UpdatedBy) VALUES (1, 'r1', 9, 'u'), (2, 'r2', 9, 'u')");
  // Source 2 is linked before source 1, so the expected "yara:2", "yara:1" holds only when the
  // list follows the links' IDs and not the sources'.
  Exec("INSERT INTO YaraRuleset_YaraSource (YaraRulesetID, YaraSourceID) VALUES (1, 2), (1, 1)");
  // A collection whose two sources share a file, one with a connector.
  Exec("INSERT INTO Connectors (ID, AppConnectorID, Name) VALUES (4, 'k', 'c')");
  Exec(
      "INSERT INTO FileSource (ID, Alias, Name, Type, ConnectorID, FileID, CreatedBy, UpdatedBy) VALUES "
      "(1, 'a', 'n', 'intel', 4, 5, 'u', 'u'), (2, 'b', 'n', 'intel', NULL, 5, 'u', 'u'), "
      "(3, 'c', 'n', 'intel', NULL, NULL, 'u', 'u')");
  Exec("INSERT INTO FileCollection (ID, Name, Type, UpdatedBy) VALUES (1, 'c1', 'INTEL', 'u'), (2, 'c2', 'INTEL', 'u')");
  Exec("INSERT INTO FileCollection_FileSource (FileCollectionID, FileSourceID) VALUES (1, 2), (1, 1), (1, 3)");

  struct Case {
    std::string name;
    Reader reader;
    int64_t id;
    std::vector<std::string> want;
  };
  // The policy's threshold file (3) comes before its reference file (4), because the reader
  // appends in the order of its SELECT.
  const std::vector<Case> cases = {
      {"Suricata files: classification, YAML, threshold, reference, rules, file sources, modifier files",
       getSuricataPolicyInternalResources,
       1,
       {"file:1", "file:2", "file:3", "file:4", "file:5", "file:6", "file:8", "file:9"}},
      {"a Suricata policy without files", getSuricataPolicyInternalResources, 2, {}},
      {"a Suricata policy that does not exist", getSuricataPolicyInternalResources, 42, {}},
      {"the archive once, then each source with its file",
       getYaraRulesetInternalResources,
       1,
       {"file:9", "yara:2", "yara:1", "file:6"}},
      {"a rule set without links still lists its archive", getYaraRulesetInternalResources, 2, {"file:9"}},
      {"a rule set that does not exist", getYaraRulesetInternalResources, 42, {}},
      {"each source with its file and connector, repeats kept",
       getFileCollectionInternalSources,
       1,
       {"file_source:2", "file:5", "file_source:1", "file:5", "connector:4", "file_source:3"}},
      {"an empty collection", getFileCollectionInternalSources, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Refs(c.reader, c.id), ElementsAreArray(c.want));
  }
}

// A row that cannot be read fails the list: skipped, its file would be
// missing from the tenancy check.
TEST_F(ContentReadsTest, AnUnreadableRowFailsTheList) {
  Exec("INSERT INTO SuricataPolicies (ID, Name) VALUES (1, 'sp')");
  // SQLite keeps the text 'x' even in an integer column, so the insert succeeds and the failure
  // comes only when the reader scans the value into an integer.
  Exec("INSERT INTO SuricataSources (SuricataPolicyID, FileID, Name, EntityType, URL) VALUES (1, 'x', 'a', 'file', 'u')");
  EXPECT_THAT(Refs(getSuricataPolicyInternalResources, 1),
              ElementsAre(HasSubstr("error: querying getSuricataPolicyInternalResources ID 1 failed => ")));
}

}  // namespace
}  // namespace tavrin::sensordb::contentreads_test
