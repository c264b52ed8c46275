// bench-deps: tavrin_lib_sql
// Statement cost on the SQLite pool: inserts inside one transaction (the
// cached prepared form is reused) and point reads on the read connections.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"

namespace {

using namespace tavrin::sql;

// Gives each benchmark run its own SQLite file in a fresh temporary directory, with an empty table
// kv. Both benchmarks write through RunInTx and end the transaction body with Commit; the point
// reads go straight to the pool. Set-up failures abort the process, since nothing could be
// measured after them.
struct TempDB {
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = OpenSQLite((dir / "bench.db").string());
    if (!opened) std::abort();
    db = std::move(*opened);
    if (!db->ExecRC("CREATE TABLE kv (k INTEGER PRIMARY KEY, v TEXT NOT NULL)")) std::abort();
  }
  ~TempDB() {
    // The database goes before its directory, so no file is deleted under an open connection.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<SQLiteDB> db;
};

void BM_InsertInOneTransaction(benchmark::State& state) {
  TempDB t;
  // Counts on across iterations to keep the primary key unique: with 100 rows, the first
  // transaction inserts 1 to 100, the second 101 to 200.
  int64_t k = 0;
  for (auto _ : state) {
    auto st = RunInTx(*t.db, [&](SmarterTx& tx) {
      for (int i = 0; i < state.range(0); ++i) tx.Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {++k, "value"});
      tx.Commit();
    });
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  // Counts rows, not transactions, so the rates for 1 and 100 rows compare directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertInOneTransaction)->Arg(1)->Arg(100);

void BM_PointRead(benchmark::State& state) {
  TempDB t;
  auto st = RunInTx(*t.db, [&](SmarterTx& tx) {
    for (int64_t k = 0; k < 1000; ++k) tx.Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {k, "value"});
    tx.Commit();
  });
  if (!st) std::abort();
  // Wraps over the keys 0 to 999 inserted above, so each read finds a row.
  int64_t k = 0;
  for (auto _ : state) {
    std::string v;
    auto r = t.db->QueryRow("SELECT v FROM kv WHERE k = ?", {k++ % 1000}).Scan(v);
    benchmark::DoNotOptimize(v);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_PointRead);

}  // namespace
