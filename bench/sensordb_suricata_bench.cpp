// bench-deps: tavrin_sensordb tavrin_updater_suricata
//
// The parsed rules of Suricata policies in the sensor database: replacing
// a policy's 100,000 rules (rules per second, the longest wait of a reader
// meanwhile, which is how long the write lock is held, and the process's
// peak memory), and reading them back over five policies of 100,000 rules
// each: the first page, the page at offset 99,990, a list of 50 SIDs and a
// text search over the whole rule.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "domain/suricata.h"
#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "sensordb/storelock.h"
#include "memory_probe.h"
#include "sensordb_support.h"
#include "suricata_corpus.h"
#include "updater/suricata/parser.h"

namespace {

using namespace tavrin;

constexpr int kRules = 100000;
constexpr int kSearchPolicies = 5;
constexpr int64_t kReplacePolicy = kSearchPolicies + 1;
constexpr int kFirstSID = 2000000;  // the corpus numbers its rules from here

struct SuricataStore {
  SuricataStore() {
    for (int64_t id = 1; id <= kReplacePolicy; ++id)
      if (!db()->DB().ExecRC("INSERT INTO SuricataPolicies (ID, Name) VALUES (?, ?)", {id, std::to_string(id)}))
        std::abort();
    std::vector<std::unique_ptr<fileapi::FsFile>> files;
    files.push_back(updater::suricata::RuleText("generated.rules", bench::GenerateRules(kRules)));
    auto parsed = updater::suricata::Parse(std::move(files));
    if (parsed.error || !parsed.rules) std::abort();
    rules = std::move(parsed.rules->List);
  }
  sensordb::SensorDB* db() { return store.db.get(); }
  // The five policies the reads go over, filled once.
  void FillSearchPolicies() {
    if (filled) return;
    for (int64_t id = 1; id <= kSearchPolicies; ++id)
      if (!db()->ReplaceSuricataRules(id, rules)) std::abort();
    filled = true;
  }
  bench::EmptySensorStore store;
  std::vector<domain::RulePtr> rules;
  bool filled = false;
};

SuricataStore& Shared() {
  static SuricataStore s;
  return s;
}

void BM_ReplaceSuricataRules(benchmark::State& state) {
  SuricataStore& s = Shared();
  double longest_wait = 0, peak = 0, growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto probe = std::make_unique<bench::MemoryProbe>();
    // A reader that keeps asking for the lock while the replace runs: its
    // longest wait is how long the replace kept every reader out.
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    double wait = 0;
    std::thread reader([&] {
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        { sensordb::ReadHold hold(s.db()->DataConsistencyMutex()); }
        started.store(true);
        wait = std::max(wait, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    while (!started.load()) std::this_thread::yield();
    state.ResumeTiming();
    auto st = s.db()->ReplaceSuricataRules(kReplacePolicy, s.rules);
    state.PauseTiming();
    done.store(true);
    reader.join();
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    longest_wait = std::max(longest_wait, wait);
    peak = std::max(peak, probe->PeakMB());
    growth = std::max(growth, probe->GrowthMB());
    state.ResumeTiming();
  }
  state.counters["rules"] = kRules;
  state.counters["rules_per_s"] = benchmark::Counter(
      static_cast<double>(kRules) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["write_lock_ms"] = longest_wait;
  state.counters["peak_rss_MB"] = peak;
  state.counters["peak_growth_MB"] = growth;
}
BENCHMARK(BM_ReplaceSuricataRules)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

vxjson::JSONObject SearchOf(const std::string& json) {
  vxjson::JSONObject o;
  if (!vxjson::Decode(json, o)) std::abort();
  return o;
}

// 0: the first page of 10; 1: the page of 10 at offset 99,990; 2: 50 SIDs
// spread over the set; 3: a text found in some dozens of rules.
void BM_GetSuricataRules(benchmark::State& state) {
  SuricataStore& s = Shared();
  s.FillSearchPolicies();
  int64_t page = 1;
  vxjson::JSONObject search;
  switch (state.range(0)) {
    case 1: page = 10000; break;
    case 2: {
      std::string list;
      for (int i = 0; i < 50; ++i) list += (i ? ",\"" : "\"") + std::to_string(kFirstSID + i * 1999) + "\"";
      search = SearchOf("{\"sid\": [" + list + "]}");
      break;
    }
    case 3: search = SearchOf(R"({"global": "callback 42"})"); break;
    default: break;
  }
  static const char* labels[] = {"first page", "offset 99990", "50 sids", "global search"};
  state.SetLabel(labels[state.range(0)]);
  int64_t policy = 0, items = 0, total = 0;
  for (auto _ : state) {
    policy = policy % kSearchPolicies + 1;
    auto r = s.db()->GetSuricataRules(policy, page, 10, search);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    items = static_cast<int64_t>(r->Items.size());
    total = r->TotalItemCount;
    benchmark::DoNotOptimize(r);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["matching"] = static_cast<double>(total);
}
BENCHMARK(BM_GetSuricataRules)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
