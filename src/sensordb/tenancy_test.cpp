/*
 * Checks the tenant rows, the conflict rule and promotion to "shared" against a fresh store. The
 * first tests work on bare ResourceTenant rows, whose resources need not exist. The policy tests
 * build a full policy on top of them, with real rows for what it refers to, and compare the
 * reference list and the tenants before and after a promotion. Owners are set through the helpers
 * under test and read back through GetResourceTenantID, so most checks compare short strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using domain::ResourceTypeID;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Refs = std::vector<ResourceTypeID>;

// Gives each reference as "type:id", for example "tag:1", so that a failed comparison prints
// readable text.
std::vector<std::string> Texts(const Refs& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.ResourceType + ":" + r.ResourceID);
  return out;
}

class TenancyTest : public testsupport::FreshStoreTest {
 protected:
  // Returns the new row's ID, which the policy fixture uses to link later rows, or 0 after a
  // failed statement. It runs any statement, and one test also deletes through it.
  int64_t Insert(std::string_view statement, const sql::Args& args = {}) {
    auto r = db_->DB().ExecRC(statement, args);
    EXPECT_TRUE(r) << statement << ": " << r.error().Message();
    return r ? r->last_insert_id : 0;
  }
  // An ASSERT in a helper ends the helper and not the calling test, which goes on with the failure
  // recorded.
  void Own(const std::string& type, int64_t id, const std::string& tenant) {
    ASSERT_TRUE(addResourceTenant(type, std::to_string(id), tenant, *db_));
  }
  // Puts an error in angle brackets, so a missing row reads "<not found>" and can be compared in
  // the same way as a tenant name.
  std::string TenantOf(const std::string& type, const std::string& id) {
    auto t = db_->GetResourceTenantID(type, id);
    return t ? *t : "<" + t.error().Message() + ">";
  }
  std::string TenantOf(const ResourceTypeID& r) { return TenantOf(r.ResourceType, r.ResourceID); }
};

// Covers adding, updating, deleting and listing tenant rows one at a time, including what each
// does when the row is missing or already there.
TEST_F(TenancyTest, RowHelpers) {
  struct Case {
    std::string type, id;
    std::string add_error, update_error;
  };
  // The last case has both parts empty and expects the complaint about the type, which fixes the
  // order of the two checks.
  const Case refused[] = {
      {"", "1", "failed to create resource tenant, resource type is empty",
       "failed to update resource tenant, resource type is empty"},
      {"file", "", "failed to create resource tenant, resource id is empty",
       "failed to update resource tenant, resource id is empty"},
      {"", "", "failed to create resource tenant, resource type is empty",
       "failed to update resource tenant, resource type is empty"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(addResourceTenant(c.type, c.id, "acme", *db_).error().Message(), c.add_error);
    EXPECT_EQ(updateResourceTenant(c.type, c.id, "acme", *db_).error().Message(), c.update_error);
  }
  // A refused call must not write. Rows of type sensor_group are left out of the count, so the
  // zero speaks for the other types.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType != 'sensor_group'"), 0);

  ASSERT_TRUE(addResourceTenant("tag", "4", "acme", *db_));
  // The second insert must fail and leave the first owner in place, which the next line reads
  // back.
  EXPECT_FALSE(addResourceTenant("tag", "4", "other", *db_)) << "one row per resource";
  EXPECT_EQ(TenantOf("tag", "4"), "acme");
  ASSERT_TRUE(updateResourceTenant("tag", "4", "shared", *db_));
  EXPECT_EQ(TenantOf("tag", "4"), "shared");
  EXPECT_TRUE(updateResourceTenant("tag", "5", "shared", *db_)) << "no row is no error";
  EXPECT_TRUE(db_->GetResourceTenantID("tag", "5").error().Is(domain::ErrNotFound));
  ASSERT_TRUE(deleteResourceTenant("tag", "4", *db_));
  // Deleting the same row again succeeds, as the affected rows are not counted.
  EXPECT_TRUE(deleteResourceTenant("tag", "4", *db_));
  EXPECT_EQ(TenantOf("tag", "4"), "<not found>");

  // Two resource types of "acme" and one row of another tenant: the list must span types but not
  // tenants.
  Own("tag", 1, "acme");
  Own("secret", 2, "acme");
  Own("tag", 3, "other");
  auto mine = getAllResourcesPerOrg(*db_, "acme");
  ASSERT_TRUE(mine);
  EXPECT_THAT(Texts(*mine), ::testing::UnorderedElementsAre("tag:1", "secret:2"));
}

TEST_F(TenancyTest, ListUpdateIsAllOrNothing) {
  Own("tag", 1, "acme");
  Own("tag", 2, "acme");
  Own("tag", 3, "acme");
  // The faulty entry stands between two good ones, so an update made entry by entry would already
  // have moved tag 1.
  auto bad = updateResourceTenants(*db_, "shared", {{"tag", "1"}, {"tag", ""}, {"tag", "3"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to update resource tenant, resource id is empty");
  EXPECT_FALSE(updateResourceTenants(*db_, "shared", {{"tag", "1"}, {"", "2"}}));
  // All three rows still belong to "acme" after both refused calls.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE TenantID = 'acme'"), 3);

  EXPECT_TRUE(updateResourceTenants(*db_, "shared", {}));
  // Tag 99 has no row and is passed over without an error, while tag 2 has a row but is not named
  // and so keeps its owner.
  ASSERT_TRUE(updateResourceTenants(*db_, "shared", {{"tag", "1"}, {"tag", "3"}, {"tag", "99"}}));
  EXPECT_EQ(TenantOf("tag", "1"), "shared");
  EXPECT_EQ(TenantOf("tag", "2"), "acme");
  EXPECT_EQ(TenantOf("tag", "3"), "shared");
}

// Drives checkResourceTenantHasConflict through a table of tenants and reference lists, then shows
// how createImmediateResource differs for "shared".
TEST_F(TenancyTest, ConflictRule) {
  Own("file", 1, "acme");
  Own("file", 2, "other");
  Own("file_collection", 3, "shared");
  Own("file", 4, "ALL");
  Own("file", 5, "");
  Own("file", 6, "acme");
  // File 77 gets no tenant row on purpose: a reference nobody owns must not count as a conflict.
  const ResourceTypeID acme{"file", "1"}, other{"file", "2"}, shared{"file_collection", "3"}, system{"file", "4"},
      single{"file", "5"}, unowned{"file", "77"};
  struct Case {
    std::string tenant;
    Refs refs, strict;
    std::string conflict;  // empty: none
  };
  // Read a case as tenant, references, strict references and expected message. For "acme" with
  // file 1 and strict collection 3, file 1 passes as its own, but the collection belongs to
  // "shared" and is refused by the strict list. For "ALL" with file 5 the owner is empty, which
  // leaves two spaces in the message between "id" and "has".
  const std::vector<Case> cases = {
      {"acme", {}, {}, ""},
      {"acme", {acme, shared}, {}, ""},
      {"acme", {unowned}, {}, ""},
      {"acme", {acme, other, shared}, {}, "resource file 2 with tenant id other has a conflict"},
      {"acme", {system}, {}, "resource file 4 with tenant id ALL has a conflict"},
      {"acme", {acme}, {shared}, "resource file_collection 3 with tenant id shared has a conflict"},
      {"shared", {shared}, {}, ""},
      {"shared", {acme}, {}, "resource file 1 with tenant id acme has a conflict"},
      {"shared", {shared}, {acme, other}, ""},  // the strict list is not for "shared"
      {"", {single, shared}, {}, ""},
      {"", {acme}, {}, "resource file 1 with tenant id acme has a conflict"},
      {"ALL", {system, shared}, {}, ""},
      {"ALL", {single}, {}, "resource file 5 with tenant id  has a conflict"},
  };
  for (const auto& c : cases) {
    // Names the case in the output of a failed check, since the cases share one loop.
    SCOPED_TRACE("tenant '" + c.tenant + "' refs " + ::testing::PrintToString(Texts(c.refs)));
    auto st = checkResourceTenantHasConflict(*db_, c.tenant, c.refs, c.strict);
    if (c.conflict.empty()) {
      // A case without a conflict ends here, because the checks below read the error.
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    // The second line is the text of domain::ErrConflict, added by JoinedError.
    EXPECT_EQ(st.error().Message(), c.conflict + "\nconflict error");
    EXPECT_TRUE(st.error().Is(domain::ErrConflict));
  }

  // A "shared" resource being created takes its references along, unchecked;
  // any other tenant is checked.
  ASSERT_TRUE(createImmediateResource(*db_, "shared", {acme, other}, {{"file", "6"}}));
  // Both references moved, even file 2, which belonged to "other". File 6 was given as strict and
  // stays with "acme".
  EXPECT_EQ(TenantOf(acme), "shared");
  EXPECT_EQ(TenantOf(other), "shared");
  EXPECT_EQ(TenantOf("file", "6"), "acme");
  // File 1 is shared by now and still passes as a reference of "acme", and file 6 passes as strict
  // because "acme" owns it. The next call asks for file 6 on behalf of "other" and is refused.
  EXPECT_TRUE(createImmediateResource(*db_, "acme", {acme}, {{"file", "6"}}));
  EXPECT_TRUE(createImmediateResource(*db_, "other", {{"file", "6"}}, {}).error().Is(domain::ErrConflict));
}

// Separates types the lookup does not know, which must fail, from types that refer to nothing,
// which must give an empty list. An upgrade_schedule_policy can appear in a policy's list, yet
// asking for its own references is unsupported.
TEST_F(TenancyTest, TypesWithoutReferenceReaders) {
  for (std::string type : {"sensor", "sensor_group", "upgrade_schedule_policy", "widget"}) {
    auto refs = db_->getInternalSourcesByType(*db_, type, "1");
    ASSERT_FALSE(refs) << type;
    EXPECT_EQ(refs.error().Message(), "unsupported operation\nunsupported resource type");
  }
  for (std::string type : {"file", "bundle", "exporter_filter", "connector", "secret", "tag"}) {
    auto refs = db_->getInternalSourcesByType(*db_, type, "1");
    ASSERT_TRUE(refs) << type;
    EXPECT_TRUE(refs->empty()) << type;
  }
}

// A policy with one of everything it can refer to, all of one tenant.
class PolicyTenancyTest : public TenancyTest {
 protected:
  // Builds the policy from the bottom up, because each row stores the IDs of rows inserted before
  // it. The base SetUp has to run first, as the helpers need the opened store.
  void SetUp() override {
    TenancyTest::SetUp();
    // Files are given their tenant through AddFile, so they are absent from the loop at the end
    // that sets the other owners.
    auto file = [&](const std::string& store, const std::string& bytes) {
      return AddFile(store, bytes + ".f", bytes, "acme").ID;
    };
    rules = file("suricata", "rules");
    classification = file("suricata-classification", "classes");
    source_file = file("suricata", "source");
    modifier_file = file("suricata-configuration-files", "modify");
    intel_file = file("intel", "intel");
    yara_source_file = file("yara", "yara-src");
    ruleset_file = file("yara", "ruleset");

    bundle = Insert("INSERT INTO BroBundle (Name, Filename) VALUES ('bundle', 'b.zip')");
    suricata = Insert("INSERT INTO SuricataPolicies (Name, RulesFileID, ClassificationFileID) VALUES ('sp', ?, ?)",
                      {rules, classification});
    // A source of entity type 'file', whose file belongs in the policy's references.
    Insert(
        "INSERT INTO SuricataSources (SuricataPolicyID, FileID, Name, EntityType, URL) VALUES (?, ?, 's', 'file', 'u')",
        {suricata, source_file});
    // A source of type 'url' that also carries a file ID. Expected() lists intel_file once, after
    // the file source, so this row must add nothing.
    Insert(
        "INSERT INTO SuricataSources (SuricataPolicyID, FileID, Name, EntityType, URL) VALUES (?, ?, 'h', 'url', 'u')",
        {suricata, intel_file});
    Insert(
        "INSERT INTO SuricataModifierFiles (SuricataPolicyID, FileID, Name, URL, Status) VALUES (?, ?, 'm', 'u', 'ok')",
        {suricata, modifier_file});
    // A modifier row with FileID 0 has no file: the expected list holds no "file:0".
    Insert(
        "INSERT INTO SuricataModifierFiles (SuricataPolicyID, FileID, Name, URL, Status) VALUES (?, 0, 'n', 'u', 'ok')",
        {suricata});
    connector = Insert("INSERT INTO Connectors (AppConnectorID, Name) VALUES ('tor-v1', 'tor')");
    // Refers to both a file and a connector, and is itself reached from the policy through the
    // collection.
    source = Insert(
        "INSERT INTO FileSource (Alias, Name, Type, ConnectorID, FileID, CreatedBy, UpdatedBy) "
        "VALUES ('tor', 'tor.dat', 'intel', ?, ?, 'u', 'u')",
        {connector, intel_file});
    collection = Insert("INSERT INTO FileCollection (Name, Type, UpdatedBy) VALUES ('intel', 'INTEL', 'u')");
    Insert("INSERT INTO FileCollection_FileSource (FileCollectionID, FileSourceID) VALUES (?, ?)",
           {collection, source});
    yara_source = Insert("INSERT INTO YaraSource (Name, FileID, CreatedBy, UpdatedBy) VALUES ('ys', ?, 'u', 'u')",
                         {yara_source_file});
    ruleset = Insert("INSERT INTO YaraRuleset (Name, FileID, UpdatedBy) VALUES ('yr', ?, 'u')", {ruleset_file});
    Insert("INSERT INTO YaraRuleset_YaraSource (YaraRulesetID, YaraSourceID) VALUES (?, ?)", {ruleset, yara_source});
    filter = Insert("INSERT INTO ExporterFilter (Name, Value) VALUES ('f', 'v')");
    // Upgrade schedule 5 is just a number here. It gets no tenant row, yet it must be listed as a
    // reference.
    policy = Insert(
        "INSERT INTO Policy (Name, Bundle, SuricataPolicyID, IntelCollectionID, YaraRulesetID, UpgradeScheduleID) "
        "VALUES ('p', ?, ?, ?, ?, 5)",
        {bundle, suricata, collection, ruleset});
    Insert("INSERT INTO PolicyExporterFilter (ParentID, FilterID, Key) VALUES (?, ?, 'bro.exporters.kafka.filter')",
           {policy, filter});
    // Puts these resources under "acme" like the files, so the policy starts without a conflict
    // and a test can create one by changing a single row.
    for (auto [type, id] : std::vector<std::pair<std::string, int64_t>>{{"bundle", bundle},
                                                                        {"suricata_policy", suricata},
                                                                        {"connector", connector},
                                                                        {"file_source", source},
                                                                        {"file_collection", collection},
                                                                        {"yara", yara_source},
                                                                        {"yara_ruleset", ruleset},
                                                                        {"exporter_filter", filter},
                                                                        {"policy", policy}})
      Own(type, id, "acme");
  }

  // The reference list in exact order. A resource is followed by what it refers to in turn: the
  // rule set, its own file, the linked YARA source, then that source's file. The list is flat and
  // does not contain the policy itself.
  std::vector<std::string> Expected() const {
    auto s = [](int64_t v) { return std::to_string(v); };
    return {"bundle:" + s(bundle),
            "suricata_policy:" + s(suricata),
            "file:" + s(classification),
            "file:" + s(rules),
            "file:" + s(source_file),
            "file:" + s(modifier_file),
            "file_collection:" + s(collection),
            "file_source:" + s(source),
            "file:" + s(intel_file),
            "connector:" + s(connector),
            "yara_ruleset:" + s(ruleset),
            "file:" + s(ruleset_file),
            "yara:" + s(yara_source),
            "file:" + s(yara_source_file),
            "upgrade_schedule_policy:5",
            "exporter_filter:" + s(filter)};
  }

  // Calls the promotion as UpdateTag does, inside a transaction that is committed only on success,
  // so the tests can also check that a refusal writes nothing.
  util::Status Promote(const std::string& type, int64_t id, std::optional<std::string> tenant) {
    return db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      if (auto st = db_->promoteResourceToShared(tx, type, std::to_string(id), tenant); !st) return st;
      tx.Commit();
      return util::Ok();
    });
  }

  // IDs of the rows made in SetUp. GoogleTest creates a new fixture object for each test, so they
  // are filled afresh every time.
  int64_t rules = 0, classification = 0, source_file = 0, modifier_file = 0, intel_file = 0, yara_source_file = 0,
          ruleset_file = 0, bundle = 0, suricata = 0, connector = 0, source = 0, collection = 0, yara_source = 0,
          ruleset = 0, filter = 0, policy = 0;
};

// Compares the policy's full list with Expected(), then looks at a rule set alone, and last at a
// policy that does not exist.
TEST_F(PolicyTenancyTest, ReferencesInOrder) {
  auto refs = db_->getInternalSourcesByType(*db_, "policy", std::to_string(policy));
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_THAT(Texts(*refs), ElementsAreArray(Expected()));

  auto yara = db_->getInternalSourcesByType(*db_, "yara_ruleset", std::to_string(ruleset));
  ASSERT_TRUE(yara);
  // The three are the rule set's own file, the linked YARA source and that source's file.
  EXPECT_EQ(yara->size(), 3u);
  // Removes the link but not the source, so the list must shrink to the rule set's file.
  Insert("DELETE FROM YaraRuleset_YaraSource");
  yara = db_->getInternalSourcesByType(*db_, "yara_ruleset", std::to_string(ruleset));
  ASSERT_TRUE(yara);
  EXPECT_THAT(Texts(*yara), ::testing::ElementsAre("file:" + std::to_string(ruleset_file)))
      << "without linked sources the rule set's own archive is still listed";

  // A policy that does not exist refers to nothing, yet must not pass a
  // check of what it refers to.
  auto missing = db_->getInternalSourcesByType(*db_, "policy", "4242");
  // An empty list would pass the conflict check, so the reader has to fail. The error keeps its
  // "not found" kind beneath the added text.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "querying getPolicyInternalResources ID 4242 failed => not found");
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

// Follows one policy through the possible moves: to its own tenant, to another organisation, to
// "shared" and back.
TEST_F(PolicyTenancyTest, PromotionToSharedCarriesEverything) {
  ASSERT_TRUE(Promote("policy", policy, std::string("acme"))) << "the current tenant changes nothing";
  EXPECT_EQ(TenantOf("policy", std::to_string(policy)), "acme");

  // The references are in order, so the refusal comes from the rule that "shared" is the sole
  // target and not from a conflict.
  auto to_other = Promote("policy", policy, std::string("other"));
  ASSERT_FALSE(to_other);
  EXPECT_EQ(to_other.error().Message(), "this resource can only be promoted to shared\nforbidden");
  EXPECT_TRUE(to_other.error().Is(domain::ErrForbidden));

  ASSERT_TRUE(Promote("policy", policy, std::string("shared")));
  EXPECT_EQ(TenantOf("policy", std::to_string(policy)), "shared");
  // Reads the references again after the move and checks them one by one, so nested resources such
  // as the connector of the file source are covered too.
  auto refs = db_->getInternalSourcesByType(*db_, "policy", std::to_string(policy));
  ASSERT_TRUE(refs);
  for (const auto& r : *refs) {
    // The move updates existing rows and adds none, so schedule 5 still has no tenant and would
    // read "<not found>".
    if (r.ResourceType == "upgrade_schedule_policy") continue;  // has no row here
    EXPECT_EQ(TenantOf(r), "shared") << r.ResourceType << " " << r.ResourceID;
  }
  // Back from "shared" to an organisation: refused.
  EXPECT_TRUE(Promote("policy", policy, std::string("acme")).error().Is(domain::ErrForbidden));
}

// Gives one reference to another tenant and checks which error comes back for each kind of
// request.
TEST_F(PolicyTenancyTest, PromotionRefusedWhileAReferenceIsAnotherTenants) {
  // Changes the bundle's row directly, since this helper does no conflict check.
  ASSERT_TRUE(updateResourceTenant("bundle", std::to_string(bundle), "other", *db_));
  // The conflict is looked at before the target tenant, so "x" gets the same message as "shared"
  // and not the one about promotion to shared only.
  for (std::optional<std::string> tenant : {std::optional<std::string>("shared"), std::optional<std::string>("x")}) {
    auto st = Promote("policy", policy, tenant);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "this resource includes resources from other tenants\nforbidden");
    EXPECT_TRUE(st.error().Is(domain::ErrForbidden));
  }
  // Confirming the current tenant reports the conflict itself.
  EXPECT_TRUE(Promote("policy", policy, std::nullopt).error().Is(domain::ErrConflict));
  // The refused move to "shared" must not have moved any reference. The next call fails at the
  // tenant lookup, as policy 4242 has no tenant row.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE TenantID = 'shared'"), 0);
  EXPECT_TRUE(Promote("policy", 4242, std::string("shared")).error().Is(domain::ErrNotFound));
  // A tenant row left behind by a deleted policy promotes nothing.
  Own("policy", 4243, "acme");
  // Here the tenant row exists, so the lookup passes and the failure comes from reading the
  // references of a missing policy. It is not a conflict and therefore keeps its kind instead of
  // becoming ErrForbidden.
  for (std::optional<std::string> tenant : {std::optional<std::string>(), std::optional<std::string>("shared")}) {
    auto st = Promote("policy", 4243, tenant);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(domain::ErrNotFound)) << st.error().Message();
  }
  // The leftover row keeps its owner, as the failure comes before any update.
  EXPECT_EQ(TenantOf("policy", "4243"), "acme");
}

}  // namespace
}  // namespace tavrin::sensordb
