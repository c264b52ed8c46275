/*
 * Runs the package switch code against a freshly created store and compares the rows it leaves
 * behind. The fixture builds one sensor governed by a group and a global policy and one governed
 * by none, since the two take different paths through both reading and patching. Rows are prepared
 * with raw SQL or Put, the method under test runs inside a transaction, and the tables are then
 * read back. The injected policy defaults know a single "loaded" key, which fixes the twins that
 * can appear among the exceptions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::packages_test {
namespace {

using vxjson::BoolMap;

// The one package that every store pairs with its "loaded" key.
constexpr std::string_view kPcap = "vantrel:zorpapcap";
// Has to be the key that configForPackage gives for kPcap; the twin checks below depend on that
// pairing.
constexpr std::string_view kPcapLoaded = "bro.pkgs.vantrel.zorpapcap.loaded";

// Built once, on first use, and kept for the whole process, so the reference that the store
// receives through its options stays valid.
const domain::DefaultMeta& TestDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    // Both names count as managed for a sensor with policies, although kPcap is off by default:
    // the value plays no part in that.
    m.DefaultPolicyPackages = BoolMap{{"vantrel:default", true}, {std::string(kPcap), false}};
    m.PolicyMetadata = metadata::ConfigMetadata::New();
    auto p = std::make_shared<metadata::ParamMetadata>();
    p->Name = kPcapLoaded;
    p->CoreType = "Boolean";
    // _patchPkgExceptions looks a twin up here before storing it; without this entry kPcap would
    // become an exception with no "loaded" key beside it.
    m.PolicyMetadata->Properties.emplace(std::string(kPcapLoaded), p);
    return m;
  }();
  return d;
}

vxjson::JSONObject Obj(std::initializer_list<vxjson::JSONObject::Entry> entries) { return vxjson::JSONObject(entries); }

// Sensor 1 is in group 1 (policy 1) under the global policy 2; sensor 2 is
// in no group; bundle 1 holds p1 and p2, bundle 2 holds p3.
class PackagesTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (1, 'b1', 'b1.tgz', '[\"p1\",\"p2\"]')");
    Exec("INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (2, 'b2', 'b2.tgz', '[\"p3\"]')");
    // Holds an empty text, not an empty JSON list; both have to read as no packages.
    Exec("INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (3, 'empty', 'e.tgz', '')");
    Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'group'), (2, 'global')");
    Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
    // Row 0 is where the global policy is attached, which puts policy 2 above sensor 1's group
    // policy.
    Exec("UPDATE GroupOfGroups SET PolicyID = 2 WHERE ID = 0");
    Exec("INSERT INTO Sensor (ID, UID, GroupID) VALUES (1, 's-1', 1)");
    // Being in no group also keeps this sensor from the global policy, so both of its policy IDs
    // are 0.
    Exec("INSERT INTO Sensor (ID, UID) VALUES (2, 's-2')");
  }
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    // Makes policyDefaults() answer with the fixture's defaults in place of the built-in ones.
    o.policy_defaults = &TestDefaults;
    return o;
  }
  BoolMap Bools(BoolTable table, int64_t parent) { return getBoolParametersByID(*db_, table, parent); }
  vxjson::JSONObject Params(ParameterTable table, int64_t parent) {
    return getJSONParametersByID(*db_, *db_->GetCrypter(), table, parent);
  }
  // Reconciles instead of adding, so keys left by an earlier case are deleted and each case starts
  // from exactly its own switches. A failed assertion here ends this helper, not the test that
  // called it.
  void Put(BoolTable table, int64_t parent, const BoolMap& switches) {
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { reconcileBoolParametersByID(tx, table, parent, "setup", switches); }));
  }
};

// All cases run on sensor 1 in one store, so every layer is written anew for each of them, empty
// ones included.
TEST_F(PackagesTest, IntendedSwitchesLayerBundlePoliciesAndExceptions) {
  struct Case {
    std::string name;
    std::optional<int64_t> group_bundle, global_bundle;
    BoolMap group, global, exceptions, desired, want;
  };
  // In the last case bundle 1 first puts p1 and p2 off, the group policy switches a, b and p1 on,
  // the global policy turns a off and the exception turns b off. Nothing switches p2 on, so it
  // stays off.
  const std::vector<Case> cases = {
      {"a bundle's packages are off unless switched on",
       1,
       {},
       {},
       {},
       {},
       {{"p1", true}, {"x", true}},
       {{"p1", false}, {"p2", false}, {"x", true}}},
      {"the global policy's bundle wins", 1, 2, {}, {}, {}, {}, {{"p3", false}}},
      {"the group's bundle serves when the global policy has none", 2, {}, {}, {}, {}, {}, {{"p3", false}}},
      {"a stored empty package list turns nothing off", 3, {}, {}, {}, {}, {{"x", true}}, {{"x", true}}},
      {"the global switch wins over the group's, an exception over both",
       1,
       {},
       {{"a", true}, {"b", true}, {"p1", true}},
       {{"a", false}},
       {{"b", false}},
       {},
       {{"a", false}, {"b", false}, {"p1", true}, {"p2", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset bundle is bound as an empty value, which also clears the bundle that the previous
    // case stored.
    Exec("UPDATE Policy SET Bundle = ? WHERE ID = 1", {c.group_bundle ? sql::Value(*c.group_bundle) : sql::Value()});
    Exec("UPDATE Policy SET Bundle = ? WHERE ID = 2", {c.global_bundle ? sql::Value(*c.global_bundle) : sql::Value()});
    Put(BoolTable::PolicyPkgs, 1, c.group);
    Put(BoolTable::PolicyPkgs, 2, c.global);
    Put(BoolTable::SensorPkgExceptions, 1, c.exceptions);
    Put(BoolTable::SensorDesiredPkgs, 1, c.desired);
    BoolMap got;
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { got = db_->getIntendedPkgs(tx, 1); }));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PackagesTest, ASensorWithoutPoliciesKeepsItsDesiredSwitches) {
  // Every policy gets bundle 1 here, so p1 would come out as off if any policy reached sensor 2.
  // The stored exception for x must not show up in the result either.
  Exec("UPDATE Policy SET Bundle = 1");
  Put(BoolTable::SensorDesiredPkgs, 2, {{"p1", true}});
  Put(BoolTable::SensorPkgExceptions, 2, {{"x", false}});
  BoolMap got;
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { got = db_->getIntendedPkgs(tx, 2); }));
  EXPECT_EQ(got, (BoolMap{{"p1", true}}));
}

// Follows one report through all four places it can reach: package exceptions, desired switches,
// and the "loaded" twin of each.
TEST_F(PackagesTest, ReportedSwitchesBecomeExceptionsOnlyForManagedPackages) {
  Exec("UPDATE Policy SET Bundle = 1 WHERE ID = 1");
  Put(BoolTable::PolicyPkgs, 2, {{"a", true}});
  // Any renamed package will do, so the first entry of the rename table is taken.
  const auto& [old_name, new_name] = metadata::PkgNameChanges().front();
  // For sensor 1, "vantrel:default" and kPcap are managed through the defaults, p1 through the
  // group's bundle and a through the global policy. The other two are managed by nothing.
  const BoolMap reported = {{"vantrel:unknown", true}, {"vantrel:default", false}, {"p1", true}, {"a", false},
                            {old_name, true},          {std::string(kPcap), true}};
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { db_->updateSensorPkgs(tx, 1, "op", reported); }));
  // Default, bundle and policy packages are managed; the renamed package is
  // not, but it reaches the desired switches under its current name.
  EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, 1),
            (BoolMap{{"vantrel:default", false}, {"p1", true}, {"a", false}, {std::string(kPcap), true}}));
  // All six reported switches arrive, since the desired side has no filter.
  EXPECT_EQ(Bools(BoolTable::SensorDesiredPkgs, 1), (BoolMap{{"vantrel:unknown", true},
                                                             {"vantrel:default", false},
                                                             {"p1", true},
                                                             {"a", false},
                                                             {new_name, true},
                                                             {std::string(kPcap), true}}));
  // The "loaded" twin follows as an exception and as a desired value.
  EXPECT_EQ(Params(ParameterTable::SensorConfigExceptions, 1), Obj({{std::string(kPcapLoaded), true}}));
  // (Only the pairing every store has is known here; a process that loaded
  // the built-in package list pairs more.)
  const auto desired = Params(ParameterTable::SensorDesiredConfig, 1);
  EXPECT_EQ(desired.Get(kPcapLoaded), vxjson::JSONValue(true)) << vxjson::MustEncode(desired);

  // Reporting the same again rewrites nothing.
  Exec("UPDATE SensorConfigExceptions SET UpdatedBy = 'before'");
  // Marks the stored rows: an insert or update by the second report would put "again" in
  // UpdatedBy, and the counts below would find it.
  Exec("UPDATE SensorPkgExceptions SET UpdatedBy = 'before'");
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { db_->updateSensorPkgs(tx, 1, "again", reported); }));
  EXPECT_EQ(Count("SELECT count(*) FROM SensorConfigExceptions WHERE UpdatedBy != 'before'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM SensorPkgExceptions WHERE UpdatedBy != 'before'"), 0);
}

// The counterpart for a sensor with no policies: the stored exceptions themselves decide which
// switches are let through.
TEST_F(PackagesTest, ASensorWithoutPoliciesOnlyUpdatesItsExistingExceptions) {
  Put(BoolTable::SensorPkgExceptions, 2, {{"kept", true}});
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // "vantrel:default" and kPcap would become exceptions on sensor 1; here they have no stored
    // exception to update.
    db_->updateSensorPkgs(tx, 2, "op", {{"kept", false}, {"vantrel:default", true}, {std::string(kPcap), true}});
  }));
  EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, 2), (BoolMap{{"kept", false}}));
  // No exception for kPcap means no twin among the exceptions, yet its desired twin is still
  // written, as the next check shows.
  EXPECT_TRUE(Params(ParameterTable::SensorConfigExceptions, 2).empty());
  EXPECT_EQ(Params(ParameterTable::SensorDesiredConfig, 2), Obj({{std::string(kPcapLoaded), true}}));
}

// Covers adding, patching and refusing in sequence on policy 1; each step starts from the rows the
// previous one left.
TEST_F(PackagesTest, PolicySwitchesCarryTheirLoadedTwins) {
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // "plain" has no configuration key, so it must leave nothing in PolicyConfig.
    db_->addPolicyPkgs(tx, 1, "op", {{std::string(kPcap), true}, {"plain", true}});
  }));
  EXPECT_EQ(Bools(BoolTable::PolicyPkgs, 1), (BoolMap{{std::string(kPcap), true}, {"plain", true}}));
  EXPECT_EQ(Params(ParameterTable::PolicyConfig, 1), Obj({{std::string(kPcapLoaded), true}}));

  // A null removes the package and its twin; a boolean sets one.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // One patch mixes both kinds of entry: kPcap loses its row and its twin, while "plain" changes
    // from on to off.
    db_->reconcilePolicyPkgs(tx, 1, "op", Obj({{std::string(kPcap), nullptr}, {"plain", false}}));
  }));
  EXPECT_EQ(Bools(BoolTable::PolicyPkgs, 1), (BoolMap{{"plain", false}}));
  EXPECT_TRUE(Params(ParameterTable::PolicyConfig, 1).empty());

  // Anything else refuses the whole edit.
  auto st = InTx([&](sql::DBAccess& tx) {
    // The null for "plain" is valid by itself but must have no effect, because "odd" carries a
    // text. The raised error comes back as the result of InTx.
    db_->reconcilePolicyPkgs(tx, 1, "op", Obj({{"plain", nullptr}, {"odd", "yes"}}));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "non-boolean value for package \"odd\"");
  // Still the value from the edit before: neither the removal nor anything else of the refused one
  // was kept.
  EXPECT_EQ(Bools(BoolTable::PolicyPkgs, 1), (BoolMap{{"plain", false}}));
}

// Reads the lists directly, without a policy or sensor in between.
TEST_F(PackagesTest, BundlePackageLists) {
  // The text is broken JSON, so reading it has to fail.
  Exec("INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (4, 'bad', 'bad.tgz', '{')");
  Exec("INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (5, 'none', 'n.tgz', '[]')");
  using Names = std::vector<std::string>;
  // An empty text (3), an empty list (5) and a bundle that does not exist (99) all give no names
  // and no error.
  const std::vector<std::pair<int64_t, Names>> cases = {{1, {"p1", "p2"}}, {3, {}}, {5, {}}, {99, {}}};
  for (const auto& [id, want] : cases) {
    auto got = getBundlePackageNames(*db_, id);
    ASSERT_TRUE(got) << id << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << id;
  }
  // The failure is returned, not raised; getIntendedPkgs and _patchPkgExceptions go through
  // BundlePackages, which raises it.
  EXPECT_FALSE(getBundlePackageNames(*db_, 4));
}

}  // namespace
}  // namespace tavrin::sensordb::packages_test
