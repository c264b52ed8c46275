/*
 * Exercises the session cache and the two request gates with requests held in memory. The fixture
 * supplies a clock that moves only when a test advances it, and queues for eviction handlers and
 * settings hooks that run only when drained. Order therefore matters: a changed setting reaches
 * the cache after hooks_.RunAll(), and audit records and index pruning appear after
 * AuditDescriptions() has drained the evictions. Unknown and expired tokens are made with
 * GenJWTToken, so they parse like real ones and fail only for the reason under test.
 */
#include "security/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/logger.h"
#include "security/session/token.h"
#include "serversettings/serversettings.h"
#include "serversettings/testsupport/testsupport.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::security::session {
namespace {

using namespace std::chrono_literals;
using webctx::testsupport::MemoryContext;

// A token store in a plain map. An unknown token gives an empty optional and not an error, as the
// interface asks.
class FakeTokenStore : public OAuth2TokenStore {
 public:
  util::Result<std::optional<OAuth2TokenInfo>> GetByAccess(std::string_view access) override {
    // Counted before the search, so a miss counts as a read too.
    ++reads;
    auto it = tokens.find(std::string(access));
    if (it == tokens.end()) return std::optional<OAuth2TokenInfo>();
    return std::optional<OAuth2TokenInfo>(it->second);
  }
  std::map<std::string, OAuth2TokenInfo> tokens;
  int reads = 0;
};

// A cache on a clock the test moves, eviction tasks run when the test says,
// settings of its own and the audit log in a temporary directory.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audit::Config ac;
    ac.DirectoryPath = (dir_ / "audit").string();
    audit::SetSharedAuditLogger(audit::Logger::NewLogger(ac).value());
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the logger is stopped while its
    // directory still exists.
    if (auto l = audit::SharedAuditLogger()) l->Stop(false);
    audit::SetSharedAuditLogger(nullptr);
  }

  std::shared_ptr<Cache> NewCache(bool auto_logout, int64_t timeout_minutes,
                                  std::chrono::nanoseconds max_lifetime = 12h) {
    auto rec = serversettings::NewPropertySet();
    rec.LoginAutoLogoutEnable.SetValue(auto_logout);
    rec.LoginAutoLogoutTimeout.SetValue(timeout_minutes);
    // Merged before the cache exists, so the new cache gets these values from
    // ApplyAutoLogoutSettings below and not through its change callback.
    settings_.Merge(nullptr, rec, false);
    CacheOptions o;
    o.executor = &evictions_;
    // Reads now_ at each call, so Advance takes effect at once. A cache must not be used after its
    // fixture is gone.
    o.now = [this] { return now_; };
    o.settings = &settings_;
    o.trim_task = false;
    // The 30 minutes differ from the timeouts the tests set. A test that idles for 59 minutes
    // passes only if the settings have really replaced the constructor's value.
    auto c = Cache::newCache(max_lifetime, 30min, store_, o);
    EXPECT_TRUE(c) << c.error().Message();
    EXPECT_TRUE((*c)->ApplyAutoLogoutSettings(true));
    return *c;
  }

  // A session that passes both gates; RequirePasswordChange keeps its default of false.
  std::shared_ptr<Session> User(std::string id, std::string name = "alice") {
    auto s = std::make_shared<Session>();
    s->ID = std::move(id);
    s->Username = std::move(name);
    s->HasPassed2FA = true;
    return s;
  }

  // Each call uses a new request without a token, so it gets a token of its own. The default of
  // -1ns sets no cap for the session, since only a maximum above zero does.
  std::string Register(Cache& c, std::shared_ptr<Session> s, std::chrono::nanoseconds max = -1ns) {
    MemoryContext ctx("POST", "/tavrin/v1/login");
    auto t = c.RegisterSession(ctx, std::move(s), max);
    EXPECT_TRUE(t);
    EXPECT_EQ(TokenOf(ctx), *t);
    return *t;
  }

  // Sends the headers through activation and returns what got attached, null when the request ends
  // up without a session.
  std::shared_ptr<Session> Activate(Cache& c, webctx::Headers h) {
    MemoryContext ctx(MemoryContext::Request{.method = "GET", .target = "/tavrin/v1/x", .headers = std::move(h)});
    c.ActivateSessionFromContext(ctx);
    return Get(ctx);
  }

  void Advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<vxsync::MapClock::duration>(d); }

  // Drains the eviction queue first, because the handlers write the records. It reads the log from
  // its start, so the result covers the whole test so far. Draining also prunes the index, which
  // some tests rely on.
  std::vector<std::string> AuditDescriptions() {
    evictions_.RunAll();
    std::vector<std::string> out;
    std::ifstream in(dir_ / "audit" / "audit_log.json");
    for (std::string line; std::getline(in, line);) {
      vxjson::JSONObject o;
      EXPECT_TRUE(vxjson::Decode(line, o));
      out.push_back(o.AsString("msg"));
    }
    return out;
  }

  testing::TempDir dir_;
  serversettings::testsupport::QueueExecutor evictions_;
  // Declared before settings_, which is given its address and is destroyed first.
  serversettings::testsupport::QueueExecutor hooks_;
  serversettings::ServerSettings settings_{&hooks_};
  std::shared_ptr<FakeTokenStore> store_ = std::make_shared<FakeTokenStore>();
  vxsync::MapTime now_ = vxsync::MapTime() + 1000h;
};

TEST_F(CacheTest, AutoLogoutSlidesButTheLifetimeEnds) {
  auto c = NewCache(true, 60);
  const std::string t = Register(*c, User("u1"));
  // Twelve steps of 59 minutes make 708 minutes, far beyond the 60-minute timeout, so each lookup
  // must have restarted the idle period.
  for (int i = 0; i < 12; ++i) {
    Advance(59min);
    ASSERT_TRUE(c->Lookup(t)) << "after " << (i + 1) * 59 << " minutes";
  }
  Advance(12min);  // 12 h after registration
  // 708 + 12 is 720 minutes, the 12 h lifetime. The last lookup was only 12 minutes ago, so idling
  // cannot be the cause.
  EXPECT_FALSE(c->Lookup(t));
}

TEST_F(CacheTest, IdleExpiryAndItsSettings) {
  {
    auto c = NewCache(true, 60);
    const std::string t = Register(*c, User("u1"));
    // Exactly the timeout: a session idle for the full 60 minutes is already gone, not only one
    // idle for longer.
    Advance(60min);
    EXPECT_FALSE(c->Lookup(t)) << "idle for the whole timeout";
  }
  {
    auto c = NewCache(false, 60);
    const std::string t = Register(*c, User("u1"));
    // Neither the 60 minutes in the settings nor the constructor's 30 may count while auto-logout
    // is off.
    Advance(11h + 59min);
    EXPECT_TRUE(c->Lookup(t)) << "auto-logout off: only the lifetime counts";
    Advance(12h);
    EXPECT_FALSE(c->Lookup(t));
  }
  {
    auto c = NewCache(true, 0);  // the start-up floor: one minute
    const std::string t = Register(*c, User("u1"));
    Advance(59s);
    EXPECT_TRUE(c->Lookup(t));
    // The lookup at 59 s restarted the idle period, so this wait has to exceed the one-minute
    // floor by itself.
    Advance(61s);
    EXPECT_FALSE(c->Lookup(t));
  }
}

TEST_F(CacheTest, PerSessionMaximumEndsAnActiveSession) {
  auto c = NewCache(true, 60);
  // The lookup at 5 minutes restarts the idle period but not this cap, so the session ends at 10
  // minutes although the idle limit is 60.
  const std::string t = Register(*c, User("u1"), 10min);
  Advance(5min);
  EXPECT_TRUE(c->Lookup(t));
  Advance(5min);
  EXPECT_FALSE(c->Lookup(t));
}

TEST_F(CacheTest, ShorterTimeoutSettingExpiresIdleSessionsAtOnce) {
  auto c = NewCache(true, 60);
  const std::string idle = Register(*c, User("u1"));
  Advance(4min);
  const std::string fresh = Register(*c, User("u2", "bob"));
  Advance(1min);  // idle for 5 minutes, fresh for 1
  // Sets the timeout only; auto-logout stays on from NewCache.
  auto rec = serversettings::NewPropertySet();
  rec.LoginAutoLogoutTimeout.SetValue(5);
  settings_.Merge(nullptr, rec, true);
  // The change callback runs here. Until then the cache still works with 60 minutes.
  EXPECT_GE(hooks_.RunAll(), 1u);
  // Has to come before the check of GetAllSessionIDs, which reads the index without asking the
  // map: the idle token leaves the index only when the queued handler runs.
  EXPECT_THAT(AuditDescriptions(), ::testing::Contains("Session '**REDACTED**' for user 'alice' was evicted."));
  EXPECT_EQ(c->GetAllSessionIDs(), std::vector<std::string>{fresh}) << "pruned by the eviction handler";
  EXPECT_FALSE(c->Lookup(idle));
  EXPECT_TRUE(c->Lookup(fresh));
}

// A changed timeout reaches the live sessions whatever its size: one longer
// than the lifetime (even one of more minutes than nanoseconds can count)
// leaves only the lifetime, and one under a minute (which the settings
// route refuses) counts as a minute, as at start-up.
TEST_F(CacheTest, EveryChangedTimeoutReachesTheLiveSessions) {
  // The second wait starts at the lookup that ends the first. For the long timeouts, 11 h 59 min
  // and 1 min add up to the 12 h lifetime. For the timeout of 0, 59 s stays within the one-minute
  // floor, and 61 s after that lookup exceeds it.
  struct Case {
    std::string name;
    int64_t minutes;
    std::chrono::nanoseconds alive_after, then_gone_after;
  } cases[] = {
      {"longer than the lifetime", 24 * 60, 11h + 59min, 1min},
      {"beyond what nanoseconds count", int64_t{1} << 60, 11h + 59min, 1min},
      {"the largest", std::numeric_limits<int64_t>::max(), 11h + 59min, 1min},
      {"under a minute", 0, 59s, 61s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::LogCapture log;
    // Also puts the timeout back to 60, so each case starts from the same settings.
    auto c = NewCache(true, 60);
    const std::string t = Register(*c, User("u1"));
    auto rec = serversettings::NewPropertySet();
    rec.LoginAutoLogoutTimeout.SetValue(k.minutes);
    settings_.Merge(nullptr, rec, true);
    EXPECT_GE(hooks_.RunAll(), 1u);
    // The callback has no caller to return an error to, so a refused expiry would show only in the
    // log.
    EXPECT_TRUE(log.Matching("session expiry not changed").empty());
    Advance(k.alive_after);
    EXPECT_TRUE(c->Lookup(t));
    Advance(k.then_gone_after);
    EXPECT_FALSE(c->Lookup(t));
  }
}

TEST_F(CacheTest, ActivationReadsTheHeaderBeforeTheCookie) {
  auto c = NewCache(true, 60);
  const std::string a = Register(*c, User("u1", "alice"));
  const std::string b = Register(*c, User("u2", "bob"));
  // Properly signed but not registered, so only the map can turn it down.
  const std::string unknown = GenJWTToken("nobody", kWebSessionKind, 1h).value();
  // The cookie's value is quoted and has the same "Bearer " prefix as the header.
  const std::string cookie_b = std::string(kCookieName) + "=\"Bearer " + b + "\"";
  struct Case {
    std::string name;
    webctx::Headers headers;
    std::string user;  // "" for no session
  };
  // Two spaces after "Bearer" make the header malformed, and the cookie decides. A well-formed
  // header with an unknown token ends the search: the good cookie beside it is not tried.
  const std::vector<Case> cases = {
      {"header only", {{"Authorization", "Bearer " + a}}, "alice"},
      {"cookie only", {{"Cookie", cookie_b}}, "bob"},
      {"header wins", {{"Authorization", "Bearer " + a}, {"Cookie", cookie_b}}, "alice"},
      {"malformed header falls back", {{"Authorization", "Bearer  " + a}, {"Cookie", cookie_b}}, "bob"},
      {"unknown header token does not", {{"Authorization", "Bearer " + unknown}, {"Cookie", cookie_b}}, ""},
      {"garbage token", {{"Authorization", "Bearer not.a.token"}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& k : cases) {
    auto s = Activate(*c, k.headers);
    EXPECT_EQ(s ? s->Username : "", k.user) << k.name;
  }
}

TEST_F(CacheTest, OAuth2TokensComeFromTheTokenStore) {
  auto c = NewCache(true, 60);
  const std::string live = GenJWTToken("client-1", kOAuth2Kind, 1h).value();
  // A negative duration gives a token that has expired from the start.
  const std::string expired = GenJWTToken("client-1", kOAuth2Kind, -1s).value();
  OAuth2TokenInfo info{"client-1",
                       {{"username", {"svc"}},
                        {"tenant_id", {"t1"}},
                        {"available_tenants", {"t1,t2"}},
                        {"permission_actions", {"list_sensors"}},
                        {"global_permission_level", {"viewer"}}}};
  store_->tokens[live] = info;
  // Stored as well, so a refusal can come only from the token's own expiry.
  store_->tokens[expired] = info;
  auto s = c->Lookup(live);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "client-1");
  EXPECT_EQ(s->Username, "svc");
  EXPECT_EQ(s->AvailableTenants, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(s->PermissionActions, "list_sensors");
  // Both gates are open without any login step, because the lookup sets the second factor as
  // passed.
  EXPECT_TRUE(s->PrerequisitesPassed());
  EXPECT_FALSE(c->Lookup(expired)) << "the store still holds it";
  store_->tokens[live].Extension.erase("available_tenants");
  // The change shows at once because every lookup builds the session from the store again. A
  // missing list of tenants gives one empty name and not an empty list.
  EXPECT_EQ(c->Lookup(live)->AvailableTenants, std::vector<std::string>{""});
}

// Requests whose activation stays in memory may be served on an I/O
// thread; the prediction must match what activation then does.
TEST_F(CacheTest, OnlyOAuth2TokensMakeActivationReadTheStore) {
  auto c = NewCache(true, 60);
  const std::string web = Register(*c, User("u1", "alice"));
  const std::string live = GenJWTToken("client-1", kOAuth2Kind, 1h).value();
  const std::string expired = GenJWTToken("client-1", kOAuth2Kind, -1s).value();
  // Only the live token is stored. The expired one needs no entry, since the test counts reads and
  // not sessions.
  store_->tokens[live] = OAuth2TokenInfo{"client-1", {{"username", {"svc"}}}};
  const std::string cookie = std::string(kCookieName) + "=\"Bearer " + live + "\"";
  struct Case {
    std::string name;
    webctx::Headers headers;
    bool in_memory;
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, true},
      {"a web session", {{"Authorization", "Bearer " + web}}, true},
      {"an OAuth2 token", {{"Authorization", "Bearer " + live}}, false},
      {"an OAuth2 token in the cookie", {{"Cookie", cookie}}, false},
      {"an expired OAuth2 token", {{"Authorization", "Bearer " + expired}}, true},
      {"a web session before an OAuth2 cookie", {{"Authorization", "Bearer " + web}, {"Cookie", cookie}}, true},
      {"garbage", {{"Authorization", "Bearer not.a.token"}}, true},
      {"Basic credentials", {{"Authorization", "Basic eDp5"}}, true},
  };
  for (const auto& k : cases) {
    MemoryContext ctx(MemoryContext::Request{.method = "GET", .target = "/tavrin/v1/timezones", .headers = k.headers});
    EXPECT_EQ(c->ActivatesInMemory(ctx), k.in_memory) << k.name;
    // Taken after the prediction, so the difference counts only the reads of the activation
    // itself.
    const int before = store_->reads;
    c->ActivateSessionFromContext(ctx);
    // Checks both directions: no read where memory was predicted, and at least one where it was
    // not.
    EXPECT_EQ(store_->reads == before, k.in_memory) << k.name;
  }
}

TEST_F(CacheTest, ForgettingSessions) {
  auto c = NewCache(true, 60);
  const std::string a = Register(*c, User("u1"));
  const std::string b = Register(*c, User("u2", "bob"));
  const std::string unknown = GenJWTToken("nobody", kWebSessionKind, 1h).value();
  // The unknown token stands in the middle to show both sides of the failure: a is already
  // forgotten, b is not reached.
  auto st = c->ForgetSessions({a, unknown, b}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Session ID '**REDACTED**' not found");
  EXPECT_FALSE(c->Lookup(a));
  EXPECT_TRUE(c->Lookup(b)) << "left untouched after the failure";
  // With ignore_missing the unknown token is skipped and the loop goes on to b.
  EXPECT_TRUE(c->ForgetSessions({unknown, b}, true));
  EXPECT_FALSE(c->Lookup(b));

  // No token was attached to this request, which is a different error from a token that names no
  // session.
  MemoryContext none("POST", "/tavrin/v1/logout");
  EXPECT_EQ(c->ForgetSession(none).error().Message(), "Session ID is empty");
}

TEST_F(CacheTest, ForgettingAnOlderSessionKeepsTheUsersNewerOne) {
  auto c = NewCache(true, 60);
  const std::string older = Register(*c, User("u1"));
  const std::string newer = Register(*c, User("u1"));
  EXPECT_EQ(c->GetSessionIDByUserID("u1"), newer);
  // The user's entry names the newer token by now, so dropping the older one must leave it in
  // place.
  EXPECT_TRUE(c->ForgetSessions({older}, false));
  EXPECT_EQ(c->GetSessionIDByUserID("u1"), newer);
  EXPECT_TRUE(c->ForgetSessionsByUserID("u1"));
  // Forgetting the session the entry names removes the entry, and an unknown user gives "".
  EXPECT_EQ(c->GetSessionIDByUserID("u1"), "");
  EXPECT_TRUE(c->GetAllSessionIDs().empty());
  EXPECT_TRUE(c->ForgetSessionsByUserID("u1")) << "no live session is no error";
}

TEST_F(CacheTest, ForgettingAnExpiredSessionIsNotFound) {
  auto c = NewCache(true, 60);
  const std::string t = Register(*c, User("u1"));
  Advance(2h);
  // The eviction queue has not been drained, so the index cannot have been pruned yet. The answer
  // has to come from the map, where two idle hours have ended the session.
  EXPECT_FALSE(c->ForgetSessions({t}, false));
  EXPECT_TRUE(c->ForgetSessions({t}, true));
}

TEST_F(CacheTest, EveryForgottenSessionLeavesAnEvictionRecord) {
  auto c = NewCache(true, 60);
  // One context serves both calls: registration attaches the token that ForgetSession then reads.
  MemoryContext ctx("POST", "/tavrin/v1/logout");
  ASSERT_TRUE(c->RegisterSession(ctx, User("u1"), -1ns));
  EXPECT_TRUE(c->ForgetSession(ctx));
  // Compares the full list, so a second record for the same logout would fail the test too.
  EXPECT_EQ(AuditDescriptions(), std::vector<std::string>{"Session '**REDACTED**' for user 'alice' was evicted."});
}

TEST_F(CacheTest, ReRegistrationKeepsTheTokenAndItsIndexes) {
  auto c = NewCache(true, 60);
  MemoryContext ctx("PUT", "/tavrin/v1/current/tenant");
  const std::string t = c->RegisterSession(ctx, User("u1"), -1ns).value();
  auto switched = User("u1");
  switched->TenantID = "t2";
  // The context still has the token of the first registration, so the second one stores its
  // session under it and returns the same token.
  EXPECT_EQ(c->RegisterSession(ctx, switched, -1ns).value(), t);
  EXPECT_EQ(c->Lookup(t)->TenantID, "t2");
  EXPECT_TRUE(AuditDescriptions().empty()) << "a replaced session is not evicted";
  // Checked after the eviction queue was drained, so a handler that pruned the token by mistake
  // would have done so by now.
  EXPECT_EQ(c->GetSessionIDByUserID("u1"), t);
}

TEST_F(CacheTest, ReplacedSessionKeepsItsLifetime) {
  // With auto-logout off the idle period is the 2 h lifetime. That leaves the session's own 90
  // minutes as the only limit that can end it in this test.
  auto c = NewCache(false, 60, 2h);
  MemoryContext ctx("PATCH", "/tavrin/v1/userinfo");
  const std::string t = c->RegisterSession(ctx, User("u1"), 90min).value();
  Advance(80min);
  auto switched = User("u1");
  switched->TenantID = "t2";
  ASSERT_TRUE(c->ReplaceSession(ctx, switched));
  EXPECT_EQ(c->Lookup(t)->TenantID, "t2");
  EXPECT_EQ(c->GetSessionIDByUserID("u1"), t);
  EXPECT_TRUE(AuditDescriptions().empty()) << "a replaced session is not evicted";
  // Its own maximum still counts from the login.
  Advance(10min);
  // 80 + 10 is 90 minutes after the login. Had the replacement started a new cap, the session
  // would still be alive here.
  EXPECT_EQ(c->Lookup(t), nullptr);
  // Replacing needs a live session, so it cannot bring an ended one back under its token.
  EXPECT_FALSE(c->ReplaceSession(ctx, User("u1")));
  MemoryContext none("PATCH", "/tavrin/v1/userinfo");
  EXPECT_FALSE(c->ReplaceSession(none, User("u1")));
}

TEST_F(CacheTest, Non2faSessions) {
  auto c = NewCache(true, 60);
  auto plain = User("u1");
  // Stored as a std::string on purpose: a bare literal would be held as a const char*, and
  // PropertyIs would not match it.
  plain->GetOrAddSessionProperty(std::string(k2faDisabledProperty), std::string("true"));
  const std::string a = Register(*c, plain);
  Register(*c, User("u2", "bob"));
  EXPECT_EQ(c->GetNon2faSessionIDs(), std::vector<std::string>{a});
  // The key exists already, so the call returns the stored "true" and drops "no".
  EXPECT_EQ(std::any_cast<std::string>(plain->GetOrAddSessionProperty("2faDisabled", std::string("no"))), "true");
  EXPECT_FALSE(plain->GetSessionProperty("other"));
}

TEST_F(CacheTest, ConcurrentRegistrationsNeverShareAToken) {
  auto c = NewCache(true, 60);
  // Eight threads with 200 registrations each draw 1600 numbers, which takes the sequence past
  // 1000, so one salt refill happens while other threads are asking for tokens.
  std::vector<std::string> tokens(8 * 200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        MemoryContext ctx("POST", "/tavrin/v1/login");
        // Each thread writes only its own 200 slots, thread 3 for instance 600 to 799, so the
        // vector needs no lock.
        tokens[t * 200 + i] = c->RegisterSession(ctx, User("u" + std::to_string(t)), -1ns).value();
      }
    });
  for (auto& th : threads) th.join();
  // A set drops duplicates, so the sizes match only if all tokens differ.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
}

TEST(CacheCreation, RefusesExpiriesUnderOneSecond) {
  // The lifetime is too short here and the inactivity period below; in each call the other value
  // is valid, so each limit is tested alone.
  EXPECT_FALSE(Cache::newCache(500ms, 30min, nullptr, {.trim_task = false}));
  EXPECT_FALSE(Cache::newCache(12h, 0ns, nullptr, {.trim_task = false}));
}

TEST(Prerequisites, GatesConfineTheSession) {
  struct Case {
    bool passed_2fa, change_password;
    std::string method, uri;
    std::string error;  // "" passes
  };
  // The rows with both gates closed show the order of the checks: the password change is refused
  // with the 2FA error until the second factor has passed. The user part of a 2FA path may contain
  // slashes, as in "a/b", but may not be empty.
  const std::vector<Case> cases = {
      {false, false, "GET", "/tavrin/v1/settings", ""},
      {false, false, "GET", "/tavrin/v1/settings?x=1", "2FA has not passed"},
      {false, false, "POST", "/tavrin/v1/current/2fa/verify", ""},
      {false, false, "POST", "/tavrin/v1/current/2fa/enroll", ""},
      {false, false, "POST", "/tavrin/v1/users/5/2fa/verify", ""},
      {false, false, "POST", "/tavrin/v1/users/a/b/2fa/enroll", ""},
      {false, false, "POST", "/tavrin/v1/users//2fa/verify", "2FA has not passed"},
      {false, false, "POST", "/tavrin/v1/sensors/enroll", "2FA has not passed"},
      {false, false, "POST", "/tavrin/v1/current/2fa/verify/extra", "2FA has not passed"},
      {false, true, "GET", "/tavrin/v1/sensors", "2FA has not passed"},
      {false, true, "PUT", "/tavrin/v1/current/password-reset", "2FA has not passed"},
      {true, true, "PUT", "/tavrin/v1/current/password-reset", ""},
      {true, true, "POST", "/tavrin/v1/current/password-reset", "require password change"},
      {true, true, "GET", "/tavrin/v1/settings", ""},
      {true, true, "GET", "/tavrin/v1/sensors", "require password change"},
      {true, false, "DELETE", "/tavrin/v1/anything", ""},
  };
  for (const auto& k : cases) {
    // A new session for each case, so no gate state carries over.
    Session s;
    s.HasPassed2FA = k.passed_2fa;
    s.RequirePasswordChange = k.change_password;
    MemoryContext ctx(k.method, k.uri);
    auto st = s.ValidatePrerequisites(ctx);
    if (k.error.empty()) {
      EXPECT_TRUE(st) << k.method << " " << k.uri;
      // A passing case has no error to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(st) << k.method << " " << k.uri;
    auto* he = st.error().As<webctx::HTTPError>();
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Code(), 401);
    EXPECT_EQ(he->MessageText(), k.error) << k.method << " " << k.uri;
  }
}

}  // namespace
}  // namespace tavrin::security::session
