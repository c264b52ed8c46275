// The configuration delta and the exceptions of a rebuilt sensor on a real
// sensor database: desired states stored the way the desired-state sync
// stores them, bundles in a real bundle store.
#include "sensorapi/configuration/delta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "domain/fake/configmanager.h"
#include "lib/globals/process.h"
#include "lib/libc/crypt.h"
#include "lib/libc/crypthook.h"
#include "lib/vxjson/codec.h"
#include "sensorapi/configuration/steps.h"
#include "sensorapi/configuration/testsupport/auditfile.h"
#include "sensordb/testsupport/policymeta.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/archives.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testsupport::AuditFile;

// A package record as a sensor reports it: the bare name in Name, the "bro.pkgs." form in
// PackageName. With is_signed false it counts as a custom package in BundleDecisions; Loaded is
// set, so its switch reads as on until a test clears it.
metadata::MorskApidPackageInfo Installed(std::string name, bool is_signed, std::string version = "1.0") {
  metadata::MorskApidPackageInfo p;
  p.Name = name;
  p.PackageName = "bro.pkgs." + name;
  p.Version = std::move(version);
  p.Signed = is_signed;
  p.Loaded = true;
  return p;
}

// Sensor 1 ("uid-1", tenant t1) with no group, a connection record
// without driver, and the bundle store beside the database.
class DeltaTest : public sensordb::testsupport::FreshStoreTest {
 protected:
  // Each test starts from a poll in which both live queries succeeded and the engines run, so a
  // test turns off just the one condition it is about. The driver is null: the delta works from
  // the connection's fields and the database alone.
  void SetUp() override {
    FreshStoreTest::SetUp();
    // Must be in place before a delta is computed: ValueChangesAdditionsAndPruning compares the
    // text "s3cret" with its crypt hash and expects no change.
    libc::InstallCryptComparison();
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 'uid-1')");
    Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', 't1')");
    ASSERT_TRUE(db_->UpdateSensorMetadata("uid-1", Blob(sensordb::testsupport::MetaJSON("{}"))));
    // The store shares db_ with the delta, so a bundle saved here is visible when the delta looks
    // up the sensor's direct bundle.
    auto b = brobundle::Manager::New(db_.get(), (dir_ / "bundles").string());
    ASSERT_TRUE(b) << b.error().Message();
    bundles_ = std::move(*b);
    c_ = NewConnectionProps(nullptr);
    c_->RemoteIdentity = "uid-1";
    c_->SensorDatabaseID = 1;
    c_->LiveConfigurationQueryStatus = true;
    c_->LivePackagesQueryStatus = true;
    c_->suricataIsRunning = true;
    c_->yaraIsRunning = true;
    c_->zpcapGCSKeySupported = true;
  }
  // ASSERT_TRUE in a helper leaves only the helper, not the calling test; a failed write still
  // marks the test as failed.
  void Desired(JSONObject config, BoolMap pkgs = {}) {
    ASSERT_TRUE(db_->SyncSensorDesiredState(1, "SYSTEM", config, pkgs));
  }
  void Live(JSONObject config, std::vector<metadata::MorskApidPackageInfo> pkgs = {}) {
    c_->LiveConfiguration = std::move(config);
    c_->LivePkgInfo = std::move(pkgs);
    // The live package map is derived from LivePkgInfo, so it has to be recomputed after every
    // assignment; otherwise the delta would still see the packages of the previous step.
    c_->computeLivePkgs();
  }
  // A failed calculation is recorded as a test failure and replaced by an empty delta, so the test
  // runs on. Tests that expect an error therefore call calculateConfigurationDelta themselves.
  SensorDelta Delta(BannerSettings banner = {}) {
    auto d = calculateConfigurationDelta(DeltaSources{db_.get(), bundles_.get(), banner}, *c_);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : SensorDelta{};
  }
  // Packs a bundle archive in memory and returns its id, 0 on failure. SaveBundle("ops",
  // {"alpha"}) gives the manifest "[bundle]\nalpha = 1.0\n" and one member alpha/zkg.meta. A name
  // starting with "imported:" selects the import path for uid-1, where the name itself is not
  // passed on; other names are saved as alice's bundle.
  int64_t SaveBundle(const std::string& name, const std::vector<std::string>& packages) {
    std::vector<testing::ArchiveMember> m;
    std::string manifest = "[bundle]\n";
    for (const auto& p : packages) {
      manifest += p + " = 1.0\n";
      m.push_back({p + "/zkg.meta", "[package]\n"});
    }
    // The manifest's text is finished only after the loop, yet it goes in as the first member of
    // the archive.
    m.insert(m.begin(), {"manifest.txt", manifest});
    fileapi::StringReader r(testing::TarGz(m));
    auto id = name.starts_with("imported:") ? bundles_->SaveOrUpdateImported("uid-1", std::string("t1"), r)
                                            : bundles_->Save(name, "", std::string("t1"), name, r, "alice");
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : 0;
  }

  std::unique_ptr<brobundle::Manager> bundles_;
  ConnectionPropertiesPtr c_;
};

// Pairs of desired and live values, one per rule. An empty text for a file the sensor lacks is no
// addition, while hosts.txt, live as "12", is changed to "". A live tenant rules file that is not
// desired is emptied: t1 goes from "5" to "", and t2 is empty already. Other undesired keys such
// as plain.kept stay untouched, and the excluded input file is not sent although desired as "9".
TEST_F(DeltaTest, ValueChangesAdditionsAndPruning) {
  // The live side holds the hash and the desired side the clear text; auth.password appears in
  // neither expected result because the two count as equal.
  auto hash = libc::Sha512Crypt("s3cret");
  ASSERT_TRUE(hash);
  Desired(JSONObject{{"input-file-id.empty.txt", ""},
                     {"input-file-id.hosts.txt", ""},
                     {"ca-bundle-file-id.corp", ""},
                     {"resource-file-id.svc", ""},
                     {"plain.new", "v"},
                     {"plain.same", "x"},
                     {"plain.changed", "new"},
                     {"auth.password", "s3cret"},
                     {std::string(kExcludedInputFileParam), "9"},
                     {"gcs-key-file-id", "3"}});
  Live(JSONObject{{"input-file-id.hosts.txt", "12"},
                  {"suricata-tenant-rules-file-id.t1", "5"},
                  {"suricata-tenant-rules-file-id.t2", ""},
                  {"plain.same", "x"},
                  {"plain.changed", "old"},
                  {"plain.kept", "sensor's own"},
                  {"auth.password", *hash}});
  auto d = Delta();
  EXPECT_EQ(vxjson::MustEncode(d.configAdditions), "{\"gcs-key-file-id\":\"3\",\"plain.new\":\"v\"}\n");
  EXPECT_EQ(vxjson::MustEncode(d.configChanges),
            "{\"input-file-id.hosts.txt\":\"\",\"plain.changed\":\"new\",\"suricata-tenant-rules-file-id.t1\":\"\"}\n");

  c_->zpcapGCSKeySupported = false;
  // Desired and live state are the same as above, so the missing key can come only from the
  // capability flag.
  EXPECT_FALSE(Delta().configAdditions.Contains("gcs-key-file-id"));
}

TEST_F(DeltaTest, AnInstanceListThatIsNoTextFailsThePoll) {
  ASSERT_TRUE(db_->UpdateSensorMetadata(
      "uid-1", Blob(sensordb::testsupport::MetaJSON(R"({"bro.exporters.instances":{"type":"string"}})"))));
  Desired(JSONObject{{"bro.exporters.instances", "k1"}, {"bro.exporters.k1.type", "kafka"}});
  Live(JSONObject::New());
  // The control case: with the text "k1" as the instance list, the parameters of instance k1 are
  // ordinary additions. The number 5 in its place below makes the whole calculation fail.
  EXPECT_TRUE(Delta().configAdditions.Contains("bro.exporters.k1.type"));
  Desired(JSONObject{{"bro.exporters.instances", 5}, {"bro.exporters.k1.type", "kafka"}});
  // Called directly, since Delta() would report the expected error as a test failure.
  auto d = calculateConfigurationDelta(DeltaSources{db_.get(), bundles_.get(), {}}, *c_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "bro.exporters.instances of sensor 1 is not a text");
}

// suricata.enable and yara-file-id are missing on the sensor and would be additions, so the
// stopped engines remove them. suricata.mode is on both sides with different values, which makes
// it a change from "ips" to "ids", and it stays.
TEST_F(DeltaTest, SuricataAndYaraAdditionsNeedTheirEngines) {
  Desired(JSONObject{{"suricata.enable", true}, {"suricata.mode", "ids"}, {"yara-file-id", "4"}});
  Live(JSONObject{{"suricata.mode", "ips"}});
  c_->suricataIsRunning = false;
  c_->yaraIsRunning = false;
  // Has to exist before Delta() runs, or the log lines matched below would be missed.
  testing::LogCapture log;
  auto d = Delta();
  EXPECT_TRUE(d.configAdditions.empty()) << vxjson::MustEncode(d.configAdditions);
  EXPECT_EQ(d.configChanges.AsString("suricata.mode"), "ids");  // changes are not pruned
  EXPECT_THAT(log.Matching("Deleting suricata addition suricata.enable =>  true"), SizeIs(1));
  EXPECT_THAT(log.Matching("Deleting yara file addition yara-file-id => 4"), SizeIs(1));
}

// Both features are reported as unsupported, so the desired value makes the difference: switching
// an unsupported feature on is dropped, while switching it off is still sent.
TEST_F(DeltaTest, UnsupportedCapabilitiesDropTheirControllers) {
  Desired(JSONObject{{"zorpapcap.enable", true}, {"kafka.enable", false}});
  Live(JSONObject{});
  // The capabilities are optional; the map has to exist before the two entries below are written
  // through the dereference.
  c_->Capabilities.emplace();
  (*c_->Capabilities)["zpcap"] = domain::CapabilityFeature{false, "no disk", "zorpapcap.enable"};
  (*c_->Capabilities)["kafka"] = domain::CapabilityFeature{false, "", "kafka.enable"};
  auto d = Delta();
  EXPECT_FALSE(d.configAdditions.Contains("zorpapcap.enable"));
  EXPECT_TRUE(d.configAdditions.Contains("kafka.enable"));  // desired false stays
}

// The steps build on one another: the database rows, the direct bundle and the live packages carry
// over from one to the next, so they cannot be reordered or run alone.
TEST_F(DeltaTest, BundleDecisions) {
  // Custom packages, no policy, no direct bundle, not server-controlled:
  // the sensor's own bundle is imported.
  Desired(JSONObject{});
  // The unsigned package is what makes the sensor's set custom; there is no bundle in the store
  // yet that could explain it.
  Live(JSONObject{}, {Installed("mine", false)});
  auto d = Delta();
  EXPECT_TRUE(d.fetchCustomerBundle);
  EXPECT_FALSE(d.deleteCurrentBundle);
  EXPECT_FALSE(d.bundleToSync);

  // Its self-assigned bundle, not all of whose packages it runs: imported
  // again, never pushed.
  SaveBundle("imported:uid-1", {"mine", "other"});
  // Saving the import also assigned it to sensor 1. Without that assignment the next delta would
  // only repeat the case above.
  ASSERT_NE(db_->GetSensorDirectBundleID(1), 0);
  d = Delta();
  EXPECT_TRUE(d.fetchCustomerBundle);
  EXPECT_FALSE(d.bundleToSync);

  // An operator's bundle as the direct bundle: pushed, and its packages
  // count as live for the switches.
  const int64_t ops = SaveBundle("ops", {"alpha"});
  // Saving an operator's bundle does not assign it, so the row is set by hand. The live set still
  // holds just "mine", which leaves alpha to be installed.
  Exec("UPDATE Sensor SET BundleID = ? WHERE ID = 1", {ops});
  // alpha is not installed yet but is desired off. The switch must go out together with the bundle
  // that brings the package, hence the expected false in pkgsDelta.
  Desired(JSONObject{}, BoolMap{{"alpha", false}});
  d = Delta();
  ASSERT_TRUE(d.bundleToSync);
  EXPECT_EQ(d.bundleToSync->ID, ops);
  EXPECT_FALSE(d.fetchCustomerBundle);
  EXPECT_EQ(d.pkgsDelta.Get("alpha"), false);

  // All of its packages installed: nothing to do.
  Live(JSONObject{}, {Installed("alpha", false)});
  // The installed version is Installed's default 1.0, the same as in the bundle's manifest.
  d = Delta();
  EXPECT_FALSE(d.bundleToSync);
  EXPECT_FALSE(d.fetchCustomerBundle);

  // A policy without a bundle: the current bundle goes.
  Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
  Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
  // Clearing BundleID takes the operator's bundle out of the decision, so that only the policy,
  // which names no bundle, is left to decide.
  Exec("UPDATE Sensor SET GroupID = 1, BundleID = NULL WHERE ID = 1");
  d = Delta();
  EXPECT_TRUE(d.deleteCurrentBundle);

  // A failed package read decides nothing about bundles.
  c_->LivePackagesQueryStatus = false;
  testing::LogCapture log;
  // Nothing else changed since the step that wanted the bundle deleted, so the different answer
  // comes from the failed query alone.
  d = Delta();
  EXPECT_FALSE(d.deleteCurrentBundle);
  EXPECT_THAT(log.Matching("failed to determine installed packages"), SizeIs(1));
}

// Both installed packages are loaded. a is desired off and gets a switch, b is desired on and
// already is, and gone is not installed.
TEST_F(DeltaTest, PackageSwitches) {
  Desired(JSONObject{}, BoolMap{{"bro.pkgs.a", false}, {"bro.pkgs.b", true}, {"bro.pkgs.gone", true}});
  Live(JSONObject{}, {Installed("a", true), Installed("b", true)});
  auto d = Delta();
  // A package the sensor does not report is never switched.
  EXPECT_EQ(d.pkgsDelta, (BoolMap{{"bro.pkgs.a", false}}));
  // The live and desired sets share no name, so nothing may be sent, not even y, which is desired
  // on.
  EXPECT_EQ(FilterPkgsToSendToSensor(*db_, BoolMap{{"x", true}}, BoolMap{{"y", true}}), BoolMap{});
}

// Each step removes one reason for having nothing to do. The result has two layers: the outer one
// says whether the calculation succeeded, the inner one whether there is a bag to send.
// EXPECT_FALSE on the dereferenced result therefore means "no bag", not "failed".
TEST_F(DeltaTest, TenantBagDecisions) {
  auto none = calculateTenantBagDelta(*db_, *c_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // not supported
  c_->suricataTenantsSupported = c_->suricataTenantsQueryStatus = true;
  EXPECT_FALSE(*calculateTenantBagDelta(*db_, *c_));  // no policy
  Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
  Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
  Exec("UPDATE Sensor SET GroupID = 1 WHERE ID = 1");
  EXPECT_FALSE(*calculateTenantBagDelta(*db_, *c_));  // no tenants, no bag on the sensor
  // A generator id on the connection means that the sensor holds a bag. The same policy without
  // tenants now has something to remove, where it had nothing to do before.
  c_->suricataTenantsGenID = "old";
  testing::LogCapture log;
  auto empty = calculateTenantBagDelta(*db_, *c_);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->GeneratorID, "");
  EXPECT_THAT(log.Matching("suricata tenants are empty for policy 1, existing tenant bag will be removed"), SizeIs(1));
}

// The preview puts additions and changes into one object: a is new, b goes from "3" to "2". An
// empty input file is left out, but the empty resource file stays, unlike in the apply delta,
// where ValueChangesAdditionsAndPruning expects resource-file-id.svc to be gone.
TEST_F(DeltaTest, Previews) {
  Desired(JSONObject{{"a", "1"}, {"input-file-id.x.txt", ""}, {"resource-file-id.y", ""}, {"b", "2"}});
  auto out = CalculateDeltaForSensor(*db_, 1, JSONObject{{"b", "3"}});
  EXPECT_EQ(vxjson::MustEncode(out), "{\"a\":\"1\",\"b\":\"2\",\"resource-file-id.y\":\"\"}\n");

  domain::Policy p;
  p.Name = "p";
  p.TenantID = "t1";
  // AddPolicy writes the new id into p, which the rows and the preview below use.
  ASSERT_TRUE(db_->AddPolicy(p));
  for (const char* key : {"same", "z"})
    Exec("INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES (?, ?, '7', 3)", {p.ID, key});
  // A null only counts where the policy holds the key: missing and null are
  // the same value.
  auto [changed, nulls] = CalculateDeltaForPolicy(
      *db_, p.ID, JSONObject{{"k", "v"}, {"same", 7}, {"z", nullptr}, {"never", nullptr}});
  // "same" is stored as 7 and given as the number 7, so it is no change. z is null and the policy
  // holds it, so it is reported among the nulls; "never" is null too, but the policy lacks it.
  EXPECT_EQ(vxjson::MustEncode(changed), "{\"k\":\"v\"}\n");
  EXPECT_THAT(nulls, ElementsAre("z"));
  // A group that does not exist, with no policy chosen, gives an empty preview instead of an
  // error.
  EXPECT_TRUE(CalculateDeltaForGroup(*db_, 42, std::nullopt).empty());
}

TEST_F(DeltaTest, ExceptionsOfARebuiltSensor) {
  ASSERT_TRUE(domain::InitDefaultMeta());
  // A sensor deviates only from what a policy manages: sensor 1 joins
  // group 1, whose policy switches package p.
  Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
  Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
  Exec("UPDATE Sensor SET GroupID = 1 WHERE ID = 1");
  Exec("INSERT INTO PolicyPkgs (ParentID, Key, Value) VALUES (1, 'bro.pkgs.p', 1)");
  // Opened before the first update, so that a record written by the step without drift would be
  // seen as well.
  AuditFile audit;
  const JSONObject last{{"bro.notice.email", "a@x"}, {"bro.site.local_nets", "10.0.0.0/8"}};
  // The last known state is what drift is measured against. It differs on purpose from the desired
  // state in local_nets, so that a live value can drift from one and still match the other.
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(1, "SYSTEM", last, BoolMap{{"bro.pkgs.p", true}}));
  Desired(JSONObject{{"bro.notice.email", "a@x"}, {"bro.site.local_nets", "192.168.0.0/16"}},
          BoolMap{{"bro.pkgs.p", true}});

  // Nothing drifted: nothing is recorded.
  Live(last);
  updateConfigExceptions(*c_, *db_);
  EXPECT_TRUE(db_->GetSensorExceptionsBySensorID(1).value().empty());

  // A drifted value equal to the desired one is no exception; another is;
  // a password never is.
  Live(JSONObject{{"bro.notice.email", "b@x"},
                  {"bro.site.local_nets", "192.168.0.0/16"},
                  {"security.user.admin.password", "changed-on-the-box"}});
  // The email went from a@x to b@x while a@x is desired, so b@x becomes an exception. local_nets
  // drifted too, but to exactly the desired network.
  updateConfigExceptions(*c_, *db_);
  auto exceptions = db_->GetSensorExceptionsBySensorID(1).value();
  EXPECT_EQ(vxjson::MustEncode(exceptions), "{\"bro.notice.email\":\"b@x\"}\n");

  c_->LivePkgInfo = std::vector{Installed("p", true)};
  (*c_->LivePkgInfo)[0].Loaded = false;
  // Needed after the direct edit of LivePkgInfo: without it p would still read as switched on and
  // no exception would arise.
  c_->computeLivePkgs();
  updatePkgExceptions(*c_, *db_);
  auto pkg_exceptions = db_->GetSensorPkgExceptions(1);
  ASSERT_TRUE(pkg_exceptions);
  EXPECT_EQ(pkg_exceptions->Get("bro.pkgs.p"), false);


  auto records = audit.Records();
  // Two records by TAVRIND are expected, one from the configuration step and one from the package
  // step. The earlier call without drift must not have added a third.
  std::vector<std::string> reasons;
  for (const auto& r : records)
    if (r.AsObject("audit_event").AsString("user") == "TAVRIND") reasons.push_back(r.AsString("msg"));
  EXPECT_THAT(reasons, ElementsAre(HasSubstr("tavrin.invocation_id changed"), HasSubstr("tavrin.invocation_id changed")));
  // This goes over the records of all users, since the password's value must not show up in any of
  // them.
  for (const auto& r : records) EXPECT_EQ(vxjson::MustEncode(r).find("changed-on-the-box"), std::string::npos);
}

// The text given to setFailed has to reach the apply context of the audit event unchanged, and a
// failed status has to give the outcome "failure".
TEST_F(DeltaTest, ApplyAuditRecord) {
  AuditFile audit;
  ApplyStatusProps st;
  st.setFailed("Failed to synchronize configuration to sensor.");
  ASSERT_TRUE(auditSensorConfigSync(st));
  auto records = audit.Records();
  // An assertion that stops the test, because records[0] is read next.
  ASSERT_THAT(records, SizeIs(1));
  const auto event = records[0].AsObject("audit_event");
  EXPECT_EQ(event.AsString("user"), "TAVRIND");
  EXPECT_EQ(event.AsString("outcome"), "failure");
  EXPECT_EQ(event.AsObject("details").AsObject("apply_context").AsString("ConfigurationErrorMessage"),
            "Failed to synchronize configuration to sensor.");
  EXPECT_THAT(vxjson::MustEncode(records[0]), HasSubstr("SensorConfigSyncFailed"));
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration

namespace tavrin::sensorapi::configuration {
namespace {

// The tenant decisions that need built tenants, on the in-memory double:
// the delta compares only the bag's generator id with the sensor's.
TEST(TenantBagDelta, GeneratorIDsAndVLANSupport) {
  // Policy 5 is the sensor's group policy and 9 the global one. Only 5 has a tenant at first, so
  // the first bag can come from nowhere else.
  domain::fake::FakeConfigManagerRepo db;
  domain::SuricataTenant t;
  t.ID = 3;
  t.SensorPolicy.emplace();
  t.SensorPolicy->EnableSuricataVLAN = true;
  db.With([&](auto& s) {
    s.policy_ids["uid-1"] = domain::SensorPolicyIDs{5, 9};
    s.tenants[5] = {t};  // the group policy's; the global one has none
  });
  auto c = NewConnectionProps(nullptr);
  c->RemoteIdentity = "uid-1";
  c->suricataTenantsSupported = c->suricataTenantsQueryStatus = true;
  auto bag = calculateTenantBagDelta(db, *c);
  ASSERT_TRUE(bag && *bag);
  EXPECT_FALSE((*bag)->GeneratorID.empty());
  // Plays the sensor having taken the bag. The second calculation must arrive at the same
  // generator id from the same tenants, or the bag would be sent again in every poll.
  c->suricataTenantsGenID = (*bag)->GeneratorID;
  EXPECT_FALSE(*calculateTenantBagDelta(db, *c));  // the sensor is up to date

  // VLAN support off with a bag on the sensor: the empty bag removes it.
  db.With([&](auto& s) { s.tenants[5][0].SensorPolicy->EnableSuricataVLAN = false; });
  testing::LogCapture log;
  auto empty = calculateTenantBagDelta(db, *c);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->GeneratorID, "");
  EXPECT_THAT(log.Matching("suricata vlan support is disabled for policy 5, existing tenant bag will be removed"),
              SizeIs(1));
  // The global policy's tenants (VLAN support on) come before the group
  // policy's (off).
  db.With([&](auto& s) { s.tenants[9] = {t}; });
  // With policy 5 switched off, its path gives either no bag or the empty one, so a bag with a
  // generator id can come only from policy 9.
  c->suricataTenantsGenID.clear();
  auto global = calculateTenantBagDelta(db, *c);
  ASSERT_TRUE(global && *global);
  EXPECT_FALSE((*global)->GeneratorID.empty());
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
