// The simulated sensor's configuration once it runs a model: the model hands
// its configuration over, so what the sensor serves and changes is that one
// copy, and nothing the caller still holds changes with it.
#include "testing/sensorsim/fakeapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vxjson/codec.h"

namespace tavrin::testing::sensorsim {
namespace {

HTTPRequest Request(std::string method, std::string url, std::string body = "") {
  HTTPRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Body = std::move(body);
  return r;
}

vxjson::JSONObject Served(FakeSensorAPI& api) {
  const Reply r = api.Handle(Request("GET", "/api/configuration"));
  EXPECT_EQ(r.status, 200);
  vxjson::JSONObject out;
  EXPECT_TRUE(vxjson::Decode(r.body, out)) << r.body;
  return out;
}

TEST(FakeSensorAPIModelTest, TheModelsConfigurationIsServedAndChangedAsOne) {
  struct Case {
    std::string name;
    bool withConfiguration;             // the model brings one (else it is left absent)
    std::vector<std::string> puts;      // bodies sent in order
    std::string key, want;              // a key's served value afterwards ("" when missing)
    size_t wantKeys;                    // how many keys are served afterwards
  };
  const std::vector<Case> cases = {
      {"served as the model holds it", true, {}, "zeek.tuning.param_0003", "value-3", 4},
      {"a change replaces one value and keeps the rest", true, {R"({"zeek.tuning.param_0003":"new"})"},
       "zeek.tuning.param_0003", "new", 4},
      {"a later change wins", true, {R"({"zeek.tuning.param_0002":"a"})", R"({"zeek.tuning.param_0002":"b"})"},
       "zeek.tuning.param_0002", "b", 4},
      {"a new key is added", true, {R"({"zeek.extra":"x"})"}, "zeek.extra", "x", 5},
      {"a model without a configuration serves an empty one", false, {}, "zeek.tuning.param_0001", "", 0},
      {"and takes changes", false, {R"({"zeek.extra":"x"})"}, "zeek.extra", "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensorModel model = SensorModel::Typical(4, 2);
    if (!c.withConfiguration) model.configuration = vxjson::JSONObject();
    const vxjson::JSONObject kept = model.configuration;  // the caller's own handle
    FakeSensorAPI api;
    api.UseModel(model);
    for (const auto& body : c.puts) EXPECT_EQ(api.Handle(Request("PUT", "/api/configuration", body)).status, 200);

    const vxjson::JSONObject served = Served(api);
    EXPECT_EQ(served.size(), c.wantKeys);
    EXPECT_EQ(served.AsString(c.key), c.want);
    EXPECT_EQ(api.Configuration().AsString(c.key), c.want);
    // The caller's copy of the model is its own.
    if (c.withConfiguration) {
      EXPECT_EQ(kept.size(), 4u);
      EXPECT_EQ(kept.AsString("zeek.tuning.param_0003"), "value-3");
      EXPECT_FALSE(kept.Contains("zeek.extra"));
    } else {
      EXPECT_TRUE(kept.IsAbsent());
    }
  }
}

}  // namespace
}  // namespace tavrin::testing::sensorsim
