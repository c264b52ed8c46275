// bench-deps: tavrin_updater_suricata tavrin_lib_vxsync
//
// Reading and indexing a generated set of 100,000 varied rules (about 55 MB,
// rules of the size public rule sets have), side by side with
// suricata-update's Python rule parser on the same file, and applying 2,000
// mixed modifiers to the indexed set. With "--write-corpus FILE" it only
// writes the rule file (for bench/suricata_rules.sh, which times the whole
// tool against suricata-update).
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "memory_probe.h"
#include "suricata_corpus.h"
#include "lib/vxsync/pool.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/parser.h"
#include "updater/suricata/rules.h"

namespace {

using namespace tavrin::updater::suricata;
using tavrin::bench::GenerateRules;
using tavrin::bench::MemoryProbe;

constexpr int kRules = 100000;
constexpr int kModifiers = 2000;

// Owns the temporary directory and whatever is put in it, so the Python script written there later
// goes away with the rule file. The destructor uses the error_code form of remove_all because an
// exception must not leave a destructor.
struct Corpus {
  std::filesystem::path dir;
  std::filesystem::path rules;
  size_t bytes = 0;
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The directory and file are made on the first call, so a run with --write-corpus creates neither.
// The static is destroyed at normal exit, which removes the directory; std::abort skips that step
// and leaves it behind.
Corpus& TheCorpus() {
  static Corpus c = [] {
    Corpus k;
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp overwrites the six trailing X
    // characters in place, so it needs the string's own writable buffer, and tmpl holds the real
    // name afterwards.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavrin-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    k.dir = tmpl;
    k.rules = k.dir / "generated.rules";
    std::string text = GenerateRules(kRules);
    k.bytes = text.size();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a parser can open it.
    std::ofstream(k.rules, std::ios::binary) << text;
    return k;
  }();
  return c;
}

// Opens and parses the file anew on each call, so callers get a set that no earlier iteration has
// indexed or modified. A partial parse aborts, since timings over fewer rules could not be
// compared.
Rules ParseCorpus() {
  auto f = OpenRuleFile(TheCorpus().rules);
  if (!f) std::abort();
  std::vector<std::unique_ptr<tavrin::fileapi::FsFile>> files;
  files.push_back(std::move(*f));
  auto res = Parse(std::move(files));
  if (!res.rules || res.error) std::abort();
  return std::move(*res.rules);
}

// Carries the mean from BM_ParseAndIndex to BM_SuricataUpdateParse. Zero means not measured yet,
// which happens when a filter leaves out the first benchmark; MeasureOurs then fills it.
double g_ours_seconds = 0;  // parse plus index, per run

// Keeps two clocks: the library's, for the reported time, and its own sum in timed, which brackets
// just the parse and the indexing and feeds g_ours_seconds.
void BM_ParseAndIndex(benchmark::State& state) {
  const auto& c = TheCorpus();
  size_t n = 0;
  double timed = 0, peak = 0, growth = 0, heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto probe = std::make_unique<MemoryProbe>();
    state.ResumeTiming();
    auto t1 = std::chrono::steady_clock::now();
    auto rules = std::make_unique<Rules>(ParseCorpus());
    rules->CategorizeRules();
    timed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    n = rules->List.size();
    benchmark::DoNotOptimize(rules->List.data());
    // The set's teardown is not part of reading (the Python side exits
    // without tearing its rules down either).
    state.PauseTiming();
    // The probe has to be read before rules.reset(), while the set still occupies memory. Peak and
    // growth keep the largest value over the iterations, while heap keeps the last one.
    peak = std::max(peak, probe->PeakMB());
    growth = std::max(growth, probe->GrowthMB());
    heap = probe->HeapMB();
    rules.reset();
    state.ResumeTiming();
  }
  // The library may call this function several times while it settles on an iteration count; each
  // call overwrites the value, so the last call's mean stays.
  g_ours_seconds = timed / static_cast<double>(state.iterations());
  state.counters["rules"] = static_cast<double>(n);
  // A kIsRate counter is divided by the measured time, so the value given here is the total over
  // all iterations and not the count of one parse.
  state.counters["rules_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(c.bytes) * state.iterations());
  state.counters["peak_rss_MB"] = peak;
  state.counters["peak_growth_MB"] = growth;
  state.counters["heap_MB"] = heap;
}
BENCHMARK(BM_ParseAndIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Same parse as in BM_ParseAndIndex without CategorizeRules, so the difference between the two
// shows the cost of indexing.
void BM_ParseOnly(benchmark::State& state) {
  const auto& c = TheCorpus();
  for (auto _ : state) {
    auto rules = std::make_unique<Rules>(ParseCorpus());
    benchmark::DoNotOptimize(rules->List.data());
    state.PauseTiming();
    rules.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(c.bytes) * state.iterations());
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The parse runs with the timer paused, and each iteration needs its own because CategorizeRules
// is to be timed on a set that has not been indexed.
void BM_IndexOnly(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto rules = std::make_unique<Rules>(ParseCorpus());
    state.ResumeTiming();
    rules->CategorizeRules();
    state.PauseTiming();
    rules.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IndexOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Times one parse + index run inside this process for the ratio below.
void MeasureOurs() {
  // Brackets the same two steps as BM_ParseAndIndex. The set is still alive when the clock is read
  // again, so its teardown stays out of the figure here too.
  auto t0 = std::chrono::steady_clock::now();
  Rules rules = ParseCorpus();
  rules.CategorizeRules();
  g_ours_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Prints three fields that the fscanf call below reads in the same order: seconds, rule count and
// peak resident size, which Linux gives in kilobytes. The clock starts after the imports, so
// interpreter start-up is not counted, whereas the peak covers the whole Python process.
constexpr const char* kPythonScript = R"PY(
import logging, resource, sys, time
logging.disable(logging.CRITICAL)
import suricata.update.rule as r
t0 = time.perf_counter()
rules = r.parse_file(sys.argv[1])
t1 = time.perf_counter()
print("%f %d %d" % (t1 - t0, len(rules), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
)PY";

void BM_SuricataUpdateParse(benchmark::State& state) {
  const auto& c = TheCorpus();
  auto script = c.dir / "parse.py";
  std::ofstream(script) << kPythonScript;
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + c.rules.string() + " 2>/dev/null";
  double secs = 0;
  long count = 0, rss_kb = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    // If the module cannot be imported, the script prints nothing on standard output and fewer
    // than three fields are read. The benchmark is then skipped with a message, and pclose still
    // reaps the child.
    if (!p || std::fscanf(p, "%lf %ld %ld", &secs, &count, &rss_kb) != 3) {
      if (p) ::pclose(p);
      state.SkipWithError("suricata-update's rule module is not available");
      return;
    }
    ::pclose(p);
    // Reports the time the script took itself, leaving out the shell and the start of Python. This
    // works together with UseManualTime in the registration.
    state.SetIterationTime(secs);
  }
  if (g_ours_seconds == 0) MeasureOurs();
  state.counters["rules"] = static_cast<double>(count);
  state.counters["rules_per_s"] = static_cast<double>(count) / secs;
  state.counters["MB_per_s"] = static_cast<double>(c.bytes) / 1e6 / secs;
  state.counters["peak_rss_MB"] = static_cast<double>(rss_kb) / 1024.0;
  state.counters["ours_parse_index_ms"] = g_ours_seconds * 1e3;
  // Above 1 means the Python parser took longer: 20 s against 0.5 s gives 40. The Python time
  // covers parse_file alone, while ours includes the indexing.
  state.counters["speedup_vs_ours"] = secs / g_ours_seconds;
}
// With one iteration, secs, count and rss_kb describe the run that is reported; with more, the
// counters would show just the last one.
BENCHMARK(BM_SuricataUpdateParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// 2,000 modifiers: half by sid, a quarter on indexed fields, the rest
// message and regular-expression scans.
std::string GenerateModifiers(int n) {
  // The fixed seed makes repeated runs of one build apply the same modifiers, so their times can
  // be compared.
  std::mt19937 rng(7);
  static const char* words[] = {"suspicious", "outbound", "beacon", "download", "login", "callback", "attempt"};
  static const char* fields[] = {"~ protocol:dns protocol:udp",
                                 "- classtype:misc-activity",
                                 "+ destport:[80,443,8080]",
                                 "~ srcport:any srcport:[1:65535]",
                                 "- priority:4",
                                 "+ reference:cve,2019-1234",
                                 "- metadata:created_at 2016_01_10, signature_severity minor",
                                 "~ action:pass action:alert",
                                 "+ gid:1",
                                 "~ destaddress:$home_net destaddress:[$HOME_NET,10.9.0.0/16]"};
  std::string out = "# generated modifiers\n";
  for (int i = 0; i < n; ++i) {
    // Of the 20 values, 0 to 9 give a sid modifier (50%), 10 to 14 a line from fields (25%), 15 to
    // 17 a message match (15%) and 18 or 19 a regular expression (10%).
    int kind = static_cast<int>(rng() % 20);
    // Stays within 2000000 to 2099999, the sids GenerateRules gives to kRules rules, so each sid
    // modifier names a rule that exists. Both places must change together.
    unsigned sid = 2000000 + rng() % kRules;
    if (kind < 10) {
      switch (rng() % 4) {
        case 0: out += "+ " + std::to_string(sid); break;
        case 1: out += "- sid:" + std::to_string(sid); break;
        case 2: out += "~ sid:" + std::to_string(sid) + " action:drop"; break;
        default: out += "~ sid:" + std::to_string(sid) + " priority:" + std::to_string(1 + rng() % 3); break;
      }
    } else if (kind < 15) {
      out += fields[rng() % std::size(fields)];
    } else if (kind < 18) {
      // Gives lines such as "+ msg:beacon 512". Generated messages end in a word, a space and the
      // rule's index, so this text can occur in them.
      out += std::string(rng() % 2 ? "+" : "-") + " msg:" + words[rng() % std::size(words)] + " " +
             std::to_string(rng() % 1000);
    } else {
      // Gives lines such as - re:/content:"beacon512"/, a form that the generated content options
      // can take when they have neither the hex part nor the escaped semicolon.
      out += std::string(rng() % 2 ? "+" : "-") + " re:/content:\"" + words[rng() % std::size(words)] +
             std::to_string(rng() % 1000) + "\"/";
    }
    out += '\n';
  }
  return out;
}

void BM_ApplyModifiers(benchmark::State& state) {
  auto parsed = ParseModifiers(GenerateModifiers(kModifiers));
  if (!parsed) {
    state.SkipWithError(parsed.error().Message().c_str());
    return;
  }
  // Index builds share the work with a bounded pool of the other cores, as
  // the tool does.
  const size_t helpers = std::max(1u, std::thread::hardware_concurrency()) - 1;
  tavrin::vxsync::BlockingPool pool(std::max<size_t>(helpers, 1), 16, "bench-index");
  size_t changed = 0;
  double teardown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rules = std::make_unique<Rules>(ParseCorpus());
    rules->CategorizeRules();
    // The callback holds the pool by reference. That holds up because the pool is declared outside
    // the loop and each set is destroyed before its iteration ends.
    rules->SetHelpers([&pool](std::function<void()> f) { return pool.TryPost(std::move(f)); }, helpers);
    // The text is parsed once before the loop; each iteration applies its own Modifiers object,
    // whose destruction counts towards teardown_ms.
    auto mods = std::make_unique<Modifiers>(*parsed);
    std::string before = rules->BytesBuffer();
    state.ResumeTiming();
    mods->Apply(*rules);
    state.PauseTiming();
    changed = 0;
    std::string after = rules->BytesBuffer();
    // Compares position by position over the shorter length. An edit that changes a rule's length
    // shifts what follows, so the figure shows that the set changed and does not count edits:
    // "abc" against "xabc" gives 3.
    for (size_t i = 0, n = std::min(before.size(), after.size()); i < n; ++i) changed += before[i] != after[i];
    // Tearing the set down is not part of applying (see BM_ParseAndIndex);
    // it is reported apart.
    auto t0 = std::chrono::steady_clock::now();
    rules.reset();
    mods.reset();
    teardown += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    before = {};
    after = {};
    state.ResumeTiming();
  }
  state.counters["teardown_ms"] = teardown * 1e3 / static_cast<double>(state.iterations());
  state.counters["modifiers"] = kModifiers;
  state.counters["modifiers_per_s"] = benchmark::Counter(
      static_cast<double>(kModifiers) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["changed_bytes"] = static_cast<double>(changed);
}
BENCHMARK(BM_ApplyModifiers)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Handled before benchmark::Initialize, because the library does not know this flag and it would
  // be reported as unrecognized below.
  if (argc == 3 && std::strcmp(argv[1], "--write-corpus") == 0) {
    std::ofstream out(argv[2], std::ios::binary);
    out << GenerateRules(kRules);
    return out ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv, so whatever is left is a mistyped or unknown
  // argument and ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
