// The sensor API object's inside: the handlers of its own rows and what
// they share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/httpforwarder/urlrewrite.h"
#include "lib/webctx/webctx.h"
#include "sensorapi/app/app.h"
#include "sensorapi/tavrin_info/tavrin_info.h"

namespace tavrin::metrics {
class Registry;
}

namespace tavrin::sensorapi::app {

// The cache tag of an endpoint list: 16 bytes of MD5 over a fresh random
// UUID's text, the list's bytes and, for the forwarding list, the index
// entry's bytes; decoding failures stop start-up.
util::Result<std::string> readAllowedListTag(std::string_view name, bool index);

// Whether a colour is "#" and 3, 4, 6 or 8 hexadecimal digits.
bool IsHexColor(std::string_view text);

struct SensorAPI::Impl {
  explicit Impl(SensorAPI& api) : api(api) {}

  SensorAPI& api;
  httpforwarder::URLRewrite urlRewrite;       // links through the sensor proxy
  httpforwarder::URLRewrite urlRewriteLocal;  // links to the server's own endpoints
  tavrin_info::tavrinInfo info;               // made once at registration, copied per request
  std::optional<httpforwarder::URLRewrite> tetheringRewrite;
  std::shared_ptr<metrics::Registry> registry;  // what "/metrics" exposes
  std::string forwardingTag;                    // 32 hex digits
  std::map<std::string, webctx::Handler, std::less<>> handlers;

  void BindHandlers();
  void PrepareInfo();

  // Information, diagnostics and metrics.
  util::Status getTavrinInfo(webctx::Context& c);
  util::Status gatherDiagnostics(webctx::Context& c);
  util::Status getMetrics(webctx::Context& c);
  util::Status getAggregateQueries(webctx::Context& c);
  util::Status getAggregateMetrics(webctx::Context& c);

  // Tags.
  util::Status getTags(webctx::Context& c);
  util::Status addTag(webctx::Context& c);
  util::Status updateTag(webctx::Context& c);
  util::Status deleteTag(webctx::Context& c);
  util::Status deleteTags(webctx::Context& c);

  // Secrets.
  util::Status getSecretKeys(webctx::Context& c);
  util::Status getSecretPredefinedKeys(webctx::Context& c);
  util::Status createSecret(webctx::Context& c);
  util::Status updateSecret(webctx::Context& c);
  util::Status deleteSecret(webctx::Context& c);

  // Packet capture (zpcap.cpp).
  util::Status downloadZPCAPHandler(webctx::Context& c);
  util::Status postZorpapcapValidateStorage(webctx::Context& c);
};

}  // namespace tavrin::sensorapi::app
