// Sensor software updates and upgrade schedules on the running program: an
// administrator logged in over the API triggers the update of two of ten
// linked appliances and follows each record from "pending" to "completed";
// a weekly schedule tied to a policy reports its window status; the
// time-zone list needs a session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <sstream>
#include <thread>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/libc/crypt.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/appliance.h"
#include "testing/tlsfiles.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using testing::sensorsim::Reply;

vxjson::JSONObject UpdateReply(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

// Polls every 100 ms until `f` holds or the limit has passed (the program's
// polls and cycles run on their own timers).
template <class F>
bool WaitUntil(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// One statement on the program's sensor database, as another writer.
void ExecOnStore(const std::string& db_path, const std::string& statement) {
  auto db = sql::OpenSQLite(db_path);
  ASSERT_TRUE(db) << db.error().Message();
  auto r = (*db)->ExecRC(statement);
  EXPECT_TRUE(r) << statement << ": " << r.error().Message();
  (*db)->Close();
}

// The server's log lines that mention updates, for a failure's message.
std::string UpdateLines(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("pdate") != std::string::npos) out += line.substr(0, 400) + "\n";
  return out;
}

// The status of a sensor's update record as GET "/sensor-update/status/:uid"
// answers it.
std::string RecordStatus(APIClient& c, const std::string& token, const std::string& uid) {
  auto r = c.Do("GET", "/sensor-update/status/" + uid, token);
  return r.status == 200 ? UpdateReply(r.body).AsString("update_status") : util::Sprintf("%d", r.status);
}

TEST(ServerAPI, SensorUpdatesAndSchedulesOnTheRunningProgram) {
  Site s;
  // The appliances' link: a server certificate from the site's authority,
  // which also signs each appliance's device certificate. Polls only at
  // connect and on request: the progress is read through the route, so no
  // periodic poll races the reads the test makes.
  auto link = testing::MakeSignedCert(s.dir / "tls", "link", s.ca, "localhost", testing::CertUse::Server);
  vxjson::JSONObject http{{"bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", s.link_port))},
                          {"ca-certificate-path", vxjson::JSONValue(s.ca.cert.string())},
                          {"certificate-path", vxjson::JSONValue(link.cert.string())},
                          {"key-path", vxjson::JSONValue(link.key.string())},
                          {"client-server-adddress", vxjson::JSONValue("h:443")}};
  s.extra.Set("messaging", vxjson::JSONValue(vxjson::JSONObject{{"community-string", vxjson::JSONValue("s3cret")},
                                                                {"http-options", vxjson::JSONValue(http)}}));
  s.extra.Set("sensors", vxjson::JSONValue(vxjson::JSONObject{{"sensor-query-interval", vxjson::JSONValue(3600000)}}));
  s.Write();
  auto hash = libc::BcryptHash("Admin-pw-1", 4);
  ASSERT_TRUE(hash);
  auto admin = RunWithInput({"-c", s.conf, "service-process-sync-user", "-a", "admin"}, *hash + "\n");
  ASSERT_EQ(admin.status, 0) << admin.err;
  Server srv(s, {}, {"TAVRIN_LOG_LEVEL=DEBUG"});
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 10s)) << srv.p.Describe();
  APIClient c(s);
  const std::string token = c.Login("admin", "Admin-pw-1");
  ASSERT_FALSE(token.empty());

  // The time zones, to a session only.
  EXPECT_EQ(c.Do("GET", "/timezones").status, 401);
  auto zones = c.Do("GET", "/timezones", token);
  ASSERT_EQ(zones.status, 200) << zones.body.substr(0, 300);
  vxjson::JSONArray list;
  ASSERT_TRUE(vxjson::Decode(zones.body, list));
  EXPECT_GT(list.size(), 27u);
  EXPECT_EQ(vxjson::MustEncode(list[0]), R"({"City":"UTC+14","Country":"~UTC_Offset","Timezone":"Etc/GMT-14"})" "\n");

  // Ten appliances on 18.2, each offering the update to 19.0.1; the start
  // of an update is answered after a second, so the record is seen waiting.
  const std::string store = s.data + "/sensor-catalog";
  vxsync::IoPool io(2);
  io.Start();
  vxsync::BlockingPool handlers(8, 1024);
  std::vector<std::unique_ptr<testing::sensorsim::ApplianceAgent>> agents;
  std::vector<std::string> uids;
  std::vector<std::shared_ptr<testing::sensorsim::FakeSensorAPI>> apis;
  for (int i = 0; i < 10; ++i) {
    const std::string uid = util::Sprintf("app-%d", i);
    ExecOnStore(store, util::Sprintf("INSERT INTO Sensor (UID, Name, GroupID) SELECT %q, %q, MIN(ID) FROM SensorGroup",
                                     uid, uid));
    ExecOnStore(store, util::Sprintf("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT "
                                     "'sensor', CAST(ID AS TEXT), 'shared' FROM Sensor WHERE UID = %q",
                                     uid));
    auto model = testing::sensorsim::SensorModel::Typical(20, 10);
    model.inputs = "[]";
    model.packages = R"([{"name":"zeek-af_packet","package_name":"zeek-af_packet","loaded":true,"signed":true}])";
    model.updates = R"([{"id":"u1","version":"19.0.1","pending":true,"auto-update":false}])";
    auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
    api->UseModel(std::move(model));
    auto started = Reply::JSON(200, R"({"success":true,"message":"started"})");
    started.delay = 1s;
    api->Script("POST", "/api/updates/actions/apply", {started});
    // The certificate names the appliance.
    auto device = testing::MakeSignedCert(s.dir / "tls", uid, s.ca, uid + ".appliance.devices.vantrel.net",
                                          testing::CertUse::Client);
    agents.push_back(std::make_unique<testing::sensorsim::ApplianceAgent>(
        testing::sensorsim::ApplianceDial(util::Sprintf("127.0.0.1:%d", s.link_port), s.ca, "s3cret", &device), io,
        handlers));
    ASSERT_TRUE(agents.back()->Connect(uid, api)) << uid << srv.p.Describe();
    uids.push_back(uid);
    apis.push_back(api);
  }
  // Each first poll finds the update available.
  for (const auto& uid : uids)
    ASSERT_TRUE(WaitUntil([&] { return RecordStatus(c, token, uid) == "available"; }, 90s))
        << uid << ": " << RecordStatus(c, token, uid) << UpdateLines(srv.p.Stderr()).substr(0, 20000);

  auto trigger = c.Do("POST", "/sensor-update/trigger", token, util::Sprintf(R"([%q, %q])", uids[0], uids[1]));
  ASSERT_EQ(trigger.status, 200) << trigger.body;
  for (int i : {0, 1}) EXPECT_EQ(RecordStatus(c, token, uids[i]), "pending") << i;
  // The apply cycle of each starts the update once.
  for (int i : {0, 1}) {
    EXPECT_TRUE(WaitUntil([&] { return apis[i]->Count("POST", "/api/updates/actions/apply") == 1; }, 60s))
        << i << srv.p.Describe();
    EXPECT_TRUE(WaitUntil([&] { return RecordStatus(c, token, uids[i]) == "triggering"; }, 30s))
        << RecordStatus(c, token, uids[i]);
  }
  // Downloading and installing, as the progress read finds it.
  for (int i : {0, 1}) {
    apis[i]->Script("GET", "/api/updates/updating",
                    {Reply::JSON(200, R"({"version":2,"updating":true,"done_downloading":true,"error":false,)"
                                      R"("error_message":"","message":"installing","timestamp":"2026-12-19T10:00:00Z"})")});
    auto progress = c.Do("GET", "/sensor-update/updating/" + uids[i], token);
    EXPECT_EQ(progress.status, 200) << progress.body;
    EXPECT_EQ(RecordStatus(c, token, uids[i]), "inprogress") << i;
  }
  // Done on the new system, which offers no update any more (a poll that
  // still found one offered would make the record available again).
  for (int i : {0, 1}) {
    apis[i]->Script("GET", "/api/updates", {Reply::JSON(200, "[]")});
    apis[i]->Script("GET", "/api/system/status/information",
                    {Reply::JSON(200, R"({"os.name":"PexTar","os.version":"19.0.1","uid":"model"})")});
    apis[i]->Script("GET", "/api/updates/updating",
                    {Reply::JSON(200, R"({"version":2,"updating":false,"done_downloading":true,"error":false,)"
                                      R"("error_message":"","message":"done","timestamp":"2026-12-19T10:20:00Z"})")});
    EXPECT_TRUE(WaitUntil([&] {
      c.Do("GET", "/sensor-update/updating/" + uids[i], token);
      return RecordStatus(c, token, uids[i]) == "completed";
    }, 60s)) << RecordStatus(c, token, uids[i]) << "\n" << UpdateLines(srv.p.Stderr()).substr(0, 20000);
  }
  // The other eight were left alone.
  auto all = c.Do("GET", "/sensor-update/status", token);
  ASSERT_EQ(all.status, 200) << all.body;
  vxjson::JSONArray records;
  ASSERT_TRUE(vxjson::Decode(all.body, records)) << all.body;
  std::map<std::string, std::string> by_uid;
  for (size_t i = 0; i < records.size(); ++i)
    by_uid[records[i].object_if()->AsString("uid")] = records[i].object_if()->AsString("update_status");
  for (size_t i = 2; i < uids.size(); ++i) EXPECT_EQ(by_uid[uids[i]], "available") << i;
  for (size_t i = 2; i < uids.size(); ++i) EXPECT_EQ(apis[i]->Count("POST", "/api/updates/actions/apply"), 0u) << i;

  // A weekly schedule, a policy tied to it, and its window status.
  auto made = c.Do("POST", "/sensor-update/schedule", token,
                   R"({"name":"saturday nights","rrule":"DTSTART;TZID=Europe/Berlin:20260103T023000\nRRULE:FREQ=WEEKLY;)"
                   R"(INTERVAL=1;BYDAY=SA;BYHOUR=2;BYMINUTE=30","window_duration_minutes":120,"is_active":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t schedule = UpdateReply(made.body).NumberAsInt64("id").value_or(0);
  ASSERT_GT(schedule, 0);
  auto policy = c.Do("POST", "/sensor/policy", token,
                     util::Sprintf(R"({"name":"updated on saturdays","upgradeScheduleID":%d})", schedule));
  ASSERT_EQ(policy.status, 200) << policy.body;
  const int64_t policy_id = UpdateReply(policy.body).NumberAsInt64("id").value_or(0);
  ASSERT_GT(policy_id, 0);
  auto listed = c.Do("GET", "/sensor-update/schedule", token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  vxjson::JSONArray schedules;
  ASSERT_TRUE(vxjson::Decode(listed.body, schedules)) << listed.body;
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].object_if()->AsString("name"), "saturday nights");
  EXPECT_EQ(schedules[0].object_if()->AsString("created_by"), "admin");
  auto window = c.Do("GET", util::Sprintf("/sensor-update/schedule-update/schedule-status/%d", policy_id), token);
  EXPECT_EQ(window.status, 200) << window.body;
  EXPECT_TRUE(UpdateReply(window.body).Contains("last_update_status")) << window.body;
  // A daily recurrence is refused with the check's text.
  auto daily = c.Do("POST", "/sensor-update/schedule", token,
                    R"({"name":"daily","rrule":"DTSTART;TZID=UTC:20260103T023000\nRRULE:FREQ=DAILY;INTERVAL=1;)"
                    R"(BYHOUR=2;BYMINUTE=30","window_duration_minutes":60})");
  EXPECT_EQ(daily.status, 400);
  EXPECT_EQ(UpdateReply(daily.body).AsString("message"), "RRule is invalid: unsupported FREQ: requires WEEKLY or MONTHLY");
  // The list, answered from memory on the connection's thread while the
  // session lives, is refused to its token once the session ended.
  auto out = c.Do("POST", "/logout", token);
  EXPECT_LT(out.status, 300) << out.body;
  EXPECT_EQ(c.Do("GET", "/timezones", token).status, 401);

  ::kill(srv.p.pid(), SIGTERM);
  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  for (auto& a : agents) a->Stop();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
