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

TEST(ServerAPI, SensorWritesOnTheRunningProgram) {
  ProxySite s;
  s.Record("p1", "1", "");
  MakeRoot(s, "Root-pass-1");
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(4, 1024);
  auto model = testing::sensorsim::SensorModel::Typical(20, 5);
  model.inputs = "[]";
  // Only the maker's signed packages: the sensor has no bundle of its own
  // for the server to import before it applies.
  model.packages = R"([{"name":"zeek-af_packet","package_name":"zeek-af_packet","loaded":true,"signed":true}])";
  auto appliance = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  appliance->UseModel(model);
  testing::sensorsim::ApplianceAgent agent(
      testing::sensorsim::ApplianceDial(util::Sprintf("127.0.0.1:%d", s.link_port), s.ca, "s3cret", &s.device), io,
      handlers);
  ASSERT_TRUE(agent.Connect("p1", appliance)) << srv.p.Describe();

  APIClient c(s);
  const std::string token = c.Login("root", "Root-pass-1");
  ASSERT_FALSE(token.empty());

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
  web::ClientResponse put;
  EXPECT_TRUE(testing::Eventually([&] {
    put = c.Do("PUT", "/sensor/instance/p1/api/configuration", token, util::Sprintf(R"({"%s":"tuned"})", key));
    return put.status != 503;
  })) << put.body;
  EXPECT_EQ(put.status, 202) << put.body << srv.p.Describe();
  EXPECT_EQ(JSON(put.body), JSON(R"({"message":"ok"})"));
  EXPECT_THAT(std::string(put.headers.Get("Location").value_or("")),
              MatchesRegex(util::Sprintf("https://127\\.0\\.0\\.1:%d/tavrin/v1/sensor/instance/p1/api/configuration/"
                                         "sync-status",
                                         s.port)));
  EXPECT_TRUE(testing::Eventually([&] { return appliance->Configuration().AsString(key) == "tuned"; }))
      << srv.p.Describe();

  ::kill(srv.p.pid(), SIGTERM);
  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  agent.Stop();
  handlers.Stop();
  io.Stop();
  io.Join();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
