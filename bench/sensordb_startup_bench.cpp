// bench-deps: tavrin_sensordb
// The opening of the sensor database with every start-up migration (the
// key-name rewrites, the package-exception replay and the policy fix-ups),
// as the server opens it at each start:
// - BM_OpenWithStartupMigrations: a store of 5,000 sensors, each with 2,000
//   last-known keys and 20 exceptions, in 10 groups whose policies (and the
//   global policy) leave out three default parameters, so every sensor's
//   last-known values are compared with the new defaults. Seconds per
//   opening once the store is migrated (what every later start costs); the
//   counter first_open_s is the first opening, which also pins the sensors'
//   values and drops the exceptions that no longer apply.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "domain/defaultmeta.h"
#include "lib/vxjson/value.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"

namespace {

using namespace tavrin;

constexpr int kSensors = 5000;
constexpr int kLastKnownKeys = 2000;
constexpr int kExceptions = 20;
constexpr int kGroups = 10;
constexpr int kLeftOut = 3;

void Exec(sql::DBAccess& tx, std::string_view statement, const sql::Args& args = {}) {
  if (!tx.ExecRC(statement, args)) std::abort();
}

// The server's fix-ups, each phase timed.
class TimedFixups : public sensordb::PolicyFixups {
 public:
  util::Status MigratePropertyNames(sensordb::SensorDB& db) override {
    return Timed(names, [&] { return inner.MigratePropertyNames(db); });
  }
  util::Status MigratePackageNames(sensordb::SensorDB& db) override {
    return Timed(packages, [&] { return inner.MigratePackageNames(db); });
  }
  util::Status MigratePackageExceptions(sensordb::SensorDB& db) override {
    return Timed(package_exceptions, [&] { return inner.MigratePackageExceptions(db); });
  }
  util::Status MigratePolicies(sensordb::SensorDB& db) override {
    return Timed(policies, [&] { return inner.MigratePolicies(db); });
  }
  double names = 0, packages = 0, package_exceptions = 0, policies = 0;

 private:
  template <class F>
  static util::Status Timed(double& seconds, F&& run) {
    const auto start = std::chrono::steady_clock::now();
    util::Status st = run();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return st;
  }
  sensordb::NameChangeFixups inner;
};

sensordb::OpenOptions ServerLikeOptions(std::shared_ptr<TimedFixups> fixups) {
  sensordb::OpenOptions o = bench::EmptySensorStore::Options();
  o.init_default_meta = true;
  o.policy_fixups = std::move(fixups);
  // The audit log is not open in the benchmark; the records are dropped.
  o.audit_exceptions_added = [](std::string_view, std::string_view, const vxjson::JSONObject&) {};
  o.audit_exceptions_deleted = [](std::string_view, std::string_view, const std::vector<std::string>&) {};
  return o;
}

// The policies' configuration: the defaults without the first kLeftOut keys.
vxjson::JSONObject PolicyValues(const vxjson::JSONObject& defaults) {
  vxjson::JSONObject out = vxjson::JSONObject::New();
  int i = 0;
  for (const auto& [key, value] : defaults)
    if (i++ >= kLeftOut) out.Set(key, value);
  return out;
}

void Fill(sensordb::SensorDB& db) {
  const vxjson::JSONObject& defaults = domain::Defaults().DefaultPolicyConfig;
  // The last-known keys: the default parameters first, then filler keys.
  std::vector<std::string> keys;
  for (const auto& [key, value] : defaults)
    if (keys.size() < kLastKnownKeys) keys.push_back(key);
  for (int i = 0; keys.size() < kLastKnownKeys; ++i) keys.push_back("bench.reported.key" + std::to_string(i));
  auto st = sql::RunInTx(db.DB(), [&](sql::SmarterTx& tx) {
    const vxjson::JSONObject policy = PolicyValues(defaults);
    for (int p = 1; p <= kGroups + 1; ++p) {
      Exec(tx, "INSERT INTO Policy (ID, Name) VALUES (?, ?)", {p, "policy " + std::to_string(p)});
      sensordb::reconcileJSONParametersByID(tx, *db.GetCrypter(), sensordb::ParameterTable::PolicyConfig, p, "bench",
                                            policy);
      if (p <= kGroups) Exec(tx, "INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (?, ?, ?)", {p, "g" + std::to_string(p), p});
    }
    Exec(tx, "UPDATE GroupOfGroups SET PolicyID = ? WHERE ID = 0", {kGroups + 1});
    sql::Stmt sensor = tx.Prepare("INSERT INTO Sensor (ID, UID, GroupID) VALUES (?, ?, ?)");
    sql::Stmt known = tx.Prepare(
        "INSERT INTO SensorLastKnownConfig (ParentID, Key, Value, ValueType, ValueEncoding) VALUES (?, ?, ?, 4, 0)");
    sql::Stmt exception = tx.Prepare(
        "INSERT INTO SensorConfigExceptions (ParentID, Key, Value, ValueType, ValueEncoding) VALUES (?, ?, ?, 4, 0)");
    for (int s = 1; s <= kSensors; ++s) {
      if (!sensor.Exec({s, "sensor-" + std::to_string(s), 1 + s % kGroups})) std::abort();
      // Every other sensor runs its own value of the left-out defaults.
      for (int k = 0; k < kLastKnownKeys; ++k)
        if (!known.Exec({s, keys[k], (k < kLeftOut && s % 2 == 0) ? std::string("own value") : "reported " +
                                                                                                   std::to_string(k)}))
          std::abort();
      // Exceptions of filler keys that no metadata knows: the first opening
      // removes them.
      for (int e = 0; e < kExceptions; ++e)
        if (!exception.Exec({s, keys[kLastKnownKeys - 1 - e], "exception"})) std::abort();
    }
    tx.Commit();
    return util::Ok();
  });
  if (!st) std::abort();
}

double OpenOnce(const domain::LocalFileStoreConfig& config, std::shared_ptr<TimedFixups> fixups) {
  const auto start = std::chrono::steady_clock::now();
  auto db = sensordb::OpenDatabase(config, ServerLikeOptions(std::move(fixups)));
  if (!db) std::abort();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*db)->Close();
  return seconds;
}

void BM_OpenWithStartupMigrations(benchmark::State& state) {
  sensordb::OpenOptions first = bench::EmptySensorStore::Options();
  first.init_default_meta = true;
  bench::EmptySensorStore store("tavrin-startup-bench", std::move(first));
  Fill(*store.db);
  store.db->Close();
  const double first_open = OpenOnce(store.config, std::make_shared<TimedFixups>());
  auto fixups = std::make_shared<TimedFixups>();
  for (auto _ : state) state.SetIterationTime(OpenOnce(store.config, fixups));
  state.counters["first_open_s"] = first_open;
  // The phases of the last opening.
  state.counters["names_s"] = fixups->names;
  state.counters["package_names_s"] = fixups->packages;
  state.counters["package_exceptions_s"] = fixups->package_exceptions;
  state.counters["policies_s"] = fixups->policies;
  state.counters["sensors"] = kSensors;
  state.counters["last_known_keys"] = kLastKnownKeys;
  // The destructor closes the store it holds: hand it an open one.
  auto db = sensordb::OpenDatabase(store.config, bench::EmptySensorStore::Options());
  if (!db) std::abort();
  store.db = std::move(*db);
}
BENCHMARK(BM_OpenWithStartupMigrations)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
