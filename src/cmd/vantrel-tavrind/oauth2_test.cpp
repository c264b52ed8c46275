// The OAuth2 authorisation server on the running program over TLS, driven
// with curl: a signed-in user registers a client and authorises it with a
// PKCE (S256) challenge; the client exchanges the code with HTTP Basic
// credentials, reads the API with the bearer token, refreshes the pair and
// loses it when the client is deleted. Neither the log nor the audit file
// holds a secret, code, verifier or token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct GrantReply {
  int status = 0;
  std::string body, redirect;
  vxjson::JSONValue json;
  std::string Text(std::string_view key) const {
    const auto* o = json.object_if();
    return o ? o->AsString(key) : std::string();
  }
};

// One curl request to the HTTPS listener, trusting only the site's
// certificate; `args` add headers, bodies and credentials.
GrantReply CurlGrant(const Site& s, const std::string& method, const std::string& path, std::vector<std::string> args) {
  std::vector<std::string> cmd = {"curl", "-sS", "--cacert", s.web.cert.string(), "-X", method,
                                  "-w", "\n%{http_code} %{redirect_url}"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(util::Sprintf("https://127.0.0.1:%d/tavrin/v1%s", s.port, path));
  testing::ChildProcess p({.args = cmd});
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  const std::string out = p.Stdout();
  GrantReply r;
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.body = out.substr(0, nl);
  const std::string tail = out.substr(nl + 1);
  r.status = std::atoi(tail.c_str());
  if (auto sp = tail.find(' '); sp != std::string::npos) r.redirect = tail.substr(sp + 1);
  if (!r.body.empty() && r.body.front() == '{') {
    EXPECT_TRUE(vxjson::Decode(r.body, r.json)) << r.body;
  }
  return r;
}

std::vector<std::string> BearerArgs(const std::string& token) { return {"-H", "Authorization: Bearer " + token}; }

std::vector<std::string> GrantForm(const std::string& id, const std::string& secret,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> a = {"-u", id + ":" + secret};
  for (const auto& [k, v] : fields) a.insert(a.end(), {"--data-urlencode", k + "=" + v});
  return a;
}

// The shell command's administrator with a password of its own.
void MakeAdministrator(Site& s) {
  auto made = s.Cmd({"create-user", "-a", "root"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto reset = RunWithInput({"-c", s.conf, "reset-password", "-p", "root"}, "Root-pass-1\n");
  ASSERT_EQ(reset.status, 0) << reset.err;
}

// The administrator's session token and a client of domain example.com.
struct Signed {
  std::string admin, id, secret;
};
Signed SignInAndRegister(const Site& s) {
  Signed out;
  auto login = CurlGrant(s, "POST", "/login", {"-H", "Content-Type: application/json", "--data-binary",
                                               R"({"username":"root","password":"Root-pass-1"})"});
  EXPECT_EQ(login.status, 200) << login.body;
  out.admin = login.Text("token");
  auto args = BearerArgs(out.admin);
  args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary",
                           R"({"name":"reporting","domain":"example.com"})"});
  auto client = CurlGrant(s, "POST", "/oauth2/clients", args);
  EXPECT_EQ(client.status, 201) << client.body;
  out.id = client.Text("id");
  out.secret = client.Text("secret");
  return out;
}

TEST(ServerOAuth2, APKCEGrantReachesTheAPIRefreshesAndEndsWithItsClient) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  Site s;
  MakeAdministrator(s);
  if (HasFatalFailure()) return;
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  const auto [admin, id, secret] = SignInAndRegister(s);
  ASSERT_FALSE(admin.empty() || id.empty());

  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const std::string query = util::EncodeQuery({{"response_type", {"code"}},
                                               {"client_id", {id}},
                                               {"scope", {"all"}},
                                               {"state", {"s1"}},
                                               {"code_challenge", {challenge}},
                                               {"code_challenge_method", {"S256"}}});
  auto authorised = CurlGrant(s, "GET", "/oauth2/authorize?" + query, BearerArgs(admin));
  ASSERT_EQ(authorised.status, 302) << authorised.body;
  ASSERT_TRUE(authorised.redirect.starts_with("https://example.com/?code=")) << authorised.redirect;
  auto q = util::ParseQuery(authorised.redirect.substr(authorised.redirect.find('?') + 1));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->at("state").front(), "s1");
  const std::string code = q->at("code").front();

  auto tokens = CurlGrant(s, "POST", "/oauth2/token",
                     GrantForm(id, secret, {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}}));
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(tokens.Text("token_type"), "Bearer");
  EXPECT_EQ(tokens.json.object_if()->AsInt64("expires_in"), 7200);
  const std::string access = tokens.Text("access_token"), refresh = tokens.Text("refresh_token");
  EXPECT_EQ(CurlGrant(s, "GET", "/info", BearerArgs(access)).status, 200);

  auto again = CurlGrant(s, "POST", "/oauth2/token",
                    GrantForm(id, secret, {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Text("error"), "invalid_grant");
  EXPECT_EQ(CurlGrant(s, "GET", "/info", BearerArgs(access)).status, 401) << "a code used twice ends its grant";

  // A fresh grant, refreshed: the old pair goes, the new one works.
  auto second = CurlGrant(s, "GET", "/oauth2/authorize?" + query, BearerArgs(admin));
  ASSERT_EQ(second.status, 302);
  const std::string code2 = util::ParseQuery(second.redirect.substr(second.redirect.find('?') + 1))->at("code").front();
  auto pair = CurlGrant(s, "POST", "/oauth2/token",
                   GrantForm(id, secret, {{"grant_type", "authorization_code"}, {"code", code2}, {"code_verifier", verifier}}));
  ASSERT_EQ(pair.status, 200) << pair.body;
  auto rotated = CurlGrant(s, "POST", "/oauth2/token",
                      GrantForm(id, secret, {{"grant_type", "refresh_token"}, {"refresh_token", pair.Text("refresh_token")}}));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(CurlGrant(s, "GET", "/info", BearerArgs(pair.Text("access_token"))).status, 401);
  const std::string live = rotated.Text("access_token");
  EXPECT_EQ(CurlGrant(s, "GET", "/info", BearerArgs(live)).status, 200);
  auto no_client = CurlGrant(s, "POST", "/oauth2/token", {"--data-urlencode", "grant_type=refresh_token"});
  EXPECT_EQ(no_client.status, 401);
  EXPECT_EQ(no_client.Text("error"), "invalid_client");

  // Revocation: the client's deletion ends its bearer session.
  EXPECT_EQ(CurlGrant(s, "DELETE", "/oauth2/clients/" + id, BearerArgs(admin)).status, 204);
  EXPECT_EQ(CurlGrant(s, "GET", "/info", BearerArgs(live)).status, 401);
  EXPECT_EQ(srv.Stop(), 0);

  std::string audit;
  for (const auto& e : fs::directory_iterator(fs::path(s.data) / "audit")) audit += testing::ReadFile(e.path());
  EXPECT_THAT(audit, HasSubstr("/tavrin/v1/oauth2/clients"));
  const std::string log = srv.p.Stdout() + srv.p.Stderr();
  for (const std::string& text : {secret, code, code2, verifier, access, refresh, live}) {
    EXPECT_THAT(audit, Not(HasSubstr(text)));
    EXPECT_THAT(log, Not(HasSubstr(text)));
  }
}

// A running site with its administrator signed in and one client of
// domain example.com registered.
struct SignedSite {
  Site s;
  std::unique_ptr<Server> srv;
  Signed who;
  std::string base;  // the HTTPS listener's origin
};
// Starts it; a fatal failure on the way leaves it half made.
void StartSignedSite(SignedSite& t) {
  MakeAdministrator(t.s);
  if (::testing::Test::HasFatalFailure()) return;
  t.srv = std::make_unique<Server>(t.s);
  ASSERT_TRUE(t.srv->p.WaitForPort(t.s.port, 90s)) << t.srv->p.Describe();
  t.who = SignInAndRegister(t.s);
  ASSERT_FALSE(t.who.admin.empty() || t.who.id.empty());
  t.base = util::Sprintf("https://127.0.0.1:%d", t.s.port);
}

// The OAuth2 client tool (openid-client and the oauthlib reader).
fs::path ClientTool() { return testing::SourceDir() / "tools/oauth2-client"; }

// Skips (locally) or fails (peers required) a test without the tool.
#define TAVRIN_REQUIRE_OAUTH2_CLIENT()                                                    \
  do {                                                                                    \
    TAVRIN_REQUIRE_PROGRAM("curl");                                                       \
    TAVRIN_REQUIRE_PROGRAM("node");                                                       \
    if (!fs::exists(ClientTool() / "node_modules/openid-client/package.json")) {          \
      if (testing::PeersRequired()) FAIL() << "tools/oauth2-client is not installed";     \
      GTEST_SKIP() << "tools/oauth2-client is not installed (scripts/install-deps)";      \
    }                                                                                     \
  } while (0)

// One step of openid-client (tools/oauth2-client/client.mjs), trusting the
// site's certificate: its JSON object.
vxjson::JSONObject OpenIDClient(const Site& s, std::vector<std::string> args) {
  args.insert(args.begin(), {"node", (ClientTool() / "client.mjs").string()});
  testing::ChildProcess p({.args = args, .env = {"NODE_EXTRA_CA_CERTS=" + s.web.cert.string()}});
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(p.Stdout(), o)) << p.Describe();
  return o;
}

// oauthlib's reading of a token-route reply body, or with "--redirect" and
// a state of an authorisation response's URI.
vxjson::JSONObject Oauthlib(const std::string& client_id, const std::string& input,
                            const std::vector<std::string>& extra = {}) {
  testing::TempDir io;
  const auto in = io.Write("in", input);
  std::string cmd = "/usr/bin/python3 '" + (ClientTool() / "oauthlib_parse.py").string() + "' '" + client_id + "' all";
  for (const auto& e : extra) cmd += " '" + e + "'";
  auto r = testing::RunShell(cmd + " <'" + in.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(r.output, o)) << r.output;
  return o;
}

// Two OAuth2 client libraries against the program: openid-client builds
// the authorisation URL (S256) that the test follows with the user's
// session, trades the code, reads the API, refreshes and reads each refusal
// as an OAuth2 error; oauthlib reads the token route's replies, the
// refusals among them.
TEST(ServerOAuth2, PeerClientLibrariesReadEveryReply) {
  TAVRIN_REQUIRE_OAUTH2_CLIENT();
  SignedSite t;
  StartSignedSite(t);
  if (HasFatalFailure()) return;
  Site& s = t.s;
  Server& srv = *t.srv;
  const auto& [admin, id, secret] = t.who;
  const std::string& base = t.base;

  auto node = [&](std::vector<std::string> args) { return OpenIDClient(s, std::move(args)); };
  auto start = node({"authorize", base, id, secret, "https://example.com/cb"});
  const std::string url = start.AsString("url");
  ASSERT_TRUE(url.starts_with(base + "/tavrin/v1/oauth2/authorize?")) << url;
  EXPECT_THAT(url, HasSubstr("code_challenge_method=S256"));
  auto followed = CurlGrant(s, "GET", url.substr(base.size() + std::string("/tavrin/v1").size()), BearerArgs(admin));
  ASSERT_EQ(followed.status, 302) << followed.body;
  ASSERT_TRUE(followed.redirect.starts_with("https://example.com/cb?code=")) << followed.redirect;

  auto done = node({"exchange", base, id, secret, followed.redirect, start.AsString("verifier"), start.AsString("state")});
  EXPECT_EQ(util::ToLower(done.AsString("token_type")), "bearer");
  EXPECT_EQ(done.AsInt64("expires_in"), 7200);
  EXPECT_EQ(done.AsInt64("info"), 200);
  EXPECT_EQ(done.AsInt64("refreshed_info"), 200);
  EXPECT_TRUE(done.AsBoolean("rotated"));
  EXPECT_EQ(done.AsObject("second_exchange").AsString("error"), "invalid_grant");
  EXPECT_EQ(done.AsObject("second_exchange").AsInt64("status"), 400);
  EXPECT_EQ(done.AsObject("old_refresh").AsString("error"), "invalid_grant");
  EXPECT_EQ(done.AsObject("old_refresh").AsInt64("status"), 400);
  EXPECT_EQ(done.AsObject("wrong_secret").AsString("error"), "invalid_client");
  EXPECT_EQ(done.AsObject("wrong_secret").AsInt64("status"), 401);
  EXPECT_EQ(done.AsObject("wrong_secret").AsString("challenge"), "basic") << "the scheme the client must use";

  // oauthlib on the same route's replies: a token, and each refusal as the
  // OAuth2 error it is.
  auto python = [&](const std::string& body) { return Oauthlib(id, body); };
  auto again = CurlGrant(s, "GET", url.substr(base.size() + std::string("/tavrin/v1").size()), BearerArgs(admin));
  const std::string code = util::ParseQuery(again.redirect.substr(again.redirect.find('?') + 1))->at("code").front();
  auto token = [&](std::vector<std::pair<std::string, std::string>> fields, const std::string& pass) {
    return CurlGrant(s, "POST", "/oauth2/token", GrantForm(id, pass, fields)).body;
  };
  const std::vector<std::pair<std::string, std::string>> wrong_verifier = {
      {"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", std::string(43, 'a')},
      {"redirect_uri", "https://example.com/cb"}};
  EXPECT_EQ(python(token(wrong_verifier, secret)).AsString("error"), "invalid_grant");
  EXPECT_EQ(python(token({{"grant_type", "refresh_token"}, {"refresh_token", "x"}}, secret + "x")).AsString("error"),
            "invalid_client");
  EXPECT_EQ(python(token({{"grant_type", "password"}}, secret)).AsString("error"), "unsupported_grant_type");
  auto fresh = CurlGrant(s, "GET", url.substr(base.size() + std::string("/tavrin/v1").size()), BearerArgs(admin));
  const std::string code2 = util::ParseQuery(fresh.redirect.substr(fresh.redirect.find('?') + 1))->at("code").front();
  auto ok = python(token({{"grant_type", "authorization_code"}, {"code", code2},
                          {"code_verifier", start.AsString("verifier")}, {"redirect_uri", "https://example.com/cb"}},
                         secret));
  EXPECT_EQ(ok.AsString("token_type"), "Bearer");
  EXPECT_EQ(ok.AsInt64("expires_in"), 7200);
  EXPECT_TRUE(ok.AsBoolean("has_refresh"));
  EXPECT_EQ(srv.Stop(), 0);
}

// The refusals, as both client libraries read them: errors of the
// authorisation step come back to the client's redirect URI with the state
// the client checks; the token route's with 400 (401 for the client's own
// credentials); another method on the token route is 405 with an OAuth2
// error; and there is no metadata for discovery to find.
TEST(ServerOAuth2, PeerClientLibrariesReadEveryRefusal) {
  TAVRIN_REQUIRE_OAUTH2_CLIENT();
  SignedSite t;
  StartSignedSite(t);
  if (HasFatalFailure()) return;
  Site& s = t.s;
  Server& srv = *t.srv;
  const auto& [admin, id, secret] = t.who;
  const std::string& base = t.base;
  const std::string group = base + "/tavrin/v1";
  const std::string redirect = "https://example.com/cb";

  auto node = [&](std::vector<std::string> args) { return OpenIDClient(s, std::move(args)); };
  auto oauthlib = [&](const std::string& input, std::vector<std::string> extra = {}) {
    return Oauthlib(id, input, extra);
  };

  // Authorisation refusals, each followed by the user's session: the
  // redirect carries the error, and both libraries read it with the state.
  struct Case {
    std::string what, scope, pkce, error, description;
  };
  const std::vector<Case> cases = {
      {"an action nobody holds", "no_such_action", "yes", "invalid_scope", "no_such_action is out of scope"},
      {"no PKCE challenge", "all", "no", "invalid_request", "PKCE is required. code_challenge is missing"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto start = node({"authorize", base, id, secret, redirect, k.scope, k.pkce});
    const std::string url = start.AsString("url");
    ASSERT_TRUE(url.starts_with(group + "/oauth2/authorize?")) << url;
    auto followed = CurlGrant(s, "GET", url.substr(group.size()), BearerArgs(admin));
    ASSERT_EQ(followed.status, 302) << followed.body;
    ASSERT_TRUE(followed.redirect.starts_with(redirect + "?error=")) << followed.redirect;
    auto read = node({"callback", base, id, secret, followed.redirect, start.AsString("verifier"),
                      start.AsString("state")});
    EXPECT_EQ(read.AsString("error"), k.error);
    EXPECT_EQ(read.AsString("description"), k.description);
    auto py = oauthlib(followed.redirect, {"--redirect", start.AsString("state")});
    EXPECT_EQ(py.AsString("error"), k.error);
    EXPECT_EQ(py.AsString("description"), k.description);
    // A reply meant for another request: its state is not the client's.
    EXPECT_EQ(oauthlib(followed.redirect, {"--redirect", "another-state"}).AsString("error"), "mismatching_state");
  }
  // Before the client is known good, the refusal is the caller's.
  auto unknown = CurlGrant(s, "GET", "/oauth2/authorize?response_type=code&client_id=nobody&state=s1",
                           BearerArgs(admin));
  EXPECT_EQ(unknown.status, 403) << unknown.body;
  EXPECT_TRUE(unknown.redirect.empty()) << unknown.redirect;

  // The token route's refusals: the status, and the error oauthlib reads.
  struct TokenCase {
    std::string what;
    std::vector<std::pair<std::string, std::string>> form;
    std::string pass;
    int status;
    std::string error;
  };
  const std::vector<TokenCase> token_cases = {
      {"an unknown code", {{"grant_type", "authorization_code"}, {"code", "nope"}, {"code_verifier", std::string(43, 'a')}},
       secret, 400, "invalid_grant"},
      {"an unknown refresh token", {{"grant_type", "refresh_token"}, {"refresh_token", "nope"}}, secret, 400,
       "invalid_grant"},
      {"the password grant", {{"grant_type", "password"}}, secret, 400, "unsupported_grant_type"},
      {"no grant type", {{"code", "nope"}}, secret, 400, "invalid_request"},
      {"a wrong secret", {{"grant_type", "refresh_token"}, {"refresh_token", "nope"}}, secret + "x", 401,
       "invalid_client"},
  };
  for (const auto& k : token_cases) {
    SCOPED_TRACE(k.what);
    auto r = CurlGrant(s, "POST", "/oauth2/token", GrantForm(id, k.pass, k.form));
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.Text("error"), k.error);
    EXPECT_EQ(oauthlib(r.body).AsString("error"), k.error);
  }

  // Another method on the token route.
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = CurlGrant(s, method, "/oauth2/token", {});
    EXPECT_EQ(r.status, 405) << r.body;
    EXPECT_EQ(r.Text("error"), "invalid_request");
    EXPECT_EQ(oauthlib(r.body).AsString("error"), "invalid_request");
  }
  auto allow = testing::RunShell(util::Sprintf("curl -sS --cacert %s -o /dev/null -D - %s/oauth2/token",
                                               s.web.cert.string(), group));
  EXPECT_THAT(util::ToLower(allow.output), HasSubstr("allow: post"));

  // No metadata: discovery finds nothing, and the UI's page is not served
  // in its place.
  auto found = node({"discover", base, id, secret});
  for (const char* algorithm : {"oidc", "oauth2"}) {
    SCOPED_TRACE(algorithm);
    EXPECT_EQ(found.AsObject(algorithm).AsInt64("status"), 404);
  }
  for (const char* path : {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    auto r = testing::RunShell(util::Sprintf("curl -sS --cacert %s -w '\\n%%{http_code}' %s%s", s.web.cert.string(),
                                             base, path));
    EXPECT_TRUE(r.output.ends_with("\n404")) << r.output;
    EXPECT_THAT(r.output, Not(HasSubstr("<html")));
  }
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
