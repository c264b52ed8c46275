// The handler kinds with endpoints of their own shape (service resource
// files, the YARA rule set, the Suricata rule set and tenant rule files,
// the Suricata configuration files and their combined upload) through both
// real drivers against the simulated sensors, on a real sensor database and
// content store; the Suricata restart waits on a clock the test moves.
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fileapi/hash.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/util/base64.h"
#include "sensorapi/configuration/filepush.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"
#include "sensorapi/configuration/virtualprops.h"
#include "testing/archives.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration::kind_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::sensorsim::Reply;
using testsupport::Kind;
using testsupport::KindName;

// Gives a test a hash of bytes it has not stored, so that a lookup by hash finds no file.
std::string Sha(const std::string& bytes) {
  fileapi::StringReader r(bytes);
  return *fileapi::HexSHA256(&r);
}

// Success gives an empty string, so comparing this with an expected message also fails when the
// call unexpectedly succeeded.
std::string ErrText(const FileCallResult& r) { return r.error ? r.error->Message() : ""; }

// The content of the one file part of a multipart body.
std::string PartContent(const std::string& body) {
  // The first blank line ends the part's headers and the last CRLF followed by two dashes opens
  // the closing boundary, so the content itself may hold either sequence. With
  // "H\r\n\r\nabc\r\n--B--" head is 1 and tail is 8, which leaves the 3 bytes from offset 5,
  // "abc". A body of several parts would come back with the later parts still in it.
  const auto head = body.find("\r\n\r\n");
  const auto tail = body.rfind("\r\n--");
  // Without the last condition a body that closes right after its headers would make the unsigned
  // length wrap around, and substr would return the boundary as content.
  if (head == std::string::npos || tail == std::string::npos || tail < head + 4) return "";
  return body.substr(head + 4, tail - head - 4);
}

// Each test takes a handler by its property key, scripts the replies of an endpoint, calls the
// handler directly or through PushFiles and ProcessFiles, and then checks the result together with
// the requests the simulated sensor saw.
class FileKindTest : public testsupport::SensorLinkTest {
 protected:
  void SetUp() override {
    SensorLinkTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so without this check the lines
    // below would use a driver that may not have been set up.
    if (HasFatalFailure()) return;
    uid_ = driver_->RemoteIdentity();
    // Handlers take the time for their restart waits from the connection properties. With the fake
    // clock there, a wait ends when the test moves the time and not after real seconds.
    props_->clock = clock_;
  }
  // The check does not stop the caller, because a function that returns a value cannot use a fatal
  // assertion. After a failed lookup the null handler is still returned.
  VirtualPropPtr Handler(const std::string& key) {
    auto h = VirtualProps().Get(key);
    EXPECT_NE(h, nullptr) << key;
    return h;
  }
  // With a non-zero id, prepareToPushFile only reads the stored file's row and hands its name,
  // size and hash to the handler. Nothing is sent yet, and a later PushFile works from that
  // record. An id of 0 would select deletion instead and fail the assertion.
  void Prepare(const std::string& key, const domain::FileMgrFile& f) {
    ASSERT_TRUE(prepareToPushFile(nullptr, *props_, *Handler(key), key, *db_, f.ID).pushNeeded);
  }
  // Runs the call on its own thread and lets `sleeps` restart waits pass.
  void OverRestarts(int sleeps, const std::function<void()>& call) {
    // The call blocks in its restart wait, so it needs a thread of its own while this one moves
    // the clock.
    std::thread t(call);
    for (int i = 0; i < sleeps; ++i) {
      // Computed anew in each round from the moved clock: waits starting at 0, 5 and 10 seconds
      // have their deadlines at 5, 10 and 15.
      const auto deadline = clock_->Now() + std::chrono::seconds(5);
      // Moving the clock before the call has reached its wait would put the next deadline five
      // seconds later than expected, so the sleeper has to be there first.
      ASSERT_TRUE(clock_->WaitForSleeper(deadline)) << "wait " << i;
      clock_->Set(deadline);
    }
    // Callers read results that the lambda wrote through references, which is sound only once the
    // thread has ended.
    t.join();
  }
  // Joins each request into one string, such as "GET /api/suricata/rules/7?meta-only=1", so one
  // matcher can check method, path, query and order together. The question mark is left out when
  // the query is empty.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& s : Requests()) out.push_back(s.method + " " + s.path + (s.query.empty() ? "" : "?" + s.query));
    return out;
  }
  // The software driver serves the Suricata configuration files under its
  // own path and takes no query there.
  std::string SuricataConfigPath(const std::string& file) {
    return (Soft() ? "/api/suricata/config/" : "/api/upload/suricata/") + file;
  }

  std::string uid_;
  // Starts at midnight UTC on 1 January 2026, the same instant as the timestamps in the scripted
  // replies, so a parsed time can be compared with the clock as long as the test has not moved it.
  std::shared_ptr<timeapi::testsupport::FakeClock> clock_ = std::make_shared<timeapi::testsupport::FakeClock>(
      util::TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}));
};

// Every test of the fixture runs once for each driver, so an expectation that differs between the
// two has to branch on Soft().
INSTANTIATE_TEST_SUITE_P(Drivers, FileKindTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

// ---- resource files

TEST_P(FileKindTest, ResourceMetadataIsTheServicesCurrentFile) {
  // The file name in the key plays no part in this request: the query carries the service alone,
  // and the name in the result comes from the last segment of the reported location.
  auto h = Handler("resource-file-id.assets.any-name.csv");
  // This answer is what makes processFile look the reported hash up among the stored files before
  // it would try to fetch content.
  EXPECT_TRUE(h->LacksFetchFileSupport());
  struct Case {
    std::string name;
    Reply reply;
    bool file;
    std::string error;
  };
  // There are three outcomes to tell apart: metadata, a null pointer without an error when the
  // sensor holds no file (an empty checksum or a 404), and an error for other statuses such as
  // 500.
  const std::vector<Case> cases{
      {"a file",
       Reply::JSON(200, R"({"uploaded":"2026-01-01T00:00:00Z","size":5,"checksum":"c1","location":"/srv/r/assets.csv"})"),
       true, ""},
      {"uploaded 0", Reply::JSON(200, R"({"uploaded":0,"size":5,"checksum":"c1","location":"assets.csv"})"), true, ""},
      {"no checksum", Reply::JSON(200, R"({"uploaded":0,"size":0,"checksum":"","location":""})"), false, ""},
      {"404", Reply::JSON(404, "{}"), false, ""},
      {"500", Reply::JSON(500, "oops"), false,
       "bad response fetching assets resource metadata from " + uid_ + " 500: oops"},
  };
  fetchData fd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the count of one request below belongs to this case alone.
    api_->ClearRequests();
    Script("GET", "/api/resource", {c.reply});
    auto got = h->FetchFileMetadata(nullptr, *props_, fd, "resource-file-id.assets.any-name.csv");
    // One comparison covers both ways: an empty expectation demands success, and a text demands a
    // failure with exactly that message.
    EXPECT_EQ(got ? "" : got.error().Message(), c.error);
    auto seen = Requests();
    ASSERT_THAT(seen, SizeIs(1));
    EXPECT_EQ(seen[0].query, "service=assets");
    if (!got) continue;
    ASSERT_EQ(*got != nullptr, c.file);
    if (!c.file) continue;
    EXPECT_EQ((*got)->Name, "assets.csv");
    EXPECT_EQ((*got)->ContentHash, "c1");
    EXPECT_EQ((*got)->FileSize, 5);
    EXPECT_EQ((*got)->Attributes.AsString("service"), "assets");
    // An upload time of 0 means that no time is known, so the file is reported without a
    // deployment time and not as deployed in 1970.
    EXPECT_EQ((*got)->DeployedAt.has_value(), c.name == "a file");
  }
  // A kind that cannot fetch answers with null and no error. processFile treats a null here as a
  // failure, so for a file not yet known it has to settle the matter by hash before it gets this
  // far.
  auto content = h->FetchFileContent(nullptr, *props_, FileMetadata{});
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, nullptr);
}

TEST_P(FileKindTest, ResourceDeleteAndUpload) {
  auto h = Handler("resource-file-id.assets.assets.csv");
  // A 404 to a deletion counts as success, since the resource is gone either way. The 500 has to
  // surface as an error that carries the sensor's reply.
  Script("DELETE", "/api/resource", {Reply::JSON(404, "{}"), Reply::JSON(500, R"({"title":"locked"})")});
  EXPECT_TRUE(h->DeleteFile(nullptr, *props_, "resource-file-id.assets.assets.csv").ok());
  // Deleting needs only the service, so a key without a file name is good enough here, while
  // PushFile refuses the same key further down.
  auto failed = h->DeleteFile(nullptr, *props_, "resource-file-id.assets");
  EXPECT_EQ(ErrText(failed), "bad response deleting assets resource from " + uid_ + " 500: locked");
  ASSERT_TRUE(failed.reply);
  EXPECT_EQ(failed.reply->Title, "locked");
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].body, "{\"service\":\"assets\"}\n") << "only the service is sent";

  // These four pushes fail for different reasons: no key, a key without a file name, an empty
  // service between the two dots, and a well-formed key for which nothing has been prepared.
  EXPECT_EQ(ErrText(h->PushFile(nullptr, *props_, "")), "propName is required for resource file push");
  EXPECT_EQ(ErrText(h->PushFile(nullptr, *props_, "resource-file-id.assets")),
            "invalid resource property format, expected resource-file-id.{service}.{filename}: "
            "resource-file-id.assets");
  EXPECT_EQ(ErrText(h->PushFile(nullptr, *props_, "resource-file-id..x.csv")),
            "missing service name in resource property: resource-file-id..x.csv");
  EXPECT_EQ(ErrText(h->PushFile(nullptr, *props_, "resource-file-id.assets.assets.csv")),
            "no saved file upload info for resource-file-id.assets.assets.csv on " + uid_);

  // The stored name has a directory in front, while the upload is expected to name its part
  // "assets.csv" only.
  const auto f = AddFile("resource", "dir/assets.csv", "host,owner\n");
  Prepare("resource-file-id.assets.assets.csv", f);
  api_->ClearRequests();
  Script("PUT", "/api/resource", {Reply::JSON(200, "{}"), Reply::JSON(400, R"({"title":"bad csv"})")});
  EXPECT_TRUE(h->PushFile(nullptr, *props_, "resource-file-id.assets.assets.csv").ok());
  // The second push works from the same prepared entry, so a successful push of a resource does
  // not use the entry up.
  auto bad = h->PushFile(nullptr, *props_, "resource-file-id.assets.assets.csv");
  EXPECT_EQ(ErrText(bad), "bad response pushing assets resource to " + uid_ + ": 400");
  ASSERT_TRUE(bad.reply);
  EXPECT_EQ(bad.reply->Title, "bad csv");
  seen = Requests();
  ASSERT_THAT(seen, SizeIs(2));
  const std::string& body = seen[0].body;
  // The positions are kept so that the order of the parts can be checked too: file, then service,
  // then checksum. The checksum is the hash from the stored file's row.
  const auto file = body.find("name=\"file\"; filename=\"assets.csv\"");
  const auto service = body.find("name=\"service\"\r\n\r\nassets\r\n");
  const auto checksum = body.find("name=\"checksum\"\r\n\r\n" + f.Hash + "\r\n");
  ASSERT_NE(file, std::string::npos) << body;
  ASSERT_NE(service, std::string::npos) << body;
  ASSERT_NE(checksum, std::string::npos) << body;
  EXPECT_LT(file, service);
  EXPECT_LT(service, checksum);
  // The CRLF after the content belongs to the multipart framing, so the file's own final newline
  // has to stand in front of it.
  EXPECT_THAT(body, HasSubstr("Content-Type: application/octet-stream\r\n\r\nhost,owner\n\r\n"));
  const auto type = seen[0].headers.find("Content-Type");
  ASSERT_NE(type, seen[0].headers.end());
  EXPECT_THAT(type->second.at(0), HasSubstr("multipart/form-data; boundary="));
}

TEST_P(FileKindTest, AResourceFileOnTheSensorIsMatchedByItsHash) {
  const auto f = AddFile("resource", "assets.csv", "a,b\n");
  // The first member is the poll error and the second the metadata. Neither entry carries a
  // deployment time, so processFile fills in the current time for a row it begins.
  props_->Files["resource-file-id.assets.assets.csv"] = std::make_shared<FilePollData>(FilePollData{
      std::nullopt, std::make_shared<FileMetadata>(FileMetadata{.Name = "assets.csv", .ContentHash = f.Hash})});
  props_->Files["resource-file-id.other.x.csv"] = std::make_shared<FilePollData>(FilePollData{
      std::nullopt, std::make_shared<FileMetadata>(FileMetadata{.Name = "x.csv", .ContentHash = Sha("unknown")})});
  // The first key finds the stored file by its hash and gets a row. The second begins a row only
  // in memory, and as no file id is found, that row is not written.
  ASSERT_TRUE(ProcessFiles(nullptr, *props_, *db_));
  EXPECT_EQ(props_->LiveConfiguration.AsString("resource-file-id.assets.assets.csv"), std::to_string(f.ID));
  EXPECT_EQ(props_->LiveConfiguration.AsString("resource-file-id.other.x.csv"), "")
      << "no stored file of that hash: no row, no value";
  auto row = db_->GetSensorFileInfo("resource", "x.csv", uid_);
  // The lookup itself has to succeed and give an empty optional, which tells a missing row apart
  // from a database failure.
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  EXPECT_THAT(Requests(), IsEmpty()) << "the kind cannot fetch, nothing is asked";

  // The next poll finds both as they were: nothing to write, so no hold of
  // the store's write lock, which would keep every reader waiting.
  const uint64_t writes = db_->DataConsistencyMutex().WritesEnded();
  // For the first key the stored row already has a deployment time and a file of the same hash, so
  // nothing counts as changed. The second key begins a fresh row again and drops it, because it
  // has neither a file id nor a stored counterpart.
  ASSERT_TRUE(ProcessFiles(nullptr, *props_, *db_));
  EXPECT_EQ(db_->DataConsistencyMutex().WritesEnded(), writes);
  EXPECT_EQ(props_->LiveConfiguration.AsString("resource-file-id.assets.assets.csv"), std::to_string(f.ID));
  EXPECT_EQ(props_->LiveConfiguration.AsString("resource-file-id.other.x.csv"), "");
}

// ---- YARA

TEST_P(FileKindTest, YaraNeedsSupport) {
  // Support is checked before anything is sent. The push has no prepared file either, and still
  // reports the missing support, so that check also comes before the one for upload info. The
  // metadata call has wording of its own.
  auto h = Handler("yara-file-id");
  props_->SupportsYara = false;
  fetchData fd;
  const std::string none = "YARA is not supported by sensor " + uid_;
  EXPECT_EQ(h->FetchFileContent(nullptr, *props_, {}).error().Message(), none);
  EXPECT_EQ(h->FetchFileMetadata(nullptr, *props_, fd, "yara-file-id").error().Message(),
            "YARA is not available on sensor " + uid_);
  EXPECT_EQ(ErrText(h->DeleteFile(nullptr, *props_, "yara-file-id")), none);
  EXPECT_EQ(ErrText(h->PushFile(nullptr, *props_, "yara-file-id")), none);
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_P(FileKindTest, YaraRuleSet) {
  auto h = Handler("yara-file-id");
  props_->SupportsYara = true;
  fetchData fd;
  const std::string rules = "rule a { condition: true }\n";
  // Five calls follow for four replies: the last reply is served again, so the matching and the
  // mismatching content fetch see the same answer. The 422 and the 404 both mean that the sensor
  // has no rule set.
  Script("GET", "/api/yara/ruleset",
         {Reply::JSON(422, R"({"title":"no rules"})"), Reply::JSON(404, "{}"),
          Reply::JSON(200, R"({"name":"r.tgz","sha256":"h1","size":9})"),
          Reply::JSON(200, R"({"name":"r.tgz","sha256":"h1","size":9,"content":")" + util::Base64Encode(rules) + "\"}")});
  for (int i = 0; i < 2; ++i) {
    auto none = h->FetchFileMetadata(nullptr, *props_, fd, "yara-file-id");
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(*none, nullptr);
  }
  auto meta = h->FetchFileMetadata(nullptr, *props_, fd, "yara-file-id");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Name, "r.tgz");
  EXPECT_EQ((*meta)->ContentHash, "h1");
  EXPECT_FALSE((*meta)->DeployedAt);
  // The metadata request asks for a reply without the content, which only the content fetch needs.
  EXPECT_EQ(Requests().back().query, "meta-only=1");
  // The wanted hash is compared with the one the sensor reports, not with a digest of the bytes:
  // "h1" is no digest of these rules and still passes.
  auto content = h->FetchFileContent(nullptr, *props_, FileMetadata{.ContentHash = "h1"});
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(*fileapi::ReadAll(**content), rules);
  // A rule set that was replaced between the metadata and the content request shows up like this,
  // as an error and not as content under the wrong hash.
  auto mismatch = h->FetchFileContent(nullptr, *props_, FileMetadata{.ContentHash = "h2"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "hash mismatch (h1 != h2) fetching yara content from " + uid_ + ": 200");

  api_->ClearRequests();
  // Deletion has a path of its own, ending in "rules" and not in "ruleset".
  Script("DELETE", "/api/yara/rules", {Reply::JSON(404, "{}"), Reply::JSON(500, R"({"message":"engine busy"})")});
  EXPECT_TRUE(h->DeleteFile(nullptr, *props_, "yara-file-id").ok());
  auto busy = h->DeleteFile(nullptr, *props_, "yara-file-id");
  EXPECT_THAT(ErrText(busy), HasSubstr("bad response deleting yara from sensor " + uid_ + " encountered: status=500"));
  ASSERT_TRUE(busy.reply);
  // The title is taken from "message" here, from "error" in the upload test and from "title" in
  // other replies, so all three spellings have to reach the caller.
  EXPECT_EQ(busy.reply->Title, "engine busy");
  EXPECT_THAT(Paths(), ElementsAre("DELETE /api/yara/rules", "DELETE /api/yara/rules"));
}

TEST_P(FileKindTest, YaraUploads) {
  auto h = Handler("yara-file-id");
  props_->SupportsYara = true;
  const auto f = AddFile("yara", "yara-rules.tgz", "tgz bytes");
  Prepare("yara-file-id", f);
  // A 404 is a failure for this upload, although it counts as done for a deletion and for the
  // Suricata rule set upload.
  Script("POST", "/api/yara/ruleset",
         {Reply::JSON(404, "{}"), Reply::JSON(400, R"({"error":"line 3: syntax error"})"),
          Reply::JSON(200, R"({"ruleset-sha256":"x","install-time":"2026-01-01T00:00:00Z"})")});
  testing::LogCapture log;
  // The key passed to this handler's push does not select the file: "ignored", an empty string and
  // the real key all reach the one prepared upload.
  auto missing = h->PushFile(nullptr, *props_, "ignored");
  EXPECT_THAT(ErrText(missing), HasSubstr("unexpected response pushing yara content to " + uid_ + ": status=404"));
  auto refused = h->PushFile(nullptr, *props_, "");
  EXPECT_THAT(ErrText(refused), HasSubstr("bad response pushing yara content to " + uid_ + ": status=400"));
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(refused.reply->Title, "line 3: syntax error");
  // Both failed pushes are logged under the stored file's name, and the successful one below adds
  // no such line.
  EXPECT_THAT(log.Matching("virtual prop was unable to push file \"yara-rules.tgz\""), SizeIs(2));
  EXPECT_TRUE(h->PushFile(nullptr, *props_, "yara-file-id").ok());
  EXPECT_THAT(props_->PendingFileUploads, SizeIs(1)) << "the entry stays";
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(3));
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].path, "/api/yara/ruleset");
  EXPECT_THAT(seen[2].body, HasSubstr("name=\"file\"; filename=\"yara-rules.tgz\""));
  EXPECT_THAT(seen[2].body, HasSubstr("tgz bytes"));
}

// ---- the Suricata rule set and tenant rule files

TEST_P(FileKindTest, TenantRuleFilesAddressTheirTenant) {
  auto h = Handler("suricata-tenant-rules-file-id.7");
  EXPECT_EQ(h->StoreName(), "suricata");
  // One handler serves the whole family, so its name holds a wildcard, and the tenant is read from
  // the key given to each call.
  EXPECT_EQ(h->Name(), "suricata-tenant-rules-file-id.*");
  const auto f = AddFile("suricata", "tenant-7.rules", "alert ip any any -> any any (sid:1;)\n");
  Script("GET", "/api/suricata/rules/7", {Reply::JSON(404, "{}")});
  Script("PUT", "/api/suricata/rules/7", {Reply::JSON(200, "{}")});
  Script("DELETE", "/api/suricata/rules/7", {Reply::JSON(200, "{}")});
  fetchData fd;
  auto none = h->FetchFileMetadata(nullptr, *props_, fd, "suricata-tenant-rules-file-id.7");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  Prepare("suricata-tenant-rules-file-id.7", f);
  EXPECT_TRUE(h->PushFile(nullptr, *props_, "suricata-tenant-rules-file-id.7").ok());
  EXPECT_TRUE(h->DeleteFile(nullptr, *props_, "suricata-tenant-rules-file-id.7").ok());
  EXPECT_THAT(Paths(), ElementsAre("GET /api/suricata/rules/7?meta-only=1", "PUT /api/suricata/rules/7",
                                   "DELETE /api/suricata/rules/7"));
  // The part is named after the tenant, "7", and not after the stored file "tenant-7.rules".
  EXPECT_THAT(Requests()[1].body, HasSubstr("name=\"file\"; filename=\"7\""));

  // A suffix is one segment of the tenant path, never a way out of it.
  api_->ClearRequests();
  // Appended as it stands, "../ruleset" would turn /api/suricata/rules/ into the path of the
  // sensor's general rule set, and an empty suffix would name no tenant at all. Both keys have to
  // be refused before a request is made.
  for (const std::string key : {"suricata-tenant-rules-file-id.../ruleset", "suricata-tenant-rules-file-id."}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ErrText(h->DeleteFile(nullptr, *props_, key)), "invalid suricata tenant rules property name: " + key);
    auto meta = h->FetchFileMetadata(nullptr, *props_, fd, key);
    ASSERT_FALSE(meta);
  }
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_P(FileKindTest, RuleSetUploadNamesItsFile) {
  auto h = Handler("suricata-file-id");
  // Nothing has been prepared at this point, so the push has no file to send and says so.
  EXPECT_EQ(ErrText(h->PushFile(nullptr, *props_, "suricata-file-id")),
            "no saved file upload info for suricata-file-id on " + uid_);
  const auto f = AddFile("suricata", "emerging all.rules", "alert tcp any any -> any any (sid:2;)\n");
  Prepare("suricata-file-id", f);
  Script("PUT", "/api/suricata/ruleset", {Reply::JSON(404, "{}"), Reply::JSON(201, "{}")});
  EXPECT_TRUE(h->PushFile(nullptr, *props_, "suricata-file-id").ok()) << "404 counts as done here";
  // A 201 is refused although it is a success status in HTTP, so this upload does not accept the
  // whole range of 2xx.
  EXPECT_EQ(ErrText(h->PushFile(nullptr, *props_, "suricata-file-id")),
            "unexpected response pushing suricata content to " + uid_ + ": 201");
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].path, "/api/suricata/ruleset");
  // The name is escaped for the query, where a blank becomes a plus sign, but stands unescaped in
  // the header of the multipart part.
  EXPECT_EQ(seen[0].query, "filename=emerging+all.rules");
  EXPECT_THAT(seen[0].body, HasSubstr("filename=\"emerging all.rules\""));
}

TEST_P(FileKindTest, RuleSetCallsWaitOutSuricataRestarts) {
  auto h = Handler("suricata-file-id");
  const auto f = AddFile("suricata", "suricata.rules", "alert udp any any -> any any (sid:3;)\n");
  Prepare("suricata-file-id", f);
  // Four 503 answers and then a 200 make five requests with four waits between them, which is 4
  // times 5 or 20 seconds on the fake clock.
  std::vector<Reply> restarting(4, Reply::JSON(503, "{}"));
  restarting.push_back(Reply::JSON(200, "{}"));
  Script("PUT", "/api/suricata/ruleset", restarting);
  const auto start = clock_->Now();
  FileCallResult pushed;
  OverRestarts(4, [&] { pushed = h->PushFile(nullptr, *props_, "suricata-file-id"); });
  EXPECT_TRUE(pushed.ok()) << ErrText(pushed);
  EXPECT_EQ(clock_->Now() - start, std::chrono::seconds(20));
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(5));
  for (const auto& s : seen) EXPECT_THAT(s.body, HasSubstr("(sid:3;)")) << "every repeat sends the whole file";

  // Sixteen answers of 503: fifteen repeats, then a bad response.
  api_->ClearRequests();
  // The single scripted reply is served for all sixteen requests, because the last one of a script
  // repeats.
  Script("DELETE", "/api/suricata/ruleset", {Reply::JSON(503, "{}")});
  FileCallResult deleted;
  OverRestarts(15, [&] { deleted = h->DeleteFile(nullptr, *props_, "suricata-file-id"); });
  EXPECT_EQ(ErrText(deleted), "bad response deleting suricata content from " + uid_ + ": 503");
  EXPECT_THAT(Requests(), SizeIs(16));

  // 422 is not repeated.
  api_->ClearRequests();
  testing::LogCapture log;
  Script("GET", "/api/suricata/ruleset", {Reply::JSON(422, R"({"title":"bad"})")});
  fetchData fd;
  // Called on the test's own thread, where nobody moves the clock: if a 422 were repeated after a
  // wait, this call would not return.
  auto meta = h->FetchFileMetadata(nullptr, *props_, fd, "suricata-file-id");
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().Message(), HasSubstr("bad response fetching suricata information from " + uid_ + ": status=422"));
  EXPECT_THAT(Requests(), SizeIs(1));
  EXPECT_THAT(log.Matching("Suricata error status code 422 from " + uid_), SizeIs(1));
}

TEST_P(FileKindTest, AStopEndsARestartWait) {
  auto h = Handler("suricata-file-id");
  std::stop_source stop;
  // The token has to be in the properties before the call starts, since the handler takes it from
  // there for its wait.
  props_->stop = stop.get_token();
  // A 500 leads to a restart wait just as a 503 does; otherwise there would be no sleeper for the
  // test to find.
  Script("DELETE", "/api/suricata/ruleset", {Reply::JSON(500, "{}")});
  FileCallResult deleted;
  std::thread t([&] { deleted = h->DeleteFile(nullptr, *props_, "suricata-file-id"); });
  // The stop is requested only once the call is seen waiting, so it ends the wait itself and does
  // not arrive before the first request.
  ASSERT_TRUE(clock_->WaitForSleeper(clock_->Now() + std::chrono::seconds(5)));
  stop.request_stop();
  t.join();
  // A wait that is cut short sends no further request. The caller gets the last answer as an
  // ordinary bad response.
  EXPECT_EQ(ErrText(deleted), "bad response deleting suricata content from " + uid_ + ": 500");
  EXPECT_THAT(Requests(), SizeIs(1));
}

TEST_P(FileKindTest, RuleSetMetadataAndContent) {
  auto h = Handler("suricata-file-id");
  const std::string rules = "alert icmp any any -> any any (sid:4;)\n";
  // The first reply has the metadata fields and no content, the second the content in base64. The
  // second is served again for the mismatch at the end.
  Script("GET", "/api/suricata/ruleset",
         {Reply::JSON(200, R"({"file":{"name":"s"},"file-size":40,"last-installed":"2026-01-01T00:00:00Z",)"
                           R"("content-hash":"h1","loaded-rules":12,"upload-name":"suricata.rules"})"),
          Reply::JSON(200, R"({"file":{"name":"s","content":")" + util::Base64Encode(rules) +
                               R"("},"content-hash":"h1","upload-name":"suricata.rules"})")});
  fetchData fd;
  auto meta = h->FetchFileMetadata(nullptr, *props_, fd, "suricata-file-id");
  ASSERT_TRUE(meta && *meta) << (meta ? "" : meta.error().Message());
  // The name comes from "upload-name" and not from the "name" inside "file", which is "s" in both
  // replies.
  EXPECT_EQ((*meta)->Name, "suricata.rules");
  EXPECT_EQ((*meta)->FileSize, 40);
  EXPECT_EQ((*meta)->DeployedAt, clock_->Now());
  EXPECT_EQ((*meta)->Attributes.AsInt64("rules-loaded"), 12);
  // The reply has no count of failed rules, and the attribute then reads as 0.
  EXPECT_EQ((*meta)->Attributes.AsInt64("rules-failed"), 0);
  auto content = h->FetchFileContent(nullptr, *props_, FileMetadata{.Name = "suricata.rules", .ContentHash = "h1"});
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(*fileapi::ReadAll(**content), rules);
  auto mismatch = h->FetchFileContent(nullptr, *props_, FileMetadata{.ContentHash = "h9"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "hash mismatch fetching suricata content from " + uid_ + ": 200");
}

// ---- the Suricata configuration files

TEST_P(FileKindTest, OneConfigurationFileIsUploadedAlone) {
  const auto f = AddFile("suricata-threshold", "threshold.config", "suppress gen_id 1, sig_id 2\n");
  // Configuration files are kept in a map of their own, which lets a push see whether one or
  // several of them are waiting.
  Prepare("suricata-threshold-file-id", f);
  EXPECT_THAT(props_->PendingFileUploads, IsEmpty()) << "recorded with the Suricata uploads";
  Script("PUT", SuricataConfigPath("threshold.config"), {Reply::JSON(200, "{}")});
  // PushFiles clears this outcome before its pushes. The handler is called directly here, so the
  // test has to do it.
  props_->SuricataTarBallErr.reset();
  auto r = Handler("suricata-threshold-file-id")->PushFile(nullptr, *props_, "suricata-threshold-file-id");
  EXPECT_TRUE(r.ok()) << ErrText(r);
  // Unlike the YARA entry, this one is removed by the push.
  EXPECT_THAT(props_->PendingSuricataUploads, IsEmpty());
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_EQ(seen[0].path, SuricataConfigPath("threshold.config"));
  EXPECT_EQ(seen[0].query, Soft() ? "" : "metadata=true");
  EXPECT_EQ(PartContent(seen[0].body), "suppress gen_id 1, sig_id 2\n");
}

TEST_P(FileKindTest, TwoConfigurationFilesGoAsOneTarBall) {
  const std::string yaml = "%YAML 1.1\n---\nvars: {}\n";
  const std::string classes = "config classification: misc,Misc,3\n";
  const auto a = AddFile("suricata-yaml", "suricata.yaml", yaml);
  const auto b = AddFile("suricata-classification", "classification.config", classes);
  // One reply for each of the two PushFiles calls below. A second upload within the first call
  // would take the 500 and fail it.
  Script("PUT", SuricataConfigPath("upload.tar"), {Reply::JSON(200, "{}"), Reply::JSON(500, R"({"title":"x"})")});
  JSONObject changes{{"suricata-yaml-file-id", std::to_string(a.ID)},
                     {"suricata-classification-file-id", std::to_string(b.ID)}};
  // PushFiles prepares both files before it pushes either, so the first push already finds two
  // waiting and packs them together.
  ASSERT_TRUE(PushFiles(nullptr, *props_, *db_, changes, status_));
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(1)) << "the second file's push answers from the first";
  EXPECT_EQ(seen[0].path, SuricataConfigPath("upload.tar"));
  EXPECT_THAT(seen[0].body, HasSubstr("filename=\"upload.tar\""));
  auto members = testing::ReadTar(PartContent(seen[0].body));
  ASSERT_TRUE(members);
  ASSERT_THAT(*members, SizeIs(2));
  std::map<std::string, testing::TarMember> byName;
  // Looked up by name, so the test does not depend on the order of the members in the archive.
  for (const auto& m : *members) byName[m.name] = m;
  ASSERT_TRUE(byName.contains("suricata.yaml") && byName.contains("classification.config"));
  EXPECT_EQ(byName["suricata.yaml"].content, yaml);
  EXPECT_EQ(byName["classification.config"].content, classes);
  for (const auto& m : *members) {
    SCOPED_TRACE(m.name);
    // Fixed mode, zero ids and an empty user name mean that the headers carry nothing of the
    // account the server runs under.
    EXPECT_EQ(m.mode, 0600u);
    EXPECT_EQ(m.uid, 0);
    EXPECT_EQ(m.gid, 0);
    EXPECT_EQ(m.uname, "");
    EXPECT_NE(m.mtime, 0) << "the stored file's time";
  }
  // The archive may be built in a temporary file, so both the content directory and its parent are
  // searched for leftovers.
  const auto content = std::filesystem::path(db_->Config().FileContentPath);
  for (const auto& dir : {content, content.parent_path()})
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with("Upload_")) << "no temporary archive is left";

  // The archive refused: every file of the cycle reports the one failure.
  api_->ClearRequests();
  // The same changes go again: both files are prepared anew, and the outcome of the first cycle
  // must not answer for this one.
  auto failed = PushFiles(nullptr, *props_, *db_, changes, status_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "bad response pushing Suricata tar ball to " + uid_ + ": 500");
  EXPECT_THAT(status_.GetFailedFields(), ElementsAre("suricata-classification-file-id", "suricata-yaml-file-id"));
  EXPECT_THAT(Requests(), SizeIs(1));
}

TEST_P(FileKindTest, AnEntryNameThatWouldLeaveTheDirectoryIsRefused) {
  // The stored name becomes the name of the archive member, and this one climbs out of the
  // directory where the archive is unpacked. Two files are changed because a single one would be
  // uploaded without an archive.
  const auto a = AddFile("suricata-yaml", "../../etc/suricata.yaml", "x: 1\n");
  const auto b = AddFile("suricata-reference", "reference.config", "config reference: url http://\n");
  JSONObject changes{{"suricata-yaml-file-id", std::to_string(a.ID)},
                     {"suricata-reference-file-id", std::to_string(b.ID)}};
  auto st = PushFiles(nullptr, *props_, *db_, changes, status_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("error generating suricata tar ball for " + uid_ +
                                              ": failed to write ../../etc/suricata.yaml header to tar ball"));
  EXPECT_THAT(Requests(), IsEmpty()) << "a broken archive is never sent";

  // The writer alone: a NUL in a name is refused too.
  std::map<std::string, std::shared_ptr<FilePushInfo>> pending{
      {"suricata-yaml-file-id",
       std::make_shared<FilePushInfo>(FilePushInfo{FileMetadata{.FileSize = 1, .Name = std::string("a\0b", 3)},
                                                   db_.get(), a.ID})}};
  // The sink accepts every write and keeps nothing, so the refusal can come only from the check of
  // the name. The name is built with an explicit length of 3, because a plain literal would end at
  // the NUL.
  struct Sink final : fileapi::Writer {
    util::Result<size_t> Write(std::string_view d) override { return d.size(); }
  } sink;
  auto refused = generateTarBall(sink, pending);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("header to tar ball"));
}

TEST_P(FileKindTest, ConfigurationFileMetadataAndContent) {
  auto h = Handler("suricata-yaml-file-id");
  struct Case {
    std::string name;
    Reply reply;
    bool file;
    bool deployed;
  };
  // A blank in place of the "T" is still read as a time. An unparsable time costs only the
  // deployment time and one log line, not the file. A 200 with an "error" field means the same as
  // a 404: no file.
  const std::vector<Case> cases{
      {"a blank between date and time",
       Reply::JSON(200, R"({"size":3,"resource-name":"suricata.yaml","last-modified":"2026-01-01 00:00:00Z",)"
                        R"("checksum":"c1"})"),
       true, true},
      {"an unparsable time",
       Reply::JSON(200, R"({"size":3,"resource-name":"suricata.yaml","last-modified":"yesterday","checksum":"c1"})"),
       true, false},
      {"the sensor holds none", Reply::JSON(200, R"({"error":"no such file"})"), false, false},
      {"404", Reply::JSON(404, "{}"), false, false},
  };
  fetchData fd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    testing::LogCapture log;
    Script("GET", SuricataConfigPath("suricata.yaml"), {c.reply});
    auto got = h->FetchFileMetadata(nullptr, *props_, fd, "suricata-yaml-file-id");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(*got != nullptr, c.file);
    // The two drivers ask with different queries, and both ask for the file as stored by passing
    // "effective=false".
    EXPECT_EQ(Requests().at(0).query, Soft() ? "effective=false" : "contents=false&effective=false&metadata=true");
    if (!c.file) continue;
    EXPECT_EQ((*got)->Name, "suricata.yaml");
    EXPECT_EQ((*got)->ContentHash, "c1");
    EXPECT_EQ((*got)->DeployedAt.has_value(), c.deployed);
    EXPECT_THAT(log.Matching("failed to parse LastModified"), SizeIs(c.deployed ? 0 : 1));
  }
  Script("GET", SuricataConfigPath("suricata.yaml"),
         {Reply::JSON(200, R"({"file":{"content":")" + util::Base64Encode("x: 1\n") + R"("},"checksum":"c2"})"),
          Reply::JSON(200, R"({"error":"gone"})")});
  // Metadata said "c1" and the content reply says "c2", so the file changed in between and its
  // content is refused.
  auto mismatch = h->FetchFileContent(nullptr, *props_, FileMetadata{.ContentHash = "c1"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "hash mismatch fetching suricata-yaml content from " + uid_ + ": 200");
  // The "error" reply that means "no file" to the metadata call is a failure here, because the
  // caller asked for content it had just been told about.
  auto gone = h->FetchFileContent(nullptr, *props_, FileMetadata{.ContentHash = "c1"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "suricata-yaml no longer on sensor " + uid_ + ": gone");
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::kind_tests
