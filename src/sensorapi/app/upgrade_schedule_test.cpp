// The upgrade-schedule routes over a real store, with a recording stand-in
// for the upgrade facade: it keeps each schedule change it is told of,
// together with what the store held at that moment, and answers the
// window statuses a test sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "domain/updates.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/upgrademanager/facade.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::InvalidBody;
using domain::UpdateStatus;

// Drives the schedule routes over HTTP against an APIServer whose Updates service is replaced by a
// recorder built on that server's own store. The fixture mints two org1 tokens, one of which may
// also share, and its helpers create schedules through the route but policies directly in the
// store. Most checks compare three views of one request: the reply, what the store then holds, and
// what the recorder was told. Tenant visibility depends on a process-wide multi-org switch that
// the tests flip between requests, so it has to be off again when a test ends.
constexpr std::string_view kScheduleEditor = "list_upgrade_schedule_policies,edit_upgrade_schedule_policies";
// Adds the shared right to the editor's two. Without it a body naming tenant "shared" is refused
// with 403; with it the request gets as far as the multi-org check.
constexpr std::string_view kScheduleSharing =
    "list_upgrade_schedule_policies,edit_upgrade_schedule_policies_shared,edit_upgrade_schedule_policies";
// A weekly window at 02:30 on Saturdays, Berlin time.
constexpr std::string_view kWeeklyRule =
    R"(DTSTART;TZID=Europe/Berlin:20260103T023000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=SA;BYHOUR=2;BYMINUTE=30)";

// Merges a property set that carries only this value into the global settings. The change outlives
// the server of a single test, which is why TearDown sets it back to false.
void SetScheduleMultiOrg(bool on) {
  auto rec = serversettings::NewPropertySet();
  rec.MultipleOrgEnable.SetValue(on);
  serversettings::Global().Merge(nullptr, rec, false);
}

class RecordingUpdates final : public upgrademanager::SensorUpdateManager {
 public:
  // Keeps a reference only: the store must live as long as notifications can arrive.
  explicit RecordingUpdates(sensordb::SensorDB& db) : db_(db) {}

  // "id:name" of the stored schedule at each notification ("id:gone" when
  // the store had none), in order.
  std::vector<std::string> Notified() {
    std::lock_guard g(mu_);
    // Draining makes each call return only what was told since the previous one, so a test can
    // call it once to drop the notifications of its setup.
    return std::exchange(notified_, {});
  }
  // Filled by the test before a request. This vector and the two below are not under mu_, so touch
  // them only while no request is running.
  std::vector<domain::UpgradeScheduleWindowStatusResult> statuses;
  std::vector<std::string> asked;  // the filter of the last list
  std::vector<int64_t> retried;

  // Reads the schedule back at the moment of the call, which pins the order of the route's steps.
  // A delete told before the row is removed would record "7:renamed" for schedule 7 instead of
  // "7:gone".
  util::Status ScheduleChangeNotify(int64_t id) override {
    // The store is read before the lock is taken, so mu_ is never held across a database call.
    auto s = db_.GetUpgradeSchedulePolicy(id);
    std::lock_guard g(mu_);
    notified_.push_back(std::to_string(id) + ":" + (s ? s->Name : "gone"));
    return util::Ok();
  }
  // An empty filter means every status. Results keep the order of `statuses` and pass no tenant
  // check here, so whatever is missing from a reply beyond the filter was left out by the route.
  util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<std::string>& wanted) override {
    // Overwritten on each call, so a test checks it right after the request it belongs to.
    asked = wanted;
    std::vector<domain::UpgradeScheduleWindowStatusResult> out;
    for (const auto& s : statuses)
      if (wanted.empty() || std::find(wanted.begin(), wanted.end(), s.Status) != wanted.end()) out.push_back(s);
    return out;
  }
  // Takes the first status of the policy; a policy without one gives domain::ErrNotFound.
  util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t id) override {
    for (const auto& s : statuses)
      if (s.PolicyID == id) return s;
    return util::Fail(domain::ErrNotFound);
  }
  // Succeeds for any id, so the list shows exactly which ids the route let through.
  util::Status RetryFailedScheduleUpdates(int64_t id) override {
    retried.push_back(id);
    return util::Ok();
  }

  // Not reached by these routes.
  domain::UpdateManagerStatus GetOfflineManagerStatus() override { return {}; }
  std::chrono::nanoseconds GetTriggerTimeout() override { return {}; }
  // Fails instead of returning an empty value, so a route that did call it would get an error and
  // not a plausible answer.
  util::Result<domain::SensorUpdating> GetUpdateItem(const std::string&) override {
    return util::Fail("not asked by schedule routes");
  }
  util::Result<std::vector<domain::SensorUpdating>> GetUpdateItems(const std::optional<std::string>&) override {
    return util::Fail("not asked by schedule routes");
  }
  util::Status ResetCompleted(const std::vector<std::string>&) override { return util::Fail("not asked"); }
  util::Status ResetUpdateError(const std::vector<std::string>&) override { return util::Fail("not asked"); }
  void ResumeOfflineUpdate() override {}
  util::Status UpdateConfig(int64_t, int64_t, int64_t, int64_t) override { return util::Fail("not asked"); }
  util::Status UpdateThrottleSensorUpdates() override { return util::Fail("not asked"); }

 private:
  // Not owned; it belongs to the server the recorder is plugged into.
  sensordb::SensorDB& db_;
  // Guards notified_ alone.
  std::mutex mu_;
  std::vector<std::string> notified_;
};

// Gives each test a fresh server, store and recorder. The recorder is reached by the routes
// through Services and by the test through updates_.
class ScheduleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder needs the server's own store, which first becomes available in this callback,
    // so it can't be built beforehand.
    s_ = std::make_unique<APIServer>([this](Services& sv) {
      // RecordingUpdates wants the concrete SensorDB, while sv.DB has another static type. The
      // cast has to succeed, since its result is dereferenced at once.
      updates_ = std::make_unique<RecordingUpdates>(*dynamic_cast<sensordb::SensorDB*>(sv.DB));
      // A plain pointer: updates_ keeps the ownership and must outlive the server.
      sv.Updates = updates_.get();
    });
    editor_ = s_->Mint({.actions = std::string(kScheduleEditor), .tenant = "org1", .user = "edna"});
    sharer_ = s_->Mint({.actions = std::string(kScheduleSharing), .tenant = "org1", .user = "shay"});
  }
  // Runs after a failed ASSERT too, so a test that stops halfway with multi-org on does not change
  // the next one.
  void TearDown() override { SetScheduleMultiOrg(false); }

  // Builds a valid body and lets `extra` bend it. `extra` goes in last and must start with a
  // comma. It may repeat a key, as in `,"window_duration_minutes":0` after the 60 already written;
  // the tests rely on the later value winning.
  static std::string Body(std::string_view name, std::string_view extra = "", std::string_view rrule = kWeeklyRule) {
    // The name is quoted and escaped by %q, but the rule goes in raw: its backslash and "n" are
    // two characters in the C++ raw string and become a line break only when the JSON is decoded.
    return util::Sprintf(R"({"name":%q,"rrule":"%s","window_duration_minutes":60,"is_active":true%s})", name,
                         rrule, extra);
  }
  // A created schedule's id (the create must succeed).
  int64_t Create(std::string_view name, std::string_view extra = "", const std::string& token = "") {
    // An empty token stands for the editor's.
    auto r = s_->Do("POST", "/sensor-update/schedule", token.empty() ? editor_ : token, Body(name, extra));
    EXPECT_EQ(r.status, 200) << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    // The reply carries the id and no other field.
    EXPECT_EQ(o.size(), 1u) << r.body;
    // The function returns a value, so its checks can't be fatal; after a failed create it goes on
    // and yields 0.
    return o.NumberAsInt64("id").value_or(0);
  }
  // Writes straight to the store, so a policy can be given to any tenant without a session there,
  // with or without a schedule.
  int64_t Policy(const std::string& name, const std::string& tenant, std::optional<int64_t> schedule) {
    domain::Policy p;
    p.Name = name;
    p.TenantID = tenant;
    p.CreatedBy = p.UpdatedBy = "maker";
    p.UpgradeScheduleID = schedule;
    auto st = s_->DB().AddPolicy(p);
    EXPECT_TRUE(st) << st.error().Message();
    // The id is read from the record after AddPolicy has run on it.
    return p.ID;
  }
  // Lists the schedule names in reply order, so callers can check order as well as visibility.
  std::vector<std::string> Names(const std::string& token) {
    auto r = s_->Do("GET", "/sensor-update/schedule", token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    vxjson::JSONArray list;
    // A list without entries arrives as JSON null with a line break, not as [].
    if (r.body == "null\n" || !vxjson::Decode(r.body, list)) return out;
    for (size_t i = 0; i < list.size(); ++i) out.push_back(list[i].object_if()->AsString("name"));
    return out;
  }

  std::unique_ptr<RecordingUpdates> updates_;
  std::unique_ptr<APIServer> s_;
  std::string editor_, sharer_;
};

// The body's checks in order, each refused before anything is stored or
// told to the schedule manager.
TEST_F(ScheduleRoutes, CreateChecksTheWindowAndTheRecurrence) {
  // Three rules that each run into a different check: a frequency other than WEEKLY or MONTHLY, no
  // BYHOUR, and a start in UTC form without a TZID.
  const std::string daily = R"(DTSTART;TZID=Europe/Berlin:20260103T023000\nRRULE:FREQ=DAILY;INTERVAL=1;BYHOUR=2;BYMINUTE=30)";
  const std::string no_hour = R"(DTSTART;TZID=Europe/Berlin:20260103T023000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYMINUTE=30)";
  const std::string no_zone = R"(DTSTART:20260103T023000Z\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=2;BYMINUTE=30)";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Some cases separate neighbouring checks. "complete_all" with an empty rule is still refused
  // for the rule, so that mode waives only the window length. An unknown mode already fails when
  // the body is read, hence the generic text. The two length cases are one over their limits: 256
  // against 255 and 4097 against 4096.
  const std::vector<Case> cases = {
      {R"({"name":"a","rrule":")" + std::string(kWeeklyRule) + R"(","window_duration_minutes":0,"schedule_mode":"strict"})",
       400, ErrorBody("Window duration must be greater than 0")},
      {R"({"name":"a","rrule":")" + std::string(kWeeklyRule) + R"(","window_duration_minutes":-5})", 400,
       ErrorBody("Window duration must be greater than 0")},
      {R"({"name":"a","rrule":"","window_duration_minutes":30})", 400, ErrorBody("RRule is required")},
      {R"({"name":"a","rrule":"","window_duration_minutes":0,"schedule_mode":"complete_all"})", 400,
       ErrorBody("RRule is required")},
      {Body("a", R"(,"schedule_mode":"weekly")"), 400, ErrorBody("Unable to deserialize request data")},
      {Body("a", "", no_zone), 400, ErrorBody("RRule is invalid: TZID is missing: a timezone is required")},
      {Body("a", "", daily), 400, ErrorBody("RRule is invalid: unsupported FREQ: requires WEEKLY or MONTHLY")},
      {Body("a", "", no_hour), 400, ErrorBody("RRule is invalid: BYHOUR is missing: needs explicit execution hour")},
      {Body("a", R"(,"tenant_id":"shared")"), 403, ErrorBody("user is not allowed to share the resource")},
      {Body("a", R"(,"tenant_id":"org2")"), 403, ErrorBody("tenant id org2 is not accessible.")},
      {"not json", 400, ErrorBody("Unable to deserialize request data")},
      {Body(std::string(256, 'n')), 400, InvalidBody({{"name", "max=255"}})},
      {Body("a", "", std::string(4097, 'r')), 400, InvalidBody({{"rrule", "max=4096"}})},
  };
  // All cases use the editor's token, which lacks the shared right; that is what earns "shared"
  // its 403 here.
  for (const auto& k : cases) {
    auto r = s_->Do("POST", "/sensor-update/schedule", editor_, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.reply) << k.body;
  }
  // The sharer passes the check of rights, so the next obstacle shows: sharing needs multi-org,
  // which is still off.
  auto shared = s_->Do("POST", "/sensor-update/schedule", sharer_, Body("a", R"(,"tenant_id":"shared")"));
  EXPECT_EQ(shared.body, ErrorBody("can't create the shared resource, since multi-org is disabled"));
  // Checked after all the refusals together, so a single stored or announced schedule among them
  // would show.
  EXPECT_THAT(Names(editor_), IsEmpty());
  EXPECT_THAT(updates_->Notified(), IsEmpty());

  // "complete_all" needs no window length.
  const int64_t id = Create("drain", R"(,"schedule_mode":"complete_all","window_duration_minutes":0)");
  EXPECT_THAT(updates_->Notified(), ElementsAre(std::to_string(id) + ":drain")) << "told once, after the store";
  auto got = s_->Do("GET", "/sensor-update/schedule/" + std::to_string(id), editor_);
  ASSERT_EQ(got.status, 200) << got.body;
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(got.body, o));
  EXPECT_EQ(o.AsString("tenantID"), "org1") << "the session's tenant when none is named";
  EXPECT_EQ(o.AsString("schedule_mode"), "complete_all");
  EXPECT_EQ(o.AsString("last_update_status"), "none");
  // The body never names a creator; the value comes from the session's user.
  EXPECT_EQ(o.AsString("created_by"), "edna");
}

// Change and delete: the stored schedule's tenant check first (a missing
// one is its 404), then the body; each stored change is told once.
TEST_F(ScheduleRoutes, ChangeAndDeleteOfStoredSchedules) {
  const int64_t id = Create("nightly");
  // Drops the notification of the create, so the later checks see only those of the changes.
  updates_->Notified();
  const std::string path = "/sensor-update/schedule/" + std::to_string(id);

  // An id that is no number is refused before any lookup, with the same text for all three
  // methods.
  for (const char* method : {"PUT", "DELETE", "GET"}) {
    auto r = s_->Do(method, "/sensor-update/schedule/abc", editor_, Body("x"));
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, ErrorBody("Unable to parse ID")) << method;
  }
  // No schedule 999 exists. Change and delete report this from the tenant check, whereas reading
  // has its own text, checked below.
  for (const char* method : {"PUT", "DELETE"}) {
    auto r = s_->Do(method, "/sensor-update/schedule/999", editor_, Body("x"));
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, ErrorBody("resource upgrade_schedule_policy:999's tenant id isn't found")) << method;
  }
  EXPECT_EQ(s_->Do("GET", "/sensor-update/schedule/999", editor_).body, ErrorBody("Schedule Window not found"));
  // The key given again in the extra part turns a valid body into one with a zero window. The path
  // is an existing schedule, so the refusal comes from the body check, and nothing may be told.
  auto bad = s_->Do("PUT", path, editor_, Body("renamed", R"(,"window_duration_minutes":0)"));
  EXPECT_EQ(bad.body, ErrorBody("Window duration must be greater than 0"));
  EXPECT_THAT(updates_->Notified(), IsEmpty());

  // Has the same rights as the editor and differs only by tenant, so a refusal can't come from
  // missing actions.
  auto other = s_->Mint({.actions = std::string(kScheduleEditor), .tenant = "org2", .user = "olga"});
  // Tenants are kept apart only in multi-org mode; in single-organisation mode this session would
  // reach the schedule.
  SetScheduleMultiOrg(true);
  EXPECT_EQ(s_->Do("PUT", path, other, Body("stolen")).status, 403);
  EXPECT_EQ(s_->Do("GET", path, other).status, 403);
  SetScheduleMultiOrg(false);

  // Naming the session's own tenant is allowed, unlike org2 in the create test, and needs no
  // sharing right.
  auto r = s_->Do("PUT", path, editor_, Body("renamed", R"(,"tenant_id":"org1","is_active":false)"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  // The new name in the record proves that the store was written before the manager was told. It
  // is also the only entry, so the refused attempts by the other tenant told nothing.
  EXPECT_THAT(updates_->Notified(), ElementsAre(std::to_string(id) + ":renamed"));
  auto stored = s_->DB().GetUpgradeSchedulePolicy(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "renamed");
  EXPECT_EQ(stored->UpdatedBy, "edna");
  EXPECT_EQ(stored->TenantID.value_or(""), "org1");

  EXPECT_EQ(s_->Do("DELETE", path, editor_).status, 200);
  // "gone" shows the row was already deleted when the notification came.
  EXPECT_THAT(updates_->Notified(), ElementsAre(std::to_string(id) + ":gone"));
  EXPECT_EQ(s_->Do("GET", path, editor_).status, 404);
}

// The lists keep what the session's tenant or "shared" owns (everything in
// single-organisation mode); none is null.
TEST_F(ScheduleRoutes, ListsShowTheVisibleSchedules) {
  auto r = s_->Do("GET", "/sensor-update/schedule", editor_);
  // Both lists answer null on an empty store, in single-organisation mode too.
  EXPECT_EQ(r.body, "null\n");
  EXPECT_EQ(s_->Do("GET", "/sensor-update/window-status", editor_).body, "null\n");

  // Has to be on before the creates: with multi-org off the shared one would be refused.
  SetScheduleMultiOrg(true);
  Create("own");
  Create("common", R"(,"tenant_id":"shared")", sharer_);
  auto other = s_->Mint({.actions = std::string(kScheduleEditor), .tenant = "org2", .user = "olga"});
  // No tenant is named in the body, so the schedule falls to org2, the tenant of the token.
  const int64_t theirs = Create("theirs", "", other);
  EXPECT_THAT(Names(editor_), ElementsAre("own", "common"));
  EXPECT_THAT(Names(other), ElementsAre("common", "theirs"));
  // The mode is looked up per request: the same rows and token now give a longer list, without a
  // new server.
  SetScheduleMultiOrg(false);
  EXPECT_THAT(Names(editor_), ElementsAre("own", "common", "theirs"));

  // A run is seen with its schedule's tenant.
  domain::UpgradeScheduleRun run;
  run.ScheduleID = theirs;
  run.TargetCount = 3;
  run.Status = "running";
  // Written directly to the store, since the recorder in place of the manager never starts a run.
  ASSERT_TRUE(s_->DB().UpdateUpgradeScheduleWindowRuns(theirs, "start", run));
  SetScheduleMultiOrg(true);
  // A run exists, yet org1 gets null because its schedule belongs to org2.
  EXPECT_EQ(s_->Do("GET", "/sensor-update/window-status", editor_).body, "null\n");
  auto seen = s_->Do("GET", "/sensor-update/window-status", other);
  vxjson::JSONArray runs;
  ASSERT_TRUE(vxjson::Decode(seen.body, runs)) << seen.body;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].object_if()->NumberAsInt64("schedule_id").value_or(0), theirs);
}

// Window statuses by policy: the filter is split at commas and handed on;
// only visible policies are listed.
TEST_F(ScheduleRoutes, PolicyWindowStatuses) {
  const int64_t sched = Create("nightly");
  auto other = s_->Mint({.actions = std::string(kScheduleEditor), .tenant = "org2", .user = "olga"});
  // Multi-org is still off here; the schedule goes to org2 all the same, because the token does.
  const int64_t their_sched = Create("their nights", "", other);
  const int64_t own = Policy("own", "org1", sched);
  const int64_t theirs = Policy("theirs", "org2", their_sched);
  const int64_t calm = Policy("calm", "org1", sched);
  // Only the first element spells out std::pair; the braced ones after it take their type from it.
  // The order own, theirs, calm is the one the recorder keeps in its answers.
  for (auto [policy, status] : {std::pair{own, "failed"}, {theirs, "partial_success"}, {calm, "success"}}) {
    domain::UpgradeScheduleWindowStatusResult s;
    s.PolicyID = policy;
    s.ScheduleID = policy == theirs ? their_sched : sched;
    s.Status = status;
    s.RunState = "idle";
    updates_->statuses.push_back(s);
  }
  // Returns the policy ids in reply order for the editor's session; the query is appended as it
  // stands, so it brings its own "?".
  auto ids = [&](const std::string& query) {
    auto r = s_->Do("GET", "/sensor-update/schedule-update/schedule-status" + query, editor_);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int64_t> out;
    vxjson::JSONArray list;
    EXPECT_TRUE(vxjson::Decode(r.body, list)) << r.body;
    for (size_t i = 0; i < list.size(); ++i) out.push_back(list[i].object_if()->NumberAsInt64("policy_id").value_or(0));
    return out;
  };
  SetScheduleMultiOrg(true);
  // The recorder returns both own and theirs for this filter; the route then drops theirs, which
  // belongs to org2.
  EXPECT_THAT(ids("?last_update_status=failed,partial_success"), ElementsAre(own));
  EXPECT_THAT(updates_->asked, ElementsAre("failed", "partial_success"));
  EXPECT_THAT(ids(""), ElementsAre(own, calm));
  // Without the parameter the filter handed on is an empty list, not a list holding one empty
  // string, which would match no status.
  EXPECT_THAT(updates_->asked, IsEmpty());
  EXPECT_THAT(ids("?last_update_status=incomplete"), IsEmpty());
  SetScheduleMultiOrg(false);
  // The same filter as at first, now with multi-org off: the org2 policy appears as well.
  EXPECT_THAT(ids("?last_update_status=failed,partial_success"), ElementsAre(own, theirs));

  auto one = s_->Do("GET", "/sensor-update/schedule-update/schedule-status/" + std::to_string(own), editor_);
  ASSERT_EQ(one.status, 200) << one.body;
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(one.body, o));
  EXPECT_EQ(o.AsString("last_update_status"), "failed");
  // An unknown policy and an id that is no number get different replies.
  EXPECT_EQ(s_->Do("GET", "/sensor-update/schedule-update/schedule-status/4242", editor_).body,
            ErrorBody("Policy not found"));
  EXPECT_EQ(s_->Do("GET", "/sensor-update/schedule-update/schedule-status/x", editor_).body,
            ErrorBody("Unable to parse ID"));
}

// Retry needs a policy with a schedule; the dismissals move only their own
// status of the policy's sensors back to idle.
TEST_F(ScheduleRoutes, RetryAndDismissals) {
  const int64_t sched = Create("nightly");
  const int64_t scheduled = Policy("scheduled", "org1", sched);
  // Has no schedule, so there is nothing to retry; the reply differs from that for an unknown
  // policy.
  const int64_t plain = Policy("plain", "org1", std::nullopt);
  EXPECT_EQ(s_->Do("POST", "/sensor-update/schedule-update/" + std::to_string(plain) + "/retry-failed", editor_).body,
            ErrorBody("Schedule not exist"));
  EXPECT_EQ(s_->Do("POST", "/sensor-update/schedule-update/4242/retry-failed", editor_).body,
            ErrorBody("PolicyID not exist"));
  auto retry = s_->Do("POST", "/sensor-update/schedule-update/" + std::to_string(scheduled) + "/retry-failed", editor_);
  EXPECT_EQ(retry.status, 204) << retry.body;
  // Exactly one id: neither of the two refused requests reached the manager.
  EXPECT_THAT(updates_->retried, ElementsAre(scheduled));

  // Sensors belong to a policy through their group, so the group is what ties the ones below to
  // `scheduled`.
  domain::SensorGroup g;
  g.Name = "g";
  g.TenantID = "org1";
  g.PolicyID = scheduled;
  auto gid = s_->DB().AddSensorGroup(g);
  ASSERT_TRUE(gid) << gid.error().Message();
  // Creates the sensor first and then sets its update status. The lambda returns nothing, so
  // ASSERT can be used in it, but a failure leaves only the lambda and the test goes on.
  auto sensor = [&](const std::string& uid, int64_t group, UpdateStatus status) {
    domain::SensorCatalogItem item;
    item.UID = item.Name = uid;
    item.TenantID = "org1";
    item.GroupID = group;
    ASSERT_TRUE(s_->DB().CreateSensor(item));
    domain::SensorUpdating r;
    r.UID = uid;
    r.UpdateStatus = status;
    ASSERT_TRUE(s_->DB().UpdateSensorUpdateStatus(uid, r));
  };
  sensor("failed-1", *gid, UpdateStatus::Failed);
  sensor("done-1", *gid, UpdateStatus::Completed);
  // Failed as well, but in group 0 and not in the policy's group.
  sensor("elsewhere", 0, UpdateStatus::Failed);
  auto status = [&](const std::string& uid) { return domain::String(s_->DB().GetSensorUpdateStatus(uid)->UpdateStatus); };

  const std::string base = "/sensor-update/schedule-update/" + std::to_string(scheduled);
  EXPECT_EQ(s_->Do("POST", base + "/dismiss-failed", editor_).status, 204);
  EXPECT_EQ(status("failed-1"), "idle");
  EXPECT_EQ(status("done-1"), "completed");
  EXPECT_EQ(status("elsewhere"), "failed") << "not a sensor of the policy";
  // Added only now, because the earlier dismissal would have reset it to idle; it shows that
  // dismissing successes leaves failures alone.
  sensor("failed-2", *gid, UpdateStatus::Failed);
  EXPECT_EQ(s_->Do("POST", base + "/dismiss-success", editor_).status, 204);
  EXPECT_EQ(status("done-1"), "idle");
  EXPECT_EQ(status("failed-2"), "failed");
}

// Every schedule change is audited with its own type, refused ones too.
TEST_F(ScheduleRoutes, ChangesAreAuditedWithTheirTypes) {
  const int64_t id = Create("nightly");
  s_->Do("PUT", "/sensor-update/schedule/" + std::to_string(id), editor_, Body("renamed"));
  // Refused at parsing the id, before any schedule is known, and still expected as a failed
  // delete.
  s_->Do("DELETE", "/sensor-update/schedule/abc", editor_);
  std::vector<std::string> keys;
  for (const auto& rec : s_->AuditRecords()) keys.push_back(rec.AsString("key"));
  // The match is exact and ordered: one record for each of the three requests, and none for
  // minting the tokens.
  EXPECT_THAT(keys, ElementsAre("UpgradeScheduleCreateSucceeded", "UpgradeScheduleUpdateSucceeded",
                                "UpgradeScheduleDeleteFailed"));
}

}  // namespace
}  // namespace tavrin::sensorapi::app
