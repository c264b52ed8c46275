// The packet-capture routes: the access check and the storage check on the
// in-process API server; the download's parameters, its refusals and a
// whole capture from the S3 stand-in through the sensor-data seam.
#include "sensorapi/app/zpcap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "domain/errors.h"
#include "lib/filemgr/filemgr.h"
#include "lib/sql/sql.h"
#include "lib/util/base64.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "testing/capturefixture/capturefixture.h"

namespace tavrin::sensorapi::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::APIServer;
using testsupport::ErrorBody;
using webctx::testsupport::MemoryContext;
namespace os = zpcapkit::objectstore;
namespace cf = testing::capturefixture;
namespace adapter = zpcapkit::adapter;

// Sensors and their desired configurations, as the database would answer.
class Sensors final : public zpcapDBGetter, public domain::FileFetcher {
 public:
  std::map<std::string, vxjson::JSONObject> configs;  // by uid; the id is the position
  std::optional<util::Error> failure;                 // every sensor read fails with it
  std::set<std::string> unreported;                   // registered, never connected: no metadata yet
  // Uids in the order they were looked up, including lookups that failed. Tests use it to see
  // which sensor was read, or that none was.
  std::vector<std::string> asked;

  util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t) override {
    return util::Fail("no files");
  }
  util::Result<domain::ZPCAPConfig> GetZPCAPConfigFromSensorConfig(const vxjson::JSONObject& config,
                                                                   domain::FileFetcher&) override {
    // Passes itself as the fetcher, as zpcapFetcher does, so a configuration that needs a file
    // gets the "no files" error.
    return domain::GetZPCAPConfigFromSensorConfig(config, *this);
  }
  util::Result<domain::SensorCatalogItem> GetSensorByUID(const std::string& uid) override {
    asked.push_back(uid);
    if (failure) return util::Fail(*failure);
    // Ids count from 1 in the map's sorted order: "new", "off" and "s1" are 1, 2 and 3. Adding
    // "local" moves them all up by one, so an id holds only while configs stays unchanged.
    int64_t id = 1;
    for (const auto& [k, v] : configs) {
      if (k == uid) {
        domain::SensorCatalogItem s;
        s.ID = id;
        s.UID = uid;
        return s;
      }
      ++id;
    }
    return util::Fail(sql::ErrNoRows);
  }
  util::Result<vxjson::JSONObject> GetSensorDesiredConfig(int64_t id) override {
    // The loop below counts id down, so the original is kept for the error text.
    const int64_t asked_id = id;
    // Walks the map in the same order as GetSensorByUID: id 3 drops to 2, 1 and then 0 at the
    // third entry. An id of 0 or less never reaches 0 here and ends in "no such id".
    for (const auto& [k, v] : configs)
      if (--id == 0) {
        // Wrapping with %w keeps the error recognizable as ErrNoMetadata, which downloadZPCAP
        // needs to answer 409 instead of 500.
        if (unreported.contains(k)) return util::Fail(util::Errorf("%w: %v", domain::ErrNoMetadata, asked_id));
        return v;
      }
    return util::Fail("no such id");
  }
};

// What the retrieval was asked, answered 204.
class Recorder final : public directRetriever {
 public:
  // Stays empty until Retrieve is called. Tests reset it before each case, so a request left from
  // an earlier one cannot pass for a new one.
  std::optional<adapter::Request> got;
  adapter::RetrieveResult Retrieve(webctx::Context& c, const adapter::Request& req) override {
    // Keeps a copy, because the request is a local of downloadZPCAP and is gone by the time the
    // test looks at it.
    got = req;
    (void)c.NoContent(204);
    // A result without an error, so downloadZPCAP logs no failure.
    return {};
  }
};

// The bucket "b" and the path "caps" are expected again in the request checks and in the object
// paths the tests write.
vxjson::JSONObject S3Config(const cf::StoreService& service, bool enabled = true) {
  return cf::S3SensorConfig(service, "b", "caps", enabled);
}

// Three sensors cover the outcomes of the configuration lookup: "s1" has a usable S3 store, "off"
// has its capture disabled, and "new" is registered but has never reported.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<cf::StoreService>("s3", tmp.path());
    sensors.configs["s1"] = S3Config(*service);
    sensors.configs["off"] = S3Config(*service, false);
    sensors.configs["new"] = vxjson::JSONObject::New();
    sensors.unreported.insert("new");
  }
  std::unique_ptr<MemoryContext> Get(const std::string& query, const std::string& uid = "s1") {
    auto c = std::make_unique<MemoryContext>("GET", "/tavrin/v1/sensor/" + uid + "/zpcap" + query);
    // No router runs here, so the path parameter has to be set by hand; the URL alone would not
    // supply it.
    c->SetParam("uid", uid);
    return c;
  }

  // Declared before the service, so the directory exists when the store is created in it and is
  // removed only after the store is gone.
  testing::TempDir tmp;
  std::unique_ptr<cf::StoreService> service;
  Sensors sensors;
  Recorder rec;
};

// Checks how the query and the stored configuration end up in the kit's request. Limits of 0, -5
// and "abc" must all leave Limit unset, while 100 is kept. The bounds with half a second lose the
// fraction in their keys, and being equal they are not refused.
TEST_F(Download, ParametersBecomeTheRequest) {
  struct Case {
    std::string query;
    std::string uid, start, end;
    std::optional<int64_t> limit;
  } cases[] = {
      {"?uid=C1&tid=T9", "T9", "", "", std::nullopt},
      {"?uid=C1&tid=", "C1", "", "", std::nullopt},
      {"?uid=C1&limit=0", "C1", "", "", std::nullopt},
      {"?uid=C1&limit=-5", "C1", "", "", std::nullopt},
      {"?uid=C1&limit=abc", "C1", "", "", std::nullopt},
      {"?uid=C1&limit=100", "C1", "", "", 100},
      {"?startTime=2024-05-01T10:00:00Z&endTime=2024-05-01T11:00:00Z", "", "20240501100000", "20240501110000",
       std::nullopt},
      // The index's keys are UTC: noon at +02:00 is 10:00.
      {"?startTime=2024-05-01T12:00:00%2B02:00", "", "20240501100000", "", std::nullopt},
      // Empty, and the zero time, are no bound; equal bounds are one.
      {"?startTime=&endTime=1970-01-01T00:00:00Z&uid=C1", "C1", "", "", std::nullopt},
      {"?startTime=2024-05-01T10:00:00.5Z&endTime=2024-05-01T10:00:00.5Z", "", "20240501100000", "20240501100000",
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto c = Get(k.query);
    // Without the reset, a case that never reached the retrieval would be judged by the request of
    // the case before it.
    rec.got.reset();
    ASSERT_TRUE(downloadZPCAP(*c, sensors, rec, false));
    ASSERT_TRUE(rec.got);
    EXPECT_EQ(rec.got->Uid, k.uid);
    EXPECT_EQ(rec.got->Start, k.start);
    EXPECT_EQ(rec.got->End, k.end);
    EXPECT_EQ(rec.got->Limit, k.limit);
    EXPECT_EQ(rec.got->Provider, "s3");
    EXPECT_EQ(rec.got->Path, "caps");
    EXPECT_EQ(rec.got->Bucket, "b");
    EXPECT_EQ(rec.got->Region, "eu-west-1");
    // The download sets no session, so the field must stay empty even for S3.
    EXPECT_TRUE(rec.got->Session.empty());
  }
}

// Each refusal depends on the sensor, not on the query, and has to be answered before the
// retriever is called. The cases separate a missing sensor (404), a failing database (500), a
// disabled capture (400) and a sensor that never connected (409).
TEST_F(Download, RefusalsBeforeTheRetrieval) {
  struct Case {
    std::string name, uid;
    std::optional<util::Error> failure;
    int status;
    std::string body;
  } cases[] = {
      {"unknown sensor", "nobody", std::nullopt, 404, ErrorBody("sensor not found")},
      {"database failure", "s1", util::Error("disk I/O error"), 500,
       ErrorBody("An error occurred. Check the application logs for details.")},
      {"capture off", "off", std::nullopt, 400, ErrorBody("unable to get zpcap config: zorpapcap is not enabled")},
      {"never connected", "new", std::nullopt, 409,
       ErrorBody("sensor \"new\" has not reported to the server yet; its packet capture storage is not known until "
                 "it connects")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Assigned for every case, so the database failure of one does not carry over to the next.
    sensors.failure = k.failure;
    auto c = Get("?uid=C1", k.uid);
    rec.got.reset();
    // A refusal is a written reply, not a failed status, so the call itself must succeed; the
    // outcome is read from the context below.
    ASSERT_TRUE(downloadZPCAP(*c, sensors, rec, false));
    EXPECT_FALSE(rec.got);
    EXPECT_EQ(c->ResponseStatus(), k.status);
    EXPECT_EQ(c->Body(), k.body);
  }
}

// A bound that does not read as an RFC 3339 time is refused, naming it,
// before the sensor is looked up: dropped, it would make the download one
// of the whole capture. So is a start after the end.
TEST_F(Download, TimeBoundsThatDoNotReadAreRefused) {
  // The hint that follows each parse error. The case where start and end are in the wrong order
  // does not carry it, since both of its times are readable.
  const std::string forms = "; want a time such as 2024-05-01T10:00:00Z or 2024-05-01T12:00:00+02:00";
  // The year 0001 has the right form but lies out of range, so its message differs from the syntax
  // errors. In the last case 12:00 at +02:00 is 10:00Z, before the start of 11:00Z, although its
  // clock reading looks later; the reply quotes both times as they were sent.
  struct Case {
    std::string query, message;
  } cases[] = {
      {"?startTime=yesterday&endTime=2024-05-01T11:00:00Z",
       R"(invalid startTime: parsing time "yesterday" as RFC 3339: invalid syntax)" + forms},
      {"?uid=C1&startTime=2024-05-01T10:00:00",
       R"(invalid startTime: parsing time "2024-05-01T10:00:00" as RFC 3339: invalid syntax)" + forms},
      {"?startTime=2024-05-01T10:00:00Z&endTime=2024-05-01",
       R"(invalid endTime: parsing time "2024-05-01" as RFC 3339: invalid syntax)" + forms},
      {"?startTime=0001-01-01T00:00:00Z",
       R"(invalid startTime: parsing time "0001-01-01T00:00:00Z": year out of range)" + forms},
      // An unencoded "+" of the offset, decoded as a blank.
      {"?endTime=2024-05-01T12:00:00+02:00",
       R"(invalid endTime: parsing time "2024-05-01T12:00:00 02:00" as RFC 3339: invalid syntax)" + forms +
           R"( (a "+" in the query must be sent as "%2B"))"},
      {"?startTime=2024-05-01T11:00:00Z&endTime=2024-05-01T12:00:00%2B02:00",
       "startTime 2024-05-01T11:00:00Z is after endTime 2024-05-01T12:00:00+02:00"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto c = Get(k.query);
    rec.got.reset();
    // The list grows with every lookup, so it is emptied here for the check below to speak of this
    // case alone.
    sensors.asked.clear();
    ASSERT_TRUE(downloadZPCAP(*c, sensors, rec, false));
    EXPECT_FALSE(rec.got);
    // No lookup at all: both bounds are judged before the database is touched.
    EXPECT_TRUE(sensors.asked.empty());
    EXPECT_EQ(c->ResponseStatus(), 400);
    EXPECT_EQ(c->Body(), ErrorBody(k.message));
  }
}

// The path still says "s1", so the single entry "local" shows that the flag overrides the path's
// sensor.
TEST_F(Download, SingleSensorModeReadsTheLocalSensor) {
  sensors.configs["local"] = S3Config(*service);
  auto c = Get("?uid=C1", "s1");
  ASSERT_TRUE(downloadZPCAP(*c, sensors, rec, true));
  EXPECT_EQ(sensors.asked, std::vector<std::string>{"local"});
  EXPECT_TRUE(rec.got);
}

TEST_F(Download, ACaptureFromTheStore) {
  cf::RetrievalSeams seams(*service);
  auto store = service->Store("b");
  ASSERT_TRUE(store);
  auto w = cf::WriteDay(*store, tmp / "w", "caps/2024-05-01",
                        {{"C1", "seg1", cf::Packets(8, 1), cf::Codec::kZstd},
                         {"C2", "seg1", cf::Packets(2, 2), cf::Codec::kDeflate},
                         {"C1", "seg2", cf::Packets(5, 3), cf::Codec::kDeflate}});
  ASSERT_TRUE(w) << w.error().Message();
  zpcapAdapter real;
  auto c = Get("?uid=C1");
  ASSERT_TRUE(downloadZPCAP(*c, sensors, real, false));
  EXPECT_EQ(c->ResponseStatus(), 200);
  // Only the start of the file name is fixed by the request, so the part after "uid_C1-" is left
  // open.
  EXPECT_THAT(std::string(c->SentHeaders().Get("Content-Disposition").value_or("")),
              StartsWith("attachment; filename=uid_C1-"));
  auto packets = cf::ReadPcap(c->Body());
  ASSERT_TRUE(packets) << packets.error().Message();
  // The results of WriteDay follow the order of the segments given, so 0 and 2 are the ones of C1.
  auto want = (*w)[0].pcap;
  auto more = cf::ReadPcap((*w)[2].pcap);
  auto first = cf::ReadPcap(want);
  ASSERT_TRUE(first && more);
  // Packets are compared rather than bytes, because the reply is one pcap file while each segment
  // is a pcap of its own. The order counts: seg1 comes before seg2.
  first->insert(first->end(), more->begin(), more->end());
  EXPECT_EQ(*packets, *first);

  // With neither a connection nor a time range the retrieval itself refuses. The plain text,
  // unlike the JSON errors elsewhere, shows that the route adds nothing to the kit's reply.
  auto none = Get("");
  ASSERT_TRUE(downloadZPCAP(*none, sensors, real, false));
  EXPECT_EQ(none->ResponseStatus(), 400);
  EXPECT_EQ(none->Body(), "uid or range required\n");
}

// The handler's access check on the API server: its refusals pass through.
TEST(ZPCAPRoutes, TheAccessCheckComesFirst) {
  APIServer s;
  // The sensor is inserted straight into the table without metadata, which is what leads to the
  // 409 further down.
  ASSERT_TRUE(s.DB().DB().ExecRC("INSERT INTO Sensor (ID, UID) VALUES (1, 's1')"));
  ASSERT_TRUE(s.DB().DB().ExecRC(
      "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', 'org1')"));
  // This token has the same actions as the owner's below and differs in its tenant, so the 403
  // comes from the tenant check.
  const std::string other = s.Mint({.actions = "list_sensors,list_files", .tenant = "org2"});
  auto r = s.Do("GET", "/sensor/s1/zpcap?uid=C1", other);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, ErrorBody("Sensor s1 is not accessible."));
  // The text is the access check's own; downloadZPCAP would have answered "sensor not found", so
  // the request was stopped before it.
  r = s.Do("GET", "/sensor/nobody/zpcap?uid=C1", other);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, ErrorBody("sensor nobody isn't found"));
  const std::string mine = s.Mint({.actions = "list_sensors,list_files", .tenant = "org1", .user = "own"});
  r = s.Do("GET", "/sensor/s1/zpcap?uid=C1", mine);
  // Past the check: this sensor never reported its metadata, and is
  // answered so, not with a bare server error.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, ErrorBody("sensor \"s1\" has not reported to the server yet; its packet capture storage is not "
                              "known until it connects"));
  // The right tenant without the needed actions is refused as well.
  const std::string none = s.Mint({.actions = "list_tags", .tenant = "org1", .user = "tags"});
  EXPECT_EQ(s.Do("GET", "/sensor/s1/zpcap?uid=C1", none).status, 403);
}

// The whole route over HTTP: the sensor's stored metadata and desired
// configuration name the S3 stand-in, the capture comes back as one pcap.
TEST(ZPCAPRoutes, ADownloadFromTheStoredConfiguration) {
  testing::TempDir tmp;
  cf::StoreService service(std::string("s3"), tmp.path());
  cf::RetrievalSeams seams(service);
  auto store = service.Store("b");
  ASSERT_TRUE(store);
  auto w = cf::WriteDay(*store, tmp / "w", "caps/2024-05-01",
                        {{"C1", "seg1", cf::Packets(6, 1), cf::Codec::kZstd},
                         {"C1", "seg2", cf::Packets(4, 2), cf::Codec::kDeflate}});
  ASSERT_TRUE(w) << w.error().Message();

  APIServer s;
  ASSERT_TRUE(s.DB().DB().ExecRC("INSERT INTO Sensor (ID, UID) VALUES (1, 's1')"));
  ASSERT_TRUE(s.DB().DB().ExecRC(
      "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', 'org1')"));
  const vxjson::JSONObject config = S3Config(service);
  // The metadata is stored as a file first, and the sensor is then given the content that the save
  // returned. A sensor without metadata would get the 409 of the test above instead of its
  // capture.
  fileapi::StringReader meta(cf::SensorMetadataFor(config));
  auto saved = filemgr::SaveFileIfNotExist(s.DB().Config().FileContentPath, meta);
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_TRUE(s.DB().UpdateSensorMetadata("s1", saved->content));
  ASSERT_TRUE(s.DB().ReplaceDesiredConfig("s1", config));

  const std::string t = s.Mint({.actions = "list_sensors,list_files", .tenant = "org1"});
  auto r = s.Do("GET", "/sensor/s1/zpcap?uid=C1", t);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/vnd.tcpdump.pcap");
  auto got = cf::ReadPcap(r.body);
  ASSERT_TRUE(got) << got.error().Message();
  // Both segments belong to C1, so the expected packets are those of seg1 followed by those of
  // seg2.
  auto want = cf::ReadPcap((*w)[0].pcap).value();
  auto more = cf::ReadPcap((*w)[1].pcap).value();
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(*got, want);
  // A connection that is not in the store gets the kit's plain-text 404, which the route passes on
  // unchanged.
  auto none = s.Do("GET", "/sensor/s1/zpcap?uid=Cnone", t);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "file not found\n");
}

TEST(ZPCAPRoutes, StorageCheck) {
  testing::TempDir tmp;
  cf::StoreService s3(std::string("s3"), tmp / "s3");
  cf::StoreService azure(std::string("azure"), tmp / "az");
  cf::RetrievalSeams seams(s3);
  // The Azure checks trust both CAs through one file.
  const auto both = tmp.Write("ca.pem", testing::ReadFile(s3.peer().ca_file()) + testing::ReadFile(azure.peer().ca_file()));
  adapter::seams().newObjectStore = [ca = both.string()](std::string_view provider, const std::vector<os::Option>& o) {
    auto all = o;
    all.push_back(os::WithCAFile(ca));
    all.push_back(os::WithAllowLoopback(true));
    return os::New(provider, all);
  };
  APIServer api;
  const std::string t = api.Mint({.actions = "edit_sensors", .tenant = "org1"});
  const auto s = s3.ClientSettings();
  const auto a = azure.ClientSettings();
  // The provider is in upper case on purpose, as the route has to lower it. %q writes each value
  // with its quotes, which is why the template has none around them.
  const std::string s3body = util::Sprintf(
      R"({"provider":"S3","endpoint":%q,"path":"caps","bucket":"b","region":%q,"key":%q,"secret":%q,"session":""})",
      s.endpoint, s.region, s.key, s.secret);
  const std::string azbody = util::Sprintf(
      R"({"provider":"azure","endpoint":%q,"path":"caps","container":"b","accountName":%q,"accountKey":%q})",
      a.endpoint, a.account_name, a.key);
  // Endpoint, container and account are the same as in the good request, so only the key can make
  // the check fail.
  const std::string wrongaz = util::Sprintf(
      R"({"provider":"azure","endpoint":%q,"path":"caps","container":"b","accountName":%q,"accountKey":"d3Jvbmc="})",
      a.endpoint, a.account_name);
  // The GCS document decodes from Base64 and is valid JSON, but its type is not a service
  // account's. It is therefore refused with the validation's own text, before a connection is
  // tried.
  struct Case {
    std::string name, body;
    int status;
    std::string reply;
  } cases[] = {
      {"s3 in upper case", s3body, 200, ""},
      {"azure", azbody, 200, ""},
      {"azure wrong key", wrongaz, 400, ErrorBody("Could not verify connection with Azure")},
      {"local", R"({"provider":"local"})", 400, ErrorBody("invalid provider")},
      {"not JSON", "{", 400, ErrorBody("invalid JSON body")},
      {"gcs document", util::Sprintf(R"({"provider":"gcs","bucket":"b","credentialsJson":%q})",
                                     util::Base64Encode(R"({"type":"user"})")),
       400, ErrorBody("validating GCS storage: credentials JSON is not a valid service account")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = api.Do("POST", "/zorpapcap/validate-storage", t, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.body, k.reply);
  }
  // The records keep the request without its credentials.
  int seen = 0;
  // Each record is searched as encoded text, so a credential would be found in whatever member it
  // stood. The GCS document is looked for in Base64, the form in which it was sent.
  for (const auto& rec : api.AuditRecords()) {
    auto text = vxjson::Encode(vxjson::JSONValue(rec)).value_or("");
    // Records of other requests are skipped and do not count as seen.
    if (text.find("validate-storage") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(text.find(s.secret), std::string::npos) << text;
    EXPECT_EQ(text.find(a.key), std::string::npos) << text;
    EXPECT_EQ(text.find(util::Base64Encode(R"({"type":"user"})")), std::string::npos) << text;
  }
  // Without a matching record the loop above would check nothing and still pass.
  EXPECT_GE(seen, 1);
  // The absence of the secrets could also mean that the body was not recorded at all; finding the
  // mask shows that it was kept with its values replaced.
  bool redacted = false;
  for (const auto& rec : api.AuditRecords())
    redacted = redacted || vxjson::Encode(vxjson::JSONValue(rec)).value_or("").find("**REDACTED**") != std::string::npos;
  EXPECT_TRUE(redacted);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
