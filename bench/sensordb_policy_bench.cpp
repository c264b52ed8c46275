// bench-deps: tavrin_sensordb
// The policy side of the sensor database:
// - BM_ReconcileParameters: a sensor's desired configuration of 5,000 keys
//   made equal to an object that differs at 10 keys, inside a transaction
//   (the commit that follows is timed apart); reports the statements the
//   reconcile issues (direct statements, prepared statements and the rows
//   their runs wrote).
// - BM_FilterValueChange: a new value of an exporter filter that 1,000
//   sensors use at 5 keys each (each sensor with 200 other desired keys):
//   the change holds the store's write lock for its whole run, so its time
//   is the time writers and readers wait.
// - BM_GetPolicies: the policy list of 200 policies (20 parameters, 3
//   package switches and one exporter filter each), each followed by one
//   group of 25 sensors: 5,000 sensors in all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "domain/records.h"
#include "lib/vxjson/value.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"

namespace {

using namespace tavrin;

std::string Num(int64_t i) { return std::to_string(i); }

// Aborts on failure: a benchmark on a half-filled store measures nothing.
void Exec(sql::DBAccess& tx, std::string_view statement, const sql::Args& args = {}) {
  if (!tx.ExecRC(statement, args)) std::abort();
}

// `count` parameters "bro.bench.key<i>", each "value <i>" unless `changed`
// holds i.
vxjson::JSONObject Parameters(int count, const std::function<bool(int)>& changed = nullptr) {
  vxjson::JSONObject o = vxjson::JSONObject::New();
  for (int i = 0; i < count; ++i)
    o.Set("bro.bench.key" + Num(i), changed && changed(i) ? "changed" : "value " + Num(i));
  return o;
}

// A new store filled in one transaction, with the store's own crypter.
struct FilledStore {
  explicit FilledStore(const std::function<void(sql::SmarterTx&, const domain::StringCrypter&)>& fill) {
    auto st = sql::RunInTx(db.DB(), [&](sql::SmarterTx& tx) {
      fill(tx, crypter);
      tx.Commit();
    });
    if (!st) std::abort();
  }
  bench::EmptySensorStore store{"tavrin-policy-bench"};
  sensordb::SensorDB& db = *store.db;
  const domain::StringCrypter& crypter = *db.GetCrypter();
};

// ---- reconcile

constexpr int kKeys = 5000;
constexpr int kChanged = 10;

void BM_ReconcileParameters(benchmark::State& state) {
  const vxjson::JSONObject versions[2] = {Parameters(kKeys),
                                          Parameters(kKeys, [](int i) { return i % (kKeys / kChanged) == 0; })};
  FilledStore s([&](sql::SmarterTx& tx, const domain::StringCrypter& crypter) {
    Exec(tx, "INSERT INTO Sensor (ID, UID) VALUES (1, 'bench')");
    sensordb::reconcileJSONParametersByID(tx, crypter, sensordb::ParameterTable::SensorDesiredConfig, 1, "bench",
                                          versions[0]);
  });
  using Clock = std::chrono::steady_clock;
  int next = 1;
  int64_t direct = 0, prepared = 0, written = 0;
  Clock::duration committing{};
  for (auto _ : state) {
    auto st = sql::RunInTx(s.db.DB(), [&](sql::SmarterTx& tx) {
      const int64_t before = sql::QueryInteger(tx, "SELECT total_changes()").value();
      bench::CountingAccess counting(tx);
      const auto start = Clock::now();
      sensordb::reconcileJSONParametersByID(counting, s.crypter, sensordb::ParameterTable::SensorDesiredConfig, 1,
                                            "bench", versions[next]);
      const auto done = Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(done - start).count());
      direct = counting.count;
      prepared = counting.prepared;
      written = sql::QueryInteger(tx, "SELECT total_changes()").value() - before;
      const auto commit_start = Clock::now();
      tx.Commit();
      committing += Clock::now() - commit_start;
    });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    next = 1 - next;
  }
  state.counters["direct_statements"] = static_cast<double>(direct);
  state.counters["prepared_statements"] = static_cast<double>(prepared);
  state.counters["rows_written"] = static_cast<double>(written);
  state.counters["commit_us"] = std::chrono::duration<double, std::micro>(committing).count() /
                                static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
// The time is the reconcile's alone; its commit is reported beside it.
BENCHMARK(BM_ReconcileParameters)->Unit(benchmark::kMicrosecond)->UseManualTime();

// ---- a filter's new value

constexpr int kFilterSensors = 1000;
constexpr int kFilterKeys = 5;
constexpr int kOtherKeys = 200;

void BM_FilterValueChange(benchmark::State& state) {
  constexpr int64_t kFilter = 1;
  FilledStore s([&](sql::SmarterTx& tx, const domain::StringCrypter& crypter) {
    Exec(tx, "INSERT INTO ExporterFilter (ID, Name, Value) VALUES (?, 'bench', '{\"include\":\"conn\"}')", {kFilter});
    Exec(tx, "INSERT INTO ResourceTenant VALUES ('exporter_filter', ?, '')", {Num(kFilter)});
    const vxjson::JSONObject others = Parameters(kOtherKeys);
    for (int i = 1; i <= kFilterSensors; ++i) {
      Exec(tx, "INSERT INTO Sensor (ID, UID) VALUES (?, ?)", {i, "sensor-" + Num(i)});
      sensordb::addJSONParametersByID(tx, crypter, sensordb::ParameterTable::SensorDesiredConfig, i, "bench", others);
      for (int k = 0; k < kFilterKeys; ++k)
        Exec(tx, "INSERT INTO SensorDesiredExporterFilter (ParentID, FilterID, Key) VALUES (?, ?, ?)",
             {i, kFilter, "bro.exporters.e" + Num(k) + ".filter"});
    }
  });
  int64_t n = 0;
  for (auto _ : state) {
    domain::ExporterFilter change;
    change.ID = kFilter;
    change.UpdatedBy = "bench";
    change.Value = vxjson::JSONObject({{"include", "dns" + Num(n++)}});
    if (auto st = s.db.UpdateExporterFilter(change); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  const auto written =
      sql::QueryInteger(s.db, "SELECT count(*) FROM SensorDesiredConfig WHERE Key LIKE 'bro.exporters.%' AND Value = ?",
                        {std::string(R"({"include":"dns)") + Num(n - 1) + "\"}"});
  if (!written || *written != kFilterSensors * kFilterKeys) {
    state.SkipWithError("the new value did not reach every assigned key");
    return;
  }
  state.counters["keys_written"] = static_cast<double>(*written);
}
BENCHMARK(BM_FilterValueChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the policy list

constexpr int kPolicies = 200;
constexpr int kSensorsPerGroup = 25;

void BM_GetPolicies(benchmark::State& state) {
  FilledStore s([&](sql::SmarterTx& tx, const domain::StringCrypter& crypter) {
    Exec(tx, "INSERT INTO ExporterFilter (ID, Name, Value) VALUES (1, 'f', '{}')");
    Exec(tx, "INSERT INTO ResourceTenant VALUES ('exporter_filter', '1', '')");
    const vxjson::JSONObject config = Parameters(20);
    int64_t sensor = 0;
    for (int p = 1; p <= kPolicies; ++p) {
      Exec(tx, "INSERT INTO Policy (ID, Name) VALUES (?, ?)", {p, "policy " + Num(p)});
      Exec(tx, "INSERT INTO ResourceTenant VALUES ('policy', ?, '')", {Num(p)});
      sensordb::addJSONParametersByID(tx, crypter, sensordb::ParameterTable::PolicyConfig, p, "bench", config);
      Exec(tx, "INSERT INTO PolicyPkgs (ParentID, Key, Value) VALUES (?, 'a:x', 1), (?, 'a:y', 0), (?, 'a:z', 1)",
           {p, p, p});
      Exec(tx, "INSERT INTO PolicyExporterFilter (ParentID, FilterID, Key) VALUES (?, 1, 'bro.exporters.e.filter')",
           {p});
      Exec(tx, "INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (?, ?, ?)", {p, "group " + Num(p), p});
      Exec(tx, "INSERT INTO ResourceTenant VALUES ('sensor_group', ?, '')", {Num(p)});
      for (int s = 0; s < kSensorsPerGroup; ++s) {
        ++sensor;
        Exec(tx, "INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (?, ?, ?, ?)",
             {sensor, "sensor-" + Num(sensor), "Sensor " + Num(sensor), p});
        Exec(tx, "INSERT INTO ResourceTenant VALUES ('sensor', ?, '')", {Num(sensor)});
      }
    }
    Exec(tx, "UPDATE GroupOfGroups SET PolicyID = 1 WHERE ID = 0");
  });
  size_t policies = 0, sensors = 0;
  for (auto _ : state) {
    auto list = s.db.GetPolicies(std::nullopt);
    if (!list) {
      state.SkipWithError(list.error().Message().c_str());
      return;
    }
    policies = list->size();
    sensors = 0;
    for (const auto& p : *list)
      for (const auto& g : p.Groups) sensors += g.Sensors.size();
    benchmark::DoNotOptimize(list);
  }
  if (policies != kPolicies || sensors != static_cast<size_t>(kPolicies * kSensorsPerGroup)) {
    state.SkipWithError("the list is incomplete");
    return;
  }
  state.counters["policies"] = static_cast<double>(policies);
  state.counters["sensors"] = static_cast<double>(sensors);
}
BENCHMARK(BM_GetPolicies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
