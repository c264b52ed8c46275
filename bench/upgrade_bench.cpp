// bench-deps: tavrin_sensorapi_upgrademanager tavrin_sensorapi_configuration tavrin_testing_sensorsim tavrin_testing
//
// The offline upgrade manager against many sensors:
// - one reconciliation pass over 1,000 and 5,000 stored update records
//   whose sensors each take 100 ms to answer their progress read (a stand-in
//   of the configuration manager's read that waits that long), every update
//   under way and unchanged: the pass time against the 5-minute interval,
//   and the process's threads during the pass (flat in the number of
//   sensors);
// - the configuration manager's progress read of one simulated appliance
//   over the real link (loopback TLS, in this process) answering in 100 ms:
//   p50 and p99 in ms.
// Built only with tests on (the simulators are test support).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "sensorapi/configuration/updates.h"
#include "sensorapi/upgrademanager/offline.h"

#include "memory_probe.h"
#include "sensorlink_support.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using domain::UpdateStatus;

// Progress reads that take as long as a sensor's reply, reporting what is
// stored: nothing changes, so the pass measures the reads.
class slowSensors final : public sensorapi::upgrademanager::ConfigManager {
 public:
  explicit slowSensors(std::string timestamp) : timestamp_(std::move(timestamp)) {}
  metrics::Registry* MetricsRegistry() override { return nullptr; }
  void SetUpdateManager(sensorapi::configuration::UpgradeQueue*) override {}
  void UnsetUpdateManager(sensorapi::configuration::UpgradeQueue*) override {}
  sensorapi::configuration::UpdatingResult GetUpdating(const std::string& uid) override {
    std::this_thread::sleep_for(100ms);
    peakThreads = std::max(peakThreads.load(), bench::StatusValue("Threads"));
    domain::SensorUpdating r;
    r.UID = uid;
    r.UpdateStatus = UpdateStatus::InDownloading;
    r.Updating = true;
    r.IsOfflineUpdate = true;
    r.Timestamp = timestamp_;
    return {r, 2, true, std::nullopt};
  }
  util::Status TriggerSoftwareUpdate(const std::string&, bool) override { return util::Ok(); }
  sensorapi::configuration::RecordLocks& Locks() override { return locks_; }
  std::atomic<double> peakThreads{0};

 private:
  std::string timestamp_;
  sensorapi::configuration::RecordLocks locks_;
};

void BM_ReconciliationPass(benchmark::State& state) {
  const auto n = static_cast<int64_t>(state.range(0));
  bench::EmptySensorStore store("tavrin-bench-upgrade");
  const std::string ts = util::FormatRFC3339(std::chrono::system_clock::now());
  {
    auto& db = *store.db;
    db.Exec("BEGIN");
    for (int64_t i = 1; i <= n; ++i) {
      const std::string uid = util::Sprintf("s%d", i);
      db.Exec("INSERT INTO Sensor (ID, UID) VALUES (?, ?)", {i, uid});
      db.Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', ?, 't1')",
              {std::to_string(i)});
      db.Exec(
          "INSERT OR REPLACE INTO SensorUpdate (UID, UpdateStatus, Updating, IsOfflineUpdate, Timestamp) VALUES (?, 6, "
          "1, 1, ?)",
          {uid, ts});
    }
    db.Exec("COMMIT");
  }
  slowSensors sensors(ts);
  sensorapi::upgrademanager::OfflineUpgradeManager m(*store.db, *store.db, sensors, nullptr);
  const double before = bench::StatusValue("Threads");
  double seconds = 0;
  size_t active = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    active = m.CheckSensorUpdateStatus();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (static_cast<int64_t>(active) != n) state.SkipWithError("the pass did not see every download");
  state.counters["pass_s"] = seconds;
  state.counters["of_interval_pct"] = 100.0 * seconds / 300.0;
  state.counters["threads_before"] = before;
  state.counters["threads_in_pass"] = sensors.peakThreads.load();
}
BENCHMARK(BM_ReconciliationPass)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GetUpdating(benchmark::State& state) {
  bench::LinkedSensor link(false, "tavrin-bench-upgrade", 8, [](tavrin::testing::sensorsim::FakeSensorAPI& api) {
    auto r = tavrin::testing::sensorsim::Reply::JSON(
        200, R"({"version":2,"updating":true,"done_downloading":false,"timestamp":"2026-03-01T10:00:00Z"})");
    r.delay = 100ms;
    api.Script("GET", "/api/updates/updating", {r});
  });
  if (!link.failure.empty()) {
    state.SkipWithError(link.failure.c_str());
    return;
  }
  auto props = link.Record();
  link.driver->SetConnProps(props);
  const std::string uid = link.driver->RemoteIdentity();
  sensorapi::configuration::SoftwareUpdates::Options o;
  o.connection = [&](std::string_view u) { return u == uid ? props : nullptr; };
  o.throttle = [] { return false; };
  sensorapi::configuration::SoftwareUpdates updates(*link.store.db, *link.store.db, std::move(o));
  domain::SensorUpdating r;
  r.UID = uid;
  r.UpdateStatus = UpdateStatus::InDownloading;
  if (!link.store.db->UpdateSensorUpdateStatus(uid, r)) {
    state.SkipWithError("no update record");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = updates.GetUpdating(nullptr, uid);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (got.err) state.SkipWithError(got.err->Message().c_str());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_GetUpdating)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
