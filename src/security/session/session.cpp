/*
 * Resolves the bearer token a request carries to a session, and keeps the indexes that find
 * sessions by user. Activation takes the token from the header or the cookie and parses it. It
 * then asks the timed map or, for an unexpired OAuth2 token, the token store, and attaches token
 * and session to the request context for later handlers. The timed map owns the sessions and
 * decides their expiry, while the index lists tokens under a lock of its own. Registration writes
 * the map before the index, and the eviction handler prunes the index afterwards, so the two can
 * differ for a moment.
 */
#include "security/session/session.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "lib/logctl/logctl.h"
#include "lib/priv/priv.h"
#include "lib/util/duration.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxsync/periodic.h"
#include "lib/vxsync/reentrant.h"
#include "security/audit/logger.h"
#include "security/session/token.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::session {

using namespace std::chrono_literals;

// ---- Session ----

Session::Session(const Session& o)
    : PreRequisites(o),
      ID(o.ID),
      Username(o.Username),
      TenantID(o.TenantID),
      AvailableTenants(o.AvailableTenants),
      Authenticator(o.Authenticator),
      IsSystemUser(o.IsSystemUser),
      PermissionActions(o.PermissionActions),
      GlobalPermissionLevel(o.GlobalPermissionLevel) {
  // Only the properties need the source's lock, since the gates copy through atomics and the other
  // fields are fixed after registration. They are copied here and not in the initializer list
  // because the lock must be held first. The copy has a new mutex of its own.
  std::shared_lock g(o.sessionPropertiesLock_);
  sessionProperties_ = o.sessionProperties_;
}

// Returns a copy, so the caller can go on using the value after the lock is released. A session
// without any properties and one that lacks this key look the same to the caller.
std::optional<std::any> Session::GetSessionProperty(std::string_view key) const {
  std::shared_lock g(sessionPropertiesLock_);
  if (!sessionProperties_) return std::nullopt;
  auto it = sessionProperties_->find(key);
  if (it == sessionProperties_->end()) return std::nullopt;
  return it->second;
}

// Takes the exclusive lock even when the key turns out to exist, because the check and the
// insertion must be one step: two requests adding the same key both get the value of whichever
// came first.
std::any Session::GetOrAddSessionProperty(const std::string& key, std::any value) {
  std::unique_lock g(sessionPropertiesLock_);
  if (!sessionProperties_) sessionProperties_.emplace();
  auto [it, inserted] = sessionProperties_->try_emplace(key, std::move(value));
  return it->second;
}

bool Session::PropertyIs(std::string_view key, std::string_view text) const {
  auto v = GetSessionProperty(key);
  if (!v) return false;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a property
  // holding anything but a std::string counts as not equal.
  const auto* s = std::any_cast<std::string>(&*v);
  return s && *s == text;
}

namespace {

// The whole request URI is compared, query included, so "/tavrin/v1/settings?x=1" does not match.
bool IsSettingsRead(const webctx::Context& c) { return c.Method() == "GET" && c.RequestURI() == "/tavrin/v1/settings"; }

bool IsPasswordChange(const webctx::Context& c) {
  return c.Method() == "PUT" && c.RequestURI() == "/tavrin/v1/current/password-reset";
}

// "/tavrin/v1" then "/current/" or "/users/<one or more of anything>/", then
// "2fa/verify" or "2fa/enroll", as the whole request URI.
bool Is2faSetup(std::string_view uri) {
  constexpr std::string_view base = "/tavrin/v1";
  if (!uri.starts_with(base)) return false;
  uri.remove_prefix(base.size());
  for (std::string_view tail : {"2fa/verify", "2fa/enroll"}) {
    if (uri == std::string("/current/") + std::string(tail)) return true;
    constexpr std::string_view users = "/users/";
    const std::string suffix = "/" + std::string(tail);
    // The size check demands at least one character for the user part. "/users/" has 7 characters
    // and "/2fa/verify" 11, so "/users//2fa/verify" with 18 is refused and "/users/5/2fa/verify"
    // with 19 passes. It also refuses "/users/2fa/verify", where prefix and suffix would share a
    // slash.
    if (uri.starts_with(users) && uri.ends_with(suffix) && uri.size() > users.size() + suffix.size()) return true;
  }
  return false;
}

}  // namespace

// The second factor is judged before the password gate. While it is missing, even the password
// change is blocked, with the 2FA error. Each gate has its own short list of requests that still
// get through, and the settings read is on both.
util::Status Session::ValidatePrerequisites(const webctx::Context& c) const {
  const std::string uri(c.RequestURI());
  const std::string_view redacted = "**REDACTED**";
  // The token is only tested for being empty; the log shows a fixed marker in its place, which
  // still tells whether the request had one.
  logctl::Authentication.Debugf("Validating prerequisites for method %v request %v session id, if any: %v", c.Method(),
                                uri, TokenOf(c).empty() ? std::string_view() : redacted);
  if (!HasPassed2FA) {
    if (IsSettingsRead(c)) {
      logctl::Authentication.Debugf("Allowing server settings get for user %v with HasPassed2FA=false uri:%v", redacted,
                                    uri);
      return util::Ok();
    }
    if (Is2faSetup(uri)) {
      logctl::Authentication.Debugf("Allowing 2fa setup for user %v with HasPassed2FA=false uri:%v", redacted, uri);
      return util::Ok();
    }
    logctl::Authentication.Warnf("Blocking request for user: %v HasPassed2FA=false uri:%v", redacted, uri);
    // The HTTPError travels inside the general error type; a caller gets the 401 and its text back
    // with As<webctx::HTTPError>().
    return util::Fail(webctx::HTTPError(401, std::string("2FA has not passed")).ToError());
  }
  if (RequirePasswordChange) {
    if (IsSettingsRead(c)) {
      logctl::Authentication.Debugf("Allowing server settings get for user %v with HasPassed2FA=false uri:%v", redacted,
                                    uri);
      return util::Ok();
    }
    if (IsPasswordChange(c)) {
      logctl::Authentication.Debugf("Allowing password change for user %v with RequirePasswordChange=true uri:%v",
                                    redacted, uri);
      return util::Ok();
    }
    logctl::Authentication.Warnf("Blocking request for user %v with RequirePasswordChange=true uri:%v", redacted, uri);
    return util::Fail(webctx::HTTPError(401, std::string("require password change")).ToError());
  }
  return util::Ok();
}

// ---- request-context values ----

std::shared_ptr<Session> Get(const webctx::Context& c) {
  const auto* s = c.Get<std::shared_ptr<Session>>(kClaimsKey);
  // The caller receives a reference of its own, so a session evicted in the middle of a request
  // stays valid for that request.
  return s ? *s : nullptr;
}

std::string TokenOf(const webctx::Context& c) {
  const auto* t = c.Get<std::string>(kSessionIDKey);
  return t ? *t : std::string();
}

void AttachToken(webctx::Context& c, std::string token) { c.Set(std::string(kSessionIDKey), std::move(token)); }
void AttachSession(webctx::Context& c, std::shared_ptr<Session> s) { c.Set(std::string(kClaimsKey), std::move(s)); }

// ---- the cache ----

// What the cache lock guards: the salt, the ID set and the user map. The
// ID set remembers which Session each token was registered with, so that
// the eviction handler prunes a token only while it still names the session
// that left the map (a re-registration under the same token stores a new
// one).
struct Cache::Index {
  // Held shared to list tokens or to hash with the salt, and exclusively to change the maps or
  // refill the salt.
  std::shared_mutex mutex;
  std::array<uint8_t, 128> randomSalt{};
  // Atomic because a number is drawn before the mutex is taken.
  std::atomic<uint64_t> nextSeqNo{0};
  // The pointer serves only as an identity to compare. It is not dereferenced, so it may dangle
  // for a while after its session is gone.
  std::map<std::string, const Session*, std::less<>> sessionIDSet;
  // User ID to the token registered or replaced last. A user with two sessions has two entries in
  // sessionIDSet but only one here.
  std::map<std::string, std::string, std::less<>> userSessionMap;

  // Under the exclusive lock: drops the token, and the user's entry when it
  // names this token.
  void Drop(const std::string& token, const std::string& user_id) {
    sessionIDSet.erase(token);
    auto it = userSessionMap.find(user_id);
    if (it != userSessionMap.end() && it->second == token) userSessionMap.erase(it);
  }
};

util::Result<std::shared_ptr<Cache>> Cache::newCache(std::chrono::nanoseconds max_lifetime,
                                                     std::chrono::nanoseconds inactivity,
                                                     std::shared_ptr<OAuth2TokenStore> store, CacheOptions opts) {
  vxsync::TimedMapOptions mo;
  mo.executor = opts.executor;
  mo.now = opts.now;
  auto map = vxsync::NewTimedMapWithMaxLifetime<std::string, std::shared_ptr<Session>>(inactivity, max_lifetime, true,
                                                                                       "SessionCache", std::move(mo));
  if (!map) return util::Fail(map.error());
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Cache> c(new Cache());
  c->oauth2TokenStore_ = std::move(store);
  c->internalMap_ = std::move(*map);
  c->maxLifetime_ = max_lifetime;
  c->index_ = std::make_shared<Index>();
  if (auto st = util::SecureRandomBytes(c->index_->randomSalt); !st)
    return util::Fail(util::Errorf("rand.Read failed: %v", st.error()));
  // Kept as a plain pointer, so settings passed in the options must live as long as the cache uses
  // them.
  c->settings_ = opts.settings ? opts.settings : &serversettings::Global();

  // The handler runs on the executor and may come after the cache is gone. The weak pointer then
  // finds no index to prune, but the audit record is still written.
  c->internalMap_->OnEvict([index = std::weak_ptr<Index>(c->index_)](
                               const std::string& token, const std::shared_ptr<Session>& s, vxsync::EvictionReason) {
    if (!s) {
      logctl::Errorf("type assertion failed for key or value");
      return;
    }
    audit::UserSessionExpireLogf("Session '%s' for user '%s' was evicted.", priv::ByteString(token), s->Username);
    // The sets would otherwise keep every expired token for the life of
    // the process.
    if (auto idx = index.lock()) {
      std::unique_lock g(idx->mutex);
      auto it = idx->sessionIDSet.find(token);
      if (it != idx->sessionIDSet.end() && it->second == s.get()) idx->Drop(token, s->ID);
    }
  });

  // The trim task and the settings callback get weak references. A strong one in the trim task,
  // which the cache itself owns, would form a cycle and the destructor would not run.
  std::weak_ptr<Cache> weak = c;
  if (opts.trim_task)
    c->trim_ = vxsync::StartPeriodicTask(60s, [weak] {
      if (auto cache = weak.lock()) cache->internalMap_->Trim();
    });
  // The handler runs after the settings route has answered, so no caller
  // could hear of a failure: ApplyAutoLogoutSettings with the floor takes
  // every value the settings can hold (the route refuses a timeout under
  // one minute anyway), and the error below cannot happen.
  c->settings_->OnTimeoutChange([weak](std::shared_ptr<const serversettings::RemoteUserContext>) {
    if (auto cache = weak.lock())
      if (auto st = cache->ApplyAutoLogoutSettings(true); !st)
        logctl::Errorf("session expiry not changed: %v", st.error());
  });
  return c;
}

Cache::~Cache() {
  // trim_ is null when the options switched the task off or when newCache failed before starting
  // it.
  if (trim_) trim_->Stop();
}

util::Status Cache::ApplyAutoLogoutSettings(bool floor) {
  auto s = settings_->Get();
  // With auto-logout off, the inactivity period equals the lifetime, so idling cannot end a
  // session before its lifetime does.
  if (!s->LoginAutoLogoutEnable.Value()) return UpdateExpiry(maxLifetime_);
  int64_t minutes = s->LoginAutoLogoutTimeout.Value();
  if (floor && minutes < 1) minutes = 1;
  // Idle for longer than the absolute lifetime, a session has ended anyway;
  // and a timeout of more minutes than the map's nanoseconds can count
  // would overflow: the lifetime stands in for both.
  if (minutes >= std::chrono::ceil<std::chrono::minutes>(maxLifetime_).count()) return UpdateExpiry(maxLifetime_);
  // For a 12 h lifetime the limit above is 720, so 719 is the largest timeout that gets here. A
  // lifetime of 90 s is rounded up to 2 minutes, so a timeout of 1 minute is kept; rounding down
  // would have turned it into the full 90 s.
  return UpdateExpiry(std::chrono::minutes(minutes));
}

util::Status Cache::UpdateExpiry(std::chrono::nanoseconds expiry) {
  logctl::Authentication.Debugf("Updating session expiry to:%v", util::Duration(expiry));
  return internalMap_->UpdateExpiry(expiry);
}

// Hashes a sequence number with the salt, wraps the digest in a signed token and checks that the
// map does not hold that token yet. The lock stays held to the end, so the salt cannot change
// while it is being hashed.
util::Result<std::string> Cache::generateNewSessionID(std::chrono::nanoseconds max_duration) {
  Index& idx = *index_;
  uint64_t seq = idx.nextSeqNo.fetch_add(1) + 1;
  vxsync::ReentrantLocker lock(idx.mutex, "sessionCache");
  // Calls that draw 1000, 2000 and so on replace the salt, which needs the lock exclusively; the
  // others only read it and can run side by side.
  if (seq % 1000 == 0) {
    lock.LockExclusive();
    // A failed refill keeps the old salt; the sequence number still makes
    // the digest unique.
    (void)util::SecureRandomBytes(idx.randomSalt);
  } else {
    lock.LockShared();
  }
  for (;;) {
    const std::string digest = SessionDigest(seq, idx.randomSalt);
    auto token = GenJWTToken(digest, kWebSessionKind, max_duration);
    if (!token) return token;
    if (!internalMap_->Load(*token)) return token;
    logctl::Errorf("Generated session id matches a cache entry. This should not be possible : %v, %v", seq, digest);
    // A retry takes a new number but keeps the lock it has. It does not refill the salt even when
    // it draws a multiple of 1000, since it may hold the lock only shared.
    seq = idx.nextSeqNo.fetch_add(1) + 1;
  }
}

util::Result<std::string> Cache::RegisterSession(webctx::Context& c, std::shared_ptr<Session> s,
                                                 std::chrono::nanoseconds max_duration) {
  std::string token = TokenOf(c);
  // A request that already has a token keeps it: the new session takes the old one's place under
  // the same token, and no new token is issued.
  if (token.empty()) {
    auto t = generateNewSessionID(max_duration);
    if (!t) return t;
    token = std::move(*t);
    // Attached so that later steps of the same request, such as ReplaceSession or ForgetSession,
    // find the token.
    AttachToken(c, token);
  }
  // Pointer and user ID are taken before the session is moved into the map. The session must not
  // be null.
  const Session* raw = s.get();
  const std::string user_id = s->ID;
  internalMap_->StoreWithMaxDuration(token, std::move(s), max_duration);
  vxsync::ReentrantLocker lock(index_->mutex, "RegisterSession");
  lock.LockExclusive();
  index_->sessionIDSet[token] = raw;
  // Points the user at the newest token. An earlier session of the same user stays live and stays
  // in sessionIDSet.
  index_->userSessionMap[user_id] = token;
  return token;
}

util::Status Cache::ReplaceSession(webctx::Context& c, std::shared_ptr<Session> s) {
  const std::string token = TokenOf(c);
  if (token.empty()) return util::Fail(util::Error("Session ID is empty"));
  const Session* raw = s.get();
  const std::string user_id = s->ID;
  // The map first, as RegisterSession does: its eviction reports take the
  // index lock.
  if (!internalMap_->Replace(token, std::move(s)))
    return util::Fail(util::Errorf("Session ID '%s' not found", priv::ByteString(token)));
  vxsync::ReentrantLocker lock(index_->mutex, "ReplaceSession");
  lock.LockExclusive();
  index_->sessionIDSet[token] = raw;
  index_->userSessionMap[user_id] = token;
  return util::Ok();
}

util::Status Cache::Forget(const std::string& token, bool ignore_missing) {
  // The session is needed for its user ID, which Drop uses to find the user's entry. A session
  // that has expired counts as missing.
  auto s = internalMap_->Load(token);
  if (!s) {
    if (ignore_missing) return util::Ok();
    return util::Fail(util::Errorf("Session ID '%s' not found", priv::ByteString(token)));
  }
  vxsync::ReentrantLocker lock(index_->mutex, "sessionCache");
  lock.LockExclusive();
  // Only the entry that names this token: the user's newer session stays
  // reachable for user management.
  index_->Drop(token, (*s)->ID);
  // Deleting reports an eviction just as expiry does, which is how a logout gets its audit record.
  // The handler then finds the token already gone from the index and prunes nothing.
  internalMap_->Delete(token);
  return util::Ok();
}

util::Status Cache::ForgetSession(const webctx::Context& c) {
  const std::string token = TokenOf(c);
  if (token.empty()) return util::Fail(util::Error("Session ID is empty"));
  return Forget(token, false);
}

// Stops at the first failure: with {a, unknown, b} and ignore_missing false, a is forgotten and b
// is left alone.
util::Status Cache::ForgetSessions(const std::vector<std::string>& tokens, bool ignore_missing) {
  for (const auto& t : tokens)
    if (auto st = Forget(t, ignore_missing); !st) return st;
  return util::Ok();
}

namespace {
// Copies the tokens so that callers can look them up without holding the index lock. The copy may
// contain tokens that expired but are not pruned yet.
std::vector<std::string> Snapshot(Cache::Index& idx) {
  vxsync::ReentrantLocker lock(idx.mutex, "sessionCache");
  lock.LockShared();
  std::vector<std::string> out;
  out.reserve(idx.sessionIDSet.size());
  for (const auto& [token, _] : idx.sessionIDSet) out.push_back(token);
  return out;
}
}  // namespace

// Walks all tokens because userSessionMap knows only one per user. Lookup drops the expired ones;
// it also counts as an access, so the inactivity period of the live sessions it visits starts
// again.
std::vector<std::string> Cache::GetSessionIDsByUserID(const std::string& user_id) {
  std::vector<std::string> mine;
  for (const auto& token : Snapshot(*index_))
    if (auto s = Lookup(token); s && s->ID == user_id) mine.push_back(token);
  return mine;
}

util::Status Cache::ForgetSessionsByUserID(const std::string& user_id) {
  auto mine = GetSessionIDsByUserID(user_id);
  if (mine.empty()) return util::Ok();
  if (auto st = ForgetSessions(mine, false); !st) {
    logctl::Authentication.Debugf("Error forgetting the session of user  %v", user_id);
    return st;
  }
  return util::Ok();
}

// Straight from the index, without the Lookup the other two listings make, so a token may appear
// here until the eviction handler has pruned it.
std::vector<std::string> Cache::GetAllSessionIDs() { return Snapshot(*index_); }

std::vector<std::string> Cache::GetNon2faSessionIDs() {
  std::vector<std::string> out;
  for (const auto& token : Snapshot(*index_))
    if (auto s = Lookup(token); s && s->PropertyIs(k2faDisabledProperty, "true")) out.push_back(token);
  return out;
}

// Answers from the index alone: the token may belong to a session that has just expired. Once the
// user's newest session is forgotten the result is "", even if an older one is still live.
std::string Cache::GetSessionIDByUserID(const std::string& user_id) {
  vxsync::ReentrantLocker lock(index_->mutex, "GetSessionIDByUserID");
  lock.LockShared();
  auto it = index_->userSessionMap.find(user_id);
  if (it == index_->userSessionMap.end()) {
    logctl::Errorf("userID not found in the map %v", user_id);
    return std::string();
  }
  return it->second;
}

std::shared_ptr<Session> Cache::LookupOAuth2(std::string_view token, bool expired) {
  // An expired token is refused before the store is asked, even if the store still holds it.
  if (expired || !oauth2TokenStore_) return nullptr;
  auto info = oauth2TokenStore_->GetByAccess(token);
  // A store failure and an unknown token end alike, with no session.
  if (!info || !*info) return nullptr;
  const OAuth2TokenInfo& ti = **info;
  auto first = [&](std::string_view key) {
    auto it = ti.Extension.find(std::string(key));
    return it == ti.Extension.end() || it->second.empty() ? std::string() : it->second.front();
  };
  // Built anew on each call and not put in the map, so changes to its gates or properties do not
  // carry over to the next request.
  auto s = std::make_shared<Session>();
  s->ID = ti.ClientID;
  s->Username = first("username");
  s->TenantID = first("tenant_id");
  // Split at every comma; an absent value gives one empty organisation.
  const std::string tenants = first("available_tenants");
  for (size_t start = 0;;) {
    const size_t comma = tenants.find(',', start);
    // For "t1,t2" the first comma is at 2, giving "t1" and a new start of 3. The second search
    // finds none, and npos - 3 is a count far beyond the end, which substr cuts to "t2".
    s->AvailableTenants.push_back(tenants.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  s->PermissionActions = first("permission_actions");
  s->GlobalPermissionLevel = first("global_permission_level");
  // RequirePasswordChange keeps its default of false, so an OAuth2 session passes both gates.
  s->HasPassed2FA = true;
  return s;
}

std::shared_ptr<Session> Cache::Lookup(std::string_view token) {
  if (token.empty()) return nullptr;
  return LookupHeld(std::string(token));
}

std::shared_ptr<Session> Cache::LookupHeld(const std::string& token) {
  if (token.empty()) return nullptr;
  ParsedToken parsed = ParseToken(token);
  if (parsed.error) {
    // A token the container's session broker chose is registered as it is
    // (not one this process signed); only an exact registered entry counts.
    if (auto s = internalMap_->Load(token)) return *s;
    logctl::Warnf("%v", *parsed.error);
    return nullptr;
  }
  if (parsed.kind == kOAuth2Kind) return LookupOAuth2(token, parsed.expired);
  // A valid signature is not enough for a web session, since the map must still hold the token.
  // This is why a forgotten session ends at once, whatever expiry its token carries.
  auto s = internalMap_->Load(token);
  if (!s) {
    logctl::Warnf("The session is not valid. It may be expired");
    return nullptr;
  }
  return *s;
}

namespace {

// The bearer token of the "Authorization" header, else of the cookie.
std::optional<std::string> RequestToken(const webctx::Context& c, bool log) {
  // A header without a well-formed bearer token falls through to the cookie. A well-formed but
  // unknown token does not, because nothing is looked up at this point.
  if (auto h = c.RequestHeaders().Get("Authorization"))
    if (auto token = BearerToken(*h)) return token;
  auto cookie = c.Cookie(kCookieName);
  if (!cookie) {
    if (log) logctl::Authentication.Debugf("Error retrieving auth cookie %v", "named cookie not present");
    return std::nullopt;
  }
  auto token = BearerToken(*cookie);
  if (token && log) logctl::Authentication.Debugf("Session id retrieved from a cookie");
  return token;
}

}  // namespace

// Must predict what LookupHeld will do, so a change to the branches there needs the same change
// here.
bool Cache::ActivatesInMemory(const webctx::Context& c) const {
  if (!oauth2TokenStore_) return true;
  // Asked before every request of a never-blocking route: the header's
  // token is judged where it lies, without a copy of it.
  std::optional<std::string> from_cookie;
  // May point into from_cookie, which is declared first and so outlives it.
  std::string_view token;
  std::optional<std::string_view> header;
  if (auto h = c.RequestHeaders().Get("Authorization")) header = BearerTokenView(*h);
  if (header) {
    token = *header;
  } else {
    from_cookie = RequestToken(c, false);
    if (!from_cookie) return true;
    token = *from_cookie;
  }
  if (token.empty()) return true;
  ParsedToken parsed = ParseToken(token);
  // A token that fails to parse is searched in the map only, and an expired OAuth2 token is
  // refused before the store, so both stay in memory.
  return parsed.error || parsed.kind != kOAuth2Kind || parsed.expired;
}

// Token and session are attached together or not at all, so a request with a dead token looks to
// later handlers like one without any.
void Cache::ActivateSessionFromContext(webctx::Context& c) {
  auto token = RequestToken(c, true);
  if (!token) return;
  auto s = LookupHeld(*token);
  if (!s) return;
  AttachToken(c, std::move(*token));
  AttachSession(c, std::move(s));
}

webctx::Middleware Cache::ActivateSessionFromCache() {
  // The middleware keeps a plain pointer to the cache, which must outlive every handler built from
  // it.
  return [this](webctx::Handler next) -> webctx::Handler {
    return [this, next = std::move(next)](webctx::Context& c) {
      ActivateSessionFromContext(c);
      return next(c);
    };
  };
}

}  // namespace tavrin::security::session
