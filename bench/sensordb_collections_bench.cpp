// bench-deps: tavrin_sensordb
// The file side of the sensor database; every change below holds the
// store's write lock over its file work, so its time is the time other
// writers and readers wait:
// - BM_MergeIntelCollection: an INTEL collection of two sources with 1M
//   indicator lines each (different meta columns) merged again
//   (SyncCollection): MB/s of input, the write-lock hold, the longest wait
//   of a reader that asks for the collection meanwhile, and the process's
//   peak RSS before and after.
// - BM_ReplaceFileWith500MB: FileSourceReplaceFile of a 500 MB intel output
//   of a connector (two outputs under "persist" taken in turn, so every
//   call stores new content): the write-lock hold and a reader's wait.
// - BM_CountIntelIndicators: countIntelIndicatorsInFile of 1M lines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "connectors/ui/models/forms.h"
#include "lib/fileapi/hash.h"
#include "lib/filemgr/filemgr.h"
#include "sensordb/filesources.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"

namespace {

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process's peak resident set so far, in MB.
double PeakRSSMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// An intel file of `lines` indicators written line by line (the bench's own
// memory stays small); its size in bytes.
int64_t WriteIntel(const fs::path& path, int64_t lines, std::string_view meta_header, std::string_view tag) {
  std::ofstream out(path, std::ios::binary);
  out << "#fields\tindicator\tindicator_type\t" << meta_header << "\n";
  char line[160];
  for (int64_t i = 0; i < lines; ++i) {
    const int n =
        std::snprintf(line, sizeof line, "10.%d.%d.%d\tIntel::ADDR\t%.*s-%lld\thttps://example.org/%lld\n",
                      static_cast<int>((i >> 16) & 255), static_cast<int>((i >> 8) & 255), static_cast<int>(i & 255),
                      static_cast<int>(tag.size()), tag.data(), static_cast<long long>(i), static_cast<long long>(i));
    out.write(line, n);
  }
  out.close();
  if (!out) std::abort();
  return static_cast<int64_t>(fs::file_size(path));
}

std::string Sha256Of(const fs::path& path) {
  auto f = fileapi::Default()->Open(path.string());
  if (!f) std::abort();
  auto sum = fileapi::HexSHA256(f->get());
  (void)(*f)->Close();
  if (!sum) std::abort();
  return *sum;
}

// A source of the store whose file holds the file at `path`.
int64_t AddSource(sensordb::SensorDB& db, const fs::path& path, const std::string& alias, const std::string& type) {
  auto f = fileapi::Default()->Open(path.string());
  if (!f) std::abort();
  auto saved = filemgr::SaveFileIfNotExist(db.Config().FileContentPath, **f);
  (void)(*f)->Close();
  if (!saved) std::abort();
  auto file = db.CreateFile(type, alias + ".dat", "", "bench", "", saved->content);
  if (!file) std::abort();
  domain::FileSource s;
  s.Alias = alias;
  s.Name = alias + ".dat";
  s.Type = type;
  s.Enabled = true;
  s.TenantID = "";
  s.CreatedBy = s.UpdatedBy = "bench";
  s.FileID = file->ID;
  if (!db.AddFileSource(s)) std::abort();
  return s.ID;
}

// Asks for `collection` over and over on a thread of its own while alive,
// noting the longest single wait.
class WaitingReader {
 public:
  WaitingReader(sensordb::SensorDB& db, int64_t collection)
      : thread_([this, &db, collection] {
          while (!stop_.load()) {
            const auto start = Clock::now();
            (void)db.GetFileCollection(collection);
            const auto took = Clock::now() - start;
            if (took > longest_) longest_ = took;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~WaitingReader() { Stop(); }
  Clock::duration Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  Clock::duration longest_{};
  std::thread thread_;
};

// The times of the changes of one benchmark, each run while a reader asks
// for `collection`.
struct HoldTimes {
  // Runs `change` (false: abort) with a reader already waiting.
  template <class F>
  void Measure(sensordb::SensorDB& db, int64_t collection, F&& change) {
    WaitingReader reader(db, collection);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the reader is waiting before the change starts
    const auto start = Clock::now();
    const bool ok = change();
    const double took = Millis(Clock::now() - start);
    const double waited = Millis(reader.Stop());
    if (!ok) std::abort();
    total_ms += took;
    worst_ms = std::max(worst_ms, took);
    worst_wait_ms = std::max(worst_wait_ms, waited);
  }
  // The hold times and `bytes` per change as the state's counters.
  void Report(benchmark::State& state, int64_t bytes, const std::string& size_counter) const {
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(bytes) * n));
    state.counters[size_counter] = static_cast<double>(bytes) / 1e6;
    state.counters["lock_hold_ms"] = total_ms / n;
    state.counters["lock_hold_max_ms"] = worst_ms;
    state.counters["reader_wait_max_ms"] = worst_wait_ms;
  }
  double total_ms = 0, worst_ms = 0, worst_wait_ms = 0;
};

void BM_MergeIntelCollection(benchmark::State& state) {
  constexpr int64_t kLines = 1'000'000;
  bench::EmptySensorStore store{"tavrin-collections-bench"};
  sensordb::SensorDB& db = *store.db;
  const int64_t bytes = WriteIntel(store.dir / "a.dat", kLines, "meta.source\tmeta.url", "feed-a") +
                        WriteIntel(store.dir / "b.dat", kLines, "meta.desc\tmeta.cif_confidence", "feed-b");
  const int64_t a = AddSource(db, store.dir / "a.dat", "feed-a", "intel");
  const int64_t b = AddSource(db, store.dir / "b.dat", "feed-b", "intel");
  domain::FileCollection c;
  c.Name = "intel";
  c.Type = domain::CollectionIntel;
  c.CreatedBy = "bench";
  if (!db.AddFileCollection(c)) std::abort();
  const double rss_before = PeakRSSMB();
  if (!db.AssociateFileCollectionToFileSources(c.ID, "bench", {a, b})) std::abort();  // the first merge

  HoldTimes times;
  for (auto _ : state) times.Measure(db, c.ID, [&] { return bool(db.SyncCollection(c.ID, "bench")); });
  times.Report(state, bytes, "input_MB");
  state.counters["peak_rss_before_MB"] = rss_before;
  state.counters["peak_rss_after_MB"] = PeakRSSMB();
}
BENCHMARK(BM_MergeIntelCollection)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ReplaceFileWith500MB(benchmark::State& state) {
  constexpr int64_t kLines = 7'250'000;  // 500 MB at these line lengths
  bench::EmptySensorStore store{"tavrin-collections-bench"};
  sensordb::SensorDB& db = *store.db;
  const fs::path folder = fs::path(db.Config().ConnectorsPath) / "persist" / "bench-connector";
  fs::create_directories(folder);
  const fs::path outputs[2] = {folder / "one.dat", folder / "two.dat"};
  const int64_t bytes = WriteIntel(outputs[0], kLines, "meta.source\tmeta.url", "one-run");
  WriteIntel(outputs[1], kLines, "meta.source\tmeta.url", "two-run");
  const std::string sums[2] = {Sha256Of(outputs[0]), Sha256Of(outputs[1])};

  domain::FileSource s;
  s.Alias = "feed";
  s.Name = "feed.dat";
  s.Type = "intel";
  s.Enabled = true;
  s.TenantID = "";
  s.CreatedBy = s.UpdatedBy = "bench";
  if (!db.AddFileSource(s)) std::abort();
  domain::FileCollection c;
  c.Name = "intel";
  c.Type = domain::CollectionIntel;
  c.CreatedBy = "bench";
  if (!db.AddFileCollection(c)) std::abort();
  if (!db.AssociateFileCollectionToFileSources(c.ID, "bench", {s.ID})) std::abort();

  HoldTimes times;
  int turn = 0;
  for (auto _ : state) {
    connectors::ui::models::AppConnectorOutput out;
    out.EntityID = std::to_string(s.ID);
    out.Feature = connectors::ui::models::features::Intel;
    out.Filepath = outputs[turn % 2].string();
    out.Sha256 = sums[turn % 2];
    ++turn;
    times.Measure(db, c.ID, [&] {
      auto replaced = db.FileSourceReplaceFile(s.ID, out, "bench");
      return replaced && *replaced;
    });
  }
  times.Report(state, bytes, "output_MB");
  state.counters["peak_rss_MB"] = PeakRSSMB();
}
BENCHMARK(BM_ReplaceFileWith500MB)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_CountIntelIndicators(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "tavrin-count-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  const fs::path dir = tmpl;
  const fs::path path = dir / "intel.dat";
  const int64_t bytes = WriteIntel(path, 1'000'000, "meta.source\tmeta.url", "count");
  for (auto _ : state) {
    auto n = sensordb::countIntelIndicatorsInFile(path.string());
    // The header line is not an indicator.
    if (!n || *n != 1'000'000) std::abort();
    benchmark::DoNotOptimize(*n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * static_cast<double>(state.iterations())));
  state.counters["lines"] = 1'000'000;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CountIntelIndicators)->Unit(benchmark::kMillisecond);

}  // namespace
