/*
 * Routes API calls addressed to one sensor: the request path is split into a sensor uid and a
 * sensor path, and the call is then answered by an intercept, described from an endpoint list, or
 * handed to the sensor manager. Two endpoint lists are read from embedded resources by Load, and
 * the forwarding one supplies the command definition that accompanies a forwarded call. When a
 * sensor's response names a Location, that definition is filed in the session under the location's
 * path, and the follow-up request takes it from there before the list is consulted.
 * BindProxyHandlers creates the proxy, gives it its clock and reset-code map, and registers its
 * methods by name; Load fills the lists separately.
 */
#include "sensorapi/app/proxy.h"

#include <openssl/evp.h>

#include "config/blocks.h"
#include "ctx/ctx.h"
#include "lib/vxjson/describe.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/sql/sql.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "security/audit/builder.h"
#include "security/audit/middleware.h"
#include "security/session/session.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace {

using metadata::MorskApidCommand;
namespace audit = security::audit;

// Session property key of the pending definitions. The lookup and the insertion in
// getContextualCommandMap must use the same key, or a definition filed by one request is not found
// by the next.
constexpr std::string_view kContextualMapKey =
    "httpforwarder_contextual_map_0f837bc5-f73a-4ce5-b4ff-d733bce4fd86";
// Lifetime handed to each session's map of pending definitions. A path whose entry is gone is
// looked up in the endpoint list instead.
constexpr auto kContextualLifetime = std::chrono::seconds(120);
constexpr std::string_view kInvalidSyntax = "Invalid syntax was provided";
constexpr std::string_view kOnlyAuthorized = "Only authorized users can perform this action.";

// One-shot digest used to derive cache tags: any number of Write calls, then a single Sum. The
// context is finalised by Sum and is not started again, so an instance cannot be reused.
class MD5 {
 public:
  MD5() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // The null test must come first, since the context is passed on to OpenSSL. If this throws,
    // md_ is already constructed and still frees the context.
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("starting MD5 digest");
  }
  void Write(std::string_view bytes) { EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()); }
  std::string Sum() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), digest, &n);
    // The result is the raw 16 bytes, not hex. It may contain zero bytes, so the length is passed
    // explicitly and callers must not treat it as a C string.
    return std::string(reinterpret_cast<const char*>(digest), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md_;
};

// The path of a URL text (absolute or relative), without query or fragment.
std::string urlPathOf(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find('/');
    // A URL with a host but no slash has no path text; the empty view becomes "/" at the return,
    // so the result is never empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(rest.empty() ? "/" : rest);
}

// Whether a location text is a URL the proxy can file a definition under.
util::Status checkLocation(std::string_view location) {
  // This must precede the front() call further down, which is undefined on an empty view.
  if (location.empty()) return util::Fail("empty location");
  // Iterating as unsigned char matters: with a signed char, bytes from 0x80 up would be negative
  // and fail the comparison, so UTF-8 text would be refused.
  for (unsigned char ch : location)
    if (ch < 0x21 || ch == 0x7f) return util::Fail("invalid control character or space in URL");
  if (auto scheme = location.find("://"); scheme != std::string_view::npos) {
    std::string_view name = location.substr(0, scheme);
    if (name.empty()) return util::Fail("missing protocol scheme");
    for (char ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
        return util::Fail("first path segment in URL cannot contain colon");
  } else if (location.front() != '/') {
    return util::Fail("not an absolute path or URL");
  }
  return util::Ok();
}

}  // namespace

// ---- endpoint lists -----------------------------------------------------------------

util::Result<EndpointListMetadata> readAllowedList(std::string_view name, bool index) {
  // The digest covers a fresh UUID, the file's bytes and, with index set, the extra entry. Because
  // of the UUID, the tag differs after every load even when the resources are unchanged, so tags
  // handed out earlier stop matching.
  MD5 md;
  md.Write(audit::NewUUID());
  const std::string path = "resources/sensorapi/" + std::string(name);
  auto bytes = util::resources::Get(path);
  if (!bytes) return util::Fail(util::Sprintf("open %s: file does not exist", path));
  auto decoded = metadata::DecodeEndpointList(*bytes);
  if (!decoded) {
    logctl::Errorf("Failed to parse allowed endpoint list file %v: %v", name, decoded.error());
    return util::Fail(decoded.error());
  }
  md.Write(*bytes);
  EndpointListMetadata out;
  // A single unusable URL fails the whole load rather than being skipped, so a list is either
  // complete or not returned at all.
  for (auto& [url, defs] : *decoded) {
    // checkLocation also accepts a bare path such as "/api/version"; the extra test demands the
    // absolute form in list files.
    if (checkLocation(url) && url.find("://") != std::string::npos) {
      const std::string sub = urlPathOf(url);
      for (auto& def : defs) {
        def.ResourceSubPath = sub;
        logctl::Debugf("Loading allowed API entry %v %v from %v", def.Method, sub, name);
        // Entries are appended, so two URLs that differ in host or query but share a path pool
        // their definitions under one key. The log line above reads def.Method and therefore has
        // to stay before this move.
        out.commandMetadata[sub].push_back(std::move(def));
      }
      continue;
    }
    logctl::Errorf("Failed to parse url resource in allowed endpoint list file %v: %v", name, url);
    return util::Fail(util::Sprintf("parse %q: invalid URL", url));
  }
  // The index entry describes the "/api" listing itself. The forwarding list asks for it, the
  // internal one does not.
  if (index) {
    const std::string entryPath = "resources/sensorapi/list_api_operations_metadata.json";
    auto entry = util::resources::Get(entryPath);
    if (!entry) {
      auto text = util::Sprintf("open %s: file does not exist", entryPath);
      logctl::Errorf("%v", text);
      return util::Fail(text);
    }
    MorskApidCommand def;
    if (auto st = vxjson::Decode(*entry, def); !st) {
      auto text = util::Sprintf("Failed to read embedded list_api_operations_metadata.json: %v", st.error());
      logctl::Errorf("%v", text);
      return util::Fail(text);
    }
    md.Write(*entry);
    def.ResourceSubPath = "/api";
    // This assigns instead of appending: whatever the list file filed under "/api" is replaced by
    // this one definition.
    out.commandMetadata["/api"] = {std::move(def)};
  }
  out.cacheControl = md.Sum();
  return out;
}

std::string sensorSpecificCacheControl(std::string_view tag, std::string_view uid) {
  // Without a uid the list's tag is passed through unchanged. With one, tag and uid are hashed
  // together, so two sensors served from the same list get different tags, and a reload changes
  // both.
  if (uid.empty()) return std::string(tag);
  MD5 md;
  md.Write(tag);
  md.Write(uid);
  return md.Sum();
}

std::string taggedContentType(std::string_view schema, std::string_view tag16) {
  // The tag arrives as raw digest bytes and must be hex encoded before it can stand in a header
  // value; 16 bytes become 32 digits. An empty tag is written as "cache=none".
  return util::Sprintf("application/json; schema=%s; version=1; cache=%s", schema,
                       tag16.empty() ? std::string("none") : util::HexEncode(tag16));
}

// Paths are spelled as in the endpoint lists, with "__name__" standing for a variable last
// segment, so a concrete path such as "/api/ssl/ca-bundles/x" is not itself a member. The
// transparent comparator allows lookups by string_view without building a string.
const std::set<std::string, std::less<>>& softSensorEndpoints() {
  static const std::set<std::string, std::less<>> s = {
      "/api/bro/input",           "/api/bro/input/__name__",      "/api/bro/intel",
      "/api/bro/logs",            "/api/bro/packages",            "/api/bro/packages/bundle",
      "/api/bro/packages/__name__", "/api/configuration",         "/api/configuration/exceptions",
      "/api/metrics/current",     "/api/metrics/historic",        "/api/ssh/keys/exporter",
      "/api/ssl/ca-bundles",      "/api/ssl/ca-bundles/__name__", "/api/zorpapcap/gcskey",
      "/api/zorpapcap/rule",      "/api/zorpapcap/schema",        "/api/suricata/ruleset",
      "/api/suricata/status",     "/api/system/status/display",   "/api/system/status/events",
      "/api/system/status/information", "/api/system/status/log", "/api/system/status/services",
      "/api/updates",             "/api/updates/updating",        "/api/upload/kafka/schema",
      "/api/upload/suricata/__name__", "/api/version",            "/api/yara/ruleset",
  };
  return s;
}

// ---- paths --------------------------------------------------------------------------

std::optional<ProxiedPath> matchForwardPath(std::string_view urlPath) {
  // Splits what follows the route prefix at the next slash: "/abc/api/version" gives uid "abc" and
  // sensor path "/api/version". The sensor path keeps its leading slash, which the tables and
  // lists below rely on.
  if (!urlPath.starts_with(kForwardRoutePrefix)) return std::nullopt;
  std::string_view rest = urlPath.substr(kForwardRoutePrefix.size());
  // Requires a segment boundary after the prefix, so a longer route name that merely begins with
  // the same text does not match.
  if (!rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  // Position 0 means an empty uid, and no slash means a uid without a sensor path; neither can be
  // forwarded.
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view sensorPath = rest.substr(slash);
  // A lone "/" after the uid counts as no sensor path.
  if (sensorPath.size() < 2) return std::nullopt;
  return ProxiedPath{std::string(rest.substr(0, slash)), std::string(sensorPath)};
}

bool isCleanSensorPath(std::string_view sensorPath) {
  if (sensorPath.find('\\') != std::string_view::npos) return false;
  // Lower-casing first lets one spelling of each escape cover "%2F" and "%2f" alike. The copy is
  // used for checking; the caller keeps the original path.
  const std::string lower = util::ToLower(sensorPath);
  for (std::string_view encoded : {"%2f", "%5c"})
    if (lower.find(encoded) != std::string::npos) return false;
  // Each segment as a server would read it after decoding.
  size_t at = 0;
  // The bound is inclusive so that the segment after a trailing slash, which is empty, is still
  // visited; at then becomes size + 1 and the loop ends. Empty segments are accepted.
  while (at <= lower.size()) {
    size_t end = lower.find('/', at);
    if (end == std::string::npos) end = lower.size();
    // Decoded in one pass: a "." put in cannot start or end another "%2e".
    std::string seg;
    for (size_t i = at; i < end;) {
      // A match cannot run past the segment's end, because the character there is a slash or the
      // end of the text. "%2e%2e" and ".%2e" both become "..", and "a%2eb" becomes "a.b", which is
      // allowed.
      if (lower.compare(i, 3, "%2e") == 0) {
        seg += '.';
        i += 3;
      } else {
        seg += lower[i++];
      }
    }
    if (seg == "." || seg == "..") return false;
    at = end + 1;
  }
  return true;
}

bool hasSegmentPrefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // With prefix "/zpcap/v1", the paths "/zpcap/v1" and "/zpcap/v1/x" match but "/zpcap/v10" does
  // not. The size comparison comes first so that the index after it is in range.
  return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.ends_with('/');
}

// ---- intercepts ---------------------------------------------------------------------

const std::vector<InterceptRow>& interceptTable() {
  // Rows 1-8 and 10-23 answer sensor files, packages and bundles from the
  // server's own store; row 9 the SSH export key a software sensor cannot
  // keep itself.
  static const std::vector<InterceptRow> rows = {
      {1, "POST", true, "api/bro/input/", false, false, "appendInputFile"},
      {2, "PUT", true, "api/bro/input/", false, false, "uploadInputFile"},
      {3, "DELETE", true, "api/bro/input/", false, false, "deleteInputFile"},
      {4, "PUT", false, "/api/bro/intel", false, false, "uploadIntelFile"},
      {5, "DELETE", false, "/api/bro/intel", false, false, "deleteIntelFile"},
      {6, "PUT", false, "/api/bro/packages", false, false, "updateSensorPackageExceptions"},
      {7, "PUT", false, "/api/bro/packages/bundle", false, true, "putSensorBundle"},
      {8, "DELETE", false, "/api/bro/packages/bundle", false, true, "deleteSensorBundle"},
      {9, "", false, "/api/ssh/keys/exporter", true, false, "handleSSHKeysEndpoint"},
      {10, "PUT", false, "/api/upload/kafka/schema", false, false, "uploadKafkaSchema"},
      {11, "DELETE", false, "/api/upload/kafka/schema", false, false, "deleteKafkaSchema"},
      {12, "PUT", false, "/api/zorpapcap/rule", false, false, "uploadZpcapRule"},
      {13, "DELETE", false, "/api/zorpapcap/rule", false, false, "deleteZpcapRule"},
      {14, "PUT", false, "/api/zorpapcap/gcskey", false, false, "uploadGCSKey"},
      {15, "DELETE", false, "/api/zorpapcap/gcskey", false, false, "deleteGCSKey"},
      {16, "PUT", true, "api/ssl/ca-bundles/", false, false, "uploadCABundle"},
      {17, "DELETE", true, "api/ssl/ca-bundles/", false, false, "deleteCABundle"},
      {18, "PUT", false, "/api/suricata/ruleset", false, false, "uploadSuricataRuleset"},
      {19, "DELETE", false, "/api/suricata/ruleset", false, false, "deleteSuricataRuleset"},
      {20, "POST", false, "/api/yara/ruleset", false, false, "uploadYaraRuleset"},
      {21, "DELETE", false, "/api/yara/ruleset", false, false, "deleteYaraRuleset"},
      {22, "PUT", true, "api/upload/suricata", false, false, "uploadSuricataResource"},
      {23, "DELETE", true, "api/upload/suricata", false, false, "deleteSuricataResource"},
  };
  return rows;
}

const InterceptRow* matchIntercept(std::string_view method, std::string_view sensorPath, bool softSensor,
                                   bool signedBundle) {
  // A bundle call that rows 7 and 8 leave goes to the sensor.
  const bool bundle = sensorPath == "/api/bro/packages/bundle";
  // The first fitting row wins, so row order matters. A null result tells the caller to go on with
  // its own checks and forwarding.
  for (const auto& row : interceptTable()) {
    if (bundle && row.order > 8) break;
    // An empty method in a row stands for any method except OPTIONS. OPTIONS on
    // "/api/ssh/keys/exporter" therefore passes row 9 and is answered from the endpoint list like
    // other descriptions.
    if (row.method.empty() ? method == "OPTIONS" : method != row.method) continue;
    // A contains row matches its text anywhere in the path: "/api/bro/input/conn.dat" fits row 1
    // for POST, while "/api/bro/input" lacks the final slash and does not. Other rows need the
    // exact path.
    if (row.contains ? sensorPath.find(row.path) == std::string_view::npos : sensorPath != row.path) continue;
    if (row.softOnly && !softSensor) continue;
    // With signed set, a PUT or DELETE of the bundle is not intercepted and can reach the sensor.
    if (row.unsignedOnly && signedBundle) continue;
    return &row;
  }
  return nullptr;
}

std::optional<MorskApidCommand> findCommandDefinition(const EndpointListMetadata& list, std::string_view method,
                                                      std::string_view sensorPath) {
  // An exact path wins over the "__name__" pattern. Once it is found, a missing method gives no
  // definition, and the pattern is not tried.
  auto it = list.commandMetadata.find(sensorPath);
  if (it == list.commandMetadata.end()) {
    const size_t slash = sensorPath.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    // The last segment is swapped for the placeholder, so "/api/bro/input/conn.dat" is looked up
    // as "/api/bro/input/__name__". A path with a single segment has no parent to try and was
    // turned away above.
    it = list.commandMetadata.find(std::string(sensorPath.substr(0, slash)) + "/__name__");
    if (it == list.commandMetadata.end()) return std::nullopt;
  }
  for (const auto& def : it->second)
    if (def.Method == method) return def;
  return std::nullopt;
}

// ---- the proxy ----------------------------------------------------------------------

SensorAPI::Impl::Proxy::Proxy(Impl& impl) : impl(impl) {}

// Both lists are read before either member is assigned, so a failure leaves the lists held so far
// untouched.
util::Status SensorAPI::Impl::Proxy::Load() {
  auto fwd = readAllowedList("allowed_endpoints.json", true);
  if (!fwd) return util::Fail(fwd.error());
  auto own = readAllowedList("tavrin_endpoints.json", false);
  if (!own) return util::Fail(own.error());
  forwarding = std::move(*fwd);
  internal = std::move(*own);
  return util::Ok();
}

void SensorAPI::Impl::BindProxyHandlers() {
  proxy = std::make_shared<Proxy>(*this);
  // The clock has to be replaced before the options below copy it; otherwise the reset-code map
  // would run on the default clock while the rest of the proxy uses the injected one.
  if (auto& clock = api.services_.ProxyClock) proxy->clock = clock;
  vxsync::TimedMapOptions opts;
  opts.now = proxy->clock;
  auto codes = vxsync::NewTimedMapWithUnlimitedLifetime<std::string, std::string>(std::chrono::minutes(5), false,
                                                                                   "ssh_key_reset_codes", opts);
  if (!codes) throw std::runtime_error(codes.error().Message());
  proxy->resetCodes = std::move(*codes);

  auto bind = [this](std::string name, util::Status (Proxy::*f)(webctx::Context&)) {
    // Each handler holds its own shared pointer, which keeps the proxy alive as long as a handler
    // exists. The proxy in turn refers back to its Impl by reference, so the Impl must outlive it.
    handlers[std::move(name)] = [p = proxy, f](webctx::Context& c) { return ((*p).*f)(c); };
  };
  bind("httpForward", &Proxy::httpForward);
  bind("httpHandleInternalOptions", &Proxy::httpHandleInternalOptions);
  bind("HTTPHandleInternalOptions", &Proxy::httpHandleInternalOptions);
  bind("httpHandleInternalAPIList", &Proxy::httpHandleInternalAPIList);
  bind("checkSensorSyncStatusForAPI", &Proxy::checkSensorSyncStatusForAPI);
  bind("applyChanges", &Proxy::applyChanges);
  bind("applyChangeStatus", &Proxy::applyChangeStatus);
  bind("getSensorDesiredConfigQueue", &Proxy::getSensorDesiredConfigQueue);
  bind("getSensorMetadata", &Proxy::getSensorMetadata);
  // The proxy owns its intercepts: they reach it without owning it.
  proxy->intercepts["handleSSHKeysEndpoint"] = [p = proxy.get()](webctx::Context& c, domain::SensorCatalogItem& s) {
    return p->handleSSHKeysEndpoint(c, s);
  };
}

std::shared_ptr<SensorAPI::Impl::Proxy::ContextualMap> SensorAPI::Impl::Proxy::getContextualCommandMap(
    webctx::Context& c) {
  auto& cc = customContext(c);
  using Ptr = std::shared_ptr<ContextualMap>;
  // The any_cast needs exactly the shared pointer type stored below. If the stored type changes in
  // one place alone, the cast yields null and the held map is ignored.
  if (auto held = cc.GetSessionProperty(kContextualMapKey))
    if (const Ptr* p = std::any_cast<Ptr>(&*held)) return *p;
  vxsync::TimedMapOptions opts;
  opts.now = clock;
  auto made = vxsync::NewTimedMapWithUnlimitedLifetime<std::string, std::optional<MorskApidCommand>>(
      kContextualLifetime, false, util::Sprintf("httpforwarder_contextual_map_userid:%v", cc.UserID()), opts);
  if (!made) throw std::runtime_error(made.error().Message());
  Ptr fresh(std::move(*made));
  // Another request of the same session may have added a map since the lookup above, so the
  // returned value is used in preference to the fresh one.
  std::any kept = cc.GetOrAddSessionProperty(std::string(kContextualMapKey), fresh);
  if (const Ptr* p = std::any_cast<Ptr>(&kept)) return *p;
  return fresh;  // no session: a map for this request only
}

void SensorAPI::Impl::Proxy::storeContextualCommandDefinition(webctx::Context& c, std::string_view location,
                                                              std::optional<MorskApidCommand> def) {
  if (auto st = checkLocation(location); !st)
    panicOnError(st.error(), 500, "Invalid URL '%v' can not be added to pending context: %v", location, st.error());
  // The query and fragment are dropped because acquireContextualCommandDefinition looks up by the
  // request's path alone.
  const std::string path = urlPathOf(location);
  logctl::Debugf("Storing contextual command metadata for path:m %v", path);
  // An empty definition is stored too. It records that the originating call had none, so the
  // follow-up does not fall back to the endpoint list.
  getContextualCommandMap(c)->Store(path, std::move(def));
}

std::optional<std::optional<MorskApidCommand>> SensorAPI::Impl::Proxy::acquireContextualCommandDefinition(
    webctx::Context& c) {
  // The key is the full request path, route prefix and uid included, not the sensor path. A filed
  // Location is found again if its path has that same form.
  const std::string path(c.Path());
  auto map = getContextualCommandMap(c);
  auto found = map->Load(path);
  // The two optionals differ in meaning: an empty outer one says nothing was filed for this path,
  // an empty inner one says a call without a definition was filed.
  if (!found) return std::nullopt;
  // An entry serves one request. If that response carries a Location again, httpForward files the
  // definition anew, which lets a chain of follow-ups keep it.
  map->Delete(path);
  logctl::Debugf("acquired metadata from previous request for path: %v", path);
  return found;
}

util::Status SensorAPI::Impl::Proxy::httpForward(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *impl.api.services_.DB;
  const std::string method(c.Method());
  // 1. Changes are audited as sensor-instance updates.
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SensorInstanceUpdate);
  logctl::Debugf("Running sensor instance call. method=%v path=%v", method, c.Path());
  logctl::Debugf("+++ urlPath: %s", c.Path());

  // 3.-4. The uid and the sensor path; a path that could leave the sensor
  // path's own segments is refused like one without a sensor path.
  auto parts = matchForwardPath(c.Path());
  if (!parts || !isCleanSensorPath(parts->sensorPath)) return httputil::BadRequest(c, kInvalidSyntax);
  std::string uid = parts->uid;
  // This is a reference into parts, which must stay alive and unmodified until the end of the
  // method.
  const std::string& sensorPath = parts->sensorPath;
  logctl::Debugf("+++ uid: %s", uid);
  logctl::Debugf("+++ sensorPath: %s", sensorPath);
  // In this mode the uid in the path is replaced by the fixed identity, though the path must still
  // contain one to have matched.
  if (impl.api.services_.SingleSensorMode) uid = std::string(configuration::SingleSensorIdentity);

  // 5. The sensor's record.
  auto sensor = db.GetSensorByUID(uid);
  if (!sensor) {
    if (sensor.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Sensor not Found");
    logctl::Errorf("GetSensorByUID failed for uid=%v: %v", uid, sensor.error());
    return replyInternal(c);
  }
  // 6. Who changes it, for the intercepts that store their changes.
  const bool readOnly = method == "GET" || method == "OPTIONS";
  if (!readOnly) sensor->UpdatedBy = cc.Username();

  // 7. The calls the server answers itself.
  const bool soft = sensor->TetheredAPIVersion == "2";
  if (const InterceptRow* row = matchIntercept(method, sensorPath, soft, queryParamAsBool(c, "signed", false))) {
    auto it = intercepts.find(row->handler);
    // A row without a registered handler answers 501 rather than falling through, so a call meant
    // for the server's own store is not sent to the sensor.
    if (it == intercepts.end()) {
      logctl::Warnf("The server does not answer %v %v of sensor %v yet (%v)", method, sensorPath, uid, row->handler);
      return httputil::HTTPMessage(c, 501, util::StatusText(501));
    }
    return it->second(c, *sensor);
  }

  // 8.-10. The matched action decides; the tenant check comes first.
  const std::string action = matchedAction(c);
  const bool edit = action == "edit_sensors_shared" || action == "edit_sensors";
  bool allowed = false;
  // list_files permits GET below "/zpcap/v1" and nothing else; the other reads need list_sensors
  // or an edit action. Methods other than GET and OPTIONS need an edit action.
  if (method == "GET")
    allowed = edit || action == "list_sensors" || (action == "list_files" && hasSegmentPrefix(sensorPath, "/zpcap/v1"));
  else if (method == "OPTIONS")
    allowed = edit || action == "list_sensors";
  else
    allowed = edit;
  auto verdict = tenant_check::checkSensorTenantID(cc, db, action == "edit_sensors_shared", uid, readOnly);
  // A tenant failure is reported before the action's own refusal, so a caller failing both sees
  // the tenant check's error and not the 403.
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  if (!allowed) return httputil::Forbidden(c, kOnlyAuthorized);

  // 11. Descriptions are the server's own.
  if (method == "OPTIONS")
    return handleEndpointOptions(c, uid, sensor->TetheredAPIVersion, sensorPath, forwarding, true);
  if (method == "GET" && sensorPath == "/api")
    return handleEndpointList(c, uid, sensor->TetheredAPIVersion, forwarding, true);

  // 12. Forward.
  logctl::Debugf("Sending API call to sensor %v: %v %v", uid, method, sensorPath);
  std::optional<MorskApidCommand> def;
  // A definition filed by an earlier response takes precedence, even when it is empty. The list
  // would look the location up by this request's method and path, which may have no entry or a
  // different one.
  if (auto held = acquireContextualCommandDefinition(c))
    def = std::move(*held);
  else
    def = findCommandDefinition(forwarding, method, sensorPath);
  if (def && !def->ServerUsageNotice.empty()) c.ResponseHeaders().Add("X-Info-Messagee", def->ServerUsageNotice);

  auto* manager = impl.api.services_.Manager;
  // This check comes before the hooks are registered, as they call the manager through a captured
  // raw pointer.
  if (!manager) return httputil::HTTPMessage(c, 502, "Not connected to upstream sensor");
  // The hooks run on this request's thread before its status line, while
  // `cc` is alive.
  if (method == "POST" && sensorPath == "/api/zorpapcap/storageconfigure") {
    // The message with true goes out before the call is forwarded, and the hook sends its
    // counterpart just before the response header. The uid is captured by value.
    manager->SendConfigurationInProgressMessage(uid, true);
    c.BeforeWriteHeader([manager, uid] { manager->SendConfigurationInProgressMessage(uid, false); });
  }
  if (!readOnly)
    c.BeforeWriteHeader([manager, uid, &cc] { manager->BeginRefreshSensorMetrics(&cc, uid, true); });
  // The follow-up definition is filed before the client can see the
  // location, so a client that follows it at once finds it.
  c.BeforeWriteHeader([this, &c, def] {
    // The definition is captured as a copy, so filing it leaves the one passed to HandleForward
    // intact. Responses without a Location file nothing.
    const std::string location(c.ResponseHeaders().Get("Location").value_or(""));
    if (!location.empty()) storeContextualCommandDefinition(c, location, def);
  });
  // Access follows from the matched action, not from the method: a GET made under an edit action
  // is still forwarded as "rw".
  const std::string_view access = edit ? "rw" : (action == "list_sensors" || action == "list_files") ? "read" : "";
  // The definition is passed as a pointer to this method's local, or null if there is none, so it
  // is valid during this call and must not be kept afterwards.
  return manager->HandleForward(uid, sensorPath, c, cc, access, def ? &*def : nullptr);
}

namespace {

// The sensor's own API answers through the proxy: its bodies are the
// sensor's, of any form.
const bool kProxyBodies = Bodies().Add({
     {"httpForward", vxjson::SchemaOf<vxjson::JSONValue>, {{200, vxjson::SchemaOf<vxjson::JSONValue>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
