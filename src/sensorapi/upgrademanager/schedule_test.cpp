#include "sensorapi/upgrademanager/schedule.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/apidclient/usercontext.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/record.h"
#include "metrics/registry.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"
#include "sensorapi/configuration/updates.h"
#include "sensordb/testsupport/testsupport.h"
#include "serversettings/serversettings.h"
#include "serversettings/testsupport/testsupport.h"
#include "testing/testing.h"

// Its own namespace: the package's tests share one unity source.
namespace tavrin::sensorapi::upgrademanager::windows {
namespace {

using namespace std::chrono_literals;
using domain::ScheduleMode;
using domain::UpdateStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

util::TimePoint At(const char* hhmm) { return *util::ParseRFC3339(std::string("2026-03-01T") + hhmm + ":00Z"); }
const char* kDaily10 = "DTSTART:20260301T100000Z\nRRULE:FREQ=DAILY";

// The configuration manager's own update operations over the store; a
// sensor is connected when the test hands its connection record.
class overUpdates final : public ConfigManager {
 public:
  overUpdates(sensordb::SensorDB& db, configuration::SoftwareUpdates::Options o) : updates_(db, db, std::move(o)) {}
  metrics::Registry* MetricsRegistry() override { return &registry; }
  void SetUpdateManager(configuration::UpgradeQueue* q) override { updates_.SetUpdateManager(q); }
  void UnsetUpdateManager(configuration::UpgradeQueue* q) override { updates_.UnsetUpdateManager(q); }
  configuration::UpdatingResult GetUpdating(const std::string& uid) override {
    auto ctx = apidclient::NewUserContext(std::string(configuration::UpgradeManagerUser));
    return updates_.GetUpdating(ctx.get(), uid);
  }
  util::Status TriggerSoftwareUpdate(const std::string& uid, bool respectPolicy) override {
    return updates_.TriggerSoftwareUpdate(uid, respectPolicy);
  }
  configuration::RecordLocks& Locks() override { return updates_.Locks(); }
  metrics::Registry registry;

 private:
  configuration::SoftwareUpdates updates_;
};

// What both fixtures hold: the upgrade facade with its schedule manager on
// `clock_`, the configuration manager's update operations over the store
// (`cm_`, made by the fixture) and its offline queue on a clock of its own
// that never moves (so what a window queued stays queued).
struct facadeHarness {
  void MakeFacade(sensordb::SensorDB& db, std::shared_ptr<vxsync::Channel<bool>> raw) {
    ManagerOptions o;
    o.offline.clock = offlineClock_;
    o.offline.throttle = [] { return true; };
    o.settings = &settings_;
    o.schedules = [this, &db](UpdateEnqueuer& e, UpgradeMetrics* m) {
      ScheduleOptions so;
      so.clock = clock_;
      so.locks = &cm_->Locks();
      auto s = std::make_unique<UpgradeScheduleManager>(db, e, m, so);
      sm_ = s.get();
      return s;
    };
    facade_ = Manager::NewManager(&db, &db, cm_.get(), std::move(raw), o);
  }
  void StopFacade() {
    if (facade_) facade_->Stop();
    facade_.reset();
    sm_ = nullptr;
  }

  std::shared_ptr<timeapi::testsupport::FakeClock> clock_ =
      std::make_shared<timeapi::testsupport::FakeClock>(At("09:59"));
  std::shared_ptr<timeapi::testsupport::FakeClock> offlineClock_ =
      std::make_shared<timeapi::testsupport::FakeClock>(At("09:59"));
  serversettings::testsupport::QueueExecutor hooks_;
  serversettings::ServerSettings settings_{&hooks_};
  std::unique_ptr<overUpdates> cm_;
  std::unique_ptr<Manager> facade_;
  UpgradeScheduleManager* sm_ = nullptr;
};

// The schedule manager inside UP1's facade on a real store: the offline
// queue is the facade's, on a clock of its own that never moves (so what
// the window queued stays queued); the schedule loop runs on `clock_`.
class ScheduleTest : public sensordb::testsupport::FreshStoreTest, protected facadeHarness {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    ASSERT_TRUE(db_->UpdateUpgradeManagerConfig(60, 120, 2, 2));
    configuration::SoftwareUpdates::Options o;
    o.connection = [this](std::string_view uid) { return Connection(uid); };
    o.clock = clock_;
    o.throttle = [] { return true; };
    cm_ = std::make_unique<overUpdates>(*db_, std::move(o));
  }
  void TearDown() override {
    Stop();
    FreshStoreTest::TearDown();
  }
  virtual configuration::ConnectionPropertiesPtr Connection(std::string_view) { return nullptr; }

  void Make() {
    MakeFacade(*db_, raw_);
    ASSERT_NE(facade_, nullptr);
  }
  void Stop() { StopFacade(); }
  // Moves the clock to `t` once the loop sleeps, and waits until it has
  // done what came due.
  void To(util::TimePoint t) {
    ASSERT_TRUE(clock_->WaitIdle());
    clock_->Set(t);
    ASSERT_TRUE(clock_->WaitIdle());
  }

  int64_t Schedule(const std::string& name, ScheduleMode mode = ScheduleMode::Strict, int64_t minutes = 30,
                   const std::string& rrule = kDaily10, bool active = true) {
    domain::UpdateScheduleRequest r;
    r.Name = name;
    r.RRule = rrule;
    r.WindowDurationMinutes = minutes;
    r.ScheduleMode = mode;
    r.IsActive = active;
    auto id = db_->AddUpgradeSchedulePolicy(r, "tester");
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  int64_t Policy(const std::string& name, int64_t schedule = 0) {
    Exec("INSERT INTO Policy (Name, UpgradeScheduleID) VALUES (?, ?)", {name, schedule});
    const int64_t id = Count("SELECT ID FROM Policy WHERE Name = ?", {name});
    Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('policy', ?, 'shared')",
         {std::to_string(id)});
    return id;
  }
  int64_t Group(const std::string& name, int64_t policy) {
    Exec("INSERT INTO SensorGroup (Name, PolicyID) VALUES (?, ?)", {name, policy});
    return Count("SELECT ID FROM SensorGroup WHERE Name = ?", {name});
  }
  // A sensor of the group waiting for a scheduled update (unless told
  // otherwise) that takes its updates from this server, its record last
  // changed at `updated`.
  void Sensor(const std::string& uid, int64_t group, UpdateStatus status = UpdateStatus::Available,
              const char* updated = "09:00", bool offline = true, bool automatic = true) {
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.TenantID = "";
    s.GroupID = group;
    ASSERT_TRUE(db_->CreateSensor(s));
    Exec(
        "UPDATE Sensor SET UpdatesAuto = ?, ScheduleUpdate = 1, ImageUpdateStatus = ?, UpdatesViaTavrin = ?, "
        "UpdatedAt = ? WHERE UID = ?",
        {automatic, static_cast<int64_t>(status), offline, At(updated), uid});
    Exec("UPDATE SensorUpdate SET UpdateStatus = ?, IsOfflineUpdate = ? WHERE UID = ?",
         {static_cast<int64_t>(status), offline, uid});
  }
  // What the sensor reported, as the reconciliation stores it.
  void Reported(const std::string& uid, UpdateStatus s, const char* at = "10:10") {
    Exec("UPDATE SensorUpdate SET UpdateStatus = ?, Timestamp = ? WHERE UID = ?",
         {static_cast<int64_t>(s), util::FormatRFC3339(At(at)), uid});
  }
  UpdateStatus Status(const std::string& uid) {
    auto r = db_->GetSensorUpdateStatus(uid);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->UpdateStatus : UpdateStatus::Idle;
  }
  std::vector<domain::UpgradeScheduleWindow> Windows(int64_t schedule) {
    auto w = db_->GetUpgradeScheduleWindows(schedule);
    EXPECT_TRUE(w) << w.error().Message();
    return w.value_or(std::vector<domain::UpgradeScheduleWindow>{});
  }
  domain::UpgradeScheduleRun Run(int64_t schedule) {
    auto r = db_->GetUpgradeScheduleWindowRun(schedule);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(domain::UpgradeScheduleRun{});
  }
  ScheduleView View(int64_t schedule) {
    auto v = sm_->View(schedule);
    EXPECT_TRUE(v) << "schedule " << schedule << " not in the map";
    return v.value_or(ScheduleView{});
  }

  std::shared_ptr<vxsync::Channel<bool>> raw_ = std::make_shared<vxsync::Channel<bool>>(1);
};

TEST(ScheduleResultTest, ClassesAndResultRule) {
  struct Case {
    std::vector<UpdateStatus> statuses;
    bool stillRunning;
    const char* want;
  };
  using S = UpdateStatus;
  const std::vector<Case> cases = {
      {{}, true, "none"},
      {{S::Completed, S::Completed}, false, "success"},
      // Idle and unavailable sensors count as successes.
      {{S::Idle, S::Unavailable, S::Completed}, false, "success"},
      {{S::Failed, S::DownloadTimeout}, false, "failed"},
      {{S::Completed, S::DownloadTimeout}, false, "partial_success"},
      {{S::Completed, S::InDownloading}, true, "running"},
      {{S::Completed, S::InProgress}, false, "incomplete"},
      {{S::Failed, S::InQueue}, true, "running"},
      {{S::Failed, S::Pending}, false, "incomplete"},
      {{S::Available, S::Paused, S::Triggering, S::Incomplete}, false, "incomplete"},
  };
  for (const auto& c : cases) {
    StatusCount n;
    for (S s : c.statuses) n.Add(s);
    EXPECT_EQ(n.success + n.running + n.failure + n.incomplete, n.total);
    EXPECT_EQ(ResultOf(n, c.stillRunning), c.want) << ::testing::PrintToString(c.statuses);
  }
  StatusCount waiting;
  waiting.Add(S::InQueue);
  EXPECT_TRUE(StillRunning(waiting, false));
  EXPECT_FALSE(StillRunning(waiting, true)) << "a stopped window's queued sensors no longer run";
  StatusCount downloading;
  downloading.Add(S::InDownloading);
  EXPECT_TRUE(StillRunning(downloading, true)) << "a sensor downloading keeps a stopped window open";
}

// Two schedules occurring at 10:00 open together, a third at 11:00 does
// not; only due sensors are queued, the oldest record first, with a window
// row, a run row and the snapshot by policy.
TEST_F(ScheduleTest, TiedSchedulesOpenWindowsOverTheirDueSensors) {
  const int64_t a = Schedule("a");
  const int64_t b = Schedule("b", ScheduleMode::CompleteAll);
  const int64_t later = Schedule("later", ScheduleMode::Strict, 30, "DTSTART:20260301T110000Z\nRRULE:FREQ=DAILY");
  const int64_t empty = Schedule("empty");
  const int64_t pa = Policy("pa", a), pa2 = Policy("pa2", a), pb = Policy("pb", b);
  const int64_t pl = Policy("pl", later), pe = Policy("pe", empty);
  const int64_t ga = Group("ga", pa), ga2 = Group("ga2", pa2), gb = Group("gb", pb);
  const int64_t gl = Group("gl", pl), ge = Group("ge", pe);
  // Made after the start: the offline queue's start takes up every automatic
  // sensor already waiting.
  Make();
  EXPECT_THAT(sm_->NextActives(), UnorderedElementsAre(a, b, empty));
  Sensor("a-new", ga, UpdateStatus::Available, "09:30");
  Sensor("a-old", ga, UpdateStatus::Available, "08:00");
  Sensor("a2", ga2, UpdateStatus::Available, "09:10");
  Sensor("a-busy", ga, UpdateStatus::InProgress);
  Sensor("a-manual", ga, UpdateStatus::Available, "07:00", true, false);
  Sensor("b1", gb, UpdateStatus::Available, "08:30");
  Sensor("l1", gl);
  Sensor("e-done", ge, UpdateStatus::Completed);
  To(At("10:00"));

  EXPECT_EQ(facade_->Offline().Queued(), (std::vector<std::string>{"a-old", "b1", "a2", "a-new"}));
  for (const char* uid : {"a-old", "b1", "a2", "a-new"}) EXPECT_EQ(Status(uid), UpdateStatus::InQueue) << uid;
  EXPECT_EQ(Status("a-busy"), UpdateStatus::InProgress);
  EXPECT_EQ(Status("a-manual"), UpdateStatus::Available);
  EXPECT_EQ(Status("l1"), UpdateStatus::Available);

  auto wa = Windows(a);
  ASSERT_EQ(wa.size(), 1u);
  EXPECT_EQ(wa[0].WindowStartAt, At("10:00"));
  EXPECT_EQ(wa[0].TargetCount, 3);
  EXPECT_EQ(wa[0].Status, "running");
  std::map<std::string, std::vector<std::string>> snapshot;
  ASSERT_TRUE(vxjson::Decode(wa[0].PolicySensorsSnapshot, snapshot)) << wa[0].PolicySensorsSnapshot;
  EXPECT_EQ(snapshot, (std::map<std::string, std::vector<std::string>>{{std::to_string(pa), {"a-new", "a-old"}},
                                                                       {std::to_string(pa2), {"a2"}}}));
  auto ra = Run(a);
  EXPECT_EQ(ra.Status, "running");
  EXPECT_EQ(ra.LastWindowID, wa[0].ID);
  EXPECT_EQ(ra.TargetCount, 3);
  auto va = View(a);
  EXPECT_TRUE(va.running);
  EXPECT_FALSE(va.stopped);
  EXPECT_EQ(va.currentRunID, wa[0].ID);
  EXPECT_THAT(va.uids, ElementsAre("a-new", "a-old", "a2"));
  EXPECT_EQ(va.policies, (std::map<int64_t, domain::WindowResultStatus>{{pa, "running"}, {pa2, "running"}}));

  ASSERT_EQ(Windows(b).size(), 1u);
  EXPECT_EQ(Windows(b)[0].PolicySensorsSnapshot, "{\"" + std::to_string(pb) + "\":[\"b1\"]}");
  EXPECT_THAT(Windows(later), IsEmpty());
  // Nothing due: no rows, still idle.
  EXPECT_THAT(Windows(empty), IsEmpty());
  EXPECT_FALSE(db_->GetUpgradeScheduleWindowRun(empty));
  EXPECT_FALSE(View(empty).running);
  EXPECT_THAT(sm_->NextActives(), ElementsAre(later));
}

// A strict 30-minute window takes back at 10:30 what still waits in the
// queue; a sensor already downloading is left to finish and ends the window
// "incomplete" ("completed" run) once done. A complete_all window of the
// same length is not ended by time.
TEST_F(ScheduleTest, StrictWindowEndsAtItsLength) {
  const int64_t strict = Schedule("strict");
  const int64_t all = Schedule("all", ScheduleMode::CompleteAll);
  const int64_t ps = Policy("ps", strict), pc = Policy("pc", all);
  const int64_t gs = Group("gs", ps), gc = Group("gc", pc);
  Make();
  Sensor("waits", gs);
  Sensor("pending", gs);
  Sensor("downloads", gs);
  Sensor("all-waits", gc);
  To(At("10:00"));
  Exec("UPDATE SensorUpdate SET UpdateStatus = 3 WHERE UID = 'pending'");
  Reported("downloads", UpdateStatus::InDownloading);
  To(At("10:29"));
  EXPECT_FALSE(View(strict).stopped);
  EXPECT_EQ(Status("waits"), UpdateStatus::InQueue);

  To(At("10:30"));
  EXPECT_EQ(Status("waits"), UpdateStatus::Available);
  EXPECT_EQ(Status("pending"), UpdateStatus::Available);
  EXPECT_EQ(Status("downloads"), UpdateStatus::InDownloading);
  EXPECT_EQ(Status("all-waits"), UpdateStatus::InQueue);
  auto vs = View(strict);
  EXPECT_TRUE(vs.stopped);
  EXPECT_TRUE(vs.running) << "a sensor still downloads";
  EXPECT_EQ(vs.policiesStopped, (std::map<int64_t, bool>{{ps, true}}));
  EXPECT_EQ(Windows(strict)[0].Status, "running");
  EXPECT_EQ(Windows(strict)[0].RunningCount, 1);
  EXPECT_EQ(Windows(strict)[0].IncompleteCount, 2);
  // The status reply agrees with the monitor: stopped, but still running.
  auto reply = sm_->GetStatusByPolicyID(ps);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "running");
  EXPECT_EQ(reply->RunState, "running");

  Reported("downloads", UpdateStatus::Completed, "10:40");
  To(At("10:41"));
  auto w = Windows(strict);
  EXPECT_EQ(w[0].Status, "incomplete");
  EXPECT_EQ(w[0].WindowEndAt, std::optional(At("10:41")));
  EXPECT_EQ(w[0].SuccessCount, 1);
  EXPECT_EQ(w[0].IncompleteCount, 2);
  EXPECT_EQ(Run(strict).Status, "completed");
  EXPECT_FALSE(View(strict).running);
  EXPECT_EQ(View(strict).policies.at(ps), "incomplete");
  EXPECT_EQ(db_->GetUpgradeSchedulePolicy(strict)->LastUpdateStatus, "incomplete");

  // The complete_all window still waits for its sensor, a day later too.
  To(At("10:42") + 24h);
  EXPECT_TRUE(View(all).running);
  EXPECT_EQ(Windows(all).size(), 1u) << "the next day's occurrence opens nothing over it";
  EXPECT_EQ(Windows(all)[0].Status, "running");
  EXPECT_EQ(Run(all).Status, "running");
}

// The end of each window by the statuses its sensors reach.
TEST_F(ScheduleTest, WindowResultsAndRunStatuses) {
  using S = UpdateStatus;
  struct Case {
    const char* name;
    std::vector<S> reached;
    const char* result;
    const char* run;
    const char* recorded;  // the schedule's last result: written when it changes
  };
  const std::vector<Case> cases = {
      {"all completed", {S::Completed, S::Completed}, "success", "completed", "success"},
      {"all failed", {S::Failed, S::Failed}, "failed", "failed", "failed"},
      {"completed and timed out",
       {S::Completed, S::DownloadTimeout},
       "partial_success",
       "completed",
       "partial_success"},
      {"idle and unavailable", {S::Idle, S::Unavailable}, "success", "completed", "success"},
      {"one still installing", {S::Completed, S::InProgress}, "running", "running", "none"},
  };
  std::vector<int64_t> ids, groups;
  for (const auto& c : cases) {
    const int64_t s = Schedule(c.name, ScheduleMode::CompleteAll);
    groups.push_back(Group(std::string("g ") + c.name, Policy(std::string("p ") + c.name, s)));
    ids.push_back(s);
  }
  Make();
  for (size_t k = 0; k < cases.size(); ++k)
    for (size_t i = 0; i < cases[k].reached.size(); ++i)
      Sensor(std::string(cases[k].name) + " " + std::to_string(i), groups[k]);
  To(At("10:00"));
  for (size_t k = 0; k < cases.size(); ++k)
    for (size_t i = 0; i < cases[k].reached.size(); ++i)
      Reported(std::string(cases[k].name) + " " + std::to_string(i), cases[k].reached[i]);
  To(At("10:15"));
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    auto w = Windows(ids[k]);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].Status, cases[k].result);
    EXPECT_EQ(w[0].WindowEndAt.has_value(), std::string(cases[k].run) != "running");
    EXPECT_EQ(w[0].TargetCount, 2);
    const auto run = Run(ids[k]);
    EXPECT_EQ(run.Status, cases[k].run);
    EXPECT_EQ(run.TargetCount, 2);
    EXPECT_EQ(run.SuccessCount, w[0].SuccessCount);
    EXPECT_EQ(run.FailureCount, w[0].FailureCount);
    EXPECT_EQ(run.CompletedAt.has_value(), std::string(cases[k].run) != "running") << "stamped by the end";
    EXPECT_EQ(db_->GetUpgradeSchedulePolicy(ids[k])->LastUpdateStatus, cases[k].recorded);
  }
}

// Restarts inside and after a strict window opened at 10:00 for 30 min.
TEST_F(ScheduleTest, RestartRestoresOrStopsTheOpenWindow) {
  struct Case {
    const char* restart;
    bool stoppedAtStart;
  };
  for (const Case& c : {Case{"10:20", false}, Case{"10:40", true}}) {
    SCOPED_TRACE(c.restart);
    const int64_t s = Schedule(std::string("s ") + c.restart);
    const int64_t p = Policy(std::string("p ") + c.restart, s);
    const std::string uid = std::string("u ") + c.restart;
    const int64_t g = Group(std::string("g ") + c.restart, p), g2 = Group(std::string("g2 ") + c.restart, p);
    clock_->Set(At("09:59"));
    Make();
    Sensor(uid, g);
    Sensor(uid + " busy", g2);
    To(At("10:00"));
    Reported(uid + " busy", UpdateStatus::InProgress);
    Stop();

    clock_->Set(At(c.restart));
    Make();
    auto v = View(s);
    EXPECT_TRUE(v.running);
    EXPECT_EQ(v.currentRunID, Windows(s)[0].ID);
    EXPECT_EQ(v.startedAt, At("10:00"));
    EXPECT_THAT(v.uids, ElementsAre(uid, uid + " busy"));
    EXPECT_EQ(v.stopped, c.stoppedAtStart);
    auto st = sm_->GetStatusByPolicyID(p);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->WindowStartAt, std::optional(At("10:00")));
    EXPECT_EQ(st->ID, Windows(s)[0].ID);
    if (c.stoppedAtStart) {
      // Past its end: what still waits is taken back at once.
      EXPECT_TRUE(testing::Eventually([&] { return Status(uid) == UpdateStatus::Available; }));
    } else {
      To(At("10:29"));
      EXPECT_EQ(Status(uid), UpdateStatus::InQueue);
      To(At("10:30"));
      EXPECT_EQ(Status(uid), UpdateStatus::Available);
      EXPECT_TRUE(View(s).stopped);
    }
    EXPECT_EQ(Status(uid + " busy"), UpdateStatus::InProgress);
    Stop();
    // The next case's window is the only one due.
    Exec("UPDATE UpgradeSchedulePolicies SET IsActive = 0 WHERE ID = ?", {s});
  }
}

// A schedule made inactive while its window is open (here while the server
// was down) opens no more windows, but the open one is followed to its end.
TEST_F(ScheduleTest, InactiveScheduleKeepsItsOpenWindowFollowed) {
  const int64_t s = Schedule("s", ScheduleMode::CompleteAll);
  const int64_t g = Group("g", Policy("p", s));
  Make();
  Sensor("u1", g);
  To(At("10:00"));
  Stop();
  Exec("UPDATE UpgradeSchedulePolicies SET IsActive = 0 WHERE ID = ?", {s});
  clock_->Set(At("10:20"));
  Make();
  EXPECT_TRUE(View(s).running);
  EXPECT_FALSE(View(s).active);
  EXPECT_THAT(sm_->NextActives(), IsEmpty());
  Reported("u1", UpdateStatus::Completed);
  To(At("10:21"));
  EXPECT_EQ(Windows(s)[0].Status, "success");
  EXPECT_EQ(Run(s).Status, "completed");
  EXPECT_FALSE(View(s).running);
}

// A change notice keeps the open window followed; its strict end still
// takes the queued sensors back and stops the rebuilt entry. A deleted
// schedule leaves the next-active computation.
TEST_F(ScheduleTest, ChangeNoticeDuringAnOpenWindow) {
  const int64_t s = Schedule("s");
  const int64_t gone = Schedule("gone");
  const int64_t p = Policy("p", s);
  const int64_t g = Group("g", p), g2 = Group("g2", p);
  Make();
  Sensor("u1", g);
  Sensor("u2", g2);
  To(At("10:00"));
  const int64_t run = View(s).currentRunID;

  domain::UpdateScheduleRequest r;
  r.Name = "s";
  r.RRule = "DTSTART:20260301T100000Z\nRRULE:FREQ=HOURLY";
  r.WindowDurationMinutes = 30;
  r.ScheduleMode = ScheduleMode::CompleteAll;
  r.IsActive = true;
  ASSERT_TRUE(db_->UpdateUpgradeSchedulePolicy(s, "tester", r));
  ASSERT_TRUE(sm_->ScheduleChangeNotify(s));
  ASSERT_TRUE(testing::Eventually([&] { return View(s).mode == ScheduleMode::CompleteAll; }));
  auto v = View(s);
  EXPECT_TRUE(v.running);
  EXPECT_EQ(v.currentRunID, run);
  EXPECT_THAT(v.uids, ElementsAre("u1", "u2"));

  ASSERT_TRUE(db_->DeleteUpgradeSchedulePolicy(gone));
  ASSERT_TRUE(sm_->ScheduleChangeNotify(gone));
  ASSERT_TRUE(testing::Eventually([&] { return !sm_->View(gone); }));
  EXPECT_THAT(sm_->NextActives(), ElementsAre(s)) << "hourly now: 11:00";

  Reported("u2", UpdateStatus::Completed);
  To(At("10:30"));
  EXPECT_EQ(Status("u1"), UpdateStatus::Available) << "the pending strict end still applies";
  EXPECT_TRUE(View(s).stopped);
  To(At("10:31"));
  EXPECT_EQ(Windows(s)[0].Status, "incomplete");
  EXPECT_FALSE(View(s).running);

  // The window ended; the 11:00 occurrence opens the next one.
  Sensor("u3", Group("g3", p));
  To(At("11:00"));
  EXPECT_EQ(Windows(s).size(), 2u);
  EXPECT_THAT(View(s).uids, ElementsAre("u1", "u3"));
  EXPECT_EQ(Status("u3"), UpdateStatus::InQueue);
}

// Occurrences while the window is open open no second window; a strict
// end meant for a window that already ended leaves the next one alone.
TEST_F(ScheduleTest, NoWindowOverAnOpenOne) {
  const int64_t s =
      Schedule("s", ScheduleMode::Strict, 30, "DTSTART:20260301T100000Z\nRRULE:FREQ=MINUTELY;INTERVAL=10");
  const int64_t p = Policy("p", s);
  const int64_t g = Group("g", p), g2 = Group("g2", p);
  Make();
  Sensor("u1", g);
  To(At("10:00"));
  // Done at 10:05: the window ends before its length.
  Reported("u1", UpdateStatus::Completed, "10:04");
  To(At("10:05"));
  EXPECT_FALSE(View(s).running);
  EXPECT_EQ(Windows(s)[0].Status, "success");

  Sensor("u2", g2);
  To(At("10:10"));
  ASSERT_EQ(Windows(s).size(), 2u);
  To(At("10:20"));
  To(At("10:30"));
  EXPECT_EQ(Windows(s).size(), 2u) << "u2 still queued: its window runs";
  EXPECT_EQ(Status("u2"), UpdateStatus::InQueue) << "the first window's end is not the second's";
  EXPECT_FALSE(View(s).stopped);
  To(At("10:40"));
  EXPECT_EQ(Status("u2"), UpdateStatus::Available) << "its own end, at 10:40";
  EXPECT_TRUE(View(s).stopped);
}

// With a schedule on the global policy only its occurrences open windows,
// over every grouped sensor that is due; an occurrence while that window is
// open opens nothing.
TEST_F(ScheduleTest, GlobalScheduleAlone) {
  const int64_t global =
      Schedule("global", ScheduleMode::CompleteAll, 30, "DTSTART:20260301T100000Z\nRRULE:FREQ=HOURLY");
  const int64_t other = Schedule("other");
  const int64_t gp = Policy("global policy", global);
  const int64_t po = Policy("po", other), plain = Policy("plain");
  Exec("UPDATE GroupOfGroups SET PolicyID = ? WHERE ID = 0", {gp});
  const int64_t go = Group("go", po), gn = Group("gn", plain);
  Make();
  EXPECT_THAT(sm_->NextActives(), UnorderedElementsAre(global, other));
  Sensor("o1", go, UpdateStatus::Available, "08:00");
  Sensor("n1", gn, UpdateStatus::Available, "07:00");
  To(At("10:00"));
  EXPECT_THAT(Windows(other), IsEmpty());
  auto w = Windows(global);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].TargetCount, 2);
  EXPECT_EQ(facade_->Offline().Queued(), (std::vector<std::string>{"n1", "o1"}));
  auto st = sm_->GetStatusByPolicyID(po);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ID, w[0].ID) << "the sensor's own policy follows the global window";
  EXPECT_EQ(st->ScheduleID, other) << "the policy's own schedule";
  EXPECT_EQ(st->RunState, "running");
  auto unscheduled = sm_->GetStatusByPolicyID(plain);
  ASSERT_TRUE(unscheduled);
  EXPECT_EQ(unscheduled->RunState, "idle") << "a policy without a schedule of its own";

  To(At("11:00"));
  EXPECT_EQ(Windows(global).size(), 1u);
  EXPECT_THAT(View(global).uids, ElementsAre("n1", "o1"));
}

// The status of one policy, of many by result, and the retry of failures.
TEST_F(ScheduleTest, StatusRepliesAndRetry) {
  const int64_t s = Schedule("s", ScheduleMode::CompleteAll);
  const int64_t t = Schedule("t", ScheduleMode::CompleteAll);
  const int64_t p = Policy("p", s), q = Policy("q", t), idle = Policy("idle", s), none = Policy("none");
  const int64_t g = Group("g", p), gq = Group("gq", q);
  Make();
  Sensor("f1", g);
  Sensor("f2", g);
  Sensor("ok", g);
  Sensor("q1", gq);

  auto unknown = sm_->GetStatusByPolicyID(9999);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(domain::ErrNotFound));
  auto noSchedule = sm_->GetStatusByPolicyID(none);
  ASSERT_TRUE(noSchedule);
  EXPECT_EQ(vxjson::MustEncode(*noSchedule),
            "{\"id\":0,\"policy_id\":" + std::to_string(none) +
                ",\"schedule_id\":0,\"window_start_at\":null,\"target_count\":0,\"success_count\":0,"
                "\"failure_count\":0,\"incomplete_count\":0,\"running_count\":0,\"last_update_status\":\"none\","
                "\"run_state\":\"idle\"}\n");
  auto neverRan = sm_->GetStatusByPolicyID(idle);
  ASSERT_TRUE(neverRan);
  EXPECT_EQ(neverRan->ScheduleID, s);
  EXPECT_EQ(neverRan->RunState, "idle");
  EXPECT_EQ(neverRan->Status, "none");
  EXPECT_TRUE(sm_->RetryFailedScheduleUpdates(idle)) << "never in a window: nothing to retry";

  To(At("10:00"));
  auto open = sm_->GetStatusByPolicyID(p);
  ASSERT_TRUE(open);
  EXPECT_EQ(vxjson::MustEncode(*open),
            "{\"id\":" + std::to_string(Windows(s)[0].ID) + ",\"policy_id\":" + std::to_string(p) +
                ",\"schedule_id\":" + std::to_string(s) +
                ",\"window_start_at\":\"2026-03-01T10:00:00Z\",\"target_count\":3,\"success_count\":0,"
                "\"failure_count\":0,\"incomplete_count\":3,\"running_count\":0,\"last_update_status\":\"running\","
                "\"run_state\":\"running\"}\n");

  Reported("f1", UpdateStatus::Failed);
  Reported("f2", UpdateStatus::Failed);
  Reported("ok", UpdateStatus::Completed);
  Reported("q1", UpdateStatus::Failed);
  To(At("10:05"));
  auto ended = sm_->GetStatusByPolicyID(p);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Status, "partial_success");
  EXPECT_EQ(ended->RunState, "idle");
  EXPECT_EQ(ended->FailureCount, 2);
  EXPECT_EQ(ended->SuccessCount, 1);
  EXPECT_EQ(ended->WindowEndAt, std::optional(At("10:05")));

  auto failed = sm_->GetStatusByPolicy({"failed"});
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].PolicyID, q);
  auto every = sm_->GetStatusByPolicy({});
  ASSERT_TRUE(every);
  std::vector<int64_t> policies;
  for (const auto& r : *every) policies.push_back(r.PolicyID);
  EXPECT_THAT(policies, UnorderedElementsAre(p, q, idle)) << "the policies with a schedule the manager knows";
  // Through the facade, as the routes ask.
  auto viaFacade = facade_->GetStatusByPolicy({"partial_success"});
  ASSERT_TRUE(viaFacade);
  ASSERT_EQ(viaFacade->size(), 1u);
  EXPECT_EQ((*viaFacade)[0].PolicyID, p);

  ASSERT_TRUE(facade_->RetryFailedScheduleUpdates(p));
  EXPECT_EQ(Status("f1"), UpdateStatus::InQueue);
  EXPECT_EQ(Status("f2"), UpdateStatus::InQueue);
  EXPECT_EQ(Status("ok"), UpdateStatus::Completed);
  EXPECT_EQ(Status("q1"), UpdateStatus::Failed) << "another policy's failure";
}

// A sensor reaching 10 records one duration from the moment the tick
// queued it; the window's counts follow what the store says.
TEST_F(ScheduleTest, UpdateDurationFromTheTick) {
  const int64_t s = Schedule("s", ScheduleMode::CompleteAll);
  const int64_t g = Group("g", Policy("p", s));
  Make();
  // Online and not connected: the start fails, the window still holds it.
  Sensor("online", g, UpdateStatus::Available, "09:00", false);
  To(At("10:00"));
  EXPECT_THAT(View(s).uids, ElementsAre("online"));
  Reported("online", UpdateStatus::Completed, "10:10");
  To(At("10:11"));
  auto text = cm_->registry.WriteText();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"(tavrin_upgrade_manager_event_duration_seconds{uid="online",type="updated"} 600)"),
            std::string::npos)
      << *text;
  EXPECT_EQ(Windows(s)[0].Status, "success");
}

// A set with no further occurrence leaves nothing to wait for but the
// monitor; the window it opened is still followed.
TEST_F(ScheduleTest, LastOccurrence) {
  const int64_t once =
      Schedule("once", ScheduleMode::CompleteAll, 30, "DTSTART:20260301T100000Z\nRRULE:FREQ=DAILY;COUNT=1");
  const int64_t g = Group("g", Policy("p", once));
  Make();
  Sensor("u1", g);
  To(At("10:00"));
  EXPECT_EQ(Windows(once).size(), 1u);
  EXPECT_THAT(sm_->NextActives(), IsEmpty());
  Reported("u1", UpdateStatus::Completed);
  To(At("10:01"));
  EXPECT_EQ(Windows(once)[0].Status, "success");
  Exec("UPDATE SensorUpdate SET UpdateStatus = 2 WHERE UID = 'u1'");
  To(At("10:02") + 24h);
  EXPECT_EQ(Windows(once).size(), 1u);
}

// Sensors whose status cannot be read are left out of the counts; a window
// none of whose sensors can be read is neither written nor ended.
TEST_F(ScheduleTest, UnreadableSensorsAreLeftOut) {
  const int64_t s = Schedule("s", ScheduleMode::CompleteAll);
  const int64_t g = Group("g", Policy("p", s));
  Make();
  Sensor("gone", g);
  Sensor("kept", g);
  To(At("10:00"));
  Exec("DELETE FROM SensorUpdate WHERE UID = 'gone'");
  Reported("kept", UpdateStatus::InDownloading);
  To(At("10:05"));
  auto w = Windows(s);
  EXPECT_EQ(w[0].TargetCount, 1);
  EXPECT_EQ(w[0].RunningCount, 1);
  Exec("DELETE FROM SensorUpdate WHERE UID = 'kept'");
  To(At("10:10"));
  w = Windows(s);
  EXPECT_EQ(w[0].Status, "running");
  EXPECT_EQ(w[0].TargetCount, 1) << "the last counts stay";
  EXPECT_EQ(w[0].RunningCount, 1);
  EXPECT_TRUE(View(s).running);
}

// A window over a connected appliance: the tick starts its update on the
// sensor itself, respecting its own update policy, and the monitor counts
// what the sensor reports.
class ScheduledApplianceTest : public configuration::testsupport::SensorLinkTest, protected facadeHarness {
 protected:
  void SetUp() override {
    SensorLinkTest::SetUp();
    if (HasFatalFailure()) return;
    uid_ = driver_->RemoteIdentity();
    configuration::SoftwareUpdates::Options o;
    o.connection = [this](std::string_view uid) { return uid == uid_ ? props_ : nullptr; };
    o.clock = clock_;
    o.throttle = [] { return true; };
    cm_ = std::make_unique<overUpdates>(*db_, std::move(o));
    ASSERT_TRUE(db_->UpdateUpgradeManagerConfig(60, 120, 2, 2));
  }
  void TearDown() override {
    StopFacade();
    SensorLinkTest::TearDown();
  }

  std::string uid_;
};

TEST_P(ScheduledApplianceTest, TickStartsTheSensorAndTheMonitorReadsItsProgress) {
  domain::UpdateScheduleRequest r;
  r.Name = "nightly";
  r.RRule = kDaily10;
  r.WindowDurationMinutes = 30;
  r.IsActive = true;
  auto s = db_->AddUpgradeSchedulePolicy(r, "tester");
  ASSERT_TRUE(s);
  db_->Exec("INSERT INTO Policy (ID, Name, UpgradeScheduleID) VALUES (50, 'p', ?)", {*s});
  db_->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('policy', '50', 't1')");
  db_->Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (60, 'g', 50)");
  MakeFacade(*db_, nullptr);
  ASSERT_NE(facade_, nullptr);
  db_->Exec(
      "UPDATE Sensor SET GroupID = 60, UpdatesAuto = 1, ScheduleUpdate = 1, ImageUpdateStatus = 2, "
      "UpdatesViaTavrin = 0 WHERE ID = 1");
  domain::SensorUpdating waiting;
  waiting.UID = uid_;
  waiting.UpdateStatus = UpdateStatus::Available;
  ASSERT_TRUE(db_->UpdateSensorUpdateStatus(uid_, waiting));
  Script("POST", "/api/updates/actions/apply", {testing::sensorsim::Reply::JSON(200, R"({"success":true})")});
  Script("GET", "/api/updates/updating",
         {testing::sensorsim::Reply::JSON(
             200, R"({"version":2,"updating":true,"done_downloading":false,"timestamp":"2026-03-01T10:00:30Z"})")});
  api_->ClearRequests();

  ASSERT_TRUE(clock_->WaitIdle());
  clock_->Set(At("10:00"));
  ASSERT_TRUE(clock_->WaitIdle());
  size_t applies = 0;
  for (const auto& seen : Requests()) {
    if (seen.method != "POST" || seen.path != "/api/updates/actions/apply") continue;
    ++applies;
    EXPECT_EQ(seen.query, "respect-policy=1");
  }
  EXPECT_EQ(applies, 1u);
  clock_->Set(At("10:01"));
  ASSERT_TRUE(clock_->WaitIdle());
  auto w = db_->GetUpgradeScheduleWindows(*s);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 1u);
  EXPECT_EQ((*w)[0].RunningCount, 1) << "the sensor's own report: downloading";
  EXPECT_EQ((*w)[0].Status, "running");
  auto st = sm_->GetStatusByPolicyID(50);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->RunState, "running");
  EXPECT_EQ(st->RunningCount, 1);
}

INSTANTIATE_TEST_SUITE_P(ApplianceLink, ScheduledApplianceTest,
                         ::testing::Values(configuration::testsupport::Kind::Appliance),
                         configuration::testsupport::KindName);

}  // namespace
}  // namespace tavrin::sensorapi::upgrademanager::windows
