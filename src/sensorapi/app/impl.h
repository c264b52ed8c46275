// The sensor API object's inside: the handlers of its own rows and what
// they share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/httpforwarder/urlrewrite.h"
#include "lib/webctx/webctx.h"
#include "sensorapi/app/app.h"
#include "sensorapi/tavrin_info/tavrin_info.h"

namespace tavrin::metrics {
class Registry;
}
namespace tavrin::apidclient {
class RemoteUserContext;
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

  // Suricata VLAN tenants (suricata_tenant.cpp).
  util::Status getSuricataTenant(webctx::Context& c);
  util::Status getSuricataTenantsBySensorPolicyID(webctx::Context& c);
  util::Status createSuricataTenant(webctx::Context& c);
  util::Status updateSuricataTenant(webctx::Context& c);
  util::Status deleteSuricataTenant(webctx::Context& c);
  util::Status deleteSuricataTenants(webctx::Context& c);
  util::Status validateVLAN(webctx::Context& c);
  // Each distinct sensor policy once, in the order given, through the
  // configuration manager; failures are only logged.
  void applyTenantPolicies(const apidclient::RemoteUserContext& user, const std::vector<int64_t>& policy_ids);

  // The YARA rule-file upload (yara_upload.cpp).
  util::Status addYaraRuleFiles(webctx::Context& c);
  // Packet capture (zpcap.cpp).
  util::Status downloadZPCAPHandler(webctx::Context& c);
  util::Status postZorpapcapValidateStorage(webctx::Context& c);
};

}  // namespace tavrin::sensorapi::app
