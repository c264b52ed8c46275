/*
 * Turns the stored settings into channel configurations that are ready to use. The loaders decode
 * the JSON, lay the separately kept secrets over it and call Validate, which checks the values and
 * builds the sets that ShouldNotify reads. Validate has to come first: with the sets still empty,
 * every notification would pass. A fault in the Slack settings yields a disabled channel, while an
 * invalid webhook entry is left out on its own.
 */
#include "notifier/config.h"

#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/value.h"
#include "serversettings/serversettings.h"

namespace tavrin::notifier {

namespace {

util::Status BuildSets(const std::vector<std::string>& severities, const std::vector<std::string>& types,
                       std::set<std::string>& severity_set, std::set<std::string>& type_set) {
  // Collected aside, so that an invalid severity leaves both of the caller's sets as they were.
  std::set<std::string> sev;
  for (const auto& s : severities) {
    if (s != "failed" && s != "warning" && s != "info")
      return util::Fail(util::Errorf("invalid severity in filter: %q (valid: failed, warning, info)", s));
    sev.insert(s);
  }
  severity_set = std::move(sev);
  // Types are not checked against a list; an unknown one simply never matches.
  type_set = std::set<std::string>(types.begin(), types.end());
  return util::Ok();
}

// Negative limits would size windows and buffers; 0 keeps its meaning (a
// default for webhooks, nothing admitted or every notification its own batch).
util::Status CheckNotNegative(int64_t per_minute, int64_t per_hour, int64_t batch_size, int64_t batch_wait) {
  // The first pair is spelled out so that the type of the whole list can be deduced from it. The
  // first negative value in this order is the one reported.
  for (auto [name, v] : {std::pair{"max_per_minute", per_minute},
                         {"max_per_hour", per_hour},
                         {"batch_max_size", batch_size},
                         {"batch_max_wait_seconds", batch_wait}})
    if (v < 0) return util::Fail(util::Errorf("invalid %s: %d (must not be negative)", name, v));
  return util::Ok();
}

// An empty set means no filter, and both filters must agree. With severities {failed} and no
// types, a "failed" disk_space notification passes and a "warning" one does not.
bool Passes(const std::set<std::string>& severity_set, const std::set<std::string>& type_set,
            const std::string& severity, const std::string& type) {
  if (!severity_set.empty() && !severity_set.contains(severity)) return false;
  if (!type_set.empty() && !type_set.contains(type)) return false;
  return true;
}

}  // namespace

// Fills no defaults, unlike the webhook version, so limits of 0 stay 0.
util::Status SlackConfig::Validate() {
  if (auto st = BuildSets(Severities, Types, severitySet, typeSet); !st) return st;
  return CheckNotNegative(MaxPerMinute, MaxPerHour, BatchMaxSize, BatchMaxWaitSeconds);
}

bool SlackConfig::ShouldNotify(const std::string& severity, const std::string& type) const {
  return Passes(severitySet, typeSet, severity, type);
}

// Works on the configuration in place, so a failure may leave some defaults filled in. The filter
// sets are built last and stay untouched if an earlier check fails.
util::Status WebhookConfig::Validate() {
  if (Name.empty()) return util::Fail("webhook name is required");
  if (URL.empty()) return util::Fail("webhook URL is required");
  if (AuthMethod.empty()) AuthMethod = "none";
  if (AuthMethod != "none" && AuthMethod != "basic" && AuthMethod != "bearer" && AuthMethod != "header" &&
      AuthMethod != "url")
    return util::Fail(util::Errorf("invalid auth_method: %q (valid: none, bearer, header, basic, url)", AuthMethod));
  if (AuthMethod == "basic" && (AuthUsername.empty() || AuthToken.empty()))
    return util::Fail("auth_username and auth_token are required for basic authentication");
  if ((AuthMethod == "bearer" || AuthMethod == "url") && AuthToken.empty())
    return util::Fail(util::Errorf("auth_token is required for %s authentication", AuthMethod));
  if (AuthMethod == "header") {
    if (AuthToken.empty()) return util::Fail("auth_token is required for header authentication");
    if (AuthHeader.empty()) return util::Fail("auth_header is required for header authentication");
  }
  if (HTTPMethod.empty()) HTTPMethod = "POST";
  if (PayloadFormat.empty()) PayloadFormat = "json";
  if (PayloadFormat != "json")
    return util::Fail(util::Errorf("invalid payload_format: %q (currently only 'json' is supported)", PayloadFormat));
  if (auto st = CheckNotNegative(MaxPerMinute, MaxPerHour, BatchMaxSize, BatchMaxWaitSeconds); !st) return st;
  // Negative values are already refused, so only 0 is replaced here, and a webhook cannot keep a
  // limit of 0.
  if (MaxPerMinute == 0) MaxPerMinute = 10;
  if (MaxPerHour == 0) MaxPerHour = 100;
  // Without batching, both sizes may stay 0.
  if (BatchEnabled) {
    if (BatchMaxSize == 0) BatchMaxSize = 10;
    if (BatchMaxWaitSeconds == 0) BatchMaxWaitSeconds = 30;
  }
  return BuildSets(Severities, Types, severitySet, typeSet);
}

bool WebhookConfig::ShouldNotify(const std::string& severity, const std::string& type) const {
  return Passes(severitySet, typeSet, severity, type);
}

SlackConfig loadSlackConfigFromSettings(const serversettings::PropertySet& settings) {
  SlackConfig cfg;
  if (auto st = vxjson::Decode(settings.SlackNotificationConfig.Value(), cfg); !st) {
    logctl::Errorf("Failed to parse Slack notification config: %v", st.error());
    // Returns a new object, dropping whatever was decoded before the fault.
    return SlackConfig{};
  }
  // Replaces any URL found in the JSON, even when the setting is empty.
  cfg.WebhookURL = settings.SlackNotificationWebhookURL.Value();
  if (auto st = cfg.Validate(); !st) {
    logctl::Errorf("Invalid Slack notification config: %v", st.error());
    return SlackConfig{};
  }
  return cfg;
}

std::vector<WebhookConfig> loadWebhookConfigsFromSettings(const serversettings::PropertySet& settings) {
  std::vector<WebhookConfig> configs;
  if (auto st = vxjson::Decode(settings.WebhookNotificationConfigs.Value(), configs); !st) {
    logctl::Errorf("Failed to parse webhook notification configs: %v", st.error());
    return {};
  }
  // Webhook name, then field name, to secret value.
  std::map<std::string, std::map<std::string, std::string>> secrets;
  if (auto st = vxjson::Decode(settings.WebhookNotificationSecrets.Value(), secrets); !st) {
    logctl::Errorf("Failed to parse webhook notification secrets: %v", st.error());
    return {};
  }
  std::vector<WebhookConfig> out;
  for (auto& cfg : configs) {
    // Only the fields present in the secrets replace those of the entry; the others keep their
    // decoded values.
    if (auto it = secrets.find(cfg.Name); it != secrets.end()) {
      const auto& s = it->second;
      if (auto v = s.find("url"); v != s.end()) cfg.URL = v->second;
      if (auto v = s.find("auth_token"); v != s.end()) cfg.AuthToken = v->second;
      if (auto v = s.find("auth_username"); v != s.end()) cfg.AuthUsername = v->second;
    }
    // Must follow the merge, since a URL or token kept only among the secrets would otherwise
    // count as missing.
    if (auto st = cfg.Validate(); !st) {
      logctl::Errorf("Invalid webhook notification config for %s: %v", cfg.Name, st.error());
      continue;
    }
    out.push_back(std::move(cfg));
  }
  return out;
}

}  // namespace tavrin::notifier
