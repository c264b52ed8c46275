/*
 * Supplies the limits that web servers start with, and the small handlers and middleware installed
 * beside the main routes. One table of upload routes drives both the streaming choice in the
 * server options and the exemption in the body-size middleware, so the two can't disagree about a
 * request. The ping handler holds an accessor and no manager, and reads the process-wide settings
 * afresh at each request.
 */
#include "cmd/vantrel-tavrind/listeners.h"

#include <signal.h>

#include "lib/globals/process.h"
#include "lib/logctl/logger.h"
#include "lib/messaging/message.h"
#include "lib/util/gofmt.h"
#include "lib/vxdebug/dump.h"
#include "serversettings/serversettings.h"
#include "web/middleware.h"

namespace tavrin::cmd::vantrel_tavrind {

using namespace std::chrono_literals;

web::ServerOptions ServerTimeLimits() {
  web::ServerOptions o;
  // What a front-facing server owes its other clients: a head within 30 s,
  // a body or reply that stalls for 60 s is cut off, and so is a body that
  // arrives below 1 KiB/s (its reads may wait 30 s, and one second more for
  // each KiB that came); the whole-request cap stays long for large image
  // uploads that keep moving.
  o.read_header_timeout = 30s;
  o.inactivity_timeout = 60s;
  o.body_grace = 30s;
  // One second per KiB on top of the grace: a 10 KiB body may keep its reads waiting 30 + 10 = 40
  // s in all.
  o.min_body_rate = 1024;
  o.read_timeout = 7200s;
  o.write_timeout = 3600s;
  o.idle_timeout = 300s;
  return o;
}

web::ServerOptions WebServerOptions(int64_t body_limit, std::string spool_dir) {
  web::ServerOptions o = ServerTimeLimits();
  o.body_memory = 1 << 20;
  o.spool_dir = std::move(spool_dir);
  // A negative limit becomes 0 before the cast; cast directly, -1 would turn into the largest
  // uint64_t.
  o.body_limit = body_limit > 0 ? static_cast<uint64_t>(body_limit) : 0;
  o.stream_body = [](const webctx::Context& c) { return uploadSkipper(c); };
  return o;
}

// Stores only the pointer, so the pool stays the caller's and must live as long as the server uses
// it.
void BoundTLSHandshakes(web::ServerOptions& o, const config::TLSHandshakesConfig& h, vxsync::IoPool* handshake_io) {
  o.handshake_io = handshake_io;
  // Negative settings are raised to 0 here, since size_t would turn them into huge bounds.
  o.max_handshakes = static_cast<size_t>(std::max<int64_t>(h.PerListener, 0));
  o.max_peer_handshakes = static_cast<size_t>(std::max<int64_t>(h.PerAddress, 0));
}

const std::map<std::string, std::vector<std::string>, std::less<>>& uploadPaths() {
  // Built once, at the first call, and kept until exit. The reference therefore stays valid, and
  // uploadSkipper may compare iterators from two separate calls.
  static const std::map<std::string, std::vector<std::string>, std::less<>> paths = {
      {"/tavrin/v1/sensor-update/image", {"PUT"}},
      {"/tavrin/v1/sensor-update/images", {"PUT"}},
  };
  return paths;
}

// Matches path and method exactly: a trailing slash or a POST is not exempt.
bool uploadSkipper(const webctx::Context& c) {
  auto it = uploadPaths().find(c.Path());
  if (it == uploadPaths().end()) return false;
  for (const auto& m : it->second)
    if (m == c.Method()) return true;
  return false;
}

webctx::Middleware BodySizeLimit(int64_t limit) {
  return web::BodyLimit(util::Sprintf("%dB", limit), [](webctx::Context& c) { return uploadSkipper(c); });
}

// Decides in order: settings, manager, lost connection, the sensor's reply, then everything else.
// A failed check is still written as a reply.
webctx::Handler getPing(ConfigManagerAccessor manager) {
  return [manager = std::move(manager)](webctx::Context& c) -> util::Status {
    auto settings = serversettings::Get();
    if (!globals::SingleSensorMode() || settings->ClientHasTavrinEnabled.Value()) return c.String(200, "OK");
    // Two things can be empty, the accessor itself and the function it returns; both end in the
    // 500 below.
    const APIVersionFunc api_version = manager ? manager() : APIVersionFunc();
    if (!api_version) {
      logctl::Errorf("getPing: %v", "no configuration manager");
      return c.String(500, "no configuration manager");
    }
    auto res = api_version();
    if (res.error && res.error->Is(messaging::ErrNotConnected)) {
      const std::string text = "not connected to the management service, the service may be down";
      logctl::Warnf("getPing: communication error: %v", text);
      return c.String(503, text);
    }
    if (!res.error && res.response) {
      // Only 200 counts as healthy; another status is passed on, so a 502 from the sensor gives a
      // 502 here.
      if (res.response->StatusCode == 200) return c.String(200, "OK");
      logctl::Errorf("getPing: %v response: %v", "error response form APID", httpforwarder::String(&*res.response));
      return c.String(res.response->StatusCode, "error response form APID");
    }
    // Reached with an error other than a lost connection, or with neither error nor response, for
    // which these starting values stand. A time-out gives 408 even if a response came with it;
    // another error takes the response's status, such as 504, or 500 without one.
    int status = 408;
    std::string text = "nil response from APID";
    if (res.error) {
      if (res.error->Is(messaging::ErrTimeoutExceeded)) {
        status = 408;
      } else if (res.response) {
        status = res.response->StatusCode;
      } else {
        status = 500;
      }
      text = util::Sprintf("error communicating with APID: %v", res.error->Message());
    }
    logctl::Errorf("getPing: %v", text);
    return c.String(status, text);
  };
}

util::Status OptionsNoContent(webctx::Context& c) { return c.NoContent(204); }

util::Status NotImplementedForUnix(webctx::Context& c) {
  logctl::Infof("unix socket request %s %s of %s: not implemented for unix", c.Method(), c.Path(), c.RemoteAddr());
  return c.JSON(401, R"({"message":"Not implemented for unix"})");
}

util::Result<web::Listener> ServeUnixPeers(web::Server& server, vxnet::UnixListener& listener) {
  return server.ServeListener(listener.Release(), nullptr, vxnet::UnixSocketToUnixUserRemoteAddr);
}

void AddProfilingRoutes(web::App& app) {
  app.GET("/debug/pprof/", [](webctx::Context& c) {
    return c.String(
        200, "/debug/pprof/goroutine: threads and backtrace\n/debug/pprof/heap: the same with heap statistics\n");
  });
  // The signal number is just an argument that selects the kind of dump.
  app.GET("/debug/pprof/goroutine", [](webctx::Context& c) { return c.String(200, vxdebug::DebugDump(SIGUSR1)); });
  app.GET("/debug/pprof/heap", [](webctx::Context& c) { return c.String(200, vxdebug::DebugDump(SIGUSR2)); });
}

}  // namespace tavrin::cmd::vantrel_tavrind
