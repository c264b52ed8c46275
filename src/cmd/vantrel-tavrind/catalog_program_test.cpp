// The sensor catalogue on the running program: an administrator registers
// a software sensor over the API, the simulated sensor links with the
// token it was given, and the catalogue shows it connected, reads it,
// changes and detaches it, and refuses to delete it until it has gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/linkedsite.h"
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
  LinkedSite site;
  ASSERT_NO_FATAL_FAILURE(site.Start());
  auto& c = *site.c;
  auto& srv = *site.srv;
  const std::string& token = site.token;

  // Registration hands out the uid and the link credential.
  const auto [uid, link_token] = site.Register("soft-one");
  ASSERT_EQ(uid.size(), 36u);
  ASSERT_EQ(link_token.size(), 32u);
  EXPECT_FALSE(ItemOf(c.Do("GET", "/sensor/catalog", token).body, uid).AsBoolean("tavrin.connected"));

  // The simulated software sensor links with that token.
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(testing::sensorsim::SensorModel::Typical(20, 5));
  auto peer = site.Link(link_token, "i1", api);
  ASSERT_NE(peer, nullptr);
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
  peer->Close();
  EXPECT_TRUE(testing::Eventually(
      [&] { return !ItemOf(c.Do("GET", "/sensor/catalog", token).body, uid).AsBoolean("tavrin.connected"); }));
  EXPECT_EQ(c.Do("DELETE", "/sensor/catalog/" + uid, token).status, 204);
  EXPECT_TRUE(ItemOf(c.Do("GET", "/sensor/catalog", token).body, uid).IsAbsent());
  // The link credential never reaches the log.
  EXPECT_THAT(srv.p.Stderr(), ::testing::Not(HasSubstr(link_token)));
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

// Exporter metadata of one type "kafka" whose field "filter" holds a log
// filter, and a sensor running one such instance "k1".
testing::sensorsim::SensorModel FilterModel() {
  auto m = testing::sensorsim::SensorModel::Typical(20, 5);
  m.metadata = R"({"type":"object","properties":{"tavrin.invocation_id":{"type":"string"},)"
               R"("bro.exporters.instances":{"type":"string"},"bro.exporters.k1.type":{"type":"string"}}})";
  m.exporterTypes =
      R"({"kafka":{"deployment":{},"description":"","icons":{},"name":"kafka","type":"kafka","version":"1.0.0",)"
      R"("elements":[{"type":"field","fieldProperties":{"type":"text","name":"Type","fieldName":"type",)"
      R"("defaultValue":""}},{"type":"field","fieldProperties":{"type":"logFilter","name":"Filter",)"
      R"("fieldName":"filter","defaultValue":""}}]}})";
  // No packages, input files or resources: nothing for an apply to import
  // from the sensor first.
  m.packages = "[]";
  m.inputs = "[]";
  m.resourceServices = "{}";
  m.resources.clear();
  m.configuration = vxjson::JSONObject{{"tavrin.invocation_id", vxjson::JSONValue("inv-1")},
                                       {"bro.exporters.instances", vxjson::JSONValue("k1")},
                                       {"bro.exporters.k1.type", vxjson::JSONValue("kafka")}};
  return m;
}

TEST(ServerAPI, ExporterFilterChangeReachesTheSensorsUsingIt) {
  LinkedSite site;
  ASSERT_NO_FATAL_FAILURE(site.Start());
  auto& c = *site.c;
  const auto [uid, link_token] = site.Register("filtered");
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(FilterModel());
  auto peer = site.Link(link_token, "i1", api);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(site.Polled(uid)) << site.srv->p.Describe();

  auto made = c.Do("POST", "/exporter/filter", site.token,
                   R"({"name": "Only DNS", "value": {"op": "eq", "value": "dns", "comment": "dns only"}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t id = Decoded(made.body).AsInt64("id");
  auto filterOnSensor = [&] { return api->Configuration().AsString("bro.exporters.k1.filter"); };

  // The sensor takes the filter by reference; its text reaches the sensor.
  auto assigned = c.Do("PUT", "/sensor/catalog/" + uid, site.token,
                       util::Sprintf(R"({"filter-exceptions.current": {"bro.exporters.k1.filter": %d}})", id));
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  auto puts = [&] {
    std::string out;
    for (const auto& r : api->Requests())
      if (r.Method != "GET") out += r.Method + " " + r.URL + " " + r.Body.substr(0, 400) + "\n";
    return out;
  };
  EXPECT_TRUE(testing::Eventually([&] { return filterOnSensor() == R"({"op":"eq","value":"dns"})"; }))
      << "on the sensor: " << filterOnSensor() << "\n" << puts() << "\ndetail: "
      << c.Do("GET", "/sensor/catalog/" + uid, site.token).body.substr(0, 3000);

  // A change of the filter alone is pushed to the sensor that uses it.
  auto changed = c.Do("PUT", "/exporter/filter/" + std::to_string(id), site.token,
                      R"({"value": {"op": "ne", "value": "dns"}})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"message":"OK"})" "\n");
  EXPECT_TRUE(testing::Eventually([&] { return filterOnSensor() == R"({"op":"ne","value":"dns"})"; }))
      << filterOnSensor() << site.srv->p.Describe();
  // The list names the sensor; while it does, the filter stays.
  EXPECT_THAT(c.Do("GET", "/exporter/filter/list", site.token).body, HasSubstr(uid));
  EXPECT_EQ(c.Do("DELETE", "/exporter/filter/" + std::to_string(id), site.token).status, 409);
  peer->Close();
  EXPECT_EQ(site.srv->Stop(), 0) << site.srv->p.Describe();
}

TEST(ServerAPI, AnAutoScalingSensorIsListedWithEveryInstance) {
  LinkedSite site;
  ASSERT_NO_FATAL_FAILURE(site.Start());
  auto& c = *site.c;
  const auto [uid, link_token] = site.Register("scaled");
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(testing::sensorsim::SensorModel::Typical(20, 5));
  auto first = site.Link(link_token, "i1", api);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(site.Polled(uid)) << site.srv->p.Describe();
  auto second = site.Link(link_token, "i2", api);
  ASSERT_NE(second, nullptr);

  // Both instances are counted, and the item's services are theirs
  // combined, one entry per instance.
  vxjson::JSONObject item;
  EXPECT_TRUE(testing::Eventually([&] {
    item = ItemOf(c.Do("GET", "/sensor/catalog", site.token).body, uid);
    return item.Contains("tavrin.connected.instances") && item.AsInt64("tavrin.connected.instances") == 2 &&
           item.AsArray("services.instances").size() == 2;
  })) << vxjson::MustEncode(item) << site.srv->p.Describe();
  for (const auto& inst : item.AsArray("services.instances")) {
    const auto* o = inst.object_if();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->AsArray("services.status").size(), 3u) << vxjson::MustEncode(item);
  }
  EXPECT_TRUE(item.AsBoolean("services.querystatus"));
  first->Close();
  second->Close();
  EXPECT_EQ(site.srv->Stop(), 0) << site.srv->p.Describe();
}

// Names of 50 kB and 2 MiB once ended the process (the pattern check's
// matcher recursed once per character): they are refused by length, as is
// a name nested deeper than the JSON reader reads, and the server serves on.
TEST(ServerAPI, LongAndDeepSensorNamesAreRefusedAndTheServerServesOn) {
  LinkedSite site;
  ASSERT_NO_FATAL_FAILURE(site.Start());
  auto& c = *site.c;
  struct Case {
    std::string name, body, message;
  };
  const std::string deep = std::string(5000, '[') + "\"a\"" + std::string(5000, ']');
  const Case cases[] = {
      {"50 kB", util::Sprintf(R"({"name": "%s", "provider": "TETHERED"})", std::string(50000, 'a')),
       "Invalid sensor name: longer than 255 characters"},
      {"2 MiB", util::Sprintf(R"({"name": "%s", "provider": "TETHERED"})", std::string(2 << 20, 'a')),
       "Invalid sensor name: longer than 255 characters"},
      {"deep", R"({"name": )" + deep + R"(, "provider": "TETHERED"})", "Unable to deserialize request data"},
  };
  for (const auto& k : cases) {
    auto r = c.Do("POST", "/sensor/catalog", site.token, k.body);
    EXPECT_EQ(r.status, 400) << k.name << ": " << r.body << site.srv->p.Describe();
    EXPECT_EQ(r.body, Error(k.message)) << k.name;
  }
  EXPECT_EQ(c.Do("GET", "/sensor/catalog", site.token).status, 200) << site.srv->p.Describe();
  site.Register(std::string(255, 'n'));
  EXPECT_EQ(site.srv->Stop(), 0) << site.srv->p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
