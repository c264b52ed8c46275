/*
 * Exercises token issuing, parsing, digests and the cookie and bearer texts through the public
 * functions, with tokens of unusual content made by SignForTesting. Part and RawHeader decode a
 * token without ParseToken, so issuing is checked apart from parsing. The tests share the
 * process-wide signing key and the thread's store of verified tokens; each makes its own tokens,
 * so a key redrawn in one does not disturb the next.
 */
#include "security/session/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/globals/devmode.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"

namespace tavrin::security::session {
namespace {

using namespace std::chrono_literals;

// The decoded JSON of one of the token's first two parts.
vxjson::JSONObject Part(const std::string& token, int index) {
  // Skips one dot per index: 0 gives the header, 1 the claims. The part is then turned from the
  // URL alphabet into standard base64 and padded to a multiple of four for Base64Decode.
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  std::string b64 = token.substr(start, token.find('.', start) - start);
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64 += '=';
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(util::Base64Decode(b64).value(), o));
  return o;
}

// Returns the text unparsed, so a test can pin the spelling and key order of the header.
std::string RawHeader(const std::string& token) {
  std::string b64 = token.substr(0, token.find('.'));
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64 += '=';
  return util::Base64Decode(b64).value();
}

// Whole seconds, cut the same way as "iat" and "exp", so the values compare directly.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// 127 is the last number that fits one byte. For 128 the low seven bits are zero, which leaves
// just the continuation bit, 0x80, and then 1.
TEST(SequenceBlock, IsAnEightByteVarint) {
  EXPECT_EQ(SequenceBlock(1), (std::array<uint8_t, 8>{0x01, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SequenceBlock(300), (std::array<uint8_t, 8>{0xAC, 0x02, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SequenceBlock(127), (std::array<uint8_t, 8>{0x7F, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SequenceBlock(128), (std::array<uint8_t, 8>{0x80, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST(SessionDigest, HashesBlockThenSalt) {
  std::array<uint8_t, 128> salt{};
  salt.fill(7);
  const std::string d1 = SessionDigest(1, salt);
  // SHA-512 gives 64 bytes: 21 groups of three and one byte over, so 22 groups of four characters,
  // the last one padded.
  EXPECT_EQ(d1.size(), 88u);
  EXPECT_EQ(d1.back(), '=');
  EXPECT_NE(d1, SessionDigest(2, salt));
  // Changing the last salt byte shows that the salt is hashed to its end.
  salt[127] = 8;
  EXPECT_NE(d1, SessionDigest(1, salt));
}

TEST(GenJWTToken, HeaderAndClaimsInTheirOrder) {
  const std::string t = GenJWTToken("digest", kWebSessionKind, 1h).value();
  EXPECT_EQ(RawHeader(t), R"({"alg":"HS512","typ":"web_session"})");
  auto claims = Part(t, 1);
  EXPECT_EQ(claims.AsString("iss"), "tavrin");
  EXPECT_EQ(claims.AsString("sub"), "digest");
  EXPECT_FALSE(claims.Contains("jti"));
  const int64_t iat = claims.AsInt64("iat"), exp = claims.AsInt64("exp");
  // Exact, because both claims come from one clock reading; the comparison with Now() below needs
  // slack, as that is a later reading.
  EXPECT_EQ(exp - iat, 3600);
  EXPECT_LE(std::abs(iat - Now()), 2);

  auto parsed = ParseToken(t);
  // The streamed message is evaluated only if the check fails, so an empty error is not
  // dereferenced here.
  EXPECT_FALSE(parsed.error) << parsed.error->Message();
  EXPECT_EQ(parsed.kind, "web_session");
  EXPECT_FALSE(parsed.expired);
}

TEST(GenJWTToken, WithoutMaximumExpiresAtOnceButStillNamesItsKind) {
  const std::string t = GenJWTToken("digest", kWebSessionKind, -1ns).value();
  auto claims = Part(t, 1);
  const int64_t diff = claims.AsInt64("iat") - claims.AsInt64("exp");
  // One nanosecond less usually stays in the same second, difference 0; a clock reading right at
  // the start of a second falls back into the one before, difference 1. Either way "exp" is not
  // after now, so the token reads as expired.
  EXPECT_TRUE(diff == 0 || diff == 1) << diff;
  auto parsed = ParseToken(t);
  EXPECT_FALSE(parsed.error);
  EXPECT_TRUE(parsed.expired);
  EXPECT_EQ(parsed.kind, "web_session");
}

// With the same client, lifetime and second, everything but "jti" would be equal, and so would the
// signature. Its 16 random bytes show as 32 hex digits.
TEST(GenJWTToken, OAuth2TokensOfOneClientInOneSecondDiffer) {
  const std::string a = GenJWTToken("client", kOAuth2Kind, 1h).value();
  const std::string b = GenJWTToken("client", kOAuth2Kind, 1h).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(Part(a, 1).AsString("jti").size(), 32u);
  EXPECT_EQ(ParseToken(a).kind, "oauth2");
}

TEST(JWTAccessGenerate, AccessAndRefreshLifetimes) {
  // Access lifetime first, then refresh: 3600 and 86400 seconds in the checks below.
  JWTAccessGenerate g{1h, 24h};
  auto only = g.Token("client", false).value();
  EXPECT_EQ(only.refresh, "");
  auto both = g.Token("client", true).value();
  auto access = Part(both.access, 1), refresh = Part(both.refresh, 1);
  EXPECT_EQ(access.AsString("sub"), "client");
  EXPECT_EQ(access.AsInt64("exp") - access.AsInt64("iat"), 3600);
  EXPECT_EQ(refresh.AsInt64("exp") - refresh.AsInt64("iat"), 86400);
  EXPECT_EQ(ParseToken(both.refresh).kind, "oauth2");
}

// Each case is signed with the algorithm its header names, so the HMAC cases pass the signature
// check. For "none" and "RS256" SignForTesting falls back to SHA-512, and the refusal comes from
// the name. The two "typ" cases fail after the signature has passed, with a message that lacks the
// "jwt parse err: " prefix.
TEST(ParseToken, AlgorithmsAndHeaders) {
  const std::string claims = R"({"iss":"tavrin","sub":"x","exp":)" + std::to_string(Now() + 600) + "}";
  struct Case {
    std::string name, header, alg;
    std::string kind;       // "" when it fails
    std::string error_has;  // part of the error
  };
  const std::vector<Case> cases = {
      {"HS256", R"({"alg":"HS256","typ":"web_session"})", "HS256", "web_session", ""},
      {"HS384", R"({"alg":"HS384","typ":"oauth2"})", "HS384", "oauth2", ""},
      {"HS512", R"({"alg":"HS512","typ":"web_session"})", "HS512", "web_session", ""},
      {"none", R"({"alg":"none","typ":"web_session"})", "none", "", "jwt parse err: unexpected signing method: none"},
      {"RS256", R"({"alg":"RS256","typ":"web_session"})", "RS256", "", "unexpected signing method: RS256"},
      {"no typ", R"({"alg":"HS512"})", "HS512", "", "invalid jwt header typ"},
      {"numeric typ", R"({"alg":"HS512","typ":7})", "HS512", "", "invalid jwt header typ"},
  };
  for (const auto& c : cases) {
    auto p = ParseToken(detail::SignForTesting(c.header, claims, c.alg));
    // An empty kind marks a case that must fail; the kind must then stay empty in the result too.
    if (c.kind.empty()) {
      ASSERT_TRUE(p.error) << c.name;
      EXPECT_THAT(p.error->Message(), ::testing::HasSubstr(c.error_has)) << c.name;
      EXPECT_EQ(p.kind, "") << c.name;
    } else {
      EXPECT_FALSE(p.error) << c.name << ": " << p.error->Message();
      EXPECT_EQ(p.kind, c.kind) << c.name;
    }
  }
}

TEST(ParseToken, TimeClaims) {
  const std::string header = R"({"alg":"HS512","typ":"web_session"})";
  // An expired token is no error: the kind is still reported and the caller decides what expiry
  // means.
  auto expired = ParseToken(detail::SignForTesting(header, R"({"exp":)" + std::to_string(Now() - 5) + "}", "HS512"));
  EXPECT_FALSE(expired.error);
  EXPECT_TRUE(expired.expired);
  EXPECT_EQ(expired.kind, "web_session");

  // Both findings must arrive together, which holds because ParseToken judges "exp" before it
  // looks at "typ".
  auto expired_no_typ =
      ParseToken(detail::SignForTesting(R"({"alg":"HS512"})", R"({"exp":)" + std::to_string(Now() - 5) + "}", "HS512"));
  EXPECT_TRUE(expired_no_typ.error);
  EXPECT_TRUE(expired_no_typ.expired);

  auto future = ParseToken(detail::SignForTesting(header, R"({"nbf":)" + std::to_string(Now() + 600) + "}", "HS512"));
  ASSERT_TRUE(future.error);
  EXPECT_THAT(future.error->Message(), ::testing::StartsWith("jwt parse err: "));

  // All time claims are optional, and a token without "exp" does not expire.
  auto no_claims = ParseToken(detail::SignForTesting(header, "{}", "HS512"));
  EXPECT_FALSE(no_claims.error);
  EXPECT_FALSE(no_claims.expired);
}

TEST(ParseToken, TamperedAndMalformed) {
  std::string t = GenJWTToken("x", kWebSessionKind, 1h).value();
  // Verified once, so that the tampered copies meet a thread that knows the
  // original.
  ASSERT_FALSE(ParseToken(t).error);
  std::string flipped = t;
  // The 64-byte signature takes 86 characters, and the last one carries just two of its bits. The
  // third from the end carries six, so changing it surely alters the decoded signature.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  std::string cut = t.substr(0, t.size() - 1);
  // The cut copy leaves 85 signature characters, a length no base64 text can have; the extended
  // one has 87, room for 65 bytes where the MAC has 64. The others have the wrong number of dots.
  for (const std::string& bad : {flipped, cut, t + "A", std::string("a.b"), std::string("a.b.c.d"), std::string("...")}) {
    auto p = ParseToken(bad);
    ASSERT_TRUE(p.error) << bad;
    EXPECT_THAT(p.error->Message(), ::testing::StartsWith("jwt parse err: ")) << bad;
  }
}

TEST(ParseToken, ARestartInvalidatesEveryToken) {
  const std::string t = GenJWTToken("x", kWebSessionKind, 1h).value();
  // This parse also puts the token into the thread's store, so the test covers the kept entry as
  // well as the signature.
  ASSERT_FALSE(ParseToken(t).error);
  detail::RenewSigningKeyForTesting();
  // The raised generation makes the kept entry miss; the signature is then computed with the new
  // key and no longer matches.
  auto p = ParseToken(t);
  ASSERT_TRUE(p.error);
  EXPECT_THAT(p.error->Message(), ::testing::HasSubstr("signature is invalid"));
}

// A token verified before is judged again against the clock each time it
// comes back: one valid when first seen reads as expired once its "exp" has
// passed.
TEST(ParseToken, ExpiryIsJudgedAtEveryParse) {
  // Three seconds leave room for the first parse to run before the expiry. The loop below waits
  // until the whole second of "exp" is over.
  const int64_t exp = Now() + 3;
  const std::string t = detail::SignForTesting(R"({"alg":"HS512","typ":"web_session"})",
                                               R"({"exp":)" + std::to_string(exp) + "}", "HS512");
  auto first = ParseToken(t);
  ASSERT_FALSE(first.error);
  EXPECT_FALSE(first.expired);
  EXPECT_EQ(first.kind, kWebSessionKind);
  while (Now() <= exp) std::this_thread::sleep_for(100ms);
  // Answered from the thread's store, with the kept "exp" held against the present clock.
  auto later = ParseToken(t);
  ASSERT_FALSE(later.error);
  EXPECT_TRUE(later.expired);
  EXPECT_EQ(later.kind, kWebSessionKind);
}

// The prefix is matched with its case and its single blank. In "Bearer  abc" the second blank
// becomes part of the rest, which may hold none.
TEST(BearerToken, ExactPrefixAndOneWord) {
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("Bearer "), std::nullopt);
  EXPECT_EQ(BearerToken("Bearer"), std::nullopt);
  EXPECT_EQ(BearerToken("Bearer  abc"), std::nullopt);
  EXPECT_EQ(BearerToken("bearer abc"), std::nullopt);
  EXPECT_EQ(BearerToken("Bearer a b"), std::nullopt);
  EXPECT_EQ(BearerToken("Basic abc"), std::nullopt);
}

TEST(NewCookie, BrowserSessionCookieStrictOutsideDevelopment) {
  EXPECT_EQ(NewCookie("tok"), R"(__Host-Authorization="Bearer tok"; Path=/; Secure; HttpOnly; SameSite=Strict)");
  globals::SetDevMode(true);
  EXPECT_EQ(NewCookie("tok"), R"(__Host-Authorization="Bearer tok"; Path=/; Secure; HttpOnly; SameSite=None)");
  // The mode is global to the process, so it is put back for the tests that run later.
  globals::SetDevMode(false);
}

}  // namespace
}  // namespace tavrin::security::session
