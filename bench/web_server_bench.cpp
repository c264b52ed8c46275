// bench-deps: tavrin_web tavrin_lib_vxsync
//
// The web server on a trivial JSON route. As a Google Benchmark program it
// measures requests over one kept-alive connection with the framework's own
// client; with "--serve ADDRESS" it only serves (for bench/web_load.sh, which
// drives it with wrk next to nginx) until SIGINT or SIGTERM.
#include <csignal>
#include <cstring>
#include <iostream>

#include <benchmark/benchmark.h>

#include "lib/vxsync/pool.h"
#include "serve_support.h"
#include "web/client.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using namespace tavrin;

// The same reply twice: through the handler pool, and declared never
// blocking, on the connection's I/O strand; and on the strand with the
// dozen header fields the program's hardening adds to every reply, as long
// as its own (the reply head then outweighs the body, as in "/ping").
void Routes(web::App& app) {
  app.Use(web::RequestID());
  auto reply = [](web::Context& c) { return c.JSON(200, R"({"message":"OK","status":200})"); };
  app.GET("/json", reply);
  app.AddNeverBlocking("GET", "/json-inline", reply);
  app.AddNeverBlocking("GET", "/json-headers", [reply](web::Context& c) {
    auto& h = c.ResponseHeaders();
    h.Add("Vary", "Cookie");
    h.Add("Cache-Control", "no-cache, no-store, max-age=0");
    h.Add("Content-Security-Policy",
          "default-src 'self'; font-src 'self' data:; img-src 'self' data:; style-src 'self' 'unsafe-inline' data:; "
          "script-src 'self'; object-src 'none'; frame-ancestors 'none'");
    h.Add("Expires", "0");
    h.Add("Referrer-Policy", "no-referrer");
    h.Add("Strict-Transport-Security", "max-age=16070400; includeSubDomains");
    h.Add("X-Content-Type-Options", "nosniff");
    h.Add("X-Frame-Options", "DENY");
    h.Add("X-Tavrin-Api-Compatibility", "max=1;min=1");
    h.Add("X-Xss-Protection", "0");
    h.Add("Vary", "Accept-Encoding");
    return reply(c);
  });
}

void BM_KeepAliveJSON(benchmark::State& state, const char* target) {
  vxsync::IoPool io(2);
  io.Start();
  web::App app;
  Routes(app);
  auto peer = bench::ServeOnLoopback(io, app.AsHandler());
  if (!peer) {
    state.SkipWithError(peer.error().Message().c_str());
    return;
  }
  auto& conn = (*peer)->conn;
  for (auto _ : state) {
    auto r = conn->Do({.target = target});
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_KeepAliveJSON, pool, "/json")->UseRealTime();
BENCHMARK_CAPTURE(BM_KeepAliveJSON, strand, "/json-inline")->UseRealTime();
BENCHMARK_CAPTURE(BM_KeepAliveJSON, strand_hardened_head, "/json-headers")->UseRealTime();

int Serve(const char* address, size_t threads) {
  web::App app;
  Routes(app);
  web::ServerOptions options;
  options.never_blocks = [&app](const web::Context& c) { return app.NeverBlocks(c); };
  return bench::ServeUntilSignal(address, threads, [&app] { return app.AsHandler(); }, std::move(options));
}

}  // namespace

int main(int argc, char** argv) { return tavrin::bench::ServeOrRunBenchmarks(argc, argv, Serve); }
