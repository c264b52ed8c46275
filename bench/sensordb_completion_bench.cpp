// bench-deps: tavrin_sensordb tavrin_lib_filemgr
// The stored state the sensor catalogue completes its items with, over
// 10,000 polled sensors (shared metadata, two configuration exceptions, a
// package exception and a desired configuration each): the eight single
// readers per sensor for a page of 100 (how the list read before), against
// the eight batched readers for a page of 100 and for all 10,000. Reported:
// time per page and the SQLite statements a page runs.
#include <sqlite3.h>

#include <atomic>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/records.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"

namespace {

using namespace tavrin;

// Sensor IDs run from 1 to this number without gaps, so a page may ask for at most this many; the
// largest batched page asks for exactly all of them.
constexpr int kSensors = 10000;

// Runs on from one benchmark to the next and is not reset, so a run takes its own reading first
// and reports the difference.
std::atomic<int64_t> statements{0};

// SQLite calls this through a C function pointer, hence the global counter. Relaxed order is
// enough because the number guards no other data.
int Seen(unsigned, void*, void*, void*) {
  statements.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// A trace belongs to one SQLite connection, so it is installed from the connect hook rather than
// once for the process.
sensordb::OpenOptions CountingOptions() {
  auto o = bench::EmptySensorStore::Options();
  o.on_connect = [](sqlite3* db) -> util::Status {
    // The STMT event fires when a statement starts to run, not for each row it returns, so one
    // query that reads 100 sensors counts once.
    if (sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Seen, nullptr) != SQLITE_OK) return util::Fail("no trace");
    return util::Ok();
  };
  return o;
}

// Filled in three steps whose order matters: the sensor rows, then the metadata of sensor-1, which
// needs its row, then a second transaction that builds on both.
struct Store {
  Store() {
    auto& db = *store.db;
    const std::string meta =
        R"({"type":"object","properties":{"bro.workers":{"type":"integer"},"bro.name":{"type":"string"},)"
        R"("bro.pw":{"type":"string","vx:type":"Password"}}})";
    fileapi::StringReader r(meta);
    auto saved = filemgr::SaveFileIfNotExist(db.Config().FileContentPath, r);
    if (!saved) std::abort();
    auto st = sql::RunInTx(db.DB(), [&](sql::SmarterTx& tx) {
      for (int i = 1; i <= kSensors; ++i)
        tx.Exec("INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (?, ?, ?, 0)",
                {i, "sensor-" + std::to_string(i), "Sensor " + std::to_string(i)});
      tx.Commit();
    });
    if (!st || !db.UpdateSensorMetadata("sensor-1", saved->content)) std::abort();
    st = sql::RunInTx(db.DB(), [&](sql::SmarterTx& tx) {
      // Points every sensor at the metadata file of sensor 1. Without it the others would have
      // none, and the batched benchmark's check of its last ID would fail.
      tx.Exec("UPDATE Sensor SET ConfigMetaFileID = (SELECT ConfigMetaFileID FROM Sensor WHERE ID = 1)");
      const auto& crypter = *db.GetCrypter();
      for (int i = 1; i <= kSensors; ++i) {
        // The worker count cycles through 0 to 15: sensor 15 gets 15, sensor 16 gets 0.
        sensordb::addJSONParametersByID(tx, crypter, sensordb::ParameterTable::SensorConfigExceptions, i, "bench",
                                        vxjson::JSONObject({{"bro.workers", i % 16}, {"bro.pw", "secret"}}));
        sensordb::addJSONParametersByID(tx, crypter, sensordb::ParameterTable::SensorLastKnownConfig, i, "bench",
                                        vxjson::JSONObject({{"bro.workers", 4}, {"bro.name", "n"}}));
        sensordb::addJSONParametersByID(tx, crypter, sensordb::ParameterTable::SensorDesiredConfig, i, "bench",
                                        vxjson::JSONObject({{"bro.workers", i % 16}}));
        // Seven package names are spread over the sensors: sensor 6 gets pkg-6, sensor 7 gets
        // pkg-0.
        sensordb::addBoolParametersByID(tx, sensordb::BoolTable::SensorPkgExceptions, i, "bench",
                                        vxjson::BoolMap{{"pkg-" + std::to_string(i % 7), true}});
      }
      tx.Commit();
    });
    if (!st) std::abort();
  }
  // As a member with an initializer it is opened before the constructor's body runs, although it
  // is declared below it.
  bench::EmptySensorStore store{"tavrin-bench-completion", CountingOptions()};
};

// Built on the first call and then shared. Callers fetch it before they read the counter, which
// keeps the filling out of the statements per page.
Store& Shared() {
  static Store s;
  return s;
}

// Ascending IDs from 1; n must be at least 1 where the caller uses the last element.
domain::IDList Page(int64_t n) {
  domain::IDList ids;
  for (int64_t i = 1; i <= n; ++i) ids.push_back(i);
  return ids;
}

// With 2,400 statements counted over 3 pages it reports 800 per page. Items are sensors, so the
// item rate compares pages of different sizes.
void Report(benchmark::State& state, int64_t before, size_t pages, size_t sensors) {
  const double per_page = static_cast<double>(statements.load() - before) / static_cast<double>(pages);
  state.counters["statements_per_page"] = per_page;
  state.counters["sensors"] = static_cast<double>(sensors);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sensors));
}

void BM_SingleReaders(benchmark::State& state) {
  auto& db = *Shared().store.db;
  const auto ids = Page(state.range(0));
  const int64_t before = statements.load();
  for (auto _ : state) {
    for (int64_t id : ids) {
      const std::string uid = "sensor-" + std::to_string(id);
      benchmark::DoNotOptimize(db.GetSensorMetadata(uid));
      benchmark::DoNotOptimize(db.GetSensorExporterMeta(uid));
      benchmark::DoNotOptimize(db.GetSensorExceptionsBySensorID(id));
      benchmark::DoNotOptimize(db.GetSensorExceptionsDataByID(id));
      benchmark::DoNotOptimize(db.GetSensorDesiredConfig(id));
      benchmark::DoNotOptimize(db.GetSensorExporterFilterExceptions(id));
      benchmark::DoNotOptimize(db.GetSensorPkgExceptions(id));
      benchmark::DoNotOptimize(db.GetSensorPkgExceptionsDataByID(id));
    }
  }
  Report(state, before, state.iterations(), ids.size());
}
BENCHMARK(BM_SingleReaders)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_BatchedReaders(benchmark::State& state) {
  auto& db = *Shared().store.db;
  const auto ids = Page(state.range(0));
  const int64_t before = statements.load();
  for (auto _ : state) {
    auto md = db.GetSensorsMetadata(ids);
    // Tests the last ID as well as the size, since a map could hold an entry for each sensor and
    // still carry no metadata. A failure returns before any counters are reported.
    if (!md || md->size() != ids.size() || !md->at(ids.back())) {
      state.SkipWithError("the metadata was not read");
      return;
    }
    benchmark::DoNotOptimize(md);
    benchmark::DoNotOptimize(db.GetSensorsExporterMeta(ids));
    benchmark::DoNotOptimize(db.GetSensorsExceptions(ids));
    benchmark::DoNotOptimize(db.GetSensorsExceptionsData(ids));
    benchmark::DoNotOptimize(db.GetSensorsDesiredConfig(ids));
    benchmark::DoNotOptimize(db.GetSensorsExporterFilterExceptions(ids));
    benchmark::DoNotOptimize(db.GetSensorsPkgExceptions(ids));
    benchmark::DoNotOptimize(db.GetSensorsPkgExceptionsData(ids));
  }
  Report(state, before, state.iterations(), ids.size());
}
BENCHMARK(BM_BatchedReaders)->Arg(100)->Arg(kSensors)->Unit(benchmark::kMillisecond);

}  // namespace
