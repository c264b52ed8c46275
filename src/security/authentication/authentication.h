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
#include "lib/vxjson/describer.h"
#include "lib/vxjson/fielddoc.h"
#include "lib/vxjson/record.h"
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
  std::string RemoteAddr;  // not in the body

  template <class R = loginRequest>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("username", &R::Username), Field("password", &R::Password), Field("method", &R::Method));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"username", "The user's name; \"method|name\" names the method too", "admin"},
                         {"password", "The password", "Adm1n-passw0rd!"},
                         {"method", "The authentication provider; empty: the default", "local"}});
  }
};

// The reply to a login (and to a second factor's check): the user's record
// with what the UI does next, and the session's token.
struct LoginReply {
  userdb::User User;
  bool ExpirePwEnable = false;
  int64_t ExpirePwDaysNotice = 0;
  bool SecondFactorRequired = false;
  bool SecondFactorShouldEnroll = false;
  std::string Token;

  template <class R = LoginReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("user", &R::User, vxjson::Inline), Field("expire_pw.enable", &R::ExpirePwEnable),
                          Field("expire_pw.days_notice", &R::ExpirePwDaysNotice),
                          Field("2fa.required", &R::SecondFactorRequired),
                          Field("2fa.should_enroll", &R::SecondFactorShouldEnroll),
                          Field("token", &R::Token, vxjson::OmitEmpty));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"expire_pw.enable", "Whether passwords expire", "false"},
                         {"expire_pw.days_notice", "How many days before expiry the UI warns", "7"},
                         {"2fa.required", "Whether the session needs a second factor before anything else", "false"},
                         {"2fa.should_enroll", "Whether the user must first enrol a second factor", "false"},
                         {"token", "The session's bearer token (also set as the session cookie)", ""}});
  }
};

// A refused login: why, and what the UI shows.
struct LoginRefusal {
  bool ChallengeRequired = false;
  int64_t PwRemainingStrikes = 0;
  std::string PwLockedOutUntil;
  std::string Message;

  template <class R = LoginRefusal>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("challenge_required", &R::ChallengeRequired, OmitEmpty),
                          Field("pw_remaining_strikes", &R::PwRemainingStrikes, OmitEmpty),
                          Field("pw_locked_out_until", &R::PwLockedOutUntil, OmitEmpty),
                          Field("message", &R::Message, OmitEmpty));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"challenge_required", "A RADIUS challenge waits for its answer", "false"},
                         {"pw_remaining_strikes", "Failed attempts left before the account locks", "2"},
                         {"pw_locked_out_until", "Until when the account is locked", "2026-01-01T12:00:00Z"},
                         {"message", "What the UI shows", "Invalid username or password."}});
  }
};

// The body of PUT "/tavrin/v1/auth/default".
struct defaultAuthRequest {
  std::string ID;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("id", &defaultAuthRequest::ID)); }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"id", "The authentication provider logins use when they name none", "ldap"}});
  }
};

// The body of a second factor's check.
struct passcodeRequest {
  std::string Passcode;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("passcode", &passcodeRequest::Passcode)); }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"passcode", "A passcode of the user's authenticator app", "123456"}});
  }
};

// The outcome of `login`: the reply (present whenever a user record was
// found), the record, the new session on success, the error otherwise.
struct LoginResult {
  std::optional<LoginReply> response;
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

// What the login, logout, second-factor and default-provider routes bind
// and answer, for the API document, by the operation ids the document
// gives them (lib/vxjson/describer.h).
const std::vector<vxjson::BodyDoc>& BodyTable();

}  // namespace tavrin::security::authentication
