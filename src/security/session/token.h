// Session tokens: signed JSON Web Tokens (HMAC, compact form) that name a
// session-cache entry ("web_session") or an OAuth2 client ("oauth2"), and
// the browser cookie that carries them. The signing key is drawn anew at
// every start, so no token outlives the process that issued it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::security::session {

inline constexpr std::string_view kWebSessionKind = "web_session";
inline constexpr std::string_view kOAuth2Kind = "oauth2";
inline constexpr std::string_view kCookieName = "__Host-Authorization";

// A signed token for the subject, "exp" `lifetime` after now. OAuth2 tokens
// also carry a random 128-bit "jti": two tokens of one client issued in the
// same second must still differ, or the token store would map both users to
// one token.
util::Result<std::string> GenJWTToken(std::string_view subject, std::string_view kind,
                                      std::chrono::nanoseconds lifetime);

// The OAuth2 server's access-token generator: "oauth2" tokens naming the
// client, with the two lifetimes of the "oauth2" block.
struct JWTAccessGenerate {
  std::chrono::nanoseconds AccessTokenTimeout{};
  std::chrono::nanoseconds RefreshTokenTimeout{};
  struct Tokens {
    std::string access, refresh;  // refresh empty unless asked for
  };
  util::Result<Tokens> Token(std::string_view client_id, bool with_refresh) const;
};

// What a presented token turned out to be. With `error` set the token must
// not be trusted; `expired` is still reported for a missing "typ".
struct ParsedToken {
  std::string kind;
  bool expired = false;
  std::optional<util::Error> error;
};
ParsedToken ParseToken(std::string_view token);

// The session digest of a sequence number under a salt: base64 of SHA-512
// over the 8-byte varint block of the number and the salt.
std::string SessionDigest(uint64_t seq, std::span<const uint8_t> salt);
// The 8-byte block: unsigned LEB128, unused bytes zero.
std::array<uint8_t, 8> SequenceBlock(uint64_t seq);

// The Set-Cookie value that carries the token for the browser's session.
std::string NewCookie(std::string_view token);

// The token of an "Authorization" or cookie value: exactly "Bearer " and a
// non-empty rest without blanks.
std::optional<std::string> BearerToken(std::string_view value);
// The same, as a view into `value`.
std::optional<std::string_view> BearerTokenView(std::string_view value);

namespace detail {
// Draws a new random half of the signing key, as a restart does.
void RenewSigningKeyForTesting();
// Signs header and claims texts as given (for tokens a test crafts).
std::string SignForTesting(std::string_view header_json, std::string_view claims_json, std::string_view alg);
}  // namespace detail

}  // namespace tavrin::security::session
