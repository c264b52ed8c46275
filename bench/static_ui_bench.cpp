// bench-deps: tavrin_webshell tavrin_staticserver tavrin_config tavrin_web tavrin_lib_vxsync ZLIB::ZLIB
//
// The web shell's global middleware and the static UI. As a Google
// Benchmark program it measures gzip of a 1 MB JSON reply through the
// middleware and the server (client side, over one kept-alive connection)
// beside zlib alone at the same level. With "--serve ADDRESS [THREADS]" it
// serves, for bench/static_ui_load.sh, the UI archive named by
// TAVRIN_BENCH_UI_ARCHIVE on GET "/*" and "/ping", both behind every global
// middleware, until SIGINT or SIGTERM.
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "serve_support.h"
#include "staticserver/staticserver.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"
#include "webshell/middleware.h"

namespace {

using namespace tavrin;

// A JSON reply of about 1 MB: rows that repeat in shape, not in content.
const std::string& JSONBody() {
  static const std::string body = [] {
    std::string s = "[";
    for (int i = 0; s.size() < (1 << 20); ++i)
      s += "{\"id\":" + std::to_string(i) + ",\"name\":\"sensor-" + std::to_string(i * 7919 % 100003) +
           "\",\"status\":\"" + (i % 3 ? "online" : "degraded") + "\",\"load\":" + std::to_string(i % 97) + "},";
    s.back() = ']';
    return s;
  }();
  return body;
}

// The production configuration as validation leaves it.
config::Config ShellConfig() {
  config::Config cfg;
  cfg.GzipCompressionLevel = -1;
  cfg.HTTPHeaders.PopulateHeaders(true, false);
  return cfg;
}

void BM_GzipJSONThroughTheShell(benchmark::State& state) {
  vxsync::IoPool io(2);
  io.Start();
  web::App app;
  webshell::ConfigCSRFRequestIDGZipMiddleware(app, ShellConfig());
  app.GET("/rows", [](webctx::Context& c) { return c.Blob(200, "application/json", JSONBody()); });
  auto peer = bench::ServeOnLoopback(io, app.AsHandler());
  if (!peer) {
    state.SkipWithError(peer.error().Message().c_str());
    return;
  }
  auto& conn = (*peer)->conn;
  for (auto _ : state) {
    auto r = conn->Do({.target = "/rows", .headers = {{"Accept-Encoding", "gzip"}}});
    if (!r || r->status != 200 || r->headers.Get("Content-Encoding") != "gzip") {
      state.SkipWithError("request failed or not compressed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JSONBody().size()));
}
BENCHMARK(BM_GzipJSONThroughTheShell)->UseRealTime();

void BM_GzipJSONZlibAlone(benchmark::State& state) {
  const std::string& in = JSONBody();
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  for (auto _ : state) {
    deflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&z);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_GzipJSONZlibAlone);

int Serve(const char* address, size_t threads) {
  const char* path = std::getenv("TAVRIN_BENCH_UI_ARCHIVE");
  if (!path) {
    std::cerr << "TAVRIN_BENCH_UI_ARCHIVE names no archive\n";
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto fs = staticserver::ZipFileSystem::New(*bytes, false, bytes);
  if (!fs) {
    std::cerr << path << ": " << fs.error().Message() << "\n";
    return 1;
  }
  web::App app;
  webshell::ConfigCSRFRequestIDGZipMiddleware(app, ShellConfig());
  app.GET("/ping", [](webctx::Context& c) { return c.String(200, "OK"); });
  app.GET("/*", staticserver::New(*fs));
  return bench::ServeUntilSignal(address, threads, [&app] { return app.AsHandler(); });
}

}  // namespace

int main(int argc, char** argv) { return tavrin::bench::ServeOrRunBenchmarks(argc, argv, Serve); }
