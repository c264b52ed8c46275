// The route table as data (every row's guard, setter, lock and condition)
// and its registration on a group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "lib/webctx/testsupport/identity.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/commoncriteria/commoncriteria.h"
#include "sensorapi/app/app.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::app {
namespace {

using security::audit::ActionType;

const RouteRow& Row(int no) {
  for (const auto& r : RouteTable())
    if (r.No == no) return r;
  throw std::runtime_error("no row");
}

TEST(RouteTable, CountsAndOrder) {
  const auto& rows = RouteTable();
  ASSERT_EQ(rows.size(), 165u);
  size_t guards = 0, setters = 0, locks = 0;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  int last = 0;
  for (const auto& r : rows) {
    EXPECT_GT(r.No, 0);
    EXPECT_TRUE(seen.insert({r.Method, r.Path}).second) << r.Method << " " << r.Path << " twice";
    guards += !r.Guard.empty();
    setters += r.Setter.has_value();
    locks += r.LockAt != Lock::None;
    // Every setter sits on a changing route, where the audit middleware
    // made a record for it to set.
    if (r.Setter) {
      EXPECT_THAT(r.Method, ::testing::AnyOf("POST", "PUT", "DELETE")) << r.No;
    }
    // A reply from memory runs on an I/O thread: nothing on its way may
    // block (no lock, no guard, no audit record).
    if (r.FromMemory) {
      EXPECT_EQ(r.Method, "GET") << r.No;
      EXPECT_TRUE(r.Guard.empty()) << r.No;
      EXPECT_FALSE(r.Setter) << r.No;
      EXPECT_EQ(r.LockAt, Lock::None) << r.No;
    }
    // Editing pairs put the sharing form first.
    for (size_t i = 0; i + 1 < r.Guard.size(); ++i)
      if (r.Guard[i + 1].starts_with("edit_") && !r.Guard[i + 1].ends_with("_shared")) {
        EXPECT_TRUE(r.Guard[i].ends_with("_shared")) << r.No;
      }
    last = std::max(last, r.No);
  }
  EXPECT_EQ(last, 165);
  EXPECT_EQ(guards, 157u);
  // The three secret changes are audited as settings changes.
  EXPECT_EQ(setters, 17u + 3u);
  // The four proxy changes take the lock as well.
  EXPECT_EQ(locks, 32u + 4u);
}

TEST(RouteTable, RowsOfNote) {
  struct Case {
    int no;
    std::string_view method, path;
    std::vector<std::string_view> guard;
    std::optional<ActionType> setter;
    Lock lock;
    When when;
  };
  const std::vector<Case> cases = {
      {1, "GET", "/info", {}, std::nullopt, Lock::None, When::Always},
      {2, "GET", "/diagnostic", {"get_diagnostics"}, std::nullopt, Lock::None, When::Always},
      {4, "GET", "/metrics/aggregate/queries", {"get_metrics"}, std::nullopt, Lock::None, When::MetricsStore},
      {6, "GET", "/metrics", {"get_metrics"}, std::nullopt, Lock::None, When::Metrics},
      {11, "GET", "/sensor/instance/:uid/api/configuration/sync-status", {"list_sensors"}, std::nullopt, Lock::None,
       When::Always},
      {13, "PUT", "/sensor/instance/:uid/api/configuration/exceptions", {"edit_sensors_shared", "edit_sensors"},
       std::nullopt, Lock::AfterGuard, When::Always},
      {19, "PUT", "/sensor/instance/*", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard,
       When::Always},
      {22, "DELETE", "/sensor/instance/*", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard,
       When::Always},
      {24, "GET", "/", {}, std::nullopt, Lock::None, When::Always},
      {35, "GET", "/secret", {"list_secrets"}, std::nullopt, Lock::None, When::Always},
      {36, "GET", "/secret/predefined-keys", {}, std::nullopt, Lock::None, When::Always},
      {37, "POST", "/secret", {"edit_secrets_shared", "edit_secrets"}, ActionType::GlobalSettingsUpdate, Lock::None,
       When::Always},
      {39, "DELETE", "/secret/:key", {"edit_secrets_shared", "edit_secrets"}, ActionType::GlobalSettingsUpdate,
       Lock::None, When::Always},
      {40, "GET", "/sensor/catalog", {"list_sensors", "list_sensors_none"}, std::nullopt, Lock::None, When::Always},
      {45, "PUT", "/sensor/catalog/:uid", {"transfer_sensor", "edit_sensors_shared", "edit_sensors"}, std::nullopt,
       Lock::BeforeGuard, When::Always},
      {49, "GET", "/sensor/tag/list", {"list_tags"}, std::nullopt, Lock::None, When::Always},
      {50, "POST", "/sensor/tag", {"edit_tags_shared", "edit_tags"}, ActionType::TagCreate, Lock::None, When::Always},
      {51, "DELETE", "/sensor/tag/:id", {"edit_tags_shared", "edit_tags"}, ActionType::TagDelete, Lock::BeforeGuard,
       When::Always},
      {52, "PUT", "/sensor/tag/:id", {"edit_tags_shared", "edit_tags"}, ActionType::TagUpdate, Lock::BeforeGuard,
       When::Always},
      {53, "DELETE", "/sensor/tag/list", {"edit_tags_shared", "edit_tags"}, ActionType::TagDelete, Lock::BeforeGuard,
       When::Always},
      // Changing upgrade routes need an editing action.
      {89, "POST", "/sensor-update/clear-error", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None,
       When::Always},
      {94, "PUT", "/sensor-update/update-config", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None,
       When::Always},
      {92, "GET", "/sensor-update/status", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
      {107, "POST", "/sensor/catalog", {"create_sensor"}, std::nullopt, Lock::None, When::MultiSensor},
      {123, "PUT", "/sensor/policy/:id", {"edit_global_policy", "edit_policies_shared", "edit_policies"}, std::nullopt,
       Lock::BeforeGuard, When::MultiSensor},
      {127, "POST", "/sensor/policy/:id/validation", {"edit_policies_shared", "edit_policies"},
       ActionType::PolicyValidate, Lock::None, When::MultiSensor},
      {147, "OPTIONS", "/sensor-update/images", {}, std::nullopt, Lock::None, When::ImageManager},
      // The archive holds every secret of the server: its download needs the
      // editing action, its headers and status only the listing one.
      {154, "GET", "/server/backup", {"edit_backups"}, std::nullopt, Lock::None, When::BackupManager},
      {155, "HEAD", "/server/backup", {"list_backups"}, std::nullopt, Lock::None, When::BackupManager},
      {158, "GET", "/server/backup/status", {"list_backups"}, std::nullopt, Lock::None, When::BackupManager},
      {164, "GET", "/audit/logs", {"get_audit_log"}, std::nullopt, Lock::None, When::Always},
      {165, "GET", "/swagger/*", {}, std::nullopt, Lock::None, When::Documentation},
  };
  for (const auto& c : cases) {
    const auto& r = Row(c.no);
    EXPECT_EQ(r.Method, c.method) << c.no;
    EXPECT_EQ(r.Path, c.path) << c.no;
    EXPECT_EQ(r.Guard, c.guard) << c.no;
    EXPECT_EQ(r.Setter, c.setter) << c.no;
    EXPECT_EQ(r.LockAt, c.lock) << c.no;
    EXPECT_EQ(r.Condition, c.when) << c.no;
  }
}

std::vector<int> RowsFor(const Conditions& c) {
  std::vector<int> out;
  for (const auto& r : RouteTable())
    if (Holds(r.Condition, c)) out.push_back(r.No);
  return out;
}

std::vector<int> Range(std::initializer_list<std::pair<int, int>> spans) {
  std::vector<int> out;
  for (auto [a, b] : spans)
    for (int i = a; i <= b; ++i) out.push_back(i);
  return out;
}

TEST(RouteTable, ConditionsChooseRows) {
  struct Case {
    std::string name;
    Conditions c;
    std::vector<int> rows;
  };
  auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<Case> cases = {
      {"single sensor, no extras", {.single_sensor = true, .metrics = true, .metrics_store = true},
       Range({{1, 3}, {7, 106}, {163, 164}})},
      {"single sensor with documentation", {.single_sensor = true, .documentation = true},
       Range({{1, 3}, {7, 106}, {163, 165}})},
      {"no metrics store", {.metrics = true}, Range({{1, 3}, {6, 146}, {163, 164}})},
      {"no gatherer", {}, Range({{1, 3}, {7, 146}, {163, 164}})},
      {"everything",
       {.metrics = true, .metrics_store = true, .image_manager = true, .backup_manager = true, .documentation = true},
       Range({{1, 165}})},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(RowsFor(c.c)), c.rows) << c.name;
}

TEST(RouteTable, RegistersRowsWithBoundHandlersOnly) {
  testsupport::APIServer s;
  const auto& reg = s.API().RegisteredRows();
  // No gatherer and no store here; the secret store is the database.
  std::vector<int> want = {1,  2,  27, 28, 29, 30, 31, 32, 33, 34, 35,  36,  37,  38,  39,  40,  41, 42,
                           43, 44, 45, 49, 50, 51, 52, 53, 65, 66, 73, 76, 84, 107, 135, 136, 137, 138, 139};
  // The Suricata policy, rule and modifier rows.
  want.insert(want.end(), {71, 72, 74, 75, 77, 78, 79, 80, 81, 82, 83, 130, 131, 132, 133, 134, 140, 141, 142, 143, 144, 145, 146});
  // The policy, group and global-group rows; the changes that reach sensors
  // through the job queue (120, 123, 124) or the configuration manager
  // (115, 116) need those, which this server lacks.
  want.insert(want.end(), {63, 64, 67, 68, 69, 70, 114, 117, 118, 119, 121, 122, 125, 126, 127, 128, 129});
  // The sensor proxy, the endpoint descriptions, sync status and apply changes.
  want.insert(want.end(), {7, 8, 9, 10, 11, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 54, 55});
  // The time zones; the sensor-update and schedule rows need the
  // configuration manager and the upgrade facade, which this server lacks.
  want.push_back(3);
  // One sensor's exceptions, the checks before saving and the input-file
  // upload; the bundle rows need a bundle store, which this server lacks.
  want.insert(want.end(), {12, 13, 16, 17, 47, 48, 108, 109, 110, 111, 112, 113, 163});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(reg, want);
  // A row that is left out answers as an unknown path of the group.
  const std::string token = s.Mint({.actions = "get_metrics"});
  EXPECT_EQ(s.Do("GET", "/metrics", token).status, 404);
  // Only the rows answered from memory are added as never blocking.
  for (const auto& r : RouteTable()) {
    if (!std::binary_search(want.begin(), want.end(), r.No) || r.Path.find(':') != std::string_view::npos ||
        r.Path.find('*') != std::string_view::npos)
      continue;
    webctx::testsupport::MemoryContext c(std::string(r.Method), "/tavrin/v1" + std::string(r.Path));
    EXPECT_EQ(s.App().NeverBlocks(c), r.FromMemory) << r.No << " " << r.Path;
  }
}

TEST(RouteTable, MetricsRowsFollowTheGathererAndTheStore) {
  auto gatherer = metrics::NewGatherer(nullptr, domain::MetricsConfig{});
  ASSERT_TRUE(gatherer) << gatherer.error().Message();
  std::shared_ptr<metrics::Gatherer> g = std::move(*gatherer);
  {
    testsupport::APIServer s([&](Services& sv) { sv.MetricsGatherer = g.get(); });
    const std::string token = s.Mint({.actions = "get_metrics"});
    auto m = s.Do("GET", "/metrics", token);
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.headers.Value("Content-Type"), metrics::kTextContentType);
    EXPECT_THAT(m.body, ::testing::HasSubstr("# TYPE "));
    EXPECT_EQ(s.Do("GET", "/metrics/aggregate/queries", token).status, 404);
    EXPECT_EQ(s.Do("GET", "/metrics", s.Mint({.actions = "list_tags"})).status, 403);
  }
  {
    testsupport::APIServer s([&](Services& sv) {
      sv.MetricsGatherer = g.get();
      sv.SingleSensorMode = true;
    });
    EXPECT_EQ(s.Do("GET", "/metrics", s.Mint({.actions = "get_metrics"})).status, 404);
  }
}

// A large exposition leaves in chunks as it is written, gzip-compressed
// when the scraper takes it, and reads back as the same text.
TEST(RouteTable, MetricsExpositionIsStreamedAndCompressedWhenAsked) {
  auto gatherer = metrics::NewGatherer(nullptr, domain::MetricsConfig{});
  ASSERT_TRUE(gatherer) << gatherer.error().Message();
  std::shared_ptr<metrics::Gatherer> g = std::move(*gatherer);
  vxjson::JSONObject values;
  for (const char* name : {"utilization.sensor", "bro.cpu"}) values.Set(name, vxjson::JSONValue::Number("7"));
  // About 40 bytes a line, two lines a sensor: several pieces.
  for (int i = 0; i < 20000; ++i) g->RecordValues("sensor-" + std::to_string(i), values);
  testsupport::APIServer s([&](Services& sv) { sv.MetricsGatherer = g.get(); });
  const std::string token = s.Mint({.actions = "get_metrics"});
  auto plain = s.Do("GET", "/metrics", token);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.Value("Content-Type"), metrics::kTextContentType);
  EXPECT_EQ(plain.headers.Value("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  EXPECT_THAT(plain.body, ::testing::HasSubstr("sensor_bro_cpu{uid=\"sensor-19999\",gid=\"0\"} 7\n"));
  webctx::Headers gzip;
  gzip.Set("Accept-Encoding", "gzip");
  auto packed = s.Do("GET", "/metrics", token, {}, gzip);
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.headers.Value("Content-Encoding"), "gzip");
  EXPECT_LT(packed.body.size(), plain.body.size() / 4);
  std::string text = tavrin::testing::Gunzip(packed.body);
  // The sensors' lines are the same; the process figures differ between
  // the two scrapes.
  auto sensors_only = [](const std::string& t) { return t.substr(t.find("# HELP sensor_")); };
  ASSERT_NE(text.find("# HELP sensor_"), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(sensors_only(text).substr(0, 1 << 20), sensors_only(plain.body).substr(0, 1 << 20));
}

TEST(RouteTable, RefusalsOfTheGuard) {
  testsupport::APIServer s;
  // Without a session the group answers before any guard.
  EXPECT_EQ(s.Do("GET", "/info", "").status, 401);
  // A refusal of the guard carries only "message" (no "title").
  auto r = s.Do("GET", "/diagnostic", s.Mint({.actions = "list_tags"}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"message":"Required access missed to perform this action"})" "\n");
  // The action is compared exactly as it stands in the session's text.
  EXPECT_EQ(s.Do("GET", "/sensor/tag/list", s.Mint({.actions = "get_metrics, list_tags"})).status, 403);
  EXPECT_EQ(s.Do("GET", "/sensor/tag/list", s.Mint({.actions = "get_metrics,list_tags"})).status, 200);
  // Each refused change is audited with its status and the row's type.
  EXPECT_EQ(s.Do("DELETE", "/sensor/tag/1", s.Mint({.actions = "list_tags", .user = "eve"})).status, 403);
  bool found = false;
  for (const auto& rec : s.AuditRecords())
    if (rec.AsString("key") == "TagDeleteFailed") {
      found = true;
      EXPECT_THAT(vxjson::MustEncode(vxjson::JSONValue(rec)), ::testing::HasSubstr("\"status\":403"));
    }
  EXPECT_TRUE(found);
}

void SetCommonCriteria(bool on) {
  auto change = serversettings::NewPropertySet();
  change.CommonCriteriaEnable.SetValue(on);
  serversettings::Merge(nullptr, change, false);
}

TEST(RouteTable, TheLockRefusesBeforeTheGuardWhereItComesFirst) {
  testsupport::APIServer s;
  SetCommonCriteria(true);
  // Another user's change is in progress.
  std::promise<void> started, release;
  std::thread other([&] {
    webctx::testsupport::MemoryContext c("PUT", "/tavrin/v1/sensor/tag/9");
    webctx::SetIdentity(c, std::make_shared<webctx::testsupport::FixedIdentity>("alice", "local"));
    (void)security::commoncriteria::Serialized([&](webctx::Context& ctx) {
      started.set_value();
      release.get_future().wait();
      return ctx.NoContent(204);
    })(c);
  });
  started.get_future().wait();
  const std::string eve = s.Mint({.actions = "list_tags", .user = "eve"});
  // Row 51 has the lock before the guard: 409 although the guard would
  // refuse too; row 50 has no lock: the guard's 403.
  auto locked = s.Do("DELETE", "/sensor/tag/1", eve);
  EXPECT_EQ(locked.status, 409) << locked.body;
  EXPECT_THAT(locked.body, ::testing::HasSubstr(std::string(security::commoncriteria::kConcurrentChangeMessage)));
  EXPECT_EQ(s.Do("POST", "/sensor/tag", eve, R"({"name": "a", "color-code": "#abc"})").status, 403);
  release.set_value();
  other.join();
  SetCommonCriteria(false);
  EXPECT_EQ(s.Do("DELETE", "/sensor/tag/1", eve).status, 403);

  std::map<std::string, std::vector<int>> refusals;
  for (const auto& rec : s.AuditRecords()) {
    const auto* event = rec.Get("audit_event").object_if();
    if (!event) continue;
    auto status = event->NumberAsInt64("status");
    if (status) refusals[rec.AsString("key")].push_back(static_cast<int>(*status));
  }
  EXPECT_EQ(refusals["TagDeleteFailed"], (std::vector<int>{409, 403}));
  EXPECT_EQ(refusals["TagCreateFailed"], (std::vector<int>{403}));
}

}  // namespace
}  // namespace tavrin::sensorapi::app
