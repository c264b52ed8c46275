/*
 * Checks how policies are stored, from adding, updating, listing and deleting them to the tenant
 * rules on what they refer to, and how a sensor's exceptions are acknowledged. The tests call the
 * store's own operations, then compare the error returned and the rows left behind, mostly read
 * back with plain SQL. The IDs they use are those of the rows inserted by the fixture or by the
 * test itself, so changing a seeded row changes expected results elsewhere. Several tests rely on
 * a package switch and its "loaded" configuration key being one setting held in two tables:
 * writing one side must move the other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::policies_test {
namespace {

using ::testing::HasSubstr;
using vxjson::JSONObject;

// These two name the same setting, first as a package and then as a configuration key; tests write
// one and look for the other.
constexpr std::string_view kPcap = "vantrel:zorpapcap";
constexpr std::string_view kPcapLoaded = "bro.pkgs.vantrel.zorpapcap.loaded";

// The call's parentheses keep the commas of a braced list from splitting macro arguments, so
// expected objects can be written inside EXPECT_EQ.
JSONObject Obj(std::initializer_list<JSONObject::Entry> entries) { return JSONObject(entries); }

// Bundles 1 ("ops") and 2 ("imported:s-1"); YARA rule sets 1 (t1), 2 (t2),
// 3 (shared); collections 1 INPUT, 2 INTEL.
class PolicyTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO BroBundle (ID, Name, Filename) VALUES (1, 'ops', 'o.tgz'), (2, 'imported:s-1', 'i.tgz')");
    Exec("INSERT INTO YaraRuleset (ID, Name, UpdatedBy) VALUES (1, 'y1', 'x'), (2, 'y2', 'x'), (3, 'y3', 'x')");
    Exec(
        "INSERT INTO FileCollection (ID, Name, Type, UpdatedBy) VALUES (1, 'in', 'INPUT', 'x'), "
        "(2, 'intel', 'INTEL', 'x')");
    // Bundle 2 and both collections get no tenant row, so the tests that have them refused do so
    // on the imported bundle name or the collection type, not on ownership.
    Exec(
        "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('yara_ruleset', '1', 't1'), "
        "('yara_ruleset', '2', 't2'), ('yara_ruleset', '3', 'shared'), ('bundle', '1', 't1')");
  }
  // The default tenant t1 owns rule set 1 and bundle 1, so a record may refer to those unless a
  // test picks another tenant.
  domain::Policy Record(const std::string& name, const std::string& tenant = "t1") {
    domain::Policy p;
    p.Name = name;
    p.TenantID = tenant;
    p.CreatedBy = p.UpdatedBy = "maker";
    return p;
  }
  // The policy is taken by value because AddPolicy writes the new ID into it. A failure is only
  // recorded, since a fatal assertion cannot be used in a function that returns a value; the test
  // then goes on with whatever ID is there.
  int64_t Add(domain::Policy p) {
    auto st = db_->AddPolicy(p);
    EXPECT_TRUE(st) << st.error().Message();
    return p.ID;
  }
  std::string Column(int64_t id, const std::string& column) {
    auto v =
        testsupport::Texts(*db_, util::Sprintf("SELECT IFNULL(%s, 'NULL') FROM Policy WHERE ID = ?", column), {id});
    return v.empty() ? "<none>" : v[0];
  }
};

TEST_F(PolicyTest, ReferencesAreWrittenClearedOrKept) {
  auto rec = Record("p");
  rec.Bundle = 0;
  rec.YaraRulesetID = 1;
  // A schedule other than zero, so that its later reset by an update shows.
  rec.UpgradeScheduleID = 7;
  rec.Description = "first";
  const int64_t id = Add(rec);
  EXPECT_EQ(Column(id, "Bundle"), "NULL");

  struct Step {
    std::string name;
    std::optional<int64_t> bundle;
    std::string want_bundle;
  };
  // The steps build on each other and must stay in this order: 1 is stored, the absent value
  // leaves that 1 in place, and zero turns it into NULL.
  for (const Step& s : {Step{"a bundle is set", 1, "1"}, Step{"an absent bundle is kept", std::nullopt, "1"},
                        Step{"zero clears it", 0, "NULL"}}) {
    SCOPED_TRACE(s.name);
    domain::Policy change;
    change.Bundle = s.bundle;
    change.UpdatedBy = "editor";
    ASSERT_TRUE(db_->UpdatePolicyByID(id, change));
    EXPECT_EQ(Column(id, "Bundle"), s.want_bundle);
  }
  // That update had no content references and no schedule.
  EXPECT_EQ(Column(id, "YaraRulesetID"), "NULL");
  // Absence means something else here than for the bundle: rule set 1 became NULL and schedule 7
  // became 0, where an absent bundle kept its value.
  EXPECT_EQ(Column(id, "UpgradeScheduleID"), "0");
  // The change set neither name nor description, and both survive all three updates.
  EXPECT_EQ(Column(id, "Name"), "p");
  EXPECT_EQ(Column(id, "Description"), "first");

  for (bool adding : {true, false}) {
    SCOPED_TRACE(adding ? "add" : "update");
    auto imported = Record("imp");
    imported.Bundle = 2;
    auto st = adding ? db_->AddPolicy(imported) : db_->UpdatePolicyByID(id, imported);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("Bundle id must not be for an imported bundle"));
  }
  auto no_tenant = Record("x");
  // Only adding needs a tenant; the updates above gave none and were accepted.
  no_tenant.TenantID.reset();
  EXPECT_EQ(db_->AddPolicy(no_tenant).error().Message(), "tenant id is required");
}

TEST_F(PolicyTest, ReferencesMustBeTheTenantsOrShared) {
  struct Case {
    std::string tenant;
    int64_t ruleset;
    bool ok;
  };
  // Rule set 2 belongs to t2, so t1 may not use it, while 3 is shared and 1 is its own. The last
  // case shows that a shared policy may not refer to one tenant's content.
  const std::vector<Case> cases = {{"t1", 2, false}, {"t1", 3, true}, {"t1", 1, true}, {"shared", 1, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant + " with rule set " + std::to_string(c.ruleset));
    // Distinct names, p1 to p4, keep a refusal from being put down to a name clash.
    auto rec = Record("p" + std::to_string(++n), c.tenant);
    rec.YaraRulesetID = c.ruleset;
    auto st = db_->AddPolicy(rec);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(domain::ErrConflict));
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM Policy"), 2) << "a refused policy leaves no row";
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'policy'"), 2);

  auto wrong = Record("wrong");
  // Collection 2 exists but holds INTEL, so the refusal comes from its type.
  wrong.InputCollectionID = 2;
  auto st = db_->AddPolicy(wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrConflict));
  EXPECT_THAT(st.error().Message(), HasSubstr("has type \"INTEL\", wanted \"INPUT\""));
}

TEST_F(PolicyTest, UpdatesOfContentTenantAndConfiguration) {
  auto rec = Record("p");
  rec.YaraRulesetID = 1;
  // No package is listed here, so the switch read back below can only come from the "loaded" key.
  rec.Configuration = Obj({{"intel-file-id", "9"}, {"keep", "k"}, {std::string(kPcapLoaded), true}});
  const int64_t id = Add(rec);
  EXPECT_EQ(*db_->GetPolicyPkgs(id), (vxjson::BoolMap{{std::string(kPcap), true}}))
      << "the loaded switch brings its package";

  domain::Policy change;
  change.YaraRulesetID = 1;
  change.IntelCollectionID = 2;
  // A null value deletes its key and a key left out is kept, so "keep" survives. The key
  // "intel-file-id" goes although the change does not name it; this same change sets an intel
  // collection.
  change.Configuration = Obj({{std::string(kPcapLoaded), nullptr}, {"added", vxjson::JSONValue::Number("1")}});
  ASSERT_TRUE(db_->UpdatePolicyByID(id, change));
  const JSONObject config = *db_->GetPolicyConfigurationByID(id);
  EXPECT_EQ(config, Obj({{"added", vxjson::JSONValue::Number("1")}, {"keep", "k"}})) << vxjson::MustEncode(config);
  EXPECT_TRUE(db_->GetPolicyPkgs(id)->empty()) << "a deleted loaded switch takes its package";

  // The configuration is emptied so that the wrong collection type is the only thing left to
  // refuse.
  change.Configuration = JSONObject::New();
  change.InputCollectionID = 2;
  EXPECT_TRUE(db_->UpdatePolicyByID(id, change).error().Is(domain::ErrConflict));
  EXPECT_EQ(Column(id, "InputCollectionID"), "NULL") << "the refused update is rolled back";

  // Without this reset the bad collection would still be in the change and could hide the tenant
  // result.
  change.InputCollectionID.reset();
  change.TenantID = "t2";
  EXPECT_TRUE(db_->UpdatePolicyByID(id, change).error().Is(domain::ErrForbidden));
  // A policy of t1 may become shared but may not move to t2. The change still names rule set 1,
  // which is why that rule set becomes shared too.
  change.TenantID = "shared";
  ASSERT_TRUE(db_->UpdatePolicyByID(id, change));
  EXPECT_EQ(*db_->GetResourceTenantID("policy", std::to_string(id)), "shared");
  EXPECT_EQ(*db_->GetResourceTenantID("yara_ruleset", "1"), "shared") << "what it refers to goes along";

  EXPECT_TRUE(db_->UpdatePolicyByID(999, domain::Policy{}).error().Is(domain::ErrNotFound));
}

TEST_F(PolicyTest, ReadsAndDeletes) {
  auto rec = Record("Default");
  rec.Packages = {{"vantrel:a", true}};
  const int64_t id = Add(rec);
  const int64_t other = Add(Record("other", "t2"));
  Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g', ?)", {id});
  Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor_group', '1', 't1')");
  // Row 0 of GroupOfGroups decides which policy is global, so "other" is and "Default" is not.
  Exec("UPDATE GroupOfGroups SET PolicyID = ? WHERE ID = 0", {other});

  // The stored name is "Default", so this lookup must ignore case.
  auto found = db_->GetPolicyByName("DEFAULT");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->ID, id);
  EXPECT_EQ(found->TenantID, "t1");
  EXPECT_EQ(found->Packages, rec.Packages);
  ASSERT_EQ(found->Groups.size(), 1u);
  EXPECT_EQ(found->Groups[0].ID, 1);
  EXPECT_FALSE(found->IsGlobal);
  EXPECT_TRUE(db_->GetPolicyByID(other)->IsGlobal);
  // Reading an unknown ID gives ErrNoRows, whereas updating one gives ErrNotFound.
  EXPECT_TRUE(db_->GetPolicyByID(999).error().Is(sql::ErrNoRows));
  EXPECT_EQ(db_->GetPolicies(std::string("t1"))->size(), 1u);
  EXPECT_EQ(db_->GetPolicies(std::nullopt)->size(), 2u);

  EXPECT_FALSE(db_->DeletePolicy(id)) << "a group still follows it";
  // The refused deletion must leave the tenant rows of both policies in place.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'policy'"), 2);
  Exec("UPDATE SensorGroup SET PolicyID = NULL");
  ASSERT_TRUE(db_->DeletePolicy(id));
  EXPECT_EQ(Count("SELECT count(*) FROM PolicyPkgs"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'policy'"), 1);
}

// The list reads what its policies carry in batches; each policy must come
// out as the single readers of one policy give it, groups, tags, members
// and their files included, and a policy without groups with none.
TEST_F(PolicyTest, ListCarriesWhatTheSingleReadsGive) {
  auto a = Record("a");
  a.Configuration = Obj({{"bro.workers", 3}, {"note", "x"}});
  a.Packages = {{"vantrel:a", true}, {"vantrel:b", false}};
  const int64_t pa = Add(a);
  const int64_t pb = Add(Record("b", "shared"));
  auto c = Record("c", "t2");
  c.Configuration = Obj({{"bro.workers", 5}});
  const int64_t pc = Add(c);
  Exec("INSERT INTO ExporterFilter (ID, Name, Value) VALUES (7, 'f', 'x')");
  Exec("INSERT INTO PolicyExporterFilter (ParentID, Key, FilterID, CreatedBy, UpdatedBy) VALUES (?, 'k', 7, 'x', 'x')",
       {pa});
  // Policy a gets two groups, b one and c none; group 4 follows no policy, so neither it nor its
  // sensor may turn up in the list.
  Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', ?), (2, 'g2', ?), (3, 'g3', ?), (4, 'g4', NULL)",
       {pa, pa, pb});
  Exec(
      "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor_group', '1', 't1'), "
      "('sensor_group', '2', 't1'), ('sensor_group', '3', 'shared'), ('sensor_group', '4', 't1'), "
      "('tag', '1', 't1'), ('tag', '2', 'shared'), ('sensor', '1', 't1'), ('sensor', '2', 't1'), "
      "('sensor', '3', 'shared'), ('sensor', '4', 't1')");
  Exec("INSERT INTO Tag (ID, Name, ColorCode) VALUES (1, 'red', '#f00'), (2, 'blue', '#00f')");
  Exec("INSERT INTO SensorGroupTags (ParentID, TagID) VALUES (1, 1), (1, 2), (3, 2)");
  // Group 1 holds sensors 1 and 3, group 2 holds sensor 2, and group 3 stays empty to cover a
  // group without members.
  Exec("INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (1, 's1', 'one', 1), (2, 's2', 'two', 2), "
       "(3, 's3', 'three', 1), (4, 's4', 'four', 4)");
  Exec("INSERT INTO SensorTags (ParentID, TagID) VALUES (1, 2), (3, 1)");
  Exec("UPDATE GroupOfGroups SET PolicyID = ? WHERE ID = 0", {pb});

  auto list = db_->GetPolicies(std::nullopt);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  std::map<int64_t, size_t> members;
  size_t tagged = 0;
  for (const auto& p : *list) {
    // Starts as a copy of the listed policy and has four parts replaced by the single readers, so
    // a difference in the encoded text points to one of those parts. The remaining fields are
    // checked against GetPolicyByID below.
    domain::Policy single = p;
    auto st = sql::RecoverErrors([&]() -> util::Status {
      single.Configuration = getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::PolicyConfig, p.ID);
      single.FilterConfig = getJSONExporterFilters(*db_, FilterTable::PolicyExporterFilter, p.ID);
      single.Packages = getBoolParametersByID(*db_, BoolTable::PolicyPkgs, p.ID);
      auto groups = getSensorGroupsByColumn(*db_, GroupColumn::PolicyID, p.ID, std::nullopt, std::nullopt);
      if (!groups) return util::Fail(groups.error());
      single.Groups = std::move(*groups);
      return util::Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(vxjson::MustEncode(p), vxjson::MustEncode(single)) << p.Name;
    auto by_id = db_->GetPolicyByID(p.ID);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(vxjson::MustEncode(*by_id), vxjson::MustEncode(p)) << p.Name;
    for (const auto& g : p.Groups) {
      members[g.ID] = g.Sensors.size();
      tagged += g.Tags.size();
      auto tags = getGroupTagsByGroupID(*db_, g.ID);
      ASSERT_TRUE(tags);
      EXPECT_EQ(vxjson::MustEncode(g.Tags), vxjson::MustEncode(*tags)) << g.ID;
    }
    EXPECT_EQ(p.IsGlobal, p.ID == pb);
  }
  // Every group that follows a policy, with its own members only.
  EXPECT_EQ(members, (std::map<int64_t, size_t>{{1, 2}, {2, 1}, {3, 0}}));
  // Two tags on group 1 and one on group 3; sensor tags are not counted.
  EXPECT_EQ(tagged, 3u);
  EXPECT_TRUE(db_->GetPolicyByID(pc)->Groups.empty());
  EXPECT_EQ(db_->GetPolicyByID(pa)->FilterConfig, Obj({{"k", 7}}));
}

TEST_F(PolicyTest, AcknowledgementCoversBothTwins) {
  Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's-1')");
  ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    // "plain" and "p2" are bystanders: they must stay unacknowledged when the twins change.
    addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorConfigExceptions, 1, "op",
                          Obj({{std::string(kPcapLoaded), true}, {"plain", 1}}));
    addBoolParametersByID(tx, BoolTable::SensorPkgExceptions, 1, "op", {{std::string(kPcap), true}, {"p2", true}});
    tx.Commit();
    return util::Ok();
  }));
  // An old fixed time makes any later touch of the sensor row visible.
  Exec("UPDATE Sensor SET UpdatedAt = '2001-01-01 00:00:00'");
  const auto acked = [&](const char* table) {
    return testsupport::Texts(*db_, util::Sprintf("SELECT Key FROM %s WHERE Acknowledged = 1 ORDER BY Key", table));
  };
  // A key that matches no exception is no error, but it must not mark the sensor as updated.
  ASSERT_TRUE(db_->AcknowledgeExceptionsByUID("s-1", "boss", {"nothing"}));
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor WHERE UpdatedAt = '2001-01-01 00:00:00'"), 1);
  ASSERT_TRUE(db_->AcknowledgeExceptionsByUID("s-1", "boss", {std::string(kPcapLoaded)}));
  EXPECT_THAT(acked("SensorConfigExceptions"), ::testing::ElementsAre(kPcapLoaded));
  EXPECT_THAT(acked("SensorPkgExceptions"), ::testing::ElementsAre(kPcap));
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor WHERE UpdatedBy = 'boss'"), 1);
  // Acknowledging went by the configuration key, withdrawing goes by the package name, so the
  // pairing is tested in both directions.
  ASSERT_TRUE(db_->UnacknowledgeExceptionsByUID("s-1", "boss", {std::string(kPcap)}));
  EXPECT_TRUE(acked("SensorConfigExceptions").empty());
  EXPECT_TRUE(acked("SensorPkgExceptions").empty());
  EXPECT_FALSE(db_->AcknowledgeExceptionsByUID("nobody", "boss", {"plain"}));
}

}  // namespace
}  // namespace tavrin::sensordb::policies_test
