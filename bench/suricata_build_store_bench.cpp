// bench-deps: tavrin_sensorapi_app tavrin_sensordb tavrin_updater_suricata
//
// One finished Suricata build of 100,000 rules stored as its policy's rule
// file by the updater loop (the file saved and checked, the errors
// replaced, the parsed rules replaced, the new file made the policy's): the
// time per build, rules per second, and how long small store writes made
// meanwhile by another thread (as API writes would be) had to wait: their
// p99 and longest wait, which is how long the build kept the store's write
// lock. Each round alternates between two rule sets, so every build is a
// change.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/suricata.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "sensorapi/app/updaterloop.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"
#include "suricata_corpus.h"
#include "updater/suricata/parser.h"

namespace {

using namespace tavrin;

constexpr int kRules = 100000;

struct Corpus {
  std::string text;
  std::string sha;
  std::vector<domain::RulePtr> rules;
};

Corpus MakeCorpus(const std::string& text) {
  Corpus c;
  c.text = text;
  fileapi::StringReader r(text);
  c.sha = fileapi::HexSHA256(&r).value();
  std::vector<std::unique_ptr<fileapi::FsFile>> files;
  files.push_back(updater::suricata::RuleText("generated.rules", text));
  auto parsed = updater::suricata::Parse(std::move(files));
  if (parsed.error || !parsed.rules) std::abort();
  c.rules = std::move(parsed.rules->List);
  return c;
}

void BM_StoreSuricataBuild(benchmark::State& state) {
  bench::EmptySensorStore store("tavrin-bench-build");
  auto* db = store.db.get();
  std::filesystem::create_directories(db->Config().FileContentPath);
  if (!db->DB().ExecRC("INSERT INTO SuricataPolicies (ID, Name) VALUES (1, 'bench')")) std::abort();
  if (!db->DB().ExecRC("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) "
                       "VALUES ('suricata_policy', '1', 'shared')"))
    std::abort();
  if (!db->DB().ExecRC("INSERT INTO Policy (Name, SuricataPolicyID) VALUES ('edge', 1)")) std::abort();
  const Corpus corpora[2] = {MakeCorpus(bench::GenerateRules(kRules)),
                             MakeCorpus(bench::GenerateRules(kRules) + "# second set\n")};
  sensorapi::app::UpdaterLoop loop({.DB = db, .Queue = nullptr, .Workers = 1});

  std::vector<double> waits;
  double longest = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Corpus& c = corpora[round++ % 2];
    const auto path = store.dir / "build.rules";
    std::ofstream(path) << c.text;
    updater::Output o;
    o.PolicyID = 1;
    o.Suricata = std::make_shared<updater::RuleFileStream>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    o.SuricataSHA256 = c.sha;
    o.Rules = c.rules;
    o.StartUTC = std::chrono::system_clock::now();
    std::atomic<bool> done{false};
    std::thread writer([&] {
      int n = 0;
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!db->SetGlobalValue("bench-writer", std::to_string(++n))) std::abort();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        waits.push_back(ms);
        longest = std::max(longest, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    state.ResumeTiming();
    loop.processUpdaterOutput(std::move(o));
    state.PauseTiming();
    done.store(true);
    writer.join();
    auto p = db->GetSuricataPolicy(1);
    if (!p || !p->RulesFileID) {
      state.SkipWithError("the build was not stored");
      return;
    }
    state.ResumeTiming();
  }
  std::sort(waits.begin(), waits.end());
  state.counters["rules_per_s"] = benchmark::Counter(
      static_cast<double>(kRules) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["write_p99_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
  state.counters["write_longest_ms"] = longest;
  state.counters["writes"] = static_cast<double>(waits.size());
}
BENCHMARK(BM_StoreSuricataBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
