// A Tenable Vulnerability Management CVE run's phases against the loopback
// export simulator, 100 assets per 1,000 findings (chunks of 5,000 records
// made as they are asked for): the asset export into the store, the finding
// export into the store (findings per second), the host file and the CVE
// file from the store; and the peak resident size of the whole run, which
// should not grow with the number of findings (chunks are decoded as they
// arrive, at most 3 downloading and 10 queued, and the files are written as
// the store is read).
// bench-deps: tavrin_connectors_integrations_tenable_vm tavrin_connectors_integrations_tenable_vm_testsupport tavrin_testing
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "connectors/integrations/tenable/vm/export.h"
#include "connectors/integrations/tenable/vm/testsupport/exportsim.h"
#include "connectors/integrations/tenable/vm/vm.h"
#include "connectors/runs/testsupport/recorder.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "memory_probe.h"
#include "testing/testing.h"

namespace {

using namespace tavrin;
namespace ui = tavrin::connectors::ui;
namespace tenable = connectors::integrations::tenable;
namespace vm = tenable::vm;
namespace sim = vm::testsupport;

// Records per chunk. Both Chunk and the chunk counts given to the simulator use it, and they must
// agree or records would be left out or chunks come back empty.
constexpr size_t kChunk = 5000;

// Spreads the low 24 bits of n over the last three octets, so addresses are distinct below
// 16,777,216. The shifts bind tighter than the masks: 70000 gives 1, 17 and 112, that is
// 10.1.17.112.
std::string IP(int64_t n) { return util::Sprintf("10.%d.%d.%d", n >> 16 & 255, n >> 8 & 255, n & 255); }

// Builds one chunk as a JSON array from its number alone, so no data set has to be kept in memory.
// Chunks count from 1: chunk 3 covers records 10000 to 14999. The total cuts the last one short,
// and a chunk past the end is an empty array.
std::string Chunk(bool assets, size_t chunk, int64_t total_assets, int64_t total_findings) {
  std::string out = "[";
  const int64_t total = assets ? total_assets : total_findings;
  const int64_t first = static_cast<int64_t>((chunk - 1) * kChunk);
  for (int64_t i = first; i < std::min<int64_t>(total, first + static_cast<int64_t>(kChunk)); ++i) {
    if (i > first) out += ",";
    if (assets) {
      out += sim::AssetJSON(util::Sprintf("asset-%d", i), IP(i), "2026-12-01T00:00:00Z", 5.5,
                            util::Sprintf("host-%d", i));
    } else {
      // Findings go round the assets, and the number 10000 + i / total_assets rises by one per
      // round, so no pair of asset and number repeats. With 20,000 assets, finding 45,000 falls on
      // asset 5000 with 10002, CVE-2024-05000 and, as 45,000 divides by 3, critical.
      const int64_t asset = i % total_assets;
      out += sim::VulnJSON(util::Sprintf("asset-%d", asset), IP(asset), 10000 + i / total_assets,
                           util::Sprintf(R"("CVE-2024-%05d")", i % 20000), i % 3 ? "high" : "critical");
    }
  }
  return out + "]";
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_CVERun(benchmark::State& state) {
  // Keeps messages below warning level out of the output and the timed phases.
  logctl::SetLevel(logctl::Level::WARN);
  const int64_t findings = state.range(0);
  const int64_t assets = findings / 10;
  tavrin::testing::TempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  sim::ExportSim peer(dir.path());
  // Rounds up so that a partly filled last chunk is counted. For 200,000 findings this gives 4
  // asset chunks and 40 finding chunks. The callback refers to assets and findings, which are
  // declared before the simulator and so outlive it.
  peer.SetChunkMaker((static_cast<size_t>(assets) + kChunk - 1) / kChunk,
                     (static_cast<size_t>(findings) + kChunk - 1) / kChunk,
                     [&](bool a, size_t n) { return Chunk(a, n, assets, findings); });
  // The client is given the simulator's own CA file, since no public authority has signed for it.
  ui::models::HttpClient client(ui::models::NewTransport({}, {.ca_file = peer.ca().string()}));
  tenable::Config config{.BaseURL = peer.url()};
  connectors::runs::testsupport::Recorder rec;
  tenable::InputData input;
  input.EnrichmentType = "cve";
  // These are the two severities that Chunk produces, so the filter covers all the generated
  // findings.
  input.SeverityVM = {"critical", "high"};
  input.InitialSyncDaysVM = 7;
  input.HostEnrichmentFieldsVM = {"hostname", "uid", "machine_domain", "os_version", "source", "mac", "criticality"};
  input.CVEEnrichmentFieldsVM = {"hostname", "uid", "machine_domain", "os_version", "source", "criticality"};
  input.Run = connectors::runs::RunFields{.EntityID = "bench", .TmpPath = (dir / "tmp").string(), .PersistPath = (dir / "persist").string(),
               .DataProcessor = &rec};
  ui::models::Context ctx;
  double assets_s = 0, vulns_s = 0, hosts_s = 0, cves_s = 0, peak = 0, store_MB = 0;
  for (auto _ : state) {
    // Removes the previous store so that each iteration fills an empty one and does not update
    // rows already there.
    std::filesystem::remove_all(dir / "persist");
    bench::MemoryProbe probe;
    auto store = vm::OpenDatabaseVM((dir / "persist" / "bench-tenablevm.db").string());
    if (!store) return state.SkipWithError(store.error().Message().c_str());
    auto t = std::chrono::steady_clock::now();
    // The phases must keep this order: assets, then findings, then the two files, which are
    // written from what the first two have stored.
    if (auto st = vm::syncAssetExportVM(ctx, client, config, input, **store); !st)
      return state.SkipWithError(st.error().Message().c_str());
    assets_s += Seconds(t);
    t = std::chrono::steady_clock::now();
    // The request call gets its own copy, so whatever it does to that argument, the later steps
    // see input as it was set above.
    tenable::InputData request = input;
    auto id = vm::requestVulnExportVM(ctx, client, config, request, **store);
    if (!id) return state.SkipWithError(id.error().Message().c_str());
    auto chunks = vm::waitForExportCompletionVM(ctx, client, config, input, id->ID);
    if (!chunks) return state.SkipWithError(chunks.error().Message().c_str());
    if (auto st = vm::downloadAndStoreVulnChunksVM(ctx, client, config, input, **store, id->ID, *chunks); !st)
      return state.SkipWithError(st.error().Message().c_str());
    // The findings time covers the request, the wait for the export and the download into the
    // store.
    vulns_s += Seconds(t);
    t = std::chrono::steady_clock::now();
    if (auto st = vm::exportAssetsFromDatabaseVM(ctx, **store, input); !st)
      return state.SkipWithError(st.error().Message().c_str());
    hosts_s += Seconds(t);
    t = std::chrono::steady_clock::now();
    if (auto st = vm::exportVulnsFromDatabaseVM(ctx, **store, input); !st)
      return state.SkipWithError(st.error().Message().c_str());
    cves_s += Seconds(t);
    peak = std::max(peak, probe.PeakMB());
    (*store)->Close();
    store_MB = static_cast<double>(std::filesystem::file_size(dir / "persist" / "bench-tenablevm.db")) / 1048576.0;
    // Deletes the files the run handed to the recorder and empties its lists, so neither disk nor
    // memory use carries over into another iteration.
    for (const auto& out : rec.outputs) std::filesystem::remove(out.Filepath);
    rec.outputs.clear();
    rec.contents.clear();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["assets_s"] = assets_s / n;
  state.counters["findings_s"] = vulns_s / n;
  // Total findings over all iterations divided by total phase time: 200,000 findings in 4 s give
  // 50,000.
  state.counters["findings_per_s"] = static_cast<double>(findings) * n / vulns_s;
  state.counters["host_file_s"] = hosts_s / n;
  state.counters["cve_file_s"] = cves_s / n;
  state.counters["peak_rss_MB"] = peak;
  state.counters["store_MB"] = store_MB;
}
// The second size has five times the findings, so comparing the two peak figures shows whether
// memory grows with the input. Real time is used because waiting on the export would not show up
// in CPU time.
BENCHMARK(BM_CVERun)->Arg(200000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
