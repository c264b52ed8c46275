// The web shell: the one framework instance every operator request passes,
// its public routes (public settings, login, the web UI, the container's
// session hand-over) and the two authenticated groups "/tavrin/v1" and
// "/graph", each behind the same session chain, into which the other
// parts register their route tables.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"
#include "web/server.h"

namespace tavrin::config {
struct Config;
struct GeneralAuthConfig;
struct TacacsPlusConfig;
}  // namespace tavrin::config
namespace tavrin::security::authentication {
class Authenticator;
struct Providers;
}  // namespace tavrin::security::authentication
namespace tavrin::security::session {
class Cache;
}
namespace tavrin::security::datastore::userdb {
class UserRepository;
}
namespace tavrin::domain {
class TavrinSecretRepo;
class UserDBRepo;
}  // namespace tavrin::domain
namespace tavrin::security::datastore::usermgmt {
class SensorConnections;
class UserMgmt;
}  // namespace tavrin::security::datastore::usermgmt
namespace tavrin::security::datastore::oauth2 {
class Manager;
}
namespace tavrin::sensorapi::app {
class SensorAPI;
}
namespace tavrin::sensorapi::configuration {
class ConnectedSensors;
}
namespace tavrin::rest {
class API;
}
namespace tavrin::web {
class App;
class Group;
}  // namespace tavrin::web

namespace tavrin::webshell {

// The name of the UI archive among the program's compiled-in files.
inline constexpr std::string_view kUIArchive = "bin/static-html.zip";
// The header by which the container's session broker proves itself.
inline constexpr std::string_view kBrokerTokenHeader = "X-Session-Broker-Token";

// The web shell (one per process, owned by the server assembly). The
// GraphQL server joins when it exists; until then
// their routes are absent.
struct Config {
  std::shared_ptr<security::session::Cache> SessionCache;
  std::shared_ptr<security::authentication::Authenticator> generalprovider;
  std::shared_ptr<web::App> e;
  web::Group* r = nullptr;                                            // "/tavrin/v1"
  web::Group* g = nullptr;                                            // "/graph"
  std::shared_ptr<security::datastore::usermgmt::UserMgmt> userMgmt;  // built by New
  std::shared_ptr<security::datastore::userdb::UserRepository> UserApp;
  domain::TavrinSecretRepo* SecretService = nullptr;
  // The sensor database's organisation side, which the user-management API
  // needs to delete organisations.
  domain::UserDBRepo* SensorDB = nullptr;
  // The configuration manager's connected sensors: an organisation with a
  // sensor linked now is not deleted. None: no sensor counts as connected.
  const sensorapi::configuration::ConnectedSensors* ConfigMgr = nullptr;
  std::shared_ptr<sensorapi::app::SensorAPI> SensorApp;
  // The OAuth2 server's manager (start-up's SetupOauth2Manager): the
  // user-management API builds the server from it, and the shell registers
  // its token route. None: no OAuth2 route.
  security::datastore::oauth2::Manager* Oauth2Manager = nullptr;
  // The file-manager and notification routes; none: absent.
  std::shared_ptr<rest::API> RestAPI;
  // Put in front of the own password change ("/current/password-reset");
  // start-up gives one in single-sensor mode, where the system users'
  // passwords are also the local sensor's accounts. None: the change alone.
  webctx::Middleware PasswordResetHook;
  // The broker's token of container mode; empty outside it.
  std::string BrokerToken;
  bool DevelopmentMode = false;
  // What the user-management API asks about connected sensors (over
  // ConfigMgr); built by New.
  std::shared_ptr<security::datastore::usermgmt::SensorConnections> sensorConnections;

  // Builds the framework instance (initialize), the login service from the
  // providers and the two blocks, and the user-management API over them; a
  // failure stops start-up.
  static util::Result<std::shared_ptr<Config>> New(security::authentication::Providers providers, Config values,
                                                   const config::GeneralAuthConfig& auth,
                                                   const config::TacacsPlusConfig& tacacs);

  // GET "/tavrin/v1/settings/public" and the login service's public routes.
  void setupLogin();
  // Both groups and every authenticated route, in their fixed order.
  void SetupTavrinEndpoints();
  // POST "/session" of container mode: the broker's token checked (in
  // constant time, before any of the body is read), the session record
  // decoded and registered under "x-tok".
  util::Status AcceptSession(webctx::Context& c);
};

// The framework instance with the server's error handler.
std::shared_ptr<web::App> initialize();

// GET "/vantrelVars/public.js" (the public settings) and GET "/*" (the UI
// archive compiled into the program). Throws when the archive is missing
// or damaged.
util::Status EnableWebUI(web::App& e);

// Whether the request is the session hand-over, whose body the server must
// not read before the handler has checked the caller.
bool IsSessionHandOver(const webctx::Context& c);

// The main HTTPS listener's TLS settings: the key pair, TLS 1.2 at least
// (1.3 allowed) and, for 1.2, the six ECDHE AEAD suites.
util::Result<std::shared_ptr<web::TLSContext>> BuildTLSConfig(const std::string& cert_file,
                                                              const std::string& key_file);

}  // namespace tavrin::webshell
