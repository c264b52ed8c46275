// The digester over a real sensor database and content store, with the
// sensor behind either real driver: a first contact fetched from the
// simulated sensor model stores the four metadata kinds, the icon and the
// log names, an unchanged poll writes nothing, and hand-made fetch records
// cover each edge: the apply decision, reconciliation, failed and refused
// reads, exporter types without elements or unsupported, and the icons.
#include "sensorapi/configuration/digester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "security/audit/logger.h"
#include "security/audit/testsupport/records.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"
#include "sensordb/testsupport/policymeta.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration::digest_tests {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::sensorsim::Reply;
using testsupport::Kind;
using testsupport::KindName;

constexpr std::string_view kIconStore = "exporter-icon";

httpforwarder::HTTPResponse Status(int code) { return httpforwarder::HTTPResponse{code, {}, ""}; }

Reply Image(std::string content_type, std::string body) {
  Reply r;
  r.headers["Content-Type"] = {std::move(content_type)};
  r.body = std::move(body);
  return r;
}

class DigestTest : public testsupport::SensorLinkTest {
 protected:
  void SetUp() override {
    SensorLinkTest::SetUp();
    if (HasFatalFailure()) return;
    uid_ = props_->RemoteIdentity;
  }
  // The schema of a good read, as the fetch leaves it.
  fetchData SchemaRead(int status = 200) {
    fetchData fd;
    fd.updatingResp = Status(200);
    fd.metaRsp = Status(status);
    fd.configMeta = sensordb::testsupport::Meta(R"({"zeek.workers":{"type":"integer"},)"
                                                R"("auth.secret":{"type":"string","vx:type":"Password"}})");
    props_->rawMetadata = fd.configMeta;
    props_->metadata = fd.configMeta->InjectVirtualProps();
    return fd;
  }
  // An exporter-type read answered with the types.
  fetchData ExporterRead(std::string_view json, int status = 200) {
    fetchData fd;
    fd.expRsp = Status(status);
    auto md = metadata::ExporterMetadata::Decode(json);
    EXPECT_TRUE(md) << md.error().Message();
    if (md) fd.expMeta = std::make_shared<metadata::ExporterMetadata>(*md);
    props_->exporterMetaNeeded = true;
    return fd;
  }
  static std::string OneType(std::string_view version, std::string_view icons = R"({"logo":"logo.png"})",
                             std::string_view type = "syslog") {
    return util::Sprintf(R"({"%s":{"deployment":{},"description":"","icons":%s,"name":"Syslog","type":"%s",)"
                         R"("version":"%s","elements":[{"type":"field","fieldProperties":{"type":"text",)"
                         R"("name":"Host","fieldName":"host","defaultValue":""}}]}})",
                         type, icons, type, version);
  }
  sensorWork Digest(fetchData& fd) { return realDigester(*db_).Digest(nullptr, *props_, fd); }
  std::vector<domain::FileMgrFile> Icons(const std::string& name = "syslog/logo") {
    auto f = db_->GetFileInfoByName(std::string(kIconStore), name);
    EXPECT_TRUE(f) << f.error().Message();
    return f.value_or(std::vector<domain::FileMgrFile>{});
  }
  int64_t FileRows() {
    auto n = sql::QueryInteger(*db_, "SELECT COUNT(*) FROM File");
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }
  size_t IconRequests() { return api_->Count("GET", "/api/exporter/types/syslog/icon"); }

  std::string uid_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, DigestTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

TEST_P(DigestTest, FirstContactStoresEverythingAndAnUnchangedPollWritesNothing) {
  api_->EnableModel(testing::sensorsim::SimulatedSensor(Soft()));
  api_->SetConfiguration(testing::sensorsim::SimulatedConfiguration());
  domain::SensorServicesHealth services;
  sensorHealth health{&services};
  auto fd = realFetcher().Fetch(nullptr, *driver_, &health);
  ASSERT_NE(fd, nullptr);
  ASSERT_FALSE(fd->metaErr) << fd->metaErr->Message();
  ASSERT_FALSE(fd->cfgErr) << fd->cfgErr->Message();

  auto w = Digest(*fd);
  EXPECT_TRUE(w.okToApplyChanges);
  EXPECT_FALSE(props_->metadataNeeded);
  EXPECT_FALSE(props_->packagesMetaNeeded);
  EXPECT_FALSE(props_->exporterMetaNeeded);
  auto raw = db_->GetRawSensorMetadata(uid_);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ((*raw)->Properties.size(), 957u);
  auto augmented = db_->GetSensorMetadata(uid_);
  ASSERT_TRUE(augmented) << augmented.error().Message();
  EXPECT_NE((*augmented)->Find("intel-file-id"), nullptr) << "the server's schema is stored, not the sensor's";
  auto packages = db_->GetPackagesMeta(uid_);
  ASSERT_TRUE(packages) << packages.error().Message();
  EXPECT_EQ(packages->Packages.size(), 90u);
  EXPECT_EQ(props_->packagesMeta.Packages.size(), 90u);
  auto exporters = db_->GetSensorExporterMeta(uid_);
  ASSERT_TRUE(exporters && *exporters);
  EXPECT_EQ((*exporters)->Keys(), std::vector<std::string>{"syslog"});
  ASSERT_NE(props_->exporterMeta, nullptr);

  auto icons = Icons();
  ASSERT_THAT(icons, SizeIs(1));
  EXPECT_EQ(icons[0].TenantID.value_or(""), "ALL");
  EXPECT_EQ(icons[0].CreatedBy, "SYSTEM");
  EXPECT_EQ(icons[0].Desc, R"({"content-type":"image/png","version":"1.2.0"})");
  EXPECT_THAT(db_->GetLogNames(), ::testing::IsSupersetOf({std::string("conn"), std::string("dns")}));
  auto desired = db_->GetSensorDesiredConfig(1);
  EXPECT_TRUE(desired) << "the desired state was computed: " << desired.error().Message();

  // The same answers again, every flag set as after a reconnect: the same
  // contents record nothing new and the current icon is not asked for.
  const int64_t rows = FileRows();
  const size_t asked = IconRequests();
  props_->SetAllMetadataNeeded();
  Digest(*fd);
  EXPECT_EQ(FileRows(), rows);
  EXPECT_EQ(IconRequests(), asked);
  EXPECT_THAT(Icons(), SizeIs(1));
}

TEST_P(DigestTest, WhenThePollMayApply) {
  struct Case {
    std::string name;
    std::optional<httpforwarder::HTTPResponse> updatingResp;
    bool updating, migrating, want;
  };
  const std::vector<Case> cases = {
      {"idle", Status(200), false, false, true},     {"updating", Status(200), true, false, false},
      {"no reply", std::nullopt, false, false, false}, {"refused", Status(500), false, false, false},
      {"migrating", Status(200), false, true, false},
  };
  for (const auto& c : cases) {
    fetchData fd;
    fd.updatingResp = c.updatingResp;
    fd.updating.Updating = c.updating;
    fd.migrating = c.migrating;
    props_->metadataNeeded = props_->packagesMetaNeeded = props_->exporterMetaNeeded = false;
    props_->reconcileMetadata = false;
    EXPECT_EQ(Digest(fd).okToApplyChanges, c.want) << c.name;
  }
}

TEST_P(DigestTest, ReconciliationOnlyWhileThePollMayApply) {
  auto fd = SchemaRead();
  props_->packagesMetaNeeded = props_->exporterMetaNeeded = false;
  props_->reconcileMetadata = true;
  fd.updating.Updating = true;
  EXPECT_FALSE(Digest(fd).okToApplyChanges);
  EXPECT_TRUE(props_->reconcileMetadata) << "an updating sensor is not reconciled";

  fd.updating.Updating = false;
  props_->metadataNeeded = true;
  EXPECT_TRUE(Digest(fd).okToApplyChanges);
  EXPECT_FALSE(props_->reconcileMetadata);

  // A schema that could not be stored keeps the reconciliation pending.
  props_->reconcileMetadata = true;
  props_->metadataNeeded = true;
  fd.metaErr = util::Error("boom");
  testing::LogCapture log;
  EXPECT_FALSE(Digest(fd).okToApplyChanges);
  EXPECT_TRUE(props_->reconcileMetadata);
  EXPECT_THAT(log.Matching("requires current sensor metadata"), SizeIs(1));
}

TEST_P(DigestTest, SchemaReadsThatStoreNothing) {
  for (const auto& [name, status, error] : std::vector<std::tuple<std::string, int, bool>>{
           {"500 without an error", 500, false}, {"an error", 200, true}}) {
    auto fd = SchemaRead(status);
    if (error) fd.metaErr = util::Error("empty configuration metadata");
    props_->metadataNeeded = true;
    props_->packagesMetaNeeded = props_->exporterMetaNeeded = false;
    Digest(fd);
    EXPECT_TRUE(props_->metadataNeeded) << name;
    EXPECT_FALSE(db_->GetRawSensorMetadata(uid_)) << name;
    EXPECT_FALSE(db_->GetSensorMetadata(uid_)) << name;
  }
}

TEST_P(DigestTest, StoredSchemaSyncsExceptionsWithAnAuditRecord) {
  security::audit::Config ac;
  ac.DirectoryPath = (dir_ / "audit").string();
  auto logger = security::audit::Logger::NewLogger(ac);
  ASSERT_TRUE(logger) << logger.error().Message();
  security::audit::SetSharedAuditLogger(*logger);
  db_->Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
  db_->Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
  db_->Exec("UPDATE Sensor SET GroupID = 1 WHERE ID = 1");
  db_->Exec("INSERT INTO SensorPkgExceptions (ParentID, Key, Value) VALUES (1, 'vantrel:zorpapcap', 1)");

  auto fd = SchemaRead();
  props_->packagesMetaNeeded = props_->exporterMetaNeeded = false;
  Digest(fd);
  security::audit::SetSharedAuditLogger(nullptr);
  EXPECT_FALSE(props_->metadataNeeded);
  auto exceptions = db_->GetSensorExceptionsBySensorID(1);
  ASSERT_TRUE(exceptions) << exceptions.error().Message();
  EXPECT_NE(exceptions->Find("bro.pkgs.vantrel.zorpapcap.loaded"), nullptr);
  auto records = security::audit::testsupport::ReadRecords(dir_ / "audit" / "audit_log.json");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].AsObject("audit_event").AsString("user"), "TAVRIND");
  EXPECT_THAT(vxjson::MustEncode(records[0]), HasSubstr("sync config and package exceptions"));
}

TEST_P(DigestTest, ExporterTypesWithoutElementsAndUnsupportedOnes) {
  testing::LogCapture log;
  auto fd = ExporterRead(R"({"bare":{"deployment":{},"description":"","icons":{},"name":"Bare","type":"bare",)"
                         R"("version":"1.0.0","elements":[]},)" +
                         OneType("1.0.0", "{}").substr(1));
  Digest(fd);
  EXPECT_FALSE(props_->exporterMetaNeeded);
  ASSERT_NE(props_->exporterMeta, nullptr);
  EXPECT_EQ(props_->exporterMeta->Keys(), std::vector<std::string>{"syslog"});
  EXPECT_THAT(log.Matching("supports exporter metadata types [syslog]"), SizeIs(1));
  ASSERT_TRUE(db_->GetSensorExporterMeta(uid_).value());

  auto gone = ExporterRead("{}", 404);
  Digest(gone);
  EXPECT_FALSE(props_->exporterMetaNeeded);
  EXPECT_EQ(props_->exporterMeta, nullptr);
  EXPECT_EQ(db_->GetSensorExporterMeta(uid_).value(), nullptr) << "a 404 clears the stored types";
  EXPECT_THAT(log.Matching("does not support exporter metadata"), SizeIs(1));

  auto failed = ExporterRead("{}", 503);
  Digest(failed);
  EXPECT_TRUE(props_->exporterMetaNeeded) << "asked again on the next poll";
}

TEST_P(DigestTest, IconsReplacedWhenOlderAndNeverStoredUnchecked) {
  Script("GET", "/api/exporter/types/syslog/icon", {Image("image/svg+xml", "<svg/>")});
  auto v1 = ExporterRead(OneType("1.0.0"));
  Digest(v1);
  auto first = Icons();
  ASSERT_THAT(first, SizeIs(1));
  EXPECT_EQ(Requests().back().query, "type=logo");

  // An equal version is current: not asked for.
  auto again = ExporterRead(OneType("1.0.0"));
  Digest(again);
  EXPECT_EQ(IconRequests(), 1u);

  // A newer exporter type replaces the icon and deletes the old file.
  Script("GET", "/api/exporter/types/syslog/icon", {Image("image/png", "png-bytes")});
  auto v2 = ExporterRead(OneType("1.1.0"));
  Digest(v2);
  auto second = Icons();
  ASSERT_THAT(second, SizeIs(1));
  EXPECT_NE(second[0].ID, first[0].ID);
  EXPECT_EQ(second[0].Desc, R"({"content-type":"image/png","version":"1.1.0"})");

  // Replies that are no image of at most 1 MiB are not stored, with the
  // warning, and the next icon (of the type "zz") is tried.
  struct Refusal {
    std::string name;
    Reply reply;
  };
  const std::vector<Refusal> refusals = {
      {"204", Reply::JSON(204, "")},
      {"html", Image("text/html", "<script>alert(1)</script>")},
      {"no type", Image("", "bytes")},
      {"too large", Image("image/png", std::string(kMaxExporterIconBytes + 1, 'x'))},
  };
  for (const auto& r : refusals) {
    Script("GET", "/api/exporter/types/syslog/icon", {r.reply});
    Script("GET", "/api/exporter/types/zz/icon", {Image("image/png", "fine")});
    testing::LogCapture log;
    const std::string syslog = OneType("2.0.0"), zz = OneType("2.0.0", R"({"logo":"logo.png"})", "zz");
    auto v3 = ExporterRead(syslog.substr(0, syslog.size() - 1) + "," + zz.substr(1));
    Digest(v3);
    EXPECT_THAT(Icons("zz/logo"), SizeIs(1)) << r.name;
    EXPECT_THAT(log.Matching("Failed to get exporter syslog icon logo from sensor"), SizeIs(1)) << r.name;
    ASSERT_THAT(Icons(), SizeIs(1)) << r.name;
    EXPECT_EQ(Icons()[0].ID, second[0].ID) << r.name << ": the stored icon stays";
  }
}

TEST_P(DigestTest, LogNames) {
  fetchData none;
  props_->metadataNeeded = props_->packagesMetaNeeded = props_->exporterMetaNeeded = false;
  const auto before = db_->GetLogNames();
  Digest(none);
  EXPECT_EQ(db_->GetLogNames(), before);
  fetchData some;
  some.broLogs = {metadata::BroLog{"network", "", "weird_custom_log", "", ""}};
  Digest(some);
  EXPECT_THAT(db_->GetLogNames(), Contains("weird_custom_log"));
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::digest_tests
