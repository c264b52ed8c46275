// The framework's stock middleware: reply compression, body-size limit,
// request id and CSRF protection. Each is configured once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::web {

// ---- compression ----

// The content types compressed when no list is given.
const std::vector<std::string>& DefaultCompressibleTypes();

// A matcher of reply content types (media type only, lower case) against
// patterns: "*" matches everything, "*json*" a substring, "*+xml" a suffix,
// "text/*" a prefix, anything else the exact type. A reply without a
// parsable type does not match.
std::function<bool(int status, const webctx::Headers& reply)> ContentTypeMatcher(std::vector<std::string> patterns);

// Whether an Accept-Encoding value accepts gzip (token, case-insensitive,
// q > 0; "*" counts).
bool AcceptsGzip(std::string_view accept_encoding);

struct GzipOptions {
  int level = -1;                  // zlib level; -1 the default
  size_t min_size = 1024;          // smaller whole replies go out as they are
  std::vector<std::string> types;  // patterns for ContentTypeMatcher; empty: DefaultCompressibleTypes
  webctx::Skipper skipper;         // requests left alone entirely
  // Whether the request's "Accept-Encoding" asks for gzip; AcceptsGzip
  // when empty.
  std::function<bool(std::string_view accept_encoding)> accepts;
};
// Adds "Accept-Encoding" to "Vary" and asks for gzip when the client takes it.
Middleware Gzip(GzipOptions o = {});

// For a handler whose reply bytes never change and that keeps them
// compressed: the policy the Gzip middleware asked for on this request when
// the server would compress a whole reply of that type and size under it,
// else null. The handler then answers its gzip bytes at the policy's level
// with "Content-Encoding: gzip", which the server sends as they are.
const CompressionPolicy* CompressionFor(const Context& c, std::string_view content_type, size_t size);
// `data` in the gzip format at a zlib level (-1 the default).
util::Result<std::string> GzipBytes(std::string_view data, int level);

// ---- body limit ----

// "10M", "512K", "100B", "2G" (binary multiples), or a plain number of bytes.
util::Result<uint64_t> ParseByteSize(std::string_view text);
// Refuses a declared length over the limit with 413 and stops reading a body
// at the limit (413 as well). Throws std::invalid_argument on a bad text.
Middleware BodyLimit(std::string_view limit, webctx::Skipper skipper = {});
Middleware BodyLimitBytes(uint64_t limit, webctx::Skipper skipper = {});

// ---- request id ----

// n letters "A"-"Z", "a"-"z" from the secure random source.
std::string RandomLetters(size_t n);

struct RequestIDOptions {
  std::string header = "X-Request-Id";
  std::function<std::string()> generator;  // 32 random letters by default
  webctx::Skipper skipper;
};
inline constexpr std::string_view kRequestIDKey = "web.request_id";
// Takes the request's id when it has a non-empty one, else makes one; sets
// it on the reply and under kRequestIDKey.
Middleware RequestID(RequestIDOptions o = {});

// ---- CSRF ----

enum class SameSite { Default, Lax, Strict, None };

struct CSRFOptions {
  std::string header = "X-CSRF-Token";  // where requests carry the token
  std::string cookie_name = "_csrf";
  std::string cookie_path = "/";
  std::string cookie_domain;
  std::chrono::seconds cookie_max_age{86400};
  bool cookie_secure = false;
  bool cookie_http_only = false;
  SameSite cookie_same_site = SameSite::Default;
  size_t token_length = 32;
  std::string context_key = "csrf";
  webctx::Skipper skipper;
  // Whether a request's cookie may serve as the token; when it says no, a
  // new token is made. Empty: any non-empty cookie.
  std::function<bool(std::string_view cookie)> accept_cookie;
  // Whether this reply hands the cookie out, asked just before its head is
  // written (the handler has run); also asked of requests the skipper let
  // through unchecked. Empty: every reply that passed the check, and no
  // skipped one.
  std::function<bool(const webctx::Context&)> cookie_when;
  std::string missing_text = "missing csrf token in request header";  // 400
  std::string invalid_text = "invalid csrf token";                    // 403
};
// Double-submit cookie check: the cookie's token (or a new one) must come
// back in the header on every method but GET, HEAD, OPTIONS and TRACE
// (compared in constant time); the cookie is set again on every pass that
// cookie_when admits, "Cookie" added to "Vary", the token stored under
// context_key.
Middleware CSRF(CSRFOptions o = {});

// A "Set-Cookie" value.
struct CookieSpec {
  std::string name, value, path, domain;
  std::optional<std::chrono::seconds> max_age;  // also written as Expires
  bool secure = false, http_only = false;
  SameSite same_site = SameSite::Default;
};
std::string FormatSetCookie(const CookieSpec& c);

}  // namespace tavrin::web
