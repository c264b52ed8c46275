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

#include "serve_support.h"
#include "lib/vxsync/pool.h"
#include "web/client.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using namespace tavrin;

void Routes(web::App& app) {
  app.Use(web::RequestID());
  app.GET("/json", [](web::Context& c) { return c.JSON(200, R"({"message":"OK","status":200})"); });
}

void BM_KeepAliveJSON(benchmark::State& state) {
  vxsync::IoPool io(2);
  io.Start();
  web::App app;
  Routes(app);
  web::Server srv(io, app.AsHandler());
  auto l = srv.ListenTCP("127.0.0.1:0");
  if (!l) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }
  auto conn = web::ClientConn::Dial(io, "http://" + l->Address());
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*conn)->Do({.target = "/json"});
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetItemsProcessed(state.iterations());
  srv.Close();
}
BENCHMARK(BM_KeepAliveJSON)->UseRealTime();

int Serve(const char* address, size_t threads) {
  web::App app;
  Routes(app);
  return bench::ServeUntilSignal(address, threads, [&app] { return app.AsHandler(); });
}

}  // namespace

int main(int argc, char** argv) { return tavrin::bench::ServeOrRunBenchmarks(argc, argv, Serve); }
