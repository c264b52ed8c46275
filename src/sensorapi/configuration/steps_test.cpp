// The apply steps, the services health and the JSON reads through both real
// drivers: simulated appliances over the appliance agent and software
// sensors over their websocket, both against the link server on loopback
// TLS, each answering from a programmable sensor API.
#include "sensorapi/configuration/steps.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/globals/process.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/health.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/archives.h"
#include "testing/logcapture.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"

namespace tavrin::sensorapi::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::sensorsim::FakeSensorAPI;
using testing::sensorsim::Reply;

using testsupport::Kind;
using testsupport::KindName;
using testsupport::Seen;

// The linked sensor and database, and the bundle store beside them.
class SensorStepsTest : public testsupport::SensorLinkTest {
 protected:
  // The base set-up must come first, because the store is built from its db_ and below its dir_. A
  // fatal failure there only returns from the base's own SetUp, so it has to be asked for here
  // before db_ is used.
  void SetUp() override {
    SensorLinkTest::SetUp();
    if (HasFatalFailure()) return;
    auto bundles = brobundle::Manager::New(db_.get(), (dir_ / "bundles").string());
    ASSERT_TRUE(bundles) << bundles.error().Message();
    bundles_ = std::move(*bundles);
  }
  // Builds a new archive on each call; a test that compares bytes has to keep the result of one
  // call.
  std::string BundleBytes() {
    return testing::TarGz({{"manifest.txt", "[bundle]\nalpha = 1.0\n"}, {"alpha/zkg.meta", "[package]\n"}});
  }

  // Holds a bare pointer to db_. As a member of the derived class it is destroyed before the
  // members of the base.
  std::unique_ptr<brobundle::Manager> bundles_;
};

// Each TEST_P below runs once per driver; where the two differ on the wire, the test branches on
// Soft().
INSTANTIATE_TEST_SUITE_P(Drivers, SensorStepsTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

// The driver carries the connection properties as a value of open type, so a value of another type
// must give nullptr and one log line instead of a bad cast.
TEST_P(SensorStepsTest, ConnPropsTravelWithTheDriver) {
  EXPECT_EQ(GetConnProps(driver_.get()), props_);
  EXPECT_EQ(props_->RemoteIdentity, driver_->RemoteIdentity());
  driver_->SetConnProps(std::string("something else"));
  testing::LogCapture log;
  EXPECT_EQ(GetConnProps(driver_.get()), nullptr);
  EXPECT_THAT(log.Matching("invalid connection properties value found on sensor: "), SizeIs(1));
  // Puts the real properties back, so that whatever uses the driver after the test body finds them
  // again.
  driver_->SetConnProps(props_);
}

TEST_P(SensorStepsTest, LoadJSONFromConnection) {
  Script("GET", "/api/system/status/information", {Reply::JSON(200, "{\"uid\":\"x\",\"os.version\":\"18.1\"}")});
  auto info = props_->loadJSONFromConnection(nullptr, {"/api/system/status/information", ""});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->AsString("os.version"), "18.1");
  // A reply with status 200 but no keys counts as an error, so a caller never takes an empty
  // object for real data.
  Script("GET", "/api/empty", {Reply::JSON(200, "{}")});
  auto empty = props_->loadJSONFromConnection(nullptr, {"/api/empty", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Empty JSON object");
  // No reply is scripted for this path; the fake API answers 404, and the status has to show up in
  // the error text.
  auto missing = props_->loadJSONFromConnection(nullptr, {"/api/nothing", ""});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("status=404"));
}

TEST_P(SensorStepsTest, ApplyConfigSendsTheChangesAndReadsRefusals) {
  // Only net.mtu carries the reboot mark; a.b is the counterexample that must not raise the flag.
  auto md = metadata::ConfigMetadata::Decode(
      R"({"properties":{"net.mtu":{"type":"integer","vx:requiresReboot":true},"a.b":{"type":"string"}}})");
  ASSERT_TRUE(md) << md.error().Message();

  // No changes: nothing is sent.
  ASSERT_TRUE(applyConfig(*props_, nullptr, status_, JSONObject::New()));
  EXPECT_THAT(Requests(), IsEmpty());

  // Without metadata no reboot flag; with a reboot parameter the flag.
  ASSERT_TRUE(applyConfig(*props_, nullptr, status_, JSONObject{{"net.mtu", 9000}}));
  // Set only after the first send, so the same parameter is sent once without metadata and once
  // with it.
  props_->metadata = *md;
  ASSERT_TRUE(applyConfig(*props_, nullptr, status_, JSONObject{{"net.mtu", 1500}}));
  ASSERT_TRUE(applyConfig(*props_, nullptr, status_, JSONObject{{"a.b", "x"}}));
  auto seen = Requests();
  // Four calls were made but the one with no changes sent nothing, which leaves three requests in
  // the order of the calls.
  ASSERT_THAT(seen, SizeIs(3));
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/api/configuration");
    // The caller is the same for both links; the software sensor sees the change as a POST, the
    // appliance as a PUT.
    EXPECT_EQ(s.method, Soft() ? "POST" : "PUT");
  }
  if (!Soft()) {
    // Only the appliance's query is checked: empty without metadata, the confirm flag for net.mtu,
    // empty again for a.b.
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[1].query, "__skip_confirm=1");
    EXPECT_EQ(seen[2].query, "");
  }
  // The fake API merges what it accepts into its own configuration, which shows that the values
  // arrived and not just a request.
  EXPECT_EQ(api_->Configuration().AsString("a.b"), "x");
  EXPECT_TRUE(status_.Succeeded());

  const std::string method = Soft() ? "POST" : "PUT";
  struct Case {
    std::string name;
    Reply reply;
    std::string message, diagnostics;
    std::vector<std::string> fields;
  };
  // A description in the reply becomes the whole message; without one the generic text quotes the
  // reply. "{Boom   map[]}" is the title, two empty values and an empty field map, parted by
  // blanks. Failed fields come back sorted, whether from the keys of the map (b, a gives a, b) or
  // from the quoted list in the description ('q, p' gives p, q).
  for (const auto& c : std::vector<Case>{
           {"204 is a failure", Reply{204, {}, ""}, "Failed to synchronize configuration to sensor. Response: {   map[]}",
            "", {}},
           {"field map", Reply::JSON(400, R"({"description":"bad values","diagnostics":"d1","fields":{"b":"x","a":"y"}})"),
            "bad values", "d1", {"a", "b"}},
           {"fields from the description",
            Reply::JSON(400, R"({"description":"The values given for 'q, p' are invalid."})"),
            "The values given for 'q, p' are invalid.", "", {"p", "q"}},
           {"title only", Reply::JSON(500, R"({"title":"Boom"})"),
            "Failed to synchronize configuration to sensor. Response: {Boom   map[]}", "", {}},
       }) {
    Script(method, "/api/configuration", {c.reply});
    // A fresh status per case, so no message or field of the case before can satisfy the checks.
    ApplyStatusProps st;
    auto r = applyConfig(*props_, nullptr, st, JSONObject{{"a.b", "y"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(st.ConfigurationApplyStatus, "failed") << c.name;
    EXPECT_EQ(st.ConfigurationErrorMessage, c.message) << c.name;
    EXPECT_EQ(st.ConfigurationDiagnostics, c.diagnostics) << c.name;
    EXPECT_EQ(st.GetFailedFields(), c.fields) << c.name;
  }
}

// With no reply at all there is nothing to quote, so the message ends without a "Response:" part
// and no field is named as failed.
TEST_P(SensorStepsTest, ApplyConfigOverALinkThatIsGone) {
  if (Soft()) peer_->Close();
  else agent_->Stop();
  // The server notices the closed link on its own time. The loop waits for that, at most 6000
  // times 10 ms or about a minute, so that the apply does not race with the disconnect.
  for (int i = 0; i < 6000 && server_.Connected() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto r = applyConfig(*props_, nullptr, status_, JSONObject{{"a.b", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(status_.ConfigurationErrorMessage, "Failed to synchronize configuration to sensor.");
  EXPECT_THAT(status_.GetFailedFields(), IsEmpty());
}

TEST_P(SensorStepsTest, ApplyBundleUploadsTheFile) {
  // The archive carries its making time, so the bytes sent are compared with
  // the very bytes stored, not with a second archive made a second later.
  const std::string bytes = BundleBytes();
  fileapi::StringReader content(bytes);
  auto id = bundles_->Save("custom", "", std::string("t1"), "c.bundle", content, "alice");
  ASSERT_TRUE(id) << id.error().Message();
  // Read back from the store, because the apply needs the stored record with its id to find the
  // file.
  const domain::Bundle bundle = *bundles_->Get(*id);
  Script("PUT", "/api/bro/packages/bundle", {Reply::JSON(200, "{}")});
  ASSERT_TRUE(applyBundle(nullptr, *props_, *driver_, *bundles_, *db_, bundle, status_));
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/api/bro/packages/bundle");
  // The form part has a fixed file name; the name "c.bundle" given to Save does not reach the
  // sensor.
  EXPECT_THAT(seen[0].body, HasSubstr("name=\"bundle\"; filename=\"tavrinProvided.bundle\""));
  EXPECT_THAT(seen[0].body, HasSubstr(bytes));

  struct Case {
    Reply reply;
    std::string message;
  };
  // An error body with texts is quoted as "title. description.", while an empty one falls back to
  // a sentence chosen by the status code. The diagnostics "tar" stay out of the message.
  std::vector<Case> cases{
           {Reply::JSON(400, "{}"),
            "Failed to wait for bundle 'custom' apply to finish. The sensor reports that the bundle is invalid (400)"},
           {Reply::JSON(400, R"({"title":"Invalid","description":"no manifest","diagnostics":"tar"})"),
            "Failed to apply bundle 'custom': Invalid. no manifest."},
  };
  // Both drivers wait out a plain 202 themselves; only the software link
  // hands one with a place to poll back as the reply.
  if (Soft())
    cases.push_back({Reply::Accepted("/api/x"),
                     "Failed to wait for bundle 'custom' apply to finish. Response status 202: Accepted"});
  for (const auto& c : cases) {
    Script("PUT", "/api/bro/packages/bundle", {c.reply});
    ApplyStatusProps st;
    auto r = applyBundle(nullptr, *props_, *driver_, *bundles_, *db_, bundle, st);
    ASSERT_FALSE(r);
    EXPECT_EQ(st.ConfigurationErrorMessage, c.message);
    // The status and the returned error carry the same text, so a caller may report either one.
    EXPECT_EQ(r.error().Message(), c.message);
  }

  domain::Bundle gone = bundle;
  // No bundle is stored under this id, so opening the file fails. The copy keeps its name, which
  // is why the message still says "custom".
  gone.ID = 999;
  ApplyStatusProps st;
  ASSERT_FALSE(applyBundle(nullptr, *props_, *driver_, *bundles_, *db_, gone, st));
  EXPECT_EQ(st.ConfigurationErrorMessage,
            "Failed to open bundle custom from disk. Check the tavrin application logs for details.");
}

// The mark has to go even when the sensor refuses the bundle, hence the 400 below.
TEST_P(SensorStepsTest, SingleSensorModeClearsTheControlMarkAfterAnyReply) {
  fileapi::StringReader content(BundleBytes());
  auto id = bundles_->Save("custom", "", std::string("t1"), "c.bundle", content, "alice");
  ASSERT_TRUE(id);
  // This switch belongs to the process and outlives the fixture; it is turned off again at the end
  // so that later tests run in normal mode.
  globals::SetSingleSensorMode(true);
  // The mark is set by the database id of the linked sensor, 1, and read back below by its remote
  // identity.
  ASSERT_TRUE(db_->SetBundleIsExplicitlyTavrinControlled(1));
  Script("PUT", "/api/bro/packages/bundle", {Reply::JSON(400, "{}")});
  EXPECT_FALSE(applyBundle(nullptr, *props_, *driver_, *bundles_, *db_, *bundles_->Get(*id), status_));
  EXPECT_FALSE(db_->IsBundleExplicitlyTavrinControlled(driver_->RemoteIdentity()));
  globals::SetSingleSensorMode(false);
}

TEST_P(SensorStepsTest, RemoveBundle) {
  // Scripted replies are used up in order: the first removal gets the 404, the second the 200.
  Script("DELETE", "/api/bro/packages/bundle", {Reply::JSON(404, "{}"), Reply::JSON(200, "{}")});
  ASSERT_TRUE(removeBundle(nullptr, *driver_, *db_, status_));  // the status alone carries it
  EXPECT_EQ(status_.ConfigurationApplyStatus, "failed");
  EXPECT_EQ(status_.ConfigurationErrorMessage, "Failed to remove bundle, status=404");
  ApplyStatusProps ok;
  // Preset, because a successful removal leaves the status as it finds it; the check after the
  // call shows that nothing overwrote it.
  ok.ConfigurationApplyStatus = "success";
  ASSERT_TRUE(removeBundle(nullptr, *driver_, *db_, ok));
  EXPECT_EQ(ok.ConfigurationApplyStatus, "success");
  // The software driver's request is recorded with a trailing slash, the appliance's without, so
  // the count needs the path of each.
  EXPECT_EQ(api_->Count("DELETE", Soft() ? "/api/bro/packages/bundle/" : "/api/bro/packages/bundle"), 2u);
}

TEST_P(SensorStepsTest, ImportBundle) {
  // With fetch off the import returns before it asks the sensor for anything.
  importBundle(false, "t1", *driver_, *bundles_, status_);
  EXPECT_THAT(Requests(), IsEmpty());

  // Status 200 alone is not enough: a reply without a bundle file is a failed import.
  Script("GET", "/api/bro/packages/bundle", {Reply::JSON(200, R"({"message":"nothing here"})")});
  importBundle(true, "t1", *driver_, *bundles_, status_);
  EXPECT_EQ(status_.ConfigurationErrorMessage, "Failed to import bundle from sensor: no file");

  // The file travels inside the JSON reply as base64 text and must be decoded before it can be
  // stored.
  const std::string body = R"({"bundle":{"name":"b.bundle","content":")" + util::Base64Encode(BundleBytes()) + "\"}}";
  Script("GET", "/api/bro/packages/bundle", {Reply::JSON(200, body)});
  ApplyStatusProps st;
  st.ConfigurationApplyStatus = "success";
  importBundle(true, "t1", *driver_, *bundles_, st);
  EXPECT_EQ(st.ConfigurationApplyStatus, "success") << st.String();
  // The imported bundle is found by the sensor's remote identity and belongs to the tenant passed
  // to the import.
  auto mine = bundles_->GetSelfAssigned(driver_->RemoteIdentity());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->TenantID, "t1");
}

TEST_P(SensorStepsTest, TenantBag) {
  Script("POST", "/api/suricata/tenant", {Reply::JSON(200, "{}")});
  Script("DELETE", "/api/suricata/tenant", {Reply::JSON(500, R"({"title":"down"})")});
  domain::TenantBag bag;
  // A generator id selects the POST; its value does not survive, since the call writes the digest
  // back into the bag, which is passed by reference.
  bag.GeneratorID = "gen-1";
  domain::Tenant t;
  t.ID = 7;
  bag.Tenants.push_back(t);
  ASSERT_TRUE(applyTenantBag(nullptr, *driver_, bag, status_));
  domain::TenantBag empty;
  // The empty bag selects the DELETE. Its reply has only a title, so the message ends in "down."
  // with no description after it.
  auto r = applyTenantBag(nullptr, *driver_, empty, status_);
  ASSERT_FALSE(r);
  EXPECT_EQ(status_.ConfigurationErrorMessage, "Failed to deleting tenant bag: down.");
  EXPECT_THAT(r.error().Message(), HasSubstr("deleting tenant bag response: 500, apply status:failed"));
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].method, "POST");
  auto posted = vxjson::Parse(seen[0].body);
  ASSERT_TRUE(posted);
  // The bag's text names its own digest as the generator id.
  EXPECT_EQ(posted->object_if()->AsString("generator-id"), bag.GeneratorID);
  EXPECT_NE(bag.GeneratorID, "gen-1");
  EXPECT_EQ(seen[1].method, "DELETE");
}

TEST_P(SensorStepsTest, PackagesInBulkAndOneAtATime) {
  Script("PUT", "/api/bro/packages", {Reply::JSON(200, "{}")});
  // Given as b, a to show the sorting: the enabled names become "a,b", with the comma escaped as
  // %2C, and the disabled c goes to unload.
  ASSERT_TRUE(updatePkgs(*driver_, nullptr, status_, BoolMap{{"b", true}, {"a", true}, {"c", false}}));
  ASSERT_TRUE(updatePkgs(*driver_, nullptr, status_, BoolMap{{"c", false}}));
  ASSERT_TRUE(updatePkgs(*driver_, nullptr, status_, BoolMap{{"z", true}}));
  ASSERT_TRUE(updatePkgs(*driver_, nullptr, status_, BoolMap{}));
  auto seen = Requests();
  // Four calls, three requests: the empty delta sends nothing. A side without names is left out of
  // the query altogether.
  ASSERT_THAT(seen, SizeIs(3));
  EXPECT_EQ(seen[0].query, "load=a%2Cb&unload=c");
  EXPECT_EQ(seen[0].body, "{}\n");
  EXPECT_EQ(seen[1].query, "unload=c");
  EXPECT_EQ(seen[2].query, "load=z");

  // 405: one request per package, every disable before every enable.
  api_->ClearRequests();
  Script("PUT", "/api/bro/packages", {Reply::JSON(405, "{}")});
  for (const auto& p : {"a", "b"}) Script("PUT", std::string("/api/bro/packages/") + p, {Reply::JSON(200, "{}")});
  ASSERT_TRUE(updatePkgs(*driver_, nullptr, status_, BoolMap{{"a", true}, {"b", false}}));
  seen = Requests();
  // The refused bulk request comes first, then one request for each of the two packages.
  ASSERT_THAT(seen, SizeIs(3));
  EXPECT_EQ(seen[1].path, "/api/bro/packages/b");
  EXPECT_EQ(seen[1].query, "loaded=false");
  EXPECT_EQ(seen[2].path, "/api/bro/packages/a");
  EXPECT_EQ(seen[2].query, "loaded=true");

  // After the first failing request no other is made.
  api_->ClearRequests();
  // The bulk path still answers 405, so the fallback runs again. Disabling b comes first and
  // fails, so a is never asked for: two requests in all, the bulk one and the one for b.
  Script("PUT", "/api/bro/packages/b", {Reply::JSON(500, "{}")});
  ApplyStatusProps st;
  st.ConfigurationApplyStatus = "success";
  auto r = updatePkgs(*driver_, nullptr, st, BoolMap{{"a", true}, {"b", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(st.ConfigurationErrorMessage, "Failed to disable package 'b'");
  EXPECT_THAT(Requests(), SizeIs(2));

  // Any other status: the message from the context and the sensor's body.
  Script("PUT", "/api/bro/packages", {Reply::JSON(500, R"({"title":"Busy","description":"try later","diagnostics":"q"})")});
  ApplyStatusProps bulk;
  auto failed = updatePkgs(*driver_, nullptr, bulk, BoolMap{{"a", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(bulk.ConfigurationErrorMessage, "Failed to enable/disable packages: Busy. try later.");
  EXPECT_EQ(bulk.ConfigurationDiagnostics, "q");
  EXPECT_EQ(failed.error().Message(), bulk.ConfigurationErrorMessage);
}

TEST_P(SensorStepsTest, Banner) {
  Script("PUT", "/api/authentication/banner/pre-login",
         {Reply::JSON(200, "{}"), Reply::JSON(500, R"({"title":"T","description":"D","diagnostics":"x"})")});
  // On the appliance this call uses up the 200, which leaves the 500 for the second call.
  auto ok = applyAuthBannerPreLogin(nullptr, *driver_, "Hello\n", status_);
  if (Soft()) {
    // The software sensor has no banner: its driver answers 404 itself.
    ASSERT_FALSE(ok);
    EXPECT_EQ(status_.ConfigurationErrorMessage, "Failed to sync banner, status=404");
    EXPECT_THAT(Requests(), IsEmpty());
    return;
  }
  ASSERT_TRUE(ok);
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_THAT(seen[0].body, HasSubstr("name=\"file\"; filename=\"tavrinBanner.txt\""));
  EXPECT_THAT(seen[0].body, HasSubstr("Hello\n"));
  auto r = applyAuthBannerPreLogin(nullptr, *driver_, "Hello\n", status_);
  ASSERT_FALSE(r);
  // The banner's message holds the status code and, when the sensor sent them, its title and
  // description; the 404 above came without texts and ends after the number.
  EXPECT_EQ(status_.ConfigurationErrorMessage, "Failed to sync banner, status=500: T. D.");
  EXPECT_EQ(status_.ConfigurationDiagnostics, "x");
}

TEST_P(SensorStepsTest, ServicesHealthOverTheInstances) {
  const std::string services =
      R"([{"id":"zeek","name":"zeek","status":"Running"},{"id":"suricata","name":"suricata","status":"Warning"}])";
  // Both paths get the same reply, so the test holds whichever of the two a driver asks for.
  Script("GET", "/api/system/status/services", {Reply::JSON(200, services)});
  Script("GET", "/api/v2/system/status/services", {Reply::JSON(200, services)});
  HealthSettings s;
  ASSERT_TRUE(validate(s));
  {
    // The properties are shared with the driver, so they are written under their lock; the block
    // ends to release it before the health call works on the same properties.
    std::unique_lock l(props_->Lock);
    props_->Information.Set("uid", "inst-1");
    props_->NonServiceHealth = "healthy";
  }
  auto h = GetServicesHealth(s, {driver_}, nullptr, true);
  // One service runs and one warns; the worst state wins over the running service and the healthy
  // non-service part.
  EXPECT_EQ(h.OverallHealth, "warning");
  EXPECT_TRUE(h.ServicesQueryStatus);
  // The software sensor's services are grouped under an instance named by the uid set above, while
  // the appliance lists them directly.
  if (Soft()) {
    ASSERT_THAT(h.Instances, SizeIs(1));
    EXPECT_EQ(h.Instances[0].UID, "inst-1");
    EXPECT_EQ(h.Instances[0].OverallHealth, "warning");
  } else {
    EXPECT_THAT(h.Services, SizeIs(2));
  }
  EXPECT_EQ(props_->ServicesStatus->OverallHealth, "warning");

  // Without refresh the last record's services; the non-service health
  // worsens the result.
  api_->ClearRequests();
  props_->NonServiceHealth = "failed";
  // "failed" from the non-service part outranks the recorded "warning", and no request is needed
  // to find that out.
  EXPECT_EQ(GetServicesHealth(s, {driver_}, nullptr, false).OverallHealth, "failed");
  EXPECT_THAT(Requests(), IsEmpty());
  // The record kept the instance's own services: a read without refresh
  // (the catalogue's) combines them again, and changes no record.
  props_->NonServiceHealth = "healthy";
  for (int read = 0; read < 2; ++read) {
    auto again = GetServicesHealth(s, {driver_}, nullptr, false);
    EXPECT_EQ(again.OverallHealth, "warning") << read;
    if (Soft()) {
      ASSERT_THAT(again.Instances, SizeIs(1));
      EXPECT_THAT(again.Instances[0].Services, SizeIs(2)) << read;
    } else {
      EXPECT_THAT(again.Services, SizeIs(2)) << read;
    }
  }

  // A failed request rates the sensor failed for the call.
  Script("GET", "/api/system/status/services", {Reply::JSON(500, "{}")});
  Script("GET", "/api/v2/system/status/services", {Reply::JSON(500, "{}")});
  EXPECT_EQ(GetServicesHealth(s, {driver_}, nullptr, true).OverallHealth, "failed");
  // With no driver there is nothing to rate, which gives "unknown" and not "failed".
  EXPECT_EQ(GetServicesHealth(s, {}, nullptr, true).OverallHealth, "unknown");
}

TEST_P(SensorStepsTest, ReplaceConfigurationInDatabase) {
  props_->LiveConfiguration = JSONObject{{"a.b", "1"}};
  props_->LivePackagesQueryStatus = true;
  metadata::MorskApidPackageInfo p;
  // The two names differ on purpose: the switch must be stored under PackageName, as the lookup of
  // "bro.pkgs.x" at the end shows.
  p.Name = "x";
  p.PackageName = "bro.pkgs.x";
  p.Loaded = true;
  props_->LivePkgInfo = std::vector{p};
  // Derives the package switches from LivePkgInfo, so it has to run after that is filled and
  // before the step that stores them.
  props_->computeLivePkgs();
  ASSERT_TRUE(replaceConfigurationInDatabase(*db_, *props_));
  auto last = db_->GetSensorConfigurationBySensorID(1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->AsString("a.b"), "1");
  auto pkgs = db_->GetLastKnownPkgs(1);
  ASSERT_TRUE(pkgs);
  EXPECT_EQ(pkgs->Get("bro.pkgs.x"), true);
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
