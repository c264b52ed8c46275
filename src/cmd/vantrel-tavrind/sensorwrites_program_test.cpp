// One sensor's writes on the running program: a Zeek bundle uploaded,
// listed, downloaded byte for byte and deleted; and a configuration change
// through an appliance's own API path, which the server stores and pushes
// to the linked appliance.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/linksite.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/archives.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

vxjson::JSONValue JSON(const std::string& text) {
  vxjson::JSONValue v;
  EXPECT_TRUE(vxjson::Decode(text, v)) << text;
  return v;
}

// The running program with the appliance "p1" linked (a typical model of
// 20 parameters), and its administrator signed in.
struct LinkedAppliance {
  ProxySite s;
  std::unique_ptr<Server> srv;
  vxsync::IoPool io{2};
  vxsync::BlockingPool handlers{4, 1024};
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> appliance = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent;
  std::unique_ptr<APIClient> c;
  std::string token;

  void Start(std::vector<std::string> env = {}) {
    s.Record("p1", "1", "");
    MakeRoot(s, "Root-pass-1");
    srv = std::make_unique<Server>(s, std::vector<std::string>{}, std::move(env));
    ASSERT_TRUE(srv->p.WaitForPort(s.port, 90s)) << srv->p.Describe();
    ASSERT_TRUE(srv->p.WaitForPort(s.link_port, 10s)) << srv->p.Describe();
    io.Start();
    auto model = testing::sensorsim::SensorModel::Typical(20, 5);
    model.inputs = "[]";
    // Only the maker's signed packages: the sensor has no bundle of its own
    // for the server to import before it applies.
    model.packages = R"([{"name":"zeek-af_packet","package_name":"zeek-af_packet","loaded":true,"signed":true}])";
    appliance->UseModel(model);
    agent = std::make_unique<testing::sensorsim::ApplianceAgent>(
        testing::sensorsim::ApplianceDial(util::Sprintf("127.0.0.1:%d", s.link_port), s.ca, "s3cret", &s.device), io,
        handlers);
    ASSERT_TRUE(agent->Connect("p1", appliance)) << srv->p.Describe();
    c = std::make_unique<APIClient>(s);
    token = c->Login("root", "Root-pass-1");
    ASSERT_FALSE(token.empty());
  }
  // A configuration change through the appliance's own path, once the
  // first poll has read the sensor.
  web::ClientResponse PutConfiguration(const std::string& body) {
    web::ClientResponse put;
    EXPECT_TRUE(testing::Eventually([&] {
      put = c->Do("PUT", "/sensor/instance/p1/api/configuration", token, body);
      return put.status != 503;
    })) << put.body;
    return put;
  }
  void Stop() {
    ::kill(srv->p.pid(), SIGTERM);
    EXPECT_EQ(srv->p.Wait(), 0) << srv->p.Describe();
    agent->Stop();
    handlers.Stop();
    io.Stop();
    io.Join();
  }
};

TEST(ServerAPI, SensorWritesOnTheRunningProgram) {
  LinkedAppliance site;
  ASSERT_NO_FATAL_FAILURE(site.Start());
  auto& s = site.s;
  auto& srv = *site.srv;
  auto& c = *site.c;
  auto& appliance = site.appliance;
  const std::string& token = site.token;

  // A bundle, built here, through its whole life.
  const std::string bytes = testing::TarGz({{"manifest.txt", "[bundle]\nalpha = 1.0\n"},
                                            {"alpha/zkg.meta", "[package]\ndescription = alpha\n"}});
  const std::string boundary = "prog-b0undary";
  std::string form;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"name", "Edge"},
                                                                                   {"description", "d"}})
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"edge.bundle\"\r\n" +
          "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  webctx::Headers h;
  h.Set("Authorization", "Bearer " + token);
  h.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  auto saved = web::Fetch(c.io, "PUT", c.base + "/sensor/bundle", c.opts, form, h);
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_EQ(saved->status, 201) << saved->body << srv.p.Describe();
  const int64_t id = JSON(saved->body).object_if()->AsInt64("id");
  auto listed = c.Do("GET", "/sensor/bundle", token);
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.body, HasSubstr(R"("name":"Edge")"));
  auto file = c.Do("GET", util::Sprintf("/sensor/bundle/%d/file", id), token);
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == bytes) << "the download is the upload, byte for byte";
  EXPECT_EQ(c.Do("DELETE", util::Sprintf("/sensor/bundle/%d", id), token).status, 204);
  EXPECT_EQ(JSON(c.Do("GET", "/sensor/bundle", token).body), JSON("[]"));

  // A configuration change through the appliance's own path: accepted
  // once the first poll has read the sensor, then pushed to it.
  const std::string key = "zeek.tuning.param_0003";
  auto put = site.PutConfiguration(util::Sprintf(R"({"%s":"tuned"})", key));
  EXPECT_EQ(put.status, 202) << put.body << srv.p.Describe();
  EXPECT_EQ(JSON(put.body), JSON(R"({"message":"ok"})"));
  EXPECT_THAT(std::string(put.headers.Get("Location").value_or("")),
              MatchesRegex(util::Sprintf("https://127\\.0\\.0\\.1:%d/tavrin/v1/sensor/instance/p1/api/configuration/"
                                         "sync-status",
                                         s.port)));
  EXPECT_TRUE(testing::Eventually([&] { return appliance->Configuration().AsString(key) == "tuned"; }))
      << srv.p.Describe();
  site.Stop();
}

// Keys of TAVRIN_BLOCKLIST, however blanks separate them (a tab, a new
// line, the carriage return a file leaves), are never pushed; the keys
// taken are logged at start.
TEST(ServerAPI, BlockListedKeysNeverReachTheSensor) {
  LinkedAppliance site;
  ASSERT_NO_FATAL_FAILURE(
      site.Start({"TAVRIN_BLOCKLIST=zeek.tuning.param_0002\tzeek.tuning.param_0003\r\n zeek.tuning.param_0004\r"}));
  EXPECT_THAT(LogMessages(site.srv->p.Stderr()),
              ::testing::Contains("Using TAVRIN_BLOCKLIST, keys never pushed to sensors: zeek.tuning.param_0002, "
                                  "zeek.tuning.param_0003, zeek.tuning.param_0004"));
  auto put = site.PutConfiguration(
      R"({"zeek.tuning.param_0001":"tuned","zeek.tuning.param_0002":"blocked","zeek.tuning.param_0003":"blocked",)"
      R"("zeek.tuning.param_0004":"blocked"})");
  EXPECT_EQ(put.status, 202) << put.body << site.srv->p.Describe();
  // The change pushed is one delta: once its allowed key arrived, a blocked
  // one would have come with it.
  EXPECT_TRUE(testing::Eventually([&] {
    return site.appliance->Configuration().AsString("zeek.tuning.param_0001") == "tuned";
  })) << site.srv->p.Describe();
  for (const char* key : {"zeek.tuning.param_0002", "zeek.tuning.param_0003", "zeek.tuning.param_0004"})
    EXPECT_NE(site.appliance->Configuration().AsString(key), "blocked") << key;
  site.Stop();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
