// YARA on the running program: a rule file uploaded over GraphQL as a
// multipart request with a session, grouped into a rule set that a policy
// names, reaches the linked simulated sensor of that policy as the built
// archive, and the archive the sensor is sent is the one the rule set
// shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/archives.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

vxjson::JSONObject Data(const std::string& body, const char* operation) {
  vxjson::JSONValue reply;
  EXPECT_TRUE(vxjson::Decode(body, reply)) << body;
  const auto* o = reply.object_if();
  return o ? o->AsObject("data").AsObject(operation) : vxjson::JSONObject::New();
}

// The bytes of the form file `field` of a multipart body.
std::string FormFile(const std::string& body, const std::string& field) {
  const auto head = body.find("name=\"" + field + "\"");
  if (head == std::string::npos) return {};
  const auto start = body.find("\r\n\r\n", head);
  const auto boundary_end = body.find("\r\n");
  if (start == std::string::npos || boundary_end == std::string::npos) return {};
  const std::string boundary = "\r\n" + body.substr(0, boundary_end);
  const auto end = body.find(boundary, start + 4);
  return end == std::string::npos ? std::string() : body.substr(start + 4, end - start - 4);
}

std::string HashOf(const std::string& bytes) {
  fileapi::StringReader r(bytes);
  auto h = fileapi::HexSHA256(&r);
  return h ? *h : h.error().Message();
}

TEST(WebShell, AYaraRuleFileReachesTheSensorOfThePolicyAsTheRulesetsArchive) {
  Site s;
  MakeRoot(s, "Root-pass-1");
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  APIClient c(s);
  const std::string token = c.Login("root", "Root-pass-1");
  ASSERT_FALSE(token.empty());
  vxsync::IoPool io{2};
  io.Start();

  // A sensor platform that runs YARA (its schema has the YARA switch, which
  // is on), loading no rule set yet.
  auto made = c.Do("POST", "/sensor/catalog", token, R"({"name": "yara-edge", "provider": "TETHERED"})");
  ASSERT_EQ(made.status, 200) << made.body;
  vxjson::JSONObject sensor;
  ASSERT_TRUE(vxjson::Decode(made.body, sensor)) << made.body;
  auto model = testing::sensorsim::SensorModel::Typical(20, 5);
  vxjson::JSONObject information;
  ASSERT_TRUE(vxjson::Decode(model.information, information));
  information.Set("platform.type", vxjson::JSONValue("NGS"));
  model.information = vxjson::MustEncode(information);
  vxjson::JSONObject schema;
  ASSERT_TRUE(vxjson::Decode(model.metadata, schema));
  vxjson::JSONObject props = schema.AsObject("properties");
  vxjson::JSONObject yara_switch = vxjson::JSONObject::New();
  yara_switch.Set("type", vxjson::JSONValue("string"));
  props.Set("vantrel.yara.enable", vxjson::JSONValue(std::move(yara_switch)));
  schema.Set("properties", vxjson::JSONValue(std::move(props)));
  model.metadata = vxjson::MustEncode(schema);
  model.configuration.Set("vantrel.yara.enable", vxjson::JSONValue("true"));  // sensors send texts
  model.configuration.Set("yara-file-id", vxjson::JSONValue(""));
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(model);
  api->Script("POST", "/api/yara/ruleset", {testing::sensorsim::Reply::JSON(200, R"({"message":"ok"})")});
  // The policy carries no package bundle: the sensor's own goes first.
  api->Script("DELETE", "/api/bro/packages/bundle/", {testing::sensorsim::Reply::JSON(200, R"({"message":"ok"})")});
  auto peer = DialSiteSoftSensor(io, s, sensor.AsString("tethering_token"), "i1", api);
  ASSERT_TRUE(peer) << peer.error().Message() << srv.p.Describe();
  const std::string uid = sensor.AsString("uid");
  EXPECT_TRUE(testing::Eventually([&] { return c.Do("GET", "/sensor/catalog/" + uid, token).status == 200; }))
      << srv.p.Describe();

  // 1. The rule file, uploaded as a multipart request.
  const std::string rules = "rule edge_marker { strings: $a = \"edge-marker\" condition: $a }";
  auto [upload, upload_type] = GraphUploadForm(
      R"({"query":"mutation($in: NewYaraSource!) { createYaraSource(input: $in) { id name enabled file { name } } }",)"
      R"("variables":{"in":{"name":"edge rules","namespace":"edge","enabled":true,"file":null}}})",
      "variables.in.file", "edge.yar", rules);
  auto created = Graph(io, s, token, upload, upload_type);
  EXPECT_THAT(created.body, HasSubstr(R"("name":"edge rules","enabled":true,"file":{"name":"edge.yar"})"));
  const int64_t source = Data(created.body, "createYaraSource").AsInt64("id");
  ASSERT_GT(source, 0) << created.body;

  // 2. A rule set, to hold it.
  auto set = Graph(io, s, token, R"({"query":"mutation { createYaraRuleset(input: {name: \"edge set\"}) { id } }"})");
  const int64_t ruleset = Data(set.body, "createYaraRuleset").AsInt64("id");
  ASSERT_GT(ruleset, 0) << set.body;

  // 3. A policy names the rule set, and the sensor's group uses it.
  auto policy = c.Do("POST", "/sensor/policy", token,
                     util::Sprintf(R"({"name": "yara policy", "yaraRulesetID": %d, "configuration": {"vantrel.yara.enable": "true"}})",
                                   ruleset));
  ASSERT_EQ(policy.status, 200) << policy.body;
  vxjson::JSONObject p;
  ASSERT_TRUE(vxjson::Decode(policy.body, p)) << policy.body;
  auto group = c.Do("POST", "/sensor/group", token,
                    util::Sprintf(R"({"name": "yara group", "policy.id": %d})", p.AsInt64("id")));
  ASSERT_EQ(group.status, 200) << group.body;
  vxjson::JSONObject g;
  ASSERT_TRUE(vxjson::Decode(group.body, g)) << group.body;
  auto moved = c.Do("PUT", "/sensor/catalog/" + uid, token, util::Sprintf(R"({"group.id": %d})", g.AsInt64("id")));
  ASSERT_EQ(moved.status, 200) << moved.body;

  // The link hands the rule set to the build pipeline; the built archive
  // goes to the policies that name it.
  auto linked = Graph(
      io, s, token,
      util::Sprintf(
          R"({"query":"mutation { associateYaraRulesetToSources(input: {rulesetID: %d, sourceIDs: [%d]}) { message } }"})",
          ruleset, source));
  EXPECT_THAT(linked.body, HasSubstr(util::Sprintf("Successfully associated %d with [%d]", ruleset, source)));
  const std::string query = util::Sprintf(
      R"({"query":"{ yaraRuleset(id: %d) { fileID isProcessing processingError file { name hash } } }"})", ruleset);
  vxjson::JSONObject built;
  EXPECT_TRUE(testing::Eventually([&] {
    built = Data(Graph(io, s, token, query).body, "yaraRuleset");
    return built.Find("fileID") && !built.Find("fileID")->IsNull();
  })) << vxjson::MustEncode(built) << srv.p.Describe();
  const std::string hash = built.AsObject("file").AsString("hash");
  EXPECT_GT(built.AsInt64("fileID"), 0);
  EXPECT_EQ(built.AsObject("file").AsString("name"), "edge set.tar.gz");

  // 4. "yara-file-id" is a file property: the sensor is sent the archive
  // the rule set shows (by hash and name), holding the uploaded rules.
  std::string pushed, form;
  EXPECT_TRUE(testing::Eventually([&] {
    for (const auto& r : api->Requests())
      if (r.Method == "POST" && r.URL.starts_with("/api/yara/ruleset")) {
        pushed = FormFile(r.Body, "file");
        form = r.Body.substr(0, r.Body.find("\r\n\r\n"));
      }
    return !pushed.empty();
  })) << [&] {
    std::string calls;
    for (const auto& r : api->Requests()) calls += r.Method + " " + r.URL + "\n";
    return calls;
  }() << srv.p.Describe();
  EXPECT_EQ(HashOf(pushed), hash);
  EXPECT_THAT(form, HasSubstr(R"(filename="edge set.tar.gz")"));
  auto members = testing::ReadTarGz(pushed);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "edge.yar");
  EXPECT_EQ(members[0].content, rules);
  EXPECT_EQ(members[1].name, "manifest.json");
  peer.value()->Close();
  io.Stop();
  io.Join();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
