// Endpoint descriptions: the index of an endpoint list ("schema=index") and
// the definitions of one path ("schema=meta"), for one sensor through the
// proxy or for the server's own described endpoints.
#include <shared_mutex>

#include "ctx/ctx.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/configuration/connprops.h"

namespace tavrin::sensorapi::app {

namespace {

using metadata::MorskApidCommand;

bool allHidden(const std::vector<MorskApidCommand>& defs) {
  for (const auto& d : defs)
    if (!d.IsHiddenAPI) return false;
  return true;
}

// One entry of an endpoint list: where the endpoint's description is.
struct endpointLink {
  std::string Href;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("href", &endpointLink::Href)); }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"href", "The endpoint's address", "https://tavrin.example.org/tavrin/v1/sensor/instance/3f2a/api/metrics"}});
  }
};

bool hasGet(const std::vector<MorskApidCommand>& defs) {
  for (const auto& d : defs)
    if (d.Method == "GET") return true;
  return false;
}

}  // namespace

util::Status SensorAPI::Impl::Proxy::handleEndpointList(webctx::Context& c, const std::string& uid,
                                                        std::string_view version, const EndpointListMetadata& list,
                                                        bool proxyLinks) {
  auto& cc = customContext(c);
  const httpforwarder::URLRewrite::Params params = {{":uid", uid}};
  const bool soft = version == "2";
  // The reported paths are copied under the shared lock, which is released
  // before the reply is written: a slow client must not hold up the
  // sensor's polling, which takes the lock exclusively.
  std::optional<vxjson::BoolMap> reported;
  if (soft)
    if (auto props = impl.connectionOf(uid)) {
      std::shared_lock lock(props->Lock);
      reported = props->APIPaths;
    }
  const auto& always = softSensorEndpoints();
  const auto& rewrite = proxyLinks ? impl.urlRewrite : impl.urlRewriteLocal;
  std::optional<std::vector<endpointLink>> links;  // none listed: null
  for (const auto& [path, defs] : list.commandMetadata) {
    if (soft && !always.contains(path)) {
      if (!reported || !hasGet(defs) || !reported->Contains(path)) continue;
    }
    if (allHidden(defs)) continue;
    if (!links) links.emplace();
    links->push_back({rewrite.Rewrite(&c, path, params)});
  }
  cc.SetContentType(taggedContentType("index", sensorSpecificCacheControl(list.cacheControl, uid)));
  cc.SetPrettyPrintJSON(true);
  auto value = vxjson::ToJSON(links);
  if (!value) return ctx::ReplyEncodeFailure(c, value.error());
  return cc.JSON(200, *value);
}

util::Status SensorAPI::Impl::Proxy::handleEndpointOptions(webctx::Context& c, const std::string& uid,
                                                           std::string_view version, std::string_view path,
                                                           const EndpointListMetadata& list, bool proxyLinks) {
  auto& cc = customContext(c);
  logctl::Debugf("Responding to OPTIONS query for %v on %v", path, uid);
  std::optional<std::vector<MorskApidCommand>> defs;
  if (auto it = list.commandMetadata.find(path); it != list.commandMetadata.end()) defs = it->second;
  // Two paths are described by the connected sensor itself; copied under
  // the shared lock and written after it is released.
  if (path == "/api/metrics/historic" || path == "/api/zorpapcap/storageconfigure")
    if (auto props = impl.connectionOf(uid)) {
      std::shared_lock lock(props->Lock);
      const auto& own = path == "/api/metrics/historic" ? props->OptionsMetrics : props->ZpcapConfigOptions;
      if (own) defs = *own;
    }
  if (!defs) return httputil::NotFound(c, "Not found");

  const httpforwarder::URLRewrite::Params params = {{":uid", uid}};
  const bool limited = version == "2" && !softSensorEndpoints().contains(path);
  const auto& rewrite = proxyLinks ? impl.urlRewrite : impl.urlRewriteLocal;
  std::vector<MorskApidCommand> kept;
  for (const auto& def : *defs) {
    if (def.IsHiddenAPI) continue;
    if (limited && def.Method != "GET") continue;
    MorskApidCommand copy = def;
    copy.ServerUsageNotice.clear();
    for (auto& r : copy.Responses) r.ServerUsageNotice.clear();
    copy.Resource = rewrite.Rewrite(&c, copy.Resource, params);
    kept.push_back(std::move(copy));
  }
  auto value = vxjson::ToJSON(kept);
  if (!value) {
    logctl::Errorf("Bad local md marshal failed: %v", value.error());
    return replyInternal(c);
  }
  cc.SetContentType(taggedContentType("meta", sensorSpecificCacheControl(list.cacheControl, uid)));
  cc.SetPrettyPrintJSON(true);
  return cc.JSON(200, *value);
}

util::Status SensorAPI::Impl::Proxy::httpHandleInternalOptions(webctx::Context& c) {
  std::string path(c.Path());
  if (path.size() >= 11 && path.ends_with("/api/logout")) {
    logctl::Debugf("Overriding the path of %v to tavrin/v1/logout", path);
    path = "/tavrin/v1/logout";
  }
  return handleEndpointOptions(c, "", "1", path, internal, false);
}

util::Status SensorAPI::Impl::Proxy::httpHandleInternalAPIList(webctx::Context& c) {
  return handleEndpointList(c, "", "1", internal, false);
}

namespace {

using vxjson::SchemaOf;
// What these handlers answer, for the API document.
const bool kEndpointsBodies = Bodies().Add({
     {"httpHandleInternalAPIList", nullptr, {{200, SchemaOf<std::optional<std::vector<endpointLink>>>}}},
     {"httpHandleInternalOptions", nullptr, {{200, SchemaOf<std::vector<MorskApidCommand>>}}},
     {"HTTPHandleInternalOptions", nullptr, {{200, SchemaOf<std::vector<MorskApidCommand>>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
