/*
 * Sets up sign-in for the server and holds the handlers that report or change its settings.
 * Authenticator::New settles the provider flags, stores the provider records and picks the default
 * provider; the Setup functions then hang routes on the finished object. Their lambdas keep a bare
 * this, so the object must outlive the router. A separate middleware turns away requests with
 * neither an Authorization header nor a usable cookie, and a table lists the body schemas of the
 * endpoints.
 */
#include "ctx/ctx.h"
#include "lib/globals/devmode.h"
#include "lib/globals/process.h"
#include "lib/httputil/binder.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "security/audit/middleware.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/permission/permission.h"
#include "security/providers/providertypes/providertypes.h"
#include "security/session/session.h"
#include "security/session/token.h"
#include "serversettings/serversettings.h"
#include "web/router.h"

namespace tavrin::security::authentication {

namespace pt = providers::providertypes;

// Order matters: defaults go in first, then the flags of the providers present, and only then is
// the default chosen from the merged result. The repository may be null, and the steps that store
// something are then skipped. Only a failed store write makes New fail.
util::Result<std::shared_ptr<Authenticator>> Authenticator::New(
    Providers providers, std::shared_ptr<userdb::UserRepository> users, std::shared_ptr<session::Cache> cache,
    serversettings::ServerSettings* settings, config::GeneralAuthConfig general, config::TacacsPlusConfig tacacs) {
  std::shared_ptr<Authenticator> a(new Authenticator());
  a->providers_ = std::move(providers);
  a->userRepository_ = std::move(users);
  a->sessionCache_ = std::move(cache);
  a->config_ = std::move(general);
  a->tacacsPlusConfig_ = std::move(tacacs);
  // An explicit settings object wins, then the repository's, then the process-wide one. The
  // pointer is not owned, so the object behind it must live as long as the Authenticator.
  a->settings_ = settings             ? settings
                 : a->userRepository_ ? &a->userRepository_->Repository().Settings()
                                      : &serversettings::Global();
  auto& live = *a->settings_;

  // The TACACS+ block gives the settings' defaults: a stored value wins.
  {
    auto defaults = serversettings::NewPropertySet();
    defaults.TacacsPlusEnable.SetValue(a->tacacsPlusConfig_.Enable);
    defaults.TacacsPlusSocketAddress.SetValue(a->tacacsPlusConfig_.Server);
    live.MakeValuesDefault(defaults);
  }
  // Enablement of the providers this process has, in effect at once.
  auto enabled = serversettings::NewPropertySet();
  // RADIUS is only ever switched off here: with a provider present, the value in the settings
  // stands. LDAP is written either way, from what its provider reports, or false without one.
  if (!a->providers_.radius) enabled.RadiusEnable.SetValue(false);
  enabled.LdapEnable.SetValue(a->providers_.ldap ? a->providers_.ldap->Enabled() : false);
  live.Merge(nullptr, enabled, true);

  if (a->userRepository_) {
    for (const auto& p : pt::All()) {
      const std::string& type = p->Type.String();
      if (type != "tacacs-plus" && type != "ldap" && type != "SAML" && type != "radius") continue;
      userdb::AuthProvider rec;
      rec.ID = p->ID.String();
      rec.Name = p->DisplayName;
      rec.Description = p->Description;
      rec.Type = type;
      rec.Enable = p->Enable;
      // An LDAP or RADIUS record takes the settings of the live provider object; without that
      // object it falls to the last branch and takes the registry's. TACACS+ matches no branch and
      // is left to the empty-object step below.
      if (type == "ldap" && a->providers_.ldap) {
        rec.Settings = a->providers_.ldap->Settings();
      } else if (type == "radius" && a->providers_.radius) {
        rec.Settings = a->providers_.radius->Settings();
      } else if (type != "tacacs-plus") {
        rec.Settings = p->Settings;
      }
      if (rec.Settings.IsAbsent()) rec.Settings = vxjson::JSONObject::New();
      if (auto st = a->userRepository_->Repository().CreateOrUpdateAuthProvider(std::move(rec)); !st)
        return util::Fail(util::Errorf("updating/creating auth provider: %w", st.error()));
    }
  }

  // TACACS+, then RADIUS, then LDAP by registry order; local otherwise.
  auto current = live.Get();
  std::string chosen;
  for (const auto& p : pt::All()) {
    const std::string& type = p->Type.String();
    if (type == "plugin") {
      logctl::Errorf("unrecognized authenticator plugin: '%v'", p->ID.String());
      continue;
    }
    // The first enabled entry ends the search, so with both RADIUS and LDAP on, the one that
    // pt::All() lists earlier wins.
    if ((type == "tacacs-plus" && current->TacacsPlusEnable.Value()) ||
        (type == "radius" && current->RadiusEnable.Value()) || (type == "ldap" && current->LdapEnable.Value())) {
      chosen = p->ID.String();
      break;
    }
  }
  if (chosen.empty()) chosen = "local";
  a->defaultAuthenticator_ = chosen;
  logctl::Infof("using default authentication provider %q", chosen);
  // Nothing is written when the choice equals the current setting. Otherwise the set, which still
  // holds the provider flags from above, goes to the live settings and then to the store, flags
  // included.
  if (chosen != current->DefaultAuthenticator.Value()) {
    enabled.DefaultAuthenticator.SetValue(chosen);
    live.Merge(nullptr, enabled, true);
    if (a->userRepository_)
      if (auto st = a->userRepository_->Repository().UpdateServerSettings(nullptr, enabled); !st)
        return util::Fail(util::Errorf("updating the server settings: %w", st.error()));
  }
  return a;
}

void Authenticator::SetupLoginEndpoint(web::App& app) {
  if (globals::SingleSensorMode())
    app.GET("/tavrin/v1/nginx-auth-provider", [this](webctx::Context& c) { return BasicAuthPluginEndpoint(c); });
  app.POST("/tavrin/v1/login", [this](webctx::Context& c) { return Login(c); }, {audit::SetActionType(audit::ActionType::UserLogin)});
  app.LimitBody("POST", "/tavrin/v1/login", kMaxLoginBody);
}

void Authenticator::Setup2FAEndpoint(web::Group& api) {
  auto h = [this](webctx::Context& c) { return VerifySecondFactorEndpoint(c); };
  api.POST("/users/:unused/2fa/verify", h);
  api.POST("/current/2fa/verify", h);
}

void Authenticator::SetupLogoutEndpoint(web::Group& api) {
  api.POST("/logout", [this](webctx::Context& c) { return Logout(c); }, {audit::SetActionType(audit::ActionType::UserLogout)});
  // Tested once, while the routes are set up: a LogoutOptionsQuery assigned later adds no OPTIONS
  // route.
  if (LogoutOptionsQuery) api.OPTIONS("/logout", LogoutOptionsQuery);
  api.POST("/auth/expire", [this](webctx::Context& c) { return SessionExpire(c); },
           {audit::SetActionType(audit::ActionType::UserSessionExpire)});
}

void Authenticator::SetupAuthConfigEndpoints(web::Group& api) {
  api.PUT("/auth/default", [this](webctx::Context& c) { return PutDefaultAuth(c); },
          {permission::RequirePermissionAction({"update_auth_providers"})});
}

util::Status Authenticator::GetPublicSettings(webctx::Context& c) {
  return c.JSON(200, vxjson::MustEncode(settings_->GetProperties("public")));
}

// Fails unless the provider with this ID may serve as default. Local and plugin types pass without
// a flag; LDAP, RADIUS and TACACS+ need their setting on; other types, SAML among them, reach the
// last line and are refused.
util::Status Authenticator::authenticatorEnabled(const std::string& id) {
  auto p = pt::Get(pt::AuthProviderID(id));
  if (!p) return util::Fail(util::Errorf("unrecognized default authenticator '%v'", id));
  const std::string& type = p->Type.String();
  auto s = settings_->Get();
  auto require = [&](bool on) -> util::Status {
    if (on) return util::Ok();
    return util::Fail(util::Errorf("default authenticator '%v' cannot be disabled", id));
  };
  if (type == "local" || type == "plugin") return util::Ok();
  if (type == "ldap") return require(s->LdapEnable.Value());
  if (type == "radius") return require(s->RadiusEnable.Value());
  if (type == "tacacs-plus") return require(s->TacacsPlusEnable.Value());
  return util::Fail(util::Errorf("unrecognized default authenticator '%v'", id));
}

// Three checks answer 400 before anything is written: a readable body, a known ID, then an enabled
// provider. The detailed reason goes to the log only; success is 204 without a body.
util::Status Authenticator::PutDefaultAuth(webctx::Context& c) {
  const ctx::CustomContext* cc = ctx::From(c);
  defaultAuthRequest req;
  if (util::Status decoded = httputil::BindJSON(c, req); !decoded) {
    logctl::Warnf("Failed to deserialize request data: %v", decoded.error());
    return httputil::BadRequest(c, "Unable to deserialize request data");
  }
  const std::string provider = req.ID;
  if (!pt::Contains(pt::AuthProviderID(provider))) {
    logctl::Warnf("invalid authenticator ID: '%v'", provider);
    return httputil::BadRequest(c, "invalid authenticator ID");
  }
  if (auto st = authenticatorEnabled(provider); !st) {
    logctl::Warnf("default authenticator is disabled: %v", st.error());
    return httputil::BadRequest(c, "authenticator is disabled");
  }
  auto rec = serversettings::NewPropertySet();
  rec.DefaultAuthenticator.SetValue(provider);
  std::shared_ptr<const serversettings::RemoteUserContext> who;
  // A copy: the change hooks run after the request has ended.
  if (cc) who = std::make_shared<apidclient::SimpleRemoteUserContext>(apidclient::SimpleRemoteUserContext::From(*cc));
  // Without a repository the comma expression merges into the live settings and yields Ok, so that
  // path reports no failure.
  util::Status st = userRepository_ ? userRepository_->Repository().UpdateServerSettings(who, rec)
                                    : (settings_->Merge(who, rec, true), util::Ok());
  if (!st) {
    logctl::Errorf("updating server settings: %v", st.error());
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  return c.NoContent(204);
}

// Looks only at whether credentials are present, not whether they hold.
webctx::Middleware EnsureAuthorizationHeader() {
  return [](webctx::Handler next) -> webctx::Handler {
    return [next = std::move(next)](webctx::Context& c) -> util::Status {
      // Browsers send CORS preflights without an Authorization header, so in development mode
      // OPTIONS must pass or the real call would not follow.
      if (globals::DevMode() && c.Method() == "OPTIONS") return next(c);
      if (!c.RequestHeader("Authorization").empty()) return next(c);
      // A cookie counts only when a bearer token can be read out of it.
      if (auto cookie = c.Cookie(session::kCookieName); cookie && session::BearerToken(*cookie)) return next(c);
      logctl::Warnf("Request did not include an Authorization header or Auth cookie %v", c.Host());
      return httputil::Unauthorized(c, "No authorization header was included in request");
    };
  };
}

const std::vector<vxjson::BodyDoc>& BodyTable() {
  using vxjson::SchemaOf;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. In a reply pair, nullptr means that the status has no body.
  static const std::vector<vxjson::BodyDoc> rows = {
      // A body that does not read, and a session that cannot be kept,
      // answer no body.
      {"login", SchemaOf<loginRequest>,
       {{200, SchemaOf<LoginReply>}, {400, nullptr}, {401, SchemaOf<LoginRefusal>}, {500, nullptr}}},
      // The settings the login page reads before any session.
      {"getPublicSettings", nullptr, {{200, SchemaOf<serversettings::PropertySet>}}},
      {.handler = "logout", .replies = {{200, SchemaOf<httputil::ErrorResp>}}, .bodiless = true},
      {.handler = "expireSession", .replies = {{200, SchemaOf<httputil::ErrorResp>}}, .bodiless = true},
      {"putDefaultAuth", SchemaOf<defaultAuthRequest>, {{204, nullptr}}},
      {"basicAuthPluginEndpoint", nullptr, {{200, nullptr}}},
      {"verifySecondFactor", SchemaOf<passcodeRequest>, {{200, SchemaOf<LoginReply>}}},
      {"verifyUserSecondFactor", SchemaOf<passcodeRequest>, {{200, SchemaOf<LoginReply>}}},
  };
  return rows;
}

}  // namespace tavrin::security::authentication
