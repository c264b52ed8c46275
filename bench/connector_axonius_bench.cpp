// The Axonius host run from a loopback HTTPS peer to the TSV file: 100 pages
// of 1000 devices (two interfaces each, one address shared) followed by
// next-page tokens. Reports rows per second and how far the resident size
// rises during the run; it should stay near one reply page, since devices
// are written as each page arrives.
// bench-deps: tavrin_connectors_integrations_axonius tavrin_connectors_auth_models tavrin_testing tavrin_lib_util tavrin_lib_vxjson
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "connectors/auth/models/auth.h"
#include "connectors/integrations/axonius/axonius.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "memory_probe.h"
#include "testing/httpserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace {

using namespace tavrin;
namespace runs = tavrin::connectors::runs;
namespace ui = tavrin::connectors::ui;
namespace auth = tavrin::connectors::auth;
namespace ax = connectors::integrations::axonius;

// Shared by the page builder and the row count at the end, so the reported rate follows a change
// here.
constexpr int kPerPage = 1000;

// Receives the outcome of a run. The benchmark reads ok and error after FetchInput instead of a
// return value.
struct Processor : ui::models::AppConnectorOutputProcessor {
  util::Status Process(const ui::models::AppConnectorOutput& out) override {
    ok = true;
    // The output is discarded once reported, so its size does not pile up on disk; this overload
    // of remove throws if the deletion fails.
    std::filesystem::remove(out.Filepath);
    return util::Ok();
  }
  util::Status ProcessError(const ui::models::AppConnectorOutputError& out) override {
    error = out.Error ? out.Error->Message() : "?";
    return util::Ok();
  }
  bool ok = false;
  std::string error;
};

// Builds one reply as text. Devices are numbered across pages, so page 1 starts at device 1000 and
// identifiers do not repeat between pages.
std::string DevicePage(int page, int pages) {
  std::string body = R"({"assets":[)";
  for (int i = 0; i < kPerPage; ++i) {
    int n = page * kPerPage + i;
    const int a = n >> 16 & 255, b = n >> 8 & 255, c = n & 255;
    // The second interface repeats the first one's 172.16 address, so three listed addresses
    // amount to two distinct ones. That address leaves out the top byte, so it recurs 65,536
    // devices later, while the 10.x address does not.
    body += util::Sprintf(
        R"(%s{"internal_axon_id":"ax%d","adapters":["crowd_strike_adapter"],"adapter_list_length":1,)"
        R"("adapters_data.crowd_strike_adapter.cs_cid":"cid-1",)"
        R"("specific_data.data.axonius_classification_identifier.device_criticality_details":["High"],)"
        R"("specific_data.data.description_details":["Laptop"],"specific_data.data.domain_preferred":"corp.example",)"
        R"("specific_data.data.hostname_preferred":["host-%d"],)"
        R"("specific_data.data.network_interfaces":[)"
        R"({"ips":["10.%d.%d.%d","172.16.%d.%d"],"mac":"AA-BB-CC-%02X-%02X-%02X","manufacturer":"Acme"},)"
        R"({"ips":["172.16.%d.%d"],"mac":"AA-BB-CD-%02X-%02X-%02X"}],)"
        R"("specific_data.data.os.type_distribution_preferred":"Windows 11",)"
        R"("specific_data.data.os.type_preferred":"Windows","specific_data.data.status_preferred":"active"})",
        i ? "," : "", n, n, a, b, c, b, c, a, b, c, b, c, a, b, c);
  }
  // With 100 pages, page 0 points to p1 and page 98 to p99; page 99 carries an empty token.
  const std::string next = page + 1 < pages ? "p" + std::to_string(page + 1) : "";
  return body + util::Sprintf(R"(],"meta":{"page":{"totalResources":%d},"next_page":%q}})", pages * kPerPage, next);
}

// Member order matters: the certificate is written into dir, and the server needs the certificate.
// Destruction runs in reverse, so the server goes before the replies its handler reads.
struct Peer {
  explicit Peer(int pages)
      : cert(tavrin::testing::MakeSelfSignedCert(dir.path())),
        server(
            [this](const tavrin::testing::HttpRequest& r) -> tavrin::testing::HttpResponse {
              std::string next;
              // A body that is not a JSON object, or has no string next_page, leaves the token
              // empty and selects the first page.
              if (auto body = vxjson::Parse(r.body); body && body->object_if())
                if (auto* v = body->object_if()->Find("next_page"); v && v->string_if()) next = *v->string_if();
              auto it = replies.find(next);
              // An unknown token gets an error status, so a paging mistake is not answered with
              // device data.
              if (it == replies.end()) return {.status = 404};
              return {.body = it->second};
            },
            tavrin::testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}) {
    // Pages are rendered up front, which keeps their generation out of the timed section.
    for (int p = 0; p < pages; ++p) replies[p ? "p" + std::to_string(p) : ""] = DevicePage(p, pages);
  }
  tavrin::testing::TempDir dir;
  tavrin::testing::CertKey cert;
  std::map<std::string, std::string> replies;
  tavrin::testing::HttpServer server;
};

void BM_AxoniusHostsToTSV(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  Peer peer(pages);
  tavrin::testing::TempDir tmp;
  Processor proc;
  ax::Config config{.AxoniusURL = peer.server.url()};
  ax::InputData input;
  input.EnrichmentType = "host";
  input.SavedQueryID = "65f1c0a2b3d4e5f60718293a";
  input.HostEnrichmentFields = {"mac",    "hostname",    "uid", "machine_domain", "os_version",
                                "status", "criticality", "cid", "desc",           "source"};
  // The run holds a plain pointer to proc, which must outlive it; both are declared outside the
  // loop.
  input.Run = runs::RunFields{.EntityID = "1", .TmpPath = tmp.path().string(), .DataProcessor = &proc};
  double growth = 0, seconds = 0;
  for (auto _ : state) {
    // The variable hides the namespace alias of the same name, yet auth::models below still
    // resolves, because lookup before :: ignores variables.
    auth::models::AuthConfig auth;
    auth.Type = auth::models::authtypes::Token;
    auth.Token.TokenValue = "secret";
    auth.Token.TokenHeader = "api-secret";
    auth::models::ClientOptions options;
    // The peer's certificate is self-signed, so the client is given it as its authority.
    options.ca_file = peer.cert.cert.string();
    options.guard_destinations = true;
    // The destination guard stays on, and loopback is allowed because the peer listens there.
    options.guard_allow_loopback = true;
    ui::models::ClientConfigInput client_config;
    client_config.Headers.push_back({.Key = "api-key", .Values = {"key"}});
    auto client = auth::models::NewHTTPClient(auth, config.AxoniusURL, client_config, {}, options);
    // Created after the peer has stored its pages, so that memory is already in use when
    // measurement begins.
    bench::MemoryProbe probe;
    auto start = std::chrono::steady_clock::now();
    ax::FetchInput(ui::models::Context::Background().WithTimeout(std::chrono::minutes(10)), client, config, input);
    // Only FetchInput is timed; building the client is left out.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    growth = std::max(growth, probe.GrowthMB());
    if (!proc.ok) state.SkipWithError(("run failed: " + proc.error).c_str());
  }
  // Two distinct addresses per device.
  const double rows = 2.0 * pages * kPerPage * static_cast<double>(state.iterations());
  // For 100 pages and one iteration this is 200,000 rows divided by the fetch time.
  state.counters["rows_per_s"] = rows / seconds;
  state.counters["peak_growth_MB"] = growth;
}

// The argument is the page count, so the single iteration covers 100,000 devices.
BENCHMARK(BM_AxoniusHostsToTSV)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
