// bench-deps: tavrin_sensordb
// The sensor catalogue over 5,000 sensors (each with two tags and three
// deployed files): one page of 100 and the whole list, with the number of
// statements a listing runs per sensor returned.
#include <benchmark/benchmark.h>

#include <string>

#include "domain/records.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"

namespace {

using namespace tavrin;

constexpr int kSensors = 5000;

// Fills an empty store once, in a single transaction, and aborts the process if that transaction
// reports failure, so no benchmark runs on a partly filled catalogue.
struct Store {
  Store() {
    auto& db = store.db;
    auto st = sql::RunInTx(db->DB(), [&](sql::SmarterTx& tx) {
      // Later inserts refer to the group, tags, content and file by literal ids (1, and 2 for the
      // second tag), so each must be the first row to take its id in its table.
      tx.Exec("INSERT INTO SensorGroup (Name) VALUES ('bench')");
      tx.Exec("INSERT INTO Tag (Name, ColorCode) VALUES ('a', '#fff'), ('b', '#000')");
      tx.Exec("INSERT INTO ResourceTenant VALUES ('tag', '1', ''), ('tag', '2', '')");
      tx.Exec("INSERT INTO FileContent (SizeBytes, Hash) VALUES (1, ?)", {std::string(64, 'a')});
      const int64_t input_store = sql::QueryInteger(tx, "SELECT ID FROM FileStore WHERE Name = 'input'").value();
      const int64_t intel_store = sql::QueryInteger(tx, "SELECT ID FROM FileStore WHERE Name = 'intel'").value();
      tx.Exec("INSERT INTO File (StoreID, Name, Desc, ContentID) VALUES (?, 'f', '', 1)", {input_store});
      for (int i = 1; i <= kSensors; ++i) {
        // The id is set explicitly so that the tenant, tag and file rows below can use `i` as
        // their parent without reading it back.
        tx.Exec("INSERT INTO Sensor (ID, UID, Name, GroupID) VALUES (?, ?, ?, 1)",
                {i, "sensor-" + std::to_string(i), "Sensor " + std::to_string(i)});
        tx.Exec("INSERT INTO ResourceTenant VALUES ('sensor', ?, '')", {std::to_string(i)});
        tx.Exec("INSERT INTO SensorTags (ParentID, TagID) VALUES (?, 1), (?, 2)", {i, i});
        tx.Exec(
            "INSERT INTO SensorFileInfo (ParentID, StoreID, FileID, Name, Attributes) VALUES "
            "(?, ?, 1, 'a.tsv', '{}'), (?, ?, 1, 'b.tsv', '{}'), (?, ?, 1, 'bro-intel.dat', '{}')",
            {i, input_store, i, input_store, i, intel_store});
      }
      tx.Commit();
    });
    if (!st) std::abort();
  }
  bench::EmptySensorStore store;
};

// Built on the first call and then reused, so the page run and the full run list the same rows and
// the fill stays outside the timed loop.
Store& Shared() {
  static Store s;
  return s;
}

void BM_GetSensors(benchmark::State& state) {
  Store& s = Shared();
  domain::SensorCatalogQuery q;
  if (state.range(0) > 0) q.Pagination = domain::Pagination{0, state.range(0)};
  size_t listed = 0;
  for (auto _ : state) {
    auto list = s.store.db->GetSensors(q);
    if (!list) {
      state.SkipWithError(list.error().Message().c_str());
      return;
    }
    listed = list->size();
    benchmark::DoNotOptimize(list);
  }
  // Statements are counted on one extra listing after the timed loop, which keeps the counter's
  // cost out of the times; the size check ties that count to the listing that was timed.
  bench::CountingAccess counting(*s.store.db);
  auto once = sensordb::getSensorsByColumnRC(counting, std::nullopt, {}, q);
  if (!once || once->size() != listed) {
    state.SkipWithError("the counted listing differs");
    return;
  }
  state.counters["sensors"] = static_cast<double>(listed);
  // A fixed number of statements shrinks with the page: 5 over 100 sensors give 0.05, over 5,000
  // give 0.001. One statement per sensor keeps the figure at 1 or above for both sizes.
  state.counters["queries_per_sensor"] = static_cast<double>(counting.count) / static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(listed));
}
// 0: every sensor.
BENCHMARK(BM_GetSensors)->Arg(100)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
