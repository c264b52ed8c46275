// The settings hooks of the sensor API object: a change of a setting that
// sensors carry re-applies configuration to every sensor, as the user who
// made it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/blocks.h"
#include "lib/httpforwarder/forwarder.h"
#include "pkg/queue/testsupport/fakes.h"
#include "sensorapi/app/app.h"
#include "sensordb/testsupport/testsupport.h"
#include "serversettings/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::app {
namespace {

class SettingsHooks : public sensordb::testsupport::FreshStoreTest {};

TEST_F(SettingsHooks, ChangesReapplyToAllSensors) {
  serversettings::testsupport::QueueExecutor hooks;
  serversettings::ServerSettings settings(&hooks);
  pkg::queue::testsupport::FakeApplier manager;
  config::SensorsConfig sensors;
  sensors.SelfScheme = "https";
  sensors.SelfHostname = "mgr.example";
  Services sv;
  sv.Config = &sensors;
  sv.DB = db_.get();
  sv.ConfigManager = &manager;
  sv.Settings = &settings;
  auto api = SensorAPI::New(sv);
  ASSERT_TRUE(api) << api.error().Message();
  // The test sets only scheme and host name; New writes the composed URL into the caller's own
  // config, which Services holds by pointer.
  EXPECT_EQ(sensors.Forwarding.BaseLocationURL, "https://mgr.example/tavrin/v1/sensor/instance/:uid");

  struct Case {
    std::string change;
    size_t applies;
  };
  const std::vector<Case> cases = {
      {R"({"banner_text": "Authorised use only"})", 1},  // trigger_sync
      {R"({"banner.enable": true})", 1},
      {R"({"security.brute_force.max_attempts": 7})", 1},  // sensor
      {R"({"multiple_org.enable": true})", 0},
  };
  auto user = std::make_shared<apidclient::SimpleRemoteUserContext>("", "local", "192.0.2.1:1", "rid", "carol");
  for (const auto& c : cases) {
    // The fake counts across all cases, so each case compares with the count before it: the third
    // moves it from 2 to 3, which is 1 apply.
    const size_t before = manager.CallCount();
    settings.Merge(user, serversettings::testsupport::Record(c.change), true);
    hooks.RunAll();
    EXPECT_EQ(manager.CallCount() - before, c.applies) << c.change;
  }
  for (const auto& call : manager.Calls()) {
    EXPECT_EQ(call.uid, "*");
    EXPECT_EQ(call.user.Username(), "carol");
  }

  // A failure is only logged.
  testing::LogCapture log;
  // Set after the loop, so that the counts above come from applies that succeed.
  manager.all_fails = true;
  settings.Merge(user, serversettings::testsupport::Record(R"({"banner_text": "x"})"), true);
  hooks.RunAll();
  EXPECT_EQ(log.Matching("OnTriggerSyncSettingsChange: no sensor reachable").size(), 1u);
}

// Without a ConfigManager New still succeeds, and the merge leaves nothing queued: RunAll returns
// 0.
TEST_F(SettingsHooks, NoManagerNoHooks) {
  serversettings::testsupport::QueueExecutor hooks;
  serversettings::ServerSettings settings(&hooks);
  config::SensorsConfig sensors;
  Services sv;
  sv.Config = &sensors;
  sv.DB = db_.get();
  sv.Settings = &settings;
  ASSERT_TRUE(SensorAPI::New(sv));
  settings.Merge(nullptr, serversettings::testsupport::Record(R"({"banner_text": "x"})"), true);
  EXPECT_EQ(hooks.RunAll(), 0u);
}

TEST(Forwarder, BodyLimitAndBaseURL) {
  struct Case {
    int64_t max_http_body;
    uint64_t limit;
  };
  // A limit of 0 does not forbid bodies but yields the large default; 1024 is taken as it is.
  for (const auto& c : std::vector<Case>{{0, 2863311531ull}, {1024, 1024}}) {
    config::SensorsConfig sensors;
    sensors.SelfScheme = "http";
    sensors.Forwarding.MaxHTTPBody = c.max_http_body;
    sensors.Forwarding.HonorForwardingHeader = vxjson::TriBoolTrue;
    auto sc = ForwarderConfig(sensors);
    EXPECT_EQ(sc.MaxHTTPBody, c.limit);
    EXPECT_EQ(sc.UseForwardingHeaders, vxjson::TriBoolTrue);
    EXPECT_EQ(sc.BaseLocationURL.path, "/tavrin/v1/sensor/instance/:uid");
    EXPECT_NE(NewForwarder(sensors), nullptr);
    // rfind at position 0 is a prefix test; "https:" would fail it at the fifth character.
    EXPECT_EQ(sensors.Forwarding.BaseLocationURL.rfind("http:", 0), 0u) << sensors.Forwarding.BaseLocationURL;
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::app
