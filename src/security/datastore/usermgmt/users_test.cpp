// The user routes with real logins, on both backends of the user store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "lib/util/gofmt.h"
#include "security/datastore/usermgmt/testsupport/mgmtserver.h"
#include "security/authentication/radius/radius.h"
#include "security/providers/radiusprovider/radiusprovider.h"
#include "testing/freeradius.h"
#include "testing/peer.h"
#include "testing/process.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using ::testing::HasSubstr;
using testsupport::ErrorBody;
using testsupport::Reply;
using userdb::Backend;

// Enrol stores this value on the user and Oathtool computes codes from it, so both must read the
// same constant or the passcode checks on the server fail.
constexpr std::string_view kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// The current code of the secret, from oathtool.
std::string Oathtool() {
  // The -b flag makes oathtool read the key as base32. A TOTP code holds for a short time step, so
  // callers run this right when they build a request instead of keeping the result.
  testing::ChildProcess p({.args = {"oathtool", "--totp", "-b", std::string(kSecret)}});
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  // The tool ends its output with a newline. It has to go, because callers quote the result into a
  // JSON body, where it would become part of the passcode.
  std::string out = p.Stdout();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// {"error": text, "authenticatedUserID": id}: a refusal through sendErrorResponse.
std::string ErrorWithUser(const std::string& text, const std::string& id) {
  // The encoded text is compared with a whole reply body, so a changed word, an extra key or a
  // trailing newline in the reply fails the test.
  return vxjson::MustEncode(vxjson::JSONValue(vxjson::JSONObject{
      {"authenticatedUserID", vxjson::JSONValue(id)}, {"error", vxjson::JSONValue(text)}}));
}
// The shape of refusals that do not carry the caller's id, such as the two 403 cases in
// EditOwnAccountRefusals.
std::string ErrorOnly(const std::string& text) {
  return vxjson::MustEncode(vxjson::JSONValue(vxjson::JSONObject{{"error", vxjson::JSONValue(text)}}));
}

// Tests run once per backend through TEST_P. Each one calls Start() first and then
// Administrator(), whose token authorises the setup requests that follow.
class Users : public testsupport::MgmtTest {
 protected:
  // Reads the user straight from the store, past the routes, to check what was really written. A
  // failed lookup is recorded as a test failure and yields a default User, so the caller carries
  // on without dereferencing an error.
  userdb::User Stored(const std::string& id) {
    auto u = Store().FindUserByID(id);
    EXPECT_TRUE(u) << u.error().Message();
    return u ? *u : userdb::User{};
  }
  // Enrols the user in the second factor with kSecret, as enrolment does.
  void Enrol(const std::string& id) {
    // The whole user is read, changed and written back, so the fields not touched here keep their
    // stored values.
    auto u = Stored(id);
    u.TotpSecret = std::string(kSecret);
    // This replaces the settings object instead of merging into it, so any settings the user had
    // before enrolment are dropped.
    u.UserSettings = vxjson::JSONObject{{"2fa.enabled", vxjson::JSONValue(true)},
                                        {"2fa.is_enrolled", vxjson::JSONValue(true)}};
    u.IsPrivilegedUpdate = true;
    // A failed ASSERT in a helper returns from the helper alone; the calling test keeps running
    // and fails at a later step.
    ASSERT_TRUE(Store().UpdateUser(u));
  }
  // Login with the second factor passed.
  std::string LoginWith2FA(const std::string& name) {
    // The token from the password step is also the one returned: verifying the passcode raises
    // that same session and hands out no new token that callers would need.
    const std::string token = Login(name, kPassword);
    auto r = API("POST", "/current/2fa/verify", token, util::Sprintf(R"({"passcode":%q})", Oathtool()));
    EXPECT_EQ(r.status, 200) << r.body;
    return token;
  }
  // Both tokens are refused on their next request.
  void ExpectLoggedOut(const std::vector<std::string>& tokens, const std::string& self) {
    // The id must belong to the user who owns the tokens. Reading somebody else's account also
    // answers 401, so with another id this check would pass even for a live session.
    for (const auto& t : tokens) EXPECT_EQ(API("GET", "/users/" + self, t).status, 401);
  }
};

TEST_P(Users, CreateGivesAGeneratedPasswordOnlyWhenItMadeOne) {
  Start();
  const std::string admin = Administrator();
  auto r = API("POST", "/users", admin, R"({"username":"gen"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // Successful replies name the caller too, here the administrator, next to the new user's own
  // "id".
  EXPECT_EQ(r.Text("authenticatedUserID"), admin_id_);
  const std::string generated = r.Text("password");
  ASSERT_EQ(generated.size(), 15u);
  // Logging in with the returned text shows that the stored hash was made from the very password
  // the reply gave out.
  EXPECT_FALSE(Login("gen", generated).empty());
  // The request named no authenticator, so this checks the default.
  EXPECT_EQ(Stored(r.Text("id")).Authenticator, "local");

  // A given password never comes back.
  auto given = API("POST", "/users", admin, R"({"username":"given","password":"Given-pass-1"})");
  ASSERT_EQ(given.status, 201) << given.body;
  EXPECT_FALSE(given.json.object_if()->Contains("password"));
  EXPECT_FALSE(Login("given", "Given-pass-1").empty());

  // A user of an outside provider gets no password and an unusable hash.
  auto ldap = API("POST", "/users", admin, R"({"username":"ldapuser","authenticator":"ldap"})");
  ASSERT_EQ(ldap.status, 201) << ldap.body;
  EXPECT_FALSE(ldap.json.object_if()->Contains("password"));
  // The marker stands in the hash field in place of a real hash, so the account is recognisable as
  // one without a local password.
  EXPECT_EQ(Stored(ldap.Text("id")).HashedPassword, userdb::kPasswordMarker);

  // The store's refusals come back with the caller's id.
  auto dup = API("POST", "/users", admin, R"({"username":"given","password":"x-Pass-123"})");
  // "given" already exists under the local authenticator from the step above, so the second
  // creation is a client error and not a server one.
  EXPECT_EQ(dup.status, 400) << dup.body;
  EXPECT_EQ(dup.json.object_if()->AsString("authenticatedUserID"), admin_id_);
  auto bad = API("POST", "/users", admin, R"({"username":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.Text("error"), HasSubstr("invalid username 'x'"));
}

TEST_P(Users, CreateRefusesForeignSettingsAndRolesBeyondTheCaller) {
  Start();
  const std::string admin = Administrator();
  auto theme = API("POST", "/users", admin, R"({"username":"themed","settings":{"theme":"x"}})");
  EXPECT_EQ(theme.status, 400);
  // Settings are refused with the plain error body, without the caller's id that the store's
  // refusals carry.
  EXPECT_EQ(theme.body, ErrorBody("Invalid settings"));
  // The lookup shows that the refusal came before anything was written, so no half-made user is
  // left behind.
  EXPECT_FALSE(Store().FindUserByUsernameAuthenticator("themed", "local"));

  // A holder of "edit_all_users" alone cannot hand out the administrator role.
  MakeUser(admin, "manager", {MakeRole(admin, "managers", "edit_all_users")});
  const std::string manager = Login("manager", kPassword);
  auto r = API("POST", "/users", manager, R"({"username":"boss","roles":[{"id":1}]})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_FALSE(Store().FindUserByUsernameAuthenticator("boss", "local"));
  // The same caller succeeds with an empty role list, which shows that the 403 above came from the
  // role asked for and not from a missing right to create users.
  EXPECT_EQ(API("POST", "/users", manager, R"({"username":"plain2","roles":[]})").status, 201);
}

TEST_P(Users, ReadOwnOrAllByTheGuardsMatch) {
  Start();
  const std::string admin = Administrator();
  const std::string a = MakeUser(admin, "alice", {});
  const std::string b = MakeUser(admin, "bobby", {});
  const std::string alice = Login("alice", kPassword);

  // Alice has no roles, so her access rests on the id in the path being her own. The refusal is a
  // 401, not a 403.
  auto other = API("GET", "/users/" + b, alice);
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.body, ErrorBody("user isn't accessible"));
  auto own = API("GET", "/users/" + a, alice);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.Text("username"), "alice");
  // The view flags depend on who is asking: on their own account a user may edit but not delete.
  EXPECT_TRUE(own.json.object_if()->AsBoolean("view.allow_edit"));
  EXPECT_FALSE(own.json.object_if()->AsBoolean("view.allow_delete"));
  EXPECT_FALSE(own.json.object_if()->Contains("password"));

  // A well-formed id that matches nobody gets as far as the lookup and comes back as 500 with the
  // caller's id, while a malformed one stops at parsing with 400. PATCH answers 404 for the same
  // unknown id.
  auto unknown = API("GET", "/users/00000000-0000-4000-8000-000000000001", admin);
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.json.object_if()->AsString("authenticatedUserID"), admin_id_);
  EXPECT_EQ(API("GET", "/users/not-a-uuid", admin).status, 400);
}

TEST_P(Users, DisplayPermissionsForEditorsAndOutsideUsers) {
  Start();
  const std::string admin = Administrator();
  const std::string plain = MakeUser(admin, "plain", {});
  auto ldap = API("POST", "/users", admin, R"({"username":"ldapuser","authenticator":"ldap"})");
  ASSERT_EQ(ldap.status, 201);
  auto list = API("GET", "/users", admin);
  ASSERT_EQ(list.status, 200) << list.body;
  // Keying by username makes the checks independent of the order in which a backend lists its
  // users.
  std::map<std::string, vxjson::JSONObject> by_name;
  for (const auto& v : *list.json.array_if()) by_name[v.object_if()->AsString("username")] = *v.object_if();
  // The three are the administrator "root", "plain" and "ldapuser"; the size check also keeps the
  // lookups below from passing on entries that operator[] has just created empty.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_FALSE(by_name["root"].AsBoolean("view.allow_delete")) << "never one's own";
  EXPECT_TRUE(by_name["root"].AsBoolean("view.allow_edit"));
  EXPECT_TRUE(by_name["plain"].AsBoolean("view.allow_delete"));
  EXPECT_TRUE(by_name["plain"].AsBoolean("view.allow_edit"));
  EXPECT_FALSE(by_name["ldapuser"].AsBoolean("view.allow_edit"));
  // The key must be absent altogether; AsBoolean could not tell that from a false value.
  EXPECT_FALSE(by_name["plain"].Contains("view.allow_read"));
  (void)plain;
}

TEST_P(Users, EditOwnAccountRefusals) {
  Start();
  const std::string admin = Administrator();
  const std::string a = MakeUser(admin, "alice", {});
  const std::string alice = Login("alice", kPassword);
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  };
  // Every request is sent as alice, and an empty reply means that the status alone is checked. The
  // doubled space in the tenant refusal is where her empty tenant id is printed. The upper-case
  // path shows that the same id in another letter case is not accepted as her own account.
  const std::vector<Case> cases = {
      {"/users/" + a, R"({"roles":[]})", 400, ErrorWithUser("User must not change their own roles", a)},
      {"/users/" + a, R"({"permission_for_new_groups":"edit"})", 400,
       ErrorWithUser("User must not change their own default permission", a)},
      {"/users/" + a, R"({"permissions":[]})", 400,
       ErrorWithUser("User must not change their own direct group permissions", a)},
      {"/users/" + a, R"({"tenant_id":"acme"})", 403,
       ErrorOnly(util::Sprintf("Updating the user %v with tenantID acme by tenant  is not allowed", a))},
      {"/users/" + util::ToUpper(a), R"({"first_name":"A"})", 403, ErrorOnly("No access to make this change")},
      {"/users/" + a, R"({"settings":{"theme":"x"}})", 400, ErrorBody("Invalid settings")},
      {"/users/" + a, R"({"settings":{"2fa.is_enrolled":true}})", 400, ErrorBody("Invalid settings")},
      {"/users/" + a, R"({"settings":{"passcode_2fa":"123456"}})", 400, ErrorBody("Invalid settings")},
      {"/users/not-a-uuid", R"({})", 400, ErrorBody("unable to parse userID")},
      {"/users/" + a, R"({"first_name":7})", 400, ""},
  };
  for (const auto& tc : cases) {
    auto r = API("PUT", tc.path, alice, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << ": " << r.body;
    if (!tc.reply.empty()) {
      EXPECT_EQ(r.body, tc.reply) << tc.body;
    }
  }
  // What the caller may change of their own account.
  auto ok = API("PUT", "/users/" + a, alice, R"({"first_name":"Alice","theme":"light-theme"})");
  // The same route and caller succeed once the body holds plain profile fields, so the refusals
  // above depend on the fields sent.
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Text("first_name"), "Alice");
  EXPECT_EQ(Stored(a).Theme, "light-theme");
  EXPECT_EQ(API("PUT", "/users/not-a-uuid", admin, "{}").status, 400);
}

TEST_P(Users, DisablingTheSecondFactorNeedsTheCallersPasscode) {
  Start();
  const std::string admin = Administrator();
  const std::string a = MakeUser(admin, "alice", {});
  // Enrolment goes in before the login, because verifying the passcode needs the stored secret.
  Enrol(a);
  const std::string alice = LoginWith2FA("alice");
  const std::string off = R"({"settings":{"2fa.enabled":false}})";
  auto none = API("PUT", "/users/" + a, alice, off);
  EXPECT_EQ(none.body, ErrorWithUser("User must provide 2fa passcode", a));
  // With the server-wide setting on, the reply changes although the request still lacks a
  // passcode, so that setting is checked ahead of the passcode. It is switched off again below, or
  // the final request would be refused as well.
  Settings([](auto& s) { s.Login2faEnabled.SetValue(true); });
  auto server = API("PUT", "/users/" + a, alice, off);
  EXPECT_EQ(server.body, ErrorWithUser("Server setting 2fa enabled", a));
  Settings([](auto& s) { s.Login2faEnabled.SetValue(false); });
  auto wrong = API("PUT", "/users/" + a, alice, R"({"settings":{"2fa.enabled":false,"passcode_2fa":"000000"}})");
  EXPECT_EQ(wrong.status, 400);
  // Patching it off is no way around the passcode.
  auto patch = API("PATCH", "/users", alice, util::Sprintf(R"([{"id":%q,"settings":{"2fa.enabled":false}}])", a));
  EXPECT_EQ(patch.body, ErrorBody("User must provide 2fa passcode"));
  // After four refused attempts the enrolment must still be intact; otherwise the accepted request
  // below would prove nothing.
  EXPECT_TRUE(Stored(a).UserSettings.AsBoolean("2fa.is_enrolled"));

  auto right = API("PUT", "/users/" + a, alice,
                   util::Sprintf(R"({"settings":{"2fa.enabled":false,"2fa.is_enrolled":false,"passcode_2fa":%q}})",
                                 Oathtool()));
  ASSERT_EQ(right.status, 200) << right.body;
  auto after = Stored(a);
  EXPECT_FALSE(after.UserSettings.AsBoolean("2fa.is_enrolled"));
  EXPECT_FALSE(after.UserSettings.AsBoolean("2fa.enabled"));
  // The passcode travels inside the settings object but must not be stored with it.
  EXPECT_EQ(after.UserSettings.AsString("passcode_2fa"), "");
  // A missing secret and an empty one both count as cleared.
  EXPECT_TRUE(!after.TotpSecret || after.TotpSecret->empty());
  // Alice's session survives this change, unlike switching the factor on, and is marked so that
  // later requests can see the second factor was turned off.
  auto s = cache_->Lookup(alice);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->PropertyIs(session::k2faDisabledProperty, "true"));
}

// A role change, an organisation move, switching the second factor on and
// deletion each end every session of the user, here two clients' logins.
TEST_P(Users, ChangesThatTakeRightsLogOutEverySession) {
  Start();
  const std::string admin = Administrator();
  ASSERT_EQ(API("POST", "/tenants", admin, R"({"tenant_id":"acme","name":"Acme"})").status, 200);
  const int64_t viewers = MakeRole(admin, "viewers", "list_user_roles");
  const std::string a = MakeUser(admin, "alice", {viewers});
  // Each call makes two new sessions, needed after every step that has ended the earlier ones.
  auto two = [&] { return std::vector<std::string>{Login("alice", kPassword), Login("alice", kPassword)}; };

  auto tokens = two();
  // The request edits the role and not alice, yet her sessions must end because the role's actions
  // reach her through it.
  ASSERT_EQ(API("PUT", "/roles/" + std::to_string(viewers), admin, R"({"permission_actions":"list_all_users"})").status,
            200);
  ExpectLoggedOut(tokens, a);

  tokens = two();
  // Setting the tenant she already has changes nothing, so the tokens stay valid and are used
  // again for the real move to "acme".
  ASSERT_EQ(API("PUT", "/users/" + a, admin, R"({"tenant_id":""})").status, 200) << "the same organisation";
  EXPECT_EQ(API("GET", "/users/" + a, tokens[0]).status, 200);
  ASSERT_EQ(API("PUT", "/users/" + a, admin, R"({"tenant_id":"acme"})").status, 200);
  EXPECT_EQ(Stored(a).TenantID, "acme");
  ExpectLoggedOut(tokens, a);

  tokens = two();
  ASSERT_EQ(API("PUT", "/users/" + a, admin, R"({"settings":{"2fa.enabled":true}})").status, 200);
  ExpectLoggedOut(tokens, a);

  // Written directly to the store to put alice back to a password-only login before two() runs
  // again; the route just used has left the second factor on.
  ASSERT_TRUE(Store().UpdateUserSettings(a, vxjson::JSONObject{{"2fa.enabled", vxjson::JSONValue(false)}}));
  tokens = two();
  ASSERT_EQ(API("DELETE", "/users/" + a, admin).status, 204);
  ExpectLoggedOut(tokens, a);
  EXPECT_FALSE(Store().FindUserByID(a));
}

TEST_P(Users, BulkDeleteReportsEachIdAndKeepsSystemUsersInSingleSensorMode) {
  Start(/*single_sensor=*/true);
  const std::string admin = Administrator();
  const std::string normal = MakeUser(admin, "normal", {});
  auto monitor = LocalUser("monitor");
  const std::string monitor_id = Create(std::move(monitor)).ID;
  // One system user in the list refuses the whole request. The ordinary user stands first and
  // still survives, so the list is checked before any deletion starts.
  auto refused = API("DELETE", "/users", admin, util::Sprintf(R"([%q,%q])", normal, monitor_id));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, ErrorBody("Cannot delete system users"));
  EXPECT_TRUE(Store().FindUserByID(normal));
  EXPECT_TRUE(Store().FindUserByID(monitor_id));
  EXPECT_EQ(API("DELETE", "/users/" + monitor_id, admin).body, ErrorBody("Cannot delete system users"));
  auto edit = API("PUT", "/users/" + monitor_id, admin, R"({"first_name":"M"})");
  EXPECT_EQ(edit.body, ErrorBody("Cannot update built-in system user account details"));

  // A malformed id, by contrast, fails alone: the reply is 207 with "errors" set and one entry per
  // id in request order, here 200 for the deleted user and 400 for "x".
  auto mixed = API("DELETE", "/users", admin, util::Sprintf(R"([%q,"x"])", normal));
  ASSERT_EQ(mixed.status, 207) << mixed.body;
  const auto& o = *mixed.json.object_if();
  EXPECT_TRUE(o.AsBoolean("errors"));
  auto status = o.AsArray("status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].object_if()->AsString("id"), normal);
  EXPECT_EQ(status[0].object_if()->AsInt64("status"), 200);
  EXPECT_EQ(status[1].object_if()->AsInt64("status"), 400);
  EXPECT_FALSE(Store().FindUserByID(normal));
}

TEST_P(Users, PatchWritesSettingsButNeverTheEnrolment) {
  Start();
  const std::string admin = Administrator();
  const std::string a = MakeUser(admin, "alice", {});
  auto ldap = API("POST", "/users", admin, R"({"username":"ldapuser","authenticator":"ldap"})");
  const std::string l = ldap.Text("id");
  const std::string alice = Login("alice", kPassword);

  // The request is answered with 204 although the setting is not applied, so the status alone does
  // not tell whether the value was written.
  EXPECT_EQ(API("PATCH", "/users", admin, util::Sprintf(R"([{"id":%q,"settings":{"2fa.enabled":true}}])", l)).status,
            204);
  EXPECT_FALSE(Stored(l).UserSettings.AsBoolean("2fa.enabled")) << "outside users never switch it on";
  EXPECT_EQ(API("PATCH", "/users", alice, util::Sprintf(R"([{"id":%q,"settings":{"isMenuOpen":true}}])", a)).status,
            204);
  EXPECT_TRUE(Stored(a).UserSettings.AsBoolean("isMenuOpen"));

  struct Case {
    std::string body;
    std::string reply;
  };
  // All cases are sent as alice. In the two-entry list her own change is valid and comes first,
  // and the second entry names a user she may not access, so it tests that nothing is written
  // before the whole list is checked. The unknown id gives a reply of another shape, with a
  // numeric status and a trailing newline.
  const std::vector<Case> cases = {
      {util::Sprintf(R"([{"id":%q,"settings":{"2fa.is_enrolled":true}}])", a), ErrorBody("Invalid settings")},
      {util::Sprintf(R"([{"id":%q,"settings":{"passcode_2fa":"1"}}])", a), ErrorBody("Invalid settings")},
      {util::Sprintf(R"([{"id":%q,"settings":{"theme":"x"}}])", a), ErrorBody("Invalid settings")},
      {util::Sprintf(R"([{"id":%q,"settings":{"isMenuOpen":false}},{"id":%q,"settings":{}}])", a, l),
       ErrorBody("user is not accessible")},
      {R"([{"id":"00000000-0000-4000-8000-000000000001","settings":{}}])",
       R"({"message":"User not found","status":404})" "\n"},
      {"{", ErrorBody("Unable to deserialize request data")},
  };
  for (const auto& tc : cases) EXPECT_EQ(API("PATCH", "/users", alice, tc.body).body, tc.reply) << tc.body;
  EXPECT_TRUE(Stored(a).UserSettings.AsBoolean("isMenuOpen")) << "a refused list writes nothing";
}

TEST_P(Users, ChangesAreAudited) {
  Start();
  const std::string admin = Administrator();
  const std::string a = MakeUser(admin, "alice", {});
  // A deliberately refused creation, there to produce the single UserCreateFailed record.
  EXPECT_EQ(API("POST", "/users", admin, R"({"username":"x"})").status, 400);
  EXPECT_EQ(API("PUT", "/users/" + a, admin, R"({"first_name":"A"})").status, 200);
  EXPECT_EQ(API("DELETE", "/users/" + a, admin).status, 204);
  std::map<std::string, int> keys;
  // The counts are exact: the one successful creation is alice's, so MakeUser adds an audit record
  // and Administrator() adds none under that key.
  for (const auto& rec : AuditRecords()) ++keys[rec.AsString("key")];
  EXPECT_EQ(keys["UserCreateSucceeded"], 1);
  EXPECT_EQ(keys["UserCreateFailed"], 1);
  EXPECT_EQ(keys["UserUpdateSucceeded"], 1);
  EXPECT_EQ(keys["UserDeleteSucceeded"], 1);
  for (const auto& rec : AuditRecords())
    EXPECT_THAT(vxjson::MustEncode(vxjson::JSONValue(rec)), ::testing::Not(HasSubstr(kPassword)));
}

// A caller who signed in through an outside provider may not touch the
// roles of the user named "admin", nor delete it; and nobody gives roles
// beyond their own actions.
TEST_P(Users, OutsideCallersAndTheAdminUser) {
  // The shared secret must equal the one in the provider's configuration below, or the two sides
  // cannot authenticate each other's packets.
  testing::FreeRadiusPeer radius("radius-shared", "ops Cleartext-Password := \"wonder land\"\n");
  TAVRIN_START_PEER(radius);
  // The callback builds the providers for the server. If the RADIUS one cannot be made, the
  // failure is recorded and its slot stays empty, so no error value is dereferenced.
  Start(false, [&] {
    authentication::radius::Config rc;
    rc.enable = true;
    rc.address = radius.address();
    rc.shared_secret = "radius-shared";
    auto r = providers::radiusprovider::Authenticator::New(rc, users_);
    EXPECT_TRUE(r) << r.error().Message();
    authentication::Providers p;
    if (r) p.radius = *r;
    return p;
  });
  const std::string root = Administrator();
  auto admin = LocalUser("admin");
  const std::string admin_id = Create(std::move(admin)).ID;
  // Nothing has created "ops" in the store; this first login does, which is why the lookup on the
  // next line can find it under the "radius" authenticator.
  ASSERT_FALSE(Login("ops", "wonder land", "radius").empty());
  auto ops = Store().FindUserByUsernameAuthenticator("ops", "radius");
  ASSERT_TRUE(ops) << ops.error().Message();
  const int64_t managers = MakeRole(root, "managers", "edit_all_users,list_all_users");
  ASSERT_EQ(API("PUT", "/users/" + ops->ID, root, util::Sprintf(R"({"roles":[{"id":%d}]})", managers)).status, 200);
  // The token is taken after the role is given, so the session starts with the rights of the
  // managers role.
  const std::string token = Login("ops", "wonder land", "radius");

  EXPECT_EQ(API("PUT", "/users/" + admin_id, token, R"({"roles":[{"id":2}]})").body,
            ErrorBody("Only local users with admin role can change the \"admin\" user"));
  // The guard covers the roles of "admin" and not the whole account: the same caller may change
  // the name.
  EXPECT_EQ(API("PUT", "/users/" + admin_id, token, R"({"first_name":"Ad"})").status, 200);
  EXPECT_EQ(API("DELETE", "/users/" + admin_id, token).body,
            ErrorBody("Only local users with admin role can delete the \"admin\" user"));
  EXPECT_TRUE(Store().FindUserByID(admin_id));

  const std::string plain = MakeUser(root, "plain", {});
  EXPECT_EQ(API("PUT", "/users/" + plain, token, R"({"roles":[{"id":1}]})").status, 403) << "beyond the caller";
  // Passing on the managers role is allowed because its actions are ones the caller holds, in
  // contrast to role 1 above.
  EXPECT_EQ(API("PUT", "/users/" + plain, token, util::Sprintf(R"({"roles":[{"id":%d}]})", managers)).status, 200);
  EXPECT_EQ(API("DELETE", "/users/" + admin_id, root).status, 204) << "a local administrator may";
}

// Creations waiting for their hash are bounded, so that a burst never holds
// every handler thread: beyond the bound they are refused at once, and the
// ones admitted complete when the hashing pool moves again.
TEST_P(Users, CreationsWaitingForAHashAreBounded) {
  vxsync::BlockingPool pool(1, 64, "test-hash");
  // Set before Start() so that the server under test hashes on this pool, which the test can
  // stall.
  hash_pool_ = &pool;
  Start();
  const std::string admin = Administrator();
  std::promise<void> release;
  // The gate is shared because a shared_future can be copied into the posted job, while a plain
  // future can only be moved.
  std::shared_future<void> gate = release.get_future().share();
  // The job occupies the single worker until release is set, so later hashes queue behind it. It
  // is posted after Administrator() so that the setup is not held up too.
  ASSERT_TRUE(pool.Post([gate] { gate.wait(); }));
  constexpr int kClients = 12;
  // Sized up front so that each thread writes its own element without a lock; the vector is read
  // after the joins.
  std::vector<int> statuses(kClients);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      auto r = API("POST", "/users", admin, util::Sprintf(R"({"username":"burst%d","password":"Burst-pass-%d"})", i, i));
      statuses[i] = r.status;
      if (r.status == 503) {
        EXPECT_EQ(r.headers.Value("Retry-After"), "1");
        ++refused;
      }
    });
  // With 12 clients and a bound of 8, four refusals show that the bound is reached. The loop gives
  // up after 3000 waits of 10 ms, about 30 seconds, so missing refusals end in failed counts and
  // not in a hang.
  for (int waited = 0; refused < kClients - 8 && waited < 3000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This must come before the joins: the admitted clients get their replies once their hashes are
  // done, so joining first would wait for ever.
  release.set_value();
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 8);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), kClients - 8);
  auto list = API("GET", "/users", admin);
  // Eight admitted users and the administrator make nine, so the refused creations left nothing in
  // the store.
  EXPECT_EQ(list.json.array_if()->size(), 9u);
}

// BackendName supplies the suffix of each test's name, so a failure shows which backend it came
// from.
INSTANTIATE_TEST_SUITE_P(Backends, Users, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
