// The file-valued key handlers and the file push cycle through both real
// drivers (simulated appliances over the appliance agent, software sensors
// over their websocket, against the link server on loopback TLS), on a
// real sensor database and content store.
#include "sensorapi/configuration/filepush.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/config.h"
#include "lib/fileapi/hash.h"
#include "lib/filemgr/filemgr.h"
#include "lib/util/base64.h"
#include "lib/vxsync/pool.h"
#include "sensordb/testsupport/statements.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"

namespace tavrin::sensorapi::configuration::file_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::sensorsim::FakeSensorAPI;
using testing::sensorsim::Reply;

using testsupport::Kind;
using testsupport::KindName;

// Hex SHA-256 in the form a stored file keeps in Hash, so a test can also name the hash of bytes
// that were never stored.
std::string Sha(const std::string& bytes) {
  fileapi::StringReader r(bytes);
  return *fileapi::HexSHA256(&r);
}

// The linked sensor and database, with stored files and the sensor's
// desired ones.
class SensorFilesTest : public testsupport::SensorLinkTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it has to be checked
  // here before driver_ is dereferenced. uid_ is the identity that the drivers' error texts are
  // expected to name.
  void SetUp() override {
    SensorLinkTest::SetUp();
    if (HasFatalFailure()) return;
    uid_ = driver_->RemoteIdentity();
  }
  // A desired file the sensor does not have yet.
  void Desire(const std::string& key, int64_t id) {
    // The value is the stored file's id as decimal text, the same form PushFiles takes. ParentID 1
    // has to be the linked sensor's row for the cycle to see the key, and OR REPLACE lets a test
    // change a key it has already set.
    db_->Exec("INSERT OR REPLACE INTO SensorDesiredConfig (ParentID, Key, Value, ValueType) VALUES (1, ?, ?, 3)",
              {key, std::to_string(id)});
  }
  std::string Text(const std::string& query, const sql::Args& args = {}) {
    auto v = sensordb::testsupport::Texts(*db_, query, args);
    return v.empty() ? "<none>" : v.front();
  }
  // A poll result with Info set and no Err means the sensor has the file. A default FilePollData
  // means it has none, and one with Err means the poll failed; ProcessFiles treats the three
  // differently.
  std::shared_ptr<FilePollData> Has(FileMetadata m) {
    auto p = std::make_shared<FilePollData>();
    p->Info = std::make_shared<FileMetadata>(std::move(m));
    return p;
  }
  // The sensor's answer for its intel file, with last_modified in epoch milliseconds. The content
  // goes in as base64 and may hold any bytes, but the name is pasted into the JSON unescaped, so
  // it must not contain quotes or backslashes.
  static std::string Intel(int64_t last_modified, const std::string& name, const std::string& content) {
    return util::Sprintf(R"({"file":{"name":"%s","content":"%s"},"indicators":"1","last-modified":%d})", name,
                         util::Base64Encode(content), last_modified);
  }

  std::string uid_;
};

// Each TEST_P below runs once per driver, and the same expectations hold for both unless a test
// branches on Soft().
INSTANTIATE_TEST_SUITE_P(Drivers, SensorFilesTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

// PushFiles turns each id into a stored file, records it in PendingFileUploads and then sends it
// as a multipart PUT. Both halves are checked: what reached the sensor and what stayed on record.
TEST_P(SensorFilesTest, PushFilesUploadsEachKindToItsEndpoint) {
  const auto bundle = AddFile("ca-bundles", "corp.pem", "-----BEGIN CERTIFICATE-----\nMII\n");
  const auto intel = AddFile("intel", "bad-hosts.dat", "10.0.0.9\tIntel::ADDR\n");
  // The part of the key after the family prefix, "corp", becomes the last path segment. The single
  // intel file has a fixed path.
  Script("PUT", "/api/ssl/ca-bundles/corp", {Reply::JSON(200, "{}")});
  Script("PUT", "/api/bro/intel", {Reply::JSON(200, "{}")});
  JSONObject changes{{"ca-bundle-file-id.corp", std::to_string(bundle.ID)},
                     {"intel-file-id", std::to_string(intel.ID)}};
  ASSERT_TRUE(PushFiles(nullptr, *props_, *db_, changes, status_));
  EXPECT_EQ(status_.ConfigurationApplyStatus, "success");
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/api/ssl/ca-bundles/corp");
  // The form field differs by kind, "bundle" here and "file" for intel, while the file name comes
  // from the stored file and not from the key.
  EXPECT_THAT(seen[0].body, HasSubstr("name=\"bundle\"; filename=\"corp.pem\""));
  EXPECT_THAT(seen[0].body, HasSubstr("-----BEGIN CERTIFICATE-----\nMII\n"));
  EXPECT_EQ(seen[1].path, "/api/bro/intel");
  EXPECT_THAT(seen[1].body, HasSubstr("name=\"file\"; filename=\"bad-hosts.dat\""));
  EXPECT_THAT(seen[1].body, HasSubstr("10.0.0.9\tIntel::ADDR\n"));
  // Clearing the recorded uploads is the cycle's business, not the push's.
  EXPECT_THAT(props_->PendingFileUploads, SizeIs(2));
  EXPECT_EQ(props_->PendingFileUploads.at("intel-file-id")->FileMeta.ContentHash, intel.Hash);
}

// 200 and 404 both count as deleted, since either way the sensor no longer has the file. Other
// codes fail, even a 204: a success code that is not expected gives "unexpected response", an
// error code gives "bad response".
TEST_P(SensorFilesTest, DeleteAnswers) {
  struct Case {
    int status;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases{
      {200, ""},
      {404, ""},
      {204, "unexpected response deleting ca-bundles content from " + uid_ + ": 204"},
      {500, "bad response deleting ca-bundles content from " + uid_ + ": 500"},
  };
  auto handler = VirtualProps().Get("ca-bundle-file-id.corp");
  ASSERT_NE(handler, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Cleared for each case, so that the count of one request below belongs to this case alone.
    api_->ClearRequests();
    Script("DELETE", "/api/ssl/ca-bundles/corp", {Reply::JSON(c.status, R"({"title":"Gone"})")});
    auto r = handler->DeleteFile(nullptr, *props_, "ca-bundle-file-id.corp");
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error);
    if (!c.error.empty()) {
      // A failed call still carries the sensor's reply, from which the caller can take the title
      // and description for the status message.
      ASSERT_TRUE(r.reply);
    }
    auto seen = Requests();
    ASSERT_THAT(seen, SizeIs(1));
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].path, "/api/ssl/ca-bundles/corp");
  }
}

// An empty value is not parsed as an id; it selects the delete. The 404 counts as done, so the
// call succeeds and no upload is recorded.
TEST_P(SensorFilesTest, AnEmptyValueDeletesAndPushesNothing) {
  Script("DELETE", "/api/bro/intel", {Reply::JSON(404, "{}")});
  ASSERT_TRUE(PushFiles(nullptr, *props_, *db_, JSONObject{{"intel-file-id", ""}}, status_));
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_THAT(props_->PendingFileUploads, IsEmpty());

  // The same delete, now refused by the sensor, on a status that so far says success.
  api_->ClearRequests();
  Script("DELETE", "/api/bro/intel", {Reply::JSON(500, R"({"title":"Busy","description":"try later"})")});
  auto r = PushFiles(nullptr, *props_, *db_, JSONObject{{"intel-file-id", ""}}, status_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Error deleting intel file on sensor");
  EXPECT_EQ(status_.ConfigurationApplyStatus, "failed");
  // The status joins the short error with the reply's title and description: "Busy" and "try
  // later" become ": Busy. try later." The returned error keeps the short text alone.
  EXPECT_EQ(status_.ConfigurationErrorMessage, "Error deleting intel file on sensor: Busy. try later.");
  EXPECT_THAT(status_.GetFailedFields(), ElementsAre("intel-file-id"));
}

// A failed upload does not stop the pass: the second file is still sent. The first failure
// supplies the returned error and the status message, and both keys end up in the failed fields.
TEST_P(SensorFilesTest, TwoFailedUploadsReportTheFirstAndListBoth) {
  const auto bundle = AddFile("ca-bundles", "a.pem", "bundle a");
  const auto intel = AddFile("intel", "i.dat", "intel i");
  // For a bundle upload a 404 is a failure, unlike for a delete or for the Kafka schema's upload.
  Script("PUT", "/api/ssl/ca-bundles/a", {Reply::JSON(404, R"({"title":"No route","description":"old sensor"})")});
  Script("PUT", "/api/bro/intel", {Reply::JSON(400, R"({"title":"Bad file"})")});
  JSONObject changes{{"ca-bundle-file-id.a", std::to_string(bundle.ID)}, {"intel-file-id", std::to_string(intel.ID)}};
  auto r = PushFiles(nullptr, *props_, *db_, changes, status_);
  ASSERT_FALSE(r);
  // The returned error is the push's own text with sensor and code, while the status message is
  // worded for display and carries the sensor's title and description.
  EXPECT_EQ(r.error().Message(), "bad response pushing ca-bundles content to " + uid_ + ": 404");
  EXPECT_EQ(status_.ConfigurationErrorMessage, "Error uploading ca-bundles file to sensor: No route. old sensor.");
  EXPECT_THAT(status_.GetFailedFields(), ElementsAre("ca-bundle-file-id.a", "intel-file-id"));
  EXPECT_THAT(Requests(), SizeIs(2));
}

TEST_P(SensorFilesTest, KeysAndValuesThatCannotBePushed) {
  // Has to exist before the first call, whose log line is counted below.
  testing::LogCapture log;
  // Not a number: returned and logged, the status and fields untouched.
  auto r = PushFiles(nullptr, *props_, *db_, JSONObject{{"intel-file-id", "seven"}}, status_);
  ASSERT_FALSE(r);
  EXPECT_EQ(status_.ConfigurationApplyStatus, "success");
  EXPECT_THAT(status_.GetFailedFields(), IsEmpty());
  EXPECT_THAT(log.Matching("PushFiles failed to NumberAsInt64 for " + uid_ + " intel-file-id"), SizeIs(1));

  // A key without a handler behaves like the bad number: the error is returned, but the apply
  // status stays "success".
  r = PushFiles(nullptr, *props_, *db_, JSONObject{{"no-such-file-id", "3"}}, status_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "property name is not a virtual property: no-such-file-id");
  EXPECT_EQ(status_.ConfigurationApplyStatus, "success");

  // A stored file that cannot be read fails its preparation.
  r = PushFiles(nullptr, *props_, *db_, JSONObject{{"intel-file-id", "999"}}, status_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Error preparing to upload intel file to sensor");
  // No request was made, so there is no title or description to append and the status shows the
  // same text as the returned error.
  EXPECT_EQ(status_.ConfigurationErrorMessage, "Error preparing to upload intel file to sensor");
  EXPECT_THAT(status_.GetFailedFields(), ElementsAre("intel-file-id"));
  // The three calls above fail before anything is sent to the sensor.
  EXPECT_THAT(Requests(), IsEmpty());
}

// An upload takes two steps: preparation records the file on the connection record, and PushFile
// sends what is recorded. Without a record PushFile fails locally and sends nothing.
TEST_P(SensorFilesTest, UploadsNeedARecordAndTheLastRecordWins) {
  auto intel = VirtualProps().Get("intel-file-id");
  // The key passed in is empty, yet the error names intel-file-id: a handler for a single file
  // goes by its own key.
  auto r = intel->PushFile(nullptr, *props_, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "no saved file upload info for intel-file-id on " + uid_);
  EXPECT_THAT(Requests(), IsEmpty());

  const auto first = AddFile("intel", "first.dat", "first intel");
  const auto second = AddFile("intel", "second.dat", "second intel");
  Script("PUT", "/api/bro/intel", {Reply::JSON(200, "{}")});
  // Both preparations are for the same key, so the second record replaces the first and the one
  // PUT below carries second.dat.
  ASSERT_TRUE(prepareToPushFile(nullptr, *props_, *intel, "intel-file-id", *db_, first.ID).pushNeeded);
  ASSERT_TRUE(prepareToPushFile(nullptr, *props_, *intel, "intel-file-id", *db_, second.ID).pushNeeded);
  EXPECT_TRUE(intel->PushFile(nullptr, *props_, "intel-file-id").ok());
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_THAT(seen[0].body, HasSubstr("second intel"));
  EXPECT_THAT(seen[0].body, Not(HasSubstr("first intel")));
}

// The member name is placed in the request path, so it must stay a single segment. The handler
// checks this itself on each call, whatever key it was looked up with.
TEST_P(SensorFilesTest, FamilyMembersStayOneSegmentOfTheirEndpoint) {
  auto input = VirtualProps().Get("input-file-id.hosts");
  ASSERT_NE(input, nullptr);
  // With the prefix "input-file-id." removed, the first key leaves "../../configuration", which
  // under /api/bro/input/ would resolve to /api/configuration. The others leave an empty name,
  // ".", a slash, a backslash or a line break, and the last has no prefix at all.
  const std::vector<std::string> refused{"input-file-id.../../configuration", "input-file-id.", "input-file-id..",
                                         "input-file-id.a/b", "input-file-id.a\\b", "input-file-id.a\nb", "hosts"};
  for (const auto& key : refused) {
    SCOPED_TRACE(key);
    auto r = input->DeleteFile(nullptr, *props_, key);
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->Message(), HasSubstr("invalid input framework property name: "));
  }
  // The bundle family applies the same rule. Its error shows the member left after the prefix,
  // here "../ssl", not the whole key.
  auto ca = VirtualProps().Get("ca-bundle-file-id.x");
  auto r = ca->DeleteFile(nullptr, *props_, "ca-bundle-file-id.../ssl");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "invalid ca-bundle property name: ../ssl");
  // Refused keys are turned down before a request is built, for both families.
  EXPECT_THAT(Requests(), IsEmpty());

  // A push takes a key without the family prefix whole as the member.
  const auto hosts = AddFile("input", "hosts.tsv", "10.0.0.1\n");
  Script("PUT", "/api/bro/input/hosts", {Reply::JSON(200, "{}")});
  // Called on the handler directly instead of through prepareToPushFile, so the test supplies the
  // file's metadata itself.
  input->PrepareToPushFile(*props_, "hosts", FileMetadata{.Name = "hosts.tsv"}, db_.get(), hosts.ID);
  EXPECT_TRUE(input->PushFile(nullptr, *props_, "hosts").ok());
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_EQ(seen[0].path, "/api/bro/input/hosts");
  EXPECT_THAT(seen[0].body, HasSubstr("name=\"file\"; filename=\"hosts.tsv\""));
}

// Bundles and inputs are described from the lists the poll has already fetched, here fd. The
// sensor is asked for a file's content only when its hash is missing and something, such as a
// pending push, needs it.
TEST_P(SensorFilesTest, ListedFilesAreDescribedFromThePollAndReadOnlyWhenNeeded) {
  auto ca = VirtualProps().Get("ca-bundle-file-id.corp");
  auto input = VirtualProps().Get("input-file-id.hosts");
  fetchData fd;
  // "corp" is listed without a checksum and "hashed" with one, which decides below whether a read
  // can be needed.
  fd.caBundles = {{"corp", "https://x/corp", ""}, {"hashed", "", "abc"}};
  metadata::BroInput off;
  // Listed with a hash but not uploaded: Uploaded has to win over the hash.
  off.Name = "hosts";
  off.ContentHash = "fff";
  off.Uploaded = false;
  fd.broInputs = {off};

  auto hashed = ca->FetchFileMetadata(nullptr, *props_, fd, "ca-bundle-file-id.hashed");
  ASSERT_TRUE(hashed && *hashed);
  EXPECT_EQ((*hashed)->ContentHash, "abc");
  auto missing = ca->FetchFileMetadata(nullptr, *props_, fd, "ca-bundle-file-id.other");
  // A successful result holding null means the sensor has no such file; an error would mean that
  // the question could not be answered.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  auto notUploaded = input->FetchFileMetadata(nullptr, *props_, fd, "input-file-id.hosts");
  ASSERT_TRUE(notUploaded);
  EXPECT_EQ(*notUploaded, nullptr) << "an input not uploaded is no file, hash or not";

  // No checksum, no pending push, no new invocation: nothing is read.
  auto plain = ca->FetchFileMetadata(nullptr, *props_, fd, "ca-bundle-file-id.corp");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->ContentHash, "");
  EXPECT_THAT(Requests(), IsEmpty());

  // A pending push reads the bundle once for its size and hash.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  std::string b64 = util::Base64Encode(pem);
  b64.insert(4, "\\n");  // the sensors break long base64 lines (JSON-escaped here)
  Script("GET", "/api/ssl/ca-bundles/corp", {Reply::JSON(200, R"({"bundle":{"name":"corp","content":")" +
                                                                   b64 + "\"}}")});
  // The one thing changed since the call for "corp" above, which made no request. With the key
  // pending, the hash is needed to tell whether the pushed file has arrived.
  props_->PendingFileProps.Add("ca-bundle-file-id.corp");
  auto read = ca->FetchFileMetadata(nullptr, *props_, fd, "ca-bundle-file-id.corp");
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().Message());
  // Size and hash are those of the decoded bytes: 33 bytes of PEM, sent as 44 base64 characters
  // with a line break after the fourth. The decoder has to skip that break, or neither value would
  // match.
  EXPECT_EQ((*read)->FileSize, static_cast<int64_t>(pem.size()));
  EXPECT_EQ((*read)->ContentHash, Sha(pem));
  EXPECT_THAT(Requests(), SizeIs(1));

  // The content request takes 404 for no file.
  Script("GET", "/api/ssl/ca-bundles/corp", {Reply::JSON(404, "{}")});
  auto gone = ca->FetchFileContent(nullptr, *props_, FileMetadata{.Name = "corp"});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
}

// The intel file's content is accepted only if its last-modified time still matches the DeployedAt
// of the metadata, so content is not stored under the time of another version.
TEST_P(SensorFilesTest, IntelFileTimesAndNames) {
  auto intel = VirtualProps().Get("intel-file-id");
  const int64_t second = 1767225600000;  // 2026-01-01T00:00:00Z
  const util::TimePoint at{std::chrono::milliseconds(second)};
  struct Case {
    int64_t ms;
    bool matches;
  };
  // Times are compared after rounding to the nearest second, halves upwards. 499 ms after the
  // second rounds down to it and matches, 500 ms after rounds to the next one and does not, and
  // 500 ms before rounds up and matches.
  for (const auto& c : std::vector<Case>{{second + 499, true}, {second + 500, false}, {second - 500, true}}) {
    SCOPED_TRACE(c.ms);
    Script("GET", "/api/bro/intel", {Reply::JSON(200, Intel(c.ms, "bad.dat", "1.2.3.4"))});
    auto got = intel->FetchFileContent(nullptr, *props_, FileMetadata{.DeployedAt = at});
    if (c.matches) {
      ASSERT_TRUE(got && *got) << (got ? "" : got.error().Message());
      EXPECT_EQ(*fileapi::ReadAll(**got), "1.2.3.4");
    } else {
      ASSERT_FALSE(got);
      // The message ends in 200 because the request itself succeeded; it is the content that was
      // turned down.
      EXPECT_EQ(got.error().Message(), "last modified mismatch fetching intel content from " + uid_ + ": 200");
    }
  }
  // Unlike for a CA bundle, a 404 on the content request is an error here and not a null result.
  Script("GET", "/api/bro/intel", {Reply::JSON(404, "{}")});
  auto missing = intel->FetchFileContent(nullptr, *props_, FileMetadata{});
  ASSERT_FALSE(missing) << "the whole intel file is always there";
  EXPECT_THAT(missing.error().Message(), HasSubstr("bad response fetching intel content from " + uid_));

  // The metadata request: without content, its own endpoint; no name: the
  // store's default; 404: no file.
  api_->ClearRequests();
  // The replies are used in order: the first metadata call gets the 200, the second the 404.
  Script("GET", "/api/bro/intel", {Reply::JSON(200, R"({"indicators":"0","last-modified":1767225600000})"),
                                   Reply::JSON(404, "{}")});
  fetchData fd;
  auto meta = intel->FetchFileMetadata(nullptr, *props_, fd, "intel-file-id");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Name, "bro-intel.dat");
  EXPECT_EQ((*meta)->DeployedAt, at);
  // The answer held no content to hash, so the hash stays empty instead of becoming the hash of
  // zero bytes.
  EXPECT_EQ((*meta)->ContentHash, "");
  auto none = intel->FetchFileMetadata(nullptr, *props_, fd, "intel-file-id");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].query, "no-file=1");
}

// Each of these keys stands for one file with its own endpoint and its own reading of the status
// codes, so the same code can mean "no file" for one and a failure for another.
TEST_P(SensorFilesTest, LegacySingleFiles) {
  auto kafka = VirtualProps().Get("kafka-file-id");
  auto rule = VirtualProps().Get("zorpapcap-file-id");
  auto gcs = VirtualProps().Get("gcs-key-file-id");
  ASSERT_TRUE(kafka && rule && gcs);
  EXPECT_EQ(rule->StoreName(), "zorpapcap");
  fetchData fd;

  // 503 means no rule file; for the Kafka schema it is a failure.
  Script("GET", "/api/zorpapcap/rule", {Reply::JSON(503, "{}")});
  auto none = rule->FetchFileMetadata(nullptr, *props_, fd, "zorpapcap-file-id");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  // The software driver serves the schema under its own path.
  const std::string schemaPath = Soft() ? "/api/kafka-fwd/avro-schema" : "/api/upload/kafka/schema";
  // The 503 answers the first call. The 200 is the last reply in the list and goes on answering:
  // the metadata read and both content fetches below rely on it. Its content "e30K" decodes to the
  // three bytes "{}" and a newline, in line with the filesize of 3.
  Script("GET", schemaPath,
         {Reply::JSON(503, "{}"),
          Reply::JSON(200, R"({"name":"s.avsc","filesize":3,"uploaded":"2026-01-01T00:00:00Z","content-hash":"h1",)"
                           R"("file":{"content":"e30K"}})")});
  auto failed = kafka->FetchFileMetadata(nullptr, *props_, fd, "kafka-file-id");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("Bad response fetching kafka information from " + uid_ + ": 503"));
  auto meta = kafka->FetchFileMetadata(nullptr, *props_, fd, "kafka-file-id");
  ASSERT_TRUE(meta && *meta) << (meta ? "" : meta.error().Message());
  EXPECT_EQ((*meta)->Name, "s.avsc");
  EXPECT_EQ((*meta)->ContentHash, "h1");
  EXPECT_EQ((*meta)->FileSize, 3);
  EXPECT_EQ((*meta)->DeployedAt, util::TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}));
  auto seen = Requests();
  ASSERT_FALSE(seen.empty());
  // Metadata and content share one path, and this query is what asks for the metadata alone.
  EXPECT_EQ(seen.back().query, "meta-only=1");

  // The content is taken only with the expected hash.
  auto content = kafka->FetchFileContent(nullptr, *props_, FileMetadata{.ContentHash = "h1"});
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(*fileapi::ReadAll(**content), "{}\n");
  // The sensor still reports h1, so asking for h2 fails although the answer was a 200. This keeps
  // a file replaced since the poll from being taken for the expected one.
  auto mismatch = kafka->FetchFileContent(nullptr, *props_, FileMetadata{.ContentHash = "h2"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "hash mismatch fetching kafka content from " + uid_ + ": 200");

  // Uploads: the Kafka schema names its file in the query, the cloud key
  // does not; 404 counts as done, 201 does not.
  const auto schema = AddFile("kafka", "schema v2.avsc", "{\"type\":\"record\"}");
  const auto key = AddFile("gcs-key", "key.json", "{\"private_key\":\"k\"}");
  // Drops the metadata and content requests above, so that the indexes into seen below start at
  // the first upload.
  api_->ClearRequests();
  Script("PUT", schemaPath, {Reply::JSON(404, "{}"), Reply::JSON(201, "{}")});
  Script("PUT", "/api/zorpapcap/gcskey", {Reply::JSON(200, "{}")});
  ASSERT_TRUE(prepareToPushFile(nullptr, *props_, *kafka, "kafka-file-id", *db_, schema.ID).pushNeeded);
  ASSERT_TRUE(prepareToPushFile(nullptr, *props_, *gcs, "gcs-key-file-id", *db_, key.ID).pushNeeded);
  // The key is not looked at, as with the intel handler: the schema recorded under kafka-file-id
  // is sent.
  EXPECT_TRUE(kafka->PushFile(nullptr, *props_, "ignored").ok());
  // There is no new preparation before this second push. The record outlives the first one, so the
  // call gets as far as the sensor and meets the 201.
  auto second = kafka->PushFile(nullptr, *props_, "kafka-file-id");
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->Message(), "unexpected response pushing kafka content to " + uid_ + ": 201");
  EXPECT_TRUE(gcs->PushFile(nullptr, *props_, "gcs-key-file-id").ok());
  seen = Requests();
  ASSERT_THAT(seen, SizeIs(3));
  EXPECT_EQ(seen[0].path, schemaPath);
  // The name is query-encoded, which turns the space in "schema v2.avsc" into a plus sign; the
  // part head below keeps the space.
  EXPECT_EQ(seen[0].query, "file-name=schema+v2.avsc");
  // The software driver writes its own part head with "filename".
  EXPECT_THAT(seen[0].body, HasSubstr(std::string("name=\"file\"; ") + (Soft() ? "filename" : "file-name") +
                                      "=\"schema v2.avsc\""));
  EXPECT_EQ(seen[2].path, "/api/zorpapcap/gcskey");
  EXPECT_EQ(seen[2].query, "");
  EXPECT_THAT(seen[2].body, HasSubstr("{\"private_key\":\"k\"}"));
}

// The keys come from the sensor's own schema: each property marked as a file is looked up, and a
// family ending in ".*" yields one key per listed file.
TEST_P(SensorFilesTest, TheFilePollExpandsFamiliesIntoOneKeyPerFile) {
  // Five properties give three keys. The bundle family becomes a and b, the input family has
  // nothing listed and gives none, intel gives itself, custom-file-id has no handler and is only
  // logged, and zeek.workers is not a file.
  auto meta = metadata::ConfigMetadata::Decode(
      R"({"type":"object","properties":{"ca-bundle-file-id.*":{"vx:type":"File"},"input-file-id.*":{"vx:type":"File"},)"
      R"("intel-file-id":{"vx:type":"File"},"custom-file-id":{"vx:type":"File"},"zeek.workers":{"type":"integer"}}})");
  ASSERT_TRUE(meta) << meta.error().Message();
  props_->metadata = *meta;
  fetchData fd;
  fd.caBundles = {{"a", "", "h1"}, {"b", "", "h2"}};
  Script("GET", "/api/bro/intel", {Reply::JSON(500, "{}")});
  // An entry left from an earlier poll. It must be gone afterwards, since Files describes the
  // latest poll alone.
  props_->Files["stale"] = std::make_shared<FilePollData>();
  testing::LogCapture log;
  FetchFilesMetadata(nullptr, *props_, fd);
  std::vector<std::string> keys;
  for (const auto& [k, v] : props_->Files) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ca-bundle-file-id.a", "ca-bundle-file-id.b", "intel-file-id"));
  EXPECT_EQ(props_->Files.at("ca-bundle-file-id.b")->Info->ContentHash, "h2");
  // A failed poll keeps its key with Err set. Leaving the key out would hide the failure from
  // ProcessFiles, which works from the entries of Files.
  ASSERT_TRUE(props_->Files.at("intel-file-id")->Err);
  EXPECT_THAT(props_->Files.at("intel-file-id")->Err->Message(),
              HasSubstr("Bad response fetching intel information from " + uid_ + ": 500"));
  EXPECT_THAT(log.Matching("virtual property NOT found for custom-file-id"), SizeIs(1));
}

// A key is pending while its desired file id differs from the last known one. The sets are read
// from the database, so the test writes the rows directly.
TEST_P(SensorFilesTest, PendingFilesAreTheDesiredOnesNotYetKnown) {
  const std::string doc =
      R"({"type":"object","properties":{"intel-file-id":{"vx:type":"File"},"ca-bundle-file-id.*":{"vx:type":"File"},)"
      R"("zeek.workers":{"type":"integer"}}})";
  auto meta = metadata::ConfigMetadata::Decode(doc);
  ASSERT_TRUE(meta);
  props_->metadata = *meta;
  fileapi::StringReader in(doc);
  // The schema is supplied in both places it can live: decoded on the connection record above, and
  // as a content file attached to the sensor's row here.
  auto blob = filemgr::SaveFileIfNotExist(db_->Config().FileContentPath, in);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(db_->UpdateSensorMetadata(uid_, blob->content));
  const auto intel = AddFile("intel", "i.dat", "intel");
  const auto bundle = AddFile("ca-bundles", "c.pem", "bundle");
  Desire("intel-file-id", intel.ID);
  Desire("ca-bundle-file-id.corp", bundle.ID);
  // The same id as the desired one, which makes the bundle already known. Intel has no such row
  // and stays pending.
  db_->Exec("INSERT INTO SensorLastKnownConfig (ParentID, Key, Value, ValueType) VALUES (1, ?, ?, 3)",
            {std::string("ca-bundle-file-id.corp"), std::to_string(bundle.ID)});
  auto st = populatePendingFileProps(*props_, *db_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(props_->PendingFileProps.Contains("intel-file-id"));
  EXPECT_FALSE(props_->PendingFileProps.Contains("ca-bundle-file-id.corp")) << "already known";

  // A stored file under a key the schema does not call a file is not
  // pending; once the sensor reports the intel file nothing is, and the set
  // of the pass before goes.
  Desire("zeek.workers", intel.ID);
  db_->Exec("INSERT INTO SensorLastKnownConfig (ParentID, Key, Value, ValueType) VALUES (1, ?, ?, 3)",
            {std::string("intel-file-id"), std::to_string(intel.ID)});
  st = populatePendingFileProps(*props_, *db_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(props_->PendingFileProps.empty()) << props_->PendingFileProps.size();
}

// Three polls of one key in turn, each starting from the state the one before left: the file
// arrives, disappears, and then cannot be polled.
TEST_P(SensorFilesTest, ProcessFilesReconcilesTheSensorsFiles) {
  const auto intel = AddFile("intel", "i.dat", "pushed intel");
  Desire("intel-file-id", intel.ID);

  // Arrival of the pending file by its hash.
  props_->Files["intel-file-id"] = Has(FileMetadata{.Name = "i.dat", .ContentHash = intel.Hash});
  ASSERT_TRUE(ProcessFiles(nullptr, *props_, *db_));
  EXPECT_EQ(props_->LiveConfiguration.AsString("intel-file-id"), std::to_string(intel.ID));
  // The row is filed under the key's fixed sensor-side name, not under "i.dat", the name of the
  // stored file.
  auto row = db_->GetSensorFileInfo("intel", "bro-intel.dat", uid_);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->FileID, intel.ID);
  // The reported hash is that of the desired file, so the file counts as delivered by the server
  // and not as found on the sensor.
  EXPECT_EQ((*row)->LoadedVia, static_cast<int32_t>(domain::UploadMethod::ViaTavrin));
  EXPECT_TRUE((*row)->DeployedAt) << "no time reported: now, to the second";

  // The sensor stops reporting it: the row goes, the live value is empty.
  props_->Files["intel-file-id"] = std::make_shared<FilePollData>();
  ASSERT_TRUE(ProcessFiles(nullptr, *props_, *db_));
  EXPECT_EQ(props_->LiveConfiguration.AsString("intel-file-id"), "");
  row = db_->GetSensorFileInfo("intel", "bro-intel.dat", uid_);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  // A poll error leaves the live value and is kept with the cycle's errors.
  props_->LiveConfiguration.Set("intel-file-id", vxjson::JSONValue("5"));
  // Only Err is set. The file may still be there, so this must not be handled like the empty poll
  // above, which removed the row and cleared the live value.
  auto failed = std::make_shared<FilePollData>();
  failed->Err = util::Error("sensor unreachable");
  props_->Files["intel-file-id"] = failed;
  auto st = ProcessFiles(nullptr, *props_, *db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "can't process intel-file-id due to error getting file info: sensor unreachable");
  EXPECT_EQ(props_->LiveConfiguration.AsString("intel-file-id"), "5");
  // One entry, since the two passes before it succeeded and added nothing.
  ASSERT_THAT(props_->sensorAPIErrors, SizeIs(1));
  // The kept error wraps the returned one and adds the key and the sensor.
  EXPECT_EQ(props_->sensorAPIErrors[0].Message(),
            "failed to process file intel-file-id on sensor, err: can't process intel-file-id due to error getting "
            "file info: sensor unreachable");
}

// The server holds no file with this hash, so the content is fetched from the sensor, stored as a
// new file and linked to the sensor as its live one.
TEST_P(SensorFilesTest, AFileFoundOnTheSensorIsTakenOver) {
  // The sensor names its intel file with a directory: only the base name
  // becomes the stored file's name.
  const int64_t ms = 1767225600000;
  const util::TimePoint at{std::chrono::milliseconds(ms)};
  // The time here and DeployedAt in the poll below have to agree, or the content fetch would be
  // refused as a last-modified mismatch.
  Script("GET", "/api/bro/intel", {Reply::JSON(200, Intel(ms, "/etc/zeek/sensor-intel.dat", "9.9.9.9"))});
  props_->Files["intel-file-id"] =
      Has(FileMetadata{.DeployedAt = at, .Name = "/etc/zeek/sensor-intel.dat", .ContentHash = Sha("9.9.9.9")});
  ASSERT_TRUE(ProcessFiles(nullptr, *props_, *db_));
  auto row = db_->GetSensorFileInfo("intel", "bro-intel.dat", uid_);
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE((*row)->FileID);
  // Marks the file as found on the sensor, in contrast to ViaTavrin for one that the server
  // delivered.
  EXPECT_EQ((*row)->LoadedVia, static_cast<int32_t>(domain::UploadMethod::ViaAPI));
  EXPECT_EQ((*row)->DeployedAt, at);
  auto file = db_->GetFileInfo(*(*row)->FileID);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Name, "sensor-intel.dat");
  EXPECT_EQ(file->Desc, "Discovered by tavrin on sensor " + uid_);
  EXPECT_EQ(file->CreatedBy, "SYSTEM");
  EXPECT_EQ(file->Hash, Sha("9.9.9.9"));
  // The new file needs a tenant, and it gets that of the sensor it was found on.
  EXPECT_EQ(file->TenantID, std::optional<std::string>("t1"));
  EXPECT_EQ(props_->LiveConfiguration.AsString("intel-file-id"), std::to_string(file->ID));

  // The next poll with the same hash and time changes nothing and asks
  // nothing.
  api_->ClearRequests();
  ASSERT_TRUE(ProcessFiles(nullptr, *props_, *db_));
  EXPECT_THAT(Requests(), IsEmpty());
  // Recognised by its hash, the file is not stored a second time.
  EXPECT_EQ(Text("SELECT count(*) FROM File"), "1");

  // A CA bundle whose content the sensor no longer has: the fetch fails.
  Script("GET", "/api/ssl/ca-bundles/lost", {Reply::JSON(404, "{}")});
  // ProcessFiles goes through every key of Files, so the intel entry is removed to leave the
  // bundle as the one subject of the pass.
  props_->Files.clear();
  props_->Files["ca-bundle-file-id.lost"] = Has(FileMetadata{.Name = "lost", .ContentHash = "abc"});
  auto st = ProcessFiles(nullptr, *props_, *db_);
  // The handler reports the 404 as a null content without an error. ProcessFiles turns that into a
  // failure, because the poll had just listed the file.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "ProcessFile failed to FetchFileContent for ca-bundle-file-id.lost on " + uid_ + ": file does not exist");
  EXPECT_EQ(props_->LiveConfiguration.AsString("ca-bundle-file-id.lost"), "");
}

// The files step runs at every poll of every connected sensor, and every
// connected sensor stores its metadata files: what one sensor's step asks
// of the store must not grow with the files of the others. A resource file
// the server does not hold was looked up by its hash at each poll through
// a walk of the whole file table.
class FileStepCostTest : public ::testing::Test {
 protected:
  // The counter has to be added to the options before the store is opened with them.
  void SetUp() override {
    auto o = sensordb::testsupport::StoreOptions();
    counter_.AddTo(o);
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_), std::move(o));
    ASSERT_NE(db_, nullptr);
  }
  // db_ is still null if SetUp failed. Background work is stopped here, while the counter and the
  // directory it may use still exist.
  void TearDown() override {
    if (db_) db_->StopBackgroundTasks();
  }
  // Saves the bytes first and then creates the File row that refers to them, the order CreateFile
  // needs. ASSERT cannot be used in a function that returns a value, so a failure is recorded and
  // an empty file returned.
  domain::FileMgrFile Store(const std::string& store, const std::string& name, std::string bytes) {
    fileapi::StringReader r(std::move(bytes));
    auto saved = filemgr::SaveFileIfNotExist(db_->Config().FileContentPath, r);
    EXPECT_TRUE(saved) << saved.error().Message();
    if (!saved) return {};
    auto f = db_->CreateFile(store, name, "", "tester", "t1", saved->content);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : domain::FileMgrFile{};
  }
  // `count` more sensors' metadata files, sharing their content as the
  // files of sensors serving one schema do.
  void OtherSensorsMetadata(int count) {
    const auto first = Store("sensor-metadata", "schema-0", R"({"type":"object"})");
    // The recursion yields 1 to count - 1, and each number becomes a copy of the first row under
    // its own name. For 2000 that is schema-1 to schema-1999 beside schema-0. count must be at
    // least 2, since the recursion's starting row is produced in any case.
    db_->Exec(
        "INSERT INTO File (StoreID, Name, Desc, ContentID) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < ?) SELECT StoreID, 'schema-' || i, Desc, ContentID FROM File, n WHERE File.ID = ?",
        {count - 1, first.ID});
    // The copies bypass CreateFile, so their tenant rows are written here. The first file was the
    // newest row when they were made, which is why a higher ID picks out the copies.
    db_->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'file', CAST(ID AS TEXT), 't1' "
              "FROM File WHERE ID > ?",
              {first.ID});
  }
  // Both numbers are needed: a walk of a whole table is still one statement, and shows only in the
  // rows scanned.
  struct Cost {
    int64_t statements = 0, scanned = 0;
    bool operator==(const Cost&) const = default;
  };
  // One files step of a newly connected sensor reporting a resource file
  // with `hash`: what it cost the store and the file id it made live.
  Cost Step(const std::string& hash, std::string& live) {
    // A new sensor for each step, so that no step finds the file row of an earlier one and takes a
    // shorter path.
    const int64_t id = ++sensors_;
    const std::string uid = "sensor-" + std::to_string(id);
    db_->Exec("INSERT INTO Sensor (ID, UID) VALUES (?, ?)", {id, uid});
    db_->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', ?, 't1')",
              {std::to_string(id)});
    // Made without a driver: the step has to get by with the poll result below and the store.
    auto c = NewConnectionProps(nullptr);
    c->RemoteIdentity = uid;
    c->SensorDatabaseID = id;
    auto poll = std::make_shared<FilePollData>();
    poll->Info = std::make_shared<FileMetadata>(FileMetadata{.Name = "assets.csv", .ContentHash = hash});
    c->Files[kKey] = poll;
    // Taken after the sensor's rows are written, so that these inserts are not counted as part of
    // the step.
    const Cost before{counter_.count.load(), counter_.scan_steps.load()};
    EXPECT_TRUE(ProcessFiles(nullptr, *c, *db_));
    live = c->LiveConfiguration.AsString(kKey);
    return {counter_.count.load() - before.statements, counter_.scan_steps.load() - before.scanned};
  }

  static constexpr const char* kKey = "resource-file-id.assets.assets.csv";
  // Members are destroyed in reverse order, so the store goes before the counter attached to it
  // and the directory it lives in. Keep db_ below both.
  testing::TempDir dir_;
  sensordb::testsupport::StatementCounter counter_;
  std::unique_ptr<sensordb::SensorDB> db_;
  int64_t sensors_ = 0;
};

// Measures the step in an almost empty store, adds the other sensors' files and measures again
// with the same hashes. The cost must be equal, not just small.
TEST_F(FileStepCostTest, OneSensorsStepDoesNotGrowWithTheOtherSensorsFiles) {
  const auto held = Store("resource", "assets.csv", "10.0.0.1,web\n");
  struct Case {
    std::string name, hash, live;
  };
  // The two ways a lookup by hash can end. The miss leaves the live value empty but is no error,
  // as Step expects ProcessFiles to succeed for both.
  const std::vector<Case> cases{
      {"a file the server does not hold", Sha("not stored"), ""},
      {"a file the server holds", held.Hash, std::to_string(held.ID)},
  };
  std::vector<Cost> few;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string live;
    few.push_back(Step(c.hash, live));
    EXPECT_EQ(live, c.live);
  }
  // Added after the baseline is complete. A single walk of the File table would now show up as
  // some 2,000 more rows scanned.
  OtherSensorsMetadata(2000);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string live;
    const Cost many = Step(cases[i].hash, live);
    // The outcome must be the same as before, otherwise the two costs would be those of different
    // paths.
    EXPECT_EQ(live, cases[i].live);
    EXPECT_EQ(many.statements, few[i].statements);
    EXPECT_EQ(many.scanned, few[i].scanned) << "rows walked in whole-table scans, beside 2,000 other files";
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::file_tests
