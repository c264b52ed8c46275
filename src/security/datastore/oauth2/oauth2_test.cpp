// The grant machinery without HTTP: the token store's single use, expiry,
// trimming and revocation on a moved clock; PKCE against RFC 7636's own
// example; the redirect-URI and domain checks; the error table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "security/datastore/oauth2/manager.h"
#include "security/datastore/oauth2/server.h"
#include "security/datastore/oauth2/tokenstore.h"

namespace tavrin::security::datastore::oauth2 {
namespace {

using namespace std::chrono_literals;

// Fixture for the token store tests. The store reads its clock through a lambda over now_, so a
// test passes time by adding to now_ and never sleeps. The background trim task is off, so entries
// go only through the calls a test makes, which keeps the counts from Size and Trim exact.
class StoreTest : public ::testing::Test {
 protected:
  // Must stay declared above store_: members are initialised in declaration order, and the lambda
  // given to the store reads now_ through this.
  Clock::time_point now_ = Clock::time_point(1000h);
  TokenStore store_{TokenStoreOptions{.now = [this] { return now_; }, .trim_task = false}};

  // An authorisation code as the store would receive it, with Access and Refresh left empty. The
  // ten minutes count from now_ at the time of the call, so a code built after the clock has moved
  // expires later.
  TokenInfo Code(const std::string& code, const std::string& grant, const std::string& client = "c1",
                 const std::string& user = "u1") {
    TokenInfo i;
    i.Code = code;
    i.Grant = grant;
    i.ClientID = client;
    i.UserID = user;
    i.CodeExpiresAt = now_ + 10min;
    i.Extension.set = true;
    i.Extension.username = "alice";
    return i;
  }
  // An access token good for two hours with a refresh token good for 24. An empty refresh argument
  // makes an access token that stands alone.
  TokenInfo Pair(const std::string& access, const std::string& refresh, const std::string& grant,
                 const std::string& client = "c1", const std::string& user = "u1") {
    TokenInfo i;
    i.Access = access;
    i.Refresh = refresh;
    i.Grant = grant;
    i.ClientID = client;
    i.UserID = user;
    i.AccessExpiresAt = now_ + 2h;
    i.RefreshExpiresAt = now_ + 24h;
    i.Extension.set = true;
    i.Extension.permission_actions = "get_user_myself";
    return i;
  }
  // GetByAccess has two layers: the outer result fails on a lookup error, the inner one is empty
  // when no live token is found. The EXPECT_TRUE here means that a false from Live stands for an
  // absent token and not for a broken lookup.
  bool Live(const std::string& access) {
    auto r = store_.GetByAccess(access);
    EXPECT_TRUE(r);
    return r && *r;
  }
};

// Replaying a code must end the whole grant, not just the pair first issued for it, so the pair is
// replaced before the code is presented again.
TEST_F(StoreTest, CodesAreUsedOnceAndASecondUseRevokesWhatTheyGave) {
  ASSERT_TRUE(store_.Create(Code("code-1", "g1")));
  auto taken = store_.TakeByCode("code-1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ClientID, "c1");
  EXPECT_TRUE(taken->Code.empty()) << "the store keeps no code text";
  EXPECT_EQ(taken->Extension.username, "alice");
  ASSERT_TRUE(store_.Create(Pair("a1", "r1", "g1")));
  // The refreshed pair of the same grant goes too.
  ASSERT_TRUE(store_.RemoveByRefresh("r1"));
  // a2 shares only the grant g1 with the code; a1 and r1 are already gone. The revocation below
  // can therefore reach a2 only through the grant.
  ASSERT_TRUE(store_.Create(Pair("a2", "r2", "g1")));
  ASSERT_TRUE(store_.Create(Pair("other", "other-r", "g2")));
  EXPECT_TRUE(Live("a2"));

  // This call fails and also has a side effect: it removes the tokens of g1, which the next two
  // lines look for.
  EXPECT_FALSE(store_.TakeByCode("code-1"));
  EXPECT_FALSE(Live("a2"));
  EXPECT_FALSE(store_.GetByRefresh("r2"));
  EXPECT_TRUE(Live("other")) << "another grant is untouched";
  EXPECT_FALSE(store_.TakeByCode("never-issued"));
  // Grant g3 and refresh token x are new, so the refusal comes from the access token text alone.
  EXPECT_FALSE(store_.Create(Pair("other", "x", "g3"))) << "a token stored twice";
}

// Walks the clock past each lifetime in turn, first letting reads notice the expiry, then leaving
// it to Trim.
TEST_F(StoreTest, ExpiryOnReadAndByTrim) {
  ASSERT_TRUE(store_.Create(Code("code-1", "g1")));
  ASSERT_TRUE(store_.Create(Pair("a1", "r1", "g1")));
  // Lands exactly on CodeExpiresAt, so the expiry instant itself already counts as expired.
  now_ += 10min;
  EXPECT_FALSE(store_.TakeByCode("code-1")) << "a code lives less than its lifetime";
  // Now 2h10min after creation: past the two hours of a1 but well inside the 24 hours of r1.
  now_ += 2h;
  EXPECT_FALSE(Live("a1"));
  EXPECT_TRUE(store_.GetByRefresh("r1")) << "the refresh token outlives its access token";
  now_ += 24h;
  EXPECT_FALSE(store_.GetByRefresh("r1"));
  // Trim has not been called yet, so the failed reads alone have cleared out the code and the
  // pair.
  EXPECT_EQ(store_.Size(), 0u);

  ASSERT_TRUE(store_.Create(Code("code-2", "g2")));
  ASSERT_TRUE(store_.Create(Pair("a2", "r2", "g2")));
  ASSERT_TRUE(store_.Create(Pair("a3", "", "g3")));
  ASSERT_TRUE(store_.TakeByCode("code-2"));
  // Taking code-2 did not remove its entry; the store has to remember a spent code to recognise a
  // second use.
  EXPECT_EQ(store_.Size(), 3u) << "a spent code, a pair and a lone access token";
  // Three hours pass the code's ten minutes and the two hours of a3. The pair a2 and r2 stays as
  // one entry because its refresh token still has 21 hours left.
  now_ += 3h;
  EXPECT_EQ(store_.Trim(), 2u) << "the spent code and the lone access token";
  EXPECT_TRUE(store_.GetByRefresh("r2"));
  now_ += 24h;
  EXPECT_EQ(store_.Trim(), 1u);
  EXPECT_EQ(store_.Size(), 0u);
}

// Client and user ids cross over on purpose: c1 owns k1 and a1, while u1 owns k1 and a2. Removing
// by the wrong field would change the counts.
TEST_F(StoreTest, RevokesByClientAndByUser) {
  ASSERT_TRUE(store_.Create(Code("k1", "g1", "c1", "u1")));
  ASSERT_TRUE(store_.Create(Pair("a1", "r1", "g2", "c1", "u2")));
  ASSERT_TRUE(store_.Create(Pair("a2", "r2", "g3", "c2", "u1")));
  ASSERT_TRUE(store_.Create(Pair("a3", "r3", "g4", "c2", "u3")));
  EXPECT_EQ(store_.RemoveByClient("c1"), 2u);
  EXPECT_FALSE(store_.TakeByCode("k1"));
  EXPECT_FALSE(Live("a1"));
  // Only a2 is left for u1, since k1 went with client c1. The unknown user adds nothing to the
  // count and is no error.
  EXPECT_EQ(store_.RemoveByUsers({"u1", "nobody"}), 1u);
  EXPECT_FALSE(Live("a2"));
  EXPECT_FALSE(store_.GetByRefresh("r2"));
  auto info = store_.GetByAccess("a3");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->ClientID, "c2");
  // The extension holds the actions as one string, but at() hands them out by name as a list.
  EXPECT_EQ((*info)->Extension.at("permission_actions"), std::vector<std::string>{"get_user_myself"});
}

TEST(PKCE, TheRFCExampleAndItsNeighbours) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  EXPECT_EQ(S256Challenge(verifier), challenge);
  EXPECT_TRUE(VerifyCodeChallenge(verifier, challenge, "S256"));
  // S256 hashes the verifier as text, so changing the last character from k to j gives an
  // unrelated challenge.
  std::string changed = verifier;
  changed.back() = 'j';
  EXPECT_FALSE(VerifyCodeChallenge(changed, challenge, "S256"));
  EXPECT_TRUE(VerifyCodeChallenge(verifier, verifier, "plain"));
  EXPECT_FALSE(VerifyCodeChallenge(verifier, challenge, "plain"));
  // An unknown method is refused and does not fall back to the plain comparison.
  EXPECT_FALSE(VerifyCodeChallenge(verifier, challenge, "S512"));

  // The limits are 43 and 128 characters, both included. The row starting with A-._~ is 5 + 38 =
  // 43 long, and the last three are 42 + 1 = 43, so only their final character can fail them.
  const struct {
    std::string text;
    bool ok;
  } texts[] = {
      {std::string(43, 'a'), true},     {std::string(128, '~'), true},  {std::string(42, 'a'), false},
      {std::string(129, 'a'), false},   {"A-._~" + std::string(38, '9'), true},
      {std::string(42, 'a') + "+", false}, {std::string(42, 'a') + "=", false}, {std::string(42, 'a') + " ", false},
  };
  for (const auto& t : texts) EXPECT_EQ(IsPKCEText(t.text), t.ok) << t.text;
  // A verifier outside the set is refused even when it equals the challenge.
  const std::string bad = std::string(42, 'a') + "/";
  // The text is 43 characters long and equal on both sides, so a bare comparison would accept it.
  EXPECT_FALSE(VerifyCodeChallenge(bad, bad, "plain"));
}

// The near misses each break one rule: a suffix without a dot before it, the domain as a mere
// prefix, user information before the host, a port out of range or not numeric, a fragment, a
// space, a missing host.
TEST(RedirectURI, MatchesTheDomainExactlyOrBelowIt) {
  const struct {
    std::string uri;
    bool ok;
  } cases[] = {
      {"https://example.com/cb", true},
      {"https://EXAMPLE.com./cb?x=1", true},
      {"https://app.example.com:8443/cb", true},
      {"https://example.com", true},
      {"https://evil-example.com/cb", false},
      {"https://example.com.evil.net/cb", false},
      {"https://xample.com/cb", false},
      {"http://example.com/cb", false},
      {"https://example.com/cb#frag", false},
      {"https://user@example.com/cb", false},
      {"https://evil.net@example.com/", false},
      {"https://example.com:99999999/", false},
      {"https://example.com:80x/", false},
      {"/cb", false},
      {"example.com/cb", false},
      {"ftp://example.com/", false},
      {"https://example.com/a b", false},
      {"https:///cb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(CheckRedirectURI(c.uri, "example.com")), c.ok) << c.uri;
  // http only to a loopback host, which must still be the client's domain.
  EXPECT_TRUE(CheckRedirectURI("http://localhost:8080/cb", "localhost"));
  // Being loopback excuses the scheme only; the host still has to match the client's domain.
  EXPECT_FALSE(CheckRedirectURI("http://localhost:8080/cb", "example.com"));
  // This host lies below the client's domain, but it merely begins with localhost and so gets no
  // leave to use http.
  EXPECT_FALSE(CheckRedirectURI("http://localhost.example.com/cb", "example.com"));
}

// The messages are compared in full, offsets included. The last row is 251 + 3 = 254 bytes with no
// final dot; its last label is 73 bytes long, so the row also shows that the total length is
// checked before the labels.
TEST(Domain, TheCheckersMessages) {
  const struct {
    std::string domain;
    std::string error;  // "" when valid
  } cases[] = {
      {"example.com", ""},
      {"a-b.example.com.", ""},
      {"localhost", ""},
      {"", "domain name is empty"},
      {".", "domain name is a single dot"},
      {"-a.example", "domain has invalid character '-' at offset 0"},
      {"a-.example", "domain has invalid character '-' at offset 1"},
      {"example-", "domain has invalid character '-' at offset 7"},
      {"a..b", "domain has an empty label at offset 2"},
      {".a", "domain has an empty label at offset 0"},
      {"ex_ample.com", "domain has invalid character '_' at offset 2"},
      {std::string(64, 'a') + ".com",
       "domain byte length of label '" + std::string(64, 'a') + "' is 64, can't exceed 63"},
      {"example.123", "domain's top level domain '123' at offset 8 begins with a digit"},
      {"example.1a.", "domain's top level domain '1a' at offset 8 begins with a digit"},
      {std::string(251, 'a').insert(60, ".").insert(120, ".").insert(180, "."),
       "domain name length is 254, can't exceed 253 with a trailing dot"},
  };
  for (const auto& c : cases) {
    auto st = CheckDomain(c.domain);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a valid status.
      EXPECT_TRUE(st) << c.domain << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.domain;
      EXPECT_EQ(st.error().Message(), c.error) << c.domain;
    }
  }
}

// The rows stand in the same order as ErrorTable(), because the loop compares descriptions by
// index. Several kinds share invalid_request and 400, and only the description tells them apart.
TEST(Errors, EveryKindFindsItsRowAndTheRestIsAServerError) {
  const struct {
    const util::Error* kind;
    std::string code;
    int status;
  } cases[] = {
      {&ErrInvalidRequest, "invalid_request", 400},       {&ErrUnauthorizedClient, "unauthorized_client", 401},
      {&ErrAccessDenied, "access_denied", 403},           {&ErrUnsupportedResponseType, "unsupported_response_type", 400},
      {&ErrInvalidScope, "invalid_scope", 400},           {&ErrServerError, "server_error", 500},
      {&ErrTemporarilyUnavailable, "temporarily_unavailable", 503}, {&ErrInvalidClient, "invalid_client", 401},
      {&ErrInvalidGrant, "invalid_grant", 400},           {&ErrUnsupportedGrantType, "unsupported_grant_type", 400},
      {&ErrMissingCodeChallenge, "invalid_request", 400}, {&ErrUnsupportedCodeChallengeMethod, "invalid_request", 400},
      {&ErrInvalidCodeChallengeLen, "invalid_request", 400},
  };
  // An assertion and not an expectation, since the loop below indexes the table with the size of
  // cases.
  ASSERT_EQ(ErrorTable().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Refused wraps the kind with a reason, so this also checks that the row is found through the
    // wrapper.
    const ErrorRow& row = RowOf(Refused(*c.kind, "why"));
    EXPECT_EQ(row.Code, c.code) << i;
    EXPECT_EQ(row.Status, c.status) << i;
    EXPECT_EQ(row.Description, ErrorTable()[i].Description) << i;
  }
  EXPECT_EQ(RowOf(ErrMissingCodeChallenge).Description, "PKCE is required. code_challenge is missing");
  // An error of none of the listed kinds falls to the server error row.
  EXPECT_EQ(RowOf(util::Error("disk full")).Code, "server_error");
}

// 26 characters of five bits each make 130 random bits, so a repeat among 50 secrets would point
// to a broken generator and not to chance.
TEST(ClientSecret, TwentySixCharactersOfBase32) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string s = NewClientSecret();
    EXPECT_THAT(s, ::testing::MatchesRegex("[A-Z2-7]{26}"));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tavrin::security::datastore::oauth2
