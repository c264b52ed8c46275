// The Generic HTTP download from a loopback host to its file: throughput and
// how far the resident size rises while a 200 MiB body streams to disk (it
// should stay flat: the body is never held whole), and 32 fetches of 10 MiB
// on a runner of 16 threads, all of them reported. The 200 MiB source is the
// address in TAVRIN_DOWNLOAD_URL when set (bench/connector_download.sh serves
// a file from another process, to compare with curl), else a loopback server
// of this process whose reply is built before the measurement starts.
// bench-deps: tavrin_connectors_integrations_generic_http_resolvers tavrin_connectors_domain tavrin_testing
// tavrin_lib_util
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "connectors/auth/models/auth.h"
#include "connectors/domain/download.h"
#include "connectors/integrations/generic-http/resolvers/resolvers.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "memory_probe.h"
#include "testing/httpserver.h"
#include "testing/rawserver.h"
#include "testing/testing.h"

namespace {

using namespace tavrin;
namespace ui = tavrin::connectors::ui;
namespace auth = tavrin::connectors::auth;
namespace runs = tavrin::connectors::runs;
namespace domain = tavrin::connectors::domain;
namespace generic_http = tavrin::connectors::integrations::generic_http;

constexpr size_t kBig = size_t{200} << 20;
constexpr size_t kSmall = size_t{10} << 20;
constexpr int kFetches = 32;
constexpr int kRunners = 16;

std::string Reply(size_t n) {
  return util::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", n) + std::string(n, 'd');
}

void BM_Download200MiB(benchmark::State& state) {
  tavrin::testing::TempDir dir;
  std::unique_ptr<tavrin::testing::RawServer> local;
  std::string url;
  if (const char* given = std::getenv("TAVRIN_DOWNLOAD_URL")) {
    url = given;
  } else {
    local = std::make_unique<tavrin::testing::RawServer>(std::vector<tavrin::testing::RawServer::Reply>{{Reply(kBig)}});
    url = local->url() + "/big.dat";
  }
  auth::models::AuthConfig none;
  none.Type = auth::models::authtypes::NoAuth;
  auto client =
      auth::models::NewHTTPClient(none, "", {}, {}, {.guard_destinations = true, .guard_allow_loopback = true});
  double growth = 0, seconds = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    bench::MemoryProbe probe;
    auto start = std::chrono::steady_clock::now();
    auto sink = domain::FileSink::Create(dir.path().string(), "bench-*.dat");
    if (!sink) return state.SkipWithError(sink.error().Message().c_str());
    if (auto st = domain::DownloadFileTo({}, client, url, **sink); !st)
      return state.SkipWithError(st.error().Message().c_str());
    bytes += (*sink)->Size();
    sink->reset();  // removes the file
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    growth = std::max(growth, probe.GrowthMB());
  }
  state.SetBytesProcessed(bytes);
  state.counters["MiB_per_s"] = static_cast<double>(bytes) / 1048576.0 / seconds;
  state.counters["peak_growth_MB"] = growth;
}
BENCHMARK(BM_Download200MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Counts the reports and removes the files.
struct Reports : ui::models::AppConnectorOutputProcessor {
  util::Status Process(const ui::models::AppConnectorOutput& out) override {
    std::filesystem::remove(out.Filepath);
    return Count(true);
  }
  util::Status ProcessError(const ui::models::AppConnectorOutputError&) override { return Count(false); }
  util::Status Count(bool ok) {
    std::lock_guard g(mu);
    ++(ok ? delivered : failed);
    cv.notify_all();
    return util::Ok();
  }
  void WaitFor(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return delivered + failed >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0, failed = 0;
};

void BM_ConcurrentFetches(benchmark::State& state) {
  tavrin::testing::TempDir dir;
  const std::string body(kSmall, 's');
  tavrin::testing::HttpServer host(
      [&](const tavrin::testing::HttpRequest&) { return tavrin::testing::HttpResponse{.body = body}; });
  runs::Runner runner(kRunners, 2 * kFetches);
  int total_delivered = 0, total_failed = 0;
  for (auto _ : state) {
    Reports reports;
    generic_http::resolvers::Resolver resolver;
    resolver.Base = runs::Resolver{.Tmp = dir.path().string(), .DataProcessor = &reports};
    resolver.Runs = &runner;
    resolver.Client.guard_allow_loopback = true;
    for (int i = 0; i < kFetches; ++i) {
      ui::models::AppConnectorInput in;
      in.EntityID = std::to_string(i);
      in.Feature = ui::models::features::Input;
      in.ConnectorID = "GenericHTTP-v1";
      (void)vxjson::Decode(R"({"type":"NO_AUTH"})", in.Auth);
      (void)vxjson::Decode(util::Sprintf(R"({"fileUrl":%q})", host.url() + "/feed.txt"), in.Data);
      auto answer = resolver.GenericHTTPFetch({}, in);
      if (!answer.Ack.Success) return state.SkipWithError(answer.Err.error().Message().c_str());
    }
    reports.WaitFor(kFetches);
    total_delivered += reports.delivered;
    total_failed += reports.failed;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total_delivered) * static_cast<int64_t>(kSmall));
  state.counters["delivered"] = total_delivered / static_cast<double>(state.iterations());
  state.counters["failed"] = total_failed / static_cast<double>(state.iterations());
  state.counters["runners"] = kRunners;
}
BENCHMARK(BM_ConcurrentFetches)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
