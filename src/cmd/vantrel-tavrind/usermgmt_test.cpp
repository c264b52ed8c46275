// User management on the running program: an administrator made by the
// shell command signs in over TLS and, with curl, makes an organisation, a
// role and a user; that user signs in and gets exactly what the role gives,
// and loses the session when the role changes. On the SQLite user store and
// on PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/sql/testsupport/postgres.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/peer.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct CurlReply {
  int status = 0;
  std::string body;
  vxjson::JSONValue json;
  std::string Text(std::string_view key) const {
    const auto* o = json.object_if();
    return o ? o->AsString(key) : std::string();
  }
};

// One request with curl against the server's HTTPS listener, trusting only
// the site's certificate.
CurlReply Curl(const Site& s, const std::string& method, const std::string& path, const std::string& token = "",
               const std::string& body = "") {
  std::vector<std::string> args = {"curl", "-sS", "--cacert", s.web.cert.string(), "-X", method,
                                   "-w", "\n%{http_code}"};
  if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  args.push_back(util::Sprintf("https://127.0.0.1:%d/tavrin/v1%s", s.port, path));
  testing::ChildProcess p({.args = args});
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  const std::string out = p.Stdout();
  CurlReply r;
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.body = out.substr(0, nl);
  r.status = std::atoi(out.c_str() + nl + 1);
  if (!r.body.empty() && (r.body.front() == '{' || r.body.front() == '[')) {
    EXPECT_TRUE(vxjson::Decode(r.body, r.json)) << r.body;
  }
  return r;
}

std::string Login(const Site& s, const std::string& user, const std::string& password) {
  auto r = Curl(s, "POST", "/login", "", util::Sprintf(R"({"username":%q,"password":%q})", user, password));
  EXPECT_EQ(r.status, 200) << user << ": " << r.body;
  return r.Text("token");
}

void ExerciseUserManagement(Site& s) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  // The administrator of the shell command, with a password of its own
  // (a generated one must be changed at the first login).
  auto made = s.Cmd({"create-user", "-a", "root"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto reset = RunWithInput({"-c", s.conf, "reset-password", "-p", "root"}, "Root-pass-1\n");
  ASSERT_EQ(reset.status, 0) << reset.err;

  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  const std::string admin = Login(s, "root", "Root-pass-1");
  ASSERT_FALSE(admin.empty());

  ASSERT_EQ(Curl(s, "POST", "/tenants", admin, R"({"tenant_id":"acme","name":"Acme"})").status, 200);
  ASSERT_EQ(Curl(s, "POST", "/roles", admin, R"({"name":"org_readers","permission_actions":"list_tenants_meta"})")
                .status,
            200);
  int64_t role = 0;
  for (const auto& r : Curl(s, "GET", "/roles", admin).json.object_if()->AsArray("roles"))
    if (r.object_if()->AsString("name") == "org_readers") role = r.object_if()->AsInt64("id");
  ASSERT_GT(role, 5);
  auto user = Curl(s, "POST", "/users", admin,
                   util::Sprintf(R"({"username":"carol","password":"Carol-pass-1","tenant_id":"acme",
                                     "roles":[{"id":%d}]})",
                                 role));
  ASSERT_EQ(user.status, 201) << user.body;
  EXPECT_EQ(user.Text("tenant_id"), "acme");
  const std::string carol_id = user.Text("id");
  // A new local user must change the password at the first login, through
  // the password-change route; the shell command sets one instead.
  auto chosen = RunWithInput({"-c", s.conf, "reset-password", "-p", "carol"}, "Carol-pass-1\n");
  ASSERT_EQ(chosen.status, 0) << chosen.err;

  // What the role gives, and nothing more.
  std::string carol = Login(s, "carol", "Carol-pass-1");
  auto orgs = Curl(s, "GET", "/tenants", carol);
  EXPECT_EQ(orgs.status, 200);
  EXPECT_THAT(orgs.body, HasSubstr(R"("tenant_id":"acme")"));
  EXPECT_EQ(Curl(s, "GET", "/users", carol).status, 403);
  EXPECT_EQ(Curl(s, "POST", "/tenants", carol, R"({"tenant_id":"mine"})").status, 403);
  EXPECT_EQ(Curl(s, "GET", "/roles", carol).status, 403);
  EXPECT_EQ(Curl(s, "GET", "/users/" + carol_id, carol).status, 200) << "one's own account";

  // A changed role ends the session; the next one carries the new actions.
  ASSERT_EQ(Curl(s, "PUT", "/roles/" + std::to_string(role), admin, R"({"permission_actions":"list_user_roles"})")
                .status,
            200);
  EXPECT_EQ(Curl(s, "GET", "/tenants", carol).status, 401);
  carol = Login(s, "carol", "Carol-pass-1");
  EXPECT_EQ(Curl(s, "GET", "/tenants", carol).status, 403);
  EXPECT_EQ(Curl(s, "GET", "/roles", carol).status, 200);
  EXPECT_EQ(Curl(s, "PUT", "/users/" + carol_id, carol, R"({"roles":[]})").status, 400);

  // A list longer than one write of the server: it is streamed out whole.
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(Curl(s, "POST", "/users", admin, util::Sprintf(R"({"username":"dir%03d","authenticator":"ldap"})", i))
                  .status,
              201);
  auto list = Curl(s, "GET", "/users", admin);
  ASSERT_EQ(list.status, 200);
  EXPECT_GT(list.body.size(), 64u * 1024);
  ASSERT_TRUE(list.json.IsArray()) << list.body.substr(list.body.size() - 200);
  EXPECT_EQ(list.json.array_if()->size(), 152u);

  EXPECT_EQ(Curl(s, "DELETE", "/users/" + carol_id, admin).status, 204);
  EXPECT_EQ(Curl(s, "GET", "/roles", carol).status, 401);
  EXPECT_EQ(srv.Stop(), 0);

  // The audit file is rotated when the server stops.
  std::string audit;
  for (const auto& e : fs::directory_iterator(fs::path(s.data) / "audit")) audit += testing::ReadFile(e.path());
  for (const char* key : {"RoleCreateSucceeded", "UserCreateSucceeded", "RoleUpdateSucceeded", "UserDeleteSucceeded"})
    EXPECT_THAT(audit, HasSubstr(key));
  EXPECT_THAT(audit, ::testing::Not(HasSubstr("Carol-pass-1")));
}

TEST(ServerUsers, ManagedOnTheSQLiteStore) {
  Site s;
  ExerciseUserManagement(s);
}

TEST(ServerUsers, ManagedOnPostgreSQL) {
  sql::testsupport::PostgresPeer pg;
  TAVRIN_START_PEER(pg);
  Site s;
  UsePostgres(s, pg);
  if (HasFatalFailure()) return;
  ExerciseUserManagement(s);
}

// The caller's own account on the running program: the first administrator
// is held at the password change on every route until it changes the
// generated password over the API; then it enrols a TOTP key with curl, signs in
// with oathtool's code and with a recovery code, and switches FedRAMP mode
// on, after which the hardened values are what the settings show.
void ExerciseOwnAccount(Site& s) {
  auto made = s.Cmd({"create-user", "-a", "root"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex("\n    Password: +(\\S+)\n"))) << made.out;
  const std::string first = m[1];

  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  std::string token = Login(s, "root", first);
  auto held = Curl(s, "GET", "/users", token);
  EXPECT_EQ(held.status, 401) << "held at the password change";
  EXPECT_THAT(held.body, HasSubstr("require password change"));
  EXPECT_EQ(Curl(s, "GET", "/info", token).status, 401);
  const std::string pw = "Root_pass_word_2";
  auto wrong = Curl(s, "PUT", "/current/password-reset", token,
                    util::Sprintf(R"({"cur_password":"not-it","password":%q})", pw));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.Text("message"), "Wrong current password");
  auto changed = Curl(s, "PUT", "/current/password-reset", token,
                      util::Sprintf(R"({"cur_password":%q,"password":%q})", first, pw));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.Text("message"), "Password has been reset");
  // The same session goes on at once; only the new password logs in.
  EXPECT_EQ(Curl(s, "GET", "/users", token).status, 200);
  EXPECT_EQ(Curl(s, "GET", "/info", token).status, 200);
  EXPECT_EQ(Curl(s, "POST", "/login", "", util::Sprintf(R"({"username":"root","password":%q})", first)).status, 401);

  auto enrol = Curl(s, "POST", "/current/2fa/enroll", token);
  ASSERT_EQ(enrol.status, 200) << enrol.body;
  const std::string secret = enrol.Text("secret");
  ASSERT_EQ(secret.size(), 32u);
  std::vector<std::string> codes;
  for (const auto& c : enrol.json.object_if()->AsArray("recovery_codes")) codes.push_back(*c.string_if());
  ASSERT_EQ(codes.size(), 16u);
  ASSERT_EQ(Curl(s, "PUT", "/current/settings/2fa.enabled", token, R"({"value":true})").status, 204);

  auto code = [&] {
    testing::ChildProcess p({.args = {"oathtool", "--totp", "-b", secret}});
    EXPECT_EQ(p.Wait(), 0) << p.Describe();
    std::string out = p.Stdout();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  token = Login(s, "root", pw);
  EXPECT_EQ(Curl(s, "GET", "/users", token).status, 401) << "the second factor first";
  ASSERT_EQ(Curl(s, "POST", "/current/2fa/verify", token, util::Sprintf(R"({"passcode":%q})", code())).status, 200);
  EXPECT_EQ(Curl(s, "GET", "/users", token).status, 200);
  std::string undashed = codes[3];
  undashed.erase(5, 1);
  const std::string other = Login(s, "root", pw);
  EXPECT_EQ(Curl(s, "POST", "/current/2fa/verify", other, util::Sprintf(R"({"passcode":%q})", undashed)).status, 200);

  auto on = Curl(s, "PATCH", "/settings", token, R"({"security.fedramp_mode.enable":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  auto shown = Curl(s, "GET", "/settings", token);
  ASSERT_EQ(shown.status, 200) << shown.body;
  const auto& set = *shown.json.object_if();
  EXPECT_TRUE(set.AsBoolean("security.fedramp_mode.enable"));
  EXPECT_EQ(set.AsInt64("strict_pw.min_length"), 15);
  EXPECT_EQ(set.AsInt64("security.brute_force.max_attempts"), 3);
  EXPECT_TRUE(set.AsBoolean("banner.enable"));
  auto locked = Curl(s, "PATCH", "/settings", token, R"({"banner_text":"mine"})");
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(locked.Text("message"), "Attempt to write setting 'banner_text' in fedramp mode which is not writable");
  EXPECT_EQ(srv.Stop(), 0);

  std::string audit;
  for (const auto& e : fs::directory_iterator(fs::path(s.data) / "audit")) audit += testing::ReadFile(e.path());
  for (const char* key : {"UserPasswordResetSucceeded", "User2faEnrollSucceeded", "GlobalSettingsUpdateSucceeded"})
    EXPECT_THAT(audit, HasSubstr(key));
  for (const std::string& hidden : {first, pw, secret, codes[0], codes[3]}) {
    EXPECT_THAT(audit, ::testing::Not(HasSubstr(hidden)));
    EXPECT_THAT(srv.p.Stderr(), ::testing::Not(HasSubstr(hidden)));
  }
}

TEST(ServerUsers, OwnAccountOnTheSQLiteStore) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  TAVRIN_REQUIRE_PROGRAM("oathtool");
  Site s;
  ExerciseOwnAccount(s);
}

TEST(ServerUsers, OwnAccountOnPostgreSQL) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  TAVRIN_REQUIRE_PROGRAM("oathtool");
  sql::testsupport::PostgresPeer pg;
  TAVRIN_START_PEER(pg);
  Site s;
  UsePostgres(s, pg);
  if (HasFatalFailure()) return;
  ExerciseOwnAccount(s);
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
