/*
 * Opens a store over hand-written rows and checks what the migration of policies at opening leaves
 * in the tables: package switches and their "loaded" keys, policy values, sensor exceptions and
 * the schema flag. The fixture lays out policies, groups and sensors; a test then replaces the
 * values it cares about, calls Reopen to run the migration and compares the tables with its
 * expectation. Two audit callbacks append to a list in the fixture, so a test that opens the store
 * repeatedly has to clear it before it checks the next opening. Which keys and packages count as
 * known is decided by one set of defaults, and the expectations must be read against it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "lib/metadata/apirecords.h"
#include "lib/metadata/exporter.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/schema.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/policymeta.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb::policymigrations_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using vxjson::BoolMap;
using vxjson::JSONObject;

// The switch is stored under the package name and its counterpart under the "loaded" key. Both
// strings must match the name and key of the first package in TestDefaults.
const std::string kPcap = "vantrel:zorpapcap";
const std::string kPcapLoaded = "bro.pkgs.vantrel.zorpapcap.loaded";
// A package of the maker's family that this build no longer ships; a sensor
// still pairs it with its "loaded" key.
const std::string kOld = "vantrel:old";
// TestDefaults describes neither this key nor its package; the pairing comes from the packages
// that SetUp stores for sensor 1.
const std::string kOldLoaded = "bro.pkgs.vantrel.old.loaded";
// Serves both as the server's schema and as a sensor's stored schema, so the flag test can compare
// two equal ones.
constexpr std::string_view kSchema = R"({"type":"object","properties":{"rule":{"type":"string"}}})";

// Built on the first call and then shared, so every opening in every test sees the same defaults.
const domain::DefaultMeta& TestDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    // The keys are chosen for contrast: "new.default" has both metadata and a default,
    // "legacy.default" has only a default, and "pcap.rules" depends on a controller.
    m.PolicyMetadata = testsupport::Meta(
        R"({"a.param":{"type":"string"},"new.default":{"type":"string"},"zorpapcap.enable":{"type":"boolean"},)"
        R"("pcap.rules":{"type":"string","vx:controller":"zorpapcap.enable"},)"
        R"("bro.pkgs.vantrel.zorpapcap.loaded":{"type":"boolean","vx:type":"Boolean"},)"
        R"("bro.exporters.instances":{"type":"string"},"bro.exporters.dynamic.enable":{"type":"boolean"}})");
    // The trailing ".*" lets one entry cover a key per file, such as "input-file-id.i".
    m.InputPolicyMetadata = testsupport::Meta(R"({"input-file-id.*":{"type":"string"}})");
    m.CABundlePolicyMetadata = testsupport::Meta(R"({"ca-bundle-file-id.*":{"type":"string"}})");
    m.ResourceCollectionMetadata = testsupport::Meta(R"({"resource-file-id.*":{"type":"string"}})");
    // Suricata and YARA keys stay out of the general policy metadata, so a sensor without these
    // capabilities can lose them.
    m.SuricataPolicyMetadata = testsupport::Meta(R"({"suricata.mode":{"type":"string"}})");
    m.YaraPolicyMetadata = testsupport::Meta(R"({"yara-file-id":{"type":"string"}})");
    // "legacy.default" is a default that the metadata no longer describes.
    m.DefaultPolicyConfig = {{"a.param", "d"}, {"new.default", "dflt"}, {"legacy.default", "l"}};
    // "vantrel:keep" has an empty key: a package that is still shipped but has no "loaded"
    // counterpart.
    auto pkgs = metadata::PackagesMeta::Decode(
        R"([{"name":"vantrel:zorpapcap","package_name":"","loaded":true,"revision":"","signed":true,"url":"",)"
        R"("version":"","metadata":{"key":"bro.pkgs.vantrel.zorpapcap.loaded","name":"zorpapcap"}},)"
        R"({"name":"vantrel:keep","package_name":"","loaded":true,"revision":"","signed":true,"url":"",)"
        R"("version":"","metadata":{"key":"","name":"keep"}}])");
    // ASSERT_TRUE would not compile in a lambda that returns a value, so a failure is only
    // recorded here and the result is tested again before it is dereferenced.
    EXPECT_TRUE(pkgs) << pkgs.error().Message();
    if (pkgs) m.PolicyPackagesMeta = *pkgs;
    EXPECT_TRUE(m.ZpcapJSONSchema.UnmarshalJSON(kSchema));
    return m;
  }();
  return d;
}

// Put replaces a policy's whole set of values, so a case that wants the defaults kept merges its
// own keys into these. Leaving out "new.default" would bring the pinning of sensor values into
// play.
vxjson::JSONObject DefaultsForCompare() { return TestDefaults().DefaultPolicyConfig; }

// Policy 1 is group 1's; policy 2 is the global policy. Sensors 1 to 3 are
// in group 1, sensor 4 in group 2 (no policy of its own, so the global
// one governs it), sensor 5 in group 0 (no policy at all). Sensor 1 offers
// the exporter type "kx" and pairs the obsolete package with its key.
class PolicyMigrationsTest : public testsupport::ParameterTablesTest {
 protected:
  void SetUp() override {
    ParameterTablesTest::SetUp();
    Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'group'), (2, 'global')");
    Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1), (2, 'g2', NULL)");
    // An UPDATE, not an INSERT: the row with ID 0 has to exist already, or no policy would become
    // the global one.
    Exec("UPDATE GroupOfGroups SET PolicyID = 2 WHERE ID = 0");
    Exec(
        "INSERT INTO Sensor (ID, UID, GroupID) VALUES (1, 's1', 1), (2, 's2', 1), (3, 's3', 1), (4, 's4', 2), "
        "(5, 's5', 0)");
    PublishExporters("s1", {"kx"});
    const std::string packages =
        R"([{"name":"vantrel:old","package_name":"","loaded":true,"revision":"","signed":true,"url":"",)"
        R"("version":"","metadata":{"key":"bro.pkgs.vantrel.old.loaded","name":"old"}}])";
    auto pkgs = metadata::PackagesMeta::Decode(packages);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without sensor
    // 1's packages.
    ASSERT_TRUE(pkgs) << pkgs.error().Message();
    // The store takes the packages twice, decoded and as raw text; both come from the same string
    // so that they agree.
    ASSERT_TRUE(db_->UpdatePackagesMeta("s1", *pkgs, Blob(packages)));
    // Every policy starts with the defaults, so only what a test adds or
    // leaves out is migrated.
    for (int64_t policy : {1, 2}) Put(ParameterTable::PolicyConfig, policy, TestDefaults().DefaultPolicyConfig);
  }
  // The audit callbacks capture this fixture, so it must outlive any store opened with these
  // options.
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    o.policy_defaults = &TestDefaults;
    // The store's own migration, as the server opens it.
    o.policy_fixups = std::make_shared<NameChangeFixups>();
    o.audit_exceptions_added = [this](std::string_view uid, std::string_view reason, const JSONObject& values) {
      // The format has no line break; the encoded object brings its own. That is why the expected
      // "added" texts end in a newline and the "deleted" ones do not.
      audits_.push_back(util::Sprintf("added %s %s: %s", uid, reason, vxjson::MustEncode(values)));
    };
    o.audit_exceptions_deleted = [this](std::string_view uid, std::string_view reason,
                                        const std::vector<std::string>& keys) {
      // Keys are joined in the order received, "a" and "b" giving "a b", so comparing the text
      // also checks their order.
      std::string list;
      for (const auto& k : keys) list += (list.empty() ? "" : " ") + k;
      audits_.push_back(util::Sprintf("deleted %s %s: %s", uid, reason, list));
    };
    return o;
  }

  // Entries pile up across openings in the order of the callbacks; Reopen does not empty the list.
  std::vector<std::string> audits_;
};

// The switch decides whenever it is stored. The key counts only when the switch is missing, and a
// value that is no boolean then means off.
TEST_F(PolicyMigrationsTest, ThePackageSwitchAndItsLoadedKeyEndInAgreement) {
  struct Case {
    std::string name;
    BoolMap switches;
    // The defaults hold no such key, so an empty object means a missing key, not one that is
    // false.
    JSONObject loaded;  // the stored "loaded" key, if any
    bool want;
  };
  const std::vector<Case> cases = {
      {"a switch without its key gives the key", {{kPcap, true}}, JSONObject::New(), true},
      {"a key without its switch gives the switch", {}, {{kPcapLoaded, true}}, true},
      {"a key that is no boolean gives a switched-off pair", {}, {{kPcapLoaded, "yes"}}, false},
      {"where they disagree the switch decides", {{kPcap, false}}, {{kPcapLoaded, true}}, false},
      {"and the other way round", {{kPcap, true}}, {{kPcapLoaded, false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(BoolTable::PolicyPkgs, 1, c.switches);
    Put(ParameterTable::PolicyConfig, 1, DefaultsForCompare().Merge(c.loaded));
    // A second opening finds them agreeing and keeps them so.
    for (int opening = 1; opening <= 2; ++opening) {
      SCOPED_TRACE(opening);
      Reopen();
      EXPECT_EQ(Bools(BoolTable::PolicyPkgs, 1), (BoolMap{{kPcap, c.want}}));
      // Comparing with a JSON boolean also proves the type: the stored "yes" must have been
      // rewritten as false.
      EXPECT_EQ(Params(ParameterTable::PolicyConfig, 1).Get(kPcapLoaded), vxjson::JSONValue(c.want));
    }
  }
}

// One unknown key is enough to have the whole policy filtered, so "legacy.default" must vanish in
// each case although no case mentions it.
TEST_F(PolicyMigrationsTest, ValuesTheMetadataNoLongerKnowsGo) {
  struct Case {
    std::string name;
    JSONObject extra, want_extra;
  };
  // Only sensor 1 publishes an exporter type, "kx". So "e1, e2" with e2 of type "gone" shrinks to
  // "e1", while "e1 " loses no instance and keeps its trailing blank.
  const std::vector<Case> cases = {
      {"a key no metadata knows goes, and with it a default the metadata dropped",
       {{"no.such.key", 1}},
       JSONObject::New()},
      {"an instance of a type the sensors do not offer leaves the list with its fields",
       {{"bro.exporters.instances", "e1, e2"},
        {"bro.exporters.e1.type", "kx"},
        {"bro.exporters.e1.host", "h1"},
        {"bro.exporters.e2.type", "gone"},
        {"bro.exporters.e2.host", "h2"}},
       {{"bro.exporters.instances", "e1"}, {"bro.exporters.e1.type", "kx"}, {"bro.exporters.e1.host", "h1"}}},
      {"an unlisted instance's fields go; a supported list keeps its blanks",
       {{"bro.exporters.instances", "e1 "}, {"bro.exporters.e1.type", "kx"}, {"bro.exporters.e3.host", "h3"}},
       {{"bro.exporters.instances", "e1 "}, {"bro.exporters.e1.type", "kx"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(ParameterTable::PolicyConfig, 1, DefaultsForCompare().Merge(c.extra));
    Reopen();
    // The surviving defaults are spelled out because DefaultsForCompare would put "legacy.default"
    // back into the expectation.
    JSONObject want = c.want_extra.Merge({{"a.param", "d"}, {"new.default", "dflt"}});
    EXPECT_EQ(Text(Params(ParameterTable::PolicyConfig, 1)), Text(want));
  }
}

TEST_F(PolicyMigrationsTest, APolicyOfDefaultKeysIsLeftUntouched) {
  // Marks the rows so that a rewrite with equal values would show as well; comparing the values
  // alone could not reveal it.
  Exec("UPDATE PolicyConfig SET UpdatedBy = 'before'");
  Reopen();
  EXPECT_EQ(Text(Params(ParameterTable::PolicyConfig, 1)), Text(DefaultsForCompare()))
      << "a default the metadata no longer knows stays while no other key needs the filter";
  EXPECT_EQ(Count("SELECT count(*) FROM PolicyConfig WHERE UpdatedBy != 'before'"), 0);
}

// Being unknown is not enough to be removed: "acme:thing" is in no metadata either, but belongs to
// another family and stays.
TEST_F(PolicyMigrationsTest, ObsoletePackagesOfTheMakersFamilyGo) {
  Put(BoolTable::PolicyPkgs, 1, {{kPcap, true}, {"vantrel:keep", true}, {kOld, true}, {"acme:thing", true}});
  Put(ParameterTable::PolicyConfig, 1, DefaultsForCompare().Merge({{kPcapLoaded, true}, {kOldLoaded, true}}));
  Reopen();
  EXPECT_EQ(Bools(BoolTable::PolicyPkgs, 1), (BoolMap{{kPcap, true}, {"vantrel:keep", true}, {"acme:thing", true}}));
  EXPECT_FALSE(Params(ParameterTable::PolicyConfig, 1).Contains(kOldLoaded)) << "the key goes with its switch";
  // A "loaded" key without its switch creates the switch, so a key left behind by the first
  // opening would revive the package in this one.
  Reopen();
  EXPECT_FALSE(Bools(BoolTable::PolicyPkgs, 1).Contains(kOld)) << "and does not bring it back";
}

// A sensor's last known value becomes an exception if it differs from the arriving default. Sensor
// 1 runs "mine" instead of "dflt" and is pinned, sensor 2 runs "dflt" and is not, and sensor 3
// keeps "exc" because an existing exception outranks its last known "other".
TEST_F(PolicyMigrationsTest, SensorsKeepWhatTheyRunWhenANewDefaultArrives) {
  // Neither the group nor the global policy sets "new.default".
  for (int64_t policy : {1, 2})
    Put(ParameterTable::PolicyConfig, policy, {{"a.param", "d"}, {"legacy.default", "l"}});
  // "a.param" differs from the policy's "d" too, but the policy already sets it, so it must not be
  // pinned.
  Put(ParameterTable::SensorLastKnownConfig, 1, {{"new.default", "mine"}, {"a.param", "x"}});
  Put(ParameterTable::SensorLastKnownConfig, 2, {{"new.default", "dflt"}});
  Put(ParameterTable::SensorLastKnownConfig, 3, {{"new.default", "other"}});
  Put(ParameterTable::SensorConfigExceptions, 3, {{"new.default", "exc"}});
  Put(ParameterTable::SensorLastKnownConfig, 4, {{"new.default", "g4"}});
  Put(ParameterTable::SensorLastKnownConfig, 5, {{"new.default", "none"}});
  Reopen();
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 1)), Text({{"new.default", "mine"}}));
  EXPECT_TRUE(Params(ParameterTable::SensorConfigExceptions, 2).empty()) << "it runs the default";
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 3)), Text({{"new.default", "exc"}}));
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 4)), Text({{"new.default", "g4"}}))
      << "the global policy governs a group without its own";
  EXPECT_TRUE(Params(ParameterTable::SensorConfigExceptions, 5).empty()) << "group 0 follows no policy";
  // Sensor 3 is left out because its exception was written by the test, not by the migration.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorConfigExceptions WHERE ParentID IN (1, 4) AND UpdatedBy = 'SYSTEM'"),
            2);
  EXPECT_THAT(audits_, UnorderedElementsAre("added s1 new policy properties: {\"new.default\":\"mine\"}\n",
                                            "added s4 new policy properties: {\"new.default\":\"g4\"}\n"));

  // Once the global policy sets the key, nothing is pinned any more.
  audits_.clear();
  // Exceptions left from the first opening would hold the key already and hide whether the second
  // one pins anything. Policy 1 is not written again and keeps what that opening left.
  Exec("DELETE FROM SensorConfigExceptions");
  Put(ParameterTable::PolicyConfig, 2, {{"a.param", "d"}, {"legacy.default", "l"}, {"new.default", "g"}});
  Reopen();
  EXPECT_EQ(Count("SELECT count(*) FROM SensorConfigExceptions"), 0);
  EXPECT_THAT(audits_, IsEmpty());
}

// Uses sensor 5, which follows no policy, so the outcome rests on its capabilities and the
// metadata alone.
TEST_F(PolicyMigrationsTest, ExceptionsTheSensorsCapabilitiesNoLongerAdmitGo) {
  // "bro.exporters.e1.host" survives here without any instance list, whereas a policy would lose
  // the fields of an unlisted instance.
  const JSONObject exceptions = {{"a.param", "x"},
                                 {"pcap.rules", "r"},
                                 {"suricata.mode", "ids"},
                                 {"yara-file-id", "3"},
                                 {"input-file-id.i", "4"},
                                 {"ca-bundle-file-id.c", "5"},
                                 {"resource-file-id.svc.r", "6"},
                                 {"bro.exporters.e1.host", "h"},
                                 {"no.such.key", "z"},
                                 {kOldLoaded, true}};
  struct Case {
    std::string name;
    bool pcap, suricata, yara;
    // Listed in ascending key order, because the names are joined into the expected audit text.
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"without capabilities",
       false,
       false,
       false,
       {kOldLoaded, "no.such.key", "pcap.rules", "suricata.mode", "yara-file-id"}},
      {"with packet capture", true, false, false, {kOldLoaded, "no.such.key", "suricata.mode", "yara-file-id"}},
      {"with Suricata", false, true, false, {kOldLoaded, "no.such.key", "pcap.rules", "yara-file-id"}},
      {"with YARA", false, false, true, {kOldLoaded, "no.such.key", "pcap.rules", "suricata.mode"}},
      {"with all of them", true, true, true, {kOldLoaded, "no.such.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audits_.clear();
    Exec("UPDATE Sensor SET HasZorpaPCAP = ?, HasSuricata = ?, HasYara = ? WHERE ID = 5",
         {c.pcap, c.suricata, c.yara});
    // Both sets are written anew for each case, since the previous opening removed entries from
    // them.
    Put(ParameterTable::SensorConfigExceptions, 5, exceptions);
    Put(BoolTable::SensorPkgExceptions, 5, {{kOld, true}, {"vantrel:keep", true}});
    Reopen();
    // Remove works in place, and the full set is needed again by the next case.
    JSONObject want = exceptions.Copy();
    std::string list;
    for (const auto& key : c.deleted) {
      want.Remove(key);
      list += (list.empty() ? "" : " ") + key;
    }
    EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 5)), Text(want));
    EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, 5), (BoolMap{{"vantrel:keep", true}}))
        << "a deleted \"loaded\" exception takes its package exception";
    EXPECT_THAT(audits_, ElementsAre("deleted s5 sensor capabilities changed: " + list));
  }
}

TEST_F(PolicyMigrationsTest, TheSchemaFlagFollowsTheServersSchema) {
  // The trigger fires for any UPDATE that names the column, even one that sets the value it
  // already has, so needless writes are counted too.
  Exec(
      "CREATE TABLE FlagWrites (UID TEXT); CREATE TRIGGER count_flag_writes AFTER UPDATE OF "
      "ZorpaPCAPSchemaIncompatible ON Sensor BEGIN INSERT INTO FlagWrites VALUES (NEW.UID); END");
  const std::string other = R"({"type":"object","properties":{"rule":{"type":"integer"}}})";
  struct Case {
    std::string name;
    std::optional<std::string> schema;
    bool stored;
    bool want;
    bool written;
  };
  // The other schema differs only in the type of "rule", integer instead of string, and that
  // already makes it incompatible.
  const std::vector<Case> cases = {
      {"the server's schema is compatible", std::string(kSchema), true, false, true},
      {"another schema is not", other, false, true, true},
      {"a right flag is not written again", other, true, true, false},
      {"a sensor without a schema is passed over", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM FlagWrites");
    Exec("UPDATE Sensor SET ZorpaPCAPSchema = ?, ZorpaPCAPSchemaIncompatible = ? WHERE ID = 1",
         {c.schema ? sql::Value(*c.schema) : sql::Value(), c.stored});
    // The UPDATE above names the flag column and so fires the trigger itself; its row must go
    // before the opening is measured.
    Exec("DELETE FROM FlagWrites");
    Reopen();
    EXPECT_EQ(Count("SELECT ZorpaPCAPSchemaIncompatible FROM Sensor WHERE ID = 1"), c.want ? 1 : 0);
    EXPECT_EQ(Count("SELECT count(*) FROM FlagWrites WHERE UID = 's1'"), c.written ? 1 : 0);
  }
}

TEST_F(PolicyMigrationsTest, AFailingPolicyLeavesEverythingAsBeforeAndTheStoreOpens) {
  // Policy 1 would get its "loaded" key and sensor 1 an exception for the
  // new default; sensor 5 would lose an exception. Policy 2's write fails.
  Put(BoolTable::PolicyPkgs, 1, {{kPcap, true}});
  Put(ParameterTable::PolicyConfig, 1, {{"a.param", "d"}, {"legacy.default", "l"}});
  Put(ParameterTable::SensorLastKnownConfig, 1, {{"new.default", "mine"}});
  Put(ParameterTable::SensorConfigExceptions, 5, {{"no.such.key", "z"}});
  Put(BoolTable::PolicyPkgs, 2, {{kPcap, true}});
  // Policy 2 has a switch without a "loaded" key, so the migration must write to its values and
  // hits the trigger. It is created only now because it would also refuse the defaults that SetUp
  // stores.
  Exec(
      "CREATE TRIGGER refuse_policy_2 BEFORE INSERT ON PolicyConfig WHEN NEW.ParentID = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // Has to exist before Reopen, as the warning is logged during the opening.
  testing::LogCapture log(logctl::Level::WARN);
  Reopen();
  EXPECT_THAT(log.Matching("OpenDatabase failed to migratePolicies: "), SizeIs(1));
  EXPECT_THAT(log.Matching("refused by the test"), SizeIs(1));
  // Only policy 2 fails, yet the changes due for policy 1 and the sensors are absent as well: the
  // migration takes effect as a whole or not at all.
  EXPECT_EQ(Text(Params(ParameterTable::PolicyConfig, 1)), Text({{"a.param", "d"}, {"legacy.default", "l"}}));
  EXPECT_EQ(Bools(BoolTable::PolicyPkgs, 1), (BoolMap{{kPcap, true}}));
  EXPECT_TRUE(Params(ParameterTable::SensorConfigExceptions, 1).empty());
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 5)), Text({{"no.such.key", "z"}}));
  EXPECT_THAT(audits_, IsEmpty()) << "nothing was committed, so nothing is audited";
  // The store serves all the same.
  EXPECT_TRUE(db_->SetGlobalValue("usable", "yes"));
}

}  // namespace
}  // namespace tavrin::sensordb::policymigrations_test
