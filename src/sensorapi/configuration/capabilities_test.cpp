// The capability polls and the invocation takeover through both real
// drivers against the simulated sensors, the schema and the takeover's
// marks on a real sensor database.
#include "sensorapi/configuration/capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/globals/process.h"
#include "lib/util/base64.h"
#include "lib/vxjson/schema.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"
#include "sensorapi/configuration/virtualprops.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration::capability_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::sensorsim::Reply;
using testsupport::Kind;
using testsupport::KindName;

// A 200 whose body does not decode: the driver reports a failure.
Reply Undecodable() { return Reply::JSON(200, "{not json"); }

class CapabilityTest : public testsupport::SensorLinkTest {
 protected:
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& s : Requests()) out.push_back(s.method + " " + s.path);
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, CapabilityTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

TEST_P(CapabilityTest, NilRecordsAreRefused) {
  EXPECT_EQ(PollAPIList(nullptr, nullptr).error().Message(), "PollAPIList called with nil connProps");
  EXPECT_EQ(PollHistoricMetricsOptions(nullptr, nullptr).error().Message(),
            "PollHistoricMetrics called with nil connProps");
  EXPECT_EQ(PollZorpaPCAP(nullptr, nullptr).error().Message(), "PollZorpaPCAP called with nil connProps");
  EXPECT_EQ(PollYaraSupport(nullptr, nullptr, {}, {}).error().Message(), "PollYaraSupport called with nil connProps");
}

TEST_P(CapabilityTest, OnlySoftwareSensorsAreAskedForTheirAPIList) {
  Script("GET", "/api",
         {Reply::JSON(500, R"({"title":"down"})"), Reply::JSON(200, R"(["/api/a","api/relative"])"),
          Reply::JSON(200, R"(["/api/bro/logs","https://sensor:8443/api/metrics/current?x=1"])")});
  if (!Soft()) {
    ASSERT_TRUE(PollAPIList(nullptr, props_.get()));
    EXPECT_FALSE(props_->APIPaths);
    EXPECT_THAT(Requests(), IsEmpty());
    return;
  }
  auto st = PollAPIList(nullptr, props_.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error retrieving sensor api list");
  st = PollAPIList(nullptr, props_.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid URL in sensor api list: api/relative");
  EXPECT_FALSE(props_->APIPaths) << "a list with a bad entry is not kept";
  ASSERT_TRUE(PollAPIList(nullptr, props_.get()));
  ASSERT_TRUE(props_->APIPaths);
  std::vector<std::string> paths;
  for (const auto& [path, on] : *props_->APIPaths) paths.push_back(path);
  EXPECT_THAT(paths, ElementsAre("/api/bro/logs", "/api/metrics/current"));
  ASSERT_TRUE(PollAPIList(nullptr, props_.get()));
  EXPECT_THAT(Requests(), SizeIs(3)) << "a known list is not asked again";
}

TEST_P(CapabilityTest, HistoricMetricOptionsAreAskedUntilKnown) {
  Script("OPTIONS", "/api/metrics/historic",
         {Reply::JSON(500, R"({"title":"busy"})"), Reply::JSON(200, "[]")});
  testing::LogCapture log;
  auto st = PollHistoricMetricsOptions(nullptr, props_.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error retrieving historic metrics options");
  EXPECT_FALSE(props_->OptionsMetrics);
  EXPECT_THAT(log.Matching("OPTIONS /api/metrics/historic: status=500 response: busy"), SizeIs(1));
  st = PollHistoricMetricsOptions(nullptr, props_.get());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(props_->OptionsMetrics);
  EXPECT_THAT(*props_->OptionsMetrics, IsEmpty());
  ASSERT_TRUE(PollHistoricMetricsOptions(nullptr, props_.get()));
  EXPECT_THAT(Requests(), SizeIs(2)) << "an empty list is an answer";
}

TEST_P(CapabilityTest, CloudKeyProbe) {
  struct Case {
    std::string name;
    Reply reply;
    bool detected, supported;
  };
  const std::vector<Case> cases{
      {"404 is done and unsupported", Reply::JSON(404, "{}"), true, false},
      {"the word unquoted", Reply::JSON(200, R"({"note":"meta-only is not offered"})"), true, false},
      {"the quoted word", Reply::JSON(200, R"({"query":["meta-only"]})"), true, true},
      {"another status asks again", Reply::JSON(500, "{}"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    props_->zpcapSchemaNeeded = false;
    props_->ZpcapConfigOptions.emplace();
    props_->zpcapGCSKeyDetected = props_->zpcapGCSKeySupported = false;
    Script("OPTIONS", "/api/zorpapcap/gcskey", {c.reply});
    EXPECT_TRUE(PollZorpaPCAP(nullptr, props_.get()));
    EXPECT_EQ(props_->zpcapGCSKeyDetected, c.detected);
    EXPECT_EQ(props_->zpcapGCSKeySupported, c.supported);
  }
  api_->ClearRequests();
  EXPECT_TRUE(PollZorpaPCAP(nullptr, props_.get()));
  EXPECT_THAT(Paths(), ElementsAre("OPTIONS /api/zorpapcap/gcskey")) << "after a 500 the probe is repeated";
}

TEST_P(CapabilityTest, PacketCaptureSchemaIsReadUntilStored) {
  const std::string schema = R"({"type":"object","properties":{"rule":{"type":"string"}}})";
  Script("GET", "/api/zorpapcap/schema",
         {Reply::JSON(200, R"({"file":{"name":"s.json","content":"%%%"}})"),
          Reply::JSON(200, R"({"file":{"name":"s.json","content":"%%%"}})"),
          Reply::JSON(200, R"({"file":{"name":"s.json","content":")" + util::Base64Encode(schema) + "\"}}")});
  Script("OPTIONS", "/api/zorpapcap/storageconfigure", {Undecodable(), Reply::JSON(200, "[]")});
  Script("OPTIONS", "/api/zorpapcap/gcskey", {Reply::JSON(404, "{}")});

  // Bad base64: the schema error, though the probes after it went well.
  props_->ZpcapConfigOptions.emplace();
  auto st = PollZorpaPCAP(nullptr, props_.get());
  EXPECT_TRUE(st) << "the last request made (the probe) decides";
  props_->zpcapGCSKeyDetected = true;
  st = PollZorpaPCAP(nullptr, props_.get());
  EXPECT_FALSE(st) << "with the others known the schema error is returned";
  EXPECT_EQ(props_->zpcapSchema, nullptr);
  EXPECT_TRUE(props_->zpcapSchemaNeeded);

  // A good schema, then the storage options fail in the driver.
  props_->ZpcapConfigOptions.reset();
  api_->ClearRequests();
  st = PollZorpaPCAP(nullptr, props_.get());
  ASSERT_FALSE(st) << "the storage-options failure is the last";
  ASSERT_NE(props_->zpcapSchema, nullptr);
  EXPECT_FALSE(props_->ZpcapConfigOptions);
  ASSERT_TRUE(PollZorpaPCAP(nullptr, props_.get()));
  ASSERT_TRUE(props_->ZpcapConfigOptions);

  // Stored on the real store: not asked again.
  PersistZorpaPCAPSchema(*props_, *db_);
  EXPECT_FALSE(props_->zpcapSchemaNeeded);
  auto stored = db_->GetSensorZPCAPSchema(driver_->RemoteIdentity());
  ASSERT_TRUE(stored && stored->Schema) << (stored ? "" : stored.error().Message());
  EXPECT_TRUE(stored->Schema->Equals(*props_->zpcapSchema));
  api_->ClearRequests();
  ASSERT_TRUE(PollZorpaPCAP(nullptr, props_.get()));
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_P(CapabilityTest, ASchemaThatCannotBeStoredStaysNeeded) {
  props_->zpcapSchema = std::make_shared<vxjson::Schema>();
  ASSERT_TRUE(std::const_pointer_cast<vxjson::Schema>(props_->zpcapSchema)->UnmarshalJSON(R"({"type":"object"})"));
  props_->RemoteIdentity = "not-in-the-store";
  testing::LogCapture log;
  PersistZorpaPCAPSchema(*props_, *db_);
  EXPECT_TRUE(props_->zpcapSchemaNeeded);
  EXPECT_THAT(log.Matching("Failed to update sensor ZorpaPCAP JSON Schema in database"), SizeIs(1));
}

TEST_P(CapabilityTest, SuricataTenants) {
  struct Case {
    std::string name;
    std::vector<Reply> options, bag, rules;
    bool supported, queried;
    std::string genID;
    std::vector<std::string> files;
    int bagStatus;  // the kept tenant-bag status, 0 when none
  };
  const std::vector<Case> cases{
      {"no tenant support", {Reply::JSON(405, "{}")}, {}, {}, false, false, "", {}, 0},
      {"no bag yet",
       {Reply::JSON(200, "{}")},
       {Reply::JSON(404, R"({"title":"none"})")},
       {Reply::JSON(200, R"([{"name":"suricata.rules"},{"size":3},{"name":"7"},{"name":"local.rules"}])")},
       true,
       true,
       "",
       {"7", "local.rules"},
       200},
      {"a bag with its generator",
       {Reply::JSON(200, "{}")},
       {Reply::JSON(200, R"({"generator-id":"gen-4","tenants":[]})")},
       {Reply::JSON(500, "{}")},
       true,
       false,
       "gen-4",
       {},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    Script("OPTIONS", "/api/suricata/tenant", c.options);
    if (!c.bag.empty()) Script("GET", "/api/suricata/tenant", c.bag);
    if (!c.rules.empty()) Script("GET", "/api/suricata/rules", c.rules);
    props_->suricataTenantsRuleFiles = {"stale"};
    fetchData fd;
    fd.suricataTenantsErr = util::Error("stale");
    PollSuricataTenants(nullptr, *props_, fd);
    EXPECT_EQ(props_->suricataTenantsSupported, c.supported);
    EXPECT_EQ(props_->suricataTenantsQueryStatus, c.queried);
    EXPECT_EQ(props_->suricataTenantsGenID, c.genID);
    EXPECT_EQ(props_->suricataTenantsRuleFiles, c.files);
    EXPECT_FALSE(fd.suricataTenantsErr);
    EXPECT_EQ(fd.suricataTenantsRsp ? fd.suricataTenantsRsp->StatusCode : 0, c.bagStatus);
    EXPECT_THAT(Requests(), SizeIs(c.supported ? 3 : 1));
  }

  // In single-sensor mode the state is cleared and nothing asked.
  api_->ClearRequests();
  globals::SetSingleSensorMode(true);
  fetchData fd;
  PollSuricataTenants(nullptr, *props_, fd);
  globals::SetSingleSensorMode(false);
  EXPECT_FALSE(props_->suricataTenantsSupported);
  EXPECT_THAT(props_->suricataTenantsRuleFiles, IsEmpty());
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_P(CapabilityTest, YaraSupport) {
  struct Case {
    std::string name;
    JSONObject config, info;
    std::vector<Reply> options;
    bool softAnswer, applianceAnswer;
    bool applianceAsks;  // the software sensor is asked whenever options are scripted
  };
  const JSONObject none = JSONObject::New();
  const std::vector<Case> cases{
      {"NGS platforms", none, JSONObject{{"platform.type", "NGS"}}, {}, true, true, false},
      {"answered 2xx", none, none, {Reply::JSON(200, "{}")}, true, false, false},
      {"answered otherwise", none, none, {Reply::JSON(405, "{}")}, false, false, false},
      {"a k3s appliance", JSONObject{{"k3s.sensor.enable", true}}, none, {Reply::JSON(204, "")}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    if (!c.options.empty()) Script("OPTIONS", "/api/yara/rules", c.options);
    auto got = PollYaraSupport(nullptr, props_.get(), c.config, c.info);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Soft() ? c.softAnswer : c.applianceAnswer);
    const bool asks = !c.options.empty() && (Soft() || c.applianceAsks);
    EXPECT_THAT(Requests(), SizeIs(asks ? 1 : 0));
  }
}

TEST_P(CapabilityTest, TheFilePollAsksEachFamilyMember) {
  auto meta = metadata::ConfigMetadata::Decode(
      R"({"type":"object","properties":{"input-file-id.*":{"vx:type":"File"},"resource-file-id.*":{"vx:type":"File"},)"
      R"("suricata-tenant-rules-file-id.*":{"vx:type":"File"}}})");
  ASSERT_TRUE(meta) << meta.error().Message();
  props_->metadata = *meta;
  props_->suricataTenantsRuleFiles = {"7"};
  fetchData fd;
  domain::ResourceFileInfo file;
  file.Checksum = "c1";
  file.Location = "/var/lib/assets/assets.csv";
  fd.resourceServices = {{"assets", file}, {"empty", std::nullopt}};
  Script("GET", "/api/resource", {Reply::JSON(200, R"({"checksum":""})")});
  Script("GET", "/api/suricata/rules/7", {Reply::JSON(404, "{}")});
  FetchFilesMetadata(nullptr, *props_, fd);
  std::vector<std::string> keys;
  for (const auto& [k, v] : props_->Files) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("resource-file-id.assets.assets.csv", "suricata-tenant-rules-file-id.7"))
      << "no input files reported: no input keys";
  for (const auto& [k, v] : props_->Files) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(v->Err) << v->Err->Message();
  }
  // The resource file is the one the poll's walk read: not asked again.
  const auto& resource = props_->Files.at("resource-file-id.assets.assets.csv")->Info;
  ASSERT_NE(resource, nullptr);
  EXPECT_EQ(resource->ContentHash, "c1");
  EXPECT_EQ(resource->Name, "assets.csv");
  EXPECT_EQ(api_->Count("GET", "/api/resource") + api_->Count("GET", "/api/resource/"), 0u);
  EXPECT_EQ(props_->Files.at("suricata-tenant-rules-file-id.7")->Info, nullptr);
}

// The takeover on the real store: sensor 1 runs a direct bundle.
class InvocationTest : public CapabilityTest {
 protected:
  void SetUp() override {
    CapabilityTest::SetUp();
    if (HasFatalFailure()) return;
    db_->Exec("INSERT INTO BroBundle (ID, Name, Filename, Packages) VALUES (1, 'b1', 'b1.tgz', '[]')");
    db_->Exec("UPDATE Sensor SET BundleID = 1 WHERE ID = 1");
    props_->LivePackagesQueryStatus = true;
    props_->LiveConfiguration = JSONObject::New();
  }
  metadata::MorskApidPackageInfo Pkg(std::string name, bool is_signed) {
    metadata::MorskApidPackageInfo p;
    p.Name = p.PackageName = std::move(name);
    p.Signed = is_signed;
    return p;
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, InvocationTest, ::testing::Values(Kind::Appliance), KindName);

TEST_P(InvocationTest, DirectBundleAndControlMarks) {
  struct Case {
    std::string name;
    std::vector<metadata::MorskApidPackageInfo> live;
    bool inGroup;
    int64_t bundleAfter;
    bool controlled;
  };
  const std::vector<Case> cases{
      {"only signed packages: the bundle is gone", {Pkg("zeek-a", true)}, false, 0, false},
      {"no packages: the bundle is gone", {}, true, 0, true},
      {"a custom package: the bundle stays", {Pkg("zeek-a", true), Pkg("mine", false)}, true, 1, true},
  };
  db_->Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'group')");
  db_->Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("UPDATE Sensor SET BundleID = 1, GroupID = ?, TavrinManagesBundleID = ? WHERE ID = 1",
              {c.inGroup ? sql::Value(int64_t{1}) : sql::Value(), !c.controlled});
    props_->LivePkgInfo = c.live;
    OnInvocationChanged(*props_, *db_);
    EXPECT_EQ(db_->GetSensorDirectBundleID(1), c.bundleAfter);
    EXPECT_EQ(db_->IsBundleExplicitlyTavrinControlled(driver_->RemoteIdentity()), c.controlled);
  }
}

TEST_P(InvocationTest, InvocationIDs) {
  // Without fetched data the live configuration is read and recorded.
  props_->InvocationID = "inv-1";
  props_->LiveConfiguration.Set("tavrin.invocation_id", vxjson::JSONValue(""));
  EXPECT_FALSE(InvocationIDChanged(*props_, nullptr));
  EXPECT_EQ(props_->InvocationID, "inv-1") << "an empty live id keeps the recorded one";
  props_->LiveConfiguration.Set("tavrin.invocation_id", vxjson::JSONValue("inv-1"));
  EXPECT_FALSE(InvocationIDChanged(*props_, nullptr));
  EXPECT_EQ(props_->InvocationID, "inv-1");

  // With fetched data the record is left alone.
  fetchData fd;
  fd.cfgData = JSONObject{{"tavrin.invocation_id", "inv-2"}};
  EXPECT_TRUE(InvocationIDChanged(*props_, &fd));
  EXPECT_EQ(props_->InvocationID, "inv-1");
  fd.cfgErr = util::Error("read failed");
  EXPECT_FALSE(InvocationIDChanged(*props_, &fd)) << "a failed read is no configuration";

  props_->LiveConfiguration.Set("tavrin.invocation_id", vxjson::JSONValue("inv-2"));
  EXPECT_TRUE(InvocationIDChanged(*props_, nullptr));
  EXPECT_EQ(props_->InvocationID, "inv-2");
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::capability_tests
