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

TEST(ServerOAuth2, APKCEGrantReachesTheAPIRefreshesAndEndsWithItsClient) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  Site s;
  auto made = s.Cmd({"create-user", "-a", "root"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto reset = RunWithInput({"-c", s.conf, "reset-password", "-p", "root"}, "Root-pass-1\n");
  ASSERT_EQ(reset.status, 0) << reset.err;

  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  auto login = CurlGrant(s, "POST", "/login", {"-H", "Content-Type: application/json", "--data-binary",
                                          R"({"username":"root","password":"Root-pass-1"})"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string admin = login.Text("token");

  auto args = BearerArgs(admin);
  args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary",
                           R"({"name":"reporting","domain":"example.com"})"});
  auto client = CurlGrant(s, "POST", "/oauth2/clients", args);
  ASSERT_EQ(client.status, 201) << client.body;
  const std::string id = client.Text("id"), secret = client.Text("secret");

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
  EXPECT_EQ(again.status, 401);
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

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
