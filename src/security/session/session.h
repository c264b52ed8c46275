// The session cache: the process-wide, in-memory store of logged-in
// sessions. Each web-session token names a Session; sessions expire after a
// sliding period of inactivity and after an absolute lifetime, leave an
// audit record when they go, and end with the process. The cache resolves
// the token a request presents (header first, then cookie) and attaches
// token and session to the request; it also resolves OAuth2 access tokens
// through the OAuth2 token store.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxsync/timedmap.h"
#include "lib/webctx/webctx.h"

namespace tavrin::vxsync {
class Executor;
class PeriodicTask;
}  // namespace tavrin::vxsync
namespace tavrin::serversettings {
class ServerSettings;
}

namespace tavrin::security::session {

// A flag one request may set while others read it.
class SharedFlag {
 public:
  SharedFlag(bool v = false) : v_(v) {}  // NOLINT: a plain boolean value
  SharedFlag(const SharedFlag& o) : v_(o.v_.load()) {}
  SharedFlag& operator=(const SharedFlag& o) {
    v_.store(o.v_.load());
    return *this;
  }
  SharedFlag& operator=(bool v) {
    v_.store(v);
    return *this;
  }
  operator bool() const { return v_.load(); }  // NOLINT

 private:
  std::atomic<bool> v_;
};

// The gates a session must pass before it reaches the API at large.
// Both gates may be opened by one request while others of the same session
// read them (the second-factor check, the own password change).
struct PreRequisites {
  SharedFlag HasPassed2FA;
  SharedFlag RequirePasswordChange;
  bool PrerequisitesPassed() const { return HasPassed2FA && !RequirePasswordChange; }
};
inline const PreRequisites AllRequisitesPassed{true, false};

// The property a session opened without a second factor carries ("true").
inline constexpr std::string_view k2faDisabledProperty = "2faDisabled";

// One logged-in session. Its fields are fixed once it is registered (a
// re-registration stores a new Session); only the two gates and the
// properties change afterwards, each under its own guard.
struct Session : PreRequisites {
  std::string ID;  // the user's ID; an OAuth2 session's client ID
  std::string Username;
  std::string TenantID;
  std::vector<std::string> AvailableTenants;
  std::string Authenticator;
  bool IsSystemUser = false;
  std::string PermissionActions;  // comma-separated
  std::string GlobalPermissionLevel;

  Session() = default;
  Session(const Session& o);
  Session& operator=(const Session&) = delete;

  std::optional<std::any> GetSessionProperty(std::string_view key) const;
  // The stored value; the given one is stored first when the key is absent.
  std::any GetOrAddSessionProperty(const std::string& key, std::any value);
  // Whether the text property holds exactly `text`.
  bool PropertyIs(std::string_view key, std::string_view text) const;

  // Nothing when the session may make this request; otherwise a 401 error
  // (HTTPError) "2FA has not passed" or "require password change".
  util::Status ValidatePrerequisites(const webctx::Context& c) const;

 private:
  mutable std::shared_mutex sessionPropertiesLock_;
  std::optional<std::map<std::string, std::any, std::less<>>> sessionProperties_;
};

// Request-context keys of the token (std::string) and the session
// (std::shared_ptr<Session>).
inline constexpr std::string_view kSessionIDKey = "auth-sessionID-19c9b07a-d8d1-4318-8a25-cc1360b56b06";
inline constexpr std::string_view kClaimsKey = "auth-claims-19c9b07a-d8d1-4318-8a25-cc1360b56b06";

// The session attached to the request, or null.
std::shared_ptr<Session> Get(const webctx::Context& c);
// The token attached to the request, "" when none.
std::string TokenOf(const webctx::Context& c);
void AttachToken(webctx::Context& c, std::string token);
void AttachSession(webctx::Context& c, std::shared_ptr<Session> s);

// What the OAuth2 token store knows of an access token.
struct OAuth2TokenInfo {
  std::string ClientID;
  std::map<std::string, std::vector<std::string>> Extension;
};
// The lookup the cache needs of the OAuth2 server's token store.
class OAuth2TokenStore {
 public:
  virtual ~OAuth2TokenStore() = default;
  // The token's information, nothing when unknown, or the store's failure.
  virtual util::Result<std::optional<OAuth2TokenInfo>> GetByAccess(std::string_view access) = 0;
};

struct CacheOptions {
  // Where eviction handlers run; the background pool when null.
  vxsync::Executor* executor = nullptr;
  // The map's clock; the steady clock when empty.
  std::function<vxsync::MapTime()> now;
  // The settings whose auto-logout values set the inactivity expiry and
  // whose changes are followed; the process-wide settings when null.
  serversettings::ServerSettings* settings = nullptr;
  // The 60-second trim task (tests that move a clock leave it off).
  bool trim_task = true;
};

class Cache {
 public:
  // The cache with the two expiries (both at least one second) and the token
  // store (may be null: no OAuth2 token yields a session). Installs the
  // eviction handler, starts the trim task and follows the auto-logout
  // settings; the inactivity expiry is the constructor's until start-up
  // applies the settings with ApplyAutoLogoutSettings(true).
  static util::Result<std::shared_ptr<Cache>> newCache(std::chrono::nanoseconds max_lifetime,
                                                       std::chrono::nanoseconds inactivity,
                                                       std::shared_ptr<OAuth2TokenStore> store, CacheOptions opts = {});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Registers the session under the request's token, or under a new token
  // that is then attached to the request. A maximum duration above zero caps
  // this session's life.
  util::Result<std::string> RegisterSession(webctx::Context& c, std::shared_ptr<Session> s,
                                            std::chrono::nanoseconds max_duration);
  // Puts `s` in place of the live session the request's token names,
  // keeping that session's creation time and lifetime caps (a changed
  // session does not live longer); an error when the token names none.
  util::Status ReplaceSession(webctx::Context& c, std::shared_ptr<Session> s);
  util::Status ForgetSession(const webctx::Context& c);
  util::Status ForgetSessions(const std::vector<std::string>& tokens, bool ignore_missing);
  util::Status ForgetSessionsByUserID(const std::string& user_id);
  std::vector<std::string> GetAllSessionIDs();
  std::vector<std::string> GetNon2faSessionIDs();
  // Every live web-session token of the user.
  std::vector<std::string> GetSessionIDsByUserID(const std::string& user_id);
  std::string GetSessionIDByUserID(const std::string& user_id);

  // The live session a token names, or null (web sessions: their access is
  // refreshed; OAuth2 tokens: a fresh session from the token store).
  std::shared_ptr<Session> Lookup(std::string_view token);
  // Attaches the request's token and session when it presents a live one.
  void ActivateSessionFromContext(webctx::Context& c);
  // Whether that activation stays in memory: no token, or one that is not
  // an OAuth2 access token to be looked up in the token store (a store
  // read may block). Decides whether a request may run on an I/O thread.
  bool ActivatesInMemory(const webctx::Context& c) const;
  // Middleware: activation, then the next handler whatever the outcome.
  webctx::Middleware ActivateSessionFromCache();
  std::shared_ptr<Session> GetSession(const webctx::Context& c) const { return Get(c); }

  util::Status UpdateExpiry(std::chrono::nanoseconds expiry);
  util::Status SetMaxExpiry() { return UpdateExpiry(maxLifetime_); }
  std::chrono::nanoseconds MaxLifetime() const { return maxLifetime_; }
  // The inactivity expiry the auto-logout settings ask for; with the floor
  // a timeout under one minute counts as one minute, and then it never
  // fails. A timeout at or beyond the absolute lifetime is the lifetime.
  util::Status ApplyAutoLogoutSettings(bool floor);

  // A new web-session token; exposed for the benchmarks.
  util::Result<std::string> generateNewSessionID(std::chrono::nanoseconds max_duration);

  struct Index;

 private:
  Cache() = default;
  util::Status Forget(const std::string& token, bool ignore_missing);
  std::shared_ptr<Session> LookupOAuth2(std::string_view token, bool expired);
  // Lookup of a token the caller holds as a string already (the map's key
  // type: no copy of it for the search).
  std::shared_ptr<Session> LookupHeld(const std::string& token);

  std::shared_ptr<OAuth2TokenStore> oauth2TokenStore_;
  std::unique_ptr<vxsync::TimedMap<std::string, std::shared_ptr<Session>>> internalMap_;
  std::chrono::nanoseconds maxLifetime_{};
  std::shared_ptr<Index> index_;  // salt, sequence, ID set, user map, cache lock
  serversettings::ServerSettings* settings_ = nullptr;
  std::unique_ptr<vxsync::PeriodicTask> trim_;
};

}  // namespace tavrin::security::session
