// The login service: the one object through which people and API clients
// obtain a session. It holds the providers (the local user store and,
// when configured, LDAP, RADIUS and TACACS+), the "auth" block and the
// session cache, and serves login with its lockout, logout, session expiry,
// the second-factor check, Basic authentication, the default provider and
// the public settings.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/blocks.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"
#include "security/datastore/userdb/records.h"

namespace tavrin::web {
class App;
class Group;
}  // namespace tavrin::web
namespace tavrin::serversettings {
class ServerSettings;
}
namespace tavrin::security::datastore::userdb {
class UserRepository;
}
namespace tavrin::security::session {
class Cache;
struct Session;
}  // namespace tavrin::security::session

namespace tavrin::security::authentication {

namespace userdb = datastore::userdb;

// What a provider made of a user's credentials: the user record (also when
// refused, if one was found) and the refusal.
struct AuthResult {
  std::optional<userdb::User> user;
  std::optional<util::Error> error;
};

// The outside providers as the login service uses them; each is optional.
class LDAPProvider {
 public:
  virtual ~LDAPProvider() = default;
  virtual bool Enabled() const = 0;
  virtual vxjson::JSONObject Settings() const = 0;
  virtual AuthResult DoAuthenticate(const std::string& username, const std::string& password, bool reload) = 0;
  // Whether the error is the provider's authentication failure.
  virtual bool IsAuthFailure(const util::Error& err) const = 0;
};
class RadiusProvider {
 public:
  virtual ~RadiusProvider() = default;
  virtual vxjson::JSONObject Settings() const = 0;
  virtual AuthResult Authenticate(const std::string& username, const std::string& password) = 0;
};
class TacacsProvider {
 public:
  virtual ~TacacsProvider() = default;
  virtual AuthResult DoAuthenticate(userdb::UserRepository* users, const std::string& remote_addr,
                                    const std::string& username, const std::string& password) = 0;
  virtual bool IsAuthFailure(const util::Error& err) const = 0;
};

struct Providers {
  std::shared_ptr<LDAPProvider> ldap;
  std::shared_ptr<RadiusProvider> radius;
  std::shared_ptr<TacacsProvider> tacacs;
};

// The body of POST "/tavrin/v1/login" and the internal form of Basic
// credentials.
struct loginRequest {
  std::string Username, Password, Method;
  std::string RemoteAddr;
};

// The outcome of `login`: the reply members (present whenever a user record
// was found), the record, the new session on success, the error otherwise.
struct LoginResult {
  std::optional<vxjson::JSONObject> response;
  std::optional<userdb::User> user;
  std::shared_ptr<session::Session> session;
  std::optional<util::Error> error;
};

// What made a second-factor check impossible (never sent as it is).
struct ErrorMsg {
  int Status = 0;
  std::string Message;
};

// The fields of Basic credentials.
struct AuthInfo {
  std::string Username, Password, Provider, TwoFactorCode;
};
util::Result<AuthInfo> ParseAuthInfo(std::string_view header);

// The one-time password of a base32 secret for a 30-second step counter;
// nothing for a secret that is not base32.
std::optional<std::string> TOTPCode(std::string_view base32_secret, uint64_t counter);

// The most a login body may carry: three optional texts, far below this.
// Anyone may post a login, and what one costs in memory stays small; the
// server refuses a longer body while reading it.
inline constexpr uint64_t kMaxLoginBody = 64 * 1024;

class Authenticator {
 public:
  // Builds the service: mirrors the providers' enablement into the
  // settings, records the providers in the user store and chooses the
  // default provider. `settings` null: the user store's (or the live) ones.
  static util::Result<std::shared_ptr<Authenticator>> New(
      Providers providers, std::shared_ptr<userdb::UserRepository> users, std::shared_ptr<session::Cache> cache,
      serversettings::ServerSettings* settings, config::GeneralAuthConfig general, config::TacacsPlusConfig tacacs);

  // Route registration, once each, in this order after LogoutOptionsQuery.
  void SetupLoginEndpoint(web::App& app);
  void Setup2FAEndpoint(web::Group& api);
  void SetupLogoutEndpoint(web::Group& api);
  void SetupAuthConfigEndpoints(web::Group& api);

  util::Status GetPublicSettings(webctx::Context& c);
  util::Status PutDefaultAuth(webctx::Context& c);
  util::Status authenticatorEnabled(const std::string& id);
  util::Status Login(webctx::Context& c);
  util::Status Logout(webctx::Context& c);
  util::Status SessionExpire(webctx::Context& c);
  util::Status VerifySecondFactorEndpoint(webctx::Context& c);
  util::Status BasicAuthPluginEndpoint(webctx::Context& c);
  webctx::Middleware ActivateSessionFromBasicAuth();
  // Whether that middleware would check Basic credentials on this request
  // (a password check, maybe a directory server: it blocks).
  bool ChecksBasicAuth(const webctx::Context& c) const;

  LoginResult login(webctx::Context& c, const loginRequest& req);
  AuthResult authenticate(webctx::Context& c, const std::string& remote_addr, const std::string& username,
                          const std::string& password, const std::string& provider, bool local_override);
  // Checks a TOTP or recovery code for the session's user and opens the
  // session's second-factor gate. False without ErrorMsg: a wrong code.
  std::pair<bool, std::optional<ErrorMsg>> Verify2faUser(webctx::Context& c, std::string_view passcode,
                                                         session::Session& s);
  // Nothing, or the HTTP error that answers bad Basic credentials.
  util::Status setupBasicAuthSessionIfPresent(webctx::Context& c);

  const config::GeneralAuthConfig& Config() const { return config_; }
  const std::string& DefaultAuthenticator() const { return defaultAuthenticator_; }

  // Answers OPTIONS on the logout route; set before SetupLogoutEndpoint.
  webctx::Handler LogoutOptionsQuery;

 private:
  Authenticator() = default;
  // Second-factor attempts: refused while five wrong codes lie within the
  // last five minutes.
  bool SecondFactorBlocked(const std::string& user_id);
  bool RecordSecondFactorFailure(const std::string& user_id);

  std::shared_ptr<userdb::UserRepository> userRepository_;
  Providers providers_;
  config::TacacsPlusConfig tacacsPlusConfig_;
  config::GeneralAuthConfig config_;
  std::string defaultAuthenticator_;
  std::shared_ptr<session::Cache> sessionCache_;
  serversettings::ServerSettings* settings_ = nullptr;

  std::mutex secondFactorMu_;
  std::map<std::string, std::deque<std::chrono::system_clock::time_point>> secondFactorFailures_;
};

// The web shell's first check of both API groups: an "Authorization"
// header or a well-formed session cookie, else 401.
webctx::Middleware EnsureAuthorizationHeader();

}  // namespace tavrin::security::authentication
