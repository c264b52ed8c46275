// The sensor catalogue on the running program: an administrator registers
// a software sensor over the API, the simulated sensor links with the
// token it was given, and the catalogue shows it connected, reads it,
// changes and detaches it, and refuses to delete it until it has gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/libc/crypt.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

vxjson::JSONObject Decoded(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

// The catalogue item of the uid in the list, or an absent object.
vxjson::JSONObject ItemOf(const std::string& list, const std::string& uid) {
  for (const auto& v : Decoded(list).AsArray("list"))
    if (const auto* o = v.object_if(); o && o->AsString("uid") == uid) return *o;
  return {};
}

TEST(ServerAPI, SensorCatalogOnTheRunningProgram) {
  Site s;
  auto hash = libc::BcryptHash("Admin-pw-1", 4);
  ASSERT_TRUE(hash);
  auto admin = RunWithInput({"-c", s.conf, "service-process-sync-user", "-a", "admin"}, *hash + "\n");
  ASSERT_EQ(admin.status, 0) << admin.err;
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  APIClient c(s);
  const std::string token = c.Login("admin", "Admin-pw-1");
  ASSERT_FALSE(token.empty());

  // Registration hands out the uid and the link credential.
  auto made = c.Do("POST", "/sensor/catalog", token, R"({"name": "soft-one", "provider": "TETHERED"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto created = Decoded(made.body);
  const std::string uid = created.AsString("uid");
  const std::string link_token = created.AsString("tethering_token");
  ASSERT_EQ(uid.size(), 36u) << made.body;
  ASSERT_EQ(link_token.size(), 32u) << made.body;
  EXPECT_FALSE(ItemOf(c.Do("GET", "/sensor/catalog", token).body, uid).AsBoolean("tavrin.connected"));

  // The simulated software sensor links with that token.
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(testing::sensorsim::SensorModel::Typical(20, 5));
  web::TLSClientOptions t;
  t.ca_files = {s.web.cert.string()};
  auto tls = web::NewClientTLS(t);
  ASSERT_TRUE(tls) << tls.error().Message();
  testing::sensorsim::SoftDial dial;
  dial.url = util::Sprintf("wss://127.0.0.1:%d/tavrin/v1/internal/softsensor/websocket", s.link_port);
  dial.tls = *tls;
  dial.token = link_token;
  dial.instance_id = "i1";
  vxsync::IoPool io(2);
  io.Start();
  auto peer = testing::sensorsim::DialSoftSensor(io, dial, api);
  ASSERT_TRUE(peer) << peer.error().Message() << srv.p.Describe();
  EXPECT_TRUE(testing::Eventually(
      [&] { return ItemOf(c.Do("GET", "/sensor/catalog", token).body, uid).AsBoolean("tavrin.connected"); }))
      << srv.p.Describe();
  auto compact = c.Do("GET", "/class/sensor/list", token);
  EXPECT_THAT(compact.body, HasSubstr(R"("connected": true)")) << compact.body;

  // Once polled, the detail answers; the change is stored.
  web::ClientResponse detail;
  EXPECT_TRUE(testing::Eventually([&] {
    detail = c.Do("GET", "/sensor/catalog/" + uid, token);
    return detail.status != 503;
  }));
  EXPECT_EQ(detail.status, 200) << detail.body;
  EXPECT_TRUE(Decoded(detail.body).AsObject("information").AsBoolean("tavrin.connected")) << detail.body;
  // Its services, fetched afresh from the sensor.
  auto services = c.Do("GET", "/sensor/catalog/" + uid + "/services", token);
  EXPECT_EQ(services.status, 200) << services.body;
  EXPECT_TRUE(Decoded(services.body).AsBoolean("services.querystatus")) << services.body;
  // The change is stored and applied through the configuration manager.
  auto changed = c.Do("PUT", "/sensor/catalog/" + uid, token, R"({"name": "soft-renamed"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(ItemOf(c.Do("GET", "/sensor/catalog", token).body, uid).AsString("name"), "soft-renamed");
  auto detached = c.Do("DELETE", "/sensor/catalog/" + uid + "/relationship", token);
  EXPECT_EQ(detached.status, 204) << detached.body;

  // Linked, it cannot be deleted; gone, it can.
  auto refused = c.Do("DELETE", "/sensor/catalog/" + uid, token);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"message":"Sensor is connected","title":"Sensor is connected"})" "\n");
  peer.value()->Close();
  EXPECT_TRUE(testing::Eventually(
      [&] { return !ItemOf(c.Do("GET", "/sensor/catalog", token).body, uid).AsBoolean("tavrin.connected"); }));
  EXPECT_EQ(c.Do("DELETE", "/sensor/catalog/" + uid, token).status, 204);
  EXPECT_TRUE(ItemOf(c.Do("GET", "/sensor/catalog", token).body, uid).IsAbsent());
  // The link credential never reaches the log.
  EXPECT_THAT(srv.p.Stderr(), ::testing::Not(HasSubstr(link_token)));
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
