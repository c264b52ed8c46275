// The CrowdStrike intel run from a loopback HTTPS peer into its local stores
// and its intel file: an initial synchronisation of generated indicators
// (pages of 10,000, by marker) and then an incremental run with nothing new,
// which asks once and rebuilds the file from the store. Reported: indicators
// per second of the initial run, the store's size, the peak resident size
// and how far it rose beside one page's body, the file's size, and the
// incremental run's time (the file's rebuild, nearly all of it). Pages are
// made when asked for, so the peer holds one at a time.
// bench-deps: tavrin_connectors_integrations_crowdstrike tavrin_connectors_auth_models tavrin_testing
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "connectors/auth/models/auth.h"
#include "connectors/integrations/crowdstrike/intel.h"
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

// Taken from the client's own page limit, because the peer turns a marker back into a page number
// by dividing by it, which works only if both sides count pages alike.
constexpr int64_t kPerPage = cs::kIntelPageLimit;

// Builds one response body from the page number alone, with nothing kept between calls. A page at
// or past the end has no resources, which is what a run that already holds the last marker gets.
std::string Page(int64_t page, int64_t pages, int64_t published) {
  if (page >= pages) return R"({"meta":{"pagination":{"total":0}},"errors":[],"resources":[]})";
  std::string body = util::Sprintf(R"({"meta":{"query_time":0.2,"pagination":{"limit":%d,"total":%d},"trace_id":"t"},)"
                                   R"("errors":[],"resources":[)",
                                   kPerPage, pages * kPerPage);
  for (int64_t i = 0; i < kPerPage; ++i) {
    // Numbering runs on across pages, so ids stay unique while reports and families repeat. With
    // 10,000 a page, page 0 and i = 1234 give domain_1234, CSIT-234, Fam34 and marker m0000001235.
    // The zero padding makes markers sort as text in numeric order.
    const int64_t n = page * kPerPage + i;
    body += util::Sprintf(
        R"(%s{"id":"domain_%d","indicator":"host-%d.bad.example","type":"domain","deleted":false,)"
        R"("published_date":%d,"last_updated":%d,"malicious_confidence":"high","reports":["CSIT-%d"],)"
        R"("actors":["FANCY BEAR"],"malware_families":["Fam%d"],"kill_chains":["C2"],"labels":[],)"
        R"("relations":[],"targets":["Energy"],"threat_types":["Botnet"],"_marker":"m%010d"})",
        i ? "," : "", n, n, published, published, n % 500, n % 40, n + 1);
  }
  return body + "]}";
}

// Members are initialised in the order they are declared, not in that of the initialiser list: the
// directory exists before the certificate is written into it, and `published` is set before the
// server can answer. The server, declared last, is destroyed first, while the certificate files
// still exist. Its handler captures `this`, so a Peer must stay at its address.
struct Peer {
  explicit Peer(int64_t pages)
      : cert(tavrin::testing::MakeSelfSignedCert(dir.path())),
        server(
            [this, pages](const tavrin::testing::HttpRequest& r) -> tavrin::testing::HttpResponse {
              const std::string path = r.target.substr(0, r.target.find('?'));
              if (r.method == "POST" && path == "/oauth2/token")
                return {.headers = {{"Content-Type", "application/json"}},
                        .body = R"({"access_token":"t","token_type":"bearer","expires_in":1799})"};
              if (path != cs::kIntelPath || r.Header("Authorization") != "Bearer t") return {.status = 404};
              auto q = util::ParseQuery(r.target.substr(r.target.find('?') + 1));
              // Only the marker in the filter is looked at; a request without one gets page 0.
              const std::string filter = q && q->count("filter") ? (*q)["filter"][0] : "";
              int64_t page = 0;
              // The prefix searched for is 11 characters long, so the number starts at `at + 11`,
              // and stoll stops at the first character that is no digit. Markers start at 1, so
              // page 0 ends with m0000010000, and 10000 / 10000 asks for page 1.
              if (auto at = filter.find("_marker:>'m"); at != std::string::npos)
                page = std::stoll(filter.substr(at + 11)) / kPerPage;
              return {.headers = {{"Content-Type", "application/json"}}, .body = Page(page, pages, published)};
            },
            tavrin::testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}) {}
  tavrin::testing::TempDir dir;
  tavrin::testing::CertKey cert;
  // A day ago, well inside the 30 days the run is set to ask for.
  int64_t published = std::chrono::duration_cast<std::chrono::seconds>(
                          (std::chrono::system_clock::now() - std::chrono::hours(24)).time_since_epoch())
                          .count();
  tavrin::testing::HttpServer server;
};

using Processor = bench::ConnectorSink;

void BM_IntelInitialThenIncremental(benchmark::State& state) {
  const int64_t pages = state.range(0);
  Peer peer(pages);
  const double page_MB = static_cast<double>(Page(0, pages, peer.published).size()) / 1048576.0;
  tavrin::testing::TempDir work;
  Processor proc;
  cs::Config config{.BaseURL = peer.server.url()};
  cs::IntelData intel;
  intel.PublishedDays = 30;
  intel.IndicatorTypeDomain = true;
  intel.IndicatorTypeDomainConfidence = "high";
  intel.IntelFields = cs::kIntelOptionalFields;
  double initial_s = 0, incremental_s = 0, growth = 0, peak = 0, store_MB = 0, file_MB = 0;
  for (auto _ : state) {
    const std::filesystem::path persist = work.path() / "persist";
    // Without this a further iteration would find the earlier store, and its first run would not
    // be an initial one.
    std::filesystem::remove_all(persist);
    intel.Run = runs::RunFields{.EntityID = "1",
                                .TmpPath = work.path().string(),
                                .PersistPath = persist.string(),
                                .DataProcessor = &proc};
    auto client = bench::LoopbackOAuthClient(config.BaseURL, peer.cert.cert.string());
    const auto ctx = ui::models::Context::Background().WithTimeout(std::chrono::minutes(120));
    // The sink only ever sets this flag to true, so it is cleared before each run; otherwise an
    // earlier success would hide a failure.
    proc.ok = false;
    bench::MemoryProbe probe;
    auto start = std::chrono::steady_clock::now();
    cs::GetIntel(ctx, client, config, intel);
    initial_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before the second run, so both memory figures cover the initial synchronisation only.
    // The peer lives in this process, so its page bodies count too.
    growth = std::max(growth, probe.GrowthMB());
    peak = std::max(peak, probe.PeakMB());
    if (!proc.ok) state.SkipWithError(("initial run failed: " + proc.error).c_str());
    file_MB = proc.file_MB;
    store_MB = static_cast<double>(std::filesystem::file_size(cs::IntelStorePath(persist.string(), "1"))) / 1048576.0;

    proc.ok = false;
    start = std::chrono::steady_clock::now();
    // The same persist path as before, so this run finds the store the first one filled.
    cs::GetIntel(ctx, client, config, intel);
    incremental_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!proc.ok) state.SkipWithError(("incremental run failed: " + proc.error).c_str());
  }
  // Indicators over all iterations, to match the summed `initial_s`: 10 pages and one iteration
  // make 100,000.
  const double n = static_cast<double>(pages * kPerPage) * static_cast<double>(state.iterations());
  state.counters["initial_indicators_per_s"] = n / initial_s;
  state.counters["incremental_s"] = incremental_s / static_cast<double>(state.iterations());
  state.counters["peak_rss_MB"] = peak;
  state.counters["peak_growth_MB"] = growth;
  state.counters["page_body_MB"] = page_MB;
  state.counters["store_MB"] = store_MB;
  state.counters["file_MB"] = file_MB;
}

// 100,000 and 1,000,000 indicators (10 and 100 pages).
BENCHMARK(BM_IntelInitialThenIncremental)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
