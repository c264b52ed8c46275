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
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"
#include "sensorapi/app/app.h"
#include "sensorapi/tavrin_info/tavrin_info.h"

namespace tavrin::metrics {
class Registry;
}
namespace tavrin::domain {
struct SuricataPolicy;
struct SuricataSource;
struct ResourceInUseError;
}  // namespace tavrin::domain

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

  // Suricata policies (suricata_policy.cpp).
  util::Status getSuricataPolicies(webctx::Context& c);
  util::Status getSuricataPolicy(webctx::Context& c);
  util::Status getSuricataPolicyDefaults(webctx::Context& c);
  util::Status getSuricataPolicyMetadata(webctx::Context& c);
  util::Status createSuricataPolicy(webctx::Context& c);
  util::Status updateSuricataPolicy(webctx::Context& c);
  util::Status deleteSuricataPolicy(webctx::Context& c);
  util::Status deleteSuricataPolicies(webctx::Context& c);
  util::Status copySuricataPolicy(webctx::Context& c);
  // Hands the policy's updater input to the updater: Set when it has
  // sources (a zero interval takes "suricata-update-interval"), else Remove.
  // Fails without an updater.
  util::Status updateUpdaterPolicy(int64_t id);
  // Remove, a failure (or no updater) only logged.
  void removeFromUpdater(int64_t id);
  // The first failure of the sources' checks; fills mirror URLs.
  util::Status validateSuricataSources(std::vector<domain::SuricataSource>& sources);
  // The text of the refusal to delete a policy in use.
  std::string handleSuricataPolicyConflict(const domain::ResourceInUseError& err);
  // The forms of the policy's tenant check: reading (a policy without
  // tenant record passes, or with ReadKnown is refused 404), changing (such
  // a policy refused) and lenient changing (it passes).
  enum class SuricataCheck { Read, ReadKnown, Change, LenientChange };
  // The refusal's reply, or none when the check passes.
  std::optional<util::Status> checkSuricataPolicyTenant(webctx::Context& c, int64_t id, SuricataCheck form);
  // ":id" as a policy id, or false after the reply 400 `text`.
  bool parseSuricataPolicyID(webctx::Context& c, std::string_view text, int64_t& id, util::Status& reply);
  // The create and update checks of a policy body, in order; the refusal.
  std::optional<util::Status> checkSuricataPolicyBody(webctx::Context& c, domain::SuricataPolicy& p, bool create);
  // The policy with its file information and usage, secrets redacted.
  vxjson::JSONValue suricataPolicyResponse(const domain::SuricataPolicy& p);

  // Suricata rules and modifiers of one policy (suricata_rules.cpp).
  util::Status getSuricataStatus(webctx::Context& c);
  util::Status getSuricataRulesTypes(webctx::Context& c);
  util::Status getSuricataRule(webctx::Context& c);
  util::Status getSuricataRules(webctx::Context& c);
  util::Status getSuricataRulesModifiers(webctx::Context& c);
  util::Status downloadSuricataRulesModifiers(webctx::Context& c);
  util::Status addSuricataRulesModifiers(webctx::Context& c);
  util::Status updateSuricataRuleModifiers(webctx::Context& c);
  util::Status deleteSuricataRuleModifiers(webctx::Context& c);
  // Suricata rule checks that store nothing (suricata_validate.cpp).
  util::Status validateSuricataRules(webctx::Context& c);
  util::Status validateSuricataRule(webctx::Context& c);
  util::Status validateSuricataRuleOptions(webctx::Context& c);
  util::Status validateSuricataRuleModifiers(webctx::Context& c);
  util::Status validateSuricataRuleUpdates(webctx::Context& c);
  // The policy read (into `out` when given): none when it exists, else the
  // reply (404 `not_found` or 500).
  std::optional<util::Status> readSuricataPolicy(webctx::Context& c, int64_t id, std::string_view not_found,
                                                 domain::SuricataPolicy* out = nullptr);
};

}  // namespace tavrin::sensorapi::app
