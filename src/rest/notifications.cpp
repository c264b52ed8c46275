// The stored notifications (list, dismiss) and the settings that decide how
// health checks raise them and how the Slack channel delivers them.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "domain/updates.h"
#include "lib/apidclient/usercontext.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/sql/sql.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "lib/vxjson/record.h"
#include "notifier/config.h"
#include "notifier/manager.h"
#include "notifier/slack.h"
#include "rest/impl.h"
#include "security/audit/builder.h"
#include "security/datastore/userdb/userdb.h"
#include "sensorapi/app/helpers.h"
#include "serversettings/serversettings.h"

namespace tavrin::rest {

namespace {

using sensorapi::app::matchedAction;

// All the client learns of a body that cannot be read; Bind writes the cause to the log.
constexpr std::string_view kDeserialize = "Unable to deserialize request data";
// Answers two cases in dismissNotifications: a sensor's notification met with the plain dismiss
// action, and a sensor of a tenant the user has no access to.
constexpr std::string_view kDismissRefused = "Only authorized users can dismiss these notifications.";

// Carries no cause to the client, so each caller logs the error first.
util::Status Internal(webctx::Context& c) { return httputil::InternalServerError(c, httputil::kCheckLogsMessage); }

// Does nothing when the request has no audit builder.
void SetAuditType(webctx::Context& c, security::audit::ActionType t) {
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionType(t);
}

// Reads the JSON body into target. On false the reply has been filled in and the caller must
// return it; on true the reply is untouched and the target may be used.
template <class T>
bool Bind(webctx::Context& c, T& target, util::Status& reply) {
  if (auto st = sensorapi::app::bindJSONBody(c, target); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    reply = httputil::BadRequest(c, kDeserialize);
    return false;
  }
  return true;
}

// A notification client as the settings page lists it.
struct notificationClient {
  std::string Type;
  bool Enabled = false;
  bool Configured = false;

  template <class R = notificationClient>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("type", &R::Type), Field("enabled", &R::Enabled), Field("configured", &R::Configured));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"type", "The client's kind", "slack"},
                         {"enabled", "Whether notifications go to it", "true"},
                         {"configured", "Whether its destination is set", "true"}});
  }
};

// The clients the server can notify through, and the settings of each
// (null when they cannot be read).
struct notificationClientsReply {
  std::vector<std::string> AvailableClients;
  // Left empty, not filled with an empty map, when the Slack config cannot be parsed:
  // getNotificationClients still answers 200 then.
  std::optional<std::map<std::string, notificationClient>> Clients;

  template <class R = notificationClientsReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("available_clients", &R::AvailableClients), Field("clients", &R::Clients));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"available_clients", "The kinds of client the server has", "[\"slack\"]"},
                         {"clients", "Each configured client by kind", ""}});
  }
};

// Why a test message did not go out.
struct slackTestFailure {
  std::string Error;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("error", &slackTestFailure::Error)); }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"error", "The failure", "Test failed: the webhook answered 404"}});
  }
};

// The sensor a notification is about; none for a server-wide one.
std::optional<std::string> SensorOf(const domain::Notification& n) {
  // No value, rather than an empty text, marks a server-wide notification. A property that is
  // present but empty still counts as a sensor and goes through the tenant rules.
  if (!n.Properties.Contains("sensorUid")) return std::nullopt;
  return n.Properties.AsString("sensorUid");
}

// A nested object in the reply, whereas the request takes the same settings under flat names such
// as "disk_space_enabled". Both thresholds are percentages, held to 1 to 100 when they are
// changed.
struct DiskSpace {
  bool Enabled = false;
  int64_t WarningThreshold = 0;
  int64_t FailureThreshold = 0;
  template <class R = DiskSpace>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("enabled", &R::Enabled), Field("warning_threshold", &R::WarningThreshold),
                          Field("failure_threshold", &R::FailureThreshold));
  }
};
struct CertExpiry {
  bool Enabled = false;
  int64_t WarningDays = 0;
  template <class R = CertExpiry>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("enabled", &R::Enabled), Field("warning_days", &R::WarningDays));
  }
};
struct Backup {
  bool Enabled = false;
  template <class R = Backup>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("enabled", &R::Enabled));
  }
};
struct NotificationSettingsResponse {
  // In minutes here and in the request, but in seconds in the stored setting; the handlers convert
  // on both ways.
  int64_t HealthCheckIntervalMinutes = 0;
  DiskSpace Disk;
  CertExpiry Cert;
  Backup Back;
  template <class R = NotificationSettingsResponse>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("health_check_interval_minutes", &R::HealthCheckIntervalMinutes),
                          Field("disk_space", &R::Disk), Field("cert_expiry", &R::Cert), Field("backup", &R::Back));
  }
};
// Every member is optional so that a request can change one setting alone: an absent member leaves
// its setting as it is, while a false that was sent is a change.
struct NotificationSettingsRequest {
  std::optional<int64_t> HealthCheckIntervalMinutes;
  std::optional<bool> DiskSpaceEnabled;
  std::optional<int64_t> DiskSpaceWarningThreshold;
  std::optional<int64_t> DiskSpaceFailureThreshold;
  std::optional<bool> CertExpiryEnabled;
  std::optional<int64_t> CertExpiryWarningDays;
  std::optional<bool> BackupEnabled;
  template <class R = NotificationSettingsRequest>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("health_check_interval_minutes", &R::HealthCheckIntervalMinutes),
                          Field("disk_space_enabled", &R::DiskSpaceEnabled),
                          Field("disk_space_warning_threshold", &R::DiskSpaceWarningThreshold),
                          Field("disk_space_failure_threshold", &R::DiskSpaceFailureThreshold),
                          Field("cert_expiry_enabled", &R::CertExpiryEnabled),
                          Field("cert_expiry_warning_days", &R::CertExpiryWarningDays),
                          Field("backup_enabled", &R::BackupEnabled));
  }
};

// As above, absent means unchanged. For the webhook the empty text has a meaning of its own: it
// clears the stored URL. The numeric limits are checked in updateSlackNotificationSettings, not
// here.
struct SlackNotificationSettingsRequest {
  std::optional<bool> Enabled;
  std::optional<std::string> WebhookURL;
  std::optional<std::vector<std::string>> Severities;
  std::optional<std::vector<std::string>> Types;
  std::optional<int64_t> MaxPerMinute;
  std::optional<int64_t> MaxPerHour;
  std::optional<bool> BatchEnabled;
  std::optional<int64_t> BatchMaxSize;
  std::optional<int64_t> BatchMaxWaitSeconds;
  template <class R = SlackNotificationSettingsRequest>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("enabled", &R::Enabled), Field("webhook_url", &R::WebhookURL),
                          Field("severities", &R::Severities), Field("types", &R::Types),
                          Field("max_per_minute", &R::MaxPerMinute), Field("max_per_hour", &R::MaxPerHour),
                          Field("batch_enabled", &R::BatchEnabled), Field("batch_max_size", &R::BatchMaxSize),
                          Field("batch_max_wait_seconds", &R::BatchMaxWaitSeconds));
  }
};
// The texts of the Slack settings, shown to every reader of the settings:
// the webhook is bounded as a free text, each notification type as a name.
struct SlackTexts {
  std::optional<std::string> WebhookURL;
  // Holds one type, not the list, so the handler fills a fresh SlackTexts for each entry and
  // checks the webhook in another one with this member empty.
  std::string Type;

  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("webhook_url", &SlackTexts::WebhookURL, IfPresent, Max(kMaxTextLength)),
                 Rule("types", &SlackTexts::Type, Max(kMaxNameLength)));
  }
};
// Put together from three sources: the stored config, the webhook in its own setting, shown
// masked, and the running notifier's statistics, which are not stored settings.
struct SlackNotificationSettingsResponse {
  bool Enabled = false;
  std::string WebhookURL;
  std::vector<std::string> Severities;
  std::vector<std::string> Types;
  int64_t MaxPerMinute = 0;
  int64_t MaxPerHour = 0;
  bool BatchEnabled = false;
  int64_t BatchMaxSize = 0;
  int64_t BatchMaxWaitSeconds = 0;
  // Empty until a delivery has succeeded, and then left out of the JSON; the same goes for an
  // empty last error. The counts are written even when they are 0.
  std::string LastSuccess;
  std::string LastError;
  int64_t PendingCount = 0;
  int64_t SentCount = 0;
  int64_t FailCount = 0;
  template <class R = SlackNotificationSettingsResponse>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(
        Field("enabled", &R::Enabled), Field("webhook_url", &R::WebhookURL), Field("severities", &R::Severities),
        Field("types", &R::Types), Field("max_per_minute", &R::MaxPerMinute), Field("max_per_hour", &R::MaxPerHour),
        Field("batch_enabled", &R::BatchEnabled), Field("batch_max_size", &R::BatchMaxSize),
        Field("batch_max_wait_seconds", &R::BatchMaxWaitSeconds), Field("last_success", &R::LastSuccess, OmitEmpty),
        Field("last_error", &R::LastError, OmitEmpty), Field("pending_count", &R::PendingCount),
        Field("sent_count", &R::SentCount), Field("fail_count", &R::FailCount));
  }
};
struct SlackNotificationTestRequest {
  std::string WebhookURL;
  template <class R = SlackNotificationTestRequest>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("webhook_url", &R::WebhookURL));
  }
};

// The Slack options are stored as one JSON text in a single setting. What an unreadable text means
// is left to the callers: the client list goes on without it, while reading and changing the Slack
// settings answer 500.
util::Result<notifier::SlackConfig> ParseSlackConfig(const serversettings::PropertySet& s) {
  notifier::SlackConfig cfg;
  if (auto st = vxjson::Decode(s.SlackNotificationConfig.Value(), cfg); !st) return util::Fail(st.error());
  return cfg;
}

}  // namespace

// Shown so that an operator recognises the URL without learning it.
std::string MaskWebhookURL(std::string_view url) {
  if (url.empty()) return "";
  // Up to 32 characters, the 26 leading and 6 trailing ones shown below would cover the whole URL,
  // so none of it is shown. From 80 characters, 48 are replaced by the three asterisks. The result
  // is then always 35 long and does not give away the URL's length.
  if (url.size() <= 32) return "***";
  return std::string(url.substr(0, 26)) + "***" + std::string(url.substr(url.size() - 6));
}

// Lists server-wide notifications for everyone who may call it, and a sensor's only for users with
// access to the sensor's tenant. What the user may not see is dropped silently, not answered with
// an error.
util::Status API::Impl::getNotifications(webctx::Context& c) {
  auto& sv = api.services_;
  // 1.
  std::optional<bool> dismissed;
  // Without the parameter the filter stays empty, which differs from false: false asks only for
  // those not yet dismissed.
  if (c.QueryParams().contains("dismissed")) {
    auto b = util::ParseBool(c.QueryParam("dismissed"));
    if (!b) return httputil::BadRequest(c, "Invalid dismissed value");
    dismissed = *b;
  }
  // 2.
  auto all = sv.DB->GetNotifications(dismissed);
  if (!all) {
    logctl::Warnf("Failed to get notifications: %v", all.error());
    return Internal(c);
  }
  // 3. The tenants of every sensor the list names are read in one statement,
  // however many notifications and sensors there are. A sensor that is gone
  // leaves its notifications out until the groomer removes them.
  const bool sensors_visible = matchedAction(c) != "get_notifications";
  auto* cc = ctx::From(c);
  std::map<std::string, std::string> tenants;
  // Under the plain get_notifications action sensor notifications are skipped altogether, so their
  // tenants are not read.
  if (sensors_visible) {
    std::vector<std::string> uids;
    for (const auto& n : *all)
      if (auto uid = SensorOf(n)) uids.emplace_back(*uid);
    // std::unique drops only neighbouring duplicates, so the ids are sorted first: b, a, b becomes
    // a, b, b and then a, b.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    auto read = sv.DB->GetSensorTenantIDsByUIDs(uids);
    if (!read) {
      logctl::Warnf("Failed to get the tenants of %d sensors: %v", uids.size(), read.error());
      return Internal(c);
    }
    tenants = std::move(*read);
  }
  auto kept = vxjson::JSONArray::New();
  for (const auto& n : *all) {
    if (auto uid = SensorOf(n)) {
      if (!sensors_visible) continue;
      auto it = tenants.find(*uid);
      // Three reasons to leave a notification out: its sensor was not found, the request has no
      // context, or the tenant is not open to the user.
      if (it == tenants.end() || !cc || !cc->IsAuthorizedTenant(it->second)) continue;
    }
    auto v = vxjson::ToJSON(n);
    // One notification that cannot be encoded fails the whole list, so the caller never takes a
    // shortened list for a complete one.
    if (!v) {
      logctl::Warnf("Failed to encode notification %v: %v", n.UUID, v.error());
      return Internal(c);
    }
    kept.Append(std::move(*v));
  }
  if (cc) cc->SetContentType(ctx::JSONContentTypeArray());
  return ctx::ReplyJSON(c, 200, vxjson::JSONValue(std::move(kept)));
}

// Checks every notification named in the body before dismissing any. The first refusal returns at
// once, and since the only change is the single call after the loop, a mixed list is never
// dismissed in part.
util::Status API::Impl::dismissNotifications(webctx::Context& c) {
  auto& sv = api.services_;
  SetAuditType(c, security::audit::ActionType::NotificationDismiss);
  std::vector<std::string> uids;
  if (util::Status reply; !Bind(c, uids, reply)) return reply;
  const std::string action = matchedAction(c);
  auto* cc = ctx::From(c);
  for (const auto& uid : uids) {
    // A notification that no longer exists is passed over and not reported, so asking again for
    // one that has gone still ends in 204.
    auto n = sv.DB->GetNotification(uid);
    if (!n) {
      // The store reports a missing notification as the driver's "no rows".
      if (n.error().Is(domain::ErrNotFound) || n.error().Is(sql::ErrNoRows)) continue;
      logctl::Warnf("Failed to get notification %v: %v", uid, n.error());
      return Internal(c);
    }
    auto sensor = SensorOf(*n);
    // A server-wide notification belongs to no tenant, so whichever action led to this route is
    // enough to dismiss it.
    if (!sensor) continue;
    // From here on the notification is about a sensor, which the plain dismiss action does not
    // cover.
    if (action == "dismiss_notifications") return httputil::Forbidden(c, kDismissRefused);
    auto tenant = sv.DB->GetSensorTenantIDByUID(*sensor);
    if (!tenant) {
      // A sensor that is gone has no tenant to check: only the sharing form
      // of the action may clear what it left behind.
      if (tenant.error().Is(domain::ErrNotFound)) {
        if (action == "edit_sensors_shared") continue;
        return httputil::Forbidden(c, util::Sprintf("sensor %s is not accessible", *sensor));
      }
      logctl::Warnf("Failed to get the tenant of sensor %v: %v", *sensor, tenant.error());
      return Internal(c);
    }
    // Tested apart from the tenant check below, as for shared files: access to the shared tenant
    // alone does not give the right to change what belongs to it.
    if (*tenant == "shared" && action != "edit_sensors_shared")
      return httputil::Forbidden(c, util::Sprintf("sensor %s is not accessible", *sensor));
    if (!cc || !cc->IsAuthorizedTenant(*tenant)) return httputil::Forbidden(c, kDismissRefused);
  }
  // Gets the list as it was sent, including the ids passed over in the loop.
  if (auto st = sv.DB->DismissNotifications(uids); !st) {
    logctl::Warnf("Failed to dismiss notifications: %v", st.error());
    return Internal(c);
  }
  return c.NoContent(204);
}

util::Status API::Impl::getNotificationSettings(webctx::Context& c) {
  auto s = api.services_.UserDB->Repository().Settings().Get();
  NotificationSettingsResponse r;
  // The setting is in seconds. The division drops a remainder, so 90 would show as 1, but what
  // updateNotificationSettings stores is a multiple of 60 and comes back unchanged: 15 is stored
  // as 900 and read as 15.
  r.HealthCheckIntervalMinutes = s->HealthNotificationInterval.Value() / 60;
  // Filled by position, so the values must follow the order of the members in DiskSpace; the two
  // thresholds share a type and a swap would compile.
  r.Disk = {s->DiskSpaceHealthEnabled.Value(), s->DiskSpaceWarningThreshold.Value(),
            s->DiskSpaceFailureThreshold.Value()};
  r.Cert = {s->CertExpiryHealthEnabled.Value(), s->CertExpiryWarningDays.Value()};
  r.Back = {s->BackupHealthEnabled.Value()};
  return ctx::ReplyRecord(c, 200, r);
}

namespace {

// Tells the settings store who makes the change. The result is null when the request has no
// context, and otherwise a new object built from it.
std::shared_ptr<const serversettings::RemoteUserContext> Actor(webctx::Context& c) {
  auto* cc = ctx::From(c);
  if (!cc) return nullptr;
  return std::make_shared<apidclient::SimpleRemoteUserContext>(apidclient::SimpleRemoteUserContext::From(*cc));
}

}  // namespace

// Checks all ranges first, then collects the given values and stores them in one call, so a
// request with one bad value changes nothing.
util::Status API::Impl::updateNotificationSettings(webctx::Context& c) {
  auto& sv = api.services_;
  SetAuditType(c, security::audit::ActionType::NotificationSettingsUpdate);
  NotificationSettingsRequest req;
  if (util::Status reply; !Bind(c, req, reply)) return reply;
  // An absent value is never out of range, which lets the checks below run without testing for
  // presence. Both limits are allowed values.
  auto out = [](const std::optional<int64_t>& v, int64_t lo, int64_t hi) { return v && (*v < lo || *v > hi); };
  // 10080 minutes are 7 days of 24 hours.
  if (out(req.HealthCheckIntervalMinutes, 1, 10080))
    return httputil::BadRequest(c, "Health check interval must be between 1 and 10080 minutes");
  if (out(req.DiskSpaceWarningThreshold, 1, 100))
    return httputil::BadRequest(c, "Disk space warning threshold must be between 1 and 100 percent");
  if (out(req.DiskSpaceFailureThreshold, 1, 100))
    return httputil::BadRequest(c, "Disk space failure threshold must be between 1 and 100 percent");
  if (out(req.CertExpiryWarningDays, 1, 365))
    return httputil::BadRequest(c, "Certificate expiry warning days must be between 1 and 365");
  serversettings::PropertySet set = serversettings::NewPropertySet();
  // Minutes to seconds; at the upper limit that is 604800, so the product cannot overflow. Here
  // and below the test is whether the member was sent, not its value, so a false gets stored too.
  if (req.HealthCheckIntervalMinutes) set.HealthNotificationInterval.SetValue(*req.HealthCheckIntervalMinutes * 60);
  if (req.DiskSpaceEnabled) set.DiskSpaceHealthEnabled.SetValue(*req.DiskSpaceEnabled);
  if (req.DiskSpaceWarningThreshold) set.DiskSpaceWarningThreshold.SetValue(*req.DiskSpaceWarningThreshold);
  if (req.DiskSpaceFailureThreshold) set.DiskSpaceFailureThreshold.SetValue(*req.DiskSpaceFailureThreshold);
  if (req.CertExpiryEnabled) set.CertExpiryHealthEnabled.SetValue(*req.CertExpiryEnabled);
  if (req.CertExpiryWarningDays) set.CertExpiryWarningDays.SetValue(*req.CertExpiryWarningDays);
  if (req.BackupEnabled) set.BackupHealthEnabled.SetValue(*req.BackupEnabled);
  if (auto st = sv.UserDB->Repository().UpdateServerSettings(Actor(c), set); !st) {
    logctl::Warnf("Failed to update notification settings: %v", st.error());
    return Internal(c);
  }
  // Only a new interval concerns the timer. The restart follows the store, so that the new
  // interval is already in place when it happens.
  if (req.HealthCheckIntervalMinutes && sv.Monitor) sv.Monitor->RestartTimer();
  // Answers with the settings read afresh, so the client sees all of them as stored and not an
  // echo of its request.
  return getNotificationSettings(c);
}

util::Status API::Impl::getNotificationClients(webctx::Context& c) {
  auto s = api.services_.UserDB->Repository().Settings().Get();
  notificationClientsReply reply{.AvailableClients = {"slack"}};
  // A config that cannot be parsed is logged and the reply still goes out, with the available
  // kinds and a null for the clients.
  if (auto cfg = ParseSlackConfig(*s)) {
    // The optional has to hold a map before the next line can index into it.
    reply.Clients.emplace();
    (*reply.Clients)["slack"] = {"slack", cfg->Enabled, !s->SlackNotificationWebhookURL.Value().empty()};
  } else {
    logctl::Warnf("Failed to parse Slack config: %v", cfg.error());
  }
  return ctx::ReplyRecord(c, 200, reply);
}

util::Status API::Impl::getSlackNotificationSettings(webctx::Context& c) {
  auto s = api.services_.UserDB->Repository().Settings().Get();
  auto cfg = ParseSlackConfig(*s);
  if (!cfg) {
    logctl::Warnf("Failed to parse Slack notification config: %v", cfg.error());
    return Internal(c);
  }
  SlackNotificationSettingsResponse r;
  r.Enabled = cfg->Enabled;
  // The stored URL leaves the server only in this masked form, also in the reply to a change,
  // which is built by this same method.
  r.WebhookURL = MaskWebhookURL(s->SlackNotificationWebhookURL.Value());
  r.Severities = cfg->Severities;
  r.Types = cfg->Types;
  r.MaxPerMinute = cfg->MaxPerMinute;
  r.MaxPerHour = cfg->MaxPerHour;
  r.BatchEnabled = cfg->BatchEnabled;
  r.BatchMaxSize = cfg->BatchMaxSize;
  r.BatchMaxWaitSeconds = cfg->BatchMaxWaitSeconds;
  // Without a notifier the counts stay 0 and both texts stay empty, which leaves them out of the
  // JSON.
  if (auto* n = api.services_.Notifier) {
    auto stats = n->GetSlackStats();
    if (stats.LastSuccess) r.LastSuccess = util::FormatRFC3339(*stats.LastSuccess);
    r.LastError = stats.LastError.value_or("");
    r.PendingCount = stats.PendingCount;
    r.SentCount = stats.SentCount;
    r.FailCount = stats.FailCount;
  }
  return ctx::ReplyRecord(c, 200, r);
}

// Merges the request into the stored config and writes the result back whole. Since the options
// are one JSON text, a single member cannot be stored by itself.
util::Status API::Impl::updateSlackNotificationSettings(webctx::Context& c) {
  auto& sv = api.services_;
  SetAuditType(c, security::audit::ActionType::NotificationSettingsUpdate);
  SlackNotificationSettingsRequest req;
  if (util::Status reply; !Bind(c, req, reply)) return reply;
  if (auto st = validate::Struct(SlackTexts{req.WebhookURL, {}}); !st) return httputil::InvalidRequestData(c, st.error());
  // The list is walked entry by entry because the rule covers a single type. An absent list gives
  // an empty one and no checks; the temporary lives as long as the loop.
  for (const auto& type : req.Types.value_or(std::vector<std::string>{}))
    if (auto st = validate::Struct(SlackTexts{std::nullopt, type}); !st)
      return httputil::InvalidRequestData(c, st.error());
  auto current = sv.UserDB->Repository().Settings().Get();
  auto cfg = ParseSlackConfig(*current);
  // Members that were not sent keep their stored values, so without a readable config there is
  // nothing to merge into and the change stops.
  if (!cfg) {
    logctl::Warnf("Failed to parse current Slack config: %v", cfg.error());
    return Internal(c);
  }
  // Every field is checked before anything is stored.
  if (req.Enabled) cfg->Enabled = *req.Enabled;
  if (req.WebhookURL) {
    // An empty URL passes, since that is how the destination is cleared; any other must begin with
    // the prefix the API object was given.
    if (!req.WebhookURL->empty() && !req.WebhookURL->starts_with(api.slack_prefix_))
      return httputil::BadRequest(c, "Invalid Slack webhook URL - must start with " + api.slack_prefix_);
    // The URL belongs in a setting of its own, filled further down. Emptying the config's member
    // keeps the two from holding different URLs.
    cfg->WebhookURL.clear();
  }
  if (req.Severities) {
    // Every entry must be one of the three words, in lower case. An empty list passes and replaces
    // the stored one.
    for (const auto& sev : *req.Severities)
      if (sev != "failed" && sev != "warning" && sev != "info")
        return httputil::BadRequest(
            c, util::Sprintf("Invalid severity: %s (must be 'failed', 'warning', or 'info')", sev));
    cfg->Severities = *req.Severities;
  }
  // The new list replaces the old one and is not added to it.
  if (req.Types) cfg->Types = *req.Types;
  // Both limits are included. Unlike the check in updateNotificationSettings it takes a plain
  // value, so each use stands inside a test for presence.
  auto within = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  // The config is a local copy, so when a limit here or below refuses the request, the members
  // merged so far are dropped with it and nothing reaches the store.
  if (req.MaxPerMinute) {
    if (!within(*req.MaxPerMinute, 1, 60)) return httputil::BadRequest(c, "max_per_minute must be between 1 and 60");
    cfg->MaxPerMinute = *req.MaxPerMinute;
  }
  if (req.MaxPerHour) {
    if (!within(*req.MaxPerHour, 1, 1000)) return httputil::BadRequest(c, "max_per_hour must be between 1 and 1000");
    cfg->MaxPerHour = *req.MaxPerHour;
  }
  if (req.BatchEnabled) cfg->BatchEnabled = *req.BatchEnabled;
  if (req.BatchMaxSize) {
    if (!within(*req.BatchMaxSize, 1, 100)) return httputil::BadRequest(c, "batch_max_size must be between 1 and 100");
    cfg->BatchMaxSize = *req.BatchMaxSize;
  }
  if (req.BatchMaxWaitSeconds) {
    if (!within(*req.BatchMaxWaitSeconds, 1, 300))
      return httputil::BadRequest(c, "batch_max_wait_seconds must be between 1 and 300");
    cfg->BatchMaxWaitSeconds = *req.BatchMaxWaitSeconds;
  }
  vxjson::EncodeOptions opts;
  // The text becomes the value of a setting and not a reply body, so it is encoded without the
  // closing newline.
  opts.trailing_newline = false;
  auto json = vxjson::Encode(*cfg, opts);
  if (!json) {
    logctl::Warnf("Failed to marshal Slack config: %v", json.error());
    return Internal(c);
  }
  serversettings::PropertySet set = serversettings::NewPropertySet();
  set.SlackNotificationConfig.SetValue(*json);
  // Set only when a URL was sent; otherwise the stored one stays. Config and URL go out in the
  // same call below.
  if (req.WebhookURL) set.SlackNotificationWebhookURL.SetValue(*req.WebhookURL);
  if (auto st = sv.UserDB->Repository().UpdateServerSettings(Actor(c), set); !st) {
    logctl::Warnf("Failed to update Slack notification settings: %v", st.error());
    return Internal(c);
  }
  // Comes after the store, so that the notifier can pick up the new values, and before the reply,
  // which reads its statistics.
  if (sv.Notifier) sv.Notifier->Reload();
  return getSlackNotificationSettings(c);
}

// Sends one message to the URL in the request, not to the stored one, so an operator can try a
// webhook before saving it. No setting is read or written.
util::Status API::Impl::testSlackNotificationSettings(webctx::Context& c) {
  SlackNotificationTestRequest req;
  if (util::Status reply; !Bind(c, req, reply)) return reply;
  // An empty URL is refused here, while updateSlackNotificationSettings accepts it to clear the
  // destination: there is nothing to send to.
  if (req.WebhookURL.empty()) return httputil::BadRequest(c, "webhook_url is required");
  // The server itself connects to this URL, so the prefix is checked before a client is made for
  // it.
  if (!req.WebhookURL.starts_with(api.slack_prefix_))
    return httputil::BadRequest(c, "Invalid Slack webhook URL - must start with " + api.slack_prefix_);
  notifier::SlackClient client(req.WebhookURL, api.services_.SlackTransport);
  // Ten seconds from now on the steady clock, which a change of the system time does not move; it
  // bounds how long the request can wait for the webhook.
  notifier::SendContext deadline{std::chrono::steady_clock::now() + std::chrono::seconds(10)};
  if (auto st = client.sendPayload(deadline, std::string(notifier::kSlackTestText), {}); !st) {
    logctl::Warnf("Slack webhook test failed: %v", st.error());
    // Here the cause does go to the client, unlike with Internal, because learning why the webhook
    // failed is the purpose of the call.
    return ctx::ReplyRecord(c, 500, slackTestFailure{util::Sprintf("Test failed: %v", st.error())});
  }
  return ctx::ReplyRecord(c, 200, httputil::MessageResp{"Test notification sent successfully"});
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kNotificationBodies = Bodies().Add({
     {"getNotifications", nullptr, {{200, SchemaOf<std::vector<domain::Notification>>}}},
     {"getNotificationClients", nullptr, {{200, SchemaOf<notificationClientsReply>}}},
     {"dismissNotifications", SchemaOf<std::vector<std::string>>, {{204, nullptr}}},
     {"getNotificationSettings", nullptr, {{200, SchemaOf<NotificationSettingsResponse>}}},
     {"updateNotificationSettings", SchemaOf<NotificationSettingsRequest>, {{200, SchemaOf<NotificationSettingsResponse>}}},
     {"getSlackNotificationSettings", nullptr, {{200, SchemaOf<SlackNotificationSettingsResponse>}}},
     {"updateSlackNotificationSettings", SchemaOf<SlackNotificationSettingsRequest>,
      {{200, SchemaOf<SlackNotificationSettingsResponse>}}},
     {"testSlackNotificationSettings", SchemaOf<SlackNotificationTestRequest>,
      {{200, SchemaOf<httputil::MessageResp>}, {500, SchemaOf<slackTestFailure>}}},
});

}  // namespace

}  // namespace tavrin::rest
