#include "webshell/middleware.h"

#include <memory>

#include "config/config.h"
#include "lib/httpforwarder/forwarder.h"
#include "lib/httputil/recover.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "security/session/session.h"
#include "security/session/token.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::webshell {

namespace {

bool IsSafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

}  // namespace

bool checkAuthorizationCookie(const webctx::Context& c) {
  if (IsSafeMethod(c.Method())) return false;
  return !c.Cookie(security::session::kCookieName) && !c.Cookie("csrftoken");
}

bool csrfSkipper(const webctx::Context& c) {
  if (c.Method() == "POST" && c.Path() == "/saml/acs") return true;
  return checkAuthorizationCookie(c);
}

bool csrfCookieWanted(const webctx::Context& c) {
  const std::string_view name = security::session::kCookieName;
  bool sets = false;
  for (auto v : c.ResponseHeaders().Values("Set-Cookie")) {
    if (!v.starts_with(name) || v.size() <= name.size() || v[name.size()] != '=') continue;
    // The reply ends the session (logout): its token has nothing left to
    // guard.
    if (v.find("; Max-Age=0") != std::string_view::npos) return false;
    sets = true;
  }
  return sets || security::session::Get(c) != nullptr;
}

bool IsServerCSRFToken(std::string_view cookie) {
  if (cookie.size() != 32) return false;
  for (char ch : cookie)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return false;
  return true;
}

webctx::Middleware Gzip(int level, std::vector<std::string> patterns) {
  auto skip = [](webctx::Context& c) { return c.Path().find("swagger") != std::string_view::npos; };
  auto accepts = [](std::string_view ae) { return ae.find("gzip") != std::string_view::npos; };
  if (level < -1 || level > 9) {
    // No compressor can be made at this level: every request that would be
    // compressed is answered with the compressor's refusal.
    const std::string text = util::Sprintf("gzip: invalid compression level: %d", level);
    return [skip, accepts, text](webctx::Handler next) -> webctx::Handler {
      return [skip, accepts, text, next = std::move(next)](webctx::Context& c) -> util::Status {
        if (skip(c)) return next(c);
        c.ResponseHeaders().Add("Vary", "Accept-Encoding");
        if (!accepts(c.RequestHeader("Accept-Encoding"))) return next(c);
        return util::Fail(webctx::HTTPError(500, text).ToError());
      };
    };
  }
  web::GzipOptions o;
  o.level = level;
  o.min_size = 0;
  o.types = std::move(patterns);  // empty: the framework's default types
  o.skipper = skip;
  o.accepts = accepts;
  return web::Gzip(std::move(o));
}

webctx::Middleware DebugRequestLog() {
  return [](webctx::Handler next) -> webctx::Handler {
    return [next = std::move(next)](webctx::Context& c) -> util::Status {
      const auto start = std::chrono::steady_clock::now();
      auto st = next(c);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      logctl::Debugf("web: %v %v from %v: %d in %dus%v", c.Method(), c.RequestURI(), c.RemoteAddr(), c.ResponseStatus(),
                     took.count(), st ? std::string() : " (" + st.error().Message() + ")");
      return st;
    };
  };
}

void ConfigCSRFRequestIDGZipMiddleware(web::App& e, const config::Config& cfg) {
  // 1. Forwarding headers a client wrote are dropped before routing unless
  // a proxy in front is trusted to set them.
  httpforwarder::ForwardingHeaderConfig fwd;
  fwd.UseForwardingHeaders = cfg.Sensors.Forwarding.HonorForwardingHeader;
  e.Pre([fwd](webctx::Handler next) -> webctx::Handler {
    return [fwd, next = std::move(next)](webctx::Context& c) -> util::Status {
      if (auto* rc = web::AsRequestContext(c)) fwd.CleanForwardingHeaders(rc->MutableRequestHeaders());
      return next(c);
    };
  });
  // 2. Recovery first, so nothing later takes the process down.
  e.Use(httputil::DefaultRecoverConfig.Middleware());
  web::CSRFOptions csrf;
  csrf.header = "X-CSRFToken";
  csrf.cookie_name = "csrftoken";  // path "/" and context key "csrf": the defaults
  csrf.cookie_max_age = std::chrono::seconds(3600);
  csrf.cookie_secure = true;
  csrf.cookie_http_only = false;  // the UI reads it to send it back
  csrf.cookie_same_site = web::SameSite::Strict;
  csrf.token_length = 32;
  csrf.skipper = [](webctx::Context& c) { return csrfSkipper(c); };
  // A planted cookie of another form must not fix the token.
  csrf.accept_cookie = IsServerCSRFToken;
  // Handed out only where a session exists: a 401, a 404 outside the
  // groups, "/ping" or a UI file gets none.
  csrf.cookie_when = csrfCookieWanted;
  e.Use(web::CSRF(std::move(csrf)));
  e.Use(web::RequestID());
  if (cfg.DevelopmentMode)
    logctl::Warnf("development-mode: credentialed cross-origin requests are allowed from any origin");
  e.Use(cfg.HTTPHeaders.AddResponseHeaders(cfg.DevelopmentMode));
  if (cfg.GzipCompressionLevel != 0)
    e.Use(Gzip(static_cast<int>(cfg.GzipCompressionLevel),
               cfg.GzipCompressibleMimeTypes.value_or(std::vector<std::string>{})));
}

}  // namespace tavrin::webshell
