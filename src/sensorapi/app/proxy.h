// The sensor proxy and what it shares with the rest of the REST API: the
// two endpoint lists read from the embedded resources with their cache
// tags, the set of sensor API paths every software sensor answers, the
// intercept table of the calls the server answers itself, the command
// definition of a forwarded call, and the short-lived per-session store of
// the definitions of earlier calls whose replies named a follow-up
// location.
//
// The lists and the table are built once before serving and only read
// afterwards; the per-session maps and the pending SSH-key reset codes are
// safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/metadata/apirecords.h"
#include "lib/util/error.h"
#include "lib/vxsync/timedmap.h"
#include "lib/webctx/webctx.h"
#include "sensorapi/app/impl.h"

namespace tavrin::domain {
struct SensorCatalogItem;
}

namespace tavrin::sensorapi::app {

// "/tavrin/v1/sensor/instance": where a sensor's own API appears on the
// server.
inline constexpr std::string_view kForwardRoutePrefix = "/tavrin/v1/sensor/instance";

// One endpoint list: the command definitions filed under each path (in
// file order), and the list's 16-byte cache tag.
struct EndpointListMetadata {
  std::map<std::string, std::vector<metadata::MorskApidCommand>, std::less<>> commandMetadata;
  std::string cacheControl;  // 16 raw bytes
};

// Reads "resources/sensorapi/<name>": every key's URL path gets the key's
// definitions; with `index` the index definition is filed alone under
// "/api". The tag is MD5 over a fresh random UUID, the list's bytes and the
// index entry's bytes, so it changes at every start. A resource that is
// missing or does not decode is an error (logged as start-up needs it).
util::Result<EndpointListMetadata> readAllowedList(std::string_view name, bool index);

// The tag of one sensor's view of a list: the list's tag for an empty uid,
// else MD5 of the tag's bytes followed by the uid.
std::string sensorSpecificCacheControl(std::string_view tag, std::string_view uid);

// The sensor API paths every software sensor answers.
const std::set<std::string, std::less<>>& softSensorEndpoints();

// The sensor path of a proxied request: prefix, "/", one segment of uid,
// then a "/" and at least one more character. None for any other path.
struct ProxiedPath {
  std::string uid;
  std::string sensorPath;
};
std::optional<ProxiedPath> matchForwardPath(std::string_view urlPath);

// Whether a sensor path is safe to hand on: no "." or ".." segment (also
// percent-encoded), no encoded "/" or "\", no raw "\". Prefix tests on the
// path ("/zpcap/v1") then compare whole segments.
bool isCleanSensorPath(std::string_view sensorPath);
// Whether the path is `prefix` or lies below it, by whole segments.
bool hasSegmentPrefix(std::string_view path, std::string_view prefix);

// One row of the intercept table: the calls the server answers itself
// rather than forwarding. Rows are tried in order on the method and the
// sensor path; the first match takes the request.
struct InterceptRow {
  int order = 0;
  std::string_view method;  // exact; "" matches every method but OPTIONS
  bool contains = false;    // substring anywhere in the path, else equality
  std::string_view path;
  bool softOnly = false;      // only for software sensors
  bool unsignedOnly = false;  // only when the query's "signed" is not true
  std::string_view handler;   // the slot's name
};
const std::vector<InterceptRow>& interceptTable();
// The first matching row, or none.
const InterceptRow* matchIntercept(std::string_view method, std::string_view sensorPath, bool softSensor,
                                   bool signedBundle);

// The forwarding list's definition of a call: the path's own definitions,
// else for a path with a "/" past its first character those of its parent
// followed by "/__name__"; the first whose method equals `method`.
std::optional<metadata::MorskApidCommand> findCommandDefinition(const EndpointListMetadata& list,
                                                                std::string_view method,
                                                                std::string_view sensorPath);

// A proxied call that the server answers itself, given the sensor's record.
using InterceptHandler = std::function<util::Status(webctx::Context&, domain::SensorCatalogItem&)>;

struct SensorAPI::Impl::Proxy {
  explicit Proxy(Impl& impl);

  Impl& impl;
  EndpointListMetadata forwarding;  // the sensor API through the proxy
  EndpointListMetadata internal;    // the server's own described endpoints
  std::map<std::string, InterceptHandler, std::less<>> intercepts;
  std::function<vxsync::MapTime()> clock;  // the contextual maps' and reset codes' time

  // Reads both lists; once, before serving.
  util::Status Load();

  // ---- the proxy (proxy.cpp)
  util::Status httpForward(webctx::Context& c);
  // The session's map of contextual definitions, made on first use.
  using ContextualMap = vxsync::TimedMap<std::string, std::optional<metadata::MorskApidCommand>>;
  std::shared_ptr<ContextualMap> getContextualCommandMap(webctx::Context& c);
  // Files the definition under the location's path (raises 500 for a
  // location that is no URL).
  void storeContextualCommandDefinition(webctx::Context& c, std::string_view location,
                                        std::optional<metadata::MorskApidCommand> def);
  // Takes out the definition filed under the request's own path; none when
  // absent or expired (the outer optional), or the stored value.
  std::optional<std::optional<metadata::MorskApidCommand>> acquireContextualCommandDefinition(webctx::Context& c);

  // ---- endpoint descriptions (endpoints.cpp)
  util::Status handleEndpointList(webctx::Context& c, const std::string& uid, std::string_view version,
                                  const EndpointListMetadata& list, bool proxyLinks);
  util::Status handleEndpointOptions(webctx::Context& c, const std::string& uid, std::string_view version,
                                     std::string_view path, const EndpointListMetadata& list, bool proxyLinks);
  util::Status httpHandleInternalOptions(webctx::Context& c);
  util::Status httpHandleInternalAPIList(webctx::Context& c);

  // ---- the SSH export key of software sensors (commands.cpp)
  util::Status handleSSHKeysEndpoint(webctx::Context& c, domain::SensorCatalogItem& sensor);
  // True when the reset may go on; otherwise the reply written is in
  // `reply`.
  bool confirmSSHKeyReset(webctx::Context& c, const domain::SensorCatalogItem& sensor, util::Status& reply);
  // Pending reset codes by session and sensor, each for 5 minutes.
  std::unique_ptr<vxsync::TimedMap<std::string, std::string>> resetCodes;

  // ---- sync status and apply changes (syncstatus.cpp)
  util::Status checkSensorSyncStatusForAPI(webctx::Context& c);
  util::Status applyChanges(webctx::Context& c);
  util::Status applyChangeStatus(webctx::Context& c);
  util::Status getSensorDesiredConfigQueue(webctx::Context& c);
  util::Status getSensorMetadata(webctx::Context& c);
  // The sensor's sync-status URL through the proxy.
  std::string syncStatusURL(webctx::Context& c, const std::string& uid) const;
};

// The content type of a JSON reply of the schema kind, tagged or with
// "cache=none" for an empty tag.
std::string taggedContentType(std::string_view schema, std::string_view tag16);

}  // namespace tavrin::sensorapi::app
