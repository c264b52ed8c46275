// The Tenable Security Center runs from a loopback HTTPS peer to their TSV
// files: rows per second, the peak resident size, and how far it rises during
// the run beside what one page costs (its body, and the body with its parsed
// tree and decoded records held at once). The host run holds one page at a
// time, so its rise should stay near one page's cost however many pages there
// are; the CVE run merges each page into its rows per host before the next,
// so its rise is one page's cost plus the merged rows.
//
// The Microsoft Defender CVE run likewise: 100k machines (10 pages) collected,
// then 1M machine vulnerabilities (100 pages) joined to them and merged per
// host as each page arrives; its rise should be the collected machines, their
// index and the merged rows, not the pages.
// bench-deps: tavrin_connectors_integrations_tenable_sc tavrin_connectors_integrations_ms_defender tavrin_connectors_auth_models tavrin_testing
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "connectors/auth/models/auth.h"
#include "connectors/integrations/ms-defender/msdefender.h"
#include "connectors/integrations/tenable/sc/sc.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "connector_support.h"
#include "memory_probe.h"
#include "testing/httpserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace {

using namespace tavrin;
namespace runs = tavrin::connectors::runs;
namespace ui = tavrin::connectors::ui;
namespace auth = tavrin::connectors::auth;
namespace tenable = connectors::integrations::tenable;
namespace sc = tenable::sc;

constexpr int64_t kHostsPerPage = sc::kHostPageSize;
constexpr int64_t kRecordsPerPage = sc::kAnalysisPageSize;
// The analysis records name this many hosts, ten CVEs each on 1M records.
constexpr int64_t kCVEsPerHost = 10;
constexpr const char* kKeyHeader = "accessKey=ak;secretKey=sk";

std::string IP(int64_t n) { return util::Sprintf("10.%d.%d.%d", n >> 16 & 255, n >> 8 & 255, n & 255); }

std::string HostsPage(int64_t page, int64_t pages) {
  std::string body = R"({"type":"regular","response":[)";
  // The last page is one host short, so the run stops on it without asking
  // for an empty page past the end.
  const int64_t count = page + 1 < pages ? kHostsPerPage : kHostsPerPage - 1;
  for (int64_t i = 0; i < count; ++i) {
    int64_t n = page * kHostsPerPage + i;
    body += util::Sprintf(R"(%s{"id":"%d","uuid":"u-%d","tenableUUID":"t-%d","name":"host-%d.corp.example",)"
                          R"("os":"Linux Kernel 5.15","ipAddress":%q,"repository":{"id":"1","name":"Main"}})",
                          i ? "," : "", n, n, n, n, IP(n));
  }
  return body + R"(],"error_code":0,"error_msg":"","warnings":[],"timestamp":1700000000})";
}

std::string AnalysisPage(int64_t page, int64_t pages) {
  std::string body = util::Sprintf(R"({"type":"regular","response":{"totalRecords":"%d","returnedRecords":%d,)"
                                   R"("results":[)",
                                   pages * kRecordsPerPage, kRecordsPerPage);
  for (int64_t i = 0; i < kRecordsPerPage; ++i) {
    int64_t n = page * kRecordsPerPage + i;
    int64_t host = n / kCVEsPerHost;
    body += util::Sprintf(R"(%s{"ip":%q,"cve":"CVE-2024-%d","dnsName":"host-%d.corp.example","uuid":"u-%d",)"
                          R"("operatingSystem":"Linux Kernel 5.15","pluginID":"%d","port":"443","protocol":"TCP",)"
                          R"("severity":{"id":"4","name":"Critical"}})",
                          i ? "," : "", IP(host), 10000 + n % 50000, host, host, 100000 + n % 9000);
  }
  return body + R"(]},"error_code":0,"error_msg":""})";
}

// The number after `key":` in a compact JSON text, or -1.
int64_t NumberAfter(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return -1;
  const char* p = text.data() + at + key.size();
  int64_t n = -1;
  std::from_chars(p, text.data() + text.size(), n);
  return n;
}

// The Security Center: hosts pages by "startOffset", analysis pages by the
// posted query's start offset, all built before the run so the run's
// memory is measured alone.
struct Peer {
  Peer(int64_t pages, bool cves)
      : cert(tavrin::testing::MakeSelfSignedCert(dir.path())),
        server(
            [this](const tavrin::testing::HttpRequest& r) -> tavrin::testing::HttpResponse {
              if (r.Header("X-Apikey") != kKeyHeader) return {.status = 403};
              const std::string path = r.target.substr(0, r.target.find('?'));
              int64_t start = -1;
              const std::map<int64_t, std::string>* set = nullptr;
              if (path == sc::kHostsPath) {
                auto q = util::ParseQuery(r.target.substr(r.target.find('?') + 1));
                if (q && q->count("startOffset")) start = std::stoll((*q)["startOffset"][0]);
                set = &hosts;
              } else if (r.method == "POST" && path == sc::kAnalysisPath) {
                start = NumberAfter(r.body, R"("startOffset":)");
                set = &analysis;
              }
              if (!set) return {.status = 404};
              auto it = set->find(start);
              if (it == set->end()) return {.status = 404};
              return {.headers = {{"Content-Type", "application/json"}}, .body = it->second};
            },
            tavrin::testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}) {
    for (int64_t p = 0; p < pages; ++p) {
      if (cves)
        analysis[p * kRecordsPerPage] = AnalysisPage(p, pages);
      else
        hosts[p * kHostsPerPage] = HostsPage(p, pages);
    }
  }
  tavrin::testing::TempDir dir;
  tavrin::testing::CertKey cert;
  std::map<int64_t, std::string> hosts, analysis;
  tavrin::testing::HttpServer server;
};

using Processor = bench::ConnectorSink;

// The heap one page takes while the run decodes it: the body, its parsed
// tree and the decoded records, all alive at once as in the run.
template <typename Page>
double DecodePeakMB(const std::string& page) {
  bench::MemoryProbe probe;
  std::string body = page;
  auto parsed = vxjson::Parse(body);
  Page decoded;
  if (!parsed || !vxjson::FromJSON(*parsed, decoded)) return -1;
  double mb = probe.HeapMB();
  benchmark::DoNotOptimize(decoded);
  return mb;
}

void Run(benchmark::State& state, bool cves) {
  const int64_t pages = state.range(0);
  Peer peer(pages, cves);
  const std::string& first = cves ? peer.analysis.begin()->second : peer.hosts.begin()->second;
  const double page_MB = static_cast<double>(first.size()) / 1048576.0;
  const double decode_MB =
      cves ? DecodePeakMB<sc::VulnDetailsResponseSC>(first) : DecodePeakMB<sc::HostsResponseSC>(first);
  tavrin::testing::TempDir tmp;
  Processor proc;
  tenable::Config config{.BaseURL = peer.server.url()};
  tenable::InputData input;
  input.Product = std::string(tenable::ProductTenableSC);
  input.EnrichmentType = cves ? "cve" : "host";
  input.HostEnrichmentFieldsSC = {"hostname", "uid", "os_version", "source"};
  input.CVEEnrichmentFieldsSC = {"hostname", "uid", "os_version", "source"};
  input.SeveritySC = {"4", "3"};
  input.PluginSC = {"active"};
  input.Validate();
  input.Run = runs::RunFields{.EntityID = "1", .TmpPath = tmp.path().string(), .DataProcessor = &proc};
  double growth = 0, peak = 0, seconds = 0;
  for (auto _ : state) {
    proc.ok = false;
    auth::models::AuthConfig key;
    key.Type = auth::models::authtypes::KeyPair;
    key.KeyPair.CustomHeader = "X-Apikey";
    key.KeyPair.AccessKey = "ak";
    key.KeyPair.SecretKey = "sk";
    auth::models::ClientOptions options;
    options.ca_file = peer.cert.cert.string();
    options.guard_destinations = true;
    options.guard_allow_loopback = true;
    auto client = auth::models::NewHTTPClient(key, config.BaseURL, {}, {}, options);
    bench::MemoryProbe probe;
    auto start = std::chrono::steady_clock::now();
    sc::FetchInputSC(ui::models::Context::Background().WithTimeout(std::chrono::minutes(10)), client, config, input);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    growth = std::max(growth, probe.GrowthMB());
    peak = std::max(peak, probe.PeakMB());
    if (!proc.ok) state.SkipWithError(("run failed: " + proc.error).c_str());
  }
  const double records = static_cast<double>(cves ? pages * kRecordsPerPage : pages * kHostsPerPage - 1);
  state.counters["records_per_s"] = records * static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_rss_MB"] = peak;
  state.counters["peak_growth_MB"] = growth;
  state.counters["page_body_MB"] = page_MB;
  state.counters["page_decode_MB"] = decode_MB;
  state.counters["file_MB"] = proc.file_MB;
  if (cves) state.counters["growth_bytes_per_record"] = growth * 1048576.0 / records;
}

void BM_SCHostsToTSV(benchmark::State& state) { Run(state, false); }
void BM_SCCVEsToTSV(benchmark::State& state) { Run(state, true); }

// 10k and 100k hosts (1 and 10 pages); 100k and 1M analysis records (10 and
// 100 pages).
BENCHMARK(BM_SCHostsToTSV)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SCCVEsToTSV)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Microsoft Defender

namespace msdefender = connectors::integrations::msdefender;

constexpr int64_t kDefenderPage = msdefender::kPageSize;
constexpr int64_t kDefenderCVEsPerMachine = 10;
constexpr const char* kDefenderTenant = "contoso.example";

std::string MachinesPage(int64_t page, int64_t machines) {
  std::string body = R"({"@odata.context":"x","value":[)";
  const int64_t first = page * kDefenderPage, last = std::min(machines, first + kDefenderPage);
  for (int64_t n = first; n < last; ++n)
    body += util::Sprintf(R"(%s{"id":"m-%d","computerDnsName":"pc-%d.corp.example","osPlatform":"Windows11",)"
                          R"("osVersion":"10.0","osProcessor":"x64","onboardingStatus":"Onboarded",)"
                          R"("ipAddresses":[{"ipAddress":%q,"macAddress":"00155D%06X","type":"Ethernet",)"
                          R"("operationalStatus":"Up"}]})",
                          n == first ? "" : ",", n, n, IP(n), n & 0xffffff);
  return body + "]}";
}

std::string MachineVulnerabilitiesPage(int64_t page, int64_t records) {
  std::string body = R"({"@odata.context":"x","value":[)";
  const int64_t first = page * kDefenderPage, last = std::min(records, first + kDefenderPage);
  for (int64_t n = first; n < last; ++n)
    body += util::Sprintf(R"(%s{"id":"v-%d","cveId":"CVE-2024-%d","machineId":"m-%d","fixingKbId":null,)"
                          R"("productName":"edge","productVendor":"microsoft","productVersion":"1.0",)"
                          R"("severity":"Critical"})",
                          n == first ? "" : ",", n, 10000 + n % 50000, n / kDefenderCVEsPerMachine);
  return body + "]}";
}

// The identity platform and the API on one loopback peer, every page built
// before the run. A list's page past its end is empty, as the API answers.
struct DefenderPeer {
  DefenderPeer(int64_t machines, int64_t records)
      : cert(tavrin::testing::MakeSelfSignedCert(dir.path())),
        server(
            [this](const tavrin::testing::HttpRequest& r) -> tavrin::testing::HttpResponse {
              const std::string path = r.target.substr(0, r.target.find('?'));
              const tavrin::testing::HeaderList json = {{"Content-Type", "application/json"}};
              if (r.method == "POST" && path == std::string("/") + kDefenderTenant + "/oauth2/v2.0/token")
                return {.headers = json, .body = R"({"access_token":"tok","token_type":"Bearer","expires_in":3599})"};
              if (r.Header("Authorization") != "Bearer tok") return {.status = 401};
              const std::vector<std::string>* list = path == msdefender::kMachinesPath          ? &machine_pages
                                                     : path == msdefender::kVulnerabilitiesPath ? &vuln_pages
                                                                                                : nullptr;
              if (!list) return {.status = 404};
              auto q = util::ParseQuery(r.target.substr(r.target.find('?') + 1));
              const int64_t skip = q && q->count("$skip") ? std::stoll((*q)["$skip"][0]) : 0;
              const size_t page = static_cast<size_t>(skip / kDefenderPage);
              return {.headers = json, .body = page < list->size() ? (*list)[page] : R"({"value":[]})"};
            },
            tavrin::testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}) {
    for (int64_t p = 0; p * kDefenderPage < machines; ++p) machine_pages.push_back(MachinesPage(p, machines));
    for (int64_t p = 0; p * kDefenderPage < records; ++p) vuln_pages.push_back(MachineVulnerabilitiesPage(p, records));
  }
  tavrin::testing::TempDir dir;
  tavrin::testing::CertKey cert;
  std::vector<std::string> machine_pages, vuln_pages;
  tavrin::testing::HttpServer server;
};

void BM_DefenderCVEsToTSV(benchmark::State& state) {
  const int64_t machines = state.range(0), records = machines * kDefenderCVEsPerMachine;
  DefenderPeer peer(machines, records);
  const double page_MB = static_cast<double>(peer.vuln_pages.front().size()) / 1048576.0;
  const double decode_MB = DecodePeakMB<msdefender::VulnerabilityResponse>(peer.vuln_pages.front());
  tavrin::testing::TempDir tmp;
  Processor proc;
  msdefender::Config config{.TenantID = kDefenderTenant, .BaseURL = peer.server.url()};
  msdefender::InputData input;
  input.EnrichmentType = "cve";
  input.InputCVESeverity = {"critical", "high"};
  input.CVEEnrichmentFields = {"hostname", "uid", "os_version", "source"};
  input.Run = runs::RunFields{.EntityID = "1", .TmpPath = tmp.path().string(), .DataProcessor = &proc};
  double growth = 0, peak = 0, seconds = 0;
  for (auto _ : state) {
    proc.ok = false;
    auth::models::AuthConfig grant;
    grant.Type = auth::models::authtypes::OAuth2;
    grant.OAuth2.ClientID = "app";
    grant.OAuth2.ClientSecret = "secret";
    grant.OAuth2.TokenURL = std::string(msdefender::kTokenPath);
    grant.OAuth2.Scopes = {std::string(msdefender::kDefaultScope)};
    auth::models::ClientOptions options;
    options.ca_file = peer.cert.cert.string();
    options.guard_destinations = true;
    options.guard_allow_loopback = true;
    auto client = auth::models::NewHTTPClient(grant, peer.server.url() + "/" + kDefenderTenant, {}, {}, options);
    bench::MemoryProbe probe;
    auto start = std::chrono::steady_clock::now();
    msdefender::FetchInput(ui::models::Context::Background().WithTimeout(std::chrono::minutes(10)), client, config,
                           input);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    growth = std::max(growth, probe.GrowthMB());
    peak = std::max(peak, probe.PeakMB());
    if (!proc.ok) state.SkipWithError(("run failed: " + proc.error).c_str());
  }
  state.counters["records_per_s"] = static_cast<double>(records) * static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_rss_MB"] = peak;
  state.counters["peak_growth_MB"] = growth;
  state.counters["page_body_MB"] = page_MB;
  state.counters["page_decode_MB"] = decode_MB;
  state.counters["file_MB"] = proc.file_MB;
  // One merged row per machine (one address each).
  state.counters["growth_bytes_per_merged_row"] = growth * 1048576.0 / static_cast<double>(machines);
}

// 10k machines with 100k vulnerabilities, and 100k with 1M.
BENCHMARK(BM_DefenderCVEsToTSV)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
