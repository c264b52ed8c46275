// The fetch of one poll through both real drivers against the simulated
// sensors: the request order and its conditions, the migrating sensor, the
// schema read, the decode rules of error bodies, empty values for failed
// reads, and a sensor that goes away.
#include "sensorapi/configuration/fetcher.h"

#include <algorithm>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "lib/messaging/message.h"
#include "lib/vxjson/codec.h"
#include "sensorapi/configuration/infoconst.h"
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

  // The poll asks in rounds: within one the requests are in flight
  // together (and reach the sensor in any order), and a round begins once
  // the one before it has its answers.
  const auto asked = Asked();
  const std::vector<std::vector<std::string>> rounds{
      {
          "GET /api/updates",
          "GET /api/updates/updating",
          "GET /api/configuration/metadata?all=1",
          "GET /api/exporter/types",
          "GET /api/system/status/information",
          "GET /api/system/status/services",
      },
      {
          "GET /api/bro/input",
          "GET /api/resource_services",
          "GET /api/bro/logs",
          "GET /api/ssl/ca-bundles",
          "GET /api/metrics/current",
          "OPTIONS /api/metrics/historic",
          "GET /api/bro/packages?include_metadata=1",
          "GET /api/zorpapcap/schema",
          "OPTIONS /api/suricata/tenant",
      },
  };
  int lastOfRound = -1;
  for (const auto& round : rounds) {
    int first = static_cast<int>(asked.size()), last = -1;
    for (const auto& step : round) {
      SCOPED_TRACE(step);
      // The software driver answers the two update reads itself.
      if (Soft() && step.starts_with("GET /api/updates")) continue;
      const int at = At(asked, step);
      ASSERT_GE(at, 0) << ::testing::PrintToString(asked);
      first = std::min(first, at);
      last = std::max(last, at);
    }
    EXPECT_GT(first, lastOfRound) << ::testing::PrintToString(asked);
    lastOfRound = last;
  }
  // The configuration is decoded with the schema read in the first round,
  // so it is asked after that read.
  EXPECT_GT(At(asked, "GET /api/configuration?"), At(asked, "GET /api/configuration/metadata"));
  // The banner and capabilities come after the services, the software
  // sensor's API list before them; an appliance answers the banner itself,
  // a software sensor's driver does (no request).
  const int services = At(asked, "GET /api/system/status/services");
  const int caps = At(asked, "GET /api/system/capabilities/features");
  EXPECT_GT(caps, services);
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
    if (c.migrating) {
      // Nothing of the second round, which waits for the services' answer:
      // only the first round's reads, in flight beside the services (and so
      // seen by the sensor in any order), and the configuration, which
      // waits for the schema read beside them.
      const std::vector<std::string> first_round = {
          "GET /api/updates", "GET /api/updates/updating", "GET /api/configuration", "GET /api/exporter/types",
          "GET " + std::string(infoconst::InformationPath), "GET /api/system/status/services", "GET /api/v2/system/status/services"};
      for (const auto& a : asked)
        EXPECT_TRUE(std::ranges::any_of(first_round, [&](const std::string& f) {
          return a.starts_with(f) && (a.size() == f.size() || a[f.size()] == '?' || a[f.size()] == '/');
        })) << a << " in " << ::testing::PrintToString(asked);
    } else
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

// The resource walk reads each service's file; the file poll describes
// the file from that reading instead of asking for it again.
TEST_P(FetchTest, AResourceFileIsAskedForOnceAPoll) {
  auto model = testing::sensorsim::SensorModel::Typical(40, 30);
  model.resourceServices = R"({"assets":{"capability":"assets"},"intel":{"capability":"intel"},"empty":{}})";
  model.resources["intel"] = R"({"uploaded":1700000000,"size":9,"checksum":"c2","location":"/srv/intel/feed.txt"})";
  model.resources["empty"] = R"({"size":0,"location":"/srv/empty/none"})";
  api_->UseModel(model);
  auto fd = Fetch();
  ASSERT_NE(fd, nullptr);
  EXPECT_FALSE(fd->resourceServicesErr) << fd->resourceServicesErr->Message();
  EXPECT_EQ(api_->Count("GET", "/api/resource") + api_->Count("GET", "/api/resource/"), 3u)
      << "one ask for each service's file";
  struct Want {
    std::string key, service, name, hash;
    int64_t size;
    bool deployed;
  };
  for (const Want& w : {Want{"resource-file-id.assets.assets.csv", "assets", "assets.csv", "c1", 4, false},
                        Want{"resource-file-id.intel.feed.txt", "intel", "feed.txt", "c2", 9, true}}) {
    SCOPED_TRACE(w.key);
    ASSERT_TRUE(props_->Files.contains(w.key));
    const auto& poll = props_->Files.at(w.key);
    ASSERT_FALSE(poll->Err) << poll->Err->Message();
    ASSERT_NE(poll->Info, nullptr);
    EXPECT_EQ(poll->Info->Name, w.name);
    EXPECT_EQ(poll->Info->ContentHash, w.hash);
    EXPECT_EQ(poll->Info->FileSize, w.size);
    EXPECT_EQ(poll->Info->DeployedAt.has_value(), w.deployed);
    EXPECT_EQ(poll->Info->Attributes.AsString("service"), w.service);
  }
  for (const auto& [key, poll] : props_->Files)
    EXPECT_FALSE(key.starts_with("resource-file-id.empty")) << "a file without checksum is no file";
}

// The same driver with every request asked one at a time: none of the
// started forms, so each runs its blocking form at the start.
class OneAtATime final : public SensorDriver {
 public:
  explicit OneAtATime(SensorDriver& d) : d_(d) {}
  void Close() override { d_.Close(); }
  sensordriver::CallResult DeleteURL(const RemoteUserContext* ctx, const URL& u, const sensordriver::Targets& t) override {
    return d_.DeleteURL(ctx, u, t);
  }
  sensordriver::CallResult DoURL(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                   const sensordriver::HeaderMap* headers, fileapi::Reader* body, fileapi::Writer* out) override {
    return d_.DoURL(ctx, u, method, headers, body, out);
  }
  sensordriver::StatusResult<sensordriver::DownloadBroBundleResponse> DownloadBroBundle(
      const RemoteUserContext* ctx) override {
    return d_.DownloadBroBundle(ctx);
  }
  bool Equivalent(const SensorDriver* other) const override { return d_.Equivalent(other); }
  httpforwarder::ForwardResult Forward(const RemoteUserContext& ctx, httpforwarder::HTTPRequest& req) override {
    return d_.Forward(ctx, req);
  }
  std::string RemoteIdentity() const override { return d_.RemoteIdentity(); }
  sensordriver::StatusResult<std::vector<metadata::BroInput>> GetBroInputFilesStatus(
      const RemoteUserContext* ctx) override {
    return d_.GetBroInputFilesStatus(ctx);
  }
  util::Result<JSONObject> GetConfiguration(const RemoteUserContext* ctx, const metadata::ConfigMetadata* meta,
                                            const metadata::ExporterMetadata* exporters) override {
    return d_.GetConfiguration(ctx, meta, exporters);
  }
  std::optional<std::any> GetConnProps() const override { return d_.GetConnProps(); }
  sensordriver::StatusResult<sensordriver::ResourceFileInfoResponse> GetResourceFilesStatus(
      const RemoteUserContext* ctx) override {
    // The walk of the drivers, through this driver's blocking reads.
    return sensordriver::CollectResourceFiles(*this, ctx, "/api/resource_services");
  }
  sensordriver::StatusResult<std::vector<domain::ServiceStatus>> GetServicesStatus(
      const RemoteUserContext* ctx) override {
    return d_.GetServicesStatus(ctx);
  }
  sensordriver::CallResult GetURL(const RemoteUserContext* ctx, const URL& u, const sensordriver::HeaderMap* headers,
                    const sensordriver::Targets& t) override {
    return d_.GetURL(ctx, u, headers, t);
  }
  sensordriver::CallResult OptionsURL(const RemoteUserContext* ctx, const URL& u, const sensordriver::HeaderMap* headers,
                        const sensordriver::Targets& t) override {
    return d_.OptionsURL(ctx, u, headers, t);
  }
  sensordriver::CallResult PostFile(const RemoteUserContext* ctx, const URL& u, std::string_view field, std::string_view name,
                      std::string_view value, fileapi::Reader& content, const sensordriver::Targets& t) override {
    return d_.PostFile(ctx, u, field, name, value, content, t);
  }
  sensordriver::CallResult PostURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                     const sensordriver::Targets& t) override {
    return d_.PostURL(ctx, u, payload, t);
  }
  sensordriver::CallResult PutConfiguration(const RemoteUserContext* ctx, const JSONObject& changes, bool reboot,
                              const sensordriver::Targets& t) override {
    return d_.PutConfiguration(ctx, changes, reboot, t);
  }
  sensordriver::CallResult PutFile(const RemoteUserContext* ctx, const URL& u, std::string_view field, std::string_view name,
                     std::string_view value, fileapi::Reader& content, const sensordriver::Targets& t) override {
    return d_.PutFile(ctx, u, field, name, value, content, t);
  }
  sensordriver::CallResult PutURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                    const sensordriver::Targets& t) override {
    return d_.PutURL(ctx, u, payload, t);
  }
  void SendConfigurationInProgressMessage(bool start) override { d_.SendConfigurationInProgressMessage(start); }
  void SetConnProps(std::any value) override { d_.SetConnProps(std::move(value)); }
  bool SupportsAutoScaling() const override { return d_.SupportsAutoScaling(); }
  bool SupportsBanner() const override { return d_.SupportsBanner(); }

 private:
  SensorDriver& d_;
};

template <class T>
std::string AsJSON(const T& v) {
  auto j = vxjson::ToJSON(v);
  return j ? vxjson::MustEncode(*j) : "(no JSON: " + j.error().Message() + ")";
}

// Everything a fetch record holds but the time it began, as text.
std::string Describe(const fetchData& fd) {
  std::string out;
  auto reply = [&](std::string_view name, const fetchData::Reply& r, const fetchData::Failure& e) {
    out += std::string(name) + ": ";
    out += r ? std::to_string(r->StatusCode) + " " + AsJSON(r->Headers) + " " + r->Body : "no reply";
    out += e ? " error " + e->Message() : "";
    out += "\n";
  };
  auto failure = [&](std::string_view name, const fetchData::Failure& e) {
    out += std::string(name) + " error: " + (e ? e->Message() : "none") + "\n";
  };
  reply("updates", fd.updatesResp, fd.updatesErr);
  out += AsJSON(fd.updates) + "\n";
  reply("updating", fd.updatingResp, fd.updatingErr);
  out += AsJSON(fd.updating) + "\n";
  failure("configuration", fd.cfgErr);
  out += fd.cfgData ? AsJSON(*fd.cfgData) : "no configuration";
  out += "\n";
  reply("banner", fd.bannerResp, fd.bannerErr);
  out += AsJSON(fd.resp) + "\n";
  reply("capabilities", fd.capResp, fd.capErr);
  out += AsJSON(fd.capabilities) + "\n";
  failure("information", fd.infErr);
  out += AsJSON(fd.infData) + "\n";
  reply("inputs", fd.broInputsResp, fd.broInputsErr);
  out += AsJSON(fd.broInputs) + "\n";
  reply("logs", fd.broLogsResp, fd.broLogsErr);
  out += AsJSON(fd.broLogs) + "\n";
  reply("CA bundles", fd.caBundlesResp, fd.caBundlesErr);
  out += AsJSON(fd.caBundles) + "\n";
  reply("resource services", fd.resourceServicesResp, fd.resourceServicesErr);
  out += AsJSON(fd.resourceServices) + "\n";
  reply("tenants", fd.suricataTenantsRsp, fd.suricataTenantsErr);
  out += AsJSON(fd.suricataTenants) + "\n";
  reply("tenant rules", fd.suricataTenantsRulesRsp, fd.suricataTenantsRulesErr);
  out += AsJSON(fd.suricataTenantsRules) + "\n";
  reply("services", fd.svcRsp, fd.svcErr);
  out += AsJSON(fd.svcData) + (fd.migrating ? " migrating " + fd.migrationState : "") + "\n";
  reply("metrics", fd.metRsp, fd.metErr);
  out += AsJSON(fd.metData) + "\n";
  reply("packages", fd.pkgRsp, fd.pkgErr);
  out += AsJSON(fd.pkgData) + "\n";
  reply("schema", fd.metaRsp, fd.metaErr);
  out += fd.configMeta ? std::to_string(fd.configMeta->Properties.size()) + " properties\n" : "no schema\n";
  reply("exporter types", fd.expRsp, fd.expErr);
  out += fd.expMeta ? std::to_string(fd.expMeta->Types.size()) + " types\n" : "no exporter types\n";
  return out;
}

// What the record of a poll leaves on the connection record besides the
// fetch record.
std::string DescribeProps(const ConnectionProperties& c) {
  std::string out = "api paths: " + (c.APIPaths ? AsJSON(*c.APIPaths) : std::string("unknown"));
  out += "\nhistoric options: " + (c.OptionsMetrics ? AsJSON(*c.OptionsMetrics) : std::string("unknown"));
  out += "\ncapture options: " + (c.ZpcapConfigOptions ? AsJSON(*c.ZpcapConfigOptions) : std::string("unknown"));
  out += "\ncapture key: " + std::to_string(c.zpcapGCSKeyDetected) + std::to_string(c.zpcapGCSKeySupported);
  out += "\ntenants: " + std::to_string(c.suricataTenantsSupported) + std::to_string(c.suricataTenantsQueryStatus) +
         c.suricataTenantsGenID + AsJSON(c.suricataTenantsRuleFiles);
  out += "\nyara: " + std::to_string(c.SupportsYara);
  out += "\nschema: " + (c.metadata ? std::to_string(c.metadata->Properties.size()) : std::string("none"));
  out += "\nfiles:";
  for (const auto& [key, poll] : c.Files) {
    out += "\n  " + key + ": ";
    if (!poll) out += "no poll";
    else if (poll->Err) out += "failed " + poll->Err->Message();
    else out += poll->Info ? AsJSON(*poll->Info) : std::string("none");
  }
  return out;
}

// Both links with a reply time-out short enough that a request held back
// by the sensor fails within the test.
class ConcurrentFetchTest : public FetchTest {
 protected:
  static constexpr std::chrono::milliseconds kReplyTimeout{3000};
  void SetUp() override {
    server_.SetReplyTimeout(kReplyTimeout);
    FetchTest::SetUp();
  }
  // A fetch from a fresh connection record, the way a new connection's
  // first poll begins; `oneAtATime` asks each request only after the last
  // reply is in.
  std::shared_ptr<fetchData> FreshFetch(bool oneAtATime) {
    props_ = NewConnectionProps(driver_.get());
    driver_->SetConnProps(props_);
    OneAtATime sequential(*driver_);
    if (!oneAtATime) return realFetcher().Fetch(nullptr, *driver_, &health_);
    props_->driver = &sequential;
    auto fd = realFetcher().Fetch(nullptr, sequential, &health_);
    props_->driver = driver_.get();
    return fd;
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, ConcurrentFetchTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

// Asking a poll's independent requests at once fills the record as asking
// them one at a time does: every reply in its place, failures and
// time-outs included.
TEST_P(ConcurrentFetchTest, TheRecordIsTheOneAskingOneAtATimeGives) {
  struct Answer {
    std::string method, path;
    Reply reply;
  };
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    // Text the connection record shows after the fetch, so that the case
    // is known to reach what it is about.
    std::vector<std::string> shows;
  };
  Reply late = Reply::JSON(200, "[]");
  late.delay = kReplyTimeout + std::chrono::milliseconds(2000);
  const Reply down = Reply::JSON(500, R"({"title":"down"})");
  // The software driver reads the Kafka schema file at a path of its own.
  const std::string kafka = Soft() ? "/api/kafka-fwd/avro-schema" : "/api/upload/kafka/schema";
  Reply lateFile = Reply::JSON(200, R"({"name":"k.avsc","filesize":3,"content-hash":"ab"})");
  lateFile.delay = late.delay;
  const std::vector<Case> cases{
      {"the model sensor", {}},
      {"files the sensor holds",
       {{"GET", "/api/bro/intel",
         Reply::JSON(200, R"({"file":{"name":"intel.dat","content":"aW50ZWw="},"last-modified":1700000000000})")},
        {"GET", kafka, Reply::JSON(200, R"({"name":"k.avsc","filesize":3,"content-hash":"ab","uploaded":"2026-01-02T03:04:05Z"})")}},
       {"intel.dat", "k.avsc", "resource-file-id.assets.assets.csv: {"}},
      {"file reads that fail",
       {{"GET", "/api/zorpapcap/rule", down}, {"GET", "/api/bro/intel", down}},
       {"zorpapcap-file-id: failed", "intel-file-id: failed"}},
      {"a file read that times out", {{"GET", kafka, lateFile}}, {"kafka-file-id: failed"}},
      {"no files",
       {{"GET", "/api/zorpapcap/rule", Reply::JSON(503, "{}")}, {"GET", "/api/bro/intel", Reply::JSON(404, "{}")}},
       {"zorpapcap-file-id: none", "intel-file-id: none"}},
      {"failed reads",
       {{"GET", "/api/metrics/current", down},
        {"GET", "/api/bro/logs", down},
        {"GET", "/api/system/status/information", down},
        {"OPTIONS", "/api/metrics/historic", Reply::JSON(503, R"({"message":"busy"})")},
        {"GET", "/api/resource", Reply::JSON(502, "{}")}}},
      {"a read that times out", {{"GET", "/api/ssl/ca-bundles", late}}},
      {"a sensor with tenants",
       {{"OPTIONS", "/api/suricata/tenant", Reply::JSON(200, "[]")},
        {"GET", "/api/suricata/tenant", Reply::JSON(200, R"({"generator-id":"g7"})")},
        {"GET", "/api/suricata/rules", Reply::JSON(200, R"([{"name":"t1.rules"},{"name":"suricata.rules"}])")}}},
  };
  // Each case adds its answers to those of the cases before it.
  // The model's schema with the packet-capture rule file and the Kafka
  // schema file among its file-valued keys, beside the intel file, the
  // input and resource files.
  auto model = testing::sensorsim::SensorModel::Typical(40, 30);
  model.AddTextParameters({"zorpapcap.enable", "bro.export.kafka.format"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->UseModel(model);
    for (const auto& a : c.answers) Script(a.method, a.path, {a.reply});
    auto together = FreshFetch(false);
    const std::string togetherProps = together ? DescribeProps(*props_) : "";
    auto alone = FreshFetch(true);
    ASSERT_NE(together, nullptr);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(Describe(*together), Describe(*alone));
    EXPECT_EQ(togetherProps, DescribeProps(*props_));
    for (const auto& text : c.shows) EXPECT_THAT(togetherProps, ::testing::HasSubstr(text));
  }
}

// The requests of one round are in flight together: the sensor holds the
// information's answer until the services are asked, the inputs' until
// the packages are, and the packages' until the intel file is described.
// Asked one at a time, the answers come too late.
TEST_P(ConcurrentFetchTest, ARoundsRequestsAreInFlightTogether) {
  api_->UseModel(testing::sensorsim::SensorModel::Typical(40, 30));
  auto hold = [&] {
    api_->HoldUntil("GET", "/api/system/status/information", "GET", Soft() ? "/api/v2/system/status/services" : "/api/system/status/services",
                    kReplyTimeout * 3);
    api_->HoldUntil("GET", "/api/bro/input", "GET", "/api/bro/packages", kReplyTimeout * 3);
    api_->HoldUntil("GET", "/api/bro/packages", "GET", "/api/bro/intel", kReplyTimeout * 3);
  };
  hold();
  auto fd = FreshFetch(false);
  ASSERT_NE(fd, nullptr);
  EXPECT_FALSE(fd->infErr) << fd->infErr->Message();
  EXPECT_EQ(fd->infData.AsString("os.version"), "18.2");
  EXPECT_FALSE(fd->broInputsErr) << fd->broInputsErr->Message();
  EXPECT_EQ(fd->broInputs.size(), 1u);
  EXPECT_FALSE(fd->pkgErr) << fd->pkgErr->Message();
  EXPECT_EQ(fd->pkgData.size(), 2u);
  ASSERT_TRUE(props_->Files.contains("intel-file-id"));

  hold();
  auto alone = FreshFetch(true);
  ASSERT_NE(alone, nullptr);
  ASSERT_TRUE(alone->infErr) << "the hold does not hold";
  EXPECT_NE(alone->infErr->Message().find(messaging::ErrTimeoutExceeded.Message()), std::string::npos)
      << alone->infErr->Message();
  ASSERT_TRUE(alone->pkgErr) << "the packages' hold does not hold";
}

// The pass after an apply has the services of the pass that pushed, so
// its second round needs no answer of the first and goes out with it; and
// the resource walk asks for each service's file as soon as it has the
// list. The sensor holds the information's answer until the packages are
// asked, and the inputs' until a resource file is. The record is the one
// asking one at a time gives, and after a migrating pass nothing past the
// first round is asked.
TEST_P(ConcurrentFetchTest, ThePassAfterAnApplyAsksBothRoundsTogether) {
  api_->UseModel(testing::sensorsim::SensorModel::Typical(40, 30));
  auto applied = FreshFetch(false);
  ASSERT_NE(applied, nullptr);
  auto after = [&](bool oneAtATime) {
    OneAtATime sequential(*driver_);
    if (!oneAtATime) return realFetcher().FetchAfterApply(nullptr, *driver_, &health_, *applied);
    props_->driver = &sequential;
    auto fd = realFetcher().FetchAfterApply(nullptr, sequential, &health_, *applied);
    props_->driver = driver_.get();
    return fd;
  };
  auto alone = after(true);
  ASSERT_NE(alone, nullptr);
  const std::string aloneProps = DescribeProps(*props_);

  api_->HoldUntil("GET", "/api/system/status/information", "GET", "/api/bro/packages", kReplyTimeout * 3);
  api_->HoldUntil("GET", "/api/bro/input", "GET", "/api/resource", kReplyTimeout * 3);
  auto together = after(false);
  ASSERT_NE(together, nullptr);
  EXPECT_FALSE(together->infErr) << together->infErr->Message();
  EXPECT_FALSE(together->broInputsErr) << together->broInputsErr->Message();
  EXPECT_EQ(Describe(*together), Describe(*alone));
  EXPECT_EQ(DescribeProps(*props_), aloneProps);

  auto migratingModel = testing::sensorsim::SensorModel::Typical(40, 30);
  migratingModel.services = R"([{"id":"sensor_implementation","name":"Migrating to 19.1","status":"running"}])";
  api_->UseModel(migratingModel);
  applied = FreshFetch(false);
  ASSERT_NE(applied, nullptr);
  ASSERT_TRUE(applied->migrating);
  api_->ClearRequests();
  auto migrating = after(false);
  ASSERT_NE(migrating, nullptr);
  EXPECT_TRUE(migrating->migrating);
  EXPECT_THAT(Asked(), Not(Contains("GET /api/bro/packages"))) << ::testing::PrintToString(Asked());
  EXPECT_THAT(Asked(), Contains("GET /api/system/status/information"));
}

// A sensor that goes away while a round's requests wait for it: what came
// before stays where it belongs, the requests still waiting fail, and the
// poll goes on to its end with nothing left waiting.
TEST_P(ConcurrentFetchTest, ASensorThatGoesAwayMidRoundLosesNoReplyItGave) {
  api_->UseModel(testing::sensorsim::SensorModel::Typical(40, 30));
  // Held until a request that never comes (for longer than the test).
  api_->HoldUntil("GET", "/api/ssl/ca-bundles", "GET", "/never", std::chrono::minutes(10));
  api_->HoldUntil("GET", "/api/metrics/current", "GET", "/never", std::chrono::minutes(10));
  std::thread drop([&] {
    auto asked = [&](const char* path) { return api_->Count("GET", path) + api_->Count("GET", std::string(path) + "/"); };
    for (int i = 0; i < 6000 && (asked("/api/ssl/ca-bundles") == 0 || asked("/api/metrics/current") == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    driver_->Close();
  });
  auto fd = FreshFetch(false);
  drop.join();
  ASSERT_NE(fd, nullptr) << "the record stays with the driver until the manager drops it";
  EXPECT_TRUE(fd->caBundlesErr);
  EXPECT_TRUE(fd->metErr);
  EXPECT_THAT(fd->caBundles, IsEmpty());
  EXPECT_THAT(fd->metData, IsEmpty());
  EXPECT_FALSE(fd->svcErr);
  EXPECT_EQ(fd->svcData.size(), 3u);
  EXPECT_FALSE(fd->infErr);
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
