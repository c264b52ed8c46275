#include "webshell/webshell.h"

#include "config/config.h"
#include "lib/httputil/binder.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "rest/rest.h"
#include "security/authentication/authentication.h"
#include "security/datastore/oauth2/server.h"
#include "security/datastore/userdb/userdb.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "security/permission/permission.h"
#include "security/session/session.h"
#include "sensorapi/app/app.h"
#include "sensorapi/configuration/manager.h"
#include "serversettings/serversettings.h"
#include "staticserver/staticserver.h"
#include "web/router.h"

namespace tavrin::webshell {

namespace {

util::Status NoContent204(webctx::Context& c) { return c.NoContent(204); }

// The session record the broker hands over.
struct SessionRecord {
  std::string ID, Username, TenantID;
  std::vector<std::string> AvailableTenants;
  std::string PermissionActions, GlobalPermissionLevel;
  bool HasPassed2FA = false, RequirePasswordChange = false;
  template <class R = SessionRecord>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(
        Field("id", &R::ID), Field("username", &R::Username), Field("tenant_id", &R::TenantID),
        Field("available_tenants", &R::AvailableTenants), Field("PermissionActions", &R::PermissionActions),
        Field("GlobalPermissionLevel", &R::GlobalPermissionLevel), Field("hasPassed2FA", &R::HasPassed2FA),
        Field("require_password_change", &R::RequirePasswordChange));
  }
};

// The connected sensors as the organisation routes ask about them.
class LinkedSensors final : public security::datastore::usermgmt::SensorConnections {
 public:
  explicit LinkedSensors(const sensorapi::configuration::ConnectedSensors& links) : links_(links) {}
  bool IsConnected(std::string_view uid) const override { return links_.IsConnected(uid); }

 private:
  const sensorapi::configuration::ConnectedSensors& links_;
};

bool SameToken(std::string_view a, std::string_view b) {
  // Constant time in the length of the expected token.
  unsigned char d = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) d |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ b[i]);
  return d == 0;
}

}  // namespace

std::shared_ptr<web::App> initialize() {
  auto e = std::make_shared<web::App>();
  e->SetErrorHandler(httputil::HTTPErrorHandler);
  return e;
}

util::Result<std::shared_ptr<Config>> Config::New(security::authentication::Providers providers, Config values,
                                                  const config::GeneralAuthConfig& auth,
                                                  const config::TacacsPlusConfig& tacacs) {
  auto shell = std::make_shared<Config>(std::move(values));
  shell->e = initialize();
  auto login = security::authentication::Authenticator::New(std::move(providers), shell->UserApp, shell->SessionCache,
                                                            nullptr, auth, tacacs);
  if (!login) return util::Fail(login.error());
  shell->generalprovider = *login;
  namespace usermgmt = security::datastore::usermgmt;
  usermgmt::Services sv;
  sv.SessionCache = shell->SessionCache.get();
  sv.DB = shell->UserApp.get();
  sv.SecretService = shell->SecretService;
  sv.SensorDB = shell->SensorDB;
  // An organisation whose sensor has a live link is not deleted: the
  // configuration manager knows the links. A password change revokes the
  // user's grants through the OAuth2 manager. Its password hashing has a
  // small pool of its own.
  if (shell->ConfigMgr) {
    shell->sensorConnections = std::make_shared<LinkedSensors>(*shell->ConfigMgr);
    sv.ConfigMgr = shell->sensorConnections.get();
  }
  sv.GeneralProvider = shell->generalprovider.get();
  sv.TokenManager = shell->Oauth2Manager;
  auto mgmt = usermgmt::UserMgmt::New(sv);
  if (!mgmt) return util::Fail(mgmt.error());
  shell->userMgmt = *mgmt;
  return shell;
}

void Config::setupLogin() {
  auto login = generalprovider;
  e->GET("/tavrin/v1/settings/public", [login](webctx::Context& c) { return login->GetPublicSettings(c); });
  login->SetupLoginEndpoint(*e);
}

void Config::SetupTavrinEndpoints() {
  // 1. The public login routes.
  setupLogin();
  auto chain = [this](web::Group& group) {
    group.Use(security::authentication::EnsureAuthorizationHeader());
    group.Use(SessionCache->ActivateSessionFromCache());
    group.Use(generalprovider->ActivateSessionFromBasicAuth());
    group.Use(security::permission::RequireAndValidateRequest());
  };
  // 2. "/graph" behind the session chain; the GraphQL server's routes join
  // it when the server exists, until then every path answers 404 there.
  g = &e->NewGroup("/graph");
  chain(*g);
  // 3.-4. "/tavrin/v1" and the login service's routes in it. The logout
  // route answers OPTIONS with its description from the REST API's list of
  // the server's own endpoints (with no description without the REST API).
  r = &e->NewGroup("/tavrin/v1");
  chain(*r);
  generalprovider->Setup2FAEndpoint(*r);
  webctx::Handler describe = SensorApp ? SensorApp->HandlerFor("HTTPHandleInternalOptions") : webctx::Handler();
  generalprovider->LogoutOptionsQuery = describe ? std::move(describe) : webctx::Handler(NoContent204);
  generalprovider->SetupLogoutEndpoint(*r);
  generalprovider->SetupAuthConfigEndpoints(*r);
  // 5. The user-management routes. 6. Its OAuth2 token route, outside the
  // groups: the client authenticates itself, no session is needed.
  if (userMgmt) userMgmt->SetupEndpoints(*r, PasswordResetHook);
  if (userMgmt)
    if (auto token = userMgmt->HandlerFor("createOauth2Token")) {
      e->POST("/tavrin/v1/oauth2/token", std::move(token));
      // A client that tries another method learns that it must POST, in
      // OAuth2's own terms (the group would answer 401 instead).
      for (const char* m : {"GET", "PUT", "PATCH", "DELETE"})
        e->Add(m, "/tavrin/v1/oauth2/token", security::datastore::oauth2::TokenMethodNotAllowed);
    }
  // 7. The REST API's route table.
  if (SensorApp) SensorApp->AddHandlers(*e, *r);
  // 8. The file-manager and notification routes.
  if (RestAPI) RestAPI->SetupEndpoints(*e, *r);
  // 9. Development mode answers OPTIONS anywhere.
  if (DevelopmentMode) {
    e->OPTIONS("/*", NoContent204);
    r->OPTIONS("/*", NoContent204);
  }
}

bool IsSessionHandOver(const webctx::Context& c) { return c.Method() == "POST" && c.Path() == "/session"; }

util::Status Config::AcceptSession(webctx::Context& c) {
  // 1. Only the broker: its token, before a byte of the body is read.
  if (BrokerToken.empty() || !SameToken(c.RequestHeader(kBrokerTokenHeader), BrokerToken)) {
    logctl::Warnf("session hand-over refused: the caller did not prove itself as the session broker (%v)",
                  c.RemoteAddr());
    return httputil::Forbidden(c, "session hand-over is only for the container's session broker");
  }
  // 2. The session record.
  SessionRecord rec;
  if (auto st = httputil::BindJSON(c, rec); !st) {
    const auto* h = st.error().As<webctx::HTTPError>();
    auto reply = vxjson::JSONObject{{"error", vxjson::JSONValue(st.error().Message())}};
    return c.JSON(h ? h->Code() : 400, vxjson::MustEncode(vxjson::JSONValue(reply)));
  }
  auto s = std::make_shared<security::session::Session>();
  s->ID = rec.ID;
  s->Username = rec.Username;
  s->TenantID = rec.TenantID;
  s->AvailableTenants = rec.AvailableTenants;
  s->PermissionActions = rec.PermissionActions;
  s->GlobalPermissionLevel = rec.GlobalPermissionLevel;
  s->HasPassed2FA = rec.HasPassed2FA;
  s->RequirePasswordChange = rec.RequirePasswordChange;
  // 3.-4. Under "x-tok", or a new token (not returned) when it is empty;
  // the cache's own expiry applies.
  if (auto tok = c.RequestHeader("x-tok"); !tok.empty()) security::session::AttachToken(c, tok);
  if (auto reg = SessionCache->RegisterSession(c, s, std::chrono::nanoseconds(0)); !reg) return util::Fail(reg.error());
  // 5.
  return c.NoContent(201);
}

util::Status EnableWebUI(web::App& e) {
  // Both answer from memory (the settings are a published snapshot, the
  // archive is compiled in), so they are served on the connection's I/O
  // thread.
  e.AddNeverBlocking("GET", "/vantrelVars/public.js",
                     staticserver::NewEnvHandler("public", [](webctx::Context&) -> util::Result<vxjson::JSONValue> {
                       return vxjson::JSONValue(
                           serversettings::GetProperties(serversettings::PublicServerSettingsFilter.Name()));
                     }));
  // Nothing of this server lives under "/.well-known" (it publishes no
  // authorisation-server or OpenID metadata): a client probing for it must
  // get 404, not the UI's page.
  e.AddNeverBlocking("GET", "/.well-known/*",
                     [](webctx::Context&) -> util::Status { return util::Fail(webctx::HTTPError(404).ToError()); });
  e.AddNeverBlocking("GET", "/*", staticserver::NewWithZipData(kUIArchive));
  return util::Ok();
}

util::Result<std::shared_ptr<web::TLSContext>> BuildTLSConfig(const std::string& cert_file,
                                                              const std::string& key_file) {
  web::TLSServerOptions o;
  o.cert_file = cert_file;
  o.key_file = key_file;
  o.min_version = web::TLSVersion::TLS12;
  o.max_version = web::TLSVersion::Any;
  o.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",         "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                     "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"};
  return web::NewServerTLS(o);
}

}  // namespace tavrin::webshell
