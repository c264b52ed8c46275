// Desired-state synchronisation on a real sensor database, with a linked
// sensor of either kind: first contact, the sensor's own changes adopted
// unless a policy governs them, never a password, package switches, the
// preconditions and the auto-scaling election.
#include "sensorapi/configuration/syncstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "lib/globals/process.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/steps.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"

namespace tavrin::sensorapi::configuration::sync_tests {
namespace {

using ::testing::Contains;
using ::testing::Not;
using testsupport::Kind;
using testsupport::KindName;

// Described by the policy schema, so a change of it on the sensor is held back once a policy
// applies.
constexpr std::string_view kPolicyKey = "bro.notice.email";  // a key the policies describe
constexpr std::string_view kOwnKey = "system.name";          // one they leave to the sensor

// Says yes to exactly the drivers that support auto-scaling, and counts its calls so a test can
// tell a pass that reached the end from one that returned early.
class Election : public autoScalingElection {
 public:
  bool AutoScalingEnable(SensorDriver& d) override {
    ++calls;
    return d.SupportsAutoScaling();
  }
  int calls = 0;
};

class SyncTest : public testsupport::SensorLinkTest {
 protected:
  void SetUp() override {
    SensorLinkTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(domain::InitDefaultMeta());
    // The policy tests rest on this split: the sync drops changes to keys the policy schema
    // describes and adopts the others. If the default documents change, the set-up fails here
    // instead of a test failing later for no visible reason.
    ASSERT_TRUE(domain::Defaults().PolicyMetadata->Find(kPolicyKey));
    ASSERT_FALSE(domain::Defaults().PolicyMetadata->Find(kOwnKey));
    // The sensor's own schema. "s3.secret" is a Password, so WithoutPasswords drops it;
    // "input-file-id.*" is a File with a star in its name, which the single-sensor branch asks for
    // before it empties a removed key.
    const std::string doc =
        R"({"type":"object","properties":{"system.name":{"type":"string"},"bro.notice.email":{"type":"string"},)"
        R"("zeek.workers":{"type":"integer"},"s3.secret":{"type":"string","vx:type":"Password"},)"
        R"("bro.exporters.instances":{"type":"string"},"tavrin.uid":{"type":"string"},)"
        R"("input-file-id.*":{"vx:type":"File","vx:name":"input-file-id.*"}}})";
    auto md = metadata::ConfigMetadata::Decode(doc);
    ASSERT_TRUE(md) << md.error().Message();
    props_->metadata = *md;
    // The digest stored the schema before (the desired state is read through it).
    fileapi::StringReader in(doc);
    auto blob = filemgr::SaveFileIfNotExist(db_->Config().FileContentPath, in);
    ASSERT_TRUE(blob);
    ASSERT_TRUE(db_->UpdateSensorMetadata(driver_->RemoteIdentity(), blob->content));
    // With either flag false syncDesiredState refuses at its first check.
    props_->LiveConfigurationQueryStatus = props_->LivePackagesQueryStatus = true;
    props_->LiveConfiguration = Live(JSONObject::New());
    props_->livePkgs = BoolMap{{"bro.pkgs.a", true}, {"bro.pkgs.b", false}};
    uid_ = driver_->RemoteIdentity();
  }
  // The usual values with `over` laid on top. The 4 workers differ from the 6 in `settings_` on
  // purpose, so a stored 6 proves that the settings won.
  JSONObject Live(const JSONObject& over) {
    JSONObject live{{"system.name", "s1"}, {"bro.notice.email", "ops@x"}, {"zeek.workers", int64_t{4}},
                    {"s3.secret", "hunter2"}};
    for (const auto& [k, v] : over) live.Set(k, v);
    return live;
  }
  ::testing::AssertionResult Sync() {
    // Carries the error text into the assertion, so a failed pass shows its reason in the test's
    // output.
    auto st = syncDesiredState(*props_, *db_, settings_, &election_);
    if (st) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << st.error().Message();
  }
  // The desired values as stored (not overlaid by the last known ones).
  std::map<std::string, std::string> Stored() {
    // The keys come from the table itself and the values from the repository, so a key without a
    // stored row is missing from the map. Indexing the map adds a missing key with an empty value,
    // so ask contains() first where absence matters.
    std::map<std::string, std::string> out;
    auto keys = sensordb::testsupport::Texts(*db_, "SELECT Key FROM SensorDesiredConfig WHERE ParentID = 1");
    auto desired = db_->GetSensorDesiredConfig(1);
    EXPECT_TRUE(desired);
    for (const auto& k : keys) out[k] = desired ? desired->MustValueAsString(k).first : "";
    return out;
  }
  // Puts sensor 1 into a group whose policy is inserted with a name and no values, so a change is
  // held back because the policy schema describes its key.
  void InPolicy() {
    db_->Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
    db_->Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
    db_->Exec("UPDATE Sensor SET GroupID = 1 WHERE ID = 1");
  }

  std::string uid_;
  JSONObject settings_{{"zeek.workers", int64_t{6}}};
  Election election_;
};

// Every test runs for both kinds, because a software sensor takes the branch that keeps its name
// and sets "tavrin.uid".
INSTANTIATE_TEST_SUITE_P(Drivers, SyncTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

TEST_P(SyncTest, Preconditions) {
  struct Case {
    std::string name;
    std::function<void(ConnectionProperties&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no live configuration", [](ConnectionProperties& c) { c.LiveConfigurationQueryStatus = false; },
       "syncDesiredState requires current sensor config"},
      {"no live packages", [](ConnectionProperties& c) { c.LivePackagesQueryStatus = false; },
       "syncDesiredState requires current sensor config"},
      {"no schema", [](ConnectionProperties& c) { c.metadata.reset(); },
       "syncDesiredState requires current sensor metadata"},
      {"exporters without their types",
       [](ConnectionProperties& c) { c.LiveConfiguration.Set("bro.exporters.instances", vxjson::JSONValue("k1")); },
       "syncDesiredState requires current sensor exporter metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one connection record, so what a case broke is put back at the end of its
    // round; the schema needs a saved copy because one case drops it.
    auto saved = props_->metadata;
    c.change(*props_);
    auto st = syncDesiredState(*props_, *db_, settings_, &election_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    props_->metadata = saved;
    props_->LiveConfigurationQueryStatus = props_->LivePackagesQueryStatus = true;
    props_->LiveConfiguration = Live(JSONObject::New());
  }
  // A present key with an empty string counts as no instances. A value that is not a string would
  // count as instances and need the types.
  props_->LiveConfiguration.Set("bro.exporters.instances", vxjson::JSONValue(""));
  EXPECT_TRUE(Sync()) << "no instances need no exporter types";
}

TEST_P(SyncTest, FirstContactTakesWhatTheSensorRuns) {
  ASSERT_TRUE(Sync());
  auto stored = Stored();
  EXPECT_EQ(stored["system.name"], "s1");
  EXPECT_EQ(stored["zeek.workers"], "6") << "the sensor settings win";
  EXPECT_FALSE(stored.contains("s3.secret")) << "never a password";
  // The last known configuration takes the live values as they are, while the desired one leaves
  // out passwords and takes the settings on top.
  auto last = db_->GetSensorConfigurationBySensorID(1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->AsString("system.name"), "s1");
  EXPECT_TRUE(last->Contains("zeek.workers"));
  auto pkgs = db_->GetSensorDesiredPkgs(1);
  ASSERT_TRUE(pkgs);
  EXPECT_EQ(pkgs->Get("bro.pkgs.a"), std::optional<bool>(true));
  EXPECT_EQ(pkgs->Get("bro.pkgs.b"), std::optional<bool>(false));
  // The first-contact branch returns before the election is asked.
  EXPECT_EQ(props_->AutoScalingMode, false) << "first contact holds no election";
}

TEST_P(SyncTest, TheSensorsOwnChangesAreAdoptedUnlessAPolicyGovernsThem) {
  ASSERT_TRUE(Sync());
  // Name, address and password all differ from the last known values, so this one pass shows three
  // outcomes: adopted by kind, adopted, and dropped.
  props_->LiveConfiguration =
      Live(JSONObject{{"system.name", "renamed"}, {"bro.notice.email", "me@x"}, {"s3.secret", "new-pass"}});
  ASSERT_TRUE(Sync());
  auto stored = Stored();
  if (Soft()) {
    EXPECT_EQ(stored["system.name"], "s1") << "a software sensor's name is the server's";
    EXPECT_EQ(stored["tavrin.uid"], uid_);
  } else {
    EXPECT_EQ(stored["system.name"], "renamed");
  }
  EXPECT_EQ(stored["bro.notice.email"], "me@x") << "no policy: adopted";
  EXPECT_FALSE(stored.contains("s3.secret"));
  // Two passes ran, but the first was the first contact and returned early, so one call is right.
  EXPECT_EQ(election_.calls, 1);
  EXPECT_EQ(props_->AutoScalingMode, Soft()) << "the double closes a software sensor's election";
}

// A password the server stored for the sensor is not one the sensor
// changed: it stays desired through later passes, whatever the sensor
// reports meanwhile, so that the delta can push it.
TEST_P(SyncTest, APasswordTheServerStoredStaysDesired) {
  ASSERT_TRUE(Sync());
  // The next desired state starts as a copy of the stored one, which carries this password; the
  // filter removes passwords from the sensor's changes alone.
  ASSERT_TRUE(db_->AddSensorConfigByUID(uid_, "op", JSONObject{{"s3.secret", "from-server"}}));
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Stored()["s3.secret"], "from-server");
  props_->LiveConfiguration = Live(JSONObject{{"s3.secret", "changed-on-the-sensor"}});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Stored()["s3.secret"], "from-server");
}

TEST_P(SyncTest, APolicyGovernedChangeIsNotAdopted) {
  ASSERT_TRUE(Sync());
  // Joined after the first contact, so the desired state already holds "ops@x" as the value to
  // keep.
  InPolicy();
  props_->LiveConfiguration = Live(JSONObject{{"bro.notice.email", "me@x"}, {"zeek.workers", int64_t{9}}});
  // Switching "bro.pkgs.a" off would be adopted without a policy, as the next test shows with the
  // same change.
  props_->livePkgs = BoolMap{{"bro.pkgs.a", false}, {"bro.pkgs.b", false}};
  ASSERT_TRUE(Sync());
  auto stored = Stored();
  EXPECT_EQ(stored["bro.notice.email"], "ops@x") << "the policy's parameter keeps the server's value";
  EXPECT_EQ(stored["zeek.workers"], "6");
  auto pkgs = db_->GetSensorDesiredPkgs(1);
  ASSERT_TRUE(pkgs);
  EXPECT_EQ(pkgs->Get("bro.pkgs.a"), std::optional<bool>(true)) << "switches stay with a policy";
}

TEST_P(SyncTest, PackageSwitchesToggledOnTheSensorAreAdoptedWithoutAPolicy) {
  ASSERT_TRUE(Sync());
  // A switch is adopted when the last known state equals the desired one and the live one differs:
  // "bro.pkgs.a" is true, true and now false, so false is stored; "bro.pkgs.b" goes the other way.
  props_->livePkgs = BoolMap{{"bro.pkgs.a", false}, {"bro.pkgs.b", true}};
  ASSERT_TRUE(Sync());
  auto pkgs = db_->GetSensorDesiredPkgs(1);
  ASSERT_TRUE(pkgs);
  EXPECT_EQ(pkgs->Get("bro.pkgs.a"), std::optional<bool>(false));
  EXPECT_EQ(pkgs->Get("bro.pkgs.b"), std::optional<bool>(true));
}

TEST_P(SyncTest, AnAutoScalingSensorAdoptsNothing) {
  ASSERT_TRUE(Sync());
  props_->AutoScalingMode = true;
  props_->LiveConfiguration = Live(JSONObject{{"bro.notice.email", "me@x"}});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(Stored()["bro.notice.email"], "ops@x");
  // Neither pass asked the election: the first ended at the first contact, the second at the
  // auto-scaling check.
  EXPECT_EQ(election_.calls, 0);
}

TEST_P(SyncTest, ASingleSensorDropsAFileRemovedOnTheSensor) {
  // The first contact stores this key, so its absence in the second pass counts as a removal.
  props_->LiveConfiguration = Live(JSONObject{{"input-file-id.hosts", "5"}});
  ASSERT_TRUE(Sync());
  globals::SetSingleSensorMode(true);
  props_->LiveConfiguration = Live(JSONObject::New());
  // The result is kept and the mode switched back before the assertion, since a failed ASSERT
  // leaves the test at once and the mode would stay on for later tests.
  auto st = Sync();
  globals::SetSingleSensorMode(false);
  ASSERT_TRUE(st);
  auto stored = Stored();
  // The key stays with an empty value and is not erased; checked first because indexing the map
  // would add it.
  ASSERT_TRUE(stored.contains("input-file-id.hosts"));
  EXPECT_EQ(stored["input-file-id.hosts"], "");
}

TEST_P(SyncTest, TheNextDeltaKeepsAdoptedChangesAndRestoresPolicyValues) {
  ASSERT_TRUE(Sync());
  // The first apply brought the sensor to its desired state.
  props_->LiveConfiguration = Live(JSONObject{{"zeek.workers", int64_t{6}}});
  // Makes these values the base the next pass compares with, so the two later edits stand out as
  // the sensor's own.
  ASSERT_TRUE(replaceConfigurationInDatabase(*db_, *props_));
  InPolicy();
  // Then it was changed on the sensor itself.
  props_->LiveConfiguration = Live(
      JSONObject{{"zeek.workers", int64_t{6}}, {std::string(kPolicyKey), "me@x"}, {std::string(kOwnKey), "renamed"}});
  ASSERT_TRUE(Sync());

  auto bundles = brobundle::Manager::New(db_.get(), (dir_ / "bundles").string());
  ASSERT_TRUE(bundles) << bundles.error().Message();
  // Runs on the record and database the sync has just updated, the same order as in a sensor's
  // cycle.
  auto delta = calculateConfigurationDelta(DeltaSources{db_.get(), bundles->get(), {}}, *props_);
  ASSERT_TRUE(delta) << delta.error().Message();
  EXPECT_EQ(delta->configChanges.AsString(kPolicyKey), "ops@x") << "the policy's value is restored";
  // For a software sensor the sync dropped the rename, so desired "s1" differs from live "renamed"
  // and is sent. An appliance's desired name became "renamed" too, which leaves nothing to send.
  if (Soft())
    EXPECT_EQ(delta->configChanges.AsString(kOwnKey), "s1") << "a software sensor's name is the server's";
  else
    EXPECT_FALSE(delta->configChanges.Contains(kOwnKey)) << "an adopted change is not pushed back";
  EXPECT_FALSE(delta->configChanges.Contains("s3.secret"));
  EXPECT_FALSE(delta->configChanges.Contains("zeek.workers"));
}


// The recompute lays in keys this sensor's schema does not describe (server
// settings, rule-set keys of a kind the sensor lacks); they stay as stored:
// a pass with nothing else to adopt writes nothing, and what the sensor
// reports for such a key is not adopted.
TEST_P(SyncTest, StoredKeysTheSchemaDoesNotDescribeStayAndCostNoWrite) {
  ASSERT_TRUE(Sync());
  auto settled = [&] {
    props_->AutoScalingMode = false;  // every pass adopts, also a software sensor's
    return Sync();
  };
  // One adopting pass before the measurement, so that a software sensor's "tavrin.uid", which the
  // first contact does not set, is already stored and causes no write later.
  ASSERT_TRUE(settled());
  auto desired = db_->GetSensorDesiredConfig(1);
  ASSERT_TRUE(desired);
  JSONObject recomputed = desired->Copy();
  // Neither this key nor the next is in the schema from SetUp.
  recomputed.Set("expire_pw.days", int64_t{90});
  recomputed.Set("yara-file-id", "");
  ASSERT_TRUE(db_->ReplaceDesiredConfig(uid_, recomputed));

  auto& lock = db_->DataConsistencyMutex();
  // An unchanged count after the pass shows that no write hold was taken, which comparing stored
  // values could not show.
  const uint64_t before = lock.WritesEnded();
  ASSERT_TRUE(settled());
  EXPECT_EQ(lock.WritesEnded(), before) << "nothing to adopt, nothing written";
  auto stored = Stored();
  EXPECT_EQ(stored["expire_pw.days"], "90");
  EXPECT_TRUE(stored.contains("yara-file-id"));

  props_->LiveConfiguration = Live(JSONObject{{"expire_pw.days", int64_t{90}}});
  ASSERT_TRUE(replaceConfigurationInDatabase(*db_, *props_));
  // The 30 is first laid over the desired values as a change, then filtered out as undescribed,
  // and the stored 90 is put back in its place.
  props_->LiveConfiguration = Live(JSONObject{{"expire_pw.days", int64_t{30}}, {"zeek.workers", int64_t{5}}});
  ASSERT_TRUE(settled());
  stored = Stored();
  EXPECT_EQ(stored["expire_pw.days"], "90") << "not the sensor's to change";
  EXPECT_EQ(stored["zeek.workers"], "6") << "the sensor settings still win";
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::sync_tests
