// The fetch of one poll through both real drivers against the simulated
// sensors: the request order and its conditions, the migrating sensor, the
// schema read, the decode rules of error bodies, empty values for failed
// reads, and a sensor that goes away.
#include "sensorapi/configuration/fetcher.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration::fetch_tests {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::sensorsim::Reply;
using testsupport::Kind;
using testsupport::KindName;

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"zeek.workers":{"type":"integer"},"system.name":{"type":"string"}}})";

class FetchTest : public testsupport::SensorLinkTest {
 protected:
  void SetUp() override {
    SensorLinkTest::SetUp();
    if (HasFatalFailure()) return;
    health_.services = &services_;
  }
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& s : Requests()) out.push_back(s.method + " " + s.path + (s.query.empty() ? "" : "?" + s.query));
    return out;
  }
  // The position of the first request of the path, or -1.
  static int At(const std::vector<std::string>& asked, const std::string& what) {
    auto it = std::find_if(asked.begin(), asked.end(), [&](const std::string& s) { return s.starts_with(what); });
    return it == asked.end() ? -1 : static_cast<int>(it - asked.begin());
  }
  void Services(const std::string& implementation) {
    Script("GET", "/api/system/status/services",
           {Reply::JSON(200, R"([{"id":"zeek","name":"Zeek","status":"running"},{"id":"sensor_implementation","name":")" +
                                 implementation + R"(","status":"running"}])")});
  }
  std::shared_ptr<fetchData> Fetch() { return realFetcher().Fetch(nullptr, *driver_, &health_); }

  domain::SensorServicesHealth services_;
  sensorHealth health_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, FetchTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

TEST_P(FetchTest, AFullFetchAsksInOrder) {
  Script("GET", "/api/configuration/metadata", {Reply::JSON(200, std::string(kSchema))});
  Script("GET", "/api/exporter/types", {Reply::JSON(200, "{}")});
  Script("GET", "/api/bro/packages", {Reply::JSON(200, R"([{"name":"p","package_name":"p","loaded":true}])")});
  Script("GET", "/api/metrics/current", {Reply::JSON(200, R"({"cpu":0.5})")});
  Script("GET", "/api/system/status/information", {Reply::JSON(200, R"({"os.name":"PexTar","uid":"u"})")});
  Services("Native");
  auto fd = Fetch();
  ASSERT_NE(fd, nullptr);
  EXPECT_FALSE(fd->migrating);
  EXPECT_FALSE(fd->metaErr) << fd->metaErr->Message();
  ASSERT_NE(props_->metadata, nullptr);
  EXPECT_NE(props_->metadata->Find("zeek.workers"), nullptr);
  EXPECT_NE(props_->metadata->Find("intel-file-id"), nullptr) << "the server's file-valued parameters are injected";
  EXPECT_EQ(props_->rawMetadata, fd->configMeta);
  EXPECT_EQ(services_.OverallHealth, "healthy");
  EXPECT_EQ(fd->infData.AsString("os.name"), "PexTar");
  EXPECT_EQ(fd->metData.at("cpu"), 0.5);
  ASSERT_EQ(fd->pkgData.size(), 1u);

  const auto asked = Asked();
  const std::vector<std::string> order{
      "GET /api/updates",
      "GET /api/updates/updating",
      "GET /api/configuration/metadata?all=1",
      "GET /api/exporter/types",
      "GET /api/system/status/information",
      "GET /api/system/status/services",
      "GET /api/bro/input",
      "GET /api/resource_services",
      "GET /api/bro/logs",
      "GET /api/ssl/ca-bundles",
      "GET /api/metrics/current",
      "OPTIONS /api/metrics/historic",
      "GET /api/bro/packages?include_metadata=1",
      "GET /api/zorpapcap/schema",
      "OPTIONS /api/suricata/tenant",
  };
  int last = -1;
  for (const auto& step : order) {
    SCOPED_TRACE(step);
    // The software driver answers the two update reads itself.
    if (Soft() && step.starts_with("GET /api/updates")) continue;
    const int at = At(asked, step);
    ASSERT_GE(at, 0) << ::testing::PrintToString(asked);
    EXPECT_GT(at, last);
    last = at;
  }
  // The banner and capabilities between the services and the inputs, the
  // software sensor's API list first among them; an appliance answers the
  // banner itself, a software sensor's driver does (no request).
  const int services = At(asked, "GET /api/system/status/services"), inputs = At(asked, "GET /api/bro/input");
  const int caps = At(asked, "GET /api/system/capabilities/features");
  EXPECT_GT(caps, services);
  EXPECT_LT(caps, inputs);
  const auto list = std::find(asked.begin(), asked.end(), "GET /api");
  if (Soft()) {
    ASSERT_NE(list, asked.end());
    EXPECT_GT(list - asked.begin(), services);
    EXPECT_LT(list - asked.begin(), caps);
  } else {
    EXPECT_EQ(list, asked.end()) << "an appliance is never asked for its API list";
    EXPECT_GT(At(asked, "GET /api/authentication/banner/pre-login"), services);
  }
}

TEST_P(FetchTest, NeededFlagsGateTheSchemaTypesAndPackageMetadata) {
  props_->metadataNeeded = props_->exporterMetaNeeded = props_->packagesMetaNeeded = false;
  auto fd = Fetch();
  ASSERT_NE(fd, nullptr);
  const auto asked = Asked();
  EXPECT_EQ(At(asked, "GET /api/configuration/metadata"), -1);
  EXPECT_EQ(At(asked, "GET /api/exporter/types"), -1);
  EXPECT_GE(At(asked, "GET /api/bro/packages"), 0);
  EXPECT_EQ(At(asked, "GET /api/bro/packages?include_metadata=1"), -1);
}

TEST_P(FetchTest, AMigratingSensorIsAskedNothingAfterItsServices) {
  struct Case {
    std::string name;
    bool migrating;
  };
  for (const auto& c : std::vector<Case>{{"Migrating to containers", true}, {"Migrating", false}}) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    Services(c.name);
    auto fd = Fetch();
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->migrating, c.migrating);
    EXPECT_EQ(fd->migrationState, c.migrating ? c.name : "");
    const auto asked = Asked();
    // The software driver may try the newer services path first.
    int services = -1;
    for (int i = 0; i < static_cast<int>(asked.size()); ++i)
      if (asked[static_cast<size_t>(i)].find("/system/status/services") != std::string::npos) services = i;
    ASSERT_GE(services, 0);
    if (c.migrating)
      EXPECT_EQ(services, static_cast<int>(asked.size()) - 1) << ::testing::PrintToString(asked);
    else
      EXPECT_GT(static_cast<int>(asked.size()) - 1, services);
  }
}

TEST_P(FetchTest, AnEmptySchemaIsAFailedRead) {
  auto before = metadata::ConfigMetadata::Decode(kSchema);
  ASSERT_TRUE(before);
  props_->metadata = *before;
  Script("GET", "/api/configuration/metadata", {Reply::JSON(200, R"({"type":"object","properties":{}})")});
  auto fd = Fetch();
  ASSERT_NE(fd, nullptr);
  ASSERT_TRUE(fd->metaErr);
  EXPECT_EQ(fd->metaErr->Message(), "empty configuration metadata");
  EXPECT_EQ(props_->metadata, *before) << "the schema read before stays";
}

TEST_P(FetchTest, AKnownAPIListGatesBannerAndCapabilities) {
  props_->APIPaths = BoolMap{{"/api/system/capabilities/features", true}};
  Script("GET", "/api/system/capabilities/features", {Reply::JSON(200, R"({"feature-a":{}})")});
  auto fd = Fetch();
  ASSERT_NE(fd, nullptr);
  const auto asked = Asked();
  EXPECT_EQ(At(asked, "GET /api/authentication/banner"), -1);
  EXPECT_FALSE(fd->bannerResp);
  EXPECT_GE(At(asked, "GET /api/system/capabilities/features"), 0);
  EXPECT_THAT(asked, Not(Contains("GET /api"))) << "a known list is not asked again";
}

TEST_P(FetchTest, ErrorBodiesDecodeWhereOneTargetIsGiven) {
  Script("GET", "/api/updates/updating",
         {Reply::JSON(404, R"({"updating":true,"done_downloading":true,"is_error":false,"version":7})")});
  Script("GET", "/api/updates", {Reply::JSON(404, R"([{"id":"x","version":"1"}])")});
  auto fd = Fetch();
  ASSERT_NE(fd, nullptr);
  EXPECT_THAT(fd->updates, IsEmpty());
  ASSERT_TRUE(fd->updatesResp);
  ASSERT_TRUE(fd->updatingResp);
  if (Soft()) {
    // The software driver answers both update reads itself: no update.
    EXPECT_EQ(fd->updatingResp->StatusCode, 200);
    EXPECT_FALSE(fd->updating.Updating);
    EXPECT_EQ(At(Asked(), "GET /api/updates"), -1);
    return;
  }
  EXPECT_TRUE(fd->updating.Updating);
  EXPECT_EQ(fd->updating.Version, 7);
  EXPECT_EQ(fd->updatesResp->StatusCode, 404);
}

TEST_P(FetchTest, FailedReadsLeaveEmptyValues) {
  for (const char* path : {"/api/configuration", "/api/system/status/information", "/api/metrics/current",
                           "/api/system/status/services", "/api/v2/system/status/services", "/api/bro/input",
                           "/api/ssl/ca-bundles", "/api/resource_services", "/api/bro/packages"})
    Script("GET", path, {Reply::JSON(500, R"({"title":"down"})")});
  testing::LogCapture log;
  auto fd = Fetch();
  ASSERT_NE(fd, nullptr);
  ASSERT_TRUE(fd->cfgData);
  EXPECT_FALSE(fd->cfgData->IsAbsent());
  EXPECT_TRUE(fd->cfgData->empty());
  EXPECT_FALSE(fd->infData.IsAbsent());
  EXPECT_TRUE(fd->infErr);
  EXPECT_THAT(fd->metData, IsEmpty());
  EXPECT_THAT(fd->svcData, IsEmpty());
  EXPECT_THAT(fd->broInputs, IsEmpty());
  EXPECT_THAT(fd->caBundles, IsEmpty());
  EXPECT_THAT(fd->resourceServices, IsEmpty());
  EXPECT_THAT(fd->pkgData, IsEmpty());
  EXPECT_FALSE(log.Matching("GET /api/metrics/current: status=500").empty());
}

TEST_P(FetchTest, NoRecordNoFetch) {
  driver_->SetConnProps(std::any());
  EXPECT_EQ(Fetch(), nullptr);
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_P(FetchTest, ASensorThatGoesAwayMidFetchGivesNoRecord) {
  Reply slow = Reply::JSON(200, "{}");
  slow.delay = std::chrono::milliseconds(300);
  Script("GET", "/api/metrics/current", {slow});
  std::thread drop([&] {
    for (int i = 0; i < 2000 && api_->Count("GET", "/api/metrics/current") + api_->Count("GET", "/api/metrics/current/") == 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    driver_->SetConnProps(std::any());
  });
  auto fd = Fetch();
  drop.join();
  EXPECT_EQ(fd, nullptr);
}


TEST_P(FetchTest, TheModelSensorIsReadWhole) {
  api_->UseModel(testing::sensorsim::SensorModel::Typical());
  auto fd = Fetch();
  ASSERT_NE(fd, nullptr);
  EXPECT_FALSE(fd->metaErr) << fd->metaErr->Message();
  ASSERT_NE(fd->configMeta, nullptr);
  EXPECT_EQ(fd->configMeta->Properties.size(), 957u);
  EXPECT_FALSE(fd->cfgErr) << fd->cfgErr->Message();
  EXPECT_EQ(fd->cfgData->AsString("tavrin.invocation_id"), "inv-1");
  EXPECT_GE(fd->cfgData->size(), 957u);
  EXPECT_EQ(fd->metData.size(), 1605u);
  EXPECT_EQ(fd->svcData.size(), 3u);
  EXPECT_EQ(fd->pkgData.size(), 2u);
  EXPECT_EQ(fd->broInputs.size(), 1u);
  EXPECT_EQ(fd->broLogs.size(), 3u);
  EXPECT_TRUE(fd->resourceServices.contains("assets"));
  ASSERT_NE(fd->expMeta, nullptr);
  EXPECT_TRUE(fd->expMeta->Types.contains("kafka"));
  EXPECT_FALSE(fd->updating.Updating);
  EXPECT_EQ(fd->infData.AsString("os.version"), "18.2");
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::fetch_tests

namespace tavrin::sensorapi::configuration::fetch_tests {
namespace {

// Connections of sensors that send the same schema text hold one decoded
// pair between them, for as long as any holds it; another text, an empty
// schema and text that is no schema get their own outcome.
TEST(DecodeSchemaTest, OneSchemaTextIsDecodedOnceWhileHeld) {
  std::weak_ptr<metadata::ConfigMetadata> first_raw;
  {
    auto a = DecodeSchema(kSchema);
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_NE(a->raw, nullptr);
    ASSERT_NE(a->server, nullptr);
    EXPECT_NE(a->raw->Find("zeek.workers"), nullptr);
    auto b = DecodeSchema(std::string(kSchema));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->raw, a->raw);
    EXPECT_EQ(b->server, a->server);

    auto other = DecodeSchema(R"({"type":"object","properties":{"zeek.workers":{"type":"integer"}}})");
    ASSERT_TRUE(other);
    EXPECT_NE(other->raw, a->raw);
    EXPECT_EQ(other->raw->Find("system.name"), nullptr);
    first_raw = a->raw;
  }
  EXPECT_TRUE(first_raw.expired()) << "the table keeps no schema alive";
  auto again = DecodeSchema(kSchema);
  ASSERT_TRUE(again);
  EXPECT_NE(again->raw->Find("system.name"), nullptr);

  auto empty = DecodeSchema(R"({"type":"object","properties":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->server, nullptr);
  EXPECT_FALSE(DecodeSchema(R"({"type":"object","properties":)"));
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::fetch_tests
