// The configurations of the notification channels (the one Slack channel and
// the named generic webhooks), their validation, defaults and filters, and the
// loaders that read them from the server settings. Every rule that decides
// whether a channel runs lives here.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::serversettings {
struct PropertySet;
}

namespace tavrin::notifier {

using WebhookAuthMethod = std::string;     // "none", "basic", "bearer", "header", "url"
using WebhookPayloadFormat = std::string;  // "json"

struct SlackConfig {
  bool Enabled = false;
  std::string WebhookURL;  // always taken from its own secret setting on loading
  std::vector<std::string> Severities;
  std::vector<std::string> Types;
  int64_t MaxPerMinute = 0;
  int64_t MaxPerHour = 0;
  bool BatchEnabled = false;
  int64_t BatchMaxSize = 0;
  int64_t BatchMaxWaitSeconds = 0;
  // Built by Validate; not stored.
  std::set<std::string> severitySet;
  std::set<std::string> typeSet;

  // Builds the filter sets; refuses an unknown severity and negative limits.
  util::Status Validate();
  bool ShouldNotify(const std::string& severity, const std::string& type) const;
  std::chrono::seconds BatchMaxWait() const { return std::chrono::seconds(BatchMaxWaitSeconds); }

  template <class R = SlackConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("enabled", &R::Enabled), Field("webhook_url", &R::WebhookURL),
                          Field("severities", &R::Severities), Field("types", &R::Types),
                          Field("max_per_minute", &R::MaxPerMinute), Field("max_per_hour", &R::MaxPerHour),
                          Field("batch_enabled", &R::BatchEnabled), Field("batch_max_size", &R::BatchMaxSize),
                          Field("batch_max_wait_seconds", &R::BatchMaxWaitSeconds));
  }
};

struct WebhookConfig {
  bool Enabled = false;
  std::string Name;
  std::string URL;  // may hold "{token}" for the "url" method
  WebhookAuthMethod AuthMethod;
  std::string AuthToken;
  std::string AuthUsername;
  std::string HTTPMethod;
  std::map<std::string, std::string> CustomHeaders;
  std::string AuthHeader;
  WebhookPayloadFormat PayloadFormat;
  std::vector<std::string> Severities;
  std::vector<std::string> Types;
  int64_t MaxPerMinute = 0;
  int64_t MaxPerHour = 0;
  bool BatchEnabled = false;
  int64_t BatchMaxSize = 0;
  int64_t BatchMaxWaitSeconds = 0;
  std::set<std::string> severitySet;
  std::set<std::string> typeSet;

  // Fills the defaults and builds the filter sets; the first fault found.
  util::Status Validate();
  bool ShouldNotify(const std::string& severity, const std::string& type) const;
  std::chrono::seconds BatchMaxWait() const { return std::chrono::seconds(BatchMaxWaitSeconds); }

  template <class R = WebhookConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("enabled", &R::Enabled), Field("name", &R::Name), Field("url", &R::URL),
                          Field("auth_method", &R::AuthMethod), Field("auth_token", &R::AuthToken),
                          Field("auth_username", &R::AuthUsername), Field("http_method", &R::HTTPMethod),
                          Field("custom_headers", &R::CustomHeaders), Field("auth_header", &R::AuthHeader),
                          Field("payload_format", &R::PayloadFormat), Field("severities", &R::Severities),
                          Field("types", &R::Types), Field("max_per_minute", &R::MaxPerMinute),
                          Field("max_per_hour", &R::MaxPerHour), Field("batch_enabled", &R::BatchEnabled),
                          Field("batch_max_size", &R::BatchMaxSize),
                          Field("batch_max_wait_seconds", &R::BatchMaxWaitSeconds));
  }
};

// The Slack channel as the settings describe it; an empty (disabled)
// configuration when they do not decode or validate (logged).
SlackConfig loadSlackConfigFromSettings(const serversettings::PropertySet& settings);
// The valid webhook entries in the settings' order, their secrets merged in;
// none when either setting does not decode (logged).
std::vector<WebhookConfig> loadWebhookConfigsFromSettings(const serversettings::PropertySet& settings);

}  // namespace tavrin::notifier
