// The listeners of the server and the routes start-up installs itself: the
// web shell's time limits, GET "/ping", OPTIONS "/*" of development mode,
// the body-size limit with its upload exemptions, the unix-socket refusal
// and the loopback profiling endpoints.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/blocks.h"
#include "lib/httpforwarder/forwarder.h"
#include "lib/vxnet/vxnet.h"
#include "lib/webctx/webctx.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::cmd::vantrel_tavrind {

// Time limits of every web server the process starts.
web::ServerOptions ServerTimeLimits();
// The main web server's options: the time limits, request bodies read
// before the handler (spilled to files in spool_dir past 1 MiB) and bounded
// by the body-size limit, the upload routes streamed.
web::ServerOptions WebServerOptions(int64_t body_limit, std::string spool_dir);
// The bound on the TLS handshakes in progress per listener and per peer
// address ("tls-handshakes"), for the web and sensor-link servers, whose
// handshakes run on `handshake_io` (each server a pool of its own of
// "thread-pools.tls-handshakes" threads, kTLSHandshakeThreads unless set:
// under a flood from many addresses one thread's handshakes fell behind
// the flood, and a sensor's connection waited behind it).
constexpr size_t kTLSHandshakeThreads = 2;
void BoundTLSHandshakes(web::ServerOptions& o, const config::TLSHandshakesConfig& h, vxsync::IoPool* handshake_io);

// Routes exempt from the body-size limit: path to methods.
const std::map<std::string, std::vector<std::string>, std::less<>>& uploadPaths();
bool uploadSkipper(const webctx::Context& c);
// The body-size limit of `limit` bytes, uploads exempt.
webctx::Middleware BodySizeLimit(int64_t limit);

// Asks the one local sensor for its API version (through the configuration
// manager); absent while the process has no configuration manager.
using APIVersionFunc = std::function<httpforwarder::ForwardResult()>;

// The process-wide configuration manager's question, read at each request:
// empty while there is no manager.
using ConfigManagerAccessor = std::function<APIVersionFunc()>;

// GET "/ping": "OK" unless in single-sensor mode with "tavrin.enable" off,
// where the reply reflects whether the local sensor answers.
webctx::Handler getPing(ConfigManagerAccessor manager);

// OPTIONS "/*" of development mode: 204, no body.
util::Status OptionsNoContent(webctx::Context& c);

// The unix-socket listener's whole handler: 401 {"message": "Not
// implemented for unix"} for every request, each logged with its caller.
util::Status NotImplementedForUnix(webctx::Context& c);

// Serves a unix listener on the server with each connection's remote
// address its peer's credentials, "user://pid_N/uid_N/gid_N" (both unix
// listeners: the callers' addresses in logs and audit records).
util::Result<web::Listener> ServeUnixPeers(web::Server& server, vxnet::UnixListener& listener);

// The loopback profiling server's routes: the thread and heap dumps of the
// debug handler.
void AddProfilingRoutes(web::App& app);

}  // namespace tavrin::cmd::vantrel_tavrind
