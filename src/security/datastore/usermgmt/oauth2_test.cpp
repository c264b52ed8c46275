// The OAuth2 authorisation server through the web shell's chain, on both
// backends of the user store: users made through the user routes log in,
// register clients, authorise them with PKCE and hand out bearer tokens
// that the session cache resolves through the token store; every refusal
// is an OAuth2 error, and the changes that take a user's rights away end
// the user's grants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "security/datastore/oauth2/manager.h"
#include "security/datastore/usermgmt/testsupport/mgmtserver.h"
#include "testing/logcapture.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using testsupport::ErrorBody;
using testsupport::Reply;
using userdb::Backend;
using ::testing::HasSubstr;
using ::testing::Not;

// The pair must be changed together: under S256 the challenge is the unpadded base64url form of
// the verifier's SHA-256. Both are 43 characters long, the shortest challenge the authorise route
// takes.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The secret has to be kept from the registration reply, because the client list gives a key name
// in its place.
struct Client {
  std::string id, secret;
};

// The helpers follow the path of a grant: Member gives a web session, NewClient a registered
// client, Code an authorisation code taken from the redirect, Exchange and Refresh a token pair.
// They return values and so check with EXPECT: a failed step is reported, but the test goes on
// with what it got, perhaps an empty string.
class OAuth2 : public testsupport::MgmtTest {
 protected:
  void StartOAuth2() {
    // Must be set before Start. A test that alters oauth2_config_ has to do that before calling
    // this, too.
    with_oauth2_ = true;
    Start();
  }

  // A user holding a role of these actions, logged in; its token.
  std::string Member(const std::string& admin, const std::string& name, const std::string& actions) {
    // The role is named after the user, so a name can be used once in a test. The id is kept
    // because later checks compare it with a client's owner.
    user_ids_[name] = MakeUser(admin, name, {MakeRole(admin, name + "-role", actions)});
    return Login(name, kPassword);
  }

  Client NewClient(const std::string& token, const std::string& domain = "example.com") {
    // %q adds the quotes and escapes, which is valid JSON for plain names like these. Since 201 is
    // expected here, tests of refused registrations call API themselves.
    auto r = API("POST", "/oauth2/clients", token, util::Sprintf(R"({"name":"app","domain":%q})", domain));
    EXPECT_EQ(r.status, 201) << r.body;
    return {r.Text("id"), r.Text("secret")};
  }

  // GET /oauth2/authorize with the query; the S256 challenge of kVerifier
  // unless the query names its own.
  Reply Authorize(const std::string& token, util::QueryValues q) {
    // try_emplace fills in a parameter only when the test has not named it, so a test overrides a
    // default by naming its key.
    q.try_emplace("response_type", std::vector<std::string>{"code"});
    q.try_emplace("code_challenge", std::vector<std::string>{kChallenge});
    q.try_emplace("code_challenge_method", std::vector<std::string>{"S256"});
    // A key with an empty list is dropped from the request. {"code_challenge", {}} thus blocks the
    // default above and then disappears, whereas {""} stays and is sent as an empty parameter.
    for (auto it = q.begin(); it != q.end();) it = it->second.empty() ? q.erase(it) : std::next(it);
    return API("GET", "/oauth2/authorize?" + util::EncodeQuery(q), token);
  }
  // The code of a successful authorisation.
  std::string Code(const std::string& token, const Client& c, const std::string& scope = "all",
                   util::QueryValues extra = {}) {
    // These two overwrite whatever `extra` holds under the same keys; everything else in `extra`
    // passes through, such as another challenge.
    extra["client_id"] = {c.id};
    extra["scope"] = {scope};
    auto r = Authorize(token, std::move(extra));
    EXPECT_EQ(r.status, 302) << r.body;
    auto loc = r.headers.Get("Location");
    // Without a redirect the result is "", so a failed authorisation shows up here and again as a
    // refused exchange, not as a crash.
    if (!loc) return {};
    auto q = util::ParseQuery(loc->substr(loc->find('?') + 1));
    return q && q->contains("code") ? q->at("code").front() : std::string();
  }

  // Goes to the route without a session token, because here the client proves itself, by form
  // fields or by a Basic header. The form content type is a default that a caller's header
  // replaces.
  Reply Token(const util::QueryValues& form, webctx::Headers h = {}) {
    if (!h.Has("Content-Type")) h.Set("Content-Type", "application/x-www-form-urlencoded");
    auto r = web::Fetch(io_, "POST", base_ + "/tavrin/v1/oauth2/token", {}, util::EncodeQuery(form), std::move(h));
    EXPECT_TRUE(r) << r.error().Message();
    Reply out;
    // On a transport failure the test has already been marked as failed; the empty reply lets the
    // caller's own checks run.
    if (!r) return out;
    out.status = r->status;
    out.headers = r->headers;
    out.body = r->body;
    // Only a body that starts like a JSON object is decoded; for others `json` stays empty and
    // Text finds nothing to compare.
    if (!out.body.empty() && out.body.front() == '{') {
      EXPECT_TRUE(vxjson::Decode(out.body, out.json)) << out.body;
    }
    return out;
  }
  // Sends no redirect_uri, so it fits codes whose authorisation named none. A code asked for with
  // a redirect URI needs a direct Token call that repeats it.
  Reply Exchange(const Client& c, const std::string& code, const std::string& verifier = kVerifier) {
    return Token({{"grant_type", {"authorization_code"}},
                  {"client_id", {c.id}},
                  {"client_secret", {c.secret}},
                  {"code", {code}},
                  {"code_verifier", {verifier}}});
  }
  Reply Refresh(const Client& c, const std::string& refresh, const std::string& scope = "") {
    util::QueryValues f{{"grant_type", {"refresh_token"}},
                        {"client_id", {c.id}},
                        {"client_secret", {c.secret}},
                        {"refresh_token", {refresh}}};
    // With no scope given the parameter is left out, and the new pair keeps the scope of the old
    // one.
    if (!scope.empty()) f["scope"] = {scope};
    return Token(f);
  }
  // An access token for the user's client, scope "all".
  std::pair<std::string, std::string> Tokens(const std::string& token, const Client& c,
                                             const std::string& scope = "all") {
    // Each call obtains and spends a new code, so repeated calls give independent pairs. The
    // access token comes first, the refresh token second.
    auto r = Exchange(c, Code(token, c, scope));
    EXPECT_EQ(r.status, 200) << r.body;
    return {r.Text("access_token"), r.Text("refresh_token")};
  }

  // The OAuth2 error body of a row of the table, with the two Part keys and
  // the two of RFC 6749 §5.2.
  static void ExpectError(const Reply& r, int status, const std::string& code, const std::string& description = "") {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Text("title"), code) << r.body;
    EXPECT_EQ(r.Text("error"), code) << r.body;
    EXPECT_EQ(r.Text("error_description"), r.Text("message")) << r.body;
    // With no description given, the two texts need only agree with each other; their wording is
    // left open.
    if (!description.empty()) {
      EXPECT_EQ(r.Text("message"), description) << r.body;
    }
  }

  std::map<std::string, std::string> user_ids_;
};

TEST_P(OAuth2, ClientsAreRegisteredListedAndDeletedByTheirOwners) {
  StartOAuth2();
  const std::string admin = Administrator();
  const std::string alice = Member(admin, "alice", "list_user_roles");
  const std::string bobby = Member(admin, "bobby", "list_user_roles");

  struct Case {
    std::string body;
    std::string reply;
  };
  // Names and domains are trimmed before they are checked, so blanks count as empty. Offsets count
  // from 0: in "a..example" the empty label is noticed at the second dot, offset 2, and in
  // "example.42" the last label starts at offset 8.
  const Case refused[] = {
      {R"({"name":"   ","domain":"example.com"})", ErrorBody("oauth2 client name is empty")},
      {R"({"name":"app","domain":" "})", ErrorBody("oauth2 domain is empty")},
      {R"({"name":"app","domain":"-a.example"})",
       ErrorBody("oauth2 domain err: domain has invalid character '-' at offset 0")},
      {R"({"name":"app","domain":"a..example"})", ErrorBody("oauth2 domain err: domain has an empty label at offset 2")},
      {R"({"name":"app","domain":"example.42"})",
       ErrorBody("oauth2 domain err: domain's top level domain '42' at offset 8 begins with a digit")},
      {R"({"name":)", ErrorBody("Unable to deserialize request data")},
  };
  for (const auto& c : refused) {
    auto r = API("POST", "/oauth2/clients", alice, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }

  auto made = API("POST", "/oauth2/clients", alice, R"({"name":" app ","domain":" example.com "})");
  ASSERT_EQ(made.status, 201) << made.body;
  const Client a{made.Text("id"), made.Text("secret")};
  // 26 characters of the base32 alphabet at 5 bits each make 130 bits, room for a 128-bit secret
  // without padding.
  EXPECT_THAT(a.secret, ::testing::MatchesRegex("[A-Z2-7]{26}"));
  EXPECT_EQ(made.Text("name"), "app");
  EXPECT_EQ(made.Text("domain"), "example.com");
  EXPECT_EQ(made.Text("userID"), user_ids_["alice"]);
  // Bobby's client gives the ownership checks below something that is not alice's.
  const Client b = NewClient(bobby, "b.example.org");

  // Every logged-in user lists the clients of the current organisation,
  // each with its secret's key only.
  auto list = API("GET", "/oauth2/clients", alice);
  ASSERT_EQ(list.status, 200) << list.body;
  // Keyed by id, so the order in which the server lists the clients does not matter.
  std::map<std::string, std::string> keys;
  for (const auto& c : list.json.object_if()->AsArray("clients"))
    keys[c.object_if()->AsString("id")] = c.object_if()->AsString("secret");
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{a.id, "oauth-client-secret-" + a.id},
                                                      {b.id, "oauth-client-secret-" + b.id}}));
  EXPECT_THAT(list.body, Not(HasSubstr(a.secret)));

  // Only one's own, unless the caller may edit every client.
  EXPECT_EQ(API("DELETE", "/oauth2/clients/" + b.id, alice).status, 404);
  EXPECT_EQ(API("DELETE", "/oauth2/clients/" + a.id, alice).status, 204);
  EXPECT_EQ(API("DELETE", "/oauth2/clients/" + a.id, alice).status, 404);
  EXPECT_EQ(API("DELETE", "/oauth2/clients/" + b.id, admin).status, 204);
  EXPECT_EQ(API("GET", "/oauth2/clients", admin).json.object_if()->AsArray("clients").size(), 0u);
  EXPECT_EQ(sensor_db_->ListSecretKeys({}).value().size(), 0u) << "the secrets go with their clients";

  // Creation and deletion are audited; no secret is in the file.
  std::map<std::string, int> seen;
  for (const auto& rec : AuditRecords()) {
    EXPECT_THAT(vxjson::MustEncode(vxjson::JSONValue(rec)), Not(HasSubstr(a.secret)));
    const std::string uri = rec.AsObject("audit_event").AsString("path");
    // The path filter keeps the POST requests that made users, roles and logins out of the counts.
    if (uri.starts_with("/tavrin/v1/oauth2/clients")) ++seen[rec.AsObject("audit_event").AsString("method")];
  }
  // Six refused bodies, alice's client and bobby's make 8 POSTs. The 4 DELETEs are two that
  // succeeded and two answered 404, so refused attempts are audited as well.
  EXPECT_EQ(seen["POST"], 8);
  EXPECT_EQ(seen["DELETE"], 4);
}

// Refusals before the client and its redirect URI are known good are
// answered to the caller; every later one goes back to the client by
// redirect, with the error, its description and the state.
TEST_P(OAuth2, AuthorisationRefusalsGoToTheCallerOrBackToTheClient) {
  StartOAuth2();
  const std::string admin = Administrator();
  const std::string alice = Member(admin, "alice", "list_user_roles");
  const std::string bobby = Member(admin, "bobby", "list_user_roles");
  const Client a = NewClient(alice);
  const Client b = NewClient(bobby);

  struct Case {
    std::string what;
    util::QueryValues q;
    // True when the refusal must arrive as a 302 to the redirect URI; `status` is then 0 and is
    // not looked at.
    bool redirected;
    int status;               // of a refusal answered to the caller
    std::string code;         // the OAuth2 error; "" for a plain refusal
    std::string description;  // or the refusal's ErrorResp text
  };
  // One character short of the minimum of 43; the 129 in the table is one over the maximum of 128.
  const std::string s42(42, 'a');
  const Case cases[] = {
      {"no challenge", {{"client_id", {a.id}}, {"code_challenge", {}}}, true, 0, "invalid_request",
       "PKCE is required. code_challenge is missing"},
      {"42 characters", {{"client_id", {a.id}}, {"code_challenge", {s42}}}, true, 0, "invalid_request",
       "Code challenge length must be between 43 and 128 charachters long"},
      {"129 characters", {{"client_id", {a.id}}, {"code_challenge", {std::string(129, 'a')}}}, true, 0,
       "invalid_request", "Code challenge length must be between 43 and 128 charachters long"},
      {"S512", {{"client_id", {a.id}}, {"code_challenge_method", {"S512"}}}, true, 0, "invalid_request",
       "Selected code_challenge_method not supported"},
      {"no response type", {{"client_id", {a.id}}, {"response_type", {""}}}, true, 0, "unsupported_response_type",
       "The authorization server does not support obtaining an authorization code using this method"},
      {"implicit grant", {{"client_id", {a.id}}, {"response_type", {"token"}}}, true, 0, "unauthorized_client", ""},
      {"a scope twice", {{"client_id", {a.id}}, {"scope", {"all", "all"}}}, true, 0, "invalid_request", ""},
      {"action not held", {{"client_id", {a.id}}, {"scope", {"list_user_roles, edit_all_users"}}}, true, 0,
       "invalid_scope", "edit_all_users is out of scope"},
      {"an action with a quote", {{"client_id", {a.id}}, {"scope", {"say\"hi\u00e9"}}}, true, 0, "invalid_scope",
       "say?hi?? is out of scope"},
      {"given redirect URI", {{"client_id", {a.id}}, {"redirect_uri", {"https://app.example.com/cb?x=1"}},
                              {"response_type", {"token"}}},
       true, 0, "unauthorized_client", ""},
      {"no client", {}, false, 400, "invalid_request", ""},
      {"a client twice", {{"client_id", {a.id, a.id}}}, false, 400, "invalid_request", ""},
      {"a redirect URI twice",
       {{"client_id", {a.id}}, {"redirect_uri", {"https://example.com/a", "https://example.com/b"}}}, false, 400,
       "invalid_request", ""},
      {"unknown client", {{"client_id", {"4b1e4a5a-0000-4000-8000-000000000000"}}}, false, 403, "",
       "invalid client id"},
      {"someone else's client", {{"client_id", {b.id}}}, false, 403, "", "invalid client id"},
      {"lookalike host", {{"client_id", {a.id}}, {"redirect_uri", {"https://evil-example.com/cb"}}}, false, 400,
       "invalid_request", ""},
      {"fragment", {{"client_id", {a.id}}, {"redirect_uri", {"https://example.com/cb#x"}}}, false, 400,
       "invalid_request", ""},
      {"plain http", {{"client_id", {a.id}}, {"redirect_uri", {"http://example.com/cb"}}}, false, 400,
       "invalid_request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    util::QueryValues q = c.q;
    // The blank in the state shows that it survives being encoded into the redirect and parsed out
    // again.
    q["state"] = {"st 1"};
    // Alice is the caller in all rows, which is what makes bobby's client someone else's.
    auto r = Authorize(alice, q);
    if (c.redirected) {
      ASSERT_EQ(r.status, 302) << r.body;
      const std::string loc(r.headers.Get("Location").value_or(""));
      // Without a redirect URI the refusal goes to the root of the client's domain. The given URI
      // already has the query x=1, so the error must be appended with "&" and not start a second
      // "?".
      const std::string target =
          q.contains("redirect_uri") ? q.at("redirect_uri").front() + "&" : std::string("https://example.com/?");
      ASSERT_TRUE(loc.starts_with(target)) << loc;
      auto got = util::ParseQuery(loc.substr(loc.find('?') + 1));
      ASSERT_TRUE(got) << loc;
      EXPECT_EQ(got->at("error").front(), c.code);
      // A refusal must not hand out a code beside the error.
      EXPECT_FALSE(got->contains("code"));
      EXPECT_EQ(got->at("state").front(), "st 1");
      if (!c.description.empty()) {
        EXPECT_EQ(got->at("error_description").front(), c.description);
      }
    } else if (c.code.empty()) {
      // No Location header may be present: redirecting before client and URI are established would
      // send the browser to an address the server has not accepted.
      EXPECT_FALSE(r.headers.Has("Location"));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, ErrorBody(c.description));
    } else {
      EXPECT_FALSE(r.headers.Has("Location"));
      ExpectError(r, c.status, c.code, c.description);
    }
  }
  // Without a session the group refuses before the handler.
  EXPECT_EQ(Authorize("", {{"client_id", {a.id}}}).status, 401);
}

TEST_P(OAuth2, APKCEFlowEndsInABearerSessionOfTheGrantedActions) {
  StartOAuth2();
  const std::string admin = Administrator();
  const std::string alice = Member(admin, "alice", "list_user_roles,list_all_users");
  const Client a = NewClient(alice);

  // The redirect carries the code and the state; nothing is cached.
  auto r = Authorize(alice, {{"client_id", {a.id}},
                             {"scope", {"all"}},
                             {"state", {"x y"}},
                             {"redirect_uri", {"https://app.example.com/cb?from=tavrin"}}});
  ASSERT_EQ(r.status, 302) << r.body;
  const std::string loc(*r.headers.Get("Location"));
  // 43 characters of the base64url alphabet are what 32 bytes take without padding. The URI's own
  // parameter stays in front, and the blank in the state comes back as "+".
  EXPECT_THAT(loc, ::testing::MatchesRegex(R"(https://app\.example\.com/cb\?from=tavrin&code=[-_A-Za-z0-9]{43}&state=x\+y)"));
  EXPECT_EQ(r.headers.Get("Cache-Control").value_or(""), "no-store");
  const std::string code = util::ParseQuery(loc.substr(loc.find('?') + 1)).value().at("code").front();

  // The redirect URI must come back as it was sent.
  auto t = Token({{"grant_type", {"authorization_code"}}, {"client_id", {a.id}}, {"client_secret", {a.secret}},
                  {"code", {code}}, {"code_verifier", {kVerifier}},
                  {"redirect_uri", {"https://app.example.com/cb?from=tavrin"}}});
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.Text("token_type"), "Bearer");
  // 7200 seconds is two hours, the lifetime in force when the test configures none.
  EXPECT_EQ(t.json.object_if()->AsInt64("expires_in"), 7200);
  EXPECT_EQ(t.Text("scope"), "all");
  EXPECT_FALSE(t.Text("refresh_token").empty());
  EXPECT_EQ(t.headers.Get("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(t.headers.Get("Pragma").value_or(""), "no-cache");
  const std::string access = t.Text("access_token");
  // "all" stands for the actions alice holds: one opens /roles, the other /users.
  EXPECT_EQ(API("GET", "/roles", access).status, 200);
  EXPECT_EQ(API("GET", "/users", access).status, 200);
  // A client's session neither registers nor authorises clients.
  EXPECT_EQ(API("POST", "/oauth2/clients", access, R"({"name":"x","domain":"example.com"})").status, 403);

  // The scope limits the session to the actions named; an empty one grants
  // none.
  const struct {
    // In " list_all_users ," the blanks are trimmed and the empty entry after the comma is
    // skipped, which leaves one action. A 403 means that the session is valid but lacks the
    // action.
    std::string scope;
    int roles, users;
  } scopes[] = {{"list_user_roles", 200, 403}, {" list_all_users ,", 403, 200}, {"", 403, 403}};
  for (const auto& s : scopes) {
    SCOPED_TRACE(s.scope);
    // An empty scope is sent as such and the flow still ends in a token, one that opens neither
    // route.
    const std::string tok = Tokens(alice, a, s.scope).first;
    EXPECT_EQ(API("GET", "/roles", tok).status, s.roles);
    EXPECT_EQ(API("GET", "/users", tok).status, s.users);
  }

  // No method means "plain": the verifier is the challenge itself.
  const std::string plain = Code(alice, a, "all", {{"code_challenge", {kVerifier}}, {"code_challenge_method", {""}}});
  EXPECT_EQ(Exchange(a, plain, kChallenge).status, 400);
  // A second code is needed because the failed exchange has spent the first.
  const std::string plain2 = Code(alice, a, "all", {{"code_challenge", {kVerifier}}, {"code_challenge_method", {""}}});
  EXPECT_EQ(Exchange(a, plain2, kVerifier).status, 200);
}

TEST_P(OAuth2, TheTokenRouteRefusesWithOAuth2Errors) {
  StartOAuth2();
  const std::string admin = Administrator();
  const std::string alice = Member(admin, "alice", "list_user_roles");
  const Client a = NewClient(alice);
  // Both clients are alice's, so a refusal below comes from the code being bound to one client,
  // not from who owns the other.
  const Client b = NewClient(alice, "other.example");

  // A one-character change of the verifier, another client's code and a
  // changed redirect URI each spend the code.
  std::string wrong = kVerifier;
  // kVerifier ends in "k", so this changes exactly one character and keeps the length valid.
  wrong.back() = 'j';
  ExpectError(Exchange(a, Code(alice, a), wrong), 400, "invalid_grant");
  ExpectError(Exchange(b, Code(alice, a)), 400, "invalid_grant");
  {
    // The code is kept this time: after the attempt with a redirect URI that the authorisation did
    // not name, even the correct exchange must fail.
    const std::string code = Code(alice, a);
    ExpectError(Token({{"grant_type", {"authorization_code"}}, {"client_id", {a.id}}, {"client_secret", {a.secret}},
                       {"code", {code}}, {"code_verifier", {kVerifier}}, {"redirect_uri", {"https://example.com/x"}}}),
                400, "invalid_grant");
    ExpectError(Exchange(a, code), 400, "invalid_grant");
  }

  // A second exchange fails and ends what the first one gave.
  const std::string code = Code(alice, a);
  auto first = Exchange(a, code);
  ASSERT_EQ(first.status, 200) << first.body;
  // Shows that the token works before the code is used again, so the 401 afterwards is the effect
  // of that second use.
  EXPECT_EQ(API("GET", "/roles", first.Text("access_token")).status, 200);
  ExpectError(Exchange(a, code), 400, "invalid_grant");
  EXPECT_EQ(API("GET", "/roles", first.Text("access_token")).status, 401);
  // The refresh token must end as well, or the holder could simply fetch a new access token.
  ExpectError(Refresh(a, first.Text("refresh_token")), 400, "invalid_grant");

  // One code serves the whole table. Every row must be refused before the code is spent, or the
  // final exchange would fail.
  const std::string live = Code(alice, a);
  // Id and secret are each form-encoded before they are joined with ":", as OAuth2 asks for HTTP
  // Basic. A colon inside either would otherwise move the split.
  const auto basic = [](const std::string& id, const std::string& secret) {
    webctx::Headers h;
    h.Set("Authorization", "Basic " + util::Base64Encode(util::QueryEscape(id) + ":" + util::QueryEscape(secret)));
    return h;
  };
  // Holds no client credentials on purpose; each row adds them as form fields, as a Basic header
  // or not at all.
  const util::QueryValues grant{{"grant_type", {"authorization_code"}}, {"code", {live}}, {"code_verifier", {kVerifier}}};
  struct Case {
    std::string what;
    util::QueryValues form;
    webctx::Headers headers;
    int status;
    std::string code;
  };
  // Takes the form by value, so `grant` stays unchanged for the next row and calls can be nested
  // to alter two fields.
  auto with = [](util::QueryValues f, const std::string& k, std::vector<std::string> v) {
    f[k] = std::move(v);
    return f;
  };
  webctx::Headers json;
  json.Set("Content-Type", "application/json");
  // The rows also fix an order of checks: those with a missing or unsupported grant type carry no
  // credentials and still get 400, so the grant type is judged before the client. The repeated
  // code and the missing verifier come with valid credentials, so that the client check cannot
  // answer first.
  const Case cases[] = {
      {"no credentials", grant, {}, 401, "invalid_client"},
      // Its first letter changed (a secret may begin with "A" itself).
      {"wrong secret",
       with(with(grant, "client_id", {a.id}), "client_secret", {(a.secret[0] == 'A' ? "B" : "A") + a.secret.substr(1)}),
       {}, 401, "invalid_client"},
      {"unknown client", with(with(grant, "client_id", {"nobody"}), "client_secret", {a.secret}), {}, 401,
       "invalid_client"},
      {"wrong Basic secret", grant, basic(a.id, b.secret), 401, "invalid_client"},
      {"no grant type", with(grant, "grant_type", {""}), {}, 400, "invalid_request"},
      {"password grant", with(grant, "grant_type", {"password"}), {}, 400, "unsupported_grant_type"},
      {"client credentials grant", with(grant, "grant_type", {"client_credentials"}), {}, 400,
       "unsupported_grant_type"},
      {"a parameter twice", with(grant, "code", {live, live}), basic(a.id, a.secret), 400, "invalid_request"},
      {"not a form", grant, json, 400, "invalid_request"},
      {"no verifier", with(grant, "code_verifier", {""}), basic(a.id, a.secret), 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    util::QueryValues f = c.form;
    // In this table {""} marks a field to leave out, unlike in Authorize, where it is sent as an
    // empty parameter and an empty list means removal.
    for (auto it = f.begin(); it != f.end();) it = it->second == std::vector<std::string>{""} ? f.erase(it) : std::next(it);
    auto r = Token(f, c.headers);
    ExpectError(r, c.status, c.code);
    // Refusals must be kept out of caches just like token replies.
    EXPECT_EQ(r.headers.Get("Cache-Control").value_or(""), "no-store");
  }
  // A client that failed with HTTP Basic is told the scheme and realm to authenticate with.
  EXPECT_EQ(Token(grant, basic(a.id, b.secret)).headers.Get("WWW-Authenticate").value_or(""), R"(Basic realm="oauth2")");
  // None of them spent the code; HTTP Basic carries the credentials.
  auto ok = Token(grant, basic(a.id, a.secret));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_P(OAuth2, RefreshRotatesThePairAndMayNarrowTheScope) {
  StartOAuth2();
  const std::string admin = Administrator();
  const std::string alice = Member(admin, "alice", "list_user_roles,list_all_users");
  const Client a = NewClient(alice);
  const Client b = NewClient(alice, "other.example");
  auto [access, refresh] = Tokens(alice, a);

  // Unlike a code, a refresh token survives a refused attempt: after the wrong client and the
  // excessive scope, the proper refresh below still works.
  ExpectError(Refresh(b, refresh), 400, "invalid_grant");
  ExpectError(Refresh(a, refresh, "list_user_roles,edit_all_users"), 400, "invalid_scope");
  auto next = Refresh(a, refresh);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.Text("token_type"), "Bearer");
  // The refresh token is replaced too, so a client has to store the new one from each reply.
  EXPECT_NE(next.Text("refresh_token"), refresh);
  EXPECT_EQ(API("GET", "/users", access).status, 401) << "the old pair is gone";
  ExpectError(Refresh(a, refresh), 400, "invalid_grant");
  EXPECT_EQ(API("GET", "/users", next.Text("access_token")).status, 200);

  auto narrow = Refresh(a, next.Text("refresh_token"), "list_user_roles");
  ASSERT_EQ(narrow.status, 200) << narrow.body;
  EXPECT_EQ(narrow.Text("scope"), "list_user_roles");
  EXPECT_EQ(API("GET", "/roles", narrow.Text("access_token")).status, 200);
  EXPECT_EQ(API("GET", "/users", narrow.Text("access_token")).status, 403);
  // Alice holds list_all_users and the first grant covered it, but this pair was narrowed to
  // list_user_roles. A refresh may shrink the scope and cannot widen it again.
  ExpectError(Refresh(a, narrow.Text("refresh_token"), "list_all_users"), 400, "invalid_scope");
}

TEST_P(OAuth2, TakingRightsAwayEndsTheUsersGrants) {
  StartOAuth2();
  const std::string admin = Administrator();
  struct Case {
    std::string what;
    // Receives the ids made for the current round; each row uses the one that its change needs.
    std::function<void(const std::string& user, int64_t role, const std::string& client)> change;
  };
  // The rows capture this by reference, and the loop fills it before calling `change`. The
  // password row needs it because a user changes their own password with their own session, not
  // the administrator's.
  std::string own_session;  // the user's web session of the current case
  const Case cases[] = {
      {"client deleted",
       [&](const std::string&, int64_t, const std::string& client) {
         EXPECT_EQ(API("DELETE", "/oauth2/clients/" + client, admin).status, 204);
       }},
      {"user deleted",
       [&](const std::string& user, int64_t, const std::string&) {
         EXPECT_EQ(API("DELETE", "/users/" + user, admin).status, 204);
       }},
      {"user's roles changed",
       [&](const std::string& user, int64_t, const std::string&) {
         EXPECT_EQ(API("PUT", "/users/" + user, admin, R"({"roles":[]})").status, 200);
       }},
      {"role changed",
       [&](const std::string&, int64_t role, const std::string&) {
         EXPECT_EQ(API("PUT", "/roles/" + std::to_string(role), admin, R"({"permission_actions":"list_all_users"})")
                       .status,
                   200);
       }},
      {"password changed",
       [&](const std::string&, int64_t, const std::string&) {
         auto r = API("PUT", "/current/password-reset", own_session,
                      util::Sprintf(R"({"cur_password":%q,"password":"Changed-pass-2"})", kPassword));
         EXPECT_EQ(r.status, 200) << r.body;
       }},
      // Last: the second factor switched on for every login from here on.
      {"second factor reset",
       [&](const std::string& user, int64_t, const std::string&) {
         // The reset is expected to work with the second factor in force. The setting stays on
         // afterwards, so a row placed below this one would have to get through Login with it.
         Settings([](auto& s) { s.Login2faEnabled.SetValue(true); });
         auto r = API("POST", "/users/" + user + "/2fa/reset", admin);
         EXPECT_EQ(r.status, 204) << r.body;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round gets its own user, role and client, so one round's change cannot be what ends
    // the grants of another.
    const std::string name = "user" + std::to_string(++n);
    const int64_t role = MakeRole(admin, name + "-role", "list_user_roles");
    const std::string id = MakeUser(admin, name, {role});
    const std::string token = Login(name, kPassword);
    own_session = token;
    const Client cl = NewClient(token);
    // This code stays unused while Tokens obtains and spends another, so the change meets all
    // three: a code, an access token and a refresh token.
    const std::string code = Code(token, cl);
    auto [access, refresh] = Tokens(token, cl);
    // Without this check a token that had never worked would pass the 401 test below.
    ASSERT_EQ(API("GET", "/roles", access).status, 200);
    c.change(id, role, cl.id);
    // 401 and not 403: the session itself must be gone. For the changed role this matters most,
    // since a live session that merely lost list_user_roles would answer 403.
    EXPECT_EQ(API("GET", "/roles", access).status, 401);
    // A deleted client can no longer authenticate, so the token route would refuse the client
    // itself and not the grant.
    if (c.what != "client deleted") {
      ExpectError(Refresh(cl, refresh), 400, "invalid_grant");
      // An unused code goes too.
      ExpectError(Exchange(cl, code), 400, "invalid_grant");
    }
  }
}

TEST_P(OAuth2, CodesLiveTheirConfiguredLifetime) {
  // The configuration counts nanoseconds, so 200 ms becomes 200,000,000. Both lifetimes must be
  // set before the server starts.
  oauth2_config_.AuthorizationCodeTimeout = std::chrono::nanoseconds(std::chrono::milliseconds(200)).count();
  oauth2_config_.AccessTokenTimeout = std::chrono::nanoseconds(std::chrono::minutes(5)).count();
  StartOAuth2();
  const std::string admin = Administrator();
  const std::string alice = Member(admin, "alice", "list_user_roles");
  const Client a = NewClient(alice);
  const std::string code = Code(alice, a);
  // A real wait, 100 ms past the code's lifetime.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ExpectError(Exchange(a, code), 400, "invalid_grant");
  // The new code is exchanged at once and has to arrive within its 200 ms.
  auto r = Exchange(a, Code(alice, a));
  ASSERT_EQ(r.status, 200) << r.body;
  // Five minutes in seconds: 5 × 60 = 300.
  EXPECT_EQ(r.json.object_if()->AsInt64("expires_in"), 300);
}

TEST_P(OAuth2, NoSecretCodeVerifierOrTokenIsLogged) {
  StartOAuth2();
  const std::string admin = Administrator();
  const std::string alice = Member(admin, "alice", "list_user_roles");
  // Opened before the client is registered, so that the lines written while its secret is made are
  // captured too.
  testing::LogCapture logs;
  const Client a = NewClient(alice);
  const std::string code = Code(alice, a);
  auto r = Exchange(a, code);
  ASSERT_EQ(r.status, 200);
  const std::string access = r.Text("access_token"), refresh = r.Text("refresh_token");
  EXPECT_EQ(API("GET", "/roles", access).status, 200);
  auto again = Refresh(a, refresh);
  ASSERT_EQ(again.status, 200);
  // The replayed code and the wrong verifier below take the refusal paths, where a log line might
  // quote the value it rejects.
  Exchange(a, code);
  std::string wrong = kVerifier;
  wrong.back() = 'x';
  Exchange(a, Code(alice, a), wrong);
  // With nothing captured, the searches below would all pass without having tested anything.
  ASSERT_FALSE(logs.Lines().empty());
  for (const std::string& secret :
       {a.secret, code, kVerifier, wrong, access, refresh, again.Text("access_token"), again.Text("refresh_token")})
    EXPECT_THAT(logs.Matching(secret), ::testing::IsEmpty()) << secret;
  std::string audit;
  for (const auto& rec : AuditRecords()) audit += vxjson::MustEncode(vxjson::JSONValue(rec));
  // The audit records must be clear of these values too, although they cover the requests that
  // carried them.
  for (const std::string& secret : {a.secret, code, kVerifier, access, refresh})
    EXPECT_THAT(audit, Not(HasSubstr(secret)));
}

// Each test above runs once per backend, and BackendName supplies the suffix that tells the two
// runs apart in the results.
INSTANTIATE_TEST_SUITE_P(Backends, OAuth2, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
