#include "cmd/vantrel-tavrind/start_webshell.h"

#include "cmd/vantrel-tavrind/listeners.h"
#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "lib/globals/process.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/generalprovider/generalprovider.h"
#include "security/providers/ldapprovider/ldapprovider.h"
#include "security/providers/radiusprovider/radiusprovider.h"
#include "security/providers/samlprovider/samlprovider.h"
#include "security/session/session.h"
#include "sensorapi/app/app.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/singlesensorpwreset/singlesensorpwreset.h"
#include "sensordb/sensordb.h"
#include "webshell/middleware.h"
#include "webshell/webshell.h"

namespace tavrin::cmd::vantrel_tavrind {

void createWebShell(Parts& p) {
  TraceStep(32, "web shell");
  const auto& cfg = p.cfg;
  auto& link = *p.link;
  security::authentication::Providers providers;
  providers.ldap = p.ldap;
  providers.radius = p.radius;
  providers.tacacs = security::providers::generalprovider::NewTacacsPlusProvider(cfg.TacacsPlus);
  webshell::Config values;
  values.SessionCache = p.sessions;
  values.UserApp = p.users;
  values.SecretService = p.db.get();
  values.SensorDB = p.db.get();
  values.ConfigMgr = &link.manager->Connected();
  values.SensorApp = p.sensor_api;
  values.RestAPI = p.rest_api;
  values.BrokerToken = cfg.ContainerSessionToken;
  values.DevelopmentMode = cfg.DevelopmentMode;
  values.Oauth2Manager = p.oauth2.get();
  // Beside one sensor, a system user's own password change also becomes
  // that sensor's account password, once the server itself has taken it.
  if (p.single) {
    namespace pwreset = sensorapi::singlesensorpwreset;
    pwreset::Services reset;
    reset.DB = p.db.get();
    reset.Connections = &link.manager->Connected();
    reset.Applier = link.manager.get();
    reset.FindHashByUserID = [users = p.users](const std::string& id) {
      return users->Repository().FindHashByUserID(id);
    };
    reset.SingleSensorMode = [] { return globals::SingleSensorMode(); };
    values.PasswordResetHook = pwreset::SystemUserPasswordResetHook(std::move(reset));
  }
  auto made = webshell::Config::New(std::move(providers), std::move(values), cfg.Auth, cfg.TacacsPlus);
  if (!made) Raise(made.error().Message());
  p.shell = *made;
  p.app = p.shell->e;
}

void addGlobalMiddleware(Parts& p) {
  TraceStep(33, "global middleware");
  webshell::ConfigCSRFRequestIDGZipMiddleware(*p.app, p.cfg);
  // One context per I/O thread: each connection is served on one thread
  // from its first byte to its last (only the web servers run here). No
  // more threads than the CPUs the process may use: on a server held to
  // two CPUs, four threads only took turns on them, adding switches and
  // latency.
  const auto& pools = p.cfg.ThreadPools;
  p.web_io = std::make_unique<vxsync::IoPool>(pools.Or(pools.WebIO, vxsync::ThreadsForCPUs(4)), "web-io",
                                              vxsync::IoLayout::kPerThread);
  p.web_io->Start();
  // The TLS handshakes of the web port and of the sensor link, apart from
  // the established connections' threads and from each other's.
  const size_t handshake_threads = pools.Or(pools.TLSHandshakes, kTLSHandshakeThreads);
  p.web_tls_io = std::make_unique<vxsync::IoPool>(handshake_threads, "web-tls");
  p.web_tls_io->Start();
  p.link_tls_io = std::make_unique<vxsync::IoPool>(handshake_threads, "link-tls");
  p.link_tls_io->Start();
}

void createWebServer(Parts& p) {
  TraceStep(34, "time limits");
  const auto& cfg = p.cfg;
  // Request bodies past 1 MiB wait for their handler in unnamed files of a
  // private directory under the data path.
  p.spool = cfg.Sensors.DataPath + "/request-bodies";
  if (auto st = config::PrivateDirectory(p.spool); !st) Raise(st.error().Message());
  auto web_options = WebServerOptions(cfg.WebReqSizeLimit, p.spool);
  // The session hand-over is refused before its body is read.
  if (cfg.ContainerMode)
    web_options.stream_body = [streamed = web_options.stream_body](const webctx::Context& c) {
      return webshell::IsSessionHandOver(c) || (streamed && streamed(c));
    };
  // Routes added as never blocking answer on the connection's I/O strand,
  // unless the request's credentials take a store read or a password check
  // (an OAuth2 access token, Basic credentials) before the session is known.
  web_options.never_blocks = [app = p.app, sessions = p.sessions,
                              login = p.shell->generalprovider](const webctx::Context& c) {
    return app->NeverBlocks(c) && sessions->ActivatesInMemory(c) && !login->ChecksBasicAuth(c);
  };
  // Routes of small bodies (the login, GraphQL's JSON) refuse a longer one
  // while it is read.
  web_options.route_body_limit = [app = p.app](const webctx::Context& c) { return app->BodyLimit(c); };
  web_options.handler_threads = cfg.ThreadPools.Or(cfg.ThreadPools.WebHandlers, web_options.handler_threads);
  BoundTLSHandshakes(web_options, cfg.TLSHandshakes, p.web_tls_io.get());
  p.server = std::make_unique<web::Server>(*p.web_io, p.app->AsHandler(), std::move(web_options));
}

namespace {

// The process-wide configuration manager's question to the local sensor,
// read at each request: none before step 16 and after the manager's release.
APIVersionFunc ConfigManagerAPIVersion() {
  auto* m = sensorapi::configuration::TheCfgMgr();
  if (!m) return {};
  return [m] { return m->GetAPIVersion(nullptr, sensorapi::configuration::SingleSensorIdentity); };
}

}  // namespace

void registerLivenessRoute(Parts& p) {
  // Outside single-sensor mode it answers from memory (its middleware
  // too), so it runs on the I/O strand; in that mode it may ask the
  // management service.
  TraceStep(35, "liveness route");
  if (p.single)
    p.app->GET("/ping", getPing(ConfigManagerAPIVersion));
  else
    p.app->AddNeverBlocking("GET", "/ping", getPing(ConfigManagerAPIVersion));
}

void startSAMLSetup(Parts& p, ReleaseStack& releases) {
  namespace samlprovider = security::providers::samlprovider;
  TraceStep(36, "SAML provider");
  const auto& cfg = p.cfg;
  samlprovider::Options o;
  o.samlConfigPath = cfg.SAMLConfig;
  o.SamlDirectoryPath = cfg.SAMLDirectoryPath;
  o.skipRoleRestriction = cfg.Auth.SkipRoleRestrictions;
  if (!cfg.Sensors.SelfHostname.empty()) o.configuredBaseURL = cfg.GetHTTPSBaseURL("");
  auto saml = std::make_shared<samlprovider::Authenticator>(std::move(o));
  p.saml = saml;
  saml->RegisterRoutes(*p.app);
  // The task may outlive this frame on an early exit: it keeps its own
  // copy of the configuration.
  auto conf = std::make_shared<const config::Config>(cfg);
  auto setup = std::make_shared<std::jthread>([saml, users = p.users, conf](std::stop_token stop) {
    auto st = saml->Initialize(
        users, [conf](const webctx::Context& c) { return conf->GetHTTPSBaseURL(c.Host()); }, stop);
    if (!st && !stop.stop_requested()) Fatalf("SAML setup failed: %v", st.error());
  });
  releases.Push("SAML set-up", [setup] {
    setup->request_stop();
    setup->join();
  });
}

void enableWebUI(Parts& p) {
  TraceStep(37, "web UI");
  util::Status st = util::Ok();
  try {
    st = webshell::EnableWebUI(*p.app);
  } catch (const std::runtime_error& e) {
    st = util::Fail(e.what());
  }
  if (!st) Raise(util::Sprintf("enabling web UI: %v", st.error().Message()));
}

}  // namespace tavrin::cmd::vantrel_tavrind
