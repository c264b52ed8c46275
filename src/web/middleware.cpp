/*
 * Builds the wrappers that run around request handlers: reply compression, body limits, request
 * ids and CSRF checks. Each factory prepares its options once; the closure it returns captures
 * them and does its work around the call of next, or returns an error instead of calling it. Gzip
 * attaches a shared policy before the handler runs, and CompressionFor weighs a reply's type and
 * size against the policy kept in the context. RandomLetters supplies CSRF tokens and, by default,
 * request ids from a buffer per thread that is refilled when spent or after a fork.
 */
#include "web/middleware.h"

#include <pthread.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/util/text.h"
#include "web/detail/httpdate.h"

namespace tavrin::web {

namespace {

util::Error HTTPErr(int code, std::string_view text = {}) {
  if (text.empty()) return webctx::HTTPError(code).ToError();
  return webctx::HTTPError(code, std::string(text)).ToError();
}

// "Text/HTML; charset=utf-8" gives "text/html". A value with no slash, or with a space inside,
// gives "", which the matcher takes as no type at all.
std::string MediaType(std::string_view content_type) {
  std::string_view t = util::TrimSpace(content_type.substr(0, content_type.find(';')));
  if (t.empty() || t.find('/') == std::string_view::npos || t.find(' ') != std::string_view::npos) return "";
  return util::ToLower(t);
}

// For equal lengths every byte is visited and the differences are gathered in d, so the time taken
// does not tell how much of a guess was right. Returning at the first mismatch would.
bool SecureEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

const std::vector<std::string>& DefaultCompressibleTypes() {
  static const std::vector<std::string> types = {"application/atom+xml",
                                                 "application/javascript",
                                                 "application/json",
                                                 "application/manifest+json",
                                                 "application/rss+xml",
                                                 "application/vnd.api+json",
                                                 "application/vnd.ms-fontobject",
                                                 "application/x-font-opentype",
                                                 "application/x-font-truetype",
                                                 "application/x-font-ttf",
                                                 "application/x-javascript",
                                                 "application/xhtml+xml",
                                                 "application/xml",
                                                 "font/eot",
                                                 "font/opentype",
                                                 "font/otf",
                                                 "font/ttf",
                                                 "image/svg+xml",
                                                 "image/vnd.microsoft.icon",
                                                 "image/x-icon",
                                                 "text/*"};
  return types;
}

std::function<bool(int, const webctx::Headers&)> ContentTypeMatcher(std::vector<std::string> patterns) {
  struct Lists {
    bool all = false;
    std::vector<std::string> exact, sub, suffix, prefix;
  };
  auto l = std::make_shared<Lists>();
  for (auto& p : patterns) {
    std::string s = util::ToLower(util::TrimSpace(p));
    if (s == "*" || s == "**") {
      l->all = true;
      break;
    }
    bool lead = s.starts_with('*'), trail = s.size() > 1 && s.ends_with('*');
    if (lead && trail)
      l->sub.push_back(s.substr(1, s.size() - 2));
    else if (lead)
      l->suffix.push_back(s.substr(1));
    else if (trail)
      l->prefix.push_back(s.substr(0, s.size() - 1));
    else
      l->exact.push_back(s);
  }
  return [l](int, const webctx::Headers& reply) {
    // Comes before the type is read, so "*" also matches a reply without a Content-Type.
    if (l->all) return true;
    std::string t = MediaType(reply.Get("Content-Type").value_or(""));
    if (t.empty()) return false;
    for (const auto& e : l->exact)
      if (t == e) return true;
    for (const auto& e : l->sub)
      if (t.find(e) != std::string::npos) return true;
    for (const auto& e : l->suffix)
      if (t.ends_with(e)) return true;
    for (const auto& e : l->prefix)
      if (t.starts_with(e)) return true;
    return false;
  };
}

// The first item naming gzip or x-gzip decides, wherever "*" stands; the star counts only when
// neither is named. So "*, gzip;q=0" is false, "br, *;q=0.5" is true and an empty header is false.
bool AcceptsGzip(std::string_view ae) {
  bool star = false;
  while (!ae.empty()) {
    size_t comma = ae.find(',');
    std::string_view item = util::TrimSpace(ae.substr(0, comma));
    ae = comma == std::string_view::npos ? std::string_view() : ae.substr(comma + 1);
    std::string_view name = util::TrimSpace(item.substr(0, item.find(';')));
    bool zero = false;
    if (size_t q = item.find(";"); q != std::string_view::npos) {
      std::string_view param = util::TrimSpace(item.substr(q + 1));
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        std::string_view v = param.substr(2);
        // Only zeros and dots mean a refusal: "0" and "0.000" do, "0.5" does not, and an empty
        // value after "q=" counts as accepted.
        zero = !v.empty() && v.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (util::EqualFold(name, "gzip") || util::EqualFold(name, "x-gzip")) return !zero;
    if (name == "*") star = !zero;
  }
  return star;
}

Middleware Gzip(GzipOptions o) {
  auto policy = std::make_shared<CompressionPolicy>();
  policy->level = o.level;
  policy->min_size = o.min_size;
  policy->compress = ContentTypeMatcher(o.types.empty() ? DefaultCompressibleTypes() : o.types);
  std::shared_ptr<const CompressionPolicy> cp = policy;
  auto accepts = o.accepts ? o.accepts : [](std::string_view ae) { return AcceptsGzip(ae); };
  return [cp, skip = o.skipper, accepts](Handler next) -> Handler {
    return [cp, skip, accepts, next](Context& c) -> util::Status {
      if (skip && skip(c)) return next(c);
      // Added even when the client does not take gzip: the plain reply depends on Accept-Encoding
      // too, and a cache must not hand one variant to clients that asked for the other.
      c.ResponseHeaders().Add("Vary", "Accept-Encoding");
      if (accepts(c.RequestHeader("Accept-Encoding"))) CompressReply(c, cp);
      return next(c);
    };
  };
}

// Null means the reply goes out uncompressed; an empty body does so even with min_size 0. The
// pointer returned is owned by the shared_ptr in the context, so it is good only while that entry
// stays. The matcher is given 200 whatever the reply's status is.
const CompressionPolicy* CompressionFor(const Context& c, std::string_view content_type, size_t size) {
  const auto* pol = c.Get<std::shared_ptr<const CompressionPolicy>>(kCompressionKey);
  if (!pol || !*pol || size == 0 || size < (*pol)->min_size) return nullptr;
  if ((*pol)->compress) {
    webctx::Headers reply;
    reply.Set("Content-Type", std::string(content_type));
    if (!(*pol)->compress(200, reply)) return nullptr;
  }
  return pol->get();
}

util::Result<std::string> GzipBytes(std::string_view data, int level) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return util::Fail(util::Sprintf("gzip: invalid compression level: %d", level));
  // deflateBound is the worst case for this input, so one deflate call with Z_FINISH can reach
  // Z_STREAM_END; any other result is reported as a failure.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Cut with erase, which only shortens: the growing path of resize draws a
  // false GCC 12 warning (-Wstringop-overflow).
  out.erase(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return util::Fail(util::Sprintf("gzip: deflate failed: %d", rc));
  return out;
}

util::Result<uint64_t> ParseByteSize(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  size_t i = 0;
  uint64_t n = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    // Tested before the multiplication: with n at most (UINT64_MAX - 9) / 10, n * 10 + 9 still
    // fits. This also refuses the last few values below the maximum.
    if (n > (UINT64_MAX - 9) / 10) return util::Fail(util::Sprintf("invalid size %q", text));
    n = n * 10 + static_cast<uint64_t>(t[i++] - '0');
  }
  if (i == 0) return util::Fail(util::Sprintf("invalid size %q", text));
  // A space before the unit stays part of it, so "10 MB" is refused, while "10mb" gives 10 *
  // 1048576 = 10485760.
  std::string unit = util::ToUpper(t.substr(i));
  uint64_t mul = 1;
  if (unit.empty() || unit == "B")
    mul = 1;
  else if (unit == "K" || unit == "KB")
    mul = 1ull << 10;
  else if (unit == "M" || unit == "MB")
    mul = 1ull << 20;
  else if (unit == "G" || unit == "GB")
    mul = 1ull << 30;
  else if (unit == "T" || unit == "TB")
    mul = 1ull << 40;
  else
    return util::Fail(util::Sprintf("invalid size %q", text));
  // UINT64_MAX / 2^40 is 16777215, so "16777215T" passes and "16777216T", which would wrap to 0,
  // is refused.
  if (n > UINT64_MAX / mul) return util::Fail(util::Sprintf("invalid size %q", text));
  return n * mul;
}

Middleware BodyLimit(std::string_view limit, webctx::Skipper skipper) {
  auto n = ParseByteSize(limit);
  // A bad limit throws while the middleware is being built, not on a request.
  if (!n) throw std::invalid_argument("body limit: " + n.error().Message());
  return BodyLimitBytes(*n, std::move(skipper));
}

Middleware BodyLimitBytes(uint64_t limit, webctx::Skipper skipper) {
  return [limit, skipper](Handler next) -> Handler {
    return [limit, skipper, next](Context& c) -> util::Status {
      if (skipper && skipper(c)) return next(c);
      std::string cl = c.RequestHeader("Content-Length");
      if (!cl.empty()) {
        uint64_t v = 0;
        bool big = false;
        for (char ch : cl) {
          if (ch < '0' || ch > '9') break;
          // A length too large for 64 bits is over the limit whatever it is; v stops growing here,
          // so big stays set for the digits that follow.
          if (v > (UINT64_MAX - 9) / 10)
            big = true;
          else
            v = v * 10 + static_cast<uint64_t>(ch - '0');
        }
        if (big || v > limit) return util::Fail(HTTPErr(413));
      }
      // Covers what the header cannot show, such as a chunked body sent without a length.
      c.SetBodyLimit(limit);
      auto st = next(c);
      // Turns the bare body error into a 413 and keeps the original among the causes. An error
      // that already carries an HTTPError passes unchanged, so a handler's own choice of status
      // stands.
      if (!st && st.error().Is(webctx::ErrBodyTooLarge) && !st.error().As<webctx::HTTPError>())
        return util::Fail(util::Error::WithCauses(st.error().Message(), {HTTPErr(413), st.error()}));
      return st;
    };
  };
}

namespace {

// Bumped in a forked child, whose copy of a thread's buffered bytes must
// never be handed out: the parent hands out the same ones.
std::atomic<uint64_t> fork_generation{0};
const bool fork_hook = [] {
  // The third argument runs in the child only, and an atomic add is all it does, since other
  // threads' locks may be stuck there after a fork.
  pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

// Bytes of the secure random source, fetched a kilobyte at a time per
// thread, so that a request id or token costs no system call of its own.
// Each byte is handed out once and wiped.
class BufferedSecureBytes {
 public:
  // Up to `n` bytes (at least one) into `dst`; the count taken.
  size_t Take(uint8_t* dst, size_t n) {
    const uint64_t gen = fork_generation.load(std::memory_order_relaxed);
    if (pos_ == sizeof buf_ || gen != gen_) {
      util::MustSecureRandomBytes(buf_);
      pos_ = 0;
      gen_ = gen;
    }
    // May be fewer than asked, so callers loop: with pos_ at 1000 and n 40, the 24 bytes left are
    // given and the next call refills.
    const size_t k = std::min(n, sizeof buf_ - pos_);
    std::memcpy(dst, buf_ + pos_, k);
    std::memset(buf_ + pos_, 0, k);
    pos_ += k;
    return k;
  }

 private:
  uint8_t buf_[1024];
  // Starts at the end, which reads as empty, so the first Take fills the buffer.
  size_t pos_ = sizeof buf_;
  uint64_t gen_ = 0;
};

}  // namespace

std::string RandomLetters(size_t n) {
  (void)fork_hook;
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local BufferedSecureBytes bytes;
  std::string out;
  out.resize_and_overwrite(n, [n](char* p, size_t) {
    // The bytes in batches of what is still missing, with a few spare for
    // those the draw skips.
    uint8_t batch[64];
    size_t have = 0;
    while (have < n) {
      // For 32 letters the first request is min(64, 32 + 8) = 40 bytes; 48 of 256 values are
      // skipped, so about 32 of them pass. The loop fetches more when too few do.
      const size_t got = bytes.Take(batch, std::min(sizeof batch, n - have + 8));
      for (size_t i = 0; i < got && have < n; ++i)
        // 52 * 4 = 208: bytes at or above it would bias the draw.
        if (batch[i] < 208) p[have++] = kLetters[batch[i] % 52];
    }
    ::explicit_bzero(batch, sizeof batch);  // spare bytes are never handed out
    return n;
  });
  return out;
}

Middleware RequestID(RequestIDOptions o) {
  if (!o.generator) o.generator = [] { return RandomLetters(32); };
  return [o](Handler next) -> Handler {
    return [o, next](Context& c) -> util::Status {
      if (o.skipper && o.skipper(c)) return next(c);
      std::string id = c.RequestHeader(o.header);
      // An id sent by the client is kept as it is; an empty header counts as none.
      if (id.empty()) id = o.generator();
      c.ResponseHeaders().Set(o.header, id);
      c.Set(std::string(kRequestIDKey), std::move(id));
      return next(c);
    };
  };
}

namespace {

// A "Set-Cookie" value in three pieces around the value and the expiry,
// which change from one cookie to the next; the rest is made once.
struct CookieFormat {
  std::string head;  // "name="
  std::string mid;   // "; Path=…; Domain=…"
  std::string tail;  // "; Max-Age=…" and the flags
  std::optional<std::chrono::seconds> max_age;

  // For name "id", path "/", a max_age of an hour and http_only, head is "id=", mid "; Path=/" and
  // tail "; Max-Age=3600; HttpOnly". Format puts the expiry between mid and tail.
  explicit CookieFormat(const CookieSpec& c) : head(c.name + "="), max_age(c.max_age) {
    if (!c.path.empty()) mid += "; Path=" + c.path;
    if (!c.domain.empty()) mid += "; Domain=" + c.domain;
    if (c.max_age) tail += "; Max-Age=" + std::to_string(c.max_age->count());
    if (c.http_only) tail += "; HttpOnly";
    if (c.secure) tail += "; Secure";
    switch (c.same_site) {
      case SameSite::Lax: tail += "; SameSite=Lax"; break;
      case SameSite::Strict: tail += "; SameSite=Strict"; break;
      case SameSite::None: tail += "; SameSite=None"; break;
      case SameSite::Default: break;
    }
  }

  std::string Format(std::string_view value) const {
    thread_local detail::HttpDateCache expires;
    std::string_view date;
    // Reckoned from the present at each call, which is why the constructor cannot make it. Without
    // max_age neither Expires nor Max-Age is written.
    if (max_age) date = expires.At(::time(nullptr) + max_age->count());
    std::string out;
    out.reserve(head.size() + value.size() + mid.size() + tail.size() + (max_age ? 10 + date.size() : 0));
    out += head;
    out += value;
    out += mid;
    if (max_age) {
      out += "; Expires=";
      out += date;
    }
    out += tail;
    return out;
  }
};

}  // namespace

std::string FormatSetCookie(const CookieSpec& c) { return CookieFormat(c).Format(c.value); }

Middleware CSRF(CSRFOptions o) {
  struct Shared {
    CSRFOptions o;
    CookieFormat format;
  };
  auto shared = std::make_shared<const Shared>(Shared{o, CookieFormat(CookieSpec{.name = o.cookie_name,
                                                                                 .path = o.cookie_path,
                                                                                 .domain = o.cookie_domain,
                                                                                 .max_age = o.cookie_max_age,
                                                                                 .secure = o.cookie_secure,
                                                                                 .http_only = o.cookie_http_only,
                                                                                 .same_site = o.cookie_same_site})});
  return [shared](Handler next) -> Handler {
    return [shared, next](Context& c) -> util::Status {
      const CSRFOptions& o = shared->o;
      // A skipped request is not checked; with cookie_when it may still be
      // handed the cookie (a sign-in sent without cookies starts a session
      // whose next change must carry the token).
      const bool skipped = o.skipper && o.skipper(c);
      if (skipped && !o.cookie_when) return next(c);
      auto cookie = c.Cookie(o.cookie_name);
      const bool usable = cookie && !cookie->empty() && (!o.accept_cookie || o.accept_cookie(*cookie));
      // Without a usable cookie the token is new, so a changing request that does send the header
      // fails the comparison below with 403; its sender cannot know the token yet.
      std::string token = usable ? *cookie : RandomLetters(o.token_length);
      std::string_view m = c.Method();
      if (!skipped && m != "GET" && m != "HEAD" && m != "OPTIONS" && m != "TRACE") {
        auto sent = c.RequestHeaders().Get(o.header);
        if (!sent || sent->empty()) return util::Fail(HTTPErr(400, o.missing_text));
        if (!SecureEqual(*sent, token)) return util::Fail(HTTPErr(403, o.invalid_text));
      }
      if (o.cookie_when) {
        // Two pointers: the hook stays within std::function's own storage.
        const Shared* s = shared.get();
        // Put off until the reply's head is written, so cookie_when sees the context as the
        // handler left it, and the token is read from there in case the handler replaced it. s
        // points into what the handler's closure owns, which has to outlive that moment.
        c.BeforeWriteHeader([s, &c] {
          if (!s->o.cookie_when(c)) return;
          if (const auto* t = c.Get<std::string>(s->o.context_key))
            c.ResponseHeaders().Add("Set-Cookie", s->format.Format(*t));
        });
      } else {
        // Sent with an unchanged token too, which moves the cookie's expiry forward.
        c.ResponseHeaders().Add("Set-Cookie", shared->format.Format(token));
      }
      // Comes after the last use of token, which is moved from, and before next, so that the
      // handler and the hook above find it.
      c.Set(o.context_key, std::move(token));
      c.ResponseHeaders().Add("Vary", "Cookie");
      return next(c);
    };
  };
}

}  // namespace tavrin::web
