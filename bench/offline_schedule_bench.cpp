// bench-deps: tavrin_sensorapi_upgrademanager tavrin_sensordb tavrin_lib_timeapi_testsupport
//
// The upgrade schedule manager over one open window of 50 policies of 100
// sensors each (5,000 sensors), on a real store:
// - one monitor pass (every sensor's status read, the window's counts, run
//   row and policy results written) against the 60-s monitor interval;
// - GetStatusByPolicy over the 50 policies (each policy read and its 100
//   sensors' statuses read live).
// The sensors answer their progress read after 0 ms (argument 0) or 100 ms
// (argument 100), the time a sensor over the link takes, reporting a
// download under way. The window is opened by the manager's own tick on a
// moved clock. Built only with tests on (the clock is test support).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "sensorapi/upgrademanager/schedule.h"

#include "memory_probe.h"
#include "sensordb_support.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using domain::UpdateStatus;

constexpr int kPolicies = 50;
constexpr int kPerPolicy = 100;

// Sensors that take `delay` to report a download under way; a start is
// accepted and leaves nothing to follow but the report.
class simulatedSensors final : public sensorapi::upgrademanager::UpdateEnqueuer {
 public:
  explicit simulatedSensors(std::chrono::milliseconds delay) : delay_(delay) {}
  util::Result<sensorapi::upgrademanager::UpdateItemPtr> EnqueueUpdateWithUpdateItem(const std::string&, bool,
                                                                                     bool) override {
    return sensorapi::upgrademanager::UpdateItemPtr{};
  }
  sensorapi::configuration::UpdatingResult GetUpdating(const std::string& uid) override {
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    peakThreads = std::max(peakThreads.load(), bench::StatusValue("Threads"));
    domain::SensorUpdating r;
    r.UID = uid;
    r.UpdateStatus = UpdateStatus::InDownloading;
    r.Updating = true;
    return {r, 2, true, std::nullopt};
  }
  std::atomic<double> peakThreads{0};

 private:
  std::chrono::milliseconds delay_;
};

struct openWindow {
  bench::EmptySensorStore store{"tavrin-bench-schedule"};
  std::shared_ptr<timeapi::testsupport::FakeClock> clock =
      std::make_shared<timeapi::testsupport::FakeClock>(*util::ParseRFC3339("2026-03-01T09:59:00Z"));
  std::unique_ptr<sensorapi::upgrademanager::UpgradeScheduleManager> m;
  int64_t schedule = 0;
  std::string failure;

  explicit openWindow(simulatedSensors& sensors) {
    auto& db = *store.db;
    domain::UpdateScheduleRequest r;
    r.Name = "nightly";
    r.RRule = "DTSTART:20260301T100000Z\nRRULE:FREQ=DAILY";
    r.WindowDurationMinutes = 240;
    r.ScheduleMode = domain::ScheduleMode::CompleteAll;
    r.IsActive = true;
    auto id = db.AddUpgradeSchedulePolicy(r, "bench");
    if (!id) {
      failure = id.error().Message();
      return;
    }
    schedule = *id;
    db.Exec("BEGIN");
    int64_t sensor = 0;
    // Names formatted, not a literal plus a string: that drew false
    // -Wstringop-overflow warnings from g++ 12 in an optimized build.
    for (int p = 1; p <= kPolicies; ++p) {
      db.Exec("INSERT INTO Policy (ID, Name, UpgradeScheduleID) VALUES (?, ?, ?)",
              {int64_t{1000 + p}, util::Sprintf("p%d", p), schedule});
      db.Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('policy', ?, 'shared')",
              {std::to_string(1000 + p)});
      db.Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (?, ?, ?)",
              {int64_t{2000 + p}, util::Sprintf("g%d", p), int64_t{1000 + p}});
      for (int i = 0; i < kPerPolicy; ++i) {
        ++sensor;
        const std::string uid = util::Sprintf("s%d", sensor);
        db.Exec(
            "INSERT INTO Sensor (ID, UID, GroupID, UpdatesAuto, ScheduleUpdate, ImageUpdateStatus, UpdatesViaTavrin) "
            "VALUES (?, ?, ?, 1, 1, 2, 0)",
            {sensor, uid, int64_t{2000 + p}});
        db.Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', ?, 'shared')",
                {std::to_string(sensor)});
        db.Exec("INSERT OR REPLACE INTO SensorUpdate (UID, UpdateStatus) VALUES (?, 2)", {uid});
      }
    }
    db.Exec("COMMIT");
    sensorapi::upgrademanager::ScheduleOptions o;
    o.clock = clock;
    // The passes measured are the benchmark's own.
    o.monitorInterval = 24h * 365;
    m = std::make_unique<sensorapi::upgrademanager::UpgradeScheduleManager>(db, sensors, nullptr, o);
    if (auto st = m->Start(); !st) {
      failure = st.error().Message();
      return;
    }
    // The 10:00 occurrence opens the window.
    if (!clock->WaitIdle()) failure = "the loop never slept";
    clock->Set(*util::ParseRFC3339("2026-03-01T10:00:00Z"));
    if (!clock->WaitIdle()) failure = "the tick never finished";
    auto v = m->View(schedule);
    if (!v || !v->running || v->uids.size() != static_cast<size_t>(kPolicies * kPerPolicy))
      failure = "the window did not open over every sensor";
  }
  ~openWindow() {
    if (m) m->Stop();
  }
};

void BM_MonitorPass(benchmark::State& state) {
  simulatedSensors sensors(std::chrono::milliseconds(state.range(0)));
  openWindow w(sensors);
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  const double before = bench::StatusValue("Threads");
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    w.m->MonitorActiveSchedules();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  auto rows = w.store.db->GetUpgradeScheduleWindows(w.schedule);
  if (!rows || rows->size() != 1 || (*rows)[0].RunningCount != kPolicies * kPerPolicy)
    state.SkipWithError("the pass did not count every download");
  state.counters["pass_s"] = seconds;
  state.counters["of_interval_pct"] = 100.0 * seconds / 60.0;
  state.counters["threads_before"] = before;
  state.counters["threads_in_pass"] = sensors.peakThreads.load();
}
BENCHMARK(BM_MonitorPass)->Arg(0)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GetStatusByPolicy(benchmark::State& state) {
  simulatedSensors sensors(std::chrono::milliseconds(state.range(0)));
  openWindow w(sensors);
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  double seconds = 0;
  size_t replies = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = w.m->GetStatusByPolicy({});
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    replies = got ? got->size() : 0;
  }
  if (replies != static_cast<size_t>(kPolicies)) state.SkipWithError("not every policy answered");
  state.counters["call_s"] = seconds;
  state.counters["per_policy_ms"] = 1000.0 * seconds / kPolicies;
}
BENCHMARK(BM_GetStatusByPolicy)->Arg(0)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
