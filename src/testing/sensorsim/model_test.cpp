// The simulated sensor's model: off by default, then answering the poll's
// resources from its state, with scripted replies still first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "testing/sensorsim/fakeapi.h"

namespace tavrin::testing::sensorsim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Hands the request straight to Handle, with no socket or link between, so the status and body
// checked are the fake API's own. The request's headers and body stay at their defaults.
Reply Get(FakeSensorAPI& api, std::string url, std::string method = "GET") {
  HTTPRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  return api.Handle(r);
}

// A body that is not JSON fails the test and prints the text, but the caller still gets a default
// value instead of a dereferenced empty result.
vxjson::JSONValue Body(const Reply& r) {
  auto v = vxjson::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : vxjson::JSONValue();
}

TEST(SensorModel, OffByDefault) {
  FakeSensorAPI api;
  EXPECT_EQ(Get(api, "/api/system/status/information").status, 404);
  EXPECT_EQ(Get(api, "/api/metrics/current").status, 404);
  EXPECT_EQ(Get(api, "/api/configuration").body, "{}\n");
}

TEST(SensorModel, AnswersThePollFromItsState) {
  FakeSensorAPI api;
  api.EnableModel(SimulatedSensor());
  api.SetConfiguration(SimulatedConfiguration());

  struct Case {
    std::string url;
    int status;
    size_t size;  // entries of the answer's list or object
  };
  // The 404 rows expect one entry too: a resource the sensor lacks must still answer with
  // parseable JSON, not with an empty body.
  const std::vector<Case> cases = {
      {"/api/configuration?all=1", 200, 957},
      {"/api/configuration/metadata?all=1", 200, 0},
      {"/api/metrics/current", 200, 1605},
      {"/api/bro/packages", 200, 90},
      {"/api/system/status/services/", 200, 2},
      {"/api/v2/system/status/services/", 200, 2},
      {"/api/bro/input/", 200, 1},
      {"/api/resource_services", 200, 1},
      {"/api/resource?service=suricata", 200, 4},
      {"/api/resource?service=zeek", 404, 1},
      {"/api/bro/logs", 200, 2},
      {"/api/ssl/ca-bundles", 200, 1},
      {"/api/exporter/types", 200, 1},
      {"/api/updates/", 200, 0},
      {"/api/updates/updating/", 200, 4},
      {"/api/zorpapcap/schema", 404, 1},
  };
  for (const auto& c : cases) {
    auto r = Get(api, c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    auto v = Body(r);
    // This answer keeps its entries one level down, under "properties", so they are counted there
    // and the row's size of 0 is not compared. The 957 matches the number of settings in the first
    // row.
    if (c.url.starts_with("/api/configuration/metadata")) {
      EXPECT_EQ(v.object_if()->AsObject("properties").size(), 957u);
      continue;
    }
    // A list counts its elements and an object its keys; a null or a scalar counts as 0.
    const size_t n = v.array_if() ? v.array_if()->size() : v.object_if() ? v.object_if()->size() : 0;
    EXPECT_EQ(n, c.size) << c.url;
  }
  // A real boolean, not the text "true": SimulatedSensor() was called without the flag that the
  // last test passes.
  EXPECT_EQ(Body(Get(api, "/api/configuration")).object_if()->Get("tavrin.enable"), vxjson::JSONValue(true));

  // Package metadata only when asked for.
  EXPECT_THAT(Get(api, "/api/bro/packages").body, Not(HasSubstr("\"metadata\"")));
  EXPECT_THAT(Get(api, "/api/bro/packages?include_metadata=1").body, HasSubstr("\"metadata\""));
  // The icon of an exporter type by its name.
  auto icon = Get(api, "/api/exporter/types/syslog/icon?type=logo");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(HeaderValue(icon.headers, "content-type"), "image/png");
  EXPECT_EQ(Get(api, "/api/exporter/types/syslog/icon?type=other").status, 404);
  EXPECT_EQ(Get(api, "/api/metrics/historic", "OPTIONS").body, "[]\n");

  // Changes and scripted replies.
  api.UpdateModel([](SensorModel& m) { m.banner.reset(); });
  // The change made to the live model shows in the next request, without enabling the model again.
  EXPECT_EQ(Get(api, "/api/authentication/banner/pre-login").status, 404);
  // The table above got 200 and 1605 entries from this same path, so the 503 shows that a scripted
  // reply goes before the model.
  api.Script("GET", "/api/metrics/current", {Reply::JSON(503, "{}")});
  EXPECT_EQ(Get(api, "/api/metrics/current").status, 503);
}

TEST(SensorModel, TextValuesAsASoftwareSensorSendsThem) {
  FakeSensorAPI api;
  api.EnableModel(SimulatedSensor(true));
  // One value for each conversion: a number and a boolean come back as text, a clear password
  // comes back in base64, and a password already hashed in the $6$ form comes back unchanged.
  auto config = vxjson::JSONObject{{"zeek.workers", 4},
                                   {"bro.enable", true},
                                   {"security.user.admin.password", "clear"},
                                   {"security.user.monitor.password", "$6$salt$hash"}};
  api.SetConfiguration(config);
  // Copies the object out of the temporary that Body returns. That temporary is gone at the end of
  // the statement, so a pointer into it would dangle.
  auto got = *Body(Get(api, "/api/configuration/?all=1")).object_if();
  EXPECT_EQ(got.AsString("zeek.workers"), "4");
  EXPECT_EQ(got.AsString("bro.enable"), "true");
  EXPECT_EQ(got.AsString("security.user.admin.password"), util::Base64Encode("clear"));
  EXPECT_EQ(got.AsString("security.user.monitor.password"), "$6$salt$hash");
}

}  // namespace
}  // namespace tavrin::testing::sensorsim
