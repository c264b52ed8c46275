// bench-deps: tavrin_backupmgr tavrin_sensordb
// One backup archive of a large server: a sensor database of 1 GB and 2 GB of
// stored file content (TAVRIN_BACKUP_BENCH_DB_MB and
// TAVRIN_BACKUP_BENCH_FILES_MB change the sizes). Reports the archive
// build's throughput over the input (MB/s), the process's peak resident
// memory above its start (the entries stream, so it stays at buffers), and
// the p50 and p99 of the sensor database writes that another task makes
// meanwhile (the online copy must not hold the database's writers up).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backupmgr/backupmgr.h"
#include "lib/sql/sqlite.h"
#include "lib/vxjson/value.h"
#include "bench_env.h"
#include "memory_probe.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using bench::StatusMB;

// Bytes that deflate only a little, like the stored rule files and blobs.
std::string Block(std::mt19937_64& rng, size_t size) {
  std::string b(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng() & 0x3f3f3f3f3f3f3f3fULL;  // six bits a byte
    std::memcpy(b.data() + i, &v, 8);
  }
  return b;
}

struct Server {
  bench::EmptySensorStore store{"tavrin-backup-bench"};
  const fs::path& dir = store.dir;
  const domain::LocalFileStoreConfig& c = store.config;
  sensordb::SensorDB* db = store.db.get();
  std::unique_ptr<sql::SQLiteDB> admin;
  backupmgr::Config config;
  int64_t input_bytes = 0;

  Server() {
    auto a = sql::OpenSQLite((dir / "admin.db").string());
    if (!a) std::abort();
    admin = std::move(*a);
    (void)admin->ExecRC("CREATE TABLE users (name TEXT)");

    std::mt19937_64 rng(7);
    const int64_t db_bytes = bench::EnvOr("TAVRIN_BACKUP_BENCH_DB_MB", 1024) << 20;
    const size_t row = 64 << 10;
    auto st = sql::RunInTx(db->DB(), [&](sql::SmarterTx& tx) {
      tx.Exec("CREATE TABLE BenchFill (ID INTEGER PRIMARY KEY, Data BLOB)");
      for (int64_t done = 0; done < db_bytes; done += row)
        tx.Exec("INSERT INTO BenchFill (Data) VALUES (?)", {Block(rng, row)});
      tx.Commit();
    });
    if (!st) std::abort();
    input_bytes += static_cast<int64_t>(fs::file_size(c.DatabasePath));

    const int64_t files_bytes = bench::EnvOr("TAVRIN_BACKUP_BENCH_FILES_MB", 2048) << 20;
    const fs::path content = db->Config().FileContentPath;
    fs::create_directories(content);
    const size_t file_size = 32 << 20;
    for (int64_t i = 0; i * static_cast<int64_t>(file_size) < files_bytes; ++i) {
      std::ofstream out(content / ("blob" + std::to_string(i)), std::ios::binary);
      for (size_t k = 0; k < file_size; k += 1 << 20) {
        const std::string b = Block(rng, 1 << 20);
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
      }
      input_bytes += static_cast<int64_t>(file_size);
    }
    fs::create_directories(dir / "metrics");
    fs::create_directories(db->Config().BundlesPath);

    config.BackupPath = (dir / "backup").string();
    config.RestorePath = (dir / "restore").string();
    config.ClonePath = (dir / "clone").string();
    config.AdminDB = admin.get();
    config.AdminPath = (dir / "admin.db").string();
    config.SecretsPath = c.SecretsPath;
    config.MetricsPath = (dir / "metrics").string();
    config.SensorDB = db;
    config.SensorCatalogPath = c.DatabasePath;
    config.BundlesPath = db->Config().BundlesPath;
    config.FileContentPath = content.string();
    if (!config.Validate()) std::abort();
  }
  // The store goes after the admin database, and with it the directory.
  ~Server() { admin->Close(); }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_BuildBackup(benchmark::State& state) {
  Server server;
  backupmgr::Worker worker(server.config);
  double peak_growth = 0;
  std::vector<double> write_ms;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    const double start = StatusMB("VmRSS");
    std::atomic<bool> building{true};
    std::thread writer([&] {
      for (int64_t i = 0; building.load(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!server.db->MarshalGlobal("bench.counter", vxjson::JSONValue(i))) std::abort();
        write_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    state.ResumeTiming();
    auto md = worker.BuildBackup();
    state.PauseTiming();
    building = false;
    writer.join();
    if (!md) {
      state.SkipWithError(md.error().Message().c_str());
      break;
    }
    if (reset) peak_growth = std::max(peak_growth, StatusMB("VmHWM") - start);
    fs::remove(fs::path(server.config.BackupPath) / md->FileName);
    state.ResumeTiming();
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(server.input_bytes) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_growth_MB"] = peak_growth;
  state.counters["db_write_p50_ms"] = Percentile(write_ms, 0.50);
  state.counters["db_write_p99_ms"] = Percentile(write_ms, 0.99);
  state.counters["db_writes"] = static_cast<double>(write_ms.size());
}
BENCHMARK(BM_BuildBackup)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
