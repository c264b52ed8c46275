/*
 * Checks the login service from the outside: the LoginTest cases prepare users and settings in a
 * real store, start a server and judge the HTTP replies, the stored user record and the audit log.
 * Each of those cases runs once per database backend, through the suite instantiation that follows
 * them. The tests after it need no server; they call the service or its free functions directly
 * and use an in-memory request where one is needed. Second-factor codes come from the external
 * oathtool program, so the service's code arithmetic is compared with an independent one.
 */
#include "security/authentication/authentication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "lib/globals/process.h"
#include "lib/httputil/recover.h"
#include "lib/libc/crypt.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/audit/testsupport/records.h"
#include "security/authentication/testsupport/loginserver.h"
#include "security/datastore/userdb/internal.h"
#include "security/datastore/userdb/testsupport/storetest.h"
#include "security/permission/permission.h"
#include "security/session/session.h"
#include "security/session/token.h"
#include "serversettings/serversettings.h"
#include "serversettings/testsupport/testsupport.h"
#include "testing/process.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::security::authentication {
namespace {

using namespace std::chrono_literals;
using userdb::Backend;

// Base32 text, given to oathtool with -b and stored as the user's TotpSecret. Both sides must use
// this same value, or no generated code would pass.
constexpr std::string_view kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// The code oathtool gives for the secret `seconds_ago` seconds ago.
std::string Oathtool(int seconds_ago) {
  // Whole seconds since the Unix epoch, the form oathtool takes after "@". Moving this time back
  // selects an earlier 30-second step: 30 gives the previous step, 60 the one before that.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  testing::ChildProcess p(
      {.args = {"oathtool", "--totp", "-b", "-N", "@" + std::to_string(now - seconds_ago), std::string(kSecret)}});
  // A failed run only marks the test as failed and goes on, so later assertions may then fail too
  // because of an empty code.
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  std::string out = p.Stdout();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The line end is gone by now. It has to be, because callers paste the code into a JSON string
  // and into Basic credentials, where a raw newline would spoil the input.
  return out;
}

// Waits out the last second of a 30-second step, so that a code of the
// previous step is still the previous step when it is checked.
void AwayFromAStepEdge() {
  // How far the clock is into the current step, 0 to 29999 ms. Steps are counted from the epoch,
  // so the remainder by 30000 is enough.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() %
      30000;
  // Leaves at least about 1.5 s of the step for running oathtool and sending the request. At 29000
  // ms it sleeps 1100 ms and wakes 100 ms into the next step; at 28500 ms or less it returns at
  // once.
  if (ms > 28500) std::this_thread::sleep_for(std::chrono::milliseconds(30000 - ms + 100));
}

// The login service's own tests add one route that shows the session.
class LoginTest : public testsupport::LoginServer {
 protected:
  // The route sits in the API group, so a request reaches it only after the session checks. That
  // makes a 200 from it the proof, throughout these tests, that a session is usable. It prints the
  // user name, a space and the tenant, hence the expected "alice " with its trailing space for a
  // user without a tenant.
  void AddRoutes(web::Group& api) override {
    api.GET("/whoami", [](webctx::Context& c) {
      auto s = session::Get(c);
      return c.String(200, s ? s->Username + " " + s->TenantID : "");
    });
  }
};

// Follows one token through its whole life: issued at login, accepted as a header and as a cookie,
// then dead after logout.
TEST_P(LoginTest, LoginGivesTokenAndCookieAndLogoutEndsIt) {
  Create(LocalUser("alice"));
  Start();
  auto r = Login("alice", "Secret-pass-1");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = r.json.AsString("token");
  ASSERT_FALSE(token.empty());
  // The whole cookie is compared because its attributes belong together: browsers accept a
  // "__Host-" name only with Secure and Path=/ and without a Domain.
  EXPECT_EQ(r.headers.Value("Set-Cookie"),
            "__Host-Authorization=\"Bearer " + token + "\"; Path=/; Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(r.json.AsString("username"), "alice");
  EXPECT_FALSE(r.json.AsBoolean("2fa.required"));
  // The reply inlines the user record, so this guards against the password being serialised along
  // with it.
  EXPECT_FALSE(r.json.Contains("password"));

  EXPECT_EQ(WithToken("GET", "/tavrin/v1/whoami", token).body, "alice ");
  EXPECT_EQ(Do("GET", "/tavrin/v1/whoami", {}, {{"Cookie", "__Host-Authorization=\"Bearer " + token + "\""}}).body,
            "alice ");
  // Looks the session up in the server's cache by the token the client got, which shows that the
  // token is the cache's key.
  EXPECT_EQ(cache_->Lookup(token)->PermissionActions, "get_notifications,list_sensors_none");

  auto out = Do("POST", "/tavrin/v1/logout", {},
                {{"Authorization", "Bearer " + token}, {"Cookie", "__Host-Authorization=\"Bearer " + token + "\""}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json.AsString("message"), "Logout successful");
  EXPECT_EQ(out.json.AsString("title"), "Logout successful");
  // Max-Age=0 makes the browser drop the cookie; the next request checks that the server has
  // forgotten the session as well.
  EXPECT_THAT(out.headers.Value("Set-Cookie"), ::testing::HasSubstr("Max-Age=0"));
  EXPECT_EQ(WithToken("GET", "/tavrin/v1/whoami", token).status, 401);

  auto again = WithToken("POST", "/tavrin/v1/logout", token);
  EXPECT_EQ(again.status, 200) << "an unknown token still logs out";
  auto expire = WithToken("POST", "/tavrin/v1/auth/expire", token);
  EXPECT_EQ(expire.json.AsString("message"), "Session expiry successful");
  EXPECT_EQ(Do("GET", "/tavrin/v1/whoami").status, 401);
  EXPECT_EQ(Do("GET", "/tavrin/v1/whoami").json.AsString("message"), "No authorization header was included in request");
}

// The wording depends on whether the caller named the local method, either in the method field or
// as a prefix of the user name. A login that names none gets only "Login failed.", while the
// status is 401 in each case.
TEST_P(LoginTest, FailureMessagesFollowTheNamedMethod) {
  Create(LocalUser("alice"));
  Start();
  struct Case {
    std::string user, password, method, message;
  };
  // The last case has the right password and still fails: with the method field filled in,
  // "local|" is not taken as a method prefix. The same name with an empty method logs in after the
  // loop.
  const std::vector<Case> cases = {
      {"alice", "wrong", "local", "Invalid username or password."},
      {"alice", "wrong", "", "Login failed."},
      {"local|alice", "wrong", "", "Invalid username or password."},
      {"nobody", "wrong", "local", "Invalid username or password."},
      {"alice", "Secret-pass-1", "radius", "Login failed."},
      {"local|alice", "Secret-pass-1", "local", "Invalid username or password."},
  };
  for (const auto& k : cases) {
    auto r = Login(k.user, k.password, k.method);
    EXPECT_EQ(r.status, 401) << k.user << " " << k.method;
    EXPECT_EQ(r.json.AsString("message"), k.message) << k.user << " " << k.method;
    EXPECT_FALSE(r.json.Contains("pw_remaining_strikes")) << "protection is off";
  }
  EXPECT_EQ(Login("local|alice", "Secret-pass-1", "").status, 200);
  // A body that does not decode is a bad request, not a failed login, hence 400 instead of 401.
  EXPECT_EQ(Do("POST", "/tavrin/v1/login", "not json").status, 400);
}

// Six wrong passwords lock the account. The first reply carries no count, the second reports 5
// strikes left and the sixth reports 1 together with the time the lock ends.
TEST_P(LoginTest, LockoutSequence) {
  Create(LocalUser("alice"));
  Settings([](auto& s) { s.LoginBruteForceEnable.SetValue(true); });
  Start();
  for (int attempt = 1; attempt <= 6; ++attempt) {
    auto r = Login("alice", "wrong");
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(r.json.AsString("message"), "Invalid username or password.");
    if (attempt == 1) {
      EXPECT_FALSE(r.json.Contains("pw_remaining_strikes"));
    } else {
      EXPECT_EQ(r.json.AsInt64("pw_remaining_strikes"), 7 - attempt) << attempt;
    }
    EXPECT_EQ(r.json.Contains("pw_locked_out_until"), attempt == 6) << attempt;
  }
  auto records = AuditRecords();
  // Six failures must leave exactly one record of the lockout. A record counts if either its key
  // or its message shows the event.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) {
                            return r.AsString("key").find("max_authentication") != std::string::npos ||
                                   r.AsString("msg").starts_with("Maximum authentication attempts");
                          }),
            1);
  // The password is right this time, so only the lock can explain the refusal.
  auto locked = Login("alice", "Secret-pass-1");
  EXPECT_EQ(locked.status, 401);
  auto until = util::ParseRFC3339(locked.json.AsString("pw_locked_out_until"));
  ASSERT_TRUE(until);
  // The lock lasts about 15 minutes. A minute of slack on both sides absorbs the time the requests
  // took.
  EXPECT_GT(*until, std::chrono::system_clock::now() + 14min);
  EXPECT_LT(*until, std::chrono::system_clock::now() + 16min);
}

// A successful login reports the failures before it once, in its own reply, and resets both
// counters and the lock time in the store.
TEST_P(LoginTest, SuccessAfterFailuresReportsAndClearsTheStrikes) {
  Create(LocalUser("alice"));
  Settings([](auto& s) { s.LoginBruteForceEnable.SetValue(true); });
  Start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login("alice", "wrong").status, 401);
  auto r = Login("alice", "Secret-pass-1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json.AsInt64("pw_strikes_since_last_login"), 3);
  auto stored = Store().FindUserByUsernameAuthenticator("alice", "local").value();
  EXPECT_EQ(stored.PwTotalStrikes, 0);
  EXPECT_EQ(stored.PwCurrentStrikes, 0);
  EXPECT_EQ(stored.PwLockedOutUntil, util::TimePoint{});
}

// Two counters behave differently here: after a pause longer than the lockout time the current
// count starts again at 1, while the total goes on from 4 to 5.
TEST_P(LoginTest, AStrikeWindowRestartsAfterTheLockoutTime) {
  auto u = Create(LocalUser("alice"));
  Settings([](auto& s) { s.LoginBruteForceEnable.SetValue(true); });
  Start();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("alice", "wrong").status, 401);
  // The last strike lies 16 minutes back.
  const std::string old = userdb::TimeText(std::chrono::system_clock::now() - 16min);
  // Moves the stored strike time instead of waiting 16 minutes. The text comes from TimeText, so
  // that the store reads it like a time of its own.
  ASSERT_TRUE(db_->ExecRC("UPDATE users SET pw_last_strike_time = ? WHERE id = ?", {old, u.ID}));
  EXPECT_EQ(Login("alice", "wrong").status, 401);
  EXPECT_EQ(Store().FindUserByID(u.ID).value().PwCurrentStrikes, 1);
  EXPECT_EQ(Store().FindUserByID(u.ID).value().PwTotalStrikes, 5);
}

// The age of the newest previous-password record decides how many days remain. At zero the login
// still succeeds, but the user is marked as having to change the password, in the reply and in the
// store.
TEST_P(LoginTest, PasswordExpiryDays) {
  auto u = Create(LocalUser("alice"));
  Settings([](auto& s) {
    s.ExpirePwEnable.SetValue(true);
    s.ExpirePwDays.SetValue(60);
  });
  Start();
  struct Case {
    std::string name;
    std::optional<std::chrono::hours> age;  // of the newest previous password; none: no record
    int64_t days;
    bool must_change;
  };
  // 59 days and 21 hours leave 3 hours of the 60 days, and the part of a day is reported as 1. At
  // exactly 60 days nothing is left. A user without any record is treated as expired too.
  const std::vector<Case> cases = {
      {"59.9 days", std::chrono::hours(59 * 24 + 21), 1, false},
      {"60 days", std::chrono::hours(60 * 24), 0, true},
      {"no record", std::nullopt, 0, true},
  };
  for (const auto& k : cases) {
    // Clears what an earlier case left behind. An expired login stores require_password_change,
    // and without this reset the flag would carry over into the next case.
    ASSERT_TRUE(db_->ExecRC("UPDATE users SET require_password_change = ? WHERE id = ?", {false, u.ID}));
    ASSERT_TRUE(db_->ExecRC("DELETE FROM previous_passwords WHERE user_id = ?", {u.ID}));
    if (k.age) {
      const std::string t = userdb::TimeText(std::chrono::system_clock::now() - *k.age);
      // Only the row's times matter for the expiry; the login itself is checked against the
      // password in the users table, so a dummy hash will do.
      ASSERT_TRUE(db_->ExecRC(
          "INSERT INTO previous_passwords (created_at, updated_at, user_id, hashed_password) VALUES (?, ?, ?, ?)",
          {t, t, u.ID, std::string("x")}));
    }
    auto r = Login("alice", "Secret-pass-1");
    ASSERT_EQ(r.status, 200) << k.name << r.body;
    EXPECT_EQ(r.json.AsInt64("expire_pw.days"), k.days) << k.name;
    EXPECT_EQ(r.json.AsBoolean("require_password_change"), k.must_change) << k.name;
    EXPECT_EQ(Store().FindUserByID(u.ID).value().GetRequirePasswordChange(), k.must_change) << k.name;
    EXPECT_TRUE(r.json.AsBoolean("expire_pw.enable"));
  }
  // The loop ended with the expired "no record" case, so the flag is still set. The login hands
  // out a token, but its session is held back from the API until the password is changed.
  auto token = Login("alice", "Secret-pass-1").json.AsString("token");
  auto gated = WithToken("GET", "/tavrin/v1/whoami", token);
  EXPECT_EQ(gated.status, 401);
  EXPECT_EQ(gated.json.AsString("message"), "require password change");
}

// Changing the default provider needs a permission that alice lacks, and an id that is both known
// and enabled.
TEST_P(LoginTest, DefaultProviderChanges) {
  Admin("admin1");
  Create(LocalUser("alice"));
  Start();
  const std::string admin = Login("admin1", "Secret-pass-1").json.AsString("token");
  const std::string plain = Login("alice", "Secret-pass-1").json.AsString("token");
  struct Case {
    std::string token, body;
    int status;
    std::string message;
  };
  // A known but disabled provider and an unknown id get different messages. The numeric id fails
  // earlier, while the body is decoded, and a valid id from a user without the right is a 403.
  const std::vector<Case> cases = {
      {admin, R"({"id":"SAML"})", 400, "authenticator is disabled"},
      {admin, R"({"id":"nope"})", 400, "invalid authenticator ID"},
      {admin, R"({"id":"ldap"})", 400, "authenticator is disabled"},
      {admin, R"({"id":7})", 400, "Unable to deserialize request data"},
      {admin, R"({"id":"local"})", 204, ""},
      {plain, R"({"id":"local"})", 403, "Required access missed to perform this action"},
  };
  for (const auto& k : cases) {
    auto r = WithToken("PUT", "/tavrin/v1/auth/default", k.token, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.json.AsString("message"), k.message) << k.body;
  }
  // The same "ldap" request that was refused above now passes, because the check follows the
  // current settings and needs no restart.
  Settings([](auto& s) { s.LdapEnable.SetValue(true); });
  EXPECT_EQ(WithToken("PUT", "/tavrin/v1/auth/default", admin, R"({"id":"ldap"})").status, 204);
  EXPECT_EQ(settings_->Get()->DefaultAuthenticator.Value(), "ldap");
  EXPECT_EQ(auth_->DefaultAuthenticator(), "local") << "logins keep the provider chosen at start";
}

TEST_P(LoginTest, PublicSettingsNeedNoSession) {
  Create(LocalUser("alice"));
  Start();
  auto r = Do("GET", "/tavrin/v1/settings/public");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json) keys.push_back(k);
  // This reply goes to anyone, without a session. Comparing the exact set of keys makes the test
  // fail as soon as a further setting becomes public.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                        "banner_title", "banner_text", "banner.enable", "default_authenticator", "tacacs_plus.enable",
                        "ldap.enable", "radius.enable", "multiple_org.enable", "saml.idp1.sso_url", "saml.idp1.name",
                        "saml.idp1.name_id_format", "single_sensor_mode.enable", "tavrin.server_url", "tavrin.enable"));
  const std::string token = Login("alice", "Secret-pass-1").json.AsString("token");
  EXPECT_EQ(WithToken("GET", "/tavrin/v1/nginx-auth-provider", token).status, 404) << "only in single-sensor mode";
}

// The session exists right after the password check but stays closed until a code passes. As the
// user has the second factor enabled without being enrolled, the first right code also completes
// the enrolment.
TEST_P(LoginTest, SecondFactorWithTOTPCodes) {
  auto u = LocalUser("alice");
  u.UserSettings.Set("2fa.enabled", vxjson::JSONValue(true));
  auto created = Create(std::move(u));
  created.TotpSecret = std::string(kSecret);
  ASSERT_TRUE(Store().UpdateUser(created));
  Start();
  auto r = Login("alice", "Secret-pass-1");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json.AsBoolean("2fa.required"));
  EXPECT_TRUE(r.json.AsBoolean("2fa.should_enroll"));
  const std::string token = r.json.AsString("token");
  auto gated = WithToken("GET", "/tavrin/v1/whoami", token);
  EXPECT_EQ(gated.status, 401);
  EXPECT_EQ(gated.json.AsString("message"), "2FA has not passed");

  // The next two codes are told apart only by their step. If the step changed before the check,
  // the code from 30 seconds ago would lie two steps back and be refused.
  AwayFromAStepEdge();
  // In step n this code belongs to step n-2, which is too old. The one further down belongs to n-1
  // and is still accepted.
  auto old = WithToken("POST", "/tavrin/v1/current/2fa/verify", token, R"({"passcode":")" + Oathtool(60) + "\"}");
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.body, R"({"error":{"message":"Invalid 2FA passcode","status":400}})");
  EXPECT_EQ(WithToken("POST", "/tavrin/v1/current/2fa/verify", token, "[").json.AsString("message"),
            "Unable to deserialize request data");

  // The id in the path is "x", not alice's, and the check passes all the same: it is made for the
  // session's user, not for the one in the path.
  auto ok = WithToken("POST", "/tavrin/v1/users/x/2fa/verify", token, R"({"passcode":")" + Oathtool(30) + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The same token goes on working; passing the check opens the existing session and does not
  // issue a new one.
  EXPECT_EQ(ok.json.AsString("token"), token);
  EXPECT_FALSE(ok.json.AsBoolean("2fa.required"));
  EXPECT_TRUE(ok.json.AsObject("settings").AsBoolean("2fa.is_enrolled"));
  EXPECT_EQ(WithToken("GET", "/tavrin/v1/whoami", token).status, 200);
}

// Covers recovery codes, which work once each and with or without their dash, and the limit on
// wrong codes. The user gets no TOTP secret, so a success here can come only from a recovery code.
TEST_P(LoginTest, SecondFactorRecoveryCodesAndRepeatedFailures) {
  auto u = LocalUser("alice");
  u.UserSettings.Set("2fa.enabled", vxjson::JSONValue(true));
  auto created = Create(std::move(u));
  created.UserSettings.Set("2fa.is_enrolled", vxjson::JSONValue(true));
  for (const char* code : {"abcde-12345", "fffff-00000"}) {
    userdb::RecoveryCode rc;
    // Only bcrypt hashes of the dashed form are stored. A code typed without the dash therefore
    // has to be brought back to that form before it can match.
    rc.HashedValue = libc::BcryptHash(code).value();
    created.RecoveryCodes.push_back(rc);
  }
  ASSERT_TRUE(Store().UpdateUser(created));
  ASSERT_TRUE(Store().UpdateUserSettings(created.ID, vxjson::JSONObject{{"2fa.is_enrolled", vxjson::JSONValue(true)}}));
  Start();
  auto verify = [&](const std::string& token, const std::string& code) {
    return WithToken("POST", "/tavrin/v1/current/2fa/verify", token, R"({"passcode":")" + code + "\"}").status;
  };
  std::string t1 = Login("alice", "Secret-pass-1").json.AsString("token");
  EXPECT_EQ(verify(t1, "123456"), 400) << "no TOTP secret: no code passes";
  EXPECT_EQ(verify(t1, "abcde12345"), 200) << "without the dash";
  std::string t2 = Login("alice", "Secret-pass-1").json.AsString("token");
  EXPECT_EQ(verify(t2, "abcde-12345"), 400) << "used once";
  EXPECT_EQ(verify(t2, "fffff-00000"), 200) << "with the dash";

  // A fresh login after a used code, since each verified session is already open. Wrong codes are
  // counted by user id, so a new session would not give new attempts.
  std::string t3 = Login("alice", "Secret-pass-1").json.AsString("token");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(t3, "000000"), 400);
  // Writes the record back with both codes unused. Without this, the refusal of "abcde-12345"
  // below could simply mean that it had been spent, and would not prove the limit.
  ASSERT_TRUE(Store().UpdateUser(created));  // the codes usable again
  EXPECT_EQ(verify(t3, "0000000000"), 400) << "the fifth wrong code";
  EXPECT_EQ(verify(t3, "abcde-12345"), 400) << "refused while the five lie within five minutes";
  auto records = AuditRecords();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.AsString("msg").starts_with("Maximum authentication attempts exceeded");
  }));
}

// With API access enabled, a Basic header opens a session for the request. The forms are
// "name:password", "provider|name:password" and "2fa|provider|name:code|password".
TEST_P(LoginTest, BasicCredentialsOnTheAPI) {
  Create(LocalUser("alice"));
  auto u = LocalUser("carol");
  u.UserSettings.Set("2fa.enabled", vxjson::JSONValue(true));
  auto carol = Create(std::move(u));
  carol.TotpSecret = std::string(kSecret);
  ASSERT_TRUE(Store().UpdateUser(carol));
  Settings([](auto& s) { s.LoginBruteForceEnable.SetValue(true); });
  config::GeneralAuthConfig g;
  // This switch is needed for the API to look at Basic credentials at all; the test after this one
  // shows the same header being ignored without it.
  g.BasicAuth.EnableAPIAccess = true;
  Start(g);
  struct Case {
    std::string name, credentials;
    int status;
    std::string body;  // the whoami answer or the error message
  };
  AwayFromAStepEdge();
  // Malformed credentials are a 400 and are refused before any password check. In the last case
  // the password alone is right: a session opens, but its missing second factor keeps it from the
  // route.
  const std::vector<Case> cases = {
      {"name only", "alice:Secret-pass-1", 200, "alice "},
      {"provider and name", "local|alice:Secret-pass-1", 200, "alice "},
      {"2fa form", "2FA||carol:" + Oathtool(0) + "|Secret-pass-1", 200, "carol "},
      {"2fa without code", "2fa||carol:Secret-pass-1", 400, "Invalid credential format in authorization header"},
      {"four fields", "a|b|c|d:x", 400, "Invalid credential format in authorization header"},
      {"bad marker", "3fa||alice:1|x", 400, "Invalid credential format in authorization header"},
      {"no colon", "alice", 400, "Invalid colon placement in encoded authorization header"},
      {"wrong password", "alice:nope", 401, "Invalid credentials"},
      {"wrong code", "2fa||carol:000000|Secret-pass-1", 400, "Invalid 2fa code"},
      {"gated session", "carol:Secret-pass-1", 401, "2FA has not passed"},
  };
  for (const auto& k : cases) {
    auto r = WithBasic("/tavrin/v1/whoami", k.credentials);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.status == 200 ? r.body : r.json.AsString("message"), k.body) << k.name;
  }
  auto bad = Do("GET", "/tavrin/v1/whoami", {}, {{"Authorization", "Basic %%%"}});
  EXPECT_EQ(bad.json.AsString("message"), "Invalid base64 encoded authorization header");
  // The scheme is matched with its exact case. The password "x" is wrong, yet it is never checked,
  // so the strike count below stays at 1.
  auto lower = Do("GET", "/tavrin/v1/whoami", {}, {{"Authorization", "basic " + util::Base64Encode("alice:x")}});
  EXPECT_EQ(lower.status, 401) << "not Basic at all: no session";
  EXPECT_EQ(Store().FindUserByUsernameAuthenticator("alice", "local").value().PwTotalStrikes, 1)
      << "the wrong password counted a strike";
  // The requests whose Basic credentials take a password check, and so
  // cannot be served on an I/O thread.
  struct Shape {
    std::string authorization;
    bool checks;
  };
  // Only the "Basic " prefix decides, not whether the rest decodes: "%%%" still counts as a check,
  // so the caller can decide cheaply where to run the request.
  for (const auto& k : std::vector<Shape>{
           {"Basic eDp5", true}, {"Basic %%%", true}, {"basic eDp5", false}, {"Bearer eDp5", false}, {"", false}}) {
    webctx::Headers headers;
    if (!k.authorization.empty()) headers = {{"Authorization", k.authorization}};
    webctx::testsupport::MemoryContext c(
        webctx::testsupport::MemoryContext::Request{.method = "GET", .target = "/tavrin/v1/x", .headers = headers});
    EXPECT_EQ(auth_->ChecksBasicAuth(c), k.checks) << k.authorization;
  }
  // Together with the earlier "alice:nope" this makes six strikes, the number that locks the
  // account. Basic credentials and the login route share the same counters.
  for (int i = 0; i < 5; ++i) (void)WithBasic("/tavrin/v1/whoami", "alice:nope");
  EXPECT_EQ(WithBasic("/tavrin/v1/whoami", "alice:Secret-pass-1").json.AsString("message"),
            "User is temporarily locked out");
}

TEST_P(LoginTest, BasicCredentialsIgnoredWithoutAPIAccess) {
  Create(LocalUser("alice"));
  Start();
  // An Authorization header of any kind passes EnsureAuthorizationHeader, so the refusal comes
  // later, from the missing session. This is why the body is empty and not that check's message.
  auto r = WithBasic("/tavrin/v1/whoami", "alice:Secret-pass-1");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  webctx::testsupport::MemoryContext c(webctx::testsupport::MemoryContext::Request{
      .method = "GET", .target = "/tavrin/v1/x", .headers = {{"Authorization", "Basic eDp5"}}});
  // The answer depends on the configuration as well as on the header, so ignored credentials do
  // not count as a blocking check.
  EXPECT_FALSE(auth_->ChecksBasicAuth(c));
}

// A reverse proxy asks this route whether to let a request through and takes the user's identity
// from the reply's headers. Credentials or an existing session both serve as proof.
TEST_P(LoginTest, ReverseProxyCheck) {
  // The route exists only in this mode; in PublicSettingsNeedNoSession the same path answers 404.
  globals::SetSingleSensorMode(true);
  auto admin = LocalUser("admin1");
  admin.AddGlobalAdminRole();
  Create(std::move(admin));
  auto u = LocalUser("carol");
  u.UserSettings.Set("2fa.enabled", vxjson::JSONValue(true));
  Create(std::move(u));
  config::GeneralAuthConfig g;
  // A separate switch from EnableAPIAccess, which stays off here: Basic credentials are accepted
  // on the proxy's route alone.
  g.BasicAuth.EnablePlugin = true;
  // These two settings only choose names. The access value and the user's level come back in the
  // reply headers called X-Access and X-Level.
  g.BasicAuth.GlobalMorskAccessHeader = "X-Access";
  g.BasicAuth.GlobalAccessLevelHeader = "X-Level";
  Start(g);
  auto r = Do("GET", "/tavrin/v1/nginx-auth-provider", {},
              {{"Authorization", "Basic " + util::Base64Encode("admin1:Secret-pass-1")}, {"X-Original-Uri", "/a?b=c"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Value("X-Api-User"), "admin1");
  EXPECT_EQ(r.headers.Value("X-Api-Authenticator"), "local");
  EXPECT_EQ(r.headers.Value("X-Level"), "admin");
  EXPECT_EQ(r.headers.Value("X-Access"), "S");
  // The reply turns the Basic credentials into a bearer token, which then works on the API even
  // though Basic access is off there.
  auto token = session::BearerToken(r.headers.Value("Authorization"));
  ASSERT_TRUE(token);
  EXPECT_EQ(WithToken("GET", "/tavrin/v1/whoami", *token).status, 200) << "the proxied client goes on with it";

  // A request with a session cookie gets the token of that same session back, so no second session
  // is opened for it.
  auto cookie =
      Do("GET", "/tavrin/v1/nginx-auth-provider", {}, {{"Cookie", "__Host-Authorization=\"Bearer " + *token + "\""}});
  EXPECT_EQ(cookie.status, 200);
  EXPECT_EQ(cookie.headers.Value("Authorization"), "Bearer " + *token);

  auto none = Do("GET", "/tavrin/v1/nginx-auth-provider");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.json.AsString("message"), "No auth was provided");
  EXPECT_EQ(none.headers.Value("WWW-Authenticate"), "Basic realm=\"Restricted\"");

  auto gated = WithBasic("/tavrin/v1/nginx-auth-provider", "carol:Secret-pass-1");
  EXPECT_EQ(gated.status, 401);
  // The password was right but a second factor is missing. The different scheme name tells the
  // client to ask for a code as well, where plain "Basic" asks only for name and password.
  EXPECT_EQ(gated.headers.Value("WWW-Authenticate"), "BasicWith2fa realm=\"Restricted\"");

  auto wrong = WithBasic("/tavrin/v1/nginx-auth-provider", "admin1:nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json.AsString("message"), "Invalid credentials");
  EXPECT_EQ(wrong.headers.Value("WWW-Authenticate"), "Basic realm=\"Restricted\"");
}

INSTANTIATE_TEST_SUITE_P(Backends, LoginTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

// ---- without a server ----

struct FakeLDAP : LDAPProvider {
  // New mirrors this answer into the settings, which is what turns LdapEnable on in the test
  // below.
  bool Enabled() const override { return true; }
  vxjson::JSONObject Settings() const override { return vxjson::JSONObject::New(); }
  // Neither a user nor an error. The tests that use this fake only build the service and never log
  // in through it.
  AuthResult DoAuthenticate(const std::string&, const std::string&, bool) override { return {}; }
  bool IsAuthFailure(const util::Error&) const override { return false; }
};
struct FakeRadius : RadiusProvider {
  // The RADIUS interface has no Enabled method, so the test below has to switch RadiusEnable on in
  // the settings as well as pass this provider.
  vxjson::JSONObject Settings() const override { return vxjson::JSONObject::New(); }
  AuthResult Authenticate(const std::string&, const std::string&) override { return {}; }
};

// Each case removes the strongest provider of the one before, which shows the order of preference.
// The choice must appear both in the service and in the settings.
TEST(DefaultProvider, TacacsThenRadiusThenLDAPThenLocal) {
  struct Case {
    bool tacacs, radius, ldap;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {true, true, true, "tacacs-plus"},
      {false, true, true, "radius"},
      {false, false, true, "ldap"},
      {false, false, false, "local"},
  };
  for (const auto& k : cases) {
    // Declared before the settings that hold its address, so that it is destroyed after them.
    serversettings::testsupport::QueueExecutor hooks;
    serversettings::ServerSettings settings(&hooks);
    auto rec = serversettings::NewPropertySet();
    rec.RadiusEnable.SetValue(k.radius);
    settings.Merge(nullptr, rec, false);
    Providers p;
    if (k.radius) p.radius = std::make_shared<FakeRadius>();
    if (k.ldap) p.ldap = std::make_shared<FakeLDAP>();
    config::TacacsPlusConfig t;
    t.Enable = k.tacacs;
    // The user store and the cache may be null here because the settings are passed in and no
    // login follows.
    auto a = Authenticator::New(p, nullptr, nullptr, &settings, {}, t);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->DefaultAuthenticator(), k.chosen);
    EXPECT_EQ(settings.Get()->DefaultAuthenticator.Value(), k.chosen);
    EXPECT_EQ(settings.Get()->LdapEnable.Value(), k.ldap);
  }
  // The opposite direction: settings that claim LDAP and RADIUS are enabled are corrected to false
  // when the matching provider is absent.
  serversettings::ServerSettings stored;
  auto rec = serversettings::NewPropertySet();
  rec.LdapEnable.SetValue(true);
  rec.RadiusEnable.SetValue(true);
  stored.Merge(nullptr, rec, false);
  ASSERT_TRUE(Authenticator::New({}, nullptr, nullptr, &stored, {}, {}));
  EXPECT_FALSE(stored.Get()->LdapEnable.Value()) << "no LDAP provider";
  EXPECT_FALSE(stored.Get()->RadiusEnable.Value()) << "no RADIUS provider";
}

TEST(ParseAuthInfo, Forms) {
  auto b = [](std::string s) { return "Basic " + util::Base64Encode(s); };
  EXPECT_EQ(ParseAuthInfo(b("ldap|bob:pw")).value().Provider, "ldap");
  // Only the first colon separates name and password, so a password may contain colons itself.
  auto p = ParseAuthInfo(b("bob:pa:ss")).value();
  EXPECT_EQ(p.Password, "pa:ss");
  EXPECT_EQ(p.Provider, "");
  // The code ends at the first bar after the colon and the rest, "pw|x", is the password. The
  // empty provider field becomes "local" here, while the plain form leaves Provider empty.
  auto f = ParseAuthInfo(b("2fa||bob:123456|pw|x")).value();
  EXPECT_EQ(f.Provider, "local");
  EXPECT_EQ(f.TwoFactorCode, "123456");
  EXPECT_EQ(f.Password, "pw|x");
  EXPECT_EQ(ParseAuthInfo("Bearer x").error().Message(),
            "code=400, message=Expected 'Basic ' preamble in authorization header");
}

// A session alone is not enough: a default-made one without a user is refused in the same way as
// no session.
TEST(VerifySecondFactorEndpoint, RefusesRequestsWithoutAUser) {
  auto a = Authenticator::New({}, nullptr, nullptr, nullptr, {}, {}).value();
  for (bool with_session : {false, true}) {
    webctx::testsupport::MemoryContext c("POST", "/tavrin/v1/current/2fa/verify");
    if (with_session) session::AttachSession(c, std::make_shared<session::Session>());
    // The refusal is written to the response and the returned status is still a success, so the
    // 403 has to be read from the context.
    ASSERT_TRUE(a->VerifySecondFactorEndpoint(c));
    EXPECT_EQ(c.ResponseStatus(), 403);
    EXPECT_EQ(c.Body(), R"({"error":"not authenticated"})");
  }
}

// This first check looks at form only. Any Authorization header passes, while a cookie must hold
// "Bearer " and one non-empty token without spaces; whether the token is valid is decided later.
TEST(EnsureAuthorizationHeader, HeaderOrWellFormedCookie) {
  struct Case {
    webctx::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Basic eDp5"}}, 204},
      {{{"Authorization", "anything"}}, 204},
      {{{"Cookie", "__Host-Authorization=\"Bearer tok\""}}, 204},
      {{{"Cookie", "__Host-Authorization=\"Bearer \""}}, 401},
      {{{"Cookie", "__Host-Authorization=\"Bearer a b\""}}, 401},
      {{}, 401},
  };
  for (const auto& k : cases) {
    webctx::testsupport::MemoryContext c(webctx::testsupport::MemoryContext::Request{
        .method = "GET", .target = "/tavrin/v1/sensor/catalog", .headers = k.headers});
    (void)EnsureAuthorizationHeader()([](webctx::Context& r) { return r.NoContent(204); })(c);
    // 204 comes from the inner handler and so means that the request was let through; 401 means
    // that the middleware stopped it.
    EXPECT_EQ(c.ResponseStatus(), k.status);
  }
}

// At 59 s the counter is 59 / 30 = 1 in whole steps. The RFC lists eight digits, 94287082, of
// which a six-digit code keeps the last six.
TEST(TOTPCode, MatchesRFC6238) {
  // RFC 6238's SHA-1 vector: secret "12345678901234567890", T = 59 s.
  EXPECT_EQ(TOTPCode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 59 / 30), "287082");
  // The space and the "!" lie outside the base32 alphabet, so there is no key and the result is
  // empty, not a code computed from part of the text.
  EXPECT_EQ(TOTPCode("not base32!", 1), std::nullopt);
}

}  // namespace
}  // namespace tavrin::security::authentication
