/*
 * Opens the stores and sensor messengers that the later start steps build on, and puts them into
 * Parts. The sensor database comes first, because the software-sensor messenger and the user store
 * are handed a pointer to it. The appliance messenger's step also creates the link object and the
 * link settings that the software-sensor step reads. The token store must precede the session
 * cache, which shares it, and the cache must precede auto-logout. A store or messenger that fails
 * ends the start through Raise.
 */
#include "cmd/vantrel-tavrind/start_stores.h"

#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "lib/globals/process.h"
#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "security/datastore/oauth2/manager.h"
#include "security/datastore/userdb/userdb.h"
#include "security/session/session.h"
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"
#include "sensordb/sensordb.h"
#include "serversettings/serversettings.h"

namespace tavrin::cmd::vantrel_tavrind {

void openSensorDatabase(Parts& p, ReleaseStack& releases) {
  TraceStep(6, "sensor database");
  const domain::LocalFileStoreConfig local = SensorStoreConfig(p.cfg);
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
  // The fault switch can turn the result into a failure for this step number, so that the check
  // below handles it like a real one. It must therefore stand between the open and the check.
  InjectFault(6, opened);
  if (!opened) Raise(opened.error().Message());
  std::shared_ptr<sensordb::SensorDB> db = std::move(*opened);
  p.db = db;
  db->SetSingleSensorMode(p.single);
  // The closure shares ownership, so the database outlives Parts' own pointer until Close has run.
  // As the first of these stores to be pushed, it is closed after those pushed later.
  releases.Push("sensor database", [db] { db->Close(); });
}

namespace {

// The links' own pools, with the bounds "thread-pools" gives.
messaging::wshttp::LinkThreads linkThreads(const config::ThreadPoolsConfig& pools) {
  auto t = messaging::wshttp::ServerLinkThreads();
  t.io = pools.Or(pools.LinkIO, t.io);
  t.handlers = pools.Or(pools.LinkHandlers, t.handlers);
  return t;
}

}  // namespace

void createApplianceMessenger(Parts& p) {
  TraceStep(7, "appliance-sensor messenger");
  // Made before the messenger, which runs on the I/O and handler pools this object owns. The
  // software-sensor messenger, the configuration manager and the job queue are attached to it
  // later.
  p.link = std::make_unique<SensorLinks>(linkThreads(p.cfg.ThreadPools));
  auto& link = *p.link;
  auto m = messaging::imp::NewMessenger(p.cfg.Messaging, false, link.io, link.handlers);
  InjectFault(7, m);
  if (!m) {
    // The cause goes to the log only; Raise carries the fixed text.
    logctl::Errorf("Error creating message client: %v", m.error());
    Raise("Error creating message client");
  }
  link.appliances = std::move(*m);
  // Read back from the messenger instead of from p.cfg.Messaging. Step 8 takes its path, password
  // and timeouts from this copy, and the configuration manager its thread count, so both must run
  // after this step.
  p.link_cfg = link.appliances->GetConfig();
}

void createSoftSensorMessenger(Parts& p) {
  namespace sensorsoft = sensorapi::configuration::sensordriver::softsensor;
  TraceStep(8, "software-sensor messenger");
  const auto& link_cfg = p.link_cfg;
  auto& link = *p.link;
  // A copy, because an empty configured path is replaced by the default one.
  std::string path = link_cfg.HTTPOptions.SoftSensorURLPath;
  if (path.empty()) path = std::string(messaging::wshttp::kDefaultSoftSensorURLPath);
  // Its password is handed over, never logged.
  auto m = sensorsoft::NewMessenger(path, sensorsoft::SoftMessenger::APIPassword(link_cfg), link_cfg.ReplyTimeout,
                                    link_cfg.ConcurrentConnRequests, p.db.get(), link.handlers);
  InjectFault(8, m);
  if (!m) {
    logctl::Errorf("error creating soft sensor manager: %v", m.error());
    Raise("error creating soft sensor manager");
  }
  link.soft_sensors = std::move(*m);
}

void openUserStore(Parts& p, ReleaseStack& releases) {
  namespace userdb = security::datastore::userdb;
  TraceStep(9, "user store");
  // The sensor database serves its group and tenancy questions.
  userdb::RepositoryOptions o;
  o.single_sensor_mode = p.single;
  const auto& cfg = p.cfg;
  // A configured Postgres section wins and AdminPath is then not opened; without one the store is
  // the file at AdminPath. Both take the same role restrictions and options, so the steps that
  // follow need not know which was chosen.
  auto store = cfg.Postgres ? userdb::NewRepositoryPostgres(p.db.get(), cfg.Auth.SkipRoleRestrictions, *cfg.Postgres, o)
                            : userdb::NewRepository(cfg.AdminPath, p.db.get(), cfg.Auth.SkipRoleRestrictions, o);
  InjectFault(9, store);
  if (!store) Raise(store.error().Message());
  auto users = std::make_shared<userdb::UserRepository>(std::move(*store));
  p.users = users;
  // Pushed after the sensor database's release, so the user store closes first, while the database
  // it puts its questions to is still open.
  releases.Push("user store", [users] { users->Repository().Close(); });
}

// Restricts access to the files that hold credentials and audit records. A file that cannot be
// restricted costs a warning, and the loop goes on with the next one. The audit path is built from
// its directory: /var/log/demo gives /var/log/demo/audit_log.json.
void restrictSecretFiles(const Parts& p) {
  const auto& cfg = p.cfg;
  for (const auto& f :
       {cfg.AdminPath, cfg.Sensors.DatabasePath, cfg.Sensors.SecretsPath, cfg.Audit.DirectoryPath + "/audit_log.json"})
    if (auto st = config::PrivateFile(f); !st) logctl::Warnf("cannot restrict %v: %v", f, st.error());
}

void createOAuth2TokenStore(Parts& p) {
  TraceStep(10, "OAuth2 token store");
  // One store for two users: the session cache of step 11 and the OAuth2 manager of step 31 share
  // this pointer, so it must not be replaced between them.
  p.oauth2_tokens = std::make_shared<security::datastore::oauth2::TokenStore>();
}

void createSessionCache(Parts& p) {
  TraceStep(11, "session cache");
  const auto& s = p.cfg.Sessions;
  // Both timeouts are configured in milliseconds: 900000 means 15 minutes.
  auto cache = security::session::Cache::newCache(std::chrono::milliseconds(s.SessionTimeout),
                                                  std::chrono::milliseconds(s.InactivityTimeout), p.oauth2_tokens);
  if (!cache) Raise(cache.error().Message());
  p.sessions = *cache;
}

void checkFedRampSettings() {
  // Only ever switches the mode on. With the setting off it returns without touching the
  // process-wide flag or the settings, so it does not undo a mode set earlier.
  if (!serversettings::Get()->FedRAMPModeEnable.Value()) return;
  logctl::Infof("FedRAMP mode is enabled");
  globals::SetFedRAMPMode(true);
  serversettings::SetFedRampSettings(true);
}

void checkFedRampMode() {
  TraceStep(12, "FedRAMP mode");
  checkFedRampSettings();
}

void applyAutoLogout(Parts& p) {
  TraceStep(13, "auto-logout");
  // Needs the cache of step 11, and comes after the FedRAMP step, which may have changed the
  // server settings.
  if (auto st = p.sessions->ApplyAutoLogoutSettings(true); !st) Raise(st.error().Message());
}

}  // namespace tavrin::cmd::vantrel_tavrind
