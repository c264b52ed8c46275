#include "cmd/vantrel-tavrind/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "backupmgr/backupmgr.h"
#include "backupmgr/imp/manager.h"
#include "cmd/vantrel-tavrind/listeners.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "connectors/registry/registry.h"
#include "connectors/ui/models/http.h"
#include "config/config.h"
#include "ctx/ctx.h"
#include "lib/httpforwarder/forwarder.h"
#include "lib/globals/process.h"
#include "lib/hostinfo/hostinfo.h"
#include "lib/logctl/logctl.h"
#include "lib/httputil/recover.h"
#include "lib/httputil/storagefull.h"
#include "lib/logctl/logger.h"
#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/eventbus.h"
#include "lib/vxsync/pool.h"
#include "lib/vxsync/signals.h"
#include "metrics/gatherer.h"
#include "metrics/store.h"
#include "monitoring/monitor.h"
#include "docs/docs.h"
#include "cmd/vantrel-tavrind/apidoc.h"
#include "notifier/manager.h"
#include "offlineupdates/endpoint.h"
#include "offlineupdates/imagemgr.h"
#include "offlineupdates/imp/mgr.h"
#include "notifier/slack.h"
#include "rest/rest.h"
#include "security/audit/download.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/authentication/authentication.h"
#include "security/datastore/oauth2/manager.h"
#include "security/datastore/userdb/userdb.h"
#include "security/permission/permission.h"
#include "security/providers/generalprovider/generalprovider.h"
#include "security/providers/ldapprovider/ldapprovider.h"
#include "security/providers/radiusprovider/radiusprovider.h"
#include "security/providers/samlprovider/samlprovider.h"
#include "security/session/session.h"
#include "sensorapi/app/app.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/limits.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"
#include "sensorapi/singlesensorpwreset/singlesensorpwreset.h"
#include "sensorapi/upgrademanager/facade.h"
#include "sensorapi/upgrademanager/schedule.h"
#include "sensorgraph/endpoint.h"
#include "sensorgraph/private/private.h"
#include "sensorgraph/runtime.h"
#include "sensorgraph/yara_resolvers.h"
#include "sensordb/sensordb.h"
#include "pkg/queue/nats.h"
#include "serversettings/serversettings.h"
#include "updater/context/context.h"
#include "updater/manager.h"
#include "updater/sourcemanager.h"
#include "web/router.h"
#include "web/server.h"
#include "webshell/middleware.h"
#include "webshell/webshell.h"

namespace tavrin::cmd::vantrel_tavrind {

using namespace std::chrono_literals;
namespace userdb = security::datastore::userdb;
namespace sensorsoft = sensorapi::configuration::sensordriver::softsensor;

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

// The process-wide configuration manager's question to the local sensor,
// read at each request: none before step 16 and after the manager's release.
APIVersionFunc ConfigManagerAPIVersion() {
  auto* m = sensorapi::configuration::TheCfgMgr();
  if (!m) return {};
  return [m] { return m->GetAPIVersion(nullptr, sensorapi::configuration::SingleSensorIdentity); };
}

// Where requests write: the data path, the request bodies, the stores, the
// audit file and the temporary files of uploads.
httputil::StorageCheck WrittenDirectories(const config::Config& cfg, const std::string& spool) {
  const char* tmp = std::getenv("TMPDIR");
  httputil::StorageCheck check;
  check.dirs = {cfg.Sensors.DataPath,
                spool,
                std::filesystem::path(cfg.AdminPath).parent_path().string(),
                std::filesystem::path(cfg.Sensors.DatabasePath).parent_path().string(),
                cfg.Audit.DirectoryPath,
                tmp && *tmp ? tmp : "/tmp"};
  return check;
}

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

namespace {

// Background work that has no release of its own: one stop token ends it
// all, and each part is joined, newest first, before the first release
// runs, so none of it writes into a store already closed.
class BackgroundWork {
 public:
  ~BackgroundWork() { StopAndJoin(); }
  std::stop_token Token() const { return stop_.get_token(); }
  void Add(std::string name, std::function<void()> join) { joins_.emplace_back(std::move(name), std::move(join)); }
  void StopAndJoin() {
    stop_.request_stop();
    while (!joins_.empty()) {
      auto [name, join] = std::move(joins_.back());
      joins_.pop_back();
      logctl::Debugf("stopping: %v", name);
      join();
    }
  }

 private:
  std::stop_source stop_;
  std::vector<std::pair<std::string, std::function<void()>>> joins_;
};

// A listener's task: it reports the end of its server's serving. Leaving
// early closes the server first, so the task ends before the server goes.
class ServingTask {
 public:
  ServingTask(web::Server& s, std::function<void(const util::Error&)> ended)
      : server_(s), thread_([&s, ended = std::move(ended)] { ended(s.Wait()); }) {}
  ~ServingTask() {
    if (!thread_.joinable()) return;
    server_.Close();
    thread_.join();
  }
  void Join() { thread_.join(); }

 private:
  web::Server& server_;
  std::thread thread_;
};
using ServingTasks = std::vector<std::unique_ptr<ServingTask>>;

// Both sensor links: their connections on I/O threads of their own and
// their messages on handlers of their own, so that a storm of sensors never
// takes the operators' threads. Ending them closes every connection and
// stops both pools before the messengers go: a connection's last callback
// then never meets a messenger already destroyed.
struct SensorLinks {
  vxsync::IoPool io;
  vxsync::BlockingPool handlers;
  std::unique_ptr<messaging::imp::AppMessenger> appliances;
  std::unique_ptr<sensorsoft::SoftMessenger> soft_sensors;
  // The sensor proxy's request forwarder, which the manager forwards
  // through: it outlives the manager.
  std::unique_ptr<httpforwarder::Server> forwarder;
  // The connected sensors' manager: it stops after the messengers (no
  // connect reaches it any more) and before the pools its timers and
  // handlers use, so no poll writes into a store being closed.
  std::unique_ptr<sensorapi::configuration::Manager> manager;

  // The job queue that applies through the manager: closed (again) before
  // the manager goes, also when a failed start unwinds past its release.
  std::shared_ptr<pkg::queue::NatsClient> queue;
  // The upgrade facade, which reaches the manager: stopped (again) before
  // the manager goes, also when a failed start unwinds past its release.
  std::shared_ptr<sensorapi::upgrademanager::Manager> upgrades;

  SensorLinks() : SensorLinks(messaging::wshttp::ServerLinkThreads()) {}
  explicit SensorLinks(const messaging::wshttp::LinkThreads& threads)
      : io{threads.io, "link-io"}, handlers{threads.handlers, threads.handler_queue, "link-handlers"} {
    io.Start();
  }
  ~SensorLinks() {
    Stop();
    if (upgrades) upgrades->Stop();
    if (queue) queue->Close();
  }
  void Stop() {
    if (soft_sensors) soft_sensors->Stop();
    if (appliances) appliances->Stop();
    if (manager) manager->Stop();
    handlers.Stop();
    io.Stop();
    io.Join();
    soft_sensors.reset();
    appliances.reset();
    // The stopped manager itself stays until the links go: the job queue,
    // released later, may still hand it a job.
  }
};

// 7. The appliance link: key-permission check on.
std::unique_ptr<messaging::imp::AppMessenger> applianceMessenger(const config::Config& cfg, SensorLinks& link) {
  auto m = messaging::imp::NewMessenger(cfg.Messaging, false, link.io, link.handlers);
  InjectFault(7, m);
  if (!m) {
    logctl::Errorf("Error creating message client: %v", m.error());
    Raise("Error creating message client");
  }
  return std::move(*m);
}

// 8. The software-sensor link, from the settings the appliance messenger
// completed. Its password is handed over, never logged.
std::unique_ptr<sensorsoft::SoftMessenger> softSensorMessenger(const messaging::Config& link_cfg,
                                                               sensordb::SensorDB* db, SensorLinks& link) {
  std::string path = link_cfg.HTTPOptions.SoftSensorURLPath;
  if (path.empty()) path = std::string(messaging::wshttp::kDefaultSoftSensorURLPath);
  auto m = sensorsoft::NewMessenger(path, sensorsoft::SoftMessenger::APIPassword(link_cfg), link_cfg.ReplyTimeout,
                                    link_cfg.ConcurrentConnRequests, db, link.handlers);
  InjectFault(8, m);
  if (!m) {
    logctl::Errorf("error creating soft sensor manager: %v", m.error());
    Raise("error creating soft sensor manager");
  }
  return std::move(*m);
}

// 18. The fault switch's schedule manager: its start fails, so that the
// upgrade facade's failed start runs through its own steps.
class faultedSchedules final : public sensorapi::upgrademanager::ScheduleManager {
 public:
  explicit faultedSchedules(util::Error fault) : fault_(std::move(fault)) {}
  util::Status Start() override { return util::Fail(fault_); }
  void Stop() override {}
  util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> GetStatusByPolicy(
      const std::vector<domain::WindowResultStatus>&) override {
    return util::Fail(fault_);
  }
  util::Result<domain::UpgradeScheduleWindowStatusResult> GetStatusByPolicyID(int64_t) override {
    return util::Fail(fault_);
  }
  util::Status RetryFailedScheduleUpdates(int64_t) override { return util::Fail(fault_); }
  util::Status ScheduleChangeNotify(int64_t) override { return util::Fail(fault_); }

 private:
  util::Error fault_;
};

// 9. The user store: PostgreSQL when configured, else the SQLite file;
// the sensor database serves its group and tenancy questions.
std::shared_ptr<userdb::UserRepository> userStore(const config::Config& cfg, sensordb::SensorDB* db, bool single) {
  userdb::RepositoryOptions o;
  o.single_sensor_mode = single;
  auto store = cfg.Postgres ? userdb::NewRepositoryPostgres(db, cfg.Auth.SkipRoleRestrictions, *cfg.Postgres, o)
                            : userdb::NewRepository(cfg.AdminPath, db, cfg.Auth.SkipRoleRestrictions, o);
  InjectFault(9, store);
  if (!store) Raise(store.error().Message());
  return std::make_shared<userdb::UserRepository>(std::move(*store));
}

// 24.1-24.4. The Suricata rule updater over emptied directories, its
// downloads through a disk cache. Its context ends with the background
// work's stop token.
updater::UpdateManager* ruleUpdater(const config::Config& cfg, const updater::logger::Logger& log,
                                                    BackgroundWork& background) {
  namespace ul = updater::logger;
  const auto& s = cfg.Sensors;
  log.Info("creating update manager", ul::String("cache", s.SourceManagerCacheDir),
           ul::String("database", s.UpdateManagerDatabaseDSN),
           ul::Duration("interval", s.SuricataUpdateInterval.value()), ul::String("output", s.UpdateManagerOutputDir),
           ul::String("work", s.UpdateManagerWorkDir), ul::Int("workers", s.UpdateManagerWorkers));
  const std::pair<const std::string*, const char*> dirs[] = {
      {&s.SourceManagerCacheDir, "removing source manager cache directory"},
      {&s.UpdateManagerOutputDir, "removing update manager output directory"},
      {&s.UpdateManagerWorkDir, "removing update manager work directory"},
  };
  for (const auto& [dir, what] : dirs) {
    auto st = RemoveUpdaterDirectory(*dir, cfg.DataPath);
    if (st) continue;
    if (st.error().Is(ErrRefusedRemoval)) {
      logctl::Errorf("%s: %v", what, st.error());
      Raise(st.error().Message());
    }
    log.Info(ul::Msg(what), ul::Err(st.error()));
  }
  auto client = updater::DiskCacheClient(nullptr, s.SourceManagerCacheDir, true, log);
  InjectFault(24, client);
  if (!client) Raise(client.error().Message());
  auto source = updater::SourceManagerer({std::move(*client)});
  if (!source) Raise(source.error().Message());
  auto [ctx, cancel] = updater::context::WithCancel(updater::Context());
  auto m = updater::NewUpdateManager(ctx, {std::move(*source), updater::LoggerUM(log), updater::MemoryPolicyStorer(),
                                           updater::OutputDir(s.UpdateManagerOutputDir),
                                           updater::WorkDir(s.UpdateManagerWorkDir)});
  if (!m) Raise(m.error().Message());
  std::shared_ptr<updater::UpdateManager> manager = std::move(*m);
  auto on_stop = std::make_shared<std::stop_callback<std::function<void()>>>(background.Token(), cancel);
  background.Add("Suricata rule updater", [manager, on_stop]() mutable {
    manager.reset();
    on_stop.reset();
  });
  return manager.get();
}

// 25.2-25.4. The backup manager over every store it archives, its
// schedule started.
backupmgr::Manager* backups(config::Config& cfg, userdb::UserRepository& users,
                                            sensordb::SensorDB* db, BackgroundWork& background) {
  util::Result<sql::Database*> admin = &users.Repository().DB();
  InjectFault(25, admin);
  if (!admin) Raise(util::Sprintf("failed to retrieve adminDB: %s", admin.error().Message()));
  backupmgr::Config b;
  b.BackupPath = cfg.BackupMgr.BackupPath;
  b.RestorePath = cfg.BackupMgr.RestorePath;
  b.ClonePath = cfg.BackupMgr.ClonePath;
  b.SetDefaultPath(cfg.DataPath);
  b.AdminDB = *admin;
  b.AdminPath = cfg.AdminPath;
  b.SecretsPath = cfg.Sensors.SecretsPath;
  b.MetricsPath = cfg.MetricsConfig.Path;
  // With metric storage off the configuration names no metrics directory;
  // the archive then holds the store's usual place, empty, instead of the
  // backups refusing to start.
  if (b.MetricsPath.empty()) {
    b.MetricsPath = (std::filesystem::path(cfg.DataPath) / "metrics").string();
    if (auto st = config::PrivateDirectory(b.MetricsPath); !st) Raise(st.error().Message());
  }
  b.SensorDB = db;
  b.SensorCatalogPath = cfg.Sensors.DatabasePath;
  b.BundlesPath = cfg.Sensors.BundleDirectoryPath;
  b.FileContentPath = cfg.Sensors.FileContentPath;
  auto m = backupmgr::imp::New(std::move(b));
  if (!m) Raise(util::Errorf("failed to create the Tavrin backup manager: %w", m.error()).Message());
  std::shared_ptr<backupmgr::Manager> manager = std::move(*m);
  manager->StartBackups();
  background.Add("backup schedule", [manager]() mutable { manager.reset(); });
  return manager.get();
}

// 25.1. The offline image manager over the data path: the image left by a
// release that kept no records is recorded once, the manager is published
// for the content endpoint and handed to the configuration manager's image
// operations, and records whose files are gone are dropped.
void offlineImages(const config::Config& cfg, sensordb::SensorDB& db, sensorapi::configuration::Manager& cfgmgr,
                   BackgroundWork& background) {
  auto made = offlineupdates::imp::Mgr::New({.DataPath = cfg.DataPath});
  if (!made) Raise(util::Errorf("failed to create the offline update image manager: %w", made.error()).Message());
  std::shared_ptr<offlineupdates::imp::Mgr> mgr = std::move(*made);
  constexpr std::string_view kMigrated = "offline_manager_v2";
  if (auto v = db.GetGlobalValue(std::string(kMigrated)); !v && v.error().Is(sql::ErrNoRows)) {
    auto legacy = mgr->GetLegacyMetadata();
    if (legacy) {
      if (auto st = db.CreateOfflineImage(*legacy); !st) Raise("legacy offline image failed to be migrated");
    } else if (!legacy.error().Is(offlineupdates::ErrNoImage)) {
      logctl::Errorf("legacy offline image not read: %v", legacy.error());
    }
    if (auto st = db.SetGlobalValue(std::string(kMigrated), "migrated"); !st)
      logctl::Errorf("failed to record the offline image migration: %v", st.error());
  } else if (!v) {
    logctl::Errorf("failed to read %s: %v", kMigrated, v.error());
  }
  offlineupdates::SetProcessImageMgr(mgr);
  background.Add("offline image manager", [] { offlineupdates::SetProcessImageMgr(nullptr); });
  cfgmgr.SetOfflineUpdateImageMgr(mgr);
  auto records = db.GetOfflineImagesMetadata();
  if (!records) {
    logctl::Errorf("deleting bad offline image err: %s", records.error().Message());
    return;
  }
  if (auto gone = mgr->GetFilesNoLongerExists(*records); !gone.empty()) {
    if (auto st = db.DeleteOfflineImages(gone); !st)
      logctl::Errorf("deleting bad offline image err: %s", st.error().Message());
  }
}

// 38. What the sensor-link server serves on.
messaging::wshttp::ServerListener sensorLinkListener(const messaging::Config& link_cfg, monitoring::Monitor& monitor) {
  const auto& h = link_cfg.HTTPOptions;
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
    monitor.SetWSCertPaths(h.CertificatePath, h.KeyPath);
  } else {
    logctl::Infof("web socket config is nil, not building a <ws> net listener ");
  }
  return std::move(*l);
}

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

void serverMain(const std::string& config_path) {
  ReleaseStack releases;

  // 1. Build record.
  TraceStep(1, "build record");
  auto build = hostinfo::BuildInfo();
  logctl::Infof("Tavrin Manager version %s hash %v UI hash %v Updater rev %v", build.AsString("Build"),
                build.AsString("Revision"), build.AsString("UI Revision"), build.AsString("Updater Revision"));

  // 2. Configuration.
  TraceStep(2, "configuration");
  config::Config cfg;
  {
    auto st = cfg.Initialize(config_path);
    InjectFault(2, st);
    if (!st) Raise(st.error().Message());
  }

  // One server per data directory, for its whole life, decided before any
  // store or the audit file is touched.
  if (auto st = config::PrivateDirectory(cfg.DataPath); !st) Fatalf("data path: %v", st.error());
  auto server_lock = config::TakeServerLock(cfg.DataPath);
  if (!server_lock) Fatalf("%v", server_lock.error());
  releases.Push("server lock",
                [lock = std::make_shared<config::FileLock>(std::move(*server_lock))] { (void)lock->Unlock(); });

  // 3. Audit mode.
  TraceStep(3, "audit mode");
  const bool single = cfg.SingleSensorMode();
  cfg.Audit.SingleSensorEnabled = single;

  // 4. Audit logger.
  TraceStep(4, "audit logger");
  {
    auto logger = security::audit::Logger::NewLogger(cfg.Audit);
    if (!logger) Raise(logger.error().Message());
    security::audit::SetSharedAuditLogger(*logger);
    security::audit::Start(!single);
    releases.Push("audit logger", [single] { security::audit::Stop(!single); });
  }

  // 5. Start-up lock.
  TraceStep(5, "start-up lock");
  auto lock = std::make_shared<config::FileLock>(config::GetLock(cfg));
  releases.Push("start-up lock", [lock] { (void)lock->Unlock(); });
  if (auto f = InjectedFault(5)) Raise(f->Message());

  // 6. Sensor database.
  TraceStep(6, "sensor database");
  std::shared_ptr<sensordb::SensorDB> db;
  {
    const domain::LocalFileStoreConfig local = SensorStoreConfig(cfg);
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
    InjectFault(6, opened);
    if (!opened) Raise(opened.error().Message());
    db = std::move(*opened);
    db->SetSingleSensorMode(single);
    releases.Push("sensor database", [db] { db->Close(); });
  }

  // 7. Appliance-sensor messenger.
  TraceStep(7, "appliance-sensor messenger");
  SensorLinks link;
  link.appliances = applianceMessenger(cfg, link);
  // The link's settings with their defaults, as the messenger checked them.
  const messaging::Config link_cfg = link.appliances->GetConfig();

  // 8. Software-sensor messenger.
  if (!single) {
    TraceStep(8, "software-sensor messenger");
    link.soft_sensors = softSensorMessenger(link_cfg, db.get(), link);
  }

  // 9. User store.
  TraceStep(9, "user store");
  auto users = userStore(cfg, db.get(), single);
  releases.Push("user store", [users] { users->Repository().Close(); });

  // Files that hold secrets, as an older run or a hand may have left them.
  for (const auto& f :
       {cfg.AdminPath, cfg.Sensors.DatabasePath, cfg.Sensors.SecretsPath, cfg.Audit.DirectoryPath + "/audit_log.json"})
    if (auto st = config::PrivateFile(f); !st) logctl::Warnf("cannot restrict %v: %v", f, st.error());

  // 10. OAuth2 token store, in memory only: every grant ends with the
  // process.
  TraceStep(10, "OAuth2 token store");
  auto oauth2_tokens = std::make_shared<security::datastore::oauth2::TokenStore>();

  // 11. Session cache; bearer tokens of OAuth2 clients resolve through the
  // token store.
  TraceStep(11, "session cache");
  std::shared_ptr<security::session::Cache> sessions;
  {
    auto cache = security::session::Cache::newCache(std::chrono::milliseconds(cfg.Sessions.SessionTimeout),
                                                    std::chrono::milliseconds(cfg.Sessions.InactivityTimeout),
                                                    oauth2_tokens);
    if (!cache) Raise(cache.error().Message());
    sessions = *cache;
  }

  // 12. FedRAMP mode.
  TraceStep(12, "FedRAMP mode");
  checkFedRampSettings();

  // 13. Auto-logout: the inactivity expiry from the settings.
  TraceStep(13, "auto-logout");
  if (auto st = sessions->ApplyAutoLogoutSettings(true); !st) Raise(st.error().Message());

  // 14. Event bus.
  TraceStep(14, "event bus");
  auto bus = vxsync::NewMultiSubsEventBus();

  // 15. Metrics, outside single-sensor mode: the gatherer over the store's
  // groups, and unless storage is off the time-series store with its raw and
  // aggregate savers, each signalling its own bus after a save that wrote
  // points.
  std::shared_ptr<metrics::Gatherer> gatherer;
  std::shared_ptr<metrics::DiskStore> tsdb;
  auto raw_saved = vxsync::NewMultiSubsEventBus();
  auto aggregate_saved = vxsync::NewMultiSubsEventBus();
  // The raw saves' subscribers, subscribed before the savers start: the
  // configuration manager's applying-time gauge, the job queue's counters
  // and the upgrade metrics.
  auto applying_time_reset = raw_saved->Subscribe();
  auto queue_counts_reset = raw_saved->Subscribe();
  auto upgrade_metrics_reset = raw_saved->Subscribe();
  if (!single) {
    TraceStep(15, "metrics");
    auto g = metrics::NewGatherer(db.get(), cfg.MetricsConfig);
    if (!g) Raise(util::Sprintf("Failed to create metrics gatherer: %v", g.error().Message()));
    gatherer = std::move(*g);
    if (!cfg.MetricsConfig.RawMetricsSavingDisabled) {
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

  // 16. Configuration manager: the Zeek bundle store over the sensor
  // database and its bundle directory (temporary files of an interrupted
  // upload removed, foreign files reported), the metric limits checked and
  // completed, then the manager over both sensor links. Its polls run on
  // "threads" cycle threads, its interval timers on the link's I/O pool.
  TraceStep(16, "configuration manager");
  std::shared_ptr<sensorapi::brobundle::Manager> bundles;
  {
    auto store = sensorapi::brobundle::Manager::New(db.get(), cfg.Sensors.BundleDirectoryPath);
    if (!store) Raise(util::Sprintf("Failed to initialize bundle manager: %v", store.error().Message()));
    bundles = std::move(*store);
  }
  sensorapi::configuration::HealthSettings health{cfg.Sensors.MetricLimits, cfg.Sensors.SuppressServiceAlarms};
  if (auto st = sensorapi::configuration::validate(health); !st) Raise(st.error().Message());
  {
    sensorapi::configuration::ManagerOptions o;
    o.sensorQueryInterval = std::chrono::milliseconds(cfg.Sensors.SensorQueryInterval);
    o.threads = static_cast<size_t>(std::max<int64_t>(1, link_cfg.Threads));
    o.bundles = bundles.get();
    o.health = health;
    for (const auto& key : cfg.TavrinBlockList)
      if (!key.empty()) o.blockList.insert(key);
    o.sensorSettings = [] { return serversettings::GetProperties(serversettings::SensorSettingsFilter.Name()); };
    o.banner = [] {
      auto s = serversettings::Get();
      sensorapi::configuration::BannerSettings b;
      if (s->BannerText.HasValue()) b.text = s->BannerText.Value();
      b.enable = s->BannerEnable.Value();
      return b;
    };
    if (single) {
      // The local sensor's own configuration carries the "morsk" settings.
      o.loadServerSettings = [](const vxjson::JSONObject& live) {
        auto copy = *serversettings::Get();
        serversettings::MorskSettingsFilter.FromJSON(settings::SerializeAllValues, copy, live);
        serversettings::Merge(nullptr, copy, false);
        if (serversettings::Get()->FedRAMPModeEnable.Value()) serversettings::SetFedRampSettings(true);
      };
    }
    if (gatherer) o.rawSaved = applying_time_reset;
    link.manager = std::make_unique<sensorapi::configuration::Manager>(*db, gatherer.get(), link.io, link.handlers,
                                                                         std::move(o));
    link.manager->SetupClassicSensors(*link.appliances);
    if (link.soft_sensors) link.manager->SetupSoftSensors(*link.soft_sensors);
    // The sensor proxy forwards through the manager to the sensor's link,
    // with links rewritten onto the server's own proxy URL.
    link.forwarder = sensorapi::app::NewForwarder(cfg.Sensors);
    link.manager->SetForwarder(link.forwarder.get());
  }

  // 17. Job queue, outside single-sensor mode: the embedded broker and its
  // client, whose sensor-apply and policy jobs apply through the
  // configuration manager. The manager is stopped with the sensor links
  // before the releases and stays alive until the client has closed, so a
  // job still running meets a stopped manager, never a destroyed one.
  if (!single) {
    TraceStep(17, "job queue");
    std::shared_ptr<domain::QueueEventRepo> repo(db, db.get());
    std::shared_ptr<domain::ConfigurationManagerApplier> applier(std::shared_ptr<void>{}, link.manager.get());
    auto q = pkg::queue::NatsClient::NewNatsClientWithEmbededServer(
        cfg.Queue, gatherer ? gatherer->Registry().get() : nullptr, std::move(repo), std::move(applier),
        queue_counts_reset);
    if (!q) Raise(q.error().Message());
    std::shared_ptr<pkg::queue::NatsClient> queue = std::move(*q);
    link.queue = queue;
    releases.Push("queue client", [queue] { queue->Close(); });
    if (auto st = queue->InitConnection(); !st) Raise(st.error().Message());
    if (auto st = queue->Subscribe(); !st) Raise(st.error().Message());
  }

  // 18. The sensor API object over the configuration manager (its applies,
  // connected sensors and settings hooks) and the job queue.
  TraceStep(18, "sensor API object");
  // Its upgrade facade: the offline upgrade manager over the store, the
  // configuration manager and the raw-save signal (which never fires
  // beside one sensor), and the upgrade schedule manager over the store.
  // Beside one sensor too: the update-record, offline-queue and schedule
  // routes serve that sensor. Its release ends both loops and the triggers
  // before the queue and the database close.
  std::shared_ptr<sensorapi::upgrademanager::Manager> upgrades;
  {
    std::shared_ptr<sensorapi::upgrademanager::ConfigManager> over =
        sensorapi::upgrademanager::OverConfigurationManager(*link.manager);
    sensorapi::upgrademanager::ManagerOptions upgrade_options;
    upgrade_options.schedules = [&db, &over](sensorapi::upgrademanager::UpdateEnqueuer& enqueuer,
                                             sensorapi::upgrademanager::UpgradeMetrics* metrics)
        -> std::unique_ptr<sensorapi::upgrademanager::ScheduleManager> {
      if (auto fault = InjectedFault(18)) return std::make_unique<faultedSchedules>(*fault);
      sensorapi::upgrademanager::ScheduleOptions o;
      o.locks = &over->Locks();
      return std::make_unique<sensorapi::upgrademanager::UpgradeScheduleManager>(*db, enqueuer, metrics, o);
    };
    upgrades = sensorapi::upgrademanager::Manager::NewManager(db.get(), db.get(), over.get(), upgrade_metrics_reset,
                                                              std::move(upgrade_options));
    // A server without its upgrade manager would lose the update routes and
    // queue nothing: the start ends (the failed manager has unregistered).
    if (!upgrades) Raise("Failed to start the upgrade manager");
    link.upgrades = upgrades;
    releases.Push("upgrade manager", [upgrades, over] { upgrades->Stop(); });
  }
  // The connector runtime fills the content processors' seam; it is set up
  // at step 20 and its connectors described at step 21, both before the
  // processors start. The fault switch of step 21 makes one connector's
  // description fail, so that stop is reached through the real preload.
  std::shared_ptr<sensorgraph::Runtime> connector_runtime;
  {
    auto entries = connectors::registry::Entries();
    if (auto fault = InjectedFault(21); fault && !entries.empty())
      entries.front().Description = [fault = *fault](const connectors::ui::models::Context&)
          -> util::Result<connectors::ui::models::AppConnector> { return util::Fail(fault); };
    connector_runtime = std::make_shared<sensorgraph::Runtime>(std::move(entries));
  }
  auto audit_viewer = std::make_shared<security::audit::Endpoints>(cfg.Audit);
  std::shared_ptr<sensorapi::app::SensorAPI> sensor_api;
  {
    sensorapi::app::Services sv;
    sv.Config = &cfg.Sensors;
    if (cfg.Sensors.Zpcap.AllowLoopbackDestinations) logctl::Warnf("capture downloads may reach loopback object stores");
    sv.DB = db.get();
    sv.SecretService = db.get();
    sv.TSDB = tsdb.get();
    sv.MetricsGatherer = gatherer.get();
    sv.AuditViewer = audit_viewer.get();
    sv.Connections = &link.manager->Connected();
    sv.ConfigManager = link.manager.get();
    sv.Manager = link.manager.get();
    sv.Updates = upgrades.get();
    sv.Queue = link.queue.get();
    sv.ConfigRepo = db.get();
    sv.SingleSensorMode = single;
    sv.RequestSizeLimit = cfg.WebReqSizeLimit;
    sv.Info.VantrelCloudEnv = cfg.VantrelCloudEnv;
    sv.Info.SuricataRulesMgmtEnable = cfg.SuricataRulesMgmtEnable;
    sv.Info.SuricataVLANEnable = cfg.SuricataVLANEnable;
    if (!cfg.SSLKeyPath.empty()) sv.Info.CertificatePath = cfg.SSLCertificatePath;
    // The documentation page, with its document made once from every route
    // table, only where it is served.
    if (cfg.DevelopmentMode || cfg.ExposeSwagger)
      sv.DocumentationPage =
          docs::PageHandler(std::make_shared<docs::Provider>(docs::BuildTemplate(DocumentedOperations())));
    sv.FileSourceDB = db.get();
    sv.ConnectorDB = db.get();
    sv.ConnectorInvoker = connector_runtime;
    sv.Bundles = bundles.get();
    auto a = sensorapi::app::SensorAPI::New(std::move(sv));
    if (!a) Raise(a.error().Message());
    sensor_api = *a;
  }
  // Declared after the sensor links, so it runs before the manager goes,
  // whether the start ends in order or unwinds.
  struct DetachManager {
    std::shared_ptr<sensorapi::app::SensorAPI> api;
    ~DetachManager() { api->DetachConfigManager(); }
  } detach_manager{sensor_api};

  // 19. Server settings.
  TraceStep(19, "server settings");
  {
    auto st = users->Repository().MigrateServerSettings();
    InjectFault(19, st);
    if (!st) Raise(util::Sprintf("Failed to perform ServerSettings migration: %v", st.error().Message()));
  }

  // 20. GraphQL: the connector runtime (folders, resolvers, runner, the
  // file-source processor over the sensor database and the sensor API
  // object). Its runs are stopped before the stores they write close.
  TraceStep(20, "GraphQL handler");
  TraceStep(20, "connector runtime");
  {
    sensorgraph::RuntimeOptions o;
    o.TmpPath = cfg.Sensors.Connectors.TmpPath;
    o.PersistPath = cfg.Sensors.Connectors.PersistPath;
    o.AllowLoopbackDestinations = cfg.Sensors.Connectors.AllowLoopbackDestinations;
    if (o.AllowLoopbackDestinations) logctl::Warnf("connectors may reach loopback destinations");
    const auto& k = cfg.Sensors.Connectors;
    o.Addresses = {.QVSCloudURL = k.QVSCloudURL,
                   .QVSGovCloudURL = k.QVSGovCloudURL,
                   .TorExitListURL = k.TorExitListURL,
                   .DefenderLoginURL = k.DefenderLoginURL,
                   .GitHubHosts = k.GitHubHosts};
    auto st = connector_runtime->Setup(o, db.get(), sensor_api.get());
    if (!st) Raise(st.error().Message());
    releases.Push("connector runs", [connector_runtime] { connector_runtime->Shutdown(); });
    // The store seals and opens each instance's secret answers by its
    // connector's forms, as described at step 21.
    db->SetSensitiveFieldsFunc(
        [runtime = connector_runtime.get()](const std::string& kind) -> util::Result<sensordb::SensitiveFields> {
          auto names = runtime->registry().ResolveSensitiveFields(kind);
          if (!names) return util::Fail(names.error());
          return sensordb::SensitiveFields{std::move(names->Auth), std::move(names->Config)};
        });
  }

  // 21. Connectors: every linked connector describes itself once.
  TraceStep(21, "connectors");
  {
    auto registry = RuntimeConnectorRegistry(connector_runtime->registry());
    if (auto st = loadConnectors(connectors::ui::models::Context::Background(), registry.get()); !st)
      Raise(util::Sprintf("AppConnector system initialization failed: %v", st.error().Message()));
  }
  if (auto st = connectors::registry::RegisterAll(); !st) Fatalf("%v", st.error());

  // 22. Web TLS.
  TraceStep(22, "web TLS");
  std::shared_ptr<web::TLSContext> web_tls;
  if (!cfg.SSLKeyPath.empty()) {
    auto tls = webshell::BuildTLSConfig(cfg.SSLCertificatePath, cfg.SSLKeyPath);
    if (!tls)
      Fatalf("Failed to construct web server TLS config (cert: %v, key: %v): %v", cfg.SSLCertificatePath,
             cfg.SSLKeyPath, tls.error());
    web_tls = *tls;
  }

  // 23. Updater logger. It writes every entry at once: nothing is left to
  // flush at the stop.
  TraceStep(23, "updater logger");
  const auto update_log = updaterLogger();
  auto background = std::make_shared<BackgroundWork>();
  releases.Push("background work", [background] { background->StopAndJoin(); });

  // 24. Suricata rule updater.
  TraceStep(24, "Suricata rule updater");
  updater::UpdateManager* rule_updater = ruleUpdater(cfg, update_log, *background);

  // 24.5. The content processors, then every stored Suricata policy handed
  // to the updater. Both end by the background work's stop token and are
  // joined before the updater goes and before any store is released: the
  // updater's output first (its run ends with the updater's context), then
  // the processors.
  TraceStep(24, "content processors and the updater's run");
  sensor_api->SetUpdateManager(rule_updater);
  if (auto st = sensor_api->StartProcessors(); !st) Fatalf("%v", st.error());
  background->Add("content processors", [sensor_api] { sensor_api->StopProcessors(); });
  background->Add("Suricata updater output", [sensor_api] { sensor_api->JoinUpdateManager(); });
  if (auto st = sensor_api->RunUpdateManager(); !st) Raise(st.error().Message());

  // 25. Offline images and backups, each handed to the sensor API, whose
  // routes for them exist only then (never in single-sensor mode).
  if (!single) {
    TraceStep(25, "offline-image manager");
    offlineImages(cfg, *db, *link.manager, *background);
    sensor_api->SetOfflineUpdateImageMgr(offlineupdates::ProcessImageMgr());
    TraceStep(25, "backup manager");
    sensor_api->SetBackupMgr(backups(cfg, *users, db.get(), *background));
  }

  // 26. Health monitor: notifications stored in the sensor database,
  // the fill level of the data path's file system.
  TraceStep(26, "health monitor");
  auto monitor = std::make_shared<monitoring::Monitor>(domain::MonitorConfig{db.get(), cfg.Sensors.DataPath});
  if (!cfg.SSLKeyPath.empty()) monitor->SetWebCertPaths(cfg.SSLCertificatePath, cfg.SSLKeyPath);

  // 27. Notifier, then the sensor database's delivery service.
  TraceStep(27, "notifier");
  // A Slack relay of the operator's own may sit behind a private CA.
  const httpclient::TransportPtr slack_transport =
      cfg.Notifications.SlackCAFile.empty() ? nullptr : notifier::NewSlackTransport(cfg.Notifications.SlackCAFile);
  auto notifier_options = notifier::SettingsLoaders(serversettings::Global());
  notifier_options.slack_transport = slack_transport;
  auto notifications = std::make_shared<notifier::Manager>(std::move(notifier_options));
  notifications->Start();
  releases.Push("notifier", [db, notifications] {
    db->SetNotifier(nullptr);
    notifications->Shutdown(5s);
  });
  db->SetNotifier(notifications);

  // 28. File-manager API object: the file and notification routes over the
  // sensor database, the settings of the user store, the health monitor and
  // the notifier.
  TraceStep(28, "file-manager API object");
  auto rest_api = std::make_shared<rest::API>(
      rest::Services{db.get(), users.get(), monitor.get(), notifications.get(), cfg.DevelopmentMode,
                     cfg.Notifications.SlackWebhookURLPrefix, slack_transport});

  namespace providers = security::providers;

  // 29. LDAP provider from the INI file that "auth" names. A file that
  // cannot be used leaves the server without LDAP logins; a failed
  // connection test is logged and the provider stays (the settings are read
  // again at every login).
  // A provider's file that is absent while the provider is off is no fault.
  TraceStep(29, "LDAP provider");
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
  TraceStep(30, "RADIUS provider");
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
  TraceStep(31, "OAuth2 manager");
  std::shared_ptr<security::datastore::oauth2::Manager> oauth2;
  {
    auto m = security::datastore::oauth2::SetupOauth2Manager(users.get(), db.get(), oauth2_tokens, cfg.Oauth2);
    if (!m) Raise(m.error().Message());
    oauth2 = *m;
  }

  // 32. The web shell: the framework instance and the login service with
  // the LDAP and RADIUS providers and the TACACS+ provider of the
  // "tacacs-plus" block.
  // The SAML provider outlives the framework instance whose routes call it.
  TraceStep(32, "web shell");
  std::shared_ptr<security::providers::samlprovider::Authenticator> saml;
  std::shared_ptr<webshell::Config> shell;
  {
    security::authentication::Providers p;
    p.ldap = ldap;
    p.radius = radius;
    p.tacacs = providers::generalprovider::NewTacacsPlusProvider(cfg.TacacsPlus);
    webshell::Config values;
    values.SessionCache = sessions;
    values.UserApp = users;
    values.SecretService = db.get();
    values.SensorDB = db.get();
    values.ConfigMgr = &link.manager->Connected();
    values.SensorApp = sensor_api;
    values.RestAPI = rest_api;
    values.BrokerToken = cfg.ContainerSessionToken;
    values.DevelopmentMode = cfg.DevelopmentMode;
    values.Oauth2Manager = oauth2.get();
    // Beside one sensor, a system user's own password change also becomes
    // that sensor's account password, once the server itself has taken it.
    if (single) {
      namespace pwreset = sensorapi::singlesensorpwreset;
      pwreset::Services reset;
      reset.DB = db.get();
      reset.Connections = &link.manager->Connected();
      reset.Applier = link.manager.get();
      reset.FindHashByUserID = [users](const std::string& id) { return users->Repository().FindHashByUserID(id); };
      reset.SingleSensorMode = [] { return globals::SingleSensorMode(); };
      values.PasswordResetHook = pwreset::SystemUserPasswordResetHook(std::move(reset));
    }
    auto made = webshell::Config::New(std::move(p), std::move(values), cfg.Auth, cfg.TacacsPlus);
    if (!made) Raise(made.error().Message());
    shell = *made;
  }
  auto app = shell->e;
  // 33. Recovery, CSRF, request id, security headers, compression.
  TraceStep(33, "global middleware");
  webshell::ConfigCSRFRequestIDGZipMiddleware(*app, cfg);
  // One context per I/O thread: each connection is served on one thread
  // from its first byte to its last (only the web servers run here). No
  // more threads than the CPUs the process may use: on a server held to
  // two CPUs, four threads only took turns on them, adding switches and
  // latency.
  vxsync::IoPool io(vxsync::ThreadsForCPUs(4), "web-io", vxsync::IoLayout::kPerThread);
  io.Start();

  // 34. The web shell's server with its time limits; it carries the main
  // listener (TLS or not) and the plain-HTTP one.
  // Request bodies past 1 MiB wait for their handler in unnamed files of a
  // private directory under the data path.
  TraceStep(34, "time limits");
  const std::string spool = cfg.Sensors.DataPath + "/request-bodies";
  if (auto st = config::PrivateDirectory(spool); !st) Raise(st.error().Message());
  auto web_options = WebServerOptions(cfg.WebReqSizeLimit, spool);
  // The session hand-over is refused before its body is read.
  if (cfg.ContainerMode)
    web_options.stream_body = [streamed = web_options.stream_body](const webctx::Context& c) {
      return webshell::IsSessionHandOver(c) || (streamed && streamed(c));
    };
  // Routes added as never blocking answer on the connection's I/O strand,
  // unless the request's credentials take a store read or a password check
  // (an OAuth2 access token, Basic credentials) before the session is known.
  web_options.never_blocks = [app, sessions, login = shell->generalprovider](const webctx::Context& c) {
    return app->NeverBlocks(c) && sessions->ActivatesInMemory(c) && !login->ChecksBasicAuth(c);
  };
  // Routes of small bodies (the login, GraphQL's JSON) refuse a longer one
  // while it is read.
  web_options.route_body_limit = [app](const webctx::Context& c) { return app->BodyLimit(c); };
  web::Server server(io, app->AsHandler(), std::move(web_options));

  // 35. Liveness route over the process-wide configuration manager. Outside
  // single-sensor mode it answers from memory (its middleware too), so it
  // runs on the I/O strand; in that mode it may ask the management service.
  TraceStep(35, "liveness route");
  if (single)
    app->GET("/ping", getPing(ConfigManagerAPIVersion));
  else
    app->AddNeverBlocking("GET", "/ping", getPing(ConfigManagerAPIVersion));

  // 36. SAML set-up in the background while the server already serves: its
  // routes are in the table from the start and answer once set-up reaches
  // them; a failed set-up ends the process.
  TraceStep(36, "SAML provider");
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

  // 37. The web UI.
  if (!cfg.DisableWebUI) {
    TraceStep(37, "web UI");
    util::Status st = util::Ok();
    try {
      st = webshell::EnableWebUI(*app);
    } catch (const std::runtime_error& e) {
      st = util::Fail(e.what());
    }
    if (!st) Raise(util::Sprintf("enabling web UI: %v", st.error().Message()));
  }

  // Subscribed before the first port opens (the sensor link's): once a
  // sensor or client can reach the server, a stop signal is an orderly stop,
  // kept until step 51 takes it.
  auto stop = vxsync::SubscribeStopSignals();

  // 38. Sensor-link listener.
  TraceStep(38, "sensor-link listener");
  auto link_listener = sensorLinkListener(link_cfg, *monitor);

  // 39. Sensor-link server: its own framework instance with the appliance
  // route and, outside single-sensor mode, the software-sensor route.
  TraceStep(39, "sensor-link server");
  web::App link_app;
  link.appliances->ConfigureServerHandler(link_app);
  if (link.soft_sensors) link.soft_sensors->ConfigureServerHandler(&link_app);
  offlineupdates::RegisterQvsEndpoints(link_app, *db, single);
  if (auto err = link_app.RegistrationError()) Raise(err->Message());
  web::Server link_server(link.io, link_app.AsHandler(), LinkServerOptions(&link.handlers));
  // The other listeners' servers, made at step 50; declared here so that
  // every serving task ends before any server goes.
  std::unique_ptr<web::App> unix_app, pprof_app;
  std::unique_ptr<web::Server> unix_server, pprof_server;
  ServingTasks tasks;
  startSensorLink(link_server, link_cfg, link_listener, tasks);

  // 40. The start-up window ends: shell commands may run again.
  TraceStep(40, "start-up lock release");
  {
    auto st = lock->Unlock();
    InjectFault(40, st);
    if (!st) Raise(util::Sprintf("Failed to release lock %s: %v", lock->path(), st.error().Message()));
  }

  // 41. Request context, then the body-size limit (uploads exempt).
  TraceStep(41, "request context and body-size limit");
  app->Use(ctx::Middleware(sessions.get()));
  app->Use(BodySizeLimit(cfg.WebReqSizeLimit));
  // A request that failed because the storage ran full says so (507).
  app->Use(httputil::StorageFullReplies(WrittenDirectories(cfg, spool)));

  // 42. Container mode: the session broker hands sessions over.
  // (The shell owns the framework instance: the route holds it by pointer.)
  if (cfg.ContainerMode) {
    TraceStep(42, "container session route");
    app->POST("/session", [s = shell.get()](webctx::Context& c) { return s->AcceptSession(c); });
  }

  // 43. The public login routes, both groups with their session chain and
  // every authenticated route.
  TraceStep(43, "route groups");
  shell->SetupTavrinEndpoints();
  // The GraphQL endpoint joins "/graph" behind its session chain. Its
  // policy updates go to the job queue; a single-sensor server has none and
  // applies them through the sensor API object on the link's handlers
  // (stopped with the links, before that object goes). The
  // private schema is built beside it, so a broken text stops the start;
  // no route serves it.
  sensorgraph::privateschema::PrivateSchema private_graph;
  // The YARA resolvers' rebuilds hand rule sets to the sensor API object's
  // build consumer and send policy updates the same way.
  const sensorgraph::PolicyUpdates policy_updates{
      .queue = link.queue.get(), .api = sensor_api.get(), .background = &link.handlers};
  const sensorgraph::YaraRoot yara_root{
      .rebuild = {.db = db.get(), .api = sensor_api.get(), .updates = policy_updates}, .tenancy = db.get()};
  {
    auto graph = sensorgraph::NewEndpoint({.Connectors = &connector_runtime->registry(),
                                           .InstanceStore = db.get(),
                                           .EnabledSources = db.get(),
                                           .DB = db.get(),
                                           .Tenancy = db.get(),
                                           .FileSourceProcessor = sensor_api.get(),
                                           .Policies = policy_updates,
                                           .Yara = &yara_root});
    if (!graph) Raise(graph.error().Message());
    sensorgraph::Handle(*shell->g, *graph, cfg.DevelopmentMode);
    auto priv = sensorgraph::privateschema::NewPrivateSchema(
        {.DB = db.get(), .Connectors = &connector_runtime->registry(), .Resolvers = connector_runtime.get()});
    if (!priv) Raise(priv.error().Message());
    private_graph = std::move(*priv);
  }

  // 44. Audit middleware, last.
  TraceStep(44, "audit middleware");
  app->Use(security::audit::Middleware());

  // 45. Server-setting defaults.
  TraceStep(45, "server-setting defaults");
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

  // 46. The EchoServerAndPorts debug bit logs every request.
  TraceStep(46, "web shell debug mode");
  if (logctl::EchoServerAndPorts.DebugOn()) app->Use(webshell::DebugRequestLog());

  // 47. Development mode answers OPTIONS anywhere.
  if (cfg.DevelopmentMode) {
    TraceStep(47, "development OPTIONS route");
    app->OPTIONS("/*", OptionsNoContent);
  }

  if (auto err = app->RegistrationError()) Raise(err->Message());

  // 48. The sensor database's file-store collector and notification
  // groomer.
  TraceStep(48, "sensor-database background tasks");
  db->StartBackgroundTasks();
  releases.Push("sensor-database background tasks", [db] { db->StopBackgroundTasks(); });

  // 49. Health monitor.
  TraceStep(49, "health monitor start");
  if (auto st = monitor->Start(); !st) logctl::Errorf("Failed to start health monitor: %v", st.error());
  releases.Push("health monitor", [monitor] { monitor->Stop(); });

  // 50. Listeners, each a task that reports the end of its serving.
  TraceStep(50, "listeners");
  auto report = [&tasks](web::Server& s, std::function<void(const util::Error&)> ended) {
    tasks.push_back(std::make_unique<ServingTask>(s, std::move(ended)));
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
  if (!cfg.SocketBindAddress.empty()) {
    logctl::Infof("Starting unix socket listener at %v", cfg.SocketBindAddress);
    unix_app = std::make_unique<web::App>();
    // Each refusal is audited as the main listener audits its requests,
    // with the caller's peer credentials as its address.
    unix_app->Use(security::audit::Middleware());
    unix_app->Use([](webctx::Handler) -> webctx::Handler { return NotImplementedForUnix; });
    unix_server = std::make_unique<web::Server>(io, unix_app->AsHandler(), ServerTimeLimits());
    auto opened = vxnet::ListenUnixSocket(cfg.SocketBindAddress, vxnet::Config{});
    auto l = opened ? ServeUnixPeers(*unix_server, *opened) : util::Result<web::Listener>(util::Fail(opened.error()));
    if (!l) {
      logctl::Infof("shutting down tavrin-api: %v", l.error());
      Fatalf("Failed to start server at bind address %v. Server is exiting", cfg.SocketBindAddress);
    }
    report(*unix_server, [](const util::Error& e) {
      logctl::Infof("shutting down tavrin-api: %v", e);
      logctl::Infof("Server is exiting");
    });
  }
  if (cfg.EnablePprofEndpoint) {
    pprof_app = std::make_unique<web::App>();
    AddProfilingRoutes(*pprof_app);
    pprof_server = std::make_unique<web::Server>(io, pprof_app->AsHandler(), ServerTimeLimits());
    // A taken port only loses the profiling endpoints.
    if (auto l = pprof_server->ListenTCP("127.0.0.1:6060"); !l)
      logctl::Debugf("profiling listener not started: %v", l.error());
  }

  // 51. Wait for SIGINT or SIGTERM.
  TraceStep(51, "waiting for a stop signal");
  const auto signo = stop->Receive();
  logctl::Infof("Received signal %v, stopping", signo ? *signo : 0);

  // 52. Drain every server within 10 s before anything is released, so no
  // request runs on against closed stores: the web shell's first (its
  // requests may still call on the sensors), then the sensor link's, whose
  // websockets close once its requests are done.
  TraceStep(52, "graceful stop");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    return std::max<std::chrono::milliseconds>(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  bool drained = server.Shutdown(left());
  if (unix_server) drained = unix_server->Shutdown(left()) && drained;
  if (pprof_server) drained = pprof_server->Shutdown(left()) && drained;
  drained = link_server.Shutdown(left()) && drained;
  for (auto& t : tasks) t->Join();
  if (!drained) Fatalf("shutdown: %v", "requests still running after 10s");
  // The sensor links end: every connection closed, the message handlers
  // still running waited for.
  link.Stop();

  // The background work without a release ends, joined, while every store
  // is still open.
  background->StopAndJoin();

  // 53. Releases from the top down.
  TraceStep(53, "releases");
  io.Stop();
  io.Join();
  releases.RunAll();
}

}  // namespace tavrin::cmd::vantrel_tavrind
