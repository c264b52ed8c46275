// bench-deps: tavrin_sensordb
// A sensor's intended configuration, on a store of 1,000 sensors in 10
// groups, each sensor with 2,000 desired keys (its group policy sets 500 of
// them, the global policy 100, the sensor has 20 exceptions and one policy
// value is a template over the sensor's reported hostname):
// - BM_IntendedConfig: one sensor's computation inside a transaction, in
//   turn over all 1,000 (us per sensor).
// - BM_StoredRowsRead: its peer, the floor of any computation that reads a
//   sensor's stored desired rows: the same sensors' 2,000 rows each stepped
//   through SQLite's own interface, in turn over all 1,000 in one read
//   transaction on a connection of its own with the writer's page cache,
//   the four columns the computation reads taken as they lie and nothing
//   decoded (us per sensor).
// - BM_RecomputeAll: every sensor's desired state recomputed and stored in
//   one change, as a policy edit that reaches all of them does: the time is
//   how long the store's write lock is held, and every reader and writer
//   waits.
// - BM_RecomputeAllBatched: the same sensors through the batched recompute
//   (computed in read transactions, the reads of each pair of policies
//   shared, stored at most 100 sensors per write transaction): the whole
//   time, and the longest a reader that asks for the store's lock every
//   millisecond meanwhile waited for it (max_reader_wait_ms: the longest
//   write-lock hold it met), the longest the recompute held the write
//   lock at a time (max_write_hold_ms), and the CPU time of every thread of
//   the process per recompute (process_cpu_ms: the benchmark's own CPU
//   column counts only the thread that runs it, not the threads the
//   recompute computes on), and the first recompute alone (first_ms): in a
//   run of this benchmark alone only the first one finds the stored
//   desired states different and rewrites about 620 rows of each sensor,
//   what an operator waits for after a policy edit; the later ones find
//   them stored already (later_ms: their mean). first_thread_cpu_ms is the
//   CPU time of the recompute's own thread in the first recompute: the
//   thread that stores every batch, on a loaded machine a steadier figure
//   of the writes' cost than the wall time.
// - BM_RecomputeAllBesidePolls/20: the batched recompute while 20 threads
//   end a poll's cycle every 20 ms each (see the function).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>
#include <thread>
#include <string>

#include "domain/defaultmeta.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/value.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"

namespace {

using namespace tavrin;
using vxjson::JSONObject;

constexpr int kSensors = 1000;
constexpr int kGroups = 10;
constexpr int kKeys = 2000;
constexpr int kGroupKeys = 500;
constexpr int kGlobalKeys = 100;
constexpr int kExceptions = 20;

std::string Key(int i) { return util::Sprintf("bro.bench.key%d", i); }

void Exec(sql::DBAccess& tx, std::string_view statement, const sql::Args& args = {}) {
  if (!tx.ExecRC(statement, args)) std::abort();
}

// The policy parameters of the run: the bench keys, the template target,
// and the sensor's own hostname that templates read.
const domain::DefaultMeta& BenchDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    std::string policy = R"("notice.banner": {"vx:type": "Text"}, "zeek.workers": {"vx:type": "Number"})";
    for (int i = 0; i < kKeys; ++i) policy += util::Sprintf(R"(, "%s": {"vx:type": "Text"})", Key(i));
    auto md = [](const std::string& props) {
      auto r = metadata::ConfigMetadata::Decode(util::Sprintf(R"({"type":"object","properties":{%s}})", props));
      if (!r) std::abort();
      return *r;
    };
    m.PolicyMetadata = md(policy);
    m.CurrentReleaseMetadata =
        md(policy + R"(, "network.hostname": {"vx:type": "Text", "vx:deviceSpecific": true})");
    m.DefaultPolicyConfig = JSONObject{{"zeek.workers", int64_t{1}}};
    return m;
  }();
  return d;
}

sensordb::OpenOptions Options() {
  auto o = bench::EmptySensorStore::Options();
  o.policy_defaults = &BenchDefaults;
  o.sensor_settings = [] { return JSONObject{{"security.brute_force.enable", true}}; };
  return o;
}

JSONObject Values(int from, int count, const std::string& value) {
  JSONObject::Rep entries;
  for (int i = from; i < from + count; ++i) entries.emplace_back(Key(i), value + std::to_string(i));
  return JSONObject::FromEntries(std::move(entries));
}

struct IntendedStore {
  IntendedStore() {
    auto st = sql::RunInTx(db.DB(), [&](sql::SmarterTx& tx) {
      const auto& crypter = *db.GetCrypter();
      using sensordb::ParameterTable;
      for (int p = 1; p <= kGroups + 1; ++p) Exec(tx, "INSERT INTO Policy (ID, Name) VALUES (?, ?)", {p, "p" + std::to_string(p)});
      const int64_t global = kGroups + 1;
      Exec(tx, "UPDATE GroupOfGroups SET PolicyID = ? WHERE ID = 0", {global});
      sensordb::addJSONParametersByID(tx, crypter, ParameterTable::PolicyConfig, global, "bench",
                                      Values(kKeys - kGlobalKeys, kGlobalKeys, "global "));
      for (int g = 1; g <= kGroups; ++g) {
        Exec(tx, "INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (?, ?, ?)", {g, "g" + std::to_string(g), g});
        JSONObject values = Values(0, kGroupKeys, "group ");
        values.Set("notice.banner", "Sensor {{ network.hostname }}");
        sensordb::addJSONParametersByID(tx, crypter, ParameterTable::PolicyConfig, g, "bench", values);
      }
      const JSONObject desired = Values(0, kKeys, "desired ");
      const JSONObject exceptions = Values(kKeys / 2, kExceptions, "exception ");
      for (int s = 1; s <= kSensors; ++s) {
        Exec(tx, "INSERT INTO Sensor (ID, UID, GroupID) VALUES (?, ?, ?)",
             {s, "sensor-" + std::to_string(s), 1 + (s - 1) % kGroups});
        Exec(tx, "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', ?, '')",
             {std::to_string(s)});
        sensordb::addJSONParametersByID(tx, crypter, ParameterTable::SensorDesiredConfig, s, "bench", desired);
        sensordb::addJSONParametersByID(tx, crypter, ParameterTable::SensorConfigExceptions, s, "bench",
                                        exceptions);
        sensordb::addJSONParametersByID(tx, crypter, ParameterTable::SensorLastKnownConfig, s, "bench",
                                        JSONObject{{"network.hostname", "host-" + std::to_string(s)}});
      }
      tx.Commit();
    });
    if (!st) std::abort();
  }
  bench::EmptySensorStore store{"tavrin-intended-bench", Options()};
  sensordb::SensorDB& db = *store.db;
};

IntendedStore& Store() {
  static IntendedStore s;
  return s;
}

void BM_IntendedConfig(benchmark::State& state) {
  IntendedStore& s = Store();
  using Clock = std::chrono::steady_clock;
  int64_t sensor = 0;
  size_t keys = 0;
  std::string banner;
  for (auto _ : state) {
    sensor = sensor % kSensors + 1;
    Clock::duration took{};
    auto st = s.db.Update([&](sql::SmarterTx& tx) -> util::Status {
      const auto start = Clock::now();
      auto intended = s.db.getIntendedConfig(tx, sensor);
      took = Clock::now() - start;
      keys = intended.config.size();
      banner = intended.config.AsString("notice.banner");
      return util::Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  if (keys < kKeys || banner != "Sensor host-" + std::to_string(sensor)) {
    state.SkipWithError("the configuration is incomplete or its template was not expanded");
    return;
  }
  state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_IntendedConfig)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_StoredRowsRead(benchmark::State& state) {
  IntendedStore& s = Store();
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  auto fail = [&](const char* what) {
    state.SkipWithError((std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection")).c_str());
    sqlite3_finalize(select);
    sqlite3_close_v2(db);
  };
  if (sqlite3_open_v2(s.store.config.DatabasePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA cache_size = -16384", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("opening the store's file");
  static constexpr std::string_view kSelect =
      "SELECT Key, Value, ValueType, ValueEncoding FROM SensorDesiredConfig WHERE ParentID = ?";
  if (sqlite3_prepare_v3(db, kSelect.data(), static_cast<int>(kSelect.size()), SQLITE_PREPARE_PERSISTENT, &select,
                         nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("preparing the read");
  using Clock = std::chrono::steady_clock;
  int64_t sensor = 0;
  size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    sensor = sensor % kSensors + 1;
    const auto start = Clock::now();
    sqlite3_bind_int64(select, 1, sensor);
    rows = 0;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      ++rows;
      for (int column : {0, 1}) {
        benchmark::DoNotOptimize(sqlite3_column_blob(select, column));
        bytes += static_cast<size_t>(sqlite3_column_bytes(select, column));
      }
      bytes += static_cast<size_t>(sqlite3_column_int64(select, 2) + sqlite3_column_int64(select, 3));
    }
    sqlite3_reset(select);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (rc != SQLITE_DONE) return fail("stepping the rows");
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(select);
  sqlite3_close_v2(db);
  if (rows < kKeys) {
    state.SkipWithError("the sensor's rows are not all there");
    return;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_StoredRowsRead)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_RecomputeAll(benchmark::State& state) {
  IntendedStore& s = Store();
  for (auto _ : state) {
    auto st = s.db.Update([&](sql::SmarterTx& tx) -> util::Status {
      for (int64_t id = 1; id <= kSensors; ++id) s.db.updateSensorDesiredStateByID(tx, id, "bench");
      tx.Commit();
      return util::Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  state.counters["us_per_sensor"] = benchmark::Counter(static_cast<double>(kSensors) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecomputeAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RecomputeAllBatched(benchmark::State& state) {
  IntendedStore& s = Store();
  std::vector<std::string> uids;
  for (int id = 1; id <= kSensors; ++id) uids.push_back("sensor-" + std::to_string(id));
  using Clock = std::chrono::steady_clock;
  // The longest a reader waited for the store's lock: one reader that
  // takes it every millisecond while the recompute runs.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_us{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      const auto asked = Clock::now();
      { sensordb::ReadHold hold(s.db.DataConsistencyMutex()); }
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
      if (us > longest_us.load()) longest_us = us;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  (void)s.db.DataConsistencyMutex().TakeLongestWriteHold();
  auto process_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  const double cpu_before = process_cpu();
  std::optional<double> first_ms;
  double first_thread_cpu_ms = 0;
  double later_ms = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const double thread_before = thread_cpu();
    for (const auto& st : s.db.UpdateSensorsDesiredState(uids, "bench"))
      if (!st) {
        state.SkipWithError(st.error().Message().c_str());
        break;
      }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!first_ms) {
      first_ms = ms;
      first_thread_cpu_ms = thread_cpu() - thread_before;
    } else
      later_ms += ms;
  }
  const double cpu_ms = process_cpu() - cpu_before;
  stop = true;
  watcher.join();
  state.counters["process_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
  state.counters["first_ms"] = first_ms.value_or(0);
  state.counters["first_thread_cpu_ms"] = first_thread_cpu_ms;
  if (state.iterations() > 1) later_ms /= static_cast<double>(state.iterations() - 1);
  state.counters["later_ms"] = later_ms;
  state.counters["max_reader_wait_ms"] = static_cast<double>(longest_us.load()) / 1000.0;
  state.counters["max_write_hold_ms"] =
      std::chrono::duration<double, std::milli>(s.db.DataConsistencyMutex().TakeLongestWriteHold()).count();
  state.counters["us_per_sensor"] = benchmark::Counter(static_cast<double>(kSensors) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecomputeAllBatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// BM_RecomputeAllBesidePolls/threads: the batched recompute while `threads`
// poll threads each end a cycle every 20 ms, as the configuration manager's
// cycle threads do: each writes what a sensor reported (a reported value
// that changes at every cycle, the hostname the templates read unchanged),
// one write hold of that sensor's own rows a cycle. The time per recompute
// (first_ms for the first, later_ms the mean of the others), the polls'
// writes that ended meanwhile (poll_writes, per recompute) and the longest
// a poll waited for the write lock (max_poll_wait_ms).
void BM_RecomputeAllBesidePolls(benchmark::State& state) {
  IntendedStore& s = Store();
  std::vector<std::string> uids;
  for (int id = 1; id <= kSensors; ++id) uids.push_back("sensor-" + std::to_string(id));
  using Clock = std::chrono::steady_clock;
  const int threads = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> writes{0}, longest_us{0};
  std::vector<std::thread> polls;
  for (int t = 0; t < threads; ++t)
    polls.emplace_back([&, t] {
      // Sensors in no order the recompute's follows.
      uint64_t next = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(t + 1);
      for (int64_t cycle = 0; !stop.load(); ++cycle) {
        next = next * 6364136223846793005ull + 1442695040888963407ull;
        const int64_t id = 1 + static_cast<int64_t>((next >> 33) % kSensors);
        const JSONObject reported{{"network.hostname", "host-" + std::to_string(id)}, {"bro.bench.reported", cycle}};
        const auto asked = Clock::now();
        if (!s.db.EndSensorConfigurationCycle(id, "SYSTEM", reported, {})) std::abort();
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
        for (int64_t seen = longest_us.load(); us > seen && !longest_us.compare_exchange_weak(seen, us);) {
        }
        ++writes;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  std::optional<double> first_ms;
  double later_ms = 0;
  const int64_t writes_before = writes.load();
  for (auto _ : state) {
    const auto started = Clock::now();
    for (const auto& st : s.db.UpdateSensorsDesiredState(uids, "bench"))
      if (!st) {
        state.SkipWithError(st.error().Message().c_str());
        break;
      }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!first_ms)
      first_ms = ms;
    else
      later_ms += ms;
  }
  const int64_t poll_writes = writes.load() - writes_before;
  stop = true;
  for (auto& p : polls) p.join();
  state.counters["first_ms"] = first_ms.value_or(0);
  if (state.iterations() > 1) later_ms /= static_cast<double>(state.iterations() - 1);
  state.counters["later_ms"] = later_ms;
  state.counters["poll_writes"] = static_cast<double>(poll_writes) / static_cast<double>(state.iterations());
  state.counters["max_poll_wait_ms"] = static_cast<double>(longest_us.load()) / 1000.0;
}
BENCHMARK(BM_RecomputeAllBesidePolls)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
