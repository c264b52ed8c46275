// A sensor's file-valued properties through the proxy, over the real
// configuration manager and file store with a linked simulated appliance:
// the file stored under its name, the property set for the sensor and
// pushed to it, appends, deletions, the path and name checks, the feature
// gates and dry runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fileapi/fileapi.h"
#include "sensorapi/app/sensorwrites.h"
#include "sensorapi/app/testsupport/linkedsensor.h"

namespace tavrin::sensorapi::app {
namespace sensorfile_cases {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::ErrorBody;
using testsupport::FormPart;

// A decode failure marks the test as failed but does not stop it, so the comparison that follows
// still runs and shows its own mismatch.
vxjson::JSONValue JSON(const std::string& text) {
  vxjson::JSONValue v;
  EXPECT_TRUE(vxjson::Decode(text, v)) << text;
  return v;
}

// Calls the parsers directly, without a server, so each refusal text is compared exactly,
// including the whole path it quotes.
TEST(SensorFilePaths, PropertiesFromTheWholePath) {
  // The parsers get the request's whole path, so the marker sits behind this prefix in every case
  // and not at the start.
  const std::string base = "/tavrin/v1/sensor/instance/s-1";
  struct Case {
    util::Result<std::string> (*parse)(std::string_view);
    std::string path;
    std::string property;  // empty: refused with `text`
    std::string text;
  };
  // Each parser has at least one accepted name, an empty name and a name it refuses. The input row
  // with the marker twice covers the rule that it may occur only once.
  const std::vector<Case> cases = {
      {&inputFileProperty, base + "/api/bro/input/hosts.tsv", "input-file-id.hosts.tsv", ""},
      {&inputFileProperty, base + "/api/bro/input/", "", "input file name not specified: " + base + "/api/bro/input/"},
      {&inputFileProperty, base + "/api/bro/input/a/api/bro/input/b", "",
       "not a bro input path: " + base + "/api/bro/input/a/api/bro/input/b"},
      {&inputFileProperty, base + "/api/bro/input/zpcap.rules", "",
       "managing the 'zpcap.rules' file via the input framework API is not allowed"},
      {&caBundleFileProperty, base + "/api/ssl/ca-bundles/corp_1", "ca-bundle-file-id.corp_1", ""},
      {&caBundleFileProperty, base + "/api/ssl/ca-bundles/corp.pem", "",
       "the CA bundle name must consist of just letters, digits, underscores and hyphens"},
      {&caBundleFileProperty, base + "/api/ssl/ca-bundles/", "", "ca bundle name not specified: " + base +
                                                                     "/api/ssl/ca-bundles/"},
      {&suricataResourceProperty, base + "/api/upload/suricata/threshold.config", "suricata-threshold-file-id", ""},
      {&suricataResourceProperty, base + "/api/upload/suricata/suricata.yaml", "suricata-yaml-file-id", ""},
      {&suricataResourceProperty, base + "/api/upload/suricata/other.conf", "",
       "Unrecognized Suricata resource name: other.conf"},
      {&suricataResourceProperty, base + "/api/upload/suricata/", "",
       "resource name not specified: " + base + "/api/upload/suricata/"},
  };
  for (const auto& k : cases) {
    auto got = k.parse(k.path);
    if (k.property.empty()) {
      // An assertion, not an expectation, because the next line reads the error, which only a
      // failed result holds.
      ASSERT_FALSE(got) << k.path;
      EXPECT_EQ(got.error().Message(), k.text) << k.path;
    } else {
      ASSERT_TRUE(got) << k.path << ": " << got.error().Message();
      EXPECT_EQ(*got, k.property);
    }
  }
}

TEST(SensorFilePaths, StorableNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // 255 and 256 letters stand on both sides of the length limit. The name with a zero byte is
  // built with an explicit length of 3, since a plain literal would end at that byte and test just
  // "a".
  const std::vector<Case> cases = {
      {"schema.tgz", true}, {"rules v2.json", true}, {std::string(255, 'a'), true},
      {"", false},          {"../x", false},         {"a/b", false},
      {"a\\b", false},      {"a..b", false},         {"a\nb", false},
      {std::string("a\0b", 3), false},                {std::string(256, 'a'), false},
  };
  for (const auto& k : cases) EXPECT_EQ(IsStorableFileName(k.name), k.ok) << k.name;
}

// Runs a server and one linked simulated sensor, "app-1" of tenant "org1", for each test. Send
// makes a request as a user would, Desired and FileOf read what the server stored, and the
// sensor's request log shows what was pushed.
class SensorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto model = testing::sensorsim::SensorModel::Typical(10, 4);
    // Starts the sensor without input files, so that the first append in the tests finds nothing
    // stored.
    model.inputs = "[]";
    // The file-valued keys this sensor's metadata knows.
    model.metadata.resize(model.metadata.size() - 2);
    // The resize cuts the last two closing braces so that the keys go inside the innermost object.
    // Of the three braces ending this text, one closes the last key's own object and two put back
    // those that were cut. The metadata must therefore end in exactly "}}" with nothing after it.
    model.metadata += R"(,"kafka-file-id":{"type":"string"},"intel-file-id":{"type":"string"}}})";
    l_ = std::make_unique<testsupport::LinkedSensor>("app-1", "org1", std::move(model));
    // Three paths with three methods each give nine scripted answers, covering the pushes that
    // these tests cause when a file is set, added to or removed.
    for (const char* path : {"/api/bro/intel", "/api/bro/input/hosts2.tsv", "/api/upload/kafka/schema"}) {
      l_->Sensor().Script("PUT", path, {testing::sensorsim::Reply::JSON(200, "{}")});
      l_->Sensor().Script("POST", path, {testing::sensorsim::Reply::JSON(200, "{}")});
      l_->Sensor().Script("DELETE", path, {testing::sensorsim::Reply::JSON(200, "{}")});
    }
    // Same tenant as the sensor, so this token passes the tenant check; the test of refusals mints
    // one for another tenant.
    editor_ = S().Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1", .user = "editor"});
  }
  testsupport::APIServer& S() { return l_->Server(); }
  web::ClientResponse Send(const std::string& method, const std::string& sensorPath, std::vector<FormPart> parts,
                           const std::string& token = "") {
    auto [body, headers] = testsupport::MultipartRequest(parts);
    // An empty token stands for the editor's, so only tests about other users have to pass one.
    return S().Do(method, "/sensor/instance/app-1" + sensorPath, token.empty() ? editor_ : token, std::move(body),
                  std::move(headers));
  }
  std::string Desired(const std::string& key) {
    auto d = S().DB().GetSensorDesiredConfig(*S().DB().GetSensorID("app-1"));
    return d ? storedText(d->Get(key)) : "<none>";
  }
  // Brings a string, a number kept as text and an integer to the same text form, so a file id
  // compares equal however it is held. Other kinds come back as their name in angle brackets,
  // which cannot be mistaken for an id.
  static std::string storedText(const vxjson::JSONValue& v) {
    if (const auto* s = v.string_if()) return *s;
    if (const auto* n = v.number_if()) return *n;
    if (const auto* i = v.int64_if()) return std::to_string(*i);
    return "<" + std::string(vxjson::JSONKindName(v)) + ">";
  }
  // The stored file the property names: its record and content.
  std::pair<domain::FileMgrFile, std::string> FileOf(const std::string& key) {
    const std::string text = Desired(key);
    int64_t id = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << key << " holds " << text << ", no file id";
      return {};
    }
    id = std::stoll(text);
    auto info = S().DB().GetFileInfo(id);
    EXPECT_TRUE(info);
    auto r = S().DB().GetFileContentReader(id);
    EXPECT_TRUE(r);
    auto all = fileapi::ReadAll(**r);
    (void)(*r)->Close();
    // Falls back to an empty record or content, so the caller's comparisons fail in the ordinary
    // way when a lookup went wrong.
    return {info ? *info : domain::FileMgrFile{}, all ? *all : ""};
  }

  // Held by pointer because the sensor model has to be changed in SetUp before the linked sensor
  // is built from it.
  std::unique_ptr<testsupport::LinkedSensor> l_;
  std::string editor_;
};

// Follows one upload through the reply, the stored record, its content and the request that
// reaches the sensor, then covers how the stored name is chosen.
TEST_F(SensorFiles, AnUploadIsStoredSetAndPushed) {
  const std::string intel = "10.0.0.9\tIntel::ADDR\n";
  auto r = Send("PUT", "/api/bro/intel", {{"file", intel, "bad-hosts.dat"}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r.body), JSON(R"({"message":"ok"})"));
  // Only the end of the address is matched, since the part before it depends on where the test
  // server runs.
  EXPECT_THAT(std::string(r.headers.Get("Location").value_or("")),
              MatchesRegex(".*/sensor/instance/app-1/api/configuration/sync-status"));
  EXPECT_EQ(std::string(r.headers.Get("X-Info-Message").value_or("")),
            "The configuration change is being applied to the sensor");
  auto [file, content] = FileOf("intel-file-id");
  EXPECT_EQ(file.Name, "bad-hosts.dat");
  EXPECT_EQ(file.TenantID.value_or(""), "org1");
  EXPECT_EQ(file.Desc, "Uploaded by editor via vantrel-client");
  EXPECT_EQ(content, intel);
  // The 202 may come before the push, so the sensor's log is polled. The content is searched for
  // inside the body because the request may wrap it.
  EXPECT_TRUE(testing::Eventually([&] {
    for (const auto& req : l_->Sensor().Requests())
      if (req.URL.starts_with("/api/bro/intel") && req.Method == "PUT" && req.Body.find(intel) != std::string::npos)
        return true;
    return false;
  })) << "the sensor receives the file";
  // The first change has to be finished before the next upload, so that the two do not overlap on
  // the sensor.
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));

  // The name parameter decides, absent or empty too; a name that could
  // leave the store's folder is refused.
  struct Case {
    std::string query;
    std::string stored;  // empty: refused
  };
  // The part is sent as "upload.tgz" each time, yet an absent or empty parameter gives the store's
  // default, "schema.tgz". "..%2Fx.tgz" decodes to "../x.tgz" and fails on the dots and the slash,
  // "a%2Fb" on the slash alone.
  const std::vector<Case> names = {
      {"", "schema.tgz"}, {"?file-name=", "schema.tgz"}, {"?file-name=mine.tgz", "mine.tgz"},
      {"?file-name=..%2Fx.tgz", ""}, {"?file-name=a%2Fb", ""},
  };
  for (const auto& k : names) {
    auto put = Send("PUT", "/api/upload/kafka/schema" + k.query, {{"file", "schema", "upload.tgz"}});
    if (k.stored.empty()) {
      EXPECT_EQ(put.body, ErrorBody("invalid file name")) << k.query;
      continue;
    }
    EXPECT_EQ(put.status, 202) << k.query << ": " << put.body;
    EXPECT_EQ(FileOf("kafka-file-id").first.Name, k.stored) << k.query;
    ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));
  }
  // The form itself is readable but has no part called "file", which is the case of a missing
  // field and not of a broken form.
  EXPECT_EQ(Send("PUT", "/api/bro/intel", {{"other", "x", "x.dat"}}).body, ErrorBody("file content error"));
}

// Walks one input file through two appends and a deletion, then repeats changes with the sensor
// disconnected, where the order of the steps matters because each builds on the stored state
// before it.
TEST_F(SensorFiles, AppendsDeletionsAndDryRuns) {
  auto first = Send("POST", "/api/bro/input/hosts2.tsv", {{"file", "a\n", "ignored.tsv"}});
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(FileOf("input-file-id.hosts2.tsv").second, "a\n") << "nothing stored before: the upload alone";
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));
  // The stored "a\n" is streamed before the new "b\n", so the property now names a new file that
  // holds both lines. Its name still comes from the path, not from "ignored.tsv".
  auto second = Send("POST", "/api/bro/input/hosts2.tsv", {{"file", "b\n", "ignored.tsv"}});
  ASSERT_EQ(second.status, 202) << second.body;
  auto [file, content] = FileOf("input-file-id.hosts2.tsv");
  EXPECT_EQ(content, "a\nb\n");
  EXPECT_EQ(file.Name, "hosts2.tsv");
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));

  const std::string before = Desired("intel-file-id");
  // Compared with the value read just before, so the check holds whatever that value is. No
  // Location is sent because a dry run starts no sync.
  auto dry = Send("PUT", "/api/bro/intel?dry-run=true", {{"file", "x", "x.dat"}});
  EXPECT_EQ(dry.status, 200);
  EXPECT_FALSE(dry.headers.Has("Location"));
  EXPECT_EQ(Desired("intel-file-id"), before);

  // A deletion on a connected sensor answers like an upload, with 202, and leaves the property
  // present but empty.
  auto removed = Send("DELETE", "/api/bro/input/hosts2.tsv", {});
  EXPECT_EQ(removed.status, 202) << removed.body;
  EXPECT_EQ(Desired("input-file-id.hosts2.tsv"), "");
  ASSERT_TRUE(testing::Eventually([&] { return l_->Settled(); }));

  l_->Disconnect();
  // Without a connection the deletion is still stored: the reply is 200 with no Location, but it
  // keeps the info message.
  auto away = Send("DELETE", "/api/bro/intel", {});
  EXPECT_EQ(away.status, 200) << away.body;
  EXPECT_FALSE(away.headers.Has("Location"));
  EXPECT_EQ(std::string(away.headers.Get("X-Info-Message").value_or("")),
            "The configuration change is being applied to the sensor");
  // Gated properties need a live connection because the feature flags are read from it. The
  // deletion on the next line is gated in the same way, and its text has no final full stop.
  EXPECT_EQ(Send("PUT", "/api/zorpapcap/rule", {{"file", "{}", "r.json"}}).body, ErrorBody("Not connected to sensor."));
  EXPECT_EQ(Send("DELETE", "/api/yara/ruleset", {}).body, ErrorBody("Not connected to sensor"));
  l_->Reconnect();
}

// Each case is refused at a different step, so the expected status also fixes the order in which
// path, tenant and feature are checked.
TEST_F(SensorFiles, PathCheckTenantAndFeatureGates) {
  // Has the same actions as the editor and differs only in the tenant, so its 403 can come only
  // from the tenant check.
  const std::string outsider = S().Mint({.actions = "list_sensors,edit_sensors", .tenant = "org2"});
  struct Case {
    std::string method, path, token;
    int status;
    std::string text;  // the message; empty: not compared
  };
  // The two YARA rows send the same request: the outsider gets 403 and the editor 503. Swapping
  // the two checks would tell the outsider that the feature is off.
  const std::vector<Case> cases = {
      {"PUT", "/api/bro/input/zpcap.rules", editor_, 400,
       "managing the 'zpcap.rules' file via the input framework API is not allowed"},
      {"PUT", "/api/ssl/ca-bundles/corp.pem", editor_, 400,
       "the CA bundle name must consist of just letters, digits, underscores and hyphens"},
      {"PUT", "/api/upload/suricata/other.conf", editor_, 400, "Unrecognized Suricata resource name: other.conf"},
      // The tenant answers before the sensor's features are told.
      {"POST", "/api/yara/ruleset", outsider, 403, ""},
      {"POST", "/api/yara/ruleset", editor_, 503,
       "The operation is not available because YARA is not enabled on the sensor"},
      {"PUT", "/api/bro/intel", outsider, 403, ""},
  };
  for (const auto& k : cases) {
    // The same small part goes with every case, so a missing file cannot be the cause of a
    // refusal.
    auto r = Send(k.method, k.path, {{"file", "x", "x.dat"}}, k.token);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << ": " << r.body;
    if (!k.text.empty()) {
      EXPECT_EQ(r.body, ErrorBody(k.text)) << k.path;
    }
  }
  EXPECT_EQ(Desired("intel-file-id"), "") << "nothing stored by a refusal";
}

// Shows that single-sensor mode turns off only the append: the same file sent with PUT is still
// accepted.
TEST(SensorFilesSingleSensor, AnAppendIsNotServedBesideOneSensor) {
  auto model = testing::sensorsim::SensorModel::Typical(6, 2);
  model.inputs = "[]";
  // The callback changes the services before the server uses them, which is how the mode is
  // switched on for this one test.
  testsupport::LinkedSensor l("local", "org1", std::move(model), [](Services& sv) { sv.SingleSensorMode = true; });
  l.Sensor().Script("PUT", "/api/bro/input/hosts3.tsv", {testing::sensorsim::Reply::JSON(200, "{}")});
  const std::string token = l.Server().Mint({.actions = "list_sensors,edit_sensors", .tenant = "org1"});
  auto [body, headers] = testsupport::MultipartRequest({{"file", "a\n", "hosts3.tsv"}});
  // The path says "any" while the sensor is called "local"; in this mode the request still reaches
  // the one sensor. Body and headers are passed without moving them, since the PUT below sends
  // them again.
  auto append = l.Server().Do("POST", "/sensor/instance/any/api/bro/input/hosts3.tsv", token, body, headers);
  EXPECT_EQ(append.body, ErrorBody("not implemented"));
  auto put = l.Server().Do("PUT", "/sensor/instance/any/api/bro/input/hosts3.tsv", token, body, headers);
  EXPECT_EQ(put.status, 202) << put.body;
}

}  // namespace
}  // namespace sensorfile_cases
}  // namespace tavrin::sensorapi::app
