#include "cmd/vantrel-tavrind/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cmd/vantrel-tavrind/listeners.h"
#include "connectors/registry/registry.h"
#include "config/config.h"
#include "ctx/ctx.h"
#include "lib/globals/process.h"
#include "lib/hostinfo/hostinfo.h"
#include "lib/logctl/logctl.h"
#include "lib/httputil/recover.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/eventbus.h"
#include "lib/vxsync/pool.h"
#include "lib/vxsync/signals.h"
#include "metrics/gatherer.h"
#include "metrics/store.h"
#include "monitoring/monitor.h"
#include "notifier/manager.h"
#include "security/audit/download.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/authentication/authentication.h"
#include "security/datastore/oauth2/manager.h"
#include "security/datastore/userdb/userdb.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "security/permission/permission.h"
#include "security/providers/generalprovider/generalprovider.h"
#include "security/providers/ldapprovider/ldapprovider.h"
#include "security/providers/radiusprovider/radiusprovider.h"
#include "security/providers/samlprovider/samlprovider.h"
#include "security/session/session.h"
#include "sensorapi/app/app.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/limits.h"
#include "sensordb/sensordb.h"
#include "serversettings/serversettings.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::cmd::vantrel_tavrind {

using namespace std::chrono_literals;

void ReleaseStack::RunAll() {
  while (!stack_.empty()) {
    auto [name, release] = std::move(stack_.back());
    stack_.pop_back();
    logctl::Debugf("release: %v", name);
    release();
  }
}

namespace {

// A line at fatal level: written, then the process ends with status 1 and
// nothing is released.
template <class... A>
[[noreturn]] void Fatalf(logctl::FormatAt f, const A&... a) {
  logctl::Errorf(f, a...);
  std::fflush(nullptr);
  ::_exit(1);
}

[[noreturn]] void Raise(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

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

void checkFedRampSettings() {
  if (!serversettings::Get()->FedRAMPModeEnable.Value()) return;
  logctl::Infof("FedRAMP mode is enabled");
  globals::SetFedRAMPMode(true);
  serversettings::SetFedRampSettings(true);
}

void serverMain(const std::string& config_path) {
  ReleaseStack releases;

  // 1. Build record.
  auto build = hostinfo::BuildInfo();
  logctl::Infof("Tavrin Manager version %s hash %v UI hash %v Updater rev %v", build.AsString("Build"),
                build.AsString("Revision"), build.AsString("UI Revision"), build.AsString("Updater Revision"));

  // 2. Configuration.
  config::Config cfg;
  if (auto st = cfg.Initialize(config_path); !st) Raise(st.error().Message());

  // One server per data directory, for its whole life, decided before any
  // store or the audit file is touched.
  if (auto st = config::PrivateDirectory(cfg.DataPath); !st) Fatalf("data path: %v", st.error());
  auto server_lock = config::TakeServerLock(cfg.DataPath);
  if (!server_lock) Fatalf("%v", server_lock.error());
  releases.Push("server lock",
                [lock = std::make_shared<config::FileLock>(std::move(*server_lock))] { (void)lock->Unlock(); });

  // 3. Audit mode.
  const bool single = cfg.SingleSensorMode();
  cfg.Audit.SingleSensorEnabled = single;

  // 4. Audit logger.
  {
    auto logger = security::audit::Logger::NewLogger(cfg.Audit);
    if (!logger) Raise(logger.error().Message());
    security::audit::SetSharedAuditLogger(*logger);
    security::audit::Start(!single);
    releases.Push("audit logger", [single] { security::audit::Stop(!single); });
  }

  // 5. Start-up lock.
  auto lock = std::make_shared<config::FileLock>(config::GetLock(cfg));
  releases.Push("start-up lock", [lock] { (void)lock->Unlock(); });

  // 6. Sensor database.
  std::shared_ptr<sensordb::SensorDB> db;
  {
    domain::LocalFileStoreConfig local;
    local.DataPath = cfg.Sensors.DataPath;
    local.DatabasePath = cfg.Sensors.DatabasePath;
    local.SecretsPath = cfg.Sensors.SecretsPath;
    local.BundlesPath = cfg.Sensors.BundleDirectoryPath;
    local.FileContentPath = cfg.Sensors.FileContentPath;
    local.SuricataModifierFilesPath = cfg.Sensors.BaseSuricataConfigFileDir;
    local.SuricataSourcesPath = cfg.Sensors.BaseSuricataSourceDir;
    local.ConnectorsPath = cfg.Sensors.Connectors.Path;
    local.Notifications = cfg.Notifications;
    sensordb::OpenOptions open_options;
    // Stored keys under old names are renamed before anything reads them,
    // then the policies and exceptions are brought in line with this build's
    // metadata (the store's own policy fix-ups).
    open_options.policy_fixups = std::make_shared<sensordb::NameChangeFixups>();
    // Every sensor's intended configuration comes from the store's own
    // policies and carries the server's "sensor" settings as they are when
    // it is computed.
    open_options.sensor_config = sensordb::NewStoreConfigSide();
    open_options.sensor_settings = [] {
      return serversettings::GetProperties(serversettings::SensorSettingsFilter.Name());
    };
    auto opened = sensordb::OpenDatabase(local, std::move(open_options));
    if (!opened) Raise(opened.error().Message());
    db = std::move(*opened);
    db->SetSingleSensorMode(single);
    releases.Push("sensor database", [db] { db->Close(); });
  }

  // 9. User store: PostgreSQL when configured, else the SQLite file. The
  // sensor database does not serve the user store's group operations yet,
  // so none is handed over.
  namespace userdb = security::datastore::userdb;
  std::shared_ptr<userdb::UserRepository> users;
  {
    userdb::RepositoryOptions o;
    o.single_sensor_mode = single;
    auto store = cfg.Postgres ? userdb::NewRepositoryPostgres(nullptr, cfg.Auth.SkipRoleRestrictions, *cfg.Postgres, o)
                              : userdb::NewRepository(cfg.AdminPath, nullptr, cfg.Auth.SkipRoleRestrictions, o);
    if (!store) Raise(store.error().Message());
    users = std::make_shared<userdb::UserRepository>(std::move(*store));
    releases.Push("user store", [users] { users->Repository().Close(); });
  }

  // Files that hold secrets, as an older run or a hand may have left them.
  for (const auto& f :
       {cfg.AdminPath, cfg.Sensors.DatabasePath, cfg.Sensors.SecretsPath, cfg.Audit.DirectoryPath + "/audit_log.json"})
    if (auto st = config::PrivateFile(f); !st) logctl::Warnf("cannot restrict %v: %v", f, st.error());

  // 10. OAuth2 token store, in memory only: every grant ends with the
  // process.
  auto oauth2_tokens = std::make_shared<security::datastore::oauth2::TokenStore>();

  // 11. Session cache; bearer tokens of OAuth2 clients resolve through the
  // token store.
  std::shared_ptr<security::session::Cache> sessions;
  {
    auto cache = security::session::Cache::newCache(std::chrono::milliseconds(cfg.Sessions.SessionTimeout),
                                                    std::chrono::milliseconds(cfg.Sessions.InactivityTimeout),
                                                    oauth2_tokens);
    if (!cache) Raise(cache.error().Message());
    sessions = *cache;
  }

  // 12. FedRAMP mode.
  checkFedRampSettings();

  // 13. Auto-logout: the inactivity expiry from the settings.
  if (auto st = sessions->ApplyAutoLogoutSettings(true); !st) Raise(st.error().Message());

  // 14. Event bus.
  auto bus = vxsync::NewMultiSubsEventBus();

  // 15. Metrics: the gatherer over the store's groups, and outside
  // single-sensor mode the time-series store with its raw and aggregate
  // savers, each signalling its own bus after a save that wrote points.
  std::shared_ptr<metrics::Gatherer> gatherer;
  std::shared_ptr<metrics::DiskStore> tsdb;
  auto raw_saved = vxsync::NewMultiSubsEventBus();
  auto aggregate_saved = vxsync::NewMultiSubsEventBus();
  {
    auto g = metrics::NewGatherer(db.get(), cfg.MetricsConfig);
    if (!g) Raise(util::Sprintf("Failed to create metrics gatherer: %v", g.error().Message()));
    gatherer = std::move(*g);
    if (!single && !cfg.MetricsConfig.RawMetricsSavingDisabled) {
      auto store = metrics::NewStore(gatherer->Registry(), cfg.MetricsConfig);
      if (!store) Raise(util::Sprintf("Failed to create metrics store: %v", store.error().Message()));
      tsdb = std::move(*store);
      tsdb->SetRawSubsEventBus(raw_saved.get());
      tsdb->SetAggregateSubsEventBus(aggregate_saved.get());
      tsdb->StartRaw();
      tsdb->StartAggregate();
      releases.Push("metrics store", [tsdb] {
        if (auto st = tsdb->Close(); !st) logctl::Errorf("closing metrics store: %v", st.error());
      });
    }
    releases.Push("metrics gatherer", [gatherer]() mutable { gatherer.reset(); });
  }

  // 16. Configuration manager, first part: the Zeek bundle store over the
  // sensor database and its bundle directory (temporary files of an
  // interrupted upload removed, foreign files reported), and the metric
  // limits checked and completed. The manager itself comes with its cycle.
  std::shared_ptr<sensorapi::brobundle::Manager> bundles;
  {
    auto store = sensorapi::brobundle::Manager::New(db.get(), cfg.Sensors.BundleDirectoryPath);
    if (!store) Raise(util::Sprintf("Failed to initialize bundle manager: %v", store.error().Message()));
    bundles = std::move(*store);
  }
  sensorapi::configuration::HealthSettings health{cfg.Sensors.MetricLimits, cfg.Sensors.SuppressServiceAlarms};
  if (auto st = sensorapi::configuration::validate(health); !st) Raise(st.error().Message());

  // 18. The sensor API object. The configuration manager comes later; until
  // then no settings hook re-applies configuration.
  auto audit_viewer = std::make_shared<security::audit::Endpoints>(cfg.Audit);
  std::shared_ptr<sensorapi::app::SensorAPI> sensor_api;
  {
    sensorapi::app::Services sv;
    sv.Config = &cfg.Sensors;
    sv.DB = db.get();
    sv.SecretService = db.get();
    sv.TSDB = tsdb.get();
    sv.MetricsGatherer = gatherer.get();
    sv.AuditViewer = audit_viewer.get();
    sv.SingleSensorMode = single;
    sv.Info.VantrelCloudEnv = cfg.VantrelCloudEnv;
    sv.Info.SuricataRulesMgmtEnable = cfg.SuricataRulesMgmtEnable;
    sv.Info.SuricataVLANEnable = cfg.SuricataVLANEnable;
    if (!cfg.SSLKeyPath.empty()) sv.Info.CertificatePath = cfg.SSLCertificatePath;
    auto a = sensorapi::app::SensorAPI::New(std::move(sv));
    if (!a) Raise(a.error().Message());
    sensor_api = *a;
  }

  // 19. Server settings.
  if (auto st = users->Repository().MigrateServerSettings(); !st)
    Raise(util::Sprintf("Failed to perform ServerSettings migration: %v", st.error().Message()));

  // 22. Web TLS.
  std::shared_ptr<web::TLSContext> web_tls;
  if (!cfg.SSLKeyPath.empty()) {
    web::TLSServerOptions o;
    o.cert_file = cfg.SSLCertificatePath;
    o.key_file = cfg.SSLKeyPath;
    auto tls = web::NewServerTLS(o);
    if (!tls)
      Fatalf("Failed to construct web server TLS config (cert: %v, key: %v): %v", cfg.SSLCertificatePath,
             cfg.SSLKeyPath, tls.error());
    web_tls = *tls;
  }

  // 26. Health monitor: notifications stored in the sensor database,
  // the fill level of the data path's file system.
  auto monitor = std::make_shared<monitoring::Monitor>(domain::MonitorConfig{db.get(), cfg.Sensors.DataPath});
  if (!cfg.SSLKeyPath.empty()) monitor->SetWebCertPaths(cfg.SSLCertificatePath, cfg.SSLKeyPath);

  // 27. Notifier, then the sensor database's delivery service.
  auto notifications = std::make_shared<notifier::Manager>(notifier::SettingsLoaders(serversettings::Global()));
  notifications->Start();
  releases.Push("notifier", [db, notifications] {
    db->SetNotifier(nullptr);
    notifications->Shutdown(5s);
  });
  db->SetNotifier(notifications);

  namespace providers = security::providers;

  // 29. LDAP provider from the INI file that "auth" names. A file that
  // cannot be used leaves the server without LDAP logins; a failed
  // connection test is logged and the provider stays (the settings are read
  // again at every login).
  // A provider's file that is absent while the provider is off is no fault.
  auto absent_while_off = [](const std::string& path, bool enabled) {
    return !enabled && !path.empty() && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
  };
  std::shared_ptr<providers::ldapprovider::Authenticator> ldap;
  if (absent_while_off(cfg.Auth.Plugins.LDAP.ConfigFilePath, serversettings::Get()->LdapEnable.Value())) {
    logctl::Infof("LDAP not configured: %s is absent", cfg.Auth.Plugins.LDAP.ConfigFilePath);
  } else {
    auto l = providers::ldapprovider::Authenticator::New(cfg.Auth.Plugins.LDAP.ConfigFilePath,
                                                         cfg.Auth.SkipRoleRestrictions);
    if (!l) {
      logctl::Errorf("creating ldapprovider: %s", l.error().Message());
    } else {
      ldap = *l;
      if (auto st = ldap->Initialize(users, db.get()); !st)
        logctl::Errorf("LDAP setup failed: %s", st.error().Message());
    }
  }

  // 30. RADIUS provider from "radius-config". A file that does not enable
  // it is only noted; any other failure is an error. Either way the server
  // runs on without RADIUS logins.
  std::shared_ptr<providers::radiusprovider::Authenticator> radius;
  if (absent_while_off(cfg.RadiusConfig, serversettings::Get()->RadiusEnable.Value())) {
    logctl::Infof("RADIUS not configured: %s is absent", cfg.RadiusConfig);
  } else {
    auto r = providers::radiusprovider::Authenticator::New(cfg.RadiusConfig, users);
    if (r) {
      radius = *r;
    } else if (r.error().Is(providers::radiusprovider::ErrNotEnabled)) {
      logctl::Infof("creating Radius provider: %v", r.error());
    } else {
      logctl::Errorf("creating Radius provider: %v", r.error());
    }
  }

  // 31. OAuth2 manager: the "oauth2" lifetimes, the token store, and the
  // clients of the user store with their secrets in the sensor database.
  std::shared_ptr<security::datastore::oauth2::Manager> oauth2;
  {
    auto m = security::datastore::oauth2::SetupOauth2Manager(users.get(), db.get(), oauth2_tokens, cfg.Oauth2);
    if (!m) Raise(m.error().Message());
    oauth2 = *m;
  }

  // 32. The web shell: the framework instance and the login service with
  // the LDAP and RADIUS providers and the TACACS+ provider of the
  // "tacacs-plus" block; the shell's other parts are not built yet.
  // The SAML provider outlives the framework instance whose routes call it.
  std::shared_ptr<security::providers::samlprovider::Authenticator> saml;
  auto app = std::make_shared<web::App>();
  // 33. A handler that throws never takes the process down.
  app->Use(httputil::DefaultRecoverConfig.Middleware());
  std::shared_ptr<security::authentication::Authenticator> login;
  {
    security::authentication::Providers p;
    p.ldap = ldap;
    p.radius = radius;
    p.tacacs = providers::generalprovider::NewTacacsPlusProvider(cfg.TacacsPlus);
    auto a = security::authentication::Authenticator::New(p, users, sessions, nullptr, cfg.Auth, cfg.TacacsPlus);
    if (!a) Raise(a.error().Message());
    login = *a;
  }
  // The web shell's user-management object. No sensor link is served yet,
  // so no sensor counts as connected when an organisation is deleted.
  std::shared_ptr<security::datastore::usermgmt::UserMgmt> user_mgmt;
  {
    security::datastore::usermgmt::Services sv;
    sv.SessionCache = sessions.get();
    sv.DB = users.get();
    sv.SecretService = db.get();
    sv.SensorDB = db.get();
    sv.GeneralProvider = login.get();
    sv.TokenManager = oauth2.get();
    auto m = security::datastore::usermgmt::UserMgmt::New(sv);
    if (!m) Raise(m.error().Message());
    user_mgmt = *m;
  }
  vxsync::IoPool io(4, "web-io");
  io.Start();

  // 34. The web shell's server with its time limits; it carries the main
  // listener (TLS or not) and the plain-HTTP one.
  // Request bodies past 1 MiB wait for their handler in unnamed files of a
  // private directory under the data path.
  const std::string spool = cfg.Sensors.DataPath + "/request-bodies";
  if (auto st = config::PrivateDirectory(spool); !st) Raise(st.error().Message());
  web::Server server(io, app->AsHandler(), WebServerOptions(cfg.WebReqSizeLimit, spool));

  // 35. Liveness route; no configuration manager exists yet.
  app->GET("/ping", getPing(nullptr));

  // 36. SAML set-up in the background while the server already serves: its
  // routes are in the table from the start and answer once set-up reaches
  // them; a failed set-up ends the process.
  {
    security::providers::samlprovider::Options o;
    o.samlConfigPath = cfg.SAMLConfig;
    o.SamlDirectoryPath = cfg.SAMLDirectoryPath;
    o.skipRoleRestriction = cfg.Auth.SkipRoleRestrictions;
    if (!cfg.Sensors.SelfHostname.empty()) o.configuredBaseURL = cfg.GetHTTPSBaseURL("");
    saml = std::make_shared<security::providers::samlprovider::Authenticator>(std::move(o));
    saml->RegisterRoutes(*app);
    // The task may outlive this frame on an early exit: it keeps its own
    // copy of the configuration.
    auto conf = std::make_shared<const config::Config>(cfg);
    auto setup = std::make_shared<std::jthread>([saml, users, conf](std::stop_token stop) {
      auto st = saml->Initialize(
          users, [conf](const webctx::Context& c) { return conf->GetHTTPSBaseURL(c.Host()); }, stop);
      if (!st && !stop.stop_requested()) Fatalf("SAML setup failed: %v", st.error());
    });
    releases.Push("SAML set-up", [setup] {
      setup->request_stop();
      setup->join();
    });
  }

  // 40. The start-up window ends: shell commands may run again.
  if (auto st = lock->Unlock(); !st)
    Raise(util::Sprintf("Failed to release lock %s: %v", lock->path(), st.error().Message()));

  // 41. Request context, then the body-size limit (uploads exempt).
  app->Use(ctx::Middleware(sessions.get()));
  app->Use(BodySizeLimit(cfg.WebReqSizeLimit));

  // The web shell's public login routes and the API group with its session
  // chain and the login service's routes.
  app->GET("/tavrin/v1/settings/public", [login](webctx::Context& c) { return login->GetPublicSettings(c); });
  // The OAuth2 token route needs no session: the client authenticates
  // itself.
  app->POST("/tavrin/v1/oauth2/token", user_mgmt->HandlerFor("createOauth2Token"));
  login->SetupLoginEndpoint(*app);
  {
    auto& api = app->NewGroup("/tavrin/v1");
    api.Use(security::authentication::EnsureAuthorizationHeader());
    api.Use(sessions->ActivateSessionFromCache());
    api.Use(login->ActivateSessionFromBasicAuth());
    api.Use(security::permission::RequireAndValidateRequest());
    login->Setup2FAEndpoint(api);
    // The endpoint description comes with the REST API core; until then
    // OPTIONS on the logout route answers with no description.
    login->LogoutOptionsQuery = OptionsNoContent;
    login->SetupLogoutEndpoint(api);
    login->SetupAuthConfigEndpoints(api);
    // 43. The REST API's route table.
    sensor_api->AddHandlers(*app, api);
    // The user-management routes.
    user_mgmt->SetupEndpoints(api);
  }

  // 44. Audit middleware, last.
  app->Use(security::audit::Middleware());

  // 45. Server-setting defaults.
  {
    auto defaults = serversettings::NewPropertySet();
    defaults.SingleSensorModeEnable.SetDefault(single);
    defaults.ClientHasTavrinEnabled.SetDefault(cfg.Messaging.HTTPOptions.ClientHasTavrinEnabled);
    defaults.TavrinVersion.SetDefault(build.AsString("Build"));
    if (!single) {
      auto host = SplitHost(cfg.Messaging.HTTPOptions.ClientServerAddress);
      defaults.TavrinServerURL.SetDefault(host ? "https://" + *host : std::string());
    }
  }

  // 47. Development mode answers OPTIONS anywhere.
  if (cfg.DevelopmentMode) app->OPTIONS("/*", OptionsNoContent);

  if (auto err = app->RegistrationError()) Raise(err->Message());

  // 48. The connectors' own texts, checked before anything is served.
  if (auto st = connectors::registry::RegisterAll(); !st) Fatalf("%v", st.error());

  // 49. Health monitor.
  if (auto st = monitor->Start(); !st) logctl::Errorf("Failed to start health monitor: %v", st.error());
  releases.Push("health monitor", [monitor] { monitor->Stop(); });

  // Subscribed before the first port opens: once a client can reach the
  // server, a stop signal is an orderly stop.
  auto stop = vxsync::SubscribeStopSignals();

  // 50. Listeners, each a task that reports the end of its serving.
  std::vector<std::thread> tasks;
  auto report = [&tasks](web::Server& s, std::function<void(const util::Error&)> ended) {
    tasks.emplace_back([&s, ended = std::move(ended)] { ended(s.Wait()); });
  };
  logctl::Infof("Starting web server at %q", cfg.BindAddress);
  if (web_tls) {
    logctl::Infof("TLS enabled (cert: %q; key: %q)", cfg.SSLCertificatePath, cfg.SSLKeyPath);
  } else {
    logctl::Infof("TLS disabled");
  }
  if (auto l = server.ListenTCP(cfg.BindAddress, web_tls); !l) Fatalf("Failed to start server: %v", l.error());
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
  std::unique_ptr<web::App> unix_app;
  std::unique_ptr<web::Server> unix_server;
  if (!cfg.SocketBindAddress.empty()) {
    logctl::Infof("Starting unix socket listener at %v", cfg.SocketBindAddress);
    unix_app = std::make_unique<web::App>();
    unix_app->Use([](webctx::Handler) -> webctx::Handler { return NotImplementedForUnix; });
    unix_server = std::make_unique<web::Server>(io, unix_app->AsHandler(), ServerTimeLimits());
    if (auto l = unix_server->ListenUnix(cfg.SocketBindAddress); !l) {
      logctl::Infof("shutting down tavrin-api: %v", l.error());
      Fatalf("Failed to start server at bind address %v. Server is exiting", cfg.SocketBindAddress);
    }
    report(*unix_server, [](const util::Error& e) {
      logctl::Infof("shutting down tavrin-api: %v", e);
      logctl::Infof("Server is exiting");
    });
  }
  std::unique_ptr<web::App> pprof_app;
  std::unique_ptr<web::Server> pprof_server;
  if (cfg.EnablePprofEndpoint) {
    pprof_app = std::make_unique<web::App>();
    AddProfilingRoutes(*pprof_app);
    pprof_server = std::make_unique<web::Server>(io, pprof_app->AsHandler(), ServerTimeLimits());
    // A taken port only loses the profiling endpoints.
    if (auto l = pprof_server->ListenTCP("127.0.0.1:6060"); !l)
      logctl::Debugf("profiling listener not started: %v", l.error());
  }

  // 51. Wait for SIGINT or SIGTERM.
  const auto signo = stop->Receive();
  logctl::Infof("Received signal %v, stopping", signo ? *signo : 0);

  // 52. Drain every server within 10 s before anything is released, so no
  // request runs on against closed stores.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    return std::max<std::chrono::milliseconds>(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  bool drained = server.Shutdown(left());
  if (unix_server) drained = unix_server->Shutdown(left()) && drained;
  if (pprof_server) drained = pprof_server->Shutdown(left()) && drained;
  for (auto& t : tasks) t.join();
  if (!drained) Fatalf("shutdown: %v", "requests still running after 10s");

  // 53. Releases from the top down.
  io.Stop();
  io.Join();
  releases.RunAll();
}

}  // namespace tavrin::cmd::vantrel_tavrind
