// Merging Zeek intel files (throughput and peak memory, against `sort -m` of
// the same files) and storing indicator batches in a large local intel store.
// bench-deps: tavrin_connectors_shared_libs_tsv_utils tavrin_connectors_integrations
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "connectors/integrations/sql.h"
#include "connectors/shared-libs/tsv-utils/merger.h"
#include "lib/logctl/logger.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

// A scratch directory for the run, removed at exit.
struct Scratch {
  fs::path dir;
  Scratch() {
    const char* t = std::getenv("TMPDIR");
    // The process id keeps runs going on at the same time in separate directories; an unset or
    // empty TMPDIR falls back to /tmp.
    dir = fs::path(t && *t ? t : "/tmp") / ("tavrin-zeekfiles-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
Scratch& scratch() {
  // The merger's INFO line per merge stays out of the benchmark output.
  static const bool quiet = (logctl::SetLevel(logctl::Level::WARN), true);
  (void)quiet;
  static Scratch s;
  return s;
}

// Two intel files of `lines` rows each with partly different meta columns,
// made once per size.
struct Inputs {
  std::string a, b;
  int64_t bytes = 0;
};
// A map keeps its entries in place, so a returned reference stays valid when another size is added
// later. Callers ask before their timed loop, which keeps the cost of writing the files out of the
// result.
const Inputs& IntelInputs(int64_t lines) {
  static std::map<int64_t, Inputs> made;
  auto it = made.find(lines);
  if (it != made.end()) return it->second;
  Inputs in;
  in.a = (scratch().dir / ("a-" + std::to_string(lines) + ".tsv")).string();
  in.b = (scratch().dir / ("b-" + std::to_string(lines) + ".tsv")).string();
  {
    std::ofstream a(in.a), b(in.b);
    a << "#fields\tindicator\tindicator_type\tmeta.source\tmeta.desc\n";
    b << "#fields\tindicator\tindicator_type\tmeta.source\tmeta.url\tmeta.confidence\n";
    char buf[256];
    for (int64_t i = 0; i < lines; ++i) {
      // The low three bytes of i form the address: i = 66051 gives 10.1.2.3. Addresses repeat only
      // beyond 16777216 rows.
      std::snprintf(buf, sizeof buf, "10.%d.%d.%d\tIntel::ADDR\tfeed-a\tscanner seen in campaign %lld\n",
                    static_cast<int>((i >> 16) & 255), static_cast<int>((i >> 8) & 255), static_cast<int>(i & 255),
                    static_cast<long long>(i % 977));
      a << buf;
      std::snprintf(buf, sizeof buf,
                    "host%08lld.evil.example\tIntel::DOMAIN\tfeed-b\thttps://intel.example/i/%lld\t%lld\n",
                    static_cast<long long>(i), static_cast<long long>(i), static_cast<long long>(i % 100));
      b << buf;
    }
  }
  // The streams were closed at the end of the block above, so their buffers are flushed and the
  // sizes on disk are complete.
  in.bytes = static_cast<int64_t>(fs::file_size(in.a) + fs::file_size(in.b));
  return made[lines] = in;
}

// Takes the first line that starts with the key, which must include its colon: atoll then skips
// the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. The result is -1 when no
// line matches or the file cannot be read.
int64_t StatusKB(const char* key) {
  std::ifstream s("/proc/self/status");
  std::string line;
  while (std::getline(s, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

// Resets the peak resident size of the process (Linux clear_refs "5").
void ResetPeak() {
  std::ofstream c("/proc/self/clear_refs");
  c << "5";
}

double SecondsOf(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MergeIntel(benchmark::State& state) {
  const Inputs& in = IntelInputs(state.range(0));
  const std::string out = (scratch().dir / "out").string();
  int64_t peak_growth = 0;
  double merge_seconds = 0;
  for (auto _ : state) {
    ResetPeak();
    // Read after the reset, so that the later peak minus this value is the growth during this one
    // merge.
    const int64_t base = StatusKB("VmRSS:");
    double secs = SecondsOf([&] {
      auto m = connectors::shared_libs::tsv_utils::NewMerger(out, "merged", {in.a, in.b}, false,
                                                             connectors::shared_libs::tsv_utils::MergeTypeIntel);
      auto r = m->Merge();
      if (!r) state.SkipWithError(r.error().Message().c_str());
      benchmark::DoNotOptimize(r);
    });
    merge_seconds += secs;
    peak_growth = std::max(peak_growth, StatusKB("VmHWM:") - base);
  }
  // `sort -m` of the same two files, in the same run, for comparison.
  const std::string cmd = "LC_ALL=C sort -m '" + in.a + "' '" + in.b + "' > '" + out + "/sorted'";
  // sort writes into the directory the merge was given for its output, so it runs after the loop.
  // There it also stays out of the benchmark's own time.
  double sort_seconds = SecondsOf([&] {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sort -m failed");
  });
  state.SetBytesProcessed(state.iterations() * in.bytes);
  state.counters["input_MB"] = static_cast<double>(in.bytes) / 1e6;
  state.counters["peak_rss_growth_KB"] = static_cast<double>(peak_growth);
  state.counters["sort_m_s"] = sort_seconds;
  // Mean time of a merge over the time of the single sort: three merges taking 6 s in all against
  // a sort of 2 s give 1.0.
  state.counters["merge_over_sort_m"] = (merge_seconds / static_cast<double>(state.iterations())) / sort_seconds;
}
BENCHMARK(BM_MergeIntel)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

connectors::integrations::IntelIndicator Indicator(int64_t i, int64_t now) {
  connectors::integrations::IntelIndicator in;
  in.Indicator = "198." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                 std::to_string(i & 255) + "/" + std::to_string(i >> 24);
  in.MetaSource = "crowdstrike";
  in.OtherType = "ip_address";
  in.MetaDesc = "actor infrastructure";
  in.MetaConfidence = "high";
  in.PublishedDate = now - (i % 86400);
  in.ModifiedDate = std::chrono::system_clock::now();
  in.OtherID = "cs-" + std::to_string(i);
  return in;
}

void BM_StoreBatchInsert(benchmark::State& state) {
  constexpr int64_t kBatch = 10000;
  const int64_t prefill = state.range(0);
  const std::string path = (scratch().dir / ("store-" + std::to_string(prefill) + ".db")).string();
  auto store = connectors::integrations::OpenIntelDB(path);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<connectors::integrations::IntelIndicator> batch;
  int64_t next = 0;
  // Filling goes in whole batches, so a prefill that is no multiple of 10000 is rounded up.
  // Afterwards next is the first unused number.
  for (; next < prefill; next += kBatch) {
    batch.clear();
    for (int64_t i = next; i < next + kBatch; ++i) batch.push_back(Indicator(i, now));
    if (!(*store)->AddIntelIndicatorData(batch)) {
      state.SkipWithError("prefill failed");
      return;
    }
  }
  for (auto _ : state) {
    // Making the batch is left out of the time, so the store call alone is measured.
    state.PauseTiming();
    batch.clear();
    // Half new indicators, half replacing stored ones.
    for (int64_t i = 0; i < kBatch / 2; ++i) batch.push_back(Indicator(next + i, now));
    // prefill must not be zero here. With 1000000 rows the first batch takes the numbers 0, 97,
    // 194 and so on up to 484903, and the second starts at 7035000 % 1000000 = 35000. The numbers
    // within one batch are distinct, so each one replaces a different row.
    for (int64_t i = 0; i < kBatch / 2; ++i) batch.push_back(Indicator((next * 7 + i * 97) % prefill, now));
    next += kBatch / 2;
    state.ResumeTiming();
    auto n = (*store)->AddIntelIndicatorData(batch);
    if (!n) state.SkipWithError(n.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["store_rows"] = static_cast<double>(prefill);
}
BENCHMARK(BM_StoreBatchInsert)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
