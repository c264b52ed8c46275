/*
 * These tests run the store's file collection calls against a test database and check both the
 * answer and the rows left behind. The fixture's helpers put collections, sources and links in
 * place, and Policy adds policies through plain SQL. The tests then add, update, link, unlink,
 * list or delete, and read the outcome back through queries or the helpers Delivered, Stored and
 * Metadata. Refused calls get as much attention as successful ones: a failure has to leave the
 * stored rows as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "sensordb/filesources.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"

namespace tavrin::sensordb {
namespace file_collections_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Adds policy rows and a reader of collection names to the shared store fixture, whose db_ the
// tests call directly.
class CollectionTest : public testsupport::FileContentStoreTest {
 protected:
  // Without a column the policy names no collection at all. Otherwise the column name goes into
  // the statement text, since SQL cannot bind an identifier, while the policy name and the
  // collection ID are bound as values.
  int64_t Policy(const std::string& name, std::string_view column = "", int64_t collection = 0,
                 const std::string& tenant = "") {
    if (column.empty()) {
      Exec("INSERT INTO Policy (Name) VALUES (?)", {name});
    } else {
      Exec(util::Sprintf("INSERT INTO Policy (Name, %s) VALUES (?, ?)", column), {name, collection});
    }
    // Count reads back a single integer, here the new ID. The lookup goes by name, so a test has
    // to give its policies different names.
    const int64_t id = Count("SELECT ID FROM Policy WHERE Name = ?", {name});
    // The tenant of a policy lives in ResourceTenant and not in its own row, so a tenant filter
    // depends on this second insert.
    Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('policy', ?, ?)",
         {std::to_string(id), tenant});
    return id;
  }
  // A failed listing is recorded as a test failure and then yields no names, so the caller's
  // matcher runs on an empty list instead of reading a missing value.
  std::vector<std::string> Names(const util::Result<std::vector<domain::FileCollection>>& list) {
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& c : list.value_or(std::vector<domain::FileCollection>{})) out.push_back(c.Name);
    return out;
  }
};

// "Feeds" and "feeds" can exist side by side. The third record repeats "Feeds" with another type
// and is still refused, so the type does not make a name distinct.
TEST_F(CollectionTest, NamesAreUniqueWithLetterCaseCounting) {
  Collection("Feeds", "INPUT");
  Collection("feeds", "INPUT");
  domain::FileCollection again;
  again.Name = "Feeds";
  again.Type = "INTEL";
  again.TenantID = "";
  auto st = db_->AddFileCollection(again);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("adding file collection \"Feeds\" failed: "));
  // A refused add must not leave an ID in the caller's record, which would look like a stored
  // collection.
  EXPECT_EQ(again.ID, 0);
}

// One record, change, goes through the steps in turn and keeps its earlier edits, so the later
// updates still carry the type INTEL.
TEST_F(CollectionTest, UpdateKeepsTheTypeAndMovesOnlyToShared) {
  const int64_t c = Collection("c", "INPUT", "acme");
  const int64_t s = Source({.alias = "s", .name = "s.dat", .bytes = "s", .tenant = "acme"});
  Link(c, {s});

  domain::FileCollection change = StoredCollection(c);
  change.Type = "INTEL";
  change.Description = "described";
  change.UpdatedBy = "editor";
  ASSERT_TRUE(db_->UpdateFileCollection(change));
  // The differing type is ignored and not refused: the update succeeds, the description and user
  // change, and INPUT stays.
  EXPECT_EQ(StoredCollection(c).Type, "INPUT");
  EXPECT_EQ(StoredCollection(c).Description, "described");
  EXPECT_EQ(StoredCollection(c).UpdatedBy, "editor");

  // Moving from acme to another single tenant is forbidden, and the tenant row still says acme
  // afterwards.
  change.TenantID = "beta";
  auto refused = db_->UpdateFileCollection(change);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden));
  EXPECT_EQ(Tenant("file_collection", c), "acme");

  change.TenantID = "shared";
  ASSERT_TRUE(db_->UpdateFileCollection(change));
  // The move to shared takes the linked source and its file along. Were they left with acme, a
  // shared collection would hold content of one tenant.
  EXPECT_EQ(Tenant("file_collection", c), "shared");
  EXPECT_EQ(Tenant("file_source", s), "shared");
  EXPECT_EQ(Tenant("file", *Stored(s).FileID), "shared");

  change.ID = 999;
  auto missing = db_->UpdateFileCollection(change);
  ASSERT_FALSE(missing);
  // The error has a text prefix and still answers to ErrNotFound, so the cause has to stay wrapped
  // inside the message.
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to updated collection 999: "));
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

// The refused cases come first, while the link table is still empty. The count covers the whole
// table, so a link left by an earlier case would show up in the later ones too.
TEST_F(CollectionTest, LinkingIsAllOrNothing) {
  const int64_t input = Collection("input", "INPUT");
  const int64_t beta = Collection("beta", "INPUT", "beta");
  const int64_t good = Source({.alias = "good", .name = "g.dat", .bytes = "g"});
  const int64_t intel = Source({.alias = "intel", .name = "i.dat", .type = "intel"});
  const int64_t acme = Source({.alias = "acme", .name = "a.dat", .tenant = "acme"});
  struct Case {
    std::string name;
    int64_t collection;
    domain::IDList sources;
    std::string error;
  } cases[] = {
      {"a source of another type, after a good one",
       input,
       {good, intel},
       util::Sprintf("conflict error: file collection type \"INPUT\" does not support file source %d type \"intel\"",
                     intel)},
      {"a source that does not exist",
       input,
       {good, 999},
       util::Sprintf("associating file collection %d to file source 999: ", input)},
      {"a source of another tenant", beta, {acme}, util::Sprintf("resource file_source %d with tenant id acme", acme)},
      {"no source and no collection", 999, {}, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db_->AssociateFileCollectionToFileSources(c.collection, "linker", c.sources);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    // Two cases put a good source ahead of the bad one. A link written for it before the failure
    // and not undone would make this count 1.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection_FileSource"), 0);
    // Collection 999 does not exist, so for that case the input collection is examined instead.
    EXPECT_THAT(Delivered(c.collection == 999 ? input : c.collection), IsEmpty());
  }
  Link(input, {good});
  // Linking a source that is already linked succeeds and adds no second row.
  Link(input, {good});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection_FileSource"), 1);
  EXPECT_EQ(StoredCollection(input).UpdatedBy, "linker");
  EXPECT_EQ(Stored(good).UpdatedBy, "creator");  // the record synced carries the user, the row does not
}

// Within a RESOURCE collection two sources may not name the same service. A source that names none
// is outside the rule.
TEST_F(CollectionTest, AResourceCollectionHoldsOneSourcePerService) {
  const int64_t resources = Collection("resources", "RESOURCE");
  auto source = [&](const std::string& alias, const std::string& metadata) {
    return Source({.alias = alias, .name = alias + ".csv", .type = "resource", .metadata = metadata});
  };
  // Only the first of these five has a service that counts. Empty metadata, metadata without the
  // member and an empty service cause no conflict, and the two blank ones show that the empty
  // string is not compared as a service.
  const int64_t one = source("one", R"({"service":"asset-classification"})");
  const int64_t none = source("none", "");
  const int64_t other_member = source("other", R"({"kind":"x"})");
  const int64_t blank = source("blank", R"({"service":""})");
  const int64_t blank_too = source("blank2", R"({"service":""})");
  Link(resources, {one, none, other_member, blank, blank_too});

  // The new source repeats the service of "one", which is already linked. The message lists both
  // as ID:alias, the linked one first; with IDs 1 and 6 the list would read [1:one, 6:two].
  const int64_t two = source("two", R"({"service":"asset-classification"})");
  auto st = db_->AssociateFileCollectionToFileSources(resources, "linker", {two});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            util::Sprintf("unable to associate collection %d: resource service conflicts found: collection %d service "
                          "'asset-classification' conflicting sources [%d:one, %d:two]",
                          resources, resources, one, two));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection_FileSource WHERE FileSourceID = ?", {two}), 0);
}

TEST_F(CollectionTest, UnlinkRebuildsTheNamesOfTheSources) {
  const int64_t input = Collection("input", "INPUT");
  // Sources a and b share both the file name and the header line, so they deliver under the one
  // name x.dat, while c stands alone as y.dat.
  const std::string header = "#fields\tk\n";
  const int64_t a = Source({.alias = "a", .name = "x.dat", .bytes = header + "a"});
  const int64_t b = Source({.alias = "b", .name = "x.dat", .bytes = header + "b"});
  const int64_t c = Source({.alias = "c", .name = "y.dat", .bytes = "c"});
  Link(input, {a, b, c});
  ASSERT_TRUE(db_->UnassociateFileCollectionToFileSources(input, "unlinker", {a, c}));
  // With a gone, x.dat is built again from the header and b's line only. The name y.dat
  // disappears, as c was its one source.
  EXPECT_THAT(Delivered(input), ElementsAre("x.dat=" + header + "b"));
  EXPECT_EQ(StoredCollection(input).UpdatedBy, "unlinker");

  const int64_t intel = Collection("intel", "INTEL");
  const int64_t i1 =
      Source({.alias = "i1", .name = "one.dat", .type = "intel", .bytes = "#fields\tindicator\n1.2.3.4"});
  Link(intel, {i1});
  // The content has one line below its header, hence one indicator.
  EXPECT_EQ(Metadata(intel), R"({"numberOfIndicators":1})");
  ASSERT_TRUE(db_->UnassociateFileCollectionToFileSources(intel, "unlinker", {i1}));
  EXPECT_THAT(Delivered(intel), IsEmpty());
  // Once the last source is gone the metadata is emptied, not set to a count of zero.
  EXPECT_EQ(Metadata(intel), "");

  // An empty list succeeds even for a collection that does not exist; with one source in the list
  // the missing collection is an error. Linking differs here, as it refuses collection 999 with an
  // empty list too.
  EXPECT_TRUE(db_->UnassociateFileCollectionToFileSources(999, "unlinker", {}));
  auto missing = db_->UnassociateFileCollectionToFileSources(999, "unlinker", {a});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "getting file collection 999: not found");
}

TEST_F(CollectionTest, ListAndCount) {
  const int64_t acme_feeds = Collection("acme feeds", "INPUT", "acme");
  Collection("shared intel", "INTEL", "shared");
  // This one is filled in by hand because the search below needs a description, and its ID is used
  // later.
  domain::FileCollection beta;
  beta.Name = "beta";
  beta.Description = "feeds of beta";
  beta.Type = "INPUT";
  beta.TenantID = "beta";
  ASSERT_TRUE(db_->AddFileCollection(beta));

  domain::FileCollectionQuery q;
  q.TenantID = "acme";
  // The tenant filter lets through acme's own collections and the shared ones, but not beta's.
  EXPECT_THAT(Names(db_->GetFileCollections(q)), UnorderedElementsAre("acme feeds", "shared intel"));
  q.Search = "feeds";  // only beta's description would match beyond acme's own
  EXPECT_THAT(Names(db_->GetFileCollections(q)), ElementsAre("acme feeds"));

  // Without a tenant the query covers the collections of all three tenants.
  domain::FileCollectionQuery all;
  all.Order = domain::FileCollectionOrder{};
  all.Order->Name = "DESC";
  all.Pagination = domain::Pagination{0, 1};
  // In descending order "shared intel" comes before "beta" and "acme feeds", so a page of one row
  // holds just that name.
  EXPECT_THAT(Names(db_->GetFileCollections(all)), ElementsAre("shared intel"));
  // The count ignores the pagination: 3 collections match although the page had one.
  EXPECT_EQ(db_->CountFileCollections(all).value_or(-1), 3);
  all.Pagination.reset();
  all.Type = "INPUT";
  all.IDs = {acme_feeds, beta.ID};
  // The direction is accepted in lower case as well, and the type and ID filters apply together.
  all.Order->Name = "asc";
  EXPECT_THAT(Names(db_->GetFileCollections(all)), ElementsAre("acme feeds", "beta"));

  // A direction is a keyword, never text for the statement.
  all.Order->Name = "ASC; DELETE FROM FileCollection";
  auto refused = db_->GetFileCollections(all);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrBadRequest));
  // The three rows are still there, so the text after the semicolon was not run.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileCollection"), 3);
}

TEST_F(CollectionTest, PoliciesAndCollections) {
  const int64_t intel = Collection("intel", "INTEL");
  const int64_t global_intel = Collection("global intel", "INTEL");
  const int64_t input = Collection("input", "INPUT");
  const int64_t group = Policy("group", "IntelCollectionID", intel);
  const int64_t global = Policy("global", "IntelCollectionID", global_intel);
  const int64_t bare = Policy("bare");
  Exec("UPDATE Policy SET InputCollectionID = ? WHERE ID = ?", {intel, bare});  // of the wrong column
  const int64_t beta = Policy("beta", "IntelCollectionID", intel, "beta");

  // The first policy's collection wins, and the fallback serves when the first is 0 or has no
  // collection in the INTEL column. For {bare, group}, bare has only its input column set, so the
  // answer is group's collection.
  struct Case {
    int64_t first, fallback;
    std::optional<int64_t> want;  // none: no such collection
  } cases[] = {{global, group, global_intel}, {0, group, intel}, {bare, group, intel}, {bare, 0, std::nullopt}};
  for (const auto& c : cases) {
    auto id = getCollectionIDFromPolicy(*db_, "INTEL", c.first, c.fallback);
    if (c.want) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, *c.want);
    } else {
      ASSERT_FALSE(id);
      // When neither policy gives a collection, the caller gets the plain no-rows error.
      EXPECT_TRUE(id.error().Is(sql::ErrNoRows));
    }
  }

  // An empty tenant is a real filter value and matches the policies stored with "". With nullopt
  // there is no tenant filter, so beta's policy joins group's and the size is 2.
  auto policies = db_->GetFileCollectionSensorPolicies(intel, std::string(""));
  ASSERT_TRUE(policies) << policies.error().Message();
  std::vector<int64_t> ids;
  for (const auto& p : *policies) ids.push_back(p.ID);
  EXPECT_THAT(ids, ElementsAre(group));  // not "bare", whose input column names it; not beta's
  auto all_tenants = db_->GetFileCollectionSensorPolicies(intel, std::nullopt);
  ASSERT_TRUE(all_tenants);
  EXPECT_EQ(all_tenants->size(), 2u);
  (void)beta;
  auto missing = db_->GetFileCollectionSensorPolicies(999, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to find column for ");

  // Each fallback value is the opposite of the expected answer, so a failed query fails the check
  // as well.
  EXPECT_TRUE(db_->CheckFileCollectionInUse(intel).value_or(false));
  EXPECT_FALSE(db_->CheckFileCollectionInUse(input).value_or(true));
  // The unknown ID 999 does not stop the deletion of the real one.
  ASSERT_TRUE(db_->DeleteFileCollections({intel, 999}));
  EXPECT_FALSE(db_->CheckFileCollectionInUse(intel).value_or(true));
  // The policy outlives its collection; only its reference is set to NULL. The tenant row of the
  // collection goes too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM Policy WHERE IntelCollectionID IS NULL AND ID = ?", {group}), 1);
  EXPECT_EQ(Tenant("file_collection", intel), "<none>");
}

TEST_F(CollectionTest, SourcesOfACollection) {
  const int64_t c = Collection("c", "INPUT");
  // The two names differ in letter case alone. The lookup by name finds just the exact one, while
  // the list and the count take in both.
  const int64_t a = Source({.alias = "a", .name = "x.dat"});
  const int64_t b = Source({.alias = "b", .name = "X.dat"});
  Link(c, {a, b});
  auto by_name = db_->GetFileCollectionSourcesByName(c, "x.dat");
  ASSERT_TRUE(by_name);
  ASSERT_EQ(by_name->size(), 1u);
  EXPECT_EQ(by_name->front().ID, a);
  EXPECT_EQ(db_->GetFileCollectionSources(c).value_or(std::vector<domain::FileSource>{}).size(), 2u);
  EXPECT_EQ(db_->CountFileCollectionSources(c).value_or(-1), 2);
}

}  // namespace file_collections_test
}  // namespace tavrin::sensordb
