#include "cmd/vantrel-tavrind/start_content.h"

#include <filesystem>

#include "backupmgr/backupmgr.h"
#include "backupmgr/imp/manager.h"
#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "offlineupdates/imagemgr.h"
#include "offlineupdates/imp/mgr.h"
#include "security/datastore/userdb/userdb.h"
#include "sensorapi/app/app.h"
#include "sensorapi/configuration/manager.h"
#include "sensordb/sensordb.h"
#include "updater/context/context.h"
#include "updater/manager.h"
#include "updater/sourcemanager.h"

namespace tavrin::cmd::vantrel_tavrind {

void createUpdaterLogger(Parts& p, ReleaseStack& releases) {
  // It writes every entry at once: nothing is left to flush at the stop.
  TraceStep(23, "updater logger");
  p.update_log = updaterLogger();
  auto background = std::make_shared<BackgroundWork>();
  p.background = background;
  releases.Push("background work", [background] { background->StopAndJoin(); });
}

void createRuleUpdater(Parts& p) {
  // Its downloads go through a disk cache; its context ends with the
  // background work's stop token.
  namespace ul = updater::logger;
  TraceStep(24, "Suricata rule updater");
  const auto& cfg = p.cfg;
  const auto& log = p.update_log;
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
  auto m = updater::NewUpdateManager(
      ctx, {std::move(*source), updater::LoggerUM(log), updater::MemoryPolicyStorer(),
            updater::OutputDir(s.UpdateManagerOutputDir), updater::WorkDir(s.UpdateManagerWorkDir)});
  if (!m) Raise(m.error().Message());
  std::shared_ptr<updater::UpdateManager> manager = std::move(*m);
  auto on_stop = std::make_shared<std::stop_callback<std::function<void()>>>(p.background->Token(), cancel);
  p.background->Add("Suricata rule updater", [manager, on_stop]() mutable {
    manager.reset();
    on_stop.reset();
  });
  p.rule_updater = manager.get();
}

void startContentProcessors(Parts& p) {
  // Both end by the background work's stop token and are joined before the
  // updater goes and before any store is released: the updater's output
  // first (its run ends with the updater's context), then the processors.
  TraceStep(24, "content processors and the updater's run");
  auto sensor_api = p.sensor_api;
  sensor_api->SetUpdateManager(p.rule_updater);
  if (auto st = sensor_api->StartProcessors(); !st) Fatalf("%v", st.error());
  p.background->Add("content processors", [sensor_api] { sensor_api->StopProcessors(); });
  p.background->Add("Suricata updater output", [sensor_api] { sensor_api->JoinUpdateManager(); });
  if (auto st = sensor_api->RunUpdateManager(); !st) Raise(st.error().Message());
}

namespace {

// The offline image manager over the data path: the image left by a
// release that kept no records is recorded once, the manager is published
// for the content endpoint and handed to the configuration manager's image
// operations, and records whose files are gone are dropped.
void setupOfflineImageUpdateManager(const config::Config& cfg, sensordb::SensorDB& db,
                                    sensorapi::configuration::Manager& cfgmgr, BackgroundWork& background) {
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

// The backup manager over every store it archives, its schedule started.
backupmgr::Manager* startBackupManager(config::Config& cfg, security::datastore::userdb::UserRepository& users,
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

}  // namespace

void createOfflineImagesAndBackups(Parts& p) {
  TraceStep(25, "offline-image manager");
  setupOfflineImageUpdateManager(p.cfg, *p.db, *p.link->manager, *p.background);
  p.sensor_api->SetOfflineUpdateImageMgr(offlineupdates::ProcessImageMgr());
  TraceStep(25, "backup manager");
  p.sensor_api->SetBackupMgr(startBackupManager(p.cfg, *p.users, p.db.get(), *p.background));
}

}  // namespace tavrin::cmd::vantrel_tavrind
