/*
 * Runs the file source operations of SensorDB against a real store and checks both what a call
 * returns and what it leaves behind. The fixture's helpers create sources, collections and links,
 * and read back stored rows, tenants and the files a collection delivers, written as
 * "name=content". Most refusals are followed by a look at the tables, because several rules are
 * checked only after rows have been written and depend on the rollback. Counts are taken over
 * whole tables, so each test relies on starting without sources or collections of its own kind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"

namespace tavrin::sensordb {
namespace file_sources_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Begins the content of the sources that share a name within a collection in the rename and delete
// tests. The expected entries there show it once, ahead of the one row that remains.
constexpr std::string_view kHeader = "#fields\tkey\tvalue\n";

// Adds nothing to the base fixture and serves to give these tests their own suite name. GoogleTest
// builds a new fixture object for each test.
class FileSourceTest : public testsupport::FileContentStoreTest {};

// One alias that is taken and three empty fields, each refused by the insert itself, as the common
// message prefix shows.
TEST_F(FileSourceTest, AddRefusesTakenOrEmptyHandles) {
  Source({.alias = "taken", .name = "a.dat"});
  struct Case {
    std::string alias, name, type;
  } cases[] = {
      {"taken", "other.dat", "intel"},  // an alias is taken whatever the name and type
      {"", "a.dat", "input"},
      {"fresh", "", "input"},
      {"fresh", "a.dat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias + "/" + c.name + "/" + c.type);
    domain::FileSource s = MakeSource({.alias = c.alias, .name = c.name, .type = c.type});
    auto st = db_->AddFileSource(s);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(util::Sprintf("adding file source %q failed: ", c.alias)));
    // AddFileSource sets the ID after the commit and not before, so a refused source keeps its 0.
    EXPECT_EQ(s.ID, 0);
  }
  // The one row is the source created at the start. The tenant count below shows that no refused
  // source left a tenant row without its source.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSource"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ResourceTenant WHERE ResourceType = 'file_source'"), 1);
}

// The two halves show the two outcomes of a tenant mismatch: a shared source takes the file along
// to "shared", while a source of one tenant cannot use a connector of another.
TEST_F(FileSourceTest, AddChecksTheTenancyOfFileAndConnector) {
  const int64_t acme_file = AddFile("input", "f", "acme bytes", "acme").ID;
  const int64_t beta_connector = Connector("beta-conn", "beta");

  domain::FileSource shared = MakeSource({.alias = "s", .name = "a.dat", .tenant = "shared"});
  shared.FileID = acme_file;
  ASSERT_TRUE(db_->AddFileSource(shared));
  // The file was created for "acme". It is the adding of the source that moved it.
  EXPECT_EQ(Tenant("file", acme_file), "shared");
  EXPECT_EQ(Tenant("file_source", shared.ID), "shared");

  domain::FileSource foreign =
      MakeSource({.alias = "f", .name = "a.dat", .tenant = "acme", .connector = beta_connector});
  auto st = db_->AddFileSource(foreign);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("err in creating file source's tenant id: "));
  EXPECT_TRUE(st.error().Is(domain::ErrConflict));
  // The insert runs before the tenancy check, so a count of 0 shows that the row was rolled back
  // and not merely never written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSource WHERE Alias = 'f'"), 0);
}

// The first collection keeps another source under the old name and the second does not, which
// covers both a rebuilt and a vanished entry in one rename.
TEST_F(FileSourceTest, RenameRebuildsTheOldAndTheNewName) {
  const int64_t first = Collection("first", "INPUT");
  const int64_t second = Collection("second", "INPUT");
  const int64_t moving = Source({.alias = "moving", .name = "old.dat", .bytes = std::string(kHeader) + "m\t1"});
  const int64_t staying = Source({.alias = "staying", .name = "old.dat", .bytes = std::string(kHeader) + "s\t2"});
  Link(first, {moving, staying});
  Link(second, {moving});
  // Makes sure that the old entry was delivered to begin with. Without this, its absence after the
  // rename would prove little.
  ASSERT_THAT(Delivered(second), ElementsAre("old.dat=" + std::string(kHeader) + "m\t1"));

  domain::FileSource s = Stored(moving);
  s.Name = "new.dat";
  s.UpdatedBy = "renamer";
  ASSERT_TRUE(db_->UpdateFileSource(s));

  // The old name is rebuilt from the source that still bears it, or goes.
  EXPECT_THAT(Delivered(first),
              ElementsAre("new.dat=" + std::string(kHeader) + "m\t1", "old.dat=" + std::string(kHeader) + "s\t2"));
  // No other source named "old.dat" is linked here, so the old entry is gone and not left behind
  // empty.
  EXPECT_THAT(Delivered(second), ElementsAre("new.dat=" + std::string(kHeader) + "m\t1"));
  // The updater is taken from the source passed in, while the creator is not part of the update.
  EXPECT_EQ(Stored(moving).UpdatedBy, "renamer");
  EXPECT_EQ(Stored(moving).CreatedBy, "creator");
}

// Type changes are held against the linked collections and metadata changes against the services
// in a resource collection. The accepted cases show that neither rule reaches further than that.
TEST_F(FileSourceTest, UpdateKeepsTypeAndServiceWithinTheSourcesCollections) {
  const int64_t input = Collection("input", "INPUT");
  const int64_t in_collection = Source({.alias = "in", .name = "a.dat", .bytes = "x"});
  // This source is never linked, so no collection can object to its new type.
  const int64_t loose = Source({.alias = "loose", .name = "b.dat"});
  Link(input, {in_collection});
  const int64_t resources = Collection("resources", "RESOURCE");
  const int64_t r1 = Source({.alias = "r1", .name = "r1.csv", .type = "resource", .metadata = R"({"service":"one"})"});
  const int64_t r2 = Source({.alias = "r2", .name = "r2.csv", .type = "resource", .metadata = R"({"service":"two"})"});
  // Linking both is allowed because their services differ. The conflict arises later, when r2 asks
  // for the service of r1.
  Link(resources, {r1, r2});

  struct Case {
    std::string name;
    int64_t source;
    std::string type, metadata;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a linked source cannot leave its collection's type", in_collection, "intel", "",
       util::Sprintf("file collection type \"INPUT\" does not support file source %d type \"intel\"", in_collection)},
      {"a source in no collection may change its type", loose, "intel", "", ""},
      {"a resource source cannot take a service its collection has", r2, "resource", R"({"service":"one"})",
       util::Sprintf("resource service conflicts found: collection %d service 'one' conflicting sources [%d:r1, %d:r2]",
                     resources, r1, r2)},
      {"another service is fine", r2, "resource", R"({"service":"three"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the stored row leaves type and metadata as the only differences, so a refusal
    // can come from nothing else.
    domain::FileSource s = Stored(c.source);
    const domain::FileSource before = s;
    s.Type = c.type;
    // An empty metadata string in a case means that the stored metadata stays.
    if (!c.metadata.empty()) s.Metadata = *vxjson::ParseWhole(c.metadata);
    auto st = db_->UpdateFileSource(s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    // The update writes the row before it checks it, so the old type and metadata are there again
    // only if the transaction was undone.
    EXPECT_EQ(Stored(c.source).Type, before.Type);
    EXPECT_EQ(Stored(c.source).Metadata, before.Metadata);
  }
}

// Three sources share "x.dat" and one alone delivers "y.dat". Deleting two of the three and the
// lone one must shrink the first entry and remove the second.
TEST_F(FileSourceTest, DeleteRebuildsWhatTheSourcesFed) {
  const int64_t c = Collection("c", "INPUT");
  const int64_t a = Source({.alias = "a", .name = "x.dat", .bytes = std::string(kHeader) + "a\t1"});
  const int64_t b = Source({.alias = "b", .name = "x.dat", .bytes = std::string(kHeader) + "b\t2"});
  const int64_t rest = Source({.alias = "rest", .name = "x.dat", .bytes = std::string(kHeader) + "r\t3"});
  const int64_t only = Source({.alias = "only", .name = "y.dat", .bytes = "y"});
  Link(c, {a, b, rest, only});

  // An unknown ID deletes nothing.
  auto refused = db_->DeleteFileSources("deleter", {a, 999});
  // The known source comes first in the list, so its tenant row has already been removed when 999
  // is not found. The failed call has to bring that back.
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("getting file source 999 for sync: not found"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSource"), 4);
  // An empty list is no error, and the counts further down show that it removed nothing.
  EXPECT_TRUE(db_->DeleteFileSources("deleter", {}));

  ASSERT_TRUE(db_->DeleteFileSources("deleter", {a, b, only}));
  // "x.dat" is rebuilt from the one source left, and "y.dat" has no source any more, so it is
  // missing from the list.
  EXPECT_THAT(Delivered(c), ElementsAre("x.dat=" + std::string(kHeader) + "r\t3"));
  EXPECT_EQ(StoredCollection(c).UpdatedBy, "deleter");
  // The one tenant row and, below, the one link belong to the source that stayed. Neither may
  // outlive a deleted source.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ResourceTenant WHERE ResourceType = 'file_source'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection_FileSource"), 1);
}

// Linking from the source's side must refuse what the collection's side refuses. Each case is
// stopped at a different step: the type check, the insert, the tenant check and the service check.
TEST_F(FileSourceTest, SourceSideLinkingKeepsTheCollectionRules) {
  const int64_t input = Collection("input", "INPUT");
  const int64_t beta = Collection("beta", "INPUT", "beta");
  const int64_t resources = Collection("resources", "RESOURCE");
  const int64_t intel_source = Source({.alias = "intel", .name = "i.dat", .type = "intel"});
  const int64_t acme_source = Source({.alias = "acme", .name = "a.dat", .tenant = "acme"});
  const int64_t r1 = Source({.alias = "r1", .name = "r1.csv", .type = "resource", .metadata = R"({"service":"one"})"});
  // It has the same service as r1, which is no conflict as long as the two are not in one resource
  // collection. That is why creating it succeeds and linking it does not.
  const int64_t r2 = Source({.alias = "r2", .name = "r2.csv", .type = "resource", .metadata = R"({"service":"one"})"});
  Link(resources, {r1});

  struct Case {
    std::string name;
    int64_t source;
    domain::IDList collections;
    std::string error;
  } cases[] = {
      {"type",
       intel_source,
       {input},
       util::Sprintf("file collection type \"INPUT\" does not support file source %d type \"intel\"", intel_source)},
      {"missing collection",
       acme_source,
       {999},
       util::Sprintf("associating file source %d to file collection 999: ", acme_source)},
      {"tenant", acme_source, {beta}, "has a conflict"},
      {"service",
       r2,
       {resources},
       util::Sprintf("resource service conflicts found: collection %d service 'one' conflicting sources [%d:r1, %d:r2]",
                     resources, r1, r2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db_->AssociateFileSourceToCollections(c.source, "linker", c.collections);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    // In the tenant and service cases the link was inserted before the check refused it, so the 0
    // stands for a rollback.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection_FileSource WHERE FileSourceID = ?", {c.source}), 0);
  }

  // Linking again changes nothing; the source records the user.
  const int64_t plain = Source({.alias = "plain", .name = "p.dat", .bytes = "p"});
  ASSERT_TRUE(db_->AssociateFileSourceToCollections(plain, "linker", {input}));
  // The same link a second time succeeds, and the count below stays at 1.
  ASSERT_TRUE(db_->AssociateFileSourceToCollections(plain, "linker", {input}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection_FileSource WHERE FileSourceID = ?", {plain}), 1);
  EXPECT_EQ(Stored(plain).UpdatedBy, "linker");
  // The test asks for no rebuild itself: the file is delivered because recording the user syncs
  // the source to its collections.
  EXPECT_THAT(Delivered(input), ElementsAre("p.dat=p"));
}

TEST_F(FileSourceTest, AFailedAttributionLeavesTheDeliveredFilesWhole) {
  // Two resource files of one name cannot be merged: the link stays, but
  // the entry the first source delivered must not be lost with the sync.
  const int64_t resources = Collection("resources", "RESOURCE");
  const int64_t first = Source(
      {.alias = "first", .name = "r.csv", .type = "resource", .bytes = "first", .metadata = R"({"service":"one"})"});
  // The service differs from that of the first source so that the service rule lets the link pass.
  // What fails is then the merging of the two files named "r.csv".
  const int64_t second = Source(
      {.alias = "second", .name = "r.csv", .type = "resource", .bytes = "second", .metadata = R"({"service":"two"})"});
  Link(resources, {first});
  ASSERT_THAT(Delivered(resources), ElementsAre("r.csv=first"));

  // The call succeeds although the rebuild inside it fails, since that failure is logged and not
  // returned.
  ASSERT_TRUE(db_->AssociateFileSourceToCollections(second, "linker", {resources}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection_FileSource WHERE FileSourceID = ?", {second}), 1);
  // The savepoint brought back the entry as it was before the sync began.
  EXPECT_THAT(Delivered(resources), ElementsAre("r.csv=first"));
  // The user is written in the same savepoint as the rebuild, so it is undone with it and the
  // source still names its creator.
  EXPECT_EQ(Stored(second).UpdatedBy, "creator");
}

TEST_F(FileSourceTest, UnlinkRebuildsAndRecordsTheUser) {
  const int64_t c = Collection("c", "INPUT");
  const int64_t s = Source({.alias = "s", .name = "s.dat", .bytes = "s"});
  Link(c, {s});
  // With no collections the call unlinks nothing, but it still records the user.
  ASSERT_TRUE(db_->UnassociateFileSourceToCollections(s, "nobody", {}));
  EXPECT_EQ(Stored(s).UpdatedBy, "nobody");
  EXPECT_THAT(Delivered(c), ElementsAre("s.dat=s"));

  ASSERT_TRUE(db_->UnassociateFileSourceToCollections(s, "unlinker", {c}));
  // This was the only source of "s.dat" in the collection, so the entry goes with the link.
  EXPECT_THAT(Delivered(c), IsEmpty());
  EXPECT_EQ(Stored(s).UpdatedBy, "unlinker");

  // The source is looked up before any link is removed, so an unknown one is an error and not an
  // empty change.
  auto missing = db_->UnassociateFileSourceToCollections(999, "unlinker", {c});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("getting file source 999 for sync: not found"));
}

TEST_F(FileSourceTest, ReadsOfASourceAndItsCollections) {
  domain::IDList collections;
  // Collections created one after another, from which the test links the seventh and the third, in
  // that order.
  for (int i = 1; i <= 7; ++i) collections.push_back(Collection("c" + std::to_string(i), "INPUT"));
  const int64_t s = Source({.alias = "s", .name = "s.dat"});
  ASSERT_TRUE(db_->AssociateFileSourceToCollections(s, "u", {collections[6], collections[2]}));
  auto ids = db_->GetFileSourceCollectionIDs(s);
  ASSERT_TRUE(ids);
  // The IDs come back ascending and not in the order in which they were linked.
  EXPECT_THAT(*ids, ElementsAre(collections[2], collections[6]));
  auto held = db_->GetFileSourceCollections(s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 2u);

  auto missing = db_->GetFileSource(999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

TEST_F(FileSourceTest, WhatASourceRefersTo) {
  const int64_t connector = Connector("conn", "");
  // Giving bytes as well as a connector makes a source with both references; the check below reads
  // s.FileID on the strength of that.
  domain::FileSource s = MakeSource({.alias = "s", .name = "s.dat", .bytes = "s", .connector = connector});
  ASSERT_TRUE(db_->AddFileSource(s));
  auto refs = db_->getInternalSourcesByType(*db_, "file_source", std::to_string(s.ID));
  ASSERT_TRUE(refs) << refs.error().Message();
  std::vector<std::string> texts;
  for (const auto& r : *refs) texts.push_back(r.ResourceType + ":" + r.ResourceID);
  // The file comes before the connector, which is the order getFileSourceInternalSources builds.
  EXPECT_THAT(texts, ElementsAre("file:" + std::to_string(*s.FileID), "connector:" + std::to_string(connector)));

  // An unknown source gives an empty list here, whereas GetFileSource reports one as not found.
  auto none = getFileSourceInternalSources(*db_, "999");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

// The shared source sits in a collection of "acme" and in one of "beta", so removing "acme" must
// take the first collection without touching what the second delivers.
TEST_F(FileSourceTest, AnOrganisationsSourcesAndCollectionsGoWithIt) {
  const int64_t acme_source = Source({.alias = "acme", .name = "a.dat", .bytes = "a", .tenant = "acme"});
  const int64_t shared_source = Source({.alias = "shared", .name = "s.dat", .bytes = "s", .tenant = "shared"});
  const int64_t acme_collection = Collection("acme input", "INPUT", "acme");
  Link(acme_collection, {acme_source, shared_source});
  const int64_t beta_collection = Collection("beta input", "INPUT", "beta");
  Link(beta_collection, {shared_source});

  ASSERT_TRUE(db_->DeleteOrgResources("acme"));
  EXPECT_FALSE(db_->GetFileSource(acme_source));
  EXPECT_FALSE(db_->GetFileCollection(acme_collection));
  // The tenant rows have to go together with the resources they describe.
  EXPECT_EQ(Tenant("file_source", acme_source), "<none>");
  EXPECT_EQ(Tenant("file_collection", acme_collection), "<none>");
  EXPECT_EQ(Stored(shared_source).Alias, "shared");
  EXPECT_THAT(Delivered(beta_collection), ElementsAre("s.dat=s"));
}

// A resource another writer moved to a tenant the caller may not change after
// the caller's own check: the re-check on the row the write's transaction
// reads refuses, and nothing of the change is stored. The re-check here
// admits only "acme", as the resolvers' would for a caller of that tenant.
TEST_F(FileSourceTest, UpdatesAndDeletesRecheckTheTenantInsideTheirTransaction) {
  // Filled by the lambda below through its reference capture, so the test can see which tenant the
  // re-check was given and how often it ran.
  std::vector<std::pair<std::string, std::string>> seen;  // (id, tenant) as the re-check got them
  const domain::TenantRecheck acme_only = [&](const std::string& id, const std::string& tenant) -> util::Status {
    seen.emplace_back(id, tenant);
    if (tenant != "acme") return util::Fail(util::Sprintf("%s is not accessible", id));
    return util::Ok();
  };
  const int64_t kept = Source({.alias = "kept", .name = "a.dat", .tenant = "acme"});
  const int64_t moved = Source({.alias = "moved", .name = "b.dat", .tenant = "acme"});
  const int64_t shelf = Collection("shelf", "INPUT", "acme");
  const int64_t moved_shelf = Collection("moved-shelf", "INPUT", "acme");
  // The other writer, between the caller's check and its write.
  Exec("UPDATE ResourceTenant SET TenantID = 'beta' WHERE ResourceType = 'file_source' AND ResourceID = ?",
       {std::to_string(moved)});
  Exec("UPDATE ResourceTenant SET TenantID = 'beta' WHERE ResourceType = 'file_collection' AND ResourceID = ?",
       {std::to_string(moved_shelf)});

  // Read after the other writer's change. Only the description differs, so a refusal can come from
  // the re-check alone.
  domain::FileSource s = Stored(moved);
  s.Description = "changed";
  auto st = db_->UpdateFileSource(s, acme_only);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(util::Sprintf("%d is not accessible", moved)));
  EXPECT_EQ(Stored(moved).Description, "");
  // Exactly one call, and with "beta": the tenant came from the row as it is now, not from what
  // the caller had seen earlier.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{std::to_string(moved), "beta"}}));

  s = Stored(kept);
  s.Description = "changed";
  ASSERT_TRUE(db_->UpdateFileSource(s, acme_only));
  EXPECT_EQ(Stored(kept).Description, "changed");

  // All or none: one moved source keeps the others of the call.
  EXPECT_FALSE(db_->DeleteFileSources("remover", {kept, moved}, acme_only));
  // "kept" stands first in the list and would pass on its own, but it stays because "moved" was
  // refused.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSource"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ResourceTenant WHERE ResourceType = 'file_source'"), 2);

  // The collections follow the same rule: a refused update stores nothing, and a refused deletion
  // keeps the other collection of the call.
  domain::FileCollection c = StoredCollection(moved_shelf);
  c.Description = "changed";
  EXPECT_FALSE(db_->UpdateFileCollection(c, acme_only));
  EXPECT_EQ(StoredCollection(moved_shelf).Description, "");
  EXPECT_FALSE(db_->DeleteFileCollections({shelf, moved_shelf}, acme_only));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection"), 2);

  // A row gone meanwhile is not found, whatever the re-check would say.
  c = StoredCollection(shelf);
  // The collection was read beforehand because this removes its tenant row. The collection's own
  // row stays, so the missing tenant row by itself must give ErrNotFound.
  Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'file_collection' AND ResourceID = ?", {std::to_string(shelf)});
  st = db_->UpdateFileCollection(c, acme_only);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrNotFound)) << st.error().Message();

  // Without the moved source in the list the deletion passes, and the one source left is the one
  // that now belongs to "beta".
  ASSERT_TRUE(db_->DeleteFileSources("remover", {kept}, acme_only));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSource"), 1);
}

}  // namespace file_sources_test
}  // namespace tavrin::sensordb
