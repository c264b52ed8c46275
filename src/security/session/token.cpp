/*
 * Issues and checks compact HMAC-signed JSON Web Tokens, and builds the digest, cookie and bearer
 * texts used around them. Issuing runs from the claims text through Sign to Mac, which reads the
 * one process-wide key under a shared lock. ParseToken first looks in a small per-thread store of
 * tokens it has already verified; on a miss it decodes the parts, checks the signature, then the
 * time claims and "typ", and keeps what passed. The key's generation number ties the two together:
 * a new draw makes the entries kept before it miss.
 */
#include "security/session/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "lib/globals/devmode.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"

namespace tavrin::security::session {

namespace {

struct SigningKey {
  // Guards bytes: Draw holds it exclusively while rewriting them and Mac shares it while hashing,
  // so no signature mixes two keys.
  std::shared_mutex mu;
  std::array<uint8_t, 48> bytes{};
  // Counts the draws, so that what was verified under an earlier key is
  // known as such.
  std::atomic<uint64_t> generation{0};
  SigningKey() { Draw(); }
  void Draw() {
    std::unique_lock g(mu);
    // Raised under the lock and before the bytes change: a thread that already reads the new
    // number then waits in Mac until the new bytes are in place. The first draw gives 1, so the
    // unused entries of VerifiedTokens, at 0, match no drawn key.
    generation.fetch_add(1, std::memory_order_acq_rel);
    // The fixed half: 32 printable characters, never logged or shown.
    static constexpr std::string_view k = "v4ntr3l-T4vr1n-s3ss10n-k3y-2026!";
    // The copy and the random fill meet at byte 32, leaving 16 random bytes; a shorter text would
    // leave zero bytes between them.
    static_assert(k.size() == 32);
    std::copy(k.begin(), k.end(), bytes.begin());
    util::MustSecureRandomBytes(std::span(bytes).subspan(32));
  }
};

// Built on first use; the language makes concurrent first callers wait for the one construction,
// so all of them see the same key.
SigningKey& Key() {
  static SigningKey key;
  return key;
}

// Names are matched exactly, case included. Null means none of the three HMAC forms, and callers
// must deal with it before they reach Mac.
const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw digest, 32, 48 or 64 bytes for the three algorithms. It may contain zero bytes,
// so the string is built from the length n.
std::string Mac(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  auto& key = Key();
  std::shared_lock g(key.mu);
  HMAC(md, key.bytes.data(), static_cast<int>(key.bytes.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Base64URL(std::string_view data) { return util::Base64URLEncode(data); }
util::Result<std::string> FromBase64URL(std::string_view text) { return util::Base64URLDecode(text); }

// The MAC covers the encoded text with its dot, not the JSON. Nothing here compares the header's
// "alg" with md, so the caller must pass a matching pair.
std::string Sign(std::string_view header_json, std::string_view claims_json, const EVP_MD* md) {
  std::string signing_input = Base64URL(header_json) + "." + Base64URL(claims_json);
  std::string sig = Mac(md, signing_input);
  return signing_input + "." + Base64URL(sig);
}

// A NumericDate claim as seconds; nothing when absent, an error when it is
// not a number.
util::Result<std::optional<double>> NumericDate(const vxjson::JSONObject& claims, std::string_view key) {
  const vxjson::JSONValue* v = claims.Find(key);
  if (!v || v->IsNull()) return std::optional<double>();
  if (const auto* i = v->int64_if()) return std::optional<double>(static_cast<double>(*i));
  if (const auto* d = v->float64_if()) return std::optional<double>(*d);
  // A number held as text must be consumed to its end and be finite: "1e999" overflows to infinity
  // in strtod and is refused.
  if (const auto* n = v->number_if()) {
    char* end = nullptr;
    double d = std::strtod(n->c_str(), &end);
    if (end && *end == '\0' && std::isfinite(d)) return std::optional<double>(d);
  }
  return util::Fail(util::Sprintf("%s is invalid", key));
}

ParsedToken Failed(const util::Error& reason) {
  ParsedToken p;
  p.error = util::Errorf("jwt parse err: %s", reason.Message());
  return p;
}

// The tokens this thread verified last, with what their checks gave apart
// from the clock: every request of a session presents the same token, and
// checking its signature and decoding its two parts again (an HMAC, four
// decodes, two JSON documents) cost more than the rest of a small reply.
// Only a token that passed every check is kept, under the key generation it
// was verified with; a token valid once stays valid ("nbf" lies behind), so
// only the expiry is judged again. Compared in constant time: a token is a
// credential.
struct VerifiedToken {
  std::string token;
  uint64_t generation = 0;
  std::string kind;
  std::optional<double> exp;
};
// A ring of four: the fifth token kept overwrites the first. Keep does not look for duplicates,
// since ParseToken calls it after Find has missed.
struct VerifiedTokens {
  std::array<VerifiedToken, 4> entries;
  size_t next = 0;
  // The pointer leads into entries, so it holds until the next Keep on the same thread. Lengths
  // are compared first because CRYPTO_memcmp reads the same count from both sides.
  const VerifiedToken* Find(std::string_view token, uint64_t generation) const {
    for (const auto& e : entries)
      if (e.generation == generation && e.token.size() == token.size() && !token.empty() &&
          CRYPTO_memcmp(e.token.data(), token.data(), token.size()) == 0)
        return &e;
    return nullptr;
  }
  void Keep(std::string_view token, uint64_t generation, std::string_view kind, std::optional<double> exp) {
    auto& e = entries[next];
    next = (next + 1) % entries.size();
    // Wiped before the assignment, which could otherwise leave the old token's tail behind a
    // shorter one or in a released buffer.
    OPENSSL_cleanse(e.token.data(), e.token.size());
    e.token.assign(token);
    e.generation = generation;
    e.kind.assign(kind);
    e.exp = exp;
  }
};
// One store per thread, so Find and Keep need no lock.
thread_local VerifiedTokens verified;

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Seven bits per byte, lowest group first, the high bit set while more follow: 300 gives 0x2C |
// 0x80 = 0xAC, then 2. Numbers below 2^56 fit the eight bytes; groups beyond the eighth are
// dropped by the bounds check.
std::array<uint8_t, 8> SequenceBlock(uint64_t seq) {
  std::array<uint8_t, 8> block{};
  size_t i = 0;
  do {
    uint8_t b = seq & 0x7f;
    seq >>= 7;
    if (seq != 0) b |= 0x80;
    if (i < block.size()) block[i] = b;
    ++i;
  } while (seq != 0);
  return block;
}

// The block has a fixed width, so the salt starts at byte 8 whatever the number, and no number can
// run into the salt.
std::string SessionDigest(uint64_t seq, std::span<const uint8_t> salt) {
  auto block = SequenceBlock(seq);
  std::string input(reinterpret_cast<const char*>(block.data()), block.size());
  input.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), md, &n, EVP_sha512(), nullptr);
  return util::Base64Encode(std::span<const uint8_t>(md, n));
}

util::Result<std::string> GenJWTToken(std::string_view subject, std::string_view kind,
                                      std::chrono::nanoseconds lifetime) {
  using namespace std::chrono;
  // Read once for both claims, so that a lifetime of whole seconds gives exactly that difference
  // between "exp" and "iat".
  const auto now = system_clock::now();
  // Both truncated to the second, never rounded.
  const int64_t iat = duration_cast<seconds>(now.time_since_epoch()).count();
  const int64_t exp =
      duration_cast<seconds>((now + duration_cast<system_clock::duration>(lifetime)).time_since_epoch()).count();
  std::string header = "{\"alg\":\"HS512\",\"typ\":";
  vxjson::AppendJSONString(header, kind);
  header += "}";
  std::string claims = "{\"iss\":\"tavrin\",\"sub\":";
  vxjson::AppendJSONString(claims, subject);
  claims += ",\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(iat);
  if (kind == kOAuth2Kind) {
    auto jti = util::RandHex(16);
    if (!jti) return util::Fail(jti.error());
    claims += ",\"jti\":\"" + *jti + "\"";
  }
  claims += "}";
  return Sign(header, claims, EVP_sha512());
}

// The two tokens are signed independently, each with its own clock reading. A failure of either
// returns the error alone, not half a pair.
util::Result<JWTAccessGenerate::Tokens> JWTAccessGenerate::Token(std::string_view client_id, bool with_refresh) const {
  Tokens t;
  auto access = GenJWTToken(client_id, kOAuth2Kind, AccessTokenTimeout);
  if (!access) return util::Fail(access.error());
  t.access = std::move(*access);
  if (with_refresh) {
    auto refresh = GenJWTToken(client_id, kOAuth2Kind, RefreshTokenTimeout);
    if (!refresh) return util::Fail(refresh.error());
    t.refresh = std::move(*refresh);
  }
  return t;
}

ParsedToken ParseToken(std::string_view token) {
  // Read before the signature check. If the key is redrawn in between, the token is kept under the
  // old number and simply misses next time; read afterwards, a token checked with the old key
  // could be kept as verified under the new one.
  const uint64_t generation = Key().generation.load(std::memory_order_acquire);
  if (const auto* known = verified.Find(token, generation)) {
    ParsedToken out;
    out.kind = known->kind;
    out.expired = known->exp && !(NowSeconds() < *known->exp);
    return out;
  }
  // Exactly two dots are required. Without a first dot, dot2 takes over npos, so one test covers
  // both "a" and "a.b".
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Failed(util::Error("token contains an invalid number of segments"));
  auto header_text = FromBase64URL(token.substr(0, dot1));
  if (!header_text) return Failed(header_text.error());
  auto header = vxjson::Parse(*header_text);
  if (!header || !header->IsObject()) return Failed(util::Error("malformed token header"));
  const vxjson::JSONObject& h = *header->object_if();
  auto claims_text = FromBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims_text) return Failed(claims_text.error());
  auto claims = vxjson::Parse(*claims_text);
  if (!claims || !claims->IsObject()) return Failed(util::Error("malformed token claims"));
  const vxjson::JSONObject& c = *claims->object_if();

  const std::string alg = h.AsString("alg");
  const EVP_MD* md = DigestOf(alg);
  if (!md) {
    const vxjson::JSONValue* a = h.Find("alg");
    return Failed(util::Errorf("unexpected signing method: %v", a ? *a : vxjson::JSONValue()));
  }
  auto sig = FromBase64URL(token.substr(dot2 + 1));
  if (!sig) return Failed(sig.error());
  // Computed over the text as received, not over re-encoded JSON, whose spacing or key order could
  // differ from what was signed.
  const std::string want = Mac(md, token.substr(0, dot2));
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0)
    return Failed(util::Error("signature is invalid"));

  const double now = NowSeconds();
  ParsedToken out;
  auto exp = NumericDate(c, "exp");
  if (!exp) return Failed(exp.error());
  auto nbf = NumericDate(c, "nbf");
  if (!nbf) return Failed(nbf.error());
  // "iat" must be a number if present, but its value is not compared with the clock.
  if (auto iat = NumericDate(c, "iat"); !iat) return Failed(iat.error());
  if (*nbf && now < **nbf) return Failed(util::Error("token is not valid yet"));
  // No leeway: expired once now is not before "exp".
  if (*exp && !(now < **exp)) out.expired = true;

  const vxjson::JSONValue* typ = h.Find("typ");
  // Judged after the expiry, so that the result can carry both the error and the expired flag.
  // This return skips Keep.
  if (!typ || !typ->IsString()) {
    out.error = util::Error("invalid jwt header typ");
    return out;
  }
  out.kind = *typ->string_if();
  // Keeps "exp" itself rather than the flag, so a later hit is measured against the clock of that
  // moment.
  verified.Keep(token, generation, out.kind, *exp);
  return out;
}

// Without Max-Age or Expires the browser drops the cookie with its session. The "__Host-" name
// prefix obliges the cookie to have Secure and Path=/ and no Domain, or browsers refuse it.
std::string NewCookie(std::string_view token) {
  std::string c = std::string(kCookieName) + "=\"Bearer " + std::string(token) + "\"; Path=/; Secure; HttpOnly; ";
  c += globals::DevMode() ? "SameSite=None" : "SameSite=Strict";
  return c;
}

// The view shares the caller's buffer and must not outlive it. A second blank after the prefix
// lands in rest and is refused there.
std::optional<std::string_view> BearerTokenView(std::string_view value) {
  constexpr std::string_view prefix = "Bearer ";
  if (!value.starts_with(prefix)) return std::nullopt;
  std::string_view rest = value.substr(prefix.size());
  if (rest.empty() || rest.find(' ') != std::string_view::npos) return std::nullopt;
  return rest;
}

std::optional<std::string> BearerToken(std::string_view value) {
  if (auto v = BearerTokenView(value)) return std::string(*v);
  return std::nullopt;
}

namespace detail {
// Also raises the generation, so tokens kept by other threads miss as well.
void RenewSigningKeyForTesting() { Key().Draw(); }
std::string SignForTesting(std::string_view header_json, std::string_view claims_json, std::string_view alg) {
  // An unknown name such as "none" is signed with SHA-512, giving a well-formed token that
  // ParseToken then refuses for its algorithm.
  const EVP_MD* md = DigestOf(alg);
  return Sign(header_json, claims_json, md ? md : EVP_sha512());
}
}  // namespace detail

}  // namespace tavrin::security::session
