#include "cmd/vantrel-tavrind/server.h"

#include <chrono>

#include "cmd/vantrel-tavrind/listeners.h"
#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/start_config.h"
#include "cmd/vantrel-tavrind/start_content.h"
#include "cmd/vantrel-tavrind/start_sensors.h"
#include "cmd/vantrel-tavrind/start_services.h"
#include "cmd/vantrel-tavrind/start_stores.h"
#include "cmd/vantrel-tavrind/start_webshell.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "ctx/ctx.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/vxnet/vxnet.h"
#include "monitoring/monitor.h"
#include "offlineupdates/endpoint.h"
#include "pkg/queue/nats.h"
#include "security/audit/middleware.h"
#include "security/session/session.h"
#include "sensorapi/app/app.h"
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"
#include "sensordb/sensordb.h"
#include "sensorgraph/endpoint.h"
#include "sensorgraph/private/private.h"
#include "sensorgraph/runtime.h"
#include "sensorgraph/yara_resolvers.h"
#include "serversettings/serversettings.h"
#include "webshell/middleware.h"
#include "webshell/webshell.h"

namespace tavrin::cmd::vantrel_tavrind {

void subscribeStopSignals(Parts& p) { p.stop = vxsync::SubscribeStopSignals(); }

void buildSensorLinkListener(Parts& p) {
  TraceStep(38, "sensor-link listener");
  const auto& h = p.link_cfg.HTTPOptions;
  auto l = messaging::wshttp::BuildServerNetListener(h);
  InjectFault(38, l);
  if (!l) {
    logctl::Errorf("Failed to start socket server. Verify the certificate pems are set up properly: %v", l.error());
    Raise(l.error().Message());
  }
  if (l->tls) {
    auto o = messaging::wshttp::ServerTLSOptions(h);
    logctl::Infof("Minimum TLS version for sensor messages: %s",
                  TLSVersionName(o ? o->min_version : web::TLSVersion::TLS12));
    if (auto st = configureServerSSLName(l->tls, h.CertificatePath, h.TLSServerName); !st) {
      logctl::Errorf("Failed to configure the socket server name: %v", st.error());
      Raise(st.error().Message());
    }
    p.monitor->SetWSCertPaths(h.CertificatePath, h.KeyPath);
  } else {
    logctl::Infof("web socket config is nil, not building a <ws> net listener ");
  }
  p.link_listener = std::make_unique<messaging::wshttp::ServerListener>(std::move(*l));
}

namespace {

// The sensor-link server task's start: its listener opened, its end
// reported.
void startSensorLink(web::Server& server, const messaging::Config& link_cfg, messaging::wshttp::ServerListener& l,
                     ServingTasks& tasks) {
  const auto& h = link_cfg.HTTPOptions;
  logctl::Infof("Starting socket server at %v", h.BindAddress);
  util::Result<web::Listener> listening;
  if (l.tls) {
    logctl::Infof("Socket server TLS enabled (cert: %q; key: %q)", h.CertificatePath, h.KeyPath);
    listening = server.ListenTCP(h.BindAddress, l.tls);
  } else {
    logctl::Infof("Socket server TLS disabled");
    listening = l.unix_listener ? ServeUnixPeers(server, *l.unix_listener) : server.ListenTCP(h.BindAddress);
  }
  if (!listening) {
    logctl::Infof("Shutting down the socket server: %v", listening.error());
    Fatalf("Failed to start the socket server: %v", listening.error());
  }
  tasks.push_back(std::make_unique<ServingTask>(server, [](const util::Error& e) {
    logctl::Infof("Shutting down the socket server: %v", e);
    logctl::Infof("Socket server is exiting");
  }));
}

}  // namespace

void startSensorLinkServer(Parts& p) {
  TraceStep(39, "sensor-link server");
  auto& link = *p.link;
  p.link_app = std::make_unique<web::App>();
  auto& link_app = *p.link_app;
  link.appliances->ConfigureServerHandler(link_app);
  if (link.soft_sensors) link.soft_sensors->ConfigureServerHandler(&link_app);
  offlineupdates::RegisterQvsEndpoints(link_app, *p.db, p.single);
  if (auto err = link_app.RegistrationError()) Raise(err->Message());
  p.link_server = std::make_unique<web::Server>(link.io, link_app.AsHandler(), LinkServerOptions(&link.handlers));
  startSensorLink(*p.link_server, p.link_cfg, *p.link_listener, p.tasks);
}

void releaseStartupLock(Parts& p) {
  TraceStep(40, "start-up lock release");
  auto st = p.startup_lock->Unlock();
  InjectFault(40, st);
  if (!st) Raise(util::Sprintf("Failed to release lock %s: %v", p.startup_lock->path(), st.error().Message()));
}

void addRequestContextAndBodyLimit(Parts& p) {
  TraceStep(41, "request context and body-size limit");
  p.app->Use(ctx::Middleware(p.sessions.get()));
  p.app->Use(BodySizeLimit(p.cfg.WebReqSizeLimit));
}

void registerSessionHandOver(Parts& p) {
  // The shell owns the framework instance: the route holds it by pointer.
  TraceStep(42, "container session route");
  p.app->POST("/session", [s = p.shell.get()](webctx::Context& c) { return s->AcceptSession(c); });
}

void registerRouteGroups(Parts& p) {
  TraceStep(43, "route groups");
  p.shell->SetupTavrinEndpoints();
  // The GraphQL endpoint joins "/graph" behind its session chain. Its
  // policy updates go to the job queue; a single-sensor server has none and
  // applies them through the sensor API object on the link's handlers
  // (stopped with the links, before that object goes). The private schema
  // is built beside it, so a broken text stops the start; no route serves
  // it.
  auto& link = *p.link;
  const auto& db = p.db;
  auto& registry = p.connector_runtime->registry();
  // The YARA resolvers' rebuilds hand rule sets to the sensor API object's
  // build consumer and send policy updates the same way.
  const sensorgraph::PolicyUpdates policy_updates{
      .queue = link.queue.get(), .api = p.sensor_api.get(), .background = &link.handlers};
  p.yara_root = std::make_unique<sensorgraph::YaraRoot>(sensorgraph::YaraRoot{
      .rebuild = {.db = db.get(), .api = p.sensor_api.get(), .updates = policy_updates}, .tenancy = db.get()});
  auto graph = sensorgraph::NewEndpoint({.Connectors = &registry,
                                         .InstanceStore = db.get(),
                                         .EnabledSources = db.get(),
                                         .DB = db.get(),
                                         .Tenancy = db.get(),
                                         .FileSourceProcessor = p.sensor_api.get(),
                                         .Policies = policy_updates,
                                         .Yara = p.yara_root.get()});
  if (!graph) Raise(graph.error().Message());
  sensorgraph::Handle(*p.shell->g, *graph, p.cfg.DevelopmentMode);
  auto priv = sensorgraph::privateschema::NewPrivateSchema(
      {.DB = db.get(), .Connectors = &registry, .Resolvers = p.connector_runtime.get()});
  if (!priv) Raise(priv.error().Message());
  p.private_graph = std::make_unique<sensorgraph::privateschema::PrivateSchema>(std::move(*priv));
}

void addAuditMiddleware(Parts& p) {
  TraceStep(44, "audit middleware");
  p.app->Use(security::audit::Middleware());
}

std::optional<std::string> SplitHost(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return std::nullopt;
    return std::string(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

void seedServerSettingDefaults(Parts& p) {
  TraceStep(45, "server-setting defaults");
  const auto& h = p.cfg.Messaging.HTTPOptions;
  // The fresh record's defaults are the process-wide ones.
  auto defaults = serversettings::NewPropertySet();
  defaults.SingleSensorModeEnable.SetDefault(p.single);
  defaults.ClientHasTavrinEnabled.SetDefault(h.ClientHasTavrinEnabled);
  defaults.TavrinVersion.SetDefault(p.build_version);
  if (!p.single) {
    auto host = SplitHost(h.ClientServerAddress);
    defaults.TavrinServerURL.SetDefault(host ? "https://" + *host : std::string());
  }
}

void setWebShellDebugMode(Parts& p) {
  TraceStep(46, "web shell debug mode");
  if (logctl::EchoServerAndPorts.DebugOn()) p.app->Use(webshell::DebugRequestLog());
}

void registerDevelopmentOptions(Parts& p) {
  TraceStep(47, "development OPTIONS route");
  p.app->OPTIONS("/*", OptionsNoContent);
}

void checkRouteTable(Parts& p) {
  if (auto err = p.app->RegistrationError()) Raise(err->Message());
}

using namespace std::chrono_literals;

void startSensorDatabaseTasks(Parts& p, ReleaseStack& releases) {
  TraceStep(48, "sensor-database background tasks");
  p.db->StartBackgroundTasks();
  releases.Push("sensor-database background tasks", [db = p.db] { db->StopBackgroundTasks(); });
}

void startHealthMonitor(Parts& p, ReleaseStack& releases) {
  TraceStep(49, "health monitor start");
  if (auto st = p.monitor->Start(); !st) logctl::Errorf("Failed to start health monitor: %v", st.error());
  releases.Push("health monitor", [monitor = p.monitor] { monitor->Stop(); });
}

void startListeners(Parts& p) {
  TraceStep(50, "listeners");
  const auto& cfg = p.cfg;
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
    p.unix_app->Use([](webctx::Handler) -> webctx::Handler { return NotImplementedForUnix; });
    p.unix_server = std::make_unique<web::Server>(*p.web_io, p.unix_app->AsHandler(), ServerTimeLimits());
    auto opened = vxnet::ListenUnixSocket(cfg.SocketBindAddress, vxnet::Config{});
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
    p.pprof_server = std::make_unique<web::Server>(*p.web_io, p.pprof_app->AsHandler(), ServerTimeLimits());
    // A taken port only loses the profiling endpoints.
    if (auto l = p.pprof_server->ListenTCP("127.0.0.1:6060"); !l)
      logctl::Debugf("profiling listener not started: %v", l.error());
  }
}

void waitForStopSignal(Parts& p) {
  TraceStep(51, "waiting for a stop signal");
  const auto signo = p.stop->Receive();
  logctl::Infof("Received signal %v, stopping", signo ? *signo : 0);
}

void stopGracefully(Parts& p) {
  // The web shell's server first (its requests may still call on the
  // sensors), then the sensor link's, whose websockets close once its
  // requests are done.
  TraceStep(52, "graceful stop");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    return std::max<std::chrono::milliseconds>(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  bool drained = p.server->Shutdown(left());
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
  p.web_io->Stop();
  p.web_io->Join();
  releases.RunAll();
}

void ReleaseStack::RunAll() {
  while (!stack_.empty()) {
    auto [name, release] = std::move(stack_.back());
    stack_.pop_back();
    logctl::Debugf("release: %v", name);
    release();
  }
}

// The steps in their order. Each traces itself at DEBUG ("start-up step %d:
// %s"), pushes its releases on `releases` and leaves what later steps use in
// `p`. A raised failure destroys the parts made so far, newest first, then
// runs the releases pushed so far from the top down.
void serverMain(const std::string& config_path) {
  ReleaseStack releases;
  Parts p;

  // Configuration, audit logger and start-up lock.
  logBuildRecord(p);                  // 1
  loadConfiguration(p, config_path);  // 2
  takeServerLock(p, releases);        // before any store or the audit file
  decideAuditMode(p);                 // 3
  startAuditLogger(p, releases);      // 4
  takeStartupLock(p, releases);       // 5

  // Stores, sensor messengers and sessions.
  openSensorDatabase(p, releases);              // 6
  createApplianceMessenger(p);                  // 7
  if (!p.single) createSoftSensorMessenger(p);  // 8
  openUserStore(p, releases);                   // 9
  restrictSecretFiles(p);                       // as an older run or a hand left them
  createOAuth2TokenStore(p);                    // 10
  createSessionCache(p);                        // 11
  checkFedRampMode();                           // 12
  applyAutoLogout(p);                           // 13

  // Metrics, configuration manager, job queue, sensor API object.
  createEventBus(p);                          // 14
  if (!p.single) createMetrics(p, releases);  // 15
  createConfigurationManager(p);              // 16
  if (!p.single) startJobQueue(p, releases);  // 17
  createSensorAPIObject(p, releases);         // 18

  // Settings, connectors, web TLS, rule updater, offline images, backups.
  migrateServerSettings(p);                         // 19
  setUpConnectorRuntime(p, releases);               // 20
  loadAllConnectors(p);                             // 21
  buildWebTLS(p);                                   // 22
  createUpdaterLogger(p, releases);                 // 23
  createRuleUpdater(p);                             // 24
  startContentProcessors(p);                        // 24.5
  if (!p.single) createOfflineImagesAndBackups(p);  // 25

  // What the web shell serves and logs in with.
  createHealthMonitor(p);       // 26
  createNotifier(p, releases);  // 27
  createFileManagerAPI(p);      // 28
  createLDAPProvider(p);        // 29
  createRADIUSProvider(p);      // 30
  createOAuth2Manager(p);       // 31

  // The web shell and its server.
  createWebShell(p);                        // 32
  addGlobalMiddleware(p);                   // 33
  createWebServer(p);                       // 34
  registerLivenessRoute(p);                 // 35
  startSAMLSetup(p, releases);              // 36
  if (!p.cfg.DisableWebUI) enableWebUI(p);  // 37

  // The sensor link serves; the start-up window ends.
  subscribeStopSignals(p);     // before the first port opens
  buildSensorLinkListener(p);  // 38
  startSensorLinkServer(p);    // 39
  releaseStartupLock(p);       // 40

  // Middleware and routes.
  addRequestContextAndBodyLimit(p);                          // 41
  if (p.cfg.ContainerMode) registerSessionHandOver(p);       // 42
  registerRouteGroups(p);                                    // 43
  addAuditMiddleware(p);                                     // 44
  seedServerSettingDefaults(p);                              // 45
  setWebShellDebugMode(p);                                   // 46
  if (p.cfg.DevelopmentMode) registerDevelopmentOptions(p);  // 47
  checkRouteTable(p);                                        // a refused route stops the start

  // Serving until a stop signal, then the stop.
  startSensorDatabaseTasks(p, releases);  // 48
  startHealthMonitor(p, releases);        // 49
  startListeners(p);                      // 50
  waitForStopSignal(p);                   // 51
  stopGracefully(p);                      // 52
  runReleases(p, releases);               // 53
}

}  // namespace tavrin::cmd::vantrel_tavrind
