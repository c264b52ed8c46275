// The CrowdStrike host run from a loopback HTTPS peer to the TSV file: rows
// per second and how far the resident size rises while the run pages through
// the inventory (it should stay flat as the inventory grows, since one page is
// held at a time). The CVE run holds its rows until the last page, so it
// reports its memory per row.
// bench-deps: tavrin_connectors_integrations_crowdstrike tavrin_connectors_auth_models tavrin_testing tavrin_lib_util
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "connectors/auth/models/auth.h"
#include "connectors/integrations/crowdstrike/crowdstrike.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "connector_support.h"
#include "memory_probe.h"
#include "testing/httpserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace {

using namespace tavrin;
namespace runs = tavrin::connectors::runs;
namespace ui = tavrin::connectors::ui;
namespace cs = connectors::integrations::crowdstrike;

// Sets the numbering as well as the page size: record n is page * kPerPage + i, and Run works out
// its row count from it. PageHead spells the same 1000 in its "limit" text, so the two change
// together.
constexpr int kPerPage = 1000;

using Processor = bench::ConnectorSink;

// The cursor of a page ("" for the first); with the page's head below built
// by appending (a literal plus a string drew false -Wstringop-overflow
// warnings from g++ 12 in an optimized build).
std::string PageKey(int page) { return page ? util::Sprintf("p%d", page) : std::string(); }

// Leaves the "resources" array open; HostPage and VulnPage append their records and close it with
// "]}". "after" names the next page's key, so of 10 pages page 0 carries "p1" and page 9 an empty
// cursor. "total" stays 0 whatever the page count.
std::string PageHead(int page, int pages) {
  std::string body = R"({"meta":{"pagination":{"after":")";
  if (page + 1 < pages) body += PageKey(page + 1);
  body += R"(","limit":1000,"total":0}},"resources":[)";
  return body;
}

std::string HostPage(int page, int pages) {
  std::string body = PageHead(page, pages);
  for (int i = 0; i < kPerPage; ++i) {
    int n = page * kPerPage + i;
    body += util::Sprintf(
        R"(%s{"id":"h%d","aid":"a%d","cid":"c1","hostname":"host-%d","entity_type":"managed",)"
        R"("current_local_ip":"10.%d.%d.%d","local_ips_count":1,"machine_domain":"corp.example",)"
        R"("os_version":"Windows 11","criticality":"High","network_interfaces":[{"interface_alias":"eth0",)"
        R"("local_ip":"10.%d.%d.%d","mac_address":"AA-BB-CC-%02X-%02X-%02X"}]})",
        i ? "," : "", n, n, n, n >> 16 & 255, n >> 8 & 255, n & 255, n >> 16 & 255, n >> 8 & 255, n & 255,
        n >> 16 & 255, n >> 8 & 255, n & 255);
  }
  return body + "]}";
}

// The "aid" wraps at 100000 while the CVE number does not. Up to 100 pages each record therefore
// has a machine of its own; with more, record 100000 would fall on a0 again with a second CVE.
std::string VulnPage(int page, int pages) {
  std::string body = PageHead(page, pages);
  for (int i = 0; i < kPerPage; ++i) {
    int n = page * kPerPage + i;
    body += util::Sprintf(R"(%s{"id":"v%d","aid":"a%d","cid":"c1","cve":{"id":"CVE-2024-%d"},)"
                          R"("host_info":{"hostname":"host","machine_domain":"corp","os_version":"Win",)"
                          R"("asset_criticality":"High"}})",
                          i ? "," : "", n, n % 100000, n);
  }
  return body + "]}";
}

// Member order matters: dir exists before cert is written into it, and server comes last, so it is
// destroyed before the maps its handler reads through this. The maps are filled after the server
// is constructed, which works because Run sends requests only once the constructor has returned.
struct Peer {
  explicit Peer(int pages, bool vulns)
      : cert(tavrin::testing::MakeSelfSignedCert(dir.path())),
        server(
            [this](const tavrin::testing::HttpRequest& r) -> tavrin::testing::HttpResponse {
              if (r.method == "POST")
                return {.body = R"({"access_token":"t","token_type":"bearer","expires_in":1799})"};
              // Without a '?', find returns npos and adding 1 wraps to 0, so the whole target is
              // parsed; it yields no "after" and the first page is served.
              auto q = util::ParseQuery(r.target.substr(r.target.find('?') + 1));
              std::string after = q && q->count("after") ? (*q)["after"][0] : "";
              auto& set = r.target.starts_with(cs::kHostsPath) ? hosts : vulns_pages;
              auto it = set.find(after);
              // A cursor that no page was built for gets a 404 rather than an empty page.
              if (it == set.end()) return {.status = 404};
              return {.body = it->second};
            },
            tavrin::testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}) {
    for (int p = 0; p < pages; ++p) {
      hosts[PageKey(p)] = HostPage(p, pages);
      if (vulns) vulns_pages[PageKey(p)] = VulnPage(p, pages);
    }
  }
  tavrin::testing::TempDir dir;
  tavrin::testing::CertKey cert;
  std::map<std::string, std::string> hosts, vulns_pages;
  tavrin::testing::HttpServer server;
};

void Run(benchmark::State& state, bool vulns) {
  const int pages = static_cast<int>(state.range(0));
  Peer peer(pages, vulns);
  tavrin::testing::TempDir tmp;
  Processor proc;
  cs::Config config{.BaseURL = peer.server.url()};
  cs::InputData input;
  input.EnrichmentType = vulns ? "cve" : "host";
  input.HostEnrichmentFields = {"mac",    "hostname",    "uid", "machine_domain", "os_version",
                                "status", "criticality", "cid", "desc",           "source"};
  input.Run = runs::RunFields{.EntityID = "1", .TmpPath = tmp.path().string(), .DataProcessor = &proc};
  double growth = 0, seconds = 0;
  for (auto _ : state) {
    auto client = bench::LoopbackOAuthClient(config.BaseURL, peer.cert.cert.string());
    // Created after the pages and the client, so growth leaves out what they already hold.
    bench::MemoryProbe probe;
    auto start = std::chrono::steady_clock::now();
    cs::FetchInput(ui::models::Context::Background().WithTimeout(std::chrono::minutes(10)), client, config, input);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    growth = std::max(growth, probe.GrowthMB());
    if (!proc.ok) state.SkipWithError(("run failed: " + proc.error).c_str());
  }
  // Derived from the page count, not counted in the file. The iterations factor matches seconds,
  // which adds up over all iterations.
  const double rows = static_cast<double>(pages) * kPerPage * static_cast<double>(state.iterations());
  state.counters["rows_per_s"] = rows / seconds;
  state.counters["peak_growth_MB"] = growth;
  // growth is the largest of any single iteration, so it is divided by one run's rows: 50 MB over
  // 100 pages would be about 524 bytes per row.
  if (vulns) state.counters["rss_bytes_per_row"] = growth * 1048576.0 / (pages * kPerPage);
}

void BM_HostsToTSV(benchmark::State& state) { Run(state, false); }
void BM_CVEsToTSV(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_HostsToTSV)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CVEsToTSV)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
