// The global middleware of the main web server, installed in one step
// before any route: forwarding headers removed before routing, panic
// recovery, the CSRF double-submit check, the request id, the security
// headers and response compression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/webctx/webctx.h"

namespace tavrin::config {
struct Config;
}
namespace tavrin::web {
class App;
}

namespace tavrin::webshell {

// A state-changing request (not GET, HEAD, OPTIONS, TRACE) carrying neither
// the session cookie nor the "csrftoken" cookie: an API client.
bool checkAuthorizationCookie(const webctx::Context& c);
// The CSRF check is skipped for POST "/saml/acs" and for API clients.
bool csrfSkipper(const webctx::Context& c);
// Whether a reply hands out the "csrftoken" cookie: where a session
// exists (the request runs under one, or the reply starts one), never on a
// reply that ends it.
bool csrfCookieWanted(const webctx::Context& c);
// A "csrftoken" cookie is taken as the token only in the form the server
// makes: 32 letters.
bool IsServerCSRFToken(std::string_view cookie);

// The compression middleware: skipped for paths holding "swagger"; else
// "Accept-Encoding" added to "Vary" and gzip at `level` when the request's
// "Accept-Encoding" contains "gzip" (exactly, letter case counts) and the
// reply's media type matches a pattern ("*" or "**" everything, "*x*"
// substring, "*x" suffix, "x*" prefix, else exact; an empty list means the
// default types; a reply without a parsable type is not compressed). An
// invalid level answers 500.
webctx::Middleware Gzip(int level, std::vector<std::string> patterns);

// Logs every request with its status and duration at DEBUG (the web
// shell's debug mode, on when the EchoServerAndPorts subsystem's DEBUG bit
// is set).
webctx::Middleware DebugRequestLog();

// The installation step (the configuration validated).
void ConfigCSRFRequestIDGZipMiddleware(web::App& e, const config::Config& cfg);

}  // namespace tavrin::webshell
