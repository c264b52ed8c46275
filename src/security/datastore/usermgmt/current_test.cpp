/*
 * Drives the signed-in user's own routes over HTTP: password change, personal settings, the
 * session view and the organisation switch, on SQLite and on PostgreSQL. A test puts its users in
 * the store, calls Start, obtains a session token and sends its requests with it; server settings
 * are changed both before and after Start, and later requests depend on the values then in force.
 * Replies are compared by status and text, and several tests also look into the store, the session
 * cache or the audit records to see that the effect outlives the reply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/libc/crypt.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/datastore/usermgmt/testsupport/accountserver.h"
#include "testing/testing.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using userdb::Backend;
using vxjson::JSONObject;
using vxjson::JSONValue;

class CurrentUserTest : public testsupport::AccountServer {};

// An empty argument leaves its member out instead of sending "", so Passwords("", "x") gives
// {"password":"x"}. The cases below with a missing password therefore test an absent key.
JSONObject Passwords(const std::string& current, const std::string& next) {
  JSONObject o = JSONObject::New();
  if (!current.empty()) o.Set("cur_password", JSONValue(current));
  if (!next.empty()) o.Set("password", JSONValue(next));
  return o;
}

TEST_P(CurrentUserTest, FirstLoginChangesThePasswordThenReachesTheAPI) {
  // The 401 below relies on this being on when alice is created and logs in.
  Settings([](auto& s) { s.LoginPwChangeOnResetEnable.SetValue(true); });
  Create(LocalUser("alice"));
  Start();
  // Both sessions must be opened with the old password before it changes: one makes the change and
  // lives on, the other shows that remaining sessions end.
  const std::string token = TokenOf("alice");
  const std::string other = TokenOf("alice");
  // Login hands out a token although a change is owed, but an ordinary route refuses it; the same
  // token is accepted by the password-reset route below.
  auto held = Call("GET", "/current/settings/isMenuOpen", token);
  EXPECT_EQ(held.status, 401) << held.body;
  EXPECT_THAT(held.body, HasSubstr("require password change"));

  struct Case {
    std::string name, current, next;
    int status;
    // The refusals come in two shapes, so `key` says whether the text is expected under "message"
    // or "error".
    std::string key, text;
  };
  // Each refusal is the first the checks reach, in their order.
  const std::vector<Case> cases = {
      {"no current password, new one given", "", "Other-pass-2", 403, "message", "No current password specified"},
      {"wrong current password before the empty new one", "wrong", "", 403, "message", "Wrong current password"},
      {"empty new password", "Secret-pass-1", "", 400, "error", "No password specified"},
      // "Secret-pass-1" would also fail the 20-character minimum below.
      {"same password before the policy", "Secret-pass-1", "Secret-pass-1", 400, "message",
       "Cannot reuse password for password reset."},
      {"the policy's own text", "Secret-pass-1", "Short-1", 400, "message",
       "Password must be at least 20 characters long"},
  };
  // Changed after Start, so the running server has to pick it up. "Short-1" has 7 characters and
  // fails the minimum of 20.
  Settings([](auto& s) {
    s.StrictPwEnable.SetValue(true);
    s.StrictPwMinLength.SetValue(20);
  });
  // All five attempts share one token, and the reset after them still gives "Secret-pass-1": a
  // refusal must leave both the session and the password as they were.
  for (const auto& k : cases) {
    auto r = Call("PUT", "/current/password-reset", token, Passwords(k.current, k.next));
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.json.AsString(k.key), k.text) << k.name << ": " << r.body;
  }
  // Valid JSON with a number where a string belongs, so the failure comes from binding the type.
  // Passwords builds only strings, hence the raw body.
  auto bad = WithToken("PUT", "/tavrin/v1/current/password-reset", token, "{\"password\": 7}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.json.AsString("message"), HasSubstr("Failed to deserialize request data: "));

  // 25 characters, enough for the minimum of 20 set above.
  const std::string next = "A_much_longer_pass_word_2";
  auto ok = Call("PUT", "/current/password-reset", token, Passwords("Secret-pass-1", next));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json.AsString("message"), "Password has been reset");

  // The caller goes on at once; the other session of the old password ends.
  EXPECT_EQ(Call("GET", "/current/settings/isMenuOpen", token).status, 200);
  EXPECT_EQ(Call("GET", "/current/settings/isMenuOpen", other).status, 401);
  EXPECT_EQ(Login("alice", "Secret-pass-1").status, 401);
  auto again = Login("alice", next);
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(again.json.AsBoolean("require_password_change"));
  // Read from the store as well as from the login reply, because the owed change must be cleared
  // in the user's record and not just in one session.
  EXPECT_FALSE(Store().FindUserByID(again.json.AsString("id")).value().GetRequirePasswordChange());

  // One record per attempt, and no password in any of them.
  int resets = 0;
  for (const auto& rec : AuditRecords()) {
    // Encoding the whole record finds a password under any key, nested ones included. Both
    // passwords consist of characters that JSON does not escape, so a substring search is enough.
    const std::string text = vxjson::MustEncode(JSONValue(rec));
    EXPECT_THAT(text, Not(HasSubstr(next)));
    EXPECT_THAT(text, Not(HasSubstr("Secret-pass-1")));
    if (rec.AsString("key").starts_with("UserPasswordReset")) ++resets;
  }
  // Five table cases, the body that does not bind and the successful reset: 5 + 2 = 7.
  EXPECT_EQ(resets, static_cast<int>(cases.size()) + 2);
}

TEST_P(CurrentUserTest, HistoryAndMinimumAge) {
  auto u = Create(LocalUser("bob", "Pass_word_0"));
  // Six later passwords stored with cheap hashes, one change each.
  for (int i = 1; i <= 6; ++i) {
    // Only the ID and the new hash are filled in. Bob still logs in by name afterwards, so the
    // update must leave unset fields alone.
    userdb::User change;
    change.ID = u.ID;
    change.HashedPassword = libc::BcryptHash("Pass_word_" + std::to_string(i), 4).value();
    ASSERT_TRUE(Store().UpdateUser(change));
  }
  Settings([](auto& s) {
    s.StrictPwEnable.SetValue(true);
    s.StrictPwHistoryCount.SetValue(5);
    // With the dictionary check off, it cannot refuse these word-based passwords in place of the
    // history check.
    s.StrictPwDictionary.SetValue(false);
  });
  Start();
  const std::string token = TokenOf("bob", "Pass_word_6");
  // The six newest hashes (the current one among them) are compared; the
  // very first password has left the history.
  for (int i = 1; i <= 5; ++i) {
    // Pass_word_6 is left out of the loop: as the current password it would meet the earlier
    // "Cannot reuse password" refusal instead of the history one.
    auto r = Call("PUT", "/current/password-reset", token, Passwords("Pass_word_6", "Pass_word_" + std::to_string(i)));
    EXPECT_EQ(r.status, 400) << i;
    EXPECT_EQ(r.json.AsString("message"), "recently used password") << i;
  }
  // A minimum age of one day: the last change was just now.
  Settings([](auto& s) {
    s.ExpirePwEnable.SetValue(true);
    s.ExpirePwMinDays.SetValue(1);
  });
  // Pass_word_0 has left the history, so age alone stands in its way; the same request passes once
  // the clock has moved.
  auto young = Call("PUT", "/current/password-reset", token, Passwords("Pass_word_6", "Pass_word_0"));
  EXPECT_EQ(young.status, 400);
  EXPECT_EQ(young.json.AsString("message"), "Password changed too frequently. Please wait at least 1 days ");
  // 25 hours clears the one-day minimum, while bob's session must still be valid for the next
  // call.
  MoveClock(std::chrono::hours(25));
  auto aged = Call("PUT", "/current/password-reset", token, Passwords("Pass_word_6", "Pass_word_0"));
  EXPECT_EQ(aged.status, 200) << aged.body;
  EXPECT_EQ(Login("bob", "Pass_word_0").status, 200);

  // A user with only one stored hash may change at once.
  Create(LocalUser("carol", "Pass_word_7"));
  const std::string carol = TokenOf("carol", "Pass_word_7");
  // The one-day minimum is still in force and carol's password is new, so this passes only because
  // her first password does not count as a change.
  EXPECT_EQ(Call("PUT", "/current/password-reset", carol, Passwords("Pass_word_7", "Pass_word_8")).status, 200);
}

TEST_P(CurrentUserTest, UsersOfOutsideProvidersHaveNoPasswordHere) {
  auto u = LocalUser("lee");
  u.Authenticator = "ldap";
  auto lee = Create(std::move(u));
  Start();
  // The directory's user signs in through its provider; its session is
  // made as that login makes one.
  auto s = std::make_shared<session::Session>();
  s->ID = lee.ID;
  s->Username = "lee";
  s->Authenticator = "ldap";
  s->HasPassed2FA = true;
  webctx::testsupport::MemoryContext ctx("POST", "/tavrin/v1/login");
  // Registering in the server's own session cache makes the token good for HTTP calls without a
  // directory to log in to.
  const std::string token = cache_->RegisterSession(ctx, s, std::chrono::nanoseconds(0)).value();
  auto r = Call("PUT", "/current/password-reset", token, Passwords("anything", "Other_pass_2"));
  // The reply carries just the generic text and does not tell the caller that the account belongs
  // to another provider.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json.AsString("message"), "An error occurred. Check the application logs for details.");
}

TEST_P(CurrentUserTest, OwnSettings) {
  auto enrolled = LocalUser("erin");
  // Set in the store directly, since the settings route refuses to write this key, as a case below
  // shows.
  enrolled.UserSettings = JSONObject{{"2fa.is_enrolled", JSONValue(true)}};
  Create(std::move(enrolled));
  Create(LocalUser("dave"));
  Start();
  const std::string token = TokenOf("dave");
  struct Case {
    std::string method, key, body;
    int status;
    std::string reply;
  };
  // The rows run in order for one user and build on each other: isMenuOpen reads false while unset
  // and true after its PUT.
  const std::vector<Case> cases = {
      {"GET", "isMenuOpen", "", 200, R"({"value":false})"},
      {"GET", "theme", "", 404, R"({"error":"key does not exist"})"},
      {"PUT", "theme", R"({"value":"dark"})", 400, R"({"message":"Invalid settings","title":"Invalid settings"})"},
      {"PUT", "2fa.is_enrolled", R"({"value":true})", 400,
       R"({"message":"Invalid settings","title":"Invalid settings"})"},
      {"PUT", "passcode_2fa", R"({"value":"123456"})", 400,
       R"({"message":"Invalid settings","title":"Invalid settings"})"},
      {"PUT", "isMenuOpen", "not json", 400,
       R"({"message":"Unable to deserialize request data","title":"Unable to deserialize request data"})"},
      {"PUT", "2fa.enabled", R"({"value":true})", 204, ""},
      {"GET", "2fa.enabled", "", 200, R"({"value":true})"},
      {"PUT", "isMenuOpen", R"({"value":true})", 204, ""},
      {"GET", "isMenuOpen", "", 200, R"({"value":true})"},
      {"GET", "2fa.is_enrolled", "", 200, R"({"value":false})"},
  };
  for (const auto& k : cases) {
    auto r = WithToken(k.method, "/tavrin/v1/current/settings/" + k.key, token, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.key << ": " << r.body;
    // JSON replies may end in a newline, which the expected texts leave out; the 204 replies have
    // an empty body.
    std::string body = r.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, k.reply) << k.method << " " << k.key;
  }
  // Switching the second factor off here would take no passcode.
  const std::string erin = TokenOf("erin");
  auto off = Call("PUT", "/current/settings/2fa.enabled", erin, JSONObject{{"value", JSONValue(false)}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json.AsString("error"), "User must provide 2fa passcode");
}

TEST_P(CurrentUserTest, SessionViewAndOrganisationSwitch) {
  ASSERT_TRUE(Store().CreateTenant("t1", "First", ""));
  ASSERT_TRUE(Store().CreateTenant("t2", "Second", ""));
  auto u = LocalUser("frank");
  // Three ids but two organisations with a record, so the view must list three ids and two names.
  u.TenantID = "t1,gone,t2";
  Create(std::move(u));
  Start();
  const std::string token = TokenOf("frank");
  auto view = Call("GET", "/userinfo", token);
  ASSERT_EQ(view.status, 200) << view.body;
  std::vector<std::string> available;
  for (const auto& t : view.json.AsArray("available_tenants")) available.push_back(*t.string_if());
  EXPECT_THAT(available, ::testing::UnorderedElementsAre("t1", "gone", "t2"));
  // The organisation without a record adds no name.
  EXPECT_EQ(vxjson::MustEncode(JSONValue(view.json.AsArray("tenant_names"))), "[\"First\",\"Second\"]\n");
  // Compared with the live session behind the token, so the reply must show what the session
  // really holds.
  EXPECT_EQ(view.json.AsString("permission_actions"), cache_->Lookup(token)->PermissionActions);
  EXPECT_FALSE(view.json.AsString("permission_actions").empty());

  auto foreign = Call("PATCH", "/userinfo?tenant_id=t3", token);
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.json.AsString("message"), "target tenant isn't available to user");

  // %20t2%20 decodes to " t2 ", which must be trimmed before it is matched against the user's
  // organisations.
  auto sw = Call("PATCH", "/userinfo?tenant_id=%20t2%20", token);
  ASSERT_EQ(sw.status, 200) << sw.body;
  EXPECT_EQ(sw.json.AsString("current_tenant"), "t2");
  // Actions belong to an organisation: frank has none in t2, so actions carried over from before
  // the switch would show up here.
  EXPECT_EQ(sw.json.AsString("permission_actions"), "");
  EXPECT_EQ(Call("GET", "/userinfo", token).json.AsString("current_tenant"), "t2");
  // The switch must reach the session, as the GET above shows, and also the store's record of the
  // last organisation used.
  EXPECT_EQ(Store().FindLastSessionTenantID(view.json.AsString("user_id")).first, "t2");
}

INSTANTIATE_TEST_SUITE_P(Backends, CurrentUserTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
