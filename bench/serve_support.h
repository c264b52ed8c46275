// The "--serve ADDRESS" mode of the benchmark programs that load scripts
// drive with wrk: the handler served on one address until SIGINT or SIGTERM;
// and the handler served on a free loopback port with one kept-alive
// connection to it, for the in-process benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "lib/vxsync/pool.h"
#include "web/client.h"
#include "web/server.h"

namespace tavrin::bench {

// `make` runs once the signals are blocked and the I/O pool runs, so every
// thread it starts leaves the signals to the waiting one.
inline int ServeUntilSignal(const char* address, size_t threads, const std::function<webctx::Handler()>& make,
                            web::ServerOptions options = {}) {
  vxsync::BlockControlSignals();
  // As the program's web pool: no more threads than the CPUs it may use,
  // one context each. TAVRIN_BENCH_IO_LAYOUT=shared gives them one context
  // for all, for comparing the two (the tail under CPU contention).
  const char* layout = std::getenv("TAVRIN_BENCH_IO_LAYOUT");
  const bool shared = layout && std::string_view(layout) == "shared";
  vxsync::IoPool io(vxsync::ThreadsForCPUs(threads), "io",
                    shared ? vxsync::IoLayout::kShared : vxsync::IoLayout::kPerThread);
  io.Start();
  web::Server srv(io, make(), std::move(options));
  auto l = srv.ListenTCP(address);
  if (!l) {
    std::cerr << l.error().Message() << "\n";
    return 1;
  }
  std::cout << "listening " << l->Address() << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Shutdown(std::chrono::seconds(5));
  return 0;
}

// A server of the handler on a free loopback port and one kept-alive
// connection to it; the server stops with the object.
struct LoopbackPeer {
  std::unique_ptr<web::Server> server;
  std::unique_ptr<web::ClientConn> conn;
  ~LoopbackPeer() {
    if (server) server->Close();
  }
};
inline util::Result<std::unique_ptr<LoopbackPeer>> ServeOnLoopback(vxsync::IoPool& io, webctx::Handler h) {
  auto peer = std::make_unique<LoopbackPeer>();
  peer->server = std::make_unique<web::Server>(io, std::move(h));
  auto l = peer->server->ListenTCP("127.0.0.1:0");
  if (!l) return std::unexpected(l.error());
  auto conn = web::ClientConn::Dial(io, "http://" + l->Address());
  if (!conn) return std::unexpected(conn.error());
  peer->conn = std::move(*conn);
  return peer;
}

// The program's main: "--serve ADDRESS [THREADS]" serves, anything else
// runs the benchmarks.
inline int ServeOrRunBenchmarks(int argc, char** argv, int (*serve)(const char* address, size_t threads)) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2], argc >= 4 ? std::stoul(argv[3]) : 4);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tavrin::bench
