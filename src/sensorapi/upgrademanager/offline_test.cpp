/*
 * Exercises the offline upgrade manager, and the facade over it, against a real store in a
 * temporary directory, a scripted configuration manager and a fake clock. A test writes sensors
 * and update records, builds the manager, drives it with calls such as Start, Tick or
 * CheckSensorUpdateStatus, then reads the result back from the store, the queue and the recorded
 * start attempts. The store, the clock and the configuration manager are shared between the
 * fixture and the manager, so what a manager is to find on construction or start must be written
 * before it is made. Triggers started by a tick run on other threads, and their effects are polled
 * for in real time. The manager has to be stopped before the store's background tasks.
 */
#include "sensorapi/upgrademanager/offline.h"
#include "sensorapi/upgrademanager/facade.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/util/timefmt.h"
#include "metrics/registry.h"
#include "sensordb/testsupport/testsupport.h"
#include "serversettings/serversettings.h"
#include "serversettings/testsupport/testsupport.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::sensorapi::upgrademanager {
namespace {

using namespace std::chrono_literals;
using domain::SensorUpdating;
using domain::UpdateStatus;

// The fake clock begins here and the expected deadlines are offsets from it. The dereference
// counts on the literal parsing.
const util::TimePoint T0 = *util::ParseRFC3339("2026-03-01T10:00:00Z");
// Gives the text form that records and the manager status carry, so times can be compared as
// strings.
std::string At(util::TimePoint t) { return util::FormatRFC3339(t); }

// Waits in real time, since the fake clock does not drive thread scheduling: 2000 rounds of 10 ms
// give about 20 s. The condition may run many times, so it must have no side effects.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so a change during that sleep still counts.
  return f();
}

// The configuration manager as the upgrade manager meets it: progress
// answers and start outcomes scripted per sensor; a successful start
// records itself in the store as the real one does.
class scriptedConfigManager final : public ConfigManager {
 public:
  explicit scriptedConfigManager(sensordb::SensorDB& db) : db_(db) {}
  // Null unless the test fills registry, which the metric tests do before they build the manager.
  metrics::Registry* MetricsRegistry() override { return registry.get(); }
  void SetUpdateManager(configuration::UpgradeQueue* m) override { manager = m; }
  void UnsetUpdateManager(configuration::UpgradeQueue* m) override {
    // The pointer is cleared just when it is the caller's own. A manager that stops after another
    // has registered therefore leaves the newer one in place.
    if (manager == m) manager = nullptr;
  }
  configuration::UpdatingResult GetUpdating(const std::string& uid) override {
    std::lock_guard l(mu);
    auto it = progress.find(uid);
    // A uid without scripted progress stands for a sensor that is not connected; the
    // reconciliation cases with no live record depend on this.
    if (it == progress.end()) return {{}, 0, false, domain::ErrNotFound};
    return it->second;
  }
  // Notes the attempt, takes the next scripted outcome, and on success moves the store record on
  // as a triggered update. An empty script means success.
  util::Status TriggerSoftwareUpdate(const std::string& uid, bool respectPolicy) override {
    util::Status outcome = util::Ok();
    {
      // The inner scope frees mu before the record lock and the store write, so a test calling
      // Starts() is not held up by them.
      std::lock_guard l(mu);
      // Noted before the outcome is known, so Starts() counts refused attempts as well as
      // successful ones.
      starts.push_back(uid);
      policies.push_back(respectPolicy);
      auto& script = outcomes[uid];
      if (!script.empty()) {
        outcome = script.front();
        // The last outcome stays and repeats: {refused} refuses every attempt, while {refused,
        // refused, Ok} succeeds on the third and from then on.
        if (script.size() > 1) script.pop_front();
      }
    }
    // A failed outcome returns with the store untouched. In the "started but not recorded" case
    // the move to Triggering must therefore come from the manager.
    if (!outcome) return outcome;
    // The write happens under the uid's record lock, from the same set that Locks() hands to the
    // manager.
    auto hold = locks_.Lock(uid);
    auto moved = db_.UpdateSensorUpdateQueuedItem(uid, domain::UpdateActionTriggered, "tester");
    if (!moved) return util::Fail(moved.error());
    return util::Ok();
  }
  configuration::RecordLocks& Locks() override { return locks_; }
  size_t Starts() {
    std::lock_guard l(mu);
    return starts.size();
  }

  std::mutex mu;
  std::shared_ptr<metrics::Registry> registry;
  configuration::UpgradeQueue* manager = nullptr;
  std::map<std::string, configuration::UpdatingResult> progress;
  std::map<std::string, std::deque<util::Status>> outcomes;
  std::vector<std::string> starts;
  std::vector<bool> policies;

 private:
  sensordb::SensorDB& db_;
  configuration::RecordLocks locks_;
};

class OfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_),
                                                sensordb::testsupport::StoreOptions());
    ASSERT_NE(db_, nullptr);
    cm_ = std::make_unique<scriptedConfigManager>(*db_);
    // An hour between the loop's ticks: the tests that move the clock by
    // less run every tick themselves.
    ASSERT_TRUE(db_->UpdateUpgradeManagerConfig(60, 120, 2, 2));
  }
  void TearDown() override {
    // Runs even after a test has stopped the manager itself, or never started it, so Stop must
    // bear a second call and a call without Start. The null checks cover a SetUp that gave up
    // early.
    if (m_) m_->Stop();
    m_.reset();
    // Comes after the manager is gone, because the manager holds references to this store.
    if (db_) db_->StopBackgroundTasks();
  }
  void Sensor(const std::string& uid) {
    // Ids count up from 1 in call order, so the order of Sensor calls fixes the id order.
    const int64_t id = ++sensors_;
    db_->Exec("INSERT INTO Sensor (ID, UID) VALUES (?, ?)", {id, uid});
    db_->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', ?, 't1')",
              {std::to_string(id)});
  }
  void Record(const std::string& uid, UpdateStatus s, bool offline = true,
              std::function<void(SensorUpdating&)> adjust = nullptr) {
    SensorUpdating r;
    r.UID = uid;
    r.UpdateStatus = s;
    r.IsOfflineUpdate = offline;
    // Runs last, so it can override the fields set above; the reconciliation cases pass Idle and
    // then set their real status here.
    if (adjust) adjust(r);
    // A failed assertion leaves this helper but not the calling test, which goes on with the
    // failure noted.
    ASSERT_TRUE(db_->UpdateSensorUpdateStatus(uid, r));
  }
  // Dereferences the lookup unchecked, so the sensor needs an update record first.
  UpdateStatus Status(const std::string& uid) { return db_->GetSensorUpdateStatus(uid)->UpdateStatus; }
  void Make(bool throttle = true) {
    OfflineOptions o;
    o.clock = clock_;
    // Read again at each call, so a test can flip throttle_ on a living manager and then tell it
    // with UpdateThrottleSensorUpdates.
    o.throttle = [this] { return throttle_; };
    // Set before the manager is constructed, so the constructor already sees the wanted value.
    throttle_ = throttle;
    o.reconcileThreads = 4;
    m_ = std::make_unique<OfflineUpgradeManager>(*db_, *db_, *cm_, raw_, o);
  }
  // The facade following the throttle of the test's own server settings.
  std::unique_ptr<Manager> Facade() {
    ManagerOptions o;
    o.offline.clock = clock_;
    // Asks the settings on each call, so a merged change shows up here without rebuilding the
    // facade.
    o.offline.throttle = [this] { return settings_.Get()->ThrottleSensorUpdates.Value(); };
    o.settings = &settings_;
    return Manager::NewManager(db_.get(), db_.get(), cm_.get(), raw_, o);
  }
  void Progress(const std::string& uid, SensorUpdating r, int64_t version = 2, bool connected = true) {
    std::lock_guard l(cm_->mu);
    // The uid argument wins over the one in the record, so callers may leave that blank.
    r.UID = uid;
    cm_->progress[uid] = configuration::UpdatingResult{r, version, connected, std::nullopt};
  }

  // Members are destroyed from last to first: the manager before the clock, the configuration
  // manager and the store it uses, and the store before its directory. Keep that order when adding
  // fields.
  testing::TempDir dir_;
  std::unique_ptr<sensordb::SensorDB> db_;
  std::unique_ptr<scriptedConfigManager> cm_;
  std::shared_ptr<timeapi::testsupport::FakeClock> clock_ = std::make_shared<timeapi::testsupport::FakeClock>(T0);
  std::shared_ptr<vxsync::Channel<bool>> raw_ = std::make_shared<vxsync::Channel<bool>>(1);
  bool throttle_ = true;
  int64_t sensors_ = 0;
  // Holds the settings' change hooks until a test calls RunAll, which lets the test choose when
  // they run. Declared before settings_, which takes its address.
  serversettings::testsupport::QueueExecutor hooks_;
  serversettings::ServerSettings settings_{&hooks_};
  std::unique_ptr<OfflineUpgradeManager> m_;
};

TEST_F(OfflineTest, SettingsDefaultsAreStored) {
  struct Case {
    const char* name;
    std::optional<domain::UpgradeManagerConfig> stored;
    domain::UpgradeManagerConfig want;
  };
  // With no row the whole set of defaults applies. With {7, 60, 0, 4} just the zero is replaced,
  // giving {7, 60, 2, 4}. The checks below look at both the status and the stored row, so the
  // filled-in values must also be written back.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, {5, 120, 2, 2}},
      {"only the concurrency unset", domain::UpgradeManagerConfig{7, 60, 0, 4}, {7, 60, 2, 4}},
      {"all set", domain::UpgradeManagerConfig{1, 30, 9, 3}, {1, 30, 9, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->DeleteUpgradeManagerConfig());
    if (c.stored) {
      ASSERT_TRUE(db_->UpdateUpgradeManagerConfig(c.stored->PollInterval, c.stored->DownloadTimeout,
                                                  c.stored->MaxConcurrent, c.stored->FailureThreshold));
    }
    Make();
    auto s = m_->GetOfflineManagerStatus();
    // The manager was never started here; the status speaks of the failure stop, not of whether
    // the loop runs.
    EXPECT_EQ(s.Status, "UpdateRunning");
    EXPECT_EQ(s.StoppedAt, "");
    EXPECT_EQ(s.StoppedReason, "");
    EXPECT_EQ(s.PollInterval, c.want.PollInterval);
    EXPECT_EQ(s.DownloadTimeout, c.want.DownloadTimeout);
    EXPECT_EQ(s.MaxConcurrent, c.want.MaxConcurrent);
    EXPECT_EQ(s.FailureThreshold, c.want.FailureThreshold);
    auto row = db_->GetUpgradeManagerConfig();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->PollInterval, c.want.PollInterval);
    EXPECT_EQ(row->DownloadTimeout, c.want.DownloadTimeout);
    EXPECT_EQ(row->MaxConcurrent, c.want.MaxConcurrent);
    EXPECT_EQ(row->FailureThreshold, c.want.FailureThreshold);
    EXPECT_EQ(cm_->manager, m_.get()) << "registered with the configuration manager";
    // Gone before the next case rewrites the row, so two managers never share the store in this
    // test.
    m_.reset();
  }
}

TEST_F(OfflineTest, EnqueueTakesWaitingSensorsOnce) {
  Sensor("a");
  Sensor("b");
  Record("a", UpdateStatus::Available);
  Record("b", UpdateStatus::Completed);
  Make();
  ASSERT_TRUE(m_->EnqueueUpdate("a"));
  EXPECT_EQ(Status("a"), UpdateStatus::InQueue);
  // The record is InQueue by now. A repeat is a bad request, the same answer a Completed record
  // gets, and the line still holds the uid once.
  auto again = m_->EnqueueUpdate("a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrBadRequest));
  auto other = m_->EnqueueUpdate("b");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrBadRequest));
  EXPECT_EQ(m_->Queued(), std::vector<std::string>{"a"});
}

TEST_F(OfflineTest, StartQueuesWaitingRecordsInTheirOrder) {
  // Inqueue records left by the last run, and auto-updating available ones;
  // an auto-updating sensor bound to an upgrade schedule waits for its
  // window, whose manager queues it.
  for (auto uid : {"q2", "q1", "av", "manual", "scheduled"}) Sensor(uid);
  // The sensors were inserted with q2 before q1, while q1 is enqueued first below. The expected
  // q1, q2 therefore shows the order follows the enqueue time and not the sensor id.
  Record("q1", UpdateStatus::Available);
  Record("q2", UpdateStatus::Available);
  Record("av", UpdateStatus::Available);
  Record("manual", UpdateStatus::Available);
  Record("scheduled", UpdateStatus::Available);
  ASSERT_TRUE(db_->UpdateSensorUpdateQueuedItem("q1", domain::UpdateActionEnqueue, std::nullopt));
  std::this_thread::sleep_for(1100ms);  // enqueue times have whole seconds
  ASSERT_TRUE(db_->UpdateSensorUpdateQueuedItem("q2", domain::UpdateActionEnqueue, std::nullopt));
  // Auto-updating alone is enough to be queued at start, as av shows. The schedule flag set next
  // holds "scheduled" back, and "manual" has neither flag, so both keep Available.
  db_->Exec("UPDATE Sensor SET UpdatesAuto=1 WHERE UID IN ('av', 'scheduled')");
  db_->Exec("UPDATE Sensor SET ScheduleUpdate=1 WHERE UID='scheduled'");
  Make();
  ASSERT_TRUE(m_->Start());
  // Records never queued come before the others.
  EXPECT_EQ(m_->Queued(), (std::vector<std::string>{"av", "q1", "q2"}));
  EXPECT_EQ(Status("manual"), UpdateStatus::Available);
  EXPECT_EQ(Status("scheduled"), UpdateStatus::Available);
}

TEST_F(OfflineTest, TickDispatchesAtMostTheFreeSlots) {
  for (auto uid : {"a", "b", "c"}) {
    Sensor(uid);
    Record(uid, UpdateStatus::Available);
  }
  Make();
  ASSERT_TRUE(m_->Start());
  for (auto uid : {"a", "b", "c"}) ASSERT_TRUE(m_->EnqueueUpdate(uid));
  // Two slots for three waiting sensors: a and b leave the line and c stays.
  m_->Tick();
  ASSERT_TRUE(Eventually([&] { return cm_->Starts() == 2; }));
  EXPECT_EQ(m_->Queued(), std::vector<std::string>{"c"});
  // A slot is taken when the sensor is dispatched, so this already holds whether or not the
  // triggers have recorded anything.
  EXPECT_EQ(m_->AvailableDownload(), 0);
  EXPECT_TRUE(
      Eventually([&] { return Status("a") == UpdateStatus::Triggering && Status("b") == UpdateStatus::Triggering; }));
  // The next pass sees both triggering: still no free slot.
  m_->Tick();
  EXPECT_EQ(m_->Queued(), std::vector<std::string>{"c"});
  EXPECT_EQ(cm_->Starts(), 2u);
  // Fewer slots than downloads: below zero, and nothing goes.
  m_->UpdateConfig(0, 0, 1, 0);
  // One slot less two running downloads: 1 - 2 = -1.
  EXPECT_EQ(m_->AvailableDownload(), -1);
  m_->Tick();
  EXPECT_EQ(cm_->Starts(), 2u);
  EXPECT_EQ(db_->GetUpgradeManagerConfig()->MaxConcurrent, 1);
}

TEST_F(OfflineTest, StopCutsATriggerWaitingToRetry) {
  Sensor("a");
  Record("a", UpdateStatus::Available);
  Make();
  ASSERT_TRUE(m_->Start());
  {
    std::lock_guard l(cm_->mu);
    // A single scripted refusal repeats, so a second attempt would fail too and would raise the
    // start count.
    cm_->outcomes["a"] = {util::Fail(util::Error("status=500"))};
  }
  ASSERT_TRUE(m_->EnqueueUpdate("a"));
  // The loop sleeps until its first tick, an hour on; the trigger then
  // waits 30 s after its first attempt.
  ASSERT_TRUE(clock_->WaitForSleeper(T0 + 60min));
  m_->Tick();
  ASSERT_TRUE(clock_->WaitForSleeper(T0 + 30s));
  // The clock still stands at T0, so the 30 s wait cannot run out by itself; the stop has to wake
  // it.
  m_->Stop();
  EXPECT_EQ(cm_->Starts(), 1u) << "no attempt after the stop";
  EXPECT_EQ(Status("a"), UpdateStatus::InQueue) << "the retry action ran, the final failure never";
}

TEST_F(OfflineTest, TriggerAttempts) {
  struct Case {
    const char* name;
    std::vector<util::Status> outcomes;
    size_t starts;
    UpdateStatus after;
    std::string error;  // empty: success
  };
  const auto refused = util::Fail(util::Error("status=500"));
  // Three attempts are the limit, and the last refusal's text ends the returned error. An error
  // caused by ErrTriggerNotRecorded means the start itself went through, so it counts as success
  // after one attempt and is not retried.
  const std::vector<Case> cases = {
      {"third attempt succeeds", {refused, refused, util::Ok()}, 3, UpdateStatus::Triggering, ""},
      {"all three fail",
       {refused},
       3,
       UpdateStatus::Failed,
       "trigger software update failed after 3 attempts: status=500"},
      {"started but not recorded",
       {util::Fail(util::Error::WithCauses("not recorded", {configuration::ErrTriggerNotRecorded}))},
       1,
       UpdateStatus::Triggering,
       ""},
  };
  cm_->registry = std::make_shared<metrics::Registry>();
  Make();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "s" + std::to_string(++n);
    Sensor(uid);
    Record(uid, UpdateStatus::Available);
    // The enqueue stamp comes from the store's own time, so the fake clock is set to the real one
    // first. Moving it on 90 s after the enqueue makes the queued time come out near 90.
    clock_->Set(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    ASSERT_TRUE(m_->EnqueueUpdate(uid));
    clock_->Set(clock_->Now() + 90s);
    {
      std::lock_guard l(cm_->mu);
      cm_->outcomes[uid] = {c.outcomes.begin(), c.outcomes.end()};
      // Cleared so that the count below belongs to this case alone.
      cm_->starts.clear();
    }
    util::Status result = util::Ok();
    // TriggerUpdate blocks through its retry waits, so it runs on its own thread while this one
    // moves the clock.
    std::thread t([&] { result = m_->TriggerUpdate(uid); });
    // Each wait is 30 s on the clock; the test moves it on.
    for (size_t i = 1; i < c.starts; ++i) {
      // Three attempts have two waits between them and one attempt has none, hence the loop from
      // 1. The sleeper must be seen before the clock moves, or the next wait would be reckoned
      // from a later time.
      const auto due = clock_->Now() + 30s;
      ASSERT_TRUE(clock_->WaitForSleeper(due));
      clock_->Set(due);
    }
    // The result is written by the other thread and may be read only after this join.
    t.join();
    EXPECT_EQ(cm_->Starts(), c.starts);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().Message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
    }
    auto rec = db_->GetSensorUpdateStatus(uid);
    EXPECT_EQ(rec->UpdateStatus, c.after);
    if (c.after == UpdateStatus::Failed) {
      // The record keeps a fixed text; the attempt count and the cause are in the returned error.
      EXPECT_EQ(rec->ErrorMessage, "Trigger update failed after maximum retries");
      EXPECT_TRUE(rec->IsError);
    }
    // Recorded once, before the first attempt: 90 s and the moment the
    // store's stamp lay before the clock's.
    auto text = cm_->registry->WriteText();
    ASSERT_TRUE(text);
    // The trailing space ends the series name, so the number parsed below starts right after it.
    const std::string series = "tavrin_upgrade_manager_event_duration_seconds{uid=\"" + uid + "\",type=\"queued\"} ";
    const auto at = text->find(series);
    ASSERT_NE(at, std::string::npos) << *text;
    const double waited = std::stod(text->substr(at + series.size()));
    EXPECT_GE(waited, 88);
    EXPECT_LE(waited, 92);
  }
}

TEST_F(OfflineTest, ThresholdStopsAndPausesUntilResumed) {
  for (auto uid : {"f1", "f2", "q"}) Sensor(uid);
  Record("f1", UpdateStatus::Failed);
  Record("f2", UpdateStatus::DownloadTimeout);
  Record("q", UpdateStatus::Available);
  ASSERT_TRUE(db_->UpdateSensorUpdateQueuedItem("q", domain::UpdateActionEnqueue, std::nullopt));
  Make();
  ASSERT_TRUE(m_->Start());
  // Failed and DownloadTimeout both count, which makes two against a threshold of two. The start
  // itself notices; no tick has run yet.
  EXPECT_TRUE(m_->Stopped());
  EXPECT_EQ(Status("q"), UpdateStatus::Paused);
  auto s = m_->GetOfflineManagerStatus();
  EXPECT_EQ(s.Status, "UpdateStopped");
  EXPECT_EQ(s.StoppedReason, "failure_threshold_reached");
  EXPECT_EQ(s.StoppedAt, At(T0));
  EXPECT_EQ(s.FailedCount, 2);

  // A later tick that still counts the failures keeps the first stop time.
  clock_->Set(T0 + 5min);
  m_->Tick();
  EXPECT_EQ(m_->GetOfflineManagerStatus().StoppedAt, At(T0));
  EXPECT_EQ(cm_->Starts(), 0u);

  // Resuming lifts the stop and puts Paused records back to InQueue without weighing the failures
  // again. The next tick counts the same two and stops anew, this time stamped T0 + 5min.
  m_->ResumeOfflineUpdate();
  EXPECT_FALSE(m_->Stopped());
  EXPECT_EQ(Status("q"), UpdateStatus::InQueue);
  m_->Tick();
  EXPECT_TRUE(m_->Stopped()) << "still at the threshold";
  EXPECT_EQ(Status("q"), UpdateStatus::Paused);
  EXPECT_EQ(m_->GetOfflineManagerStatus().StoppedAt, At(T0 + 5min));

  // Online failures do not count.
  Record("f2", UpdateStatus::DownloadTimeout, false);
  m_->ResumeOfflineUpdate();
  m_->Tick();
  EXPECT_FALSE(m_->Stopped());
  ASSERT_TRUE(Eventually([&] { return cm_->Starts() == 1; })) << "the queued sensor goes";
}

TEST_F(OfflineTest, ThrottleTurnedOffReturnsTheQueueToIdle) {
  Sensor("a");
  Record("a", UpdateStatus::Available);
  Make();
  ASSERT_TRUE(m_->Start());
  ASSERT_TRUE(m_->EnqueueUpdate("a"));
  // Flipping the flag does nothing by itself; the call below makes the manager act on it.
  throttle_ = false;
  ASSERT_TRUE(m_->UpdateThrottleSensorUpdates());
  EXPECT_EQ(Status("a"), UpdateStatus::Idle);
  // Its uid is still in line; the start refuses the idle record.
  auto st = m_->TriggerUpdate("a");
  EXPECT_FALSE(st);
  EXPECT_EQ(cm_->Starts(), 0u);
  // The refused start kept no slot: both are free.
  EXPECT_EQ(m_->AvailableDownload(), 2);

  // Turned on again: failed offline updates go back to idle.
  Sensor("f");
  Record("f", UpdateStatus::Failed);
  throttle_ = true;
  ASSERT_TRUE(m_->UpdateThrottleSensorUpdates());
  EXPECT_EQ(Status("f"), UpdateStatus::Idle);
}

TEST_F(OfflineTest, ResetOperations) {
  Make();
  // An empty list is fine for the error reset but a bad request for the completed reset.
  EXPECT_TRUE(m_->ResetUpdateError({}));
  auto empty = m_->ResetCompleted({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(domain::ErrBadRequest));
  Sensor("a");
  Record("a", UpdateStatus::Failed, true, [](SensorUpdating& r) {
    r.IsError = true;
    r.ErrorMessage = "broken";
    r.TargetVersion = "6.0.1";
  });
  ASSERT_TRUE(m_->ResetUpdateError({"a"}));
  auto rec = db_->GetSensorUpdateStatus("a");
  EXPECT_EQ(rec->UpdateStatus, UpdateStatus::Idle);
  EXPECT_FALSE(rec->IsError);
  EXPECT_EQ(rec->ErrorMessage, "");
  EXPECT_EQ(rec->TargetVersion, "6.0.1") << "everything else stays";
  // The record was written after the manager was made, and the reset still leaves an item for it.
  ASSERT_NE(m_->LookupUpdateItem("a"), nullptr);
  auto missing = m_->ResetUpdateError({"a", "nobody"});
  ASSERT_FALSE(missing);
  // Position 0 makes this a prefix check: the error names the failing uid, and the store's own
  // text after it is left open.
  EXPECT_EQ(missing.error().Message().rfind("get sensor update status error for nobody: ", 0), 0u);
}

TEST_F(OfflineTest, NewPollIntervalReplacesTheTicker) {
  testing::LogCapture log;
  Make();
  ASSERT_TRUE(m_->Start());
  ASSERT_TRUE(clock_->WaitForSleeper(T0 + 60min));
  // The clock has not moved, so an unreplaced ticker still sleeps until T0 + 60min. The single log
  // line expected further down also shows that this call announced nothing.
  m_->UpdateConfig(60, 0, 0, 0);  // the same: nothing changes
  ASSERT_TRUE(clock_->WaitForSleeper(T0 + 60min));
  m_->UpdateConfig(10, 0, 0, 0);
  ASSERT_TRUE(clock_->WaitForSleeper(T0 + 10min));
  EXPECT_EQ(log.Matching("OfflineUpgradeManager: pollInterval updated to 10m0s").size(), 1u);
  EXPECT_EQ(db_->GetUpgradeManagerConfig()->PollInterval, 10);
  ASSERT_TRUE(clock_->Advance(10min));
  EXPECT_TRUE(clock_->WaitForSleeper(T0 + 20min)) << "the next tick one period later";
  m_->Stop();
  EXPECT_EQ(log.Matching("OfflineUpgradeManager stopped").size(), 1u);
}

TEST_F(OfflineTest, ReconciliationOutcomes) {
  // One stored record, what the sensor reports, and the result of one pass. "written" says whether
  // the pass touched the store, "failed" whether the uid joins FailedUIDs, and "active" whether
  // its gauge reads 1.
  struct Case {
    const char* uid;
    std::function<void(SensorUpdating&)> stored;
    std::optional<SensorUpdating> live;  // none: not connected
    int64_t version;
    UpdateStatus want;
    bool written, failed, active;
    std::string error = "";
  };
  auto rec = [](UpdateStatus s, bool updating, util::TimePoint ts,
                std::function<void(SensorUpdating&)> more = nullptr) {
    SensorUpdating r;
    r.UpdateStatus = s;
    r.Updating = updating;
    r.Timestamp = At(ts);
    r.IsOfflineUpdate = true;
    if (more) more(r);
    return r;
  };
  auto stored = [&](UpdateStatus s, bool updating, util::TimePoint ts, std::string startAt = "") {
    return [=](SensorUpdating& r) {
      r.UpdateStatus = s;
      r.Updating = updating;
      r.Timestamp = At(ts);
      r.UpdateStartAt = startAt;
    };
  };
  // Three hours back, which the pass treats as timed out; records one or ten minutes old are not.
  const auto old = T0 - 3h;
  // Equal stored and live records mean no progress: left alone when recent, failed when old. A
  // message from the sensor, such as "mirror gone", is kept in place of the general timeout text.
  // The two "away" records in progress both have a three-hour-old timestamp and differ in
  // UpdateStartAt: three hours ago fails, ten minutes ago is left running.
  const std::vector<Case> cases = {
      {"away-available", stored(UpdateStatus::Available, false, old), std::nullopt, 0, UpdateStatus::Available, false,
       false, false},
      {"idle", stored(UpdateStatus::Idle, false, T0 - 1h), rec(UpdateStatus::Idle, false, T0 - 1h), 2,
       UpdateStatus::Idle, false, false, false},
      {"downloading-unchanged", stored(UpdateStatus::InDownloading, true, T0 - 1min),
       rec(UpdateStatus::InDownloading, true, T0 - 1min), 2, UpdateStatus::InDownloading, false, false, true},
      {"progressed", stored(UpdateStatus::InDownloading, true, T0 - 10min),
       rec(UpdateStatus::InProgress, true, T0 - 1min, [](SensorUpdating& r) { r.DoneDownloading = true; }), 2,
       UpdateStatus::InProgress, true, false, false},
      {"finished", stored(UpdateStatus::InProgress, true, T0 - 10min), rec(UpdateStatus::Completed, false, T0), 2,
       UpdateStatus::Completed, true, false, false},
      {"finished-with-error", stored(UpdateStatus::InProgress, true, T0 - 10min),
       rec(UpdateStatus::Failed, false, T0, [](SensorUpdating& r) { r.IsError = true; }), 2, UpdateStatus::Failed, true,
       true, false},
      {"system-unchanged", stored(UpdateStatus::InProgress, true, T0 - 10min),
       rec(UpdateStatus::Failed, false, T0,
           [](SensorUpdating& r) {
             r.IsError = true;
             r.ErrorMessage = "The OS version remains unchanged after the update.";
           }),
       2, UpdateStatus::Failed, true, true, false, "The OS version remains unchanged after the update."},
      {"stalled-download", stored(UpdateStatus::InDownloading, true, old), rec(UpdateStatus::InDownloading, true, old),
       2, UpdateStatus::DownloadTimeout, true, true, false, "Timeout: Unable to complete update in time"},
      {"stalled-first-layout", stored(UpdateStatus::InProgress, true, old), rec(UpdateStatus::InProgress, true, old), 0,
       UpdateStatus::Failed, true, true, false, "Timeout: Unable to complete update in time"},
      {"stalled-with-its-message", stored(UpdateStatus::InDownloading, true, old),
       rec(UpdateStatus::InDownloading, true, old, [](SensorUpdating& r) { r.ErrorMessage = "mirror gone"; }), 2,
       UpdateStatus::DownloadTimeout, true, true, false, "mirror gone"},
      {"away-too-long", stored(UpdateStatus::InProgress, true, old, At(old)), std::nullopt, 0, UpdateStatus::Failed,
       true, true, false, "Timeout: Unable to connect to sensor"},
      {"away-recently-started", stored(UpdateStatus::InProgress, true, old, At(T0 - 10min)), std::nullopt, 0,
       UpdateStatus::InProgress, false, false, true},
  };
  cm_->registry = std::make_shared<metrics::Registry>();
  for (const auto& c : cases) {
    Sensor(c.uid);
    Record(c.uid, UpdateStatus::Idle, true, c.stored);
    if (c.live) Progress(c.uid, *c.live, c.version);
    // A write would copy the status into the sensor record.
    db_->Exec("UPDATE Sensor SET ImageUpdateStatus=12 WHERE UID=?", {std::string(c.uid)});
  }
  Make();
  // Called directly on a manager that was never started, so exactly one pass runs before the
  // checks.
  m_->CheckSensorUpdateStatus();
  std::set<std::string> failed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto r = db_->GetSensorUpdateStatus(c.uid);
    EXPECT_EQ(r->UpdateStatus, c.want);
    EXPECT_EQ(r->ErrorMessage, c.error);
    EXPECT_EQ(db_->GetSensorByUID(c.uid)->ImageUpdateStatus != UpdateStatus::Incomplete, c.written);
    auto item = m_->LookupUpdateItem(c.uid);
    ASSERT_NE(item, nullptr);
    // This flag means that the store still has a record for the item, so it holds even for idle
    // and failed ones. It is not the "active" gauge checked below.
    EXPECT_TRUE(item->active);
    if (c.failed) failed.insert(c.uid);
    const std::string gauge =
        std::string("tavrin_upgrade_manager_offline_updates{uid=\"") + c.uid + "\",type=\"active\"} 1";
    EXPECT_EQ(cm_->registry->WriteText()->find(gauge) != std::string::npos, c.active);
  }
  EXPECT_EQ(m_->FailedUIDs(), failed);
  // Two slots less two downloads. The "progressed" sensor takes none, as its report has
  // DoneDownloading set.
  EXPECT_EQ(m_->AvailableDownload(), 0) << "the unchanged download and the one away since its recent start";
  auto text = cm_->registry->WriteText();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"(tavrin_upgrade_manager_finished_updates_total{uid="finished",type="success"} 1)"), std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"(tavrin_upgrade_manager_finished_updates_total{uid="stalled-download",type="failure"} 1)"),
            std::string::npos);
  EXPECT_NE(text->find(R"(tavrin_upgrade_manager_offline_updates{uid="downloading-unchanged",type="active"} 1)"),
            std::string::npos);

  // A failed offline record stays counted through every later pass; a
  // record gone from the store leaves its item inactive.
  ASSERT_TRUE(db_->DeleteSensorUpdateStatusByUID("idle"));
  clock_->Set(T0 + 1min);
  m_->CheckSensorUpdateStatus();
  EXPECT_EQ(m_->FailedUIDs(), failed);
  EXPECT_FALSE(m_->LookupUpdateItem("idle")->active);

  // The raw save clears every series.
  ASSERT_TRUE(raw_->Send(true));
  // The series are cleared on another thread after the send, so the test polls for it.
  EXPECT_TRUE(
      Eventually([&] { return cm_->registry->WriteText()->find("tavrin_upgrade_manager") == std::string::npos; }));
}

// ---- the facade

TEST_F(OfflineTest, FacadeNeedsItsParts) {
  EXPECT_EQ(Manager::NewManager(nullptr, db_.get(), cm_.get(), raw_), nullptr);
  EXPECT_EQ(Manager::NewManager(db_.get(), db_.get(), nullptr, raw_), nullptr);
}

TEST_F(OfflineTest, FacadeEnqueuesOfflineAndStartsOnlineUpdates) {
  for (auto uid : {"known", "new", "online"}) Sensor(uid);
  Record("known", UpdateStatus::Available);
  auto m = Facade();
  ASSERT_NE(m, nullptr);
  // Written after the facade has started, so the manager has no item for it yet. The enqueue below
  // still succeeds but returns a null item; failure is an error result, not a null pointer.
  Record("new", UpdateStatus::Available);

  auto known = m->EnqueueUpdateWithUpdateItem("known", true, false);
  ASSERT_TRUE(known);
  ASSERT_NE(*known, nullptr) << "the manager saw it at start";
  EXPECT_EQ(Status("known"), UpdateStatus::InQueue);
  auto fresh = m->EnqueueUpdateWithUpdateItem("new", true, false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, nullptr);
  auto twice = m->EnqueueUpdateWithUpdateItem("known", true, false);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(domain::ErrBadRequest));

  Record("online", UpdateStatus::Pending, false);
  auto online = m->EnqueueUpdateWithUpdateItem("online", false, true);
  ASSERT_TRUE(online);
  EXPECT_EQ(*online, nullptr) << "no item even on success";
  // Just the online update reached the configuration manager, with its policy flag passed on. The
  // offline ones are merely queued, as no tick comes within the hour.
  ASSERT_EQ(cm_->policies, std::vector<bool>{true});
  EXPECT_EQ(m->Offline().Queued(), (std::vector<std::string>{"known", "new"}));

  auto none = m->GetStatusByPolicy({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(m->GetTriggerTimeout(), std::chrono::nanoseconds(1h));
}

// A schedule manager whose start fails: the facade's second start step.
class failingSchedules final : public ScheduleManager {
 public:
  // This text turns up again in the log line that the failed facade start is expected to write.
  util::Status Start() override { return util::Fail("schedules unreadable"); }
  void Stop() override {}
  util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<domain::WindowResultStatus>&) override {
    return util::Fail("not started");
  }
  util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t) override {
    return util::Fail("not started");
  }
  util::Status RetryFailedScheduleUpdates(int64_t) override { return util::Fail("not started"); }
  util::Status ScheduleChangeNotify(int64_t) override { return util::Fail("not started"); }
};

// The offline manager registers itself when made; whether the facade's
// start failed, the facade was stopped or destroyed, the configuration
// manager is left with no pointer to it.
TEST_F(OfflineTest, FacadeUnregistersWhenItStopsOrFailsToStart) {
  struct Case {
    const char* name;
    bool schedules_fail;
    bool stop;  // else destroyed without a stop
  };
  const std::vector<Case> cases = {
      {"schedules fail to start", true, false},
      {"stopped", false, true},
      {"destroyed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerOptions o;
    o.offline.clock = clock_;
    o.offline.throttle = [] { return true; };
    o.settings = &settings_;
    if (c.schedules_fail)
      o.schedules = [](UpdateEnqueuer&, UpgradeMetrics*) { return std::make_unique<failingSchedules>(); };
    testing::LogCapture logs;
    auto m = Manager::NewManager(db_.get(), db_.get(), cm_.get(), raw_, o);
    if (c.schedules_fail) {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(logs.Matching("NewManager:Start: schedules unreadable").size(), 1u);
      EXPECT_EQ(cm_->manager, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    // Shows the registration really took place, so the null checks after the stop and the
    // destruction mean something.
    EXPECT_EQ(cm_->manager, &m->Offline());
    if (c.stop) {
      m->Stop();
      EXPECT_EQ(cm_->manager, nullptr);
    }
    // In the "stopped" case this destroys a facade that has already unregistered, which must leave
    // the pointer null.
    m.reset();
    EXPECT_EQ(cm_->manager, nullptr);
  }
}

// A manager registered after this one is not forgotten by this one's stop.
TEST_F(OfflineTest, StopForgetsOnlyItsOwnRegistration) {
  Make();
  auto* first = m_.get();
  EXPECT_EQ(cm_->manager, first);
  OfflineOptions o;
  o.clock = clock_;
  o.throttle = [] { return true; };
  // Registers while the first manager is still alive. The configuration manager holds one pointer,
  // so the second replaces the first.
  auto second = std::make_unique<OfflineUpgradeManager>(*db_, *db_, *cm_, raw_, o);
  EXPECT_EQ(cm_->manager, second.get());
  m_->Stop();
  EXPECT_EQ(cm_->manager, second.get());
  second->Stop();
  EXPECT_EQ(cm_->manager, nullptr);
}

TEST_F(OfflineTest, FacadeFollowsTheThrottleSetting) {
  Sensor("f");
  Record("f", UpdateStatus::Failed);
  Sensor("p");
  auto m = Facade();
  ASSERT_NE(m, nullptr);
  Record("p", UpdateStatus::Paused);  // paused by a stop since the start

  // The merge only queues the hook. Running it takes the change through the facade to the offline
  // manager, which resets the failed record and resumes the paused one.
  settings_.Merge(nullptr, serversettings::testsupport::Record(R"({"throttle_sensor_updates.enable":true})"), true);
  EXPECT_EQ(hooks_.RunAll(), 1u);
  EXPECT_EQ(Status("f"), UpdateStatus::Idle) << "failed offline updates reset";
  EXPECT_EQ(Status("p"), UpdateStatus::InQueue) << "the queue resumed";

  // The same value again changes nothing.
  Record("f", UpdateStatus::Failed);
  // A reset would turn the freshly failed record back to Idle, so Failed below shows that no
  // change was acted on.
  settings_.Merge(nullptr, serversettings::testsupport::Record(R"({"throttle_sensor_updates.enable":true})"), true);
  hooks_.RunAll();
  EXPECT_EQ(Status("f"), UpdateStatus::Failed);

  // After the stop a change reaches nothing.
  m->Stop();
  // Turning the throttle off would return queued records to Idle if the manager still heard of it,
  // so p staying InQueue proves the facade is detached.
  settings_.Merge(nullptr, serversettings::testsupport::Record(R"({"throttle_sensor_updates.enable":false})"), true);
  hooks_.RunAll();
  EXPECT_EQ(Status("p"), UpdateStatus::InQueue);
}

}  // namespace
}  // namespace tavrin::sensorapi::upgrademanager
