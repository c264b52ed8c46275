/*
 * Takes the server from its last start steps through serving to its end. Background tasks and
 * listeners start first, then waitForStopSignal blocks until the stop. stopGracefully drains the
 * servers, joins their serving tasks and ends the sensor links and background work; runReleases
 * then ends the web threads and closes the rest. The steps share Parts, whose servers and tasks
 * are filled in by startListeners and taken down by stopGracefully, so the stop must follow a
 * completed start.
 */
#include "cmd/vantrel-tavrind/start_serving.h"

#include <chrono>

#include "cmd/vantrel-tavrind/listeners.h"
#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "lib/vxnet/vxnet.h"
#include "monitoring/monitor.h"
#include "security/audit/middleware.h"
#include "sensordb/sensordb.h"

namespace tavrin::cmd::vantrel_tavrind {

using namespace std::chrono_literals;

void startSensorDatabaseTasks(Parts& p, ReleaseStack& releases) {
  TraceStep(48, "sensor-database background tasks");
  p.db->StartBackgroundTasks();
  // Pushed above the sensor database's own release, so the tasks have stopped before the database
  // closes.
  releases.Push("sensor-database background tasks", [db = p.db] { db->StopBackgroundTasks(); });
}

void startHealthMonitor(Parts& p, ReleaseStack& releases) {
  TraceStep(49, "health monitor start");
  if (auto st = p.monitor->Start(); !st) logctl::Errorf("Failed to start health monitor: %v", st.error());
  // Pushed whether or not Start succeeded, so Stop must also cope with a monitor that did not
  // start.
  releases.Push("health monitor", [monitor = p.monitor] { monitor->Stop(); });
}

void startListeners(Parts& p) {
  TraceStep(50, "listeners");
  const auto& cfg = p.cfg;
  // Each task is kept in p.tasks, which stopGracefully joins once the servers are shut down. The
  // callback receives the error that ended the serving.
  auto report = [&tasks = p.tasks](web::Server& s, std::function<void(const util::Error&)> ended) {
    tasks.push_back(std::make_unique<ServingTask>(s, std::move(ended)));
  };
  logctl::Infof("Starting web server at %q", cfg.BindAddress);
  if (p.web_tls) {
    logctl::Infof("TLS enabled (cert: %q; key: %q)", cfg.SSLCertificatePath, cfg.SSLKeyPath);
  } else {
    logctl::Infof("TLS disabled");
  }
  auto& server = *p.server;
  if (auto l = server.ListenTCP(cfg.BindAddress, p.web_tls); !l) Fatalf("Failed to start server: %v", l.error());
  report(server, [](const util::Error& e) {
    logctl::Infof("Shutting down tavrin-api: %v", e);
    logctl::Infof("Server is exiting");
  });
  // Both the switch and an address are needed; the switch with an empty address opens nothing. The
  // listener is added to the main server, so one Shutdown drains both.
  if (cfg.AllowInsecureWeb && !cfg.InsecureWebBindAddress.empty()) {
    logctl::Infof("Starting insecure web server at %v", cfg.InsecureWebBindAddress);
    if (auto l = server.ListenTCP(cfg.InsecureWebBindAddress); !l) {
      logctl::Infof("shutting down tavrin-api: %v", l.error());
      Fatalf("Failed to start server at bind address %v. Server is exiting", cfg.InsecureWebBindAddress);
    }
    report(server, [](const util::Error& e) {
      logctl::Infof("shutting down tavrin-api: %v", e);
      logctl::Infof("Server is exiting");
    });
  }
  if (!cfg.SocketBindAddress.empty()) {
    logctl::Infof("Starting unix socket listener at %v", cfg.SocketBindAddress);
    p.unix_app = std::make_unique<web::App>();
    // Each refusal is audited as the main listener audits its requests,
    // with the caller's peer credentials as its address.
    p.unix_app->Use(security::audit::Middleware());
    // Drops the next handler it is given, so every request on this socket ends in the refusal. It
    // is registered after the audit middleware, which therefore still sees the request.
    p.unix_app->Use([](webctx::Handler) -> webctx::Handler { return NotImplementedForUnix; });
    p.unix_server = std::make_unique<web::Server>(*p.web_io, p.unix_app->AsHandler(), ServerTimeLimits());
    auto opened = vxnet::ListenUnixSocket(cfg.SocketBindAddress, vxnet::Config{});
    // A socket that could not be opened is turned into the same result type as a failed serve, so
    // the one check below covers both.
    auto l = opened ? ServeUnixPeers(*p.unix_server, *opened) : util::Result<web::Listener>(util::Fail(opened.error()));
    if (!l) {
      logctl::Infof("shutting down tavrin-api: %v", l.error());
      Fatalf("Failed to start server at bind address %v. Server is exiting", cfg.SocketBindAddress);
    }
    report(*p.unix_server, [](const util::Error& e) {
      logctl::Infof("shutting down tavrin-api: %v", e);
      logctl::Infof("Server is exiting");
    });
  }
  if (cfg.EnablePprofEndpoint) {
    p.pprof_app = std::make_unique<web::App>();
    AddProfilingRoutes(*p.pprof_app);
    // Bound to loopback only and given no serving task, so its end is not reported. The server
    // object stays in Parts even if the listen fails, and stopGracefully shuts it down as well.
    p.pprof_server = std::make_unique<web::Server>(*p.web_io, p.pprof_app->AsHandler(), ServerTimeLimits());
    // A taken port only loses the profiling endpoints.
    if (auto l = p.pprof_server->ListenTCP("127.0.0.1:6060"); !l)
      logctl::Debugf("profiling listener not started: %v", l.error());
  }
}

void waitForStopSignal(Parts& p) {
  TraceStep(51, "waiting for a stop signal");
  // A Receive that returns without a signal is logged as signal 0.
  const auto signo = p.stop->Receive();
  logctl::Infof("Received signal %v, stopping", signo ? *signo : 0);
}

void stopGracefully(Parts& p) {
  // The web shell's server first (its requests may still call on the
  // sensors), then the sensor link's, whose websockets close once its
  // requests are done.
  TraceStep(52, "graceful stop");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // One deadline is shared by all servers rather than 10 s granted to each. If the main server
  // takes 7 s, the next gets at most 3 s; once the deadline has passed the result is 0 ms, never a
  // negative time.
  auto left = [&] {
    return std::max<std::chrono::milliseconds>(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  bool drained = p.server->Shutdown(left());
  // Shutdown stands left of the && on purpose: the other way round, one server that failed to
  // drain would keep the later ones from being shut down at all.
  if (p.unix_server) drained = p.unix_server->Shutdown(left()) && drained;
  if (p.pprof_server) drained = p.pprof_server->Shutdown(left()) && drained;
  drained = p.link_server->Shutdown(left()) && drained;
  for (auto& t : p.tasks) t->Join();
  if (!drained) Fatalf("shutdown: %v", "requests still running after 10s");
  // The sensor links end: every connection closed, the message handlers
  // still running waited for.
  p.link->Stop();
  // The background work without a release ends, joined, while every store
  // is still open.
  p.background->StopAndJoin();
}

void runReleases(Parts& p, ReleaseStack& releases) {
  TraceStep(53, "releases");
  // The I/O threads are joined before the first release, so none of them can still be running a
  // handler while the stores close.
  p.web_io->Stop();
  p.web_io->Join();
  // Runs in reverse order of pushing: the health monitor of step 49 stops before the notifier of
  // step 27, and the sensor database of step 6 closes after the parts built on it.
  releases.RunAll();
}

}  // namespace tavrin::cmd::vantrel_tavrind
