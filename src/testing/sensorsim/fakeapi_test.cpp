// The simulated sensor running a model: the model hands its configuration
// over, so what the sensor serves and changes is that one copy, and nothing
// the caller still holds changes with it; texts alike across sensors are
// held once, each sensor still serving its own model's.
#include "testing/sensorsim/fakeapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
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

// Sensors whose models hold the same schema or metrics text share one copy:
// each still serves its own model's text, and one whose text differs, or
// that has none (404), is not answered with another's.
TEST(FakeSensorAPIModelTest, EachSensorServesItsOwnModelsTexts) {
  SensorModel usual = SensorModel::Typical(4, 3);
  SensorModel wider = usual;
  wider.AddTextParameters({"zeek.extra"});
  SensorModel fewerMetrics = SensorModel::Typical(4, 2);
  SensorModel none = usual;
  none.metadata.clear();
  none.metrics.clear();
  ASSERT_NE(usual.metadata, wider.metadata);
  ASSERT_NE(usual.metrics, fewerMetrics.metrics);

  struct Case {
    std::string name;
    const SensorModel* model;
  };
  const std::vector<Case> cases = {
      {"first", &usual}, {"same texts", &usual}, {"wider schema", &wider},
      {"fewer metrics", &fewerMetrics}, {"no texts", &none}, {"the first's texts again", &usual},
  };
  std::vector<std::unique_ptr<FakeSensorAPI>> apis;
  for (const auto& c : cases) {
    apis.push_back(std::make_unique<FakeSensorAPI>());
    apis.back()->UseModel(*c.model);
  }
  apis[0].reset();  // the first holder going leaves the others theirs
  for (size_t i = 1; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (const auto& [path, want] : {std::pair{"/api/configuration/metadata", &cases[i].model->metadata},
                                     std::pair{"/api/metrics/current", &cases[i].model->metrics}}) {
      const Reply r = apis[i]->Handle(Request("GET", path));
      if (want->empty()) {
        EXPECT_EQ(r.status, 404) << path;
      } else {
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, *want) << path;
      }
    }
  }
}

// Typical models of one size start from one configuration: a change through
// one model or one sensor reaches no other, nor a model made later.
TEST(FakeSensorAPIModelTest, TypicalModelsChangeAlone) {
  struct Case {
    std::string name;
    int keys;
  };
  for (const Case& c : std::vector<Case>{{"a few keys", 4}, {"more keys", 6}}) {
    SCOPED_TRACE(c.name);
    SensorModel a = SensorModel::Typical(c.keys, 1), b = SensorModel::Typical(c.keys, 1);
    a.configuration.Set("zeek.tuning.param_0001", vxjson::JSONValue(std::string("mine")));
    a.configuration.Set("zeek.auth.secret_0", vxjson::JSONValue(std::string("hash-a")));
    FakeSensorAPI one, two;
    one.UseModel(a);
    two.UseModel(b);
    EXPECT_EQ(one.Handle(Request("PUT", "/api/configuration", R"({"zeek.tuning.param_0002":"put"})")).status, 200);

    EXPECT_EQ(Served(one).AsString("zeek.tuning.param_0001"), "mine");
    EXPECT_EQ(Served(one).AsString("zeek.tuning.param_0002"), "put");
    for (const vxjson::JSONObject& other : {Served(two), b.configuration, SensorModel::Typical(c.keys, 1).configuration}) {
      EXPECT_EQ(other.size(), static_cast<size_t>(c.keys));
      EXPECT_EQ(other.AsString("zeek.tuning.param_0001"), "value-1");
      EXPECT_EQ(other.AsString("zeek.tuning.param_0002"), "value-2");
      EXPECT_FALSE(other.Contains("zeek.auth.secret_0"));
    }
  }
}

}  // namespace
}  // namespace tavrin::testing::sensorsim
