/*
 * Checks what a sensor's submitted values and a policy's edits leave in the store's parameter and
 * package tables. The fixture builds three sensors with different policy coverage, and the tests
 * then seed the tables, run one operation in a transaction and read the tables back. Parameters
 * and packages are kept in separate tables, so the tests that touch the "loaded" switch compare
 * both sides. Tests that run several cases on one store clear the tables between them, since
 * leftovers from one case would change the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "lib/metadata/exporter.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/policymeta.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::sensorexceptions_test {
namespace {

using vxjson::BoolMap;
using vxjson::JSONObject;

// The package every store pairs with its "loaded" key.
const std::string kPcap = "vantrel:zorpapcap";
// Writing this key is expected to set kPcap in the matching package table as well: true here gives
// {kPcap: true} in SensorPkgExceptions.
const std::string kLoaded = "bro.pkgs.vantrel.zorpapcap.loaded";

// These keys decide which parameters count as managed by policies. "unmanaged.param" and the
// "ctl." keys are missing here though the sensors publish them, so a submission of them must not
// become an exception. The object is a function-local static, so it is built once and the returned
// reference stays valid for the whole run.
const domain::DefaultMeta& TestDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    // "bro.exporters.disabled" is known to the policies but is not in the sensors' published
    // metadata.
    m.PolicyMetadata = testsupport::Meta(
        R"({"a.param":{"type":"string"},"bro.pkgs.vantrel.zorpapcap.loaded":{"type":"boolean","vx:type":"Boolean"},)"
        R"("bro.exporters.instances":{"type":"string"},"bro.exporters.disabled":{"type":"string"},)"
        R"("bro.exporters.dynamic.enable":{"type":"boolean"}})");
    // Input parameters have a set of their own, because they count as managed only while a policy
    // references an input collection. The trailing * lets one entry cover a key such as
    // input-file-id.x.
    m.InputPolicyMetadata = testsupport::Meta(R"({"input-file-id.*":{"type":"string"}})");
    m.CABundlePolicyMetadata = testsupport::Meta(R"({"ca-bundle-file-id.*":{"type":"string"}})");
    m.ResourceCollectionMetadata = testsupport::Meta(R"({"resource-file-id.*":{"type":"string"}})");
    m.SuricataPolicyMetadata = testsupport::Meta(R"({"suricata.mode":{"type":"string"}})");
    m.YaraPolicyMetadata = testsupport::Meta(R"({"yara-file-id":{"type":"string"}})");
    return m;
  }();
  return d;
}

// What sensors 1 and 2 publish: the policies' parameters, one the policies
// do not manage and one switched by another.
const std::string kSensorMeta = testsupport::MetaJSON(
    R"({"a.param":{"type":"string"},"unmanaged.param":{"type":"string"},"ctl.enable":{"type":"boolean"},)"
    R"("ctl.child":{"type":"string","vx:controller":"ctl.enable"},)"
    R"("bro.pkgs.vantrel.zorpapcap.loaded":{"type":"boolean","vx:type":"Boolean"},)"
    R"("bro.exporters.instances":{"type":"string"},"bro.exporters.dynamic.enable":{"type":"boolean"},)"
    R"("input-file-id.*":{"type":"string"},"suricata.mode":{"type":"string"},"yara-file-id":{"type":"string"}})");

// Sensor 1 is in group 1 (policy 1) under the global policy 2 and offers
// the exporter type "kx"; sensor 2 is in group 0 and so has no policy;
// sensor 3 is in group 1 but never published its metadata.
class SensorExceptionsTest : public testsupport::ParameterTablesTest {
 protected:
  // Builds the rows the sensors hang on before the sensors themselves, then publishes metadata,
  // which is looked up by UID and so needs the sensor rows in place.
  void SetUp() override {
    ParameterTablesTest::SetUp();
    Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'group'), (2, 'global')");
    Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
    // This is an update, so the row with ID 0 must already exist once the base SetUp has run.
    Exec("UPDATE GroupOfGroups SET PolicyID = 2 WHERE ID = 0");
    Exec("INSERT INTO Sensor (ID, UID, GroupID) VALUES (1, 's1', 1), (2, 's2', 0), (3, 's3', 1)");
    // No policy references this collection yet. A case that needs it sets InputCollectionID
    // itself.
    Exec("INSERT INTO FileCollection (ID, Name, Type, UpdatedBy) VALUES (1, 'inputs', 'INPUT', 'u')");
    // Sensor s3 is left out on purpose: the refusal test needs a sensor whose metadata was never
    // stored.
    for (const char* uid : {"s1", "s2"}) ASSERT_TRUE(db_->UpdateSensorMetadata(uid, Blob(kSensorMeta)));
    PublishExporters("s1", {"kx"});
  }
  // Hands the store the function itself, so that its policy defaults are the small metadata sets
  // above.
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    o.policy_defaults = &TestDefaults;
    return o;
  }
  // Removes exceptions, desired values, policy values and the package tables, but keeps sensors,
  // groups, policies and published metadata, so a case can start afresh without a new store.
  void Clear() {
    for (const char* table : {"SensorConfigExceptions", "SensorDesiredConfig", "SensorPkgExceptions",
                              "SensorDesiredPkgs", "PolicyConfig", "PolicyPkgs"})
      Exec(std::string("DELETE FROM ") + table);
    // The reference sits on the Policy row, which is not deleted. Left set, it would make
    // input-file-id.x an exception in a later case that expects none.
    Exec("UPDATE Policy SET InputCollectionID = NULL");
  }
  // Runs the submission in its own transaction and turns an error raised inside it into a failed
  // result. On success the result holds what updateSensorConfig reports as written, which the
  // tests compare with the exceptions table.
  util::Result<JSONObject> Submit(int64_t sensor, const JSONObject& values) {
    JSONObject written;
    auto st = InTx([&](sql::DBAccess& tx) { written = db_->updateSensorConfig(tx, sensor, "op", values); });
    if (!st) return util::Fail(st.error());
    return written;
  }
};

// Walks the decision for each submitted key: the sensor's metadata must know it for it to reach
// the desired table, and the policies must manage it, or the sensor must already have it as an
// exception, for it to reach the exceptions table. The two outcomes are independent, so each case
// states both.
TEST_F(SensorExceptionsTest, SubmittedValuesBecomeExceptionsOnlyWherePoliciesManageThem) {
  struct Case {
    std::string name;
    int64_t sensor = 1;
    JSONObject before = JSONObject::New();  // the sensor's exceptions
    JSONObject policy = JSONObject::New();  // the group policy's values
    // ID of the policy that gets collection 1 for this case. Left empty, neither policy references
    // an input collection.
    std::optional<int64_t> input_collection_of;
    // The last two are the full table contents expected afterwards, not just the changes.
    JSONObject values, exceptions, desired;
  };
  // Two cases show the limits of the instance list. In the submission listing only e1, the field
  // of e9 reaches neither table. In the last case only policy 1 lists e1: that is enough for
  // bro.exporters.e1.host to be an exception, but the desired table stays empty, because
  // submitting does not bring the policy's list into it.
  const std::vector<Case> cases = {
      {.name = "a value equal to the policy's is an exception all the same",
       .policy = {{"a.param", "x"}},
       .values = {{"a.param", "x"}},
       .exceptions = {{"a.param", "x"}},
       .desired = {{"a.param", "x"}}},
      {.name = "an unmanaged parameter only reaches the desired configuration, an unknown one nowhere",
       .values = {{"unmanaged.param", "u"}, {"unknown.param", "z"}},
       .exceptions = JSONObject::New(),
       .desired = {{"unmanaged.param", "u"}}},
      {.name = "a parameter switched off is not desired",
       .values = {{"ctl.enable", false}, {"ctl.child", "c"}},
       .exceptions = JSONObject::New(),
       .desired = {{"ctl.enable", false}}},
      {.name = "without a policy a new key is no exception",
       .sensor = 2,
       .values = {{"a.param", "n"}},
       .exceptions = JSONObject::New(),
       .desired = {{"a.param", "n"}}},
      {.name = "without a policy an existing exception is updated",
       .sensor = 2,
       .before = {{"a.param", "old"}},
       .values = {{"a.param", "new"}, {"unmanaged.param", "u"}},
       .exceptions = {{"a.param", "new"}},
       .desired = {{"a.param", "new"}, {"unmanaged.param", "u"}}},
      {.name = "an input file parameter is no exception without an input collection",
       .values = {{"input-file-id.x", "5"}},
       .exceptions = JSONObject::New(),
       .desired = {{"input-file-id.x", "5"}}},
      {.name = "an input file parameter is an exception when the global policy references an input collection",
       .input_collection_of = 2,
       .values = {{"input-file-id.x", "5"}},
       .exceptions = {{"input-file-id.x", "5"}},
       .desired = {{"input-file-id.x", "5"}}},
      {.name = "or when the group policy does",
       .input_collection_of = 1,
       .values = {{"input-file-id.x", "5"}},
       .exceptions = {{"input-file-id.x", "5"}},
       .desired = {{"input-file-id.x", "5"}}},
      {.name = "Suricata and YARA parameters are exceptions",
       .values = {{"suricata.mode", "ids"}, {"yara-file-id", "3"}},
       .exceptions = {{"suricata.mode", "ids"}, {"yara-file-id", "3"}},
       .desired = {{"suricata.mode", "ids"}, {"yara-file-id", "3"}}},
      {.name = "the fields of a listed instance of a type in use are exceptions",
       .values = {{"bro.exporters.instances", "e1"},
                  {"bro.exporters.dynamic.enable", true},
                  {"bro.exporters.e1.type", "kx"},
                  {"bro.exporters.e1.host", "h"},
                  {"bro.exporters.e9.host", "unlisted"}},
       .exceptions = {{"bro.exporters.instances", "e1"},
                      {"bro.exporters.dynamic.enable", true},
                      {"bro.exporters.e1.type", "kx"},
                      {"bro.exporters.e1.host", "h"}},
       .desired = {{"bro.exporters.instances", "e1"},
                   {"bro.exporters.dynamic.enable", true},
                   {"bro.exporters.e1.type", "kx"},
                   {"bro.exporters.e1.host", "h"}}},
      {.name = "the policy's instance list admits fields the submission does not list",
       .policy = {{"bro.exporters.instances", "e1"}, {"bro.exporters.e1.type", "kx"}},
       .values = {{"bro.exporters.e1.host", "h"}},
       .exceptions = {{"bro.exporters.e1.host", "h"}},
       .desired = JSONObject::New()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // Seeding has to follow Clear and come before Submit, since both the existing exceptions and
    // the policy's values take part in the decision.
    Put(ParameterTable::SensorConfigExceptions, c.sensor, c.before);
    Put(ParameterTable::PolicyConfig, 1, c.policy);
    // Sensor 1 is under policy 1 through its group and under policy 2 globally, so either ID must
    // have the same effect on it.
    if (c.input_collection_of) Exec("UPDATE Policy SET InputCollectionID = 1 WHERE ID = ?", {*c.input_collection_of});
    auto written = Submit(c.sensor, c.values);
    // A failed ASSERT leaves the test and skips the remaining cases, because the checks below
    // would read a result that is not there. The EXPECT checks let the loop go on.
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, c.sensor)), Text(c.exceptions));
    EXPECT_EQ(Text(Params(ParameterTable::SensorDesiredConfig, c.sensor)), Text(c.desired));
    // What was written is what the call reports, beside the exceptions the
    // sensor already had.
    EXPECT_EQ(Text(c.before.Merge(*written)), Text(c.exceptions));
  }
}

// Covers both routes to the package tables: sensor 1, where the policies manage the switch, and
// sensor 2, where only an existing exception lets the value through.
TEST_F(SensorExceptionsTest, ALoadedSwitchCarriesItsPackage) {
  auto written = Submit(1, {{kLoaded, true}});
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 1)), Text({{kLoaded, true}}));
  EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, 1), (BoolMap{{kPcap, true}}));
  EXPECT_EQ(Bools(BoolTable::SensorDesiredPkgs, 1), (BoolMap{{kPcap, true}}));

  // A sensor without policies updates its existing pair, both sides.
  Put(ParameterTable::SensorConfigExceptions, 2, {{kLoaded, true}});
  // The package half is seeded separately because Put fills just the parameter table.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    addBoolParametersByID(tx, BoolTable::SensorPkgExceptions, 2, "setup", {{kPcap, true}});
  }));
  // Without the seeded exception this value would not be stored as one, since sensor 2 has no
  // policy. With it, true turns to false in both tables.
  ASSERT_TRUE(Submit(2, {{kLoaded, false}}));
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 2)), Text({{kLoaded, false}}));
  EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, 2), (BoolMap{{kPcap, false}}));
}

// The submission mixes two good values with a switch given as the text "true" instead of a
// boolean. The whole submission must fail, so that a.param keeps "kept" even though its new value
// was valid. Sensor 1 takes the route with policies, sensor 2 the one without.
TEST_F(SensorExceptionsTest, ALoadedSwitchThatIsTextRaisesAndStoresNothing) {
  for (int64_t sensor : {1, 2}) {
    SCOPED_TRACE(sensor);
    Clear();
    Put(ParameterTable::SensorConfigExceptions, sensor, {{"a.param", "kept"}});
    Put(ParameterTable::SensorDesiredConfig, sensor, {{"a.param", "kept"}});
    auto written = Submit(sensor, {{"a.param", "new"}, {"unmanaged.param", "u"}, {kLoaded, "true"}});
    ASSERT_FALSE(written);
    // The message names the package derived from the key, not the key itself.
    EXPECT_EQ(written.error().Message(), "non-boolean value for package \"vantrel:zorpapcap\"");
    EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, sensor)), Text({{"a.param", "kept"}}));
    EXPECT_EQ(Text(Params(ParameterTable::SensorDesiredConfig, sensor)), Text({{"a.param", "kept"}}));
    // Both package tables were emptied by Clear, so any row here would be half of a submission
    // that failed.
    EXPECT_TRUE(Bools(BoolTable::SensorPkgExceptions, sensor).empty());
    EXPECT_TRUE(Bools(BoolTable::SensorDesiredPkgs, sensor).empty());
  }
}

// Submission works by numeric ID, so the error carries the 3 and not the UID s3. It must also
// still match ErrNoMetadata, which callers can test for without reading the text.
TEST_F(SensorExceptionsTest, ASensorWithoutMetadataIsRefusedByID) {
  auto written = Submit(3, {{"a.param", "x"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "no metadata for sensor: 3");
  EXPECT_TRUE(written.error().Is(domain::ErrNoMetadata));
  EXPECT_TRUE(Params(ParameterTable::SensorConfigExceptions, 3).empty());
}

// Going from "e1,e2" to "e2" must delete bro.exporters.e1.type and bro.exporters.e1.host, though
// the submission does not name them. bro.exporters.dynamic.enable has the shape of an instance
// field but belongs to no instance, so it stays.
TEST_F(SensorExceptionsTest, ExceptionsOfAnInstanceGoWhenASubmittedListDropsIt) {
  Put(ParameterTable::SensorConfigExceptions, 1,
      {{"bro.exporters.instances", "e1,e2"},
       {"bro.exporters.dynamic.enable", true},
       {"bro.exporters.e1.type", "kx"},
       {"bro.exporters.e1.host", "h"},
       {"bro.exporters.e2.type", "kx"}});
  // The submission holds nothing but the list, so bro.exporters.e2.type can survive only because
  // it was already stored.
  ASSERT_TRUE(Submit(1, {{"bro.exporters.instances", "e2"}}));
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 1)),
            Text({{"bro.exporters.instances", "e2"},
                  {"bro.exporters.dynamic.enable", true},
                  {"bro.exporters.e2.type", "kx"}}));
}

// A changed value must update the existing row and so keep its acknowledgement, while deleting and
// submitting again makes a new row that nobody has acknowledged.
TEST_F(SensorExceptionsTest, AcknowledgementSurvivesAChangeButNotADeletion) {
  Put(ParameterTable::SensorConfigExceptions, 1, {{"a.param", "x"}});
  ASSERT_TRUE(updateSensorExceptionAckState(*db_, ExceptionTable::SensorConfigExceptions, 1, "ann", "a.param", true));
  // Reads the table anew on each call, so the checks see the state after the latest step. If the
  // key has no row it gives an empty record, which reads as unacknowledged.
  const auto ack = [&] {
    auto data = getSensorExceptionsDataByID(*db_, ExceptionTable::SensorConfigExceptions, 1);
    EXPECT_TRUE(data) << data.error().Message();
    return data && data->contains("a.param") ? data->at("a.param") : domain::ExceptionsData{};
  };
  ASSERT_TRUE(Submit(1, {{"a.param", "y"}}));
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 1)), Text({{"a.param", "y"}}));
  EXPECT_TRUE(ack().Acknowledged);
  EXPECT_EQ(ack().AcknowledgedBy, "ann");

  // The value submitted afterwards is the same "y" as before, so the lost acknowledgement comes
  // from the deletion and not from a change of value.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { db_->deleteSensorExceptionValue(tx, 1, "a.param"); }));
  ASSERT_TRUE(Submit(1, {{"a.param", "y"}}));
  EXPECT_FALSE(ack().Acknowledged);
}

// The package "other" has no "loaded" exception beside it. It must outlive both the deletion of
// one key and the deletion of all exceptions.
TEST_F(SensorExceptionsTest, DeletingAnExceptionTakesItsPackageTwin) {
  // Called before each half, since the first deletion changes both tables. An ASSERT that fails in
  // here leaves just this lambda, not the test.
  const auto seed = [&] {
    Clear();
    Put(ParameterTable::SensorConfigExceptions, 1, {{kLoaded, true}, {"a.param", "x"}});
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
      addBoolParametersByID(tx, BoolTable::SensorPkgExceptions, 1, "setup", {{kPcap, true}, {"other", true}});
    }));
  };
  seed();
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { db_->deleteSensorExceptionValue(tx, 1, kLoaded); }));
  EXPECT_EQ(Text(Params(ParameterTable::SensorConfigExceptions, 1)), Text({{"a.param", "x"}}));
  EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, 1), (BoolMap{{"other", true}}));

  seed();
  // Deletes every exception of the sensor in one call. The packages to remove must be worked out
  // from the "loaded" keys, as clearing the package table by sensor would take "other" too.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { db_->deleteSensorExceptionsByID(tx, 1); }));
  EXPECT_TRUE(Params(ParameterTable::SensorConfigExceptions, 1).empty());
  EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, 1), (BoolMap{{"other", true}}))
      << "only the twins of \"loaded\" exceptions go with them";
}

// Applies one edit to the same starting policy in each case. A null deletes the key, another value
// replaces it, and keys the edit does not mention stay unless they belong to an instance that is
// no longer listed.
TEST_F(SensorExceptionsTest, PolicyEditsDeleteByNullAndFollowTheInstanceList) {
  // One plain value, one switch and one instance with two fields, so that each case can show what
  // it removes and what it must leave alone.
  const JSONObject stored = {{"a.param", "x"},
                             {kLoaded, true},
                             {"bro.exporters.instances", "e1"},
                             {"bro.exporters.dynamic.enable", true},
                             {"bro.exporters.e1.type", "kx"},
                             {"bro.exporters.e1.host", "h"}};
  // As in the submission test, config and packages are the full contents expected after the edit.
  struct Case {
    std::string name;
    JSONObject changes, config;
    BoolMap packages;
  };
  // In the last case the list changes from "e1" to "e2": both e1 fields go, and nothing is added
  // for e2, since the edit gives no fields for it. The null list removes the same two fields along
  // with the list itself.
  const std::vector<Case> cases = {
      {"null deletes a value",
       {{"a.param", nullptr}},
       {{kLoaded, true},
        {"bro.exporters.instances", "e1"},
        {"bro.exporters.dynamic.enable", true},
        {"bro.exporters.e1.type", "kx"},
        {"bro.exporters.e1.host", "h"}},
       {{kPcap, true}}},
      {"null on a \"loaded\" switch deletes the package too",
       {{kLoaded, nullptr}},
       {{"a.param", "x"},
        {"bro.exporters.instances", "e1"},
        {"bro.exporters.dynamic.enable", true},
        {"bro.exporters.e1.type", "kx"},
        {"bro.exporters.e1.host", "h"}},
       {}},
      {"a \"loaded\" switch sets the package",
       {{kLoaded, false}},
       {{"a.param", "x"},
        {kLoaded, false},
        {"bro.exporters.instances", "e1"},
        {"bro.exporters.dynamic.enable", true},
        {"bro.exporters.e1.type", "kx"},
        {"bro.exporters.e1.host", "h"}},
       {{kPcap, false}}},
      {"a null instance list takes every instance's keys",
       {{"bro.exporters.instances", nullptr}},
       {{"a.param", "x"}, {kLoaded, true}, {"bro.exporters.dynamic.enable", true}},
       {{kPcap, true}}},
      {"a shorter instance list takes the dropped instance's keys",
       {{"bro.exporters.instances", "e2"}},
       {{"a.param", "x"}, {kLoaded, true}, {"bro.exporters.instances", "e2"}, {"bro.exporters.dynamic.enable", true}},
       {{kPcap, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // Seeds through the store's own method and not with Put, because it is also expected to write
    // the package that belongs to the switch.
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { db_->addPolicyConfigByID(tx, 1, "setup", stored); }));
    // Makes sure the package is there before the edit. Otherwise the case that expects it deleted
    // would pass without any deletion.
    ASSERT_EQ(Bools(BoolTable::PolicyPkgs, 1), (BoolMap{{kPcap, true}})) << "the switch follows its key";
    // The edit has a transaction of its own, so it works on committed values just as a later
    // request would.
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { db_->updatePolicyConfigByID(tx, 1, "op", c.changes); }));
    EXPECT_EQ(Text(Params(ParameterTable::PolicyConfig, 1)), Text(c.config));
    EXPECT_EQ(Bools(BoolTable::PolicyPkgs, 1), c.packages);
  }
}

}  // namespace
}  // namespace tavrin::sensordb::sensorexceptions_test
