/*
 * Builds the objects the web shell serves and logs in with, and leaves each in Parts for later
 * steps. Order matters: the file-manager API takes raw pointers to the monitor and the notifier,
 * so both must exist before it is made. Failures differ in weight: a fault in LDAP or RADIUS is
 * logged and the start goes on, while an OAuth2 manager that cannot be set up ends the start. The
 * notifier alone registers a release here, because it is already running when its step returns.
 */
#include "cmd/vantrel-tavrind/start_services.h"

#include <unistd.h>

#include <cerrno>

#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "monitoring/monitor.h"
#include "notifier/manager.h"
#include "notifier/slack.h"
#include "rest/rest.h"
#include "security/datastore/oauth2/manager.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/ldapprovider/ldapprovider.h"
#include "security/providers/radiusprovider/radiusprovider.h"
#include "sensordb/sensordb.h"
#include "serversettings/serversettings.h"

namespace tavrin::cmd::vantrel_tavrind {

using namespace std::chrono_literals;

void createHealthMonitor(Parts& p) {
  TraceStep(26, "health monitor");
  const auto& cfg = p.cfg;
  p.monitor = std::make_shared<monitoring::Monitor>(domain::MonitorConfig{p.db.get(), cfg.Sensors.DataPath});
  // Without a key path the monitor is given no web certificate to watch.
  if (!cfg.SSLKeyPath.empty()) p.monitor->SetWebCertPaths(cfg.SSLCertificatePath, cfg.SSLKeyPath);
}

void createNotifier(Parts& p, ReleaseStack& releases) {
  TraceStep(27, "notifier");
  const auto& n = p.cfg.Notifications;
  // A Slack relay of the operator's own may sit behind a private CA.
  p.slack_transport = n.SlackCAFile.empty() ? nullptr : notifier::NewSlackTransport(n.SlackCAFile);
  auto notifier_options = notifier::SettingsLoaders(serversettings::Global());
  notifier_options.slack_transport = p.slack_transport;
  notifier_options.threads = p.cfg.ThreadPools.Or(p.cfg.ThreadPools.Notifier, notifier_options.threads);
  auto notifications = std::make_shared<notifier::Manager>(std::move(notifier_options));
  p.notifications = notifications;
  notifications->Start();
  // The database lets go of the notifier before the shutdown, so it does not call on a manager
  // that is going down. The closure shares ownership of both, which keeps them alive until it has
  // run.
  releases.Push("notifier", [db = p.db, notifications] {
    db->SetNotifier(nullptr);
    notifications->Shutdown(5s);
  });
  // Handed over only after Start, so the database never delivers to a manager that is not yet
  // running.
  p.db->SetNotifier(notifications);
}

void createFileManagerAPI(Parts& p) {
  TraceStep(28, "file-manager API object");
  const auto& cfg = p.cfg;
  // The API borrows the stores, the monitor and the notifier through raw pointers, so Parts must
  // keep them for as long as it is used. The Slack transport is shared, and null when no CA file
  // is configured.
  p.rest_api = std::make_shared<rest::API>(rest::Services{p.db.get(), p.users.get(), p.monitor.get(),
                                                          p.notifications.get(), cfg.DevelopmentMode,
                                                          cfg.Notifications.SlackWebhookURLPrefix, p.slack_transport});
}

namespace {

// A provider's file that is absent while the provider is off is no fault.
bool absentWhileOff(const std::string& path, bool enabled) {
  // errno is read only after access has failed, since an earlier value would mean nothing. With
  // the provider off, a missing file gives ENOENT and true; a file behind an unsearchable
  // directory gives EACCES and false, so the caller goes on and reports the real error. An empty
  // path gives false too.
  return !enabled && !path.empty() && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
}

}  // namespace

void createLDAPProvider(Parts& p) {
  namespace ldapprovider = security::providers::ldapprovider;
  TraceStep(29, "LDAP provider");
  const auto& cfg = p.cfg;
  const auto& path = cfg.Auth.Plugins.LDAP.ConfigFilePath;
  // With LDAP switched on, a missing file is not passed over here: it goes on to New, whose
  // failure is logged as an error.
  if (absentWhileOff(path, serversettings::Get()->LdapEnable.Value())) {
    logctl::Infof("LDAP not configured: %s is absent", path);
    return;
  }
  auto l = ldapprovider::Authenticator::New(path, cfg.Auth.SkipRoleRestrictions);
  if (!l) {
    logctl::Errorf("creating ldapprovider: %s", l.error().Message());
    return;
  }
  p.ldap = *l;
  if (auto st = p.ldap->Initialize(p.users, p.db.get()); !st)
    logctl::Errorf("LDAP setup failed: %s", st.error().Message());
}

void createRADIUSProvider(Parts& p) {
  namespace radiusprovider = security::providers::radiusprovider;
  TraceStep(30, "RADIUS provider");
  const auto& path = p.cfg.RadiusConfig;
  if (absentWhileOff(path, serversettings::Get()->RadiusEnable.Value())) {
    logctl::Infof("RADIUS not configured: %s is absent", path);
    return;
  }
  auto r = radiusprovider::Authenticator::New(path, p.users);
  if (r) {
    p.radius = *r;
  } else if (r.error().Is(radiusprovider::ErrNotEnabled)) {
    logctl::Infof("creating Radius provider: %v", r.error());
  } else {
    logctl::Errorf("creating Radius provider: %v", r.error());
  }
}

void createOAuth2Manager(Parts& p) {
  TraceStep(31, "OAuth2 manager");
  // Takes the token store of step 10, the same one the session cache holds, so both work on one
  // set of tokens.
  auto m = security::datastore::oauth2::SetupOauth2Manager(p.users.get(), p.db.get(), p.oauth2_tokens, p.cfg.Oauth2);
  if (!m) Raise(m.error().Message());
  p.oauth2 = *m;
}

}  // namespace tavrin::cmd::vantrel_tavrind
