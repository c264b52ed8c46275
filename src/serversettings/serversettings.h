// The run-time settings of the server: one record of 60 typed settings with
// their defaults, filter groups and bounds; the current record, replaced as a
// whole on every change; the change hooks per group; the hardened values of
// FedRAMP mode; and the validation of a change.
//
// Readers in many threads hold the current record while others change the
// settings, so a published record is never written again: every change
// builds a new record and publishes it (copy on write). A reader that holds a
// record from Get() keeps a consistent view; only new defaults (shared by all
// records through the framework's default cells) show through at once.
//
// Secrets among the settings (SecretSettings) are never shown by the readers
// meant for people (GetProperties, MarshalJSON): a set secret reads as
// "**REDACTED**". A change that hands the marker back keeps the secret it
// stands for.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/apidclient/usercontext.h"
#include "lib/settings/settings.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "lib/vxsync/pool.h"

namespace tavrin::serversettings {

// The TLS server name of the sensor link that sensors are given by default.
inline constexpr std::string_view kDefaultServerSSLName = "tavrin-server";
inline constexpr std::string_view kDefaultSlackNotificationConfig =
    R"({"enabled":false,"webhook_url":"","severities":[],"types":[],"max_per_minute":10,"max_per_hour":100,)"
    R"("batch_enabled":false,"batch_max_size":10,"batch_max_wait_seconds":30})";
inline constexpr std::string_view kRedacted = "**REDACTED**";

struct PropertySet;
// The settings as the API document shows them: an object of every key with
// its value's type and default.
vxjson::JSONObject SettingsSchema();
// For lib/vxjson/describe.h, a template so that only the document's builder
// needs the describer.
template <class Set>
vxjson::JSONObject DescribeJSON(Set& s, const PropertySet*) {
  return s.Named("serversettings.PropertySet", SettingsSchema());
}

struct PropertySet {
  settings::BoolProp FedRAMPModeEnable;              // "security.fedramp_mode.enable"
  settings::BoolProp UsernameUniqueWindowEnable;     // "security.username_uniq.enable"
  settings::StringProp UsernameUniqueWindow;         // "security.username_uniq.window"
  settings::BoolProp TLS11Enable;                    // "security.protocols.tlsv11.enable"
  settings::Int64Prop LoginBruteForceWarnThreshold;  // "security.brute_force.warning_threshold"
  settings::Int64Prop LoginBruteForceMaxAttempts;    // "security.brute_force.max_attempts"
  settings::BoolProp LoginBruteForceEnable;          // "security.brute_force.enable"
  settings::Int64Prop LoginBruteForceLockout;        // "security.brute_force.lockout"
  settings::BoolProp LoginAutoLogoutEnable;          // "security.auto_logout.enable"
  settings::Int64Prop LoginAutoLogoutTimeout;        // "security.auto_logout.timeout"
  settings::BoolProp CommonCriteriaEnable;           // "mode.common_criteria.enable"
  settings::BoolProp Login2faEnabled;                // "2fa.enabled"
  settings::StringProp Login2faPasscode;             // "passcode_2fa"
  settings::StringProp BannerTitle;                  // "banner_title"
  settings::StringProp BannerText;                   // "banner_text"
  settings::BoolProp BannerEnable;                   // "banner.enable"
  settings::BoolProp StrictPwEnable;                 // "mode.password.strict"
  settings::BoolProp StrictPwMinLengthEnable;        // "strict_pw.min_length.enable"
  settings::Int64Prop StrictPwMinLength;             // "strict_pw.min_length"
  settings::BoolProp StrictPwMaxLengthEnable;        // "strict_pw.max_length.enable"
  settings::Int64Prop StrictPwMaxLength;             // "strict_pw.max_length"
  settings::BoolProp StrictPwUpperAndLower;          // "strict_pw.upper_and_lower"
  settings::BoolProp StrictPwDigits;                 // "strict_pw.digits"
  settings::BoolProp StrictPwSpecials;               // "strict_pw.specials"
  settings::BoolProp StrictPwHistoryCountEnable;     // "strict_pw.history_count.enable"
  settings::Int64Prop StrictPwHistoryCount;          // "strict_pw.history_count"
  settings::BoolProp StrictPwDictionary;             // "strict_pw.dictionary"
  settings::BoolProp StrictPwMinCharDiffEnable;      // "strict_pw.min_char_diff.enable"
  settings::Int64Prop StrictPwMinCharDiff;           // "strict_pw.min_char_diff"
  settings::BoolProp ExpirePwEnable;                 // "expire_pw.enable"
  settings::Int64Prop ExpirePwDays;                  // "expire_pw.days"
  settings::Int64Prop ExpirePwDaysNotice;            // "expire_pw.days_notice"
  settings::Int64Prop ExpirePwMinDays;               // "expire_pw.min_days"
  settings::BoolProp LoginPwChangeOnResetEnable;     // "login.pw_change_on_reset.enable"
  settings::StringProp DefaultAuthenticator;         // "default_authenticator"
  settings::BoolProp TacacsPlusEnable;               // "tacacs_plus.enable"
  settings::BoolProp LdapEnable;                     // "ldap.enable"
  settings::BoolProp RadiusEnable;                   // "radius.enable"
  settings::BoolProp MultipleOrgEnable;              // "multiple_org.enable"
  settings::StringProp SamlIdp1SsoURL;               // "saml.idp1.sso_url"
  settings::StringProp SamlIdp1Name;                 // "saml.idp1.name"
  settings::StringProp SamlIdp1NameIDFormat;         // "saml.idp1.name_id_format"
  settings::BoolProp ThrottleSensorUpdates;          // "throttle_sensor_updates.enable"
  settings::BoolProp SingleSensorModeEnable;         // "single_sensor_mode.enable"
  settings::StringProp TavrinServerURL;              // "tavrin.server_url"
  settings::StringProp TavrinServerSSLName;          // "tavrin.server_sslname"
  settings::StringProp TavrinVersion;                // "tavrin.version"
  settings::BoolProp ClientHasTavrinEnabled;         // "tavrin.enable"
  settings::StringProp TacacsPlusSocketAddress;      // "tacacs_plus.socket_address"
  settings::Int64Prop HealthNotificationInterval;    // "health_notification.interval"
  settings::BoolProp DiskSpaceHealthEnabled;         // "disk_space.enabled"
  settings::Int64Prop DiskSpaceWarningThreshold;     // "disk_space.warning_threshold"
  settings::Int64Prop DiskSpaceFailureThreshold;     // "disk_space.failure_threshold"
  settings::BoolProp CertExpiryHealthEnabled;        // "cert_expiry.enabled"
  settings::Int64Prop CertExpiryWarningDays;         // "cert_expiry.warning_days"
  settings::BoolProp BackupHealthEnabled;            // "backup.enabled"
  settings::StringProp SlackNotificationConfig;      // "slack_notification_config"
  settings::StringProp SlackNotificationWebhookURL;  // "slack_notification_webhook_url"
  settings::StringProp WebhookNotificationConfigs;   // "webhook_notification_configs"
  settings::StringProp WebhookNotificationSecrets;   // "webhook_notification_secrets"

  // The special members are compiled once, in serversettings.cpp: inline, the
  // destruction of the sixty settings alone was 20 KB of code in every file.
  PropertySet();
  PropertySet(const PropertySet&);
  PropertySet(PropertySet&&) noexcept;
  PropertySet& operator=(const PropertySet&);
  PropertySet& operator=(PropertySet&&) noexcept;
  ~PropertySet();

  static const settings::RecordType& SettingsType();

  // Every property gets its default as an explicit value.
  void ResetValuesToDefault();
  // Every explicitly set value becomes the default of its setting for all
  // populated records.
  void MakeValuesDefault() const;
  PropertySet Clone() const { return *this; }
  // All 60 keys with their effective values; secrets redacted.
  util::Result<std::string> MarshalJSON() const;
  // Defaults populated, then every key of the object set explicitly; the
  // decoder's error is returned; a value that does not fit its setting
  // raises BadRequest naming the key.
  util::Status UnmarshalJSON(std::string_view bytes);
  // The "sensor" settings sorted by key, one "    key, value" line each
  // (" <default>" appended when not set explicitly), between "{" and "}".
  std::string String() const;
};

// A new record populated with the defaults of every setting.
PropertySet NewPropertySet();

inline constexpr settings::Filter AdminVisibleSettingsFilter{"admin"};
inline constexpr settings::Filter MorskSettingsFilter{"morsk"};
inline constexpr settings::Filter FedRampSettingsFilter{"fedramp"};
inline constexpr settings::Filter PasswordSettingsFilter{"password"};
inline constexpr settings::Filter PublicServerSettingsFilter{"public"};
inline constexpr settings::Filter SensorSettingsFilter{"sensor"};
inline constexpr settings::Filter ThrottleUpdatesSettingsFilter{"throttle_updates"};
inline constexpr settings::Filter TimeoutSettingsFilter{"timeout"};
inline constexpr settings::Filter TriggerSyncSettingsFilter{"trigger_sync"};
inline constexpr settings::Filter WritableSettingsFilter{"writable"};

// The key sets of the filters.
const vxjson::BoolMap& PasswordServerSettings();
const vxjson::BoolMap& TimeoutSettings();
const vxjson::BoolMap& TriggerSyncSettings();
const vxjson::BoolMap& ThrottleUpdatesSettings();
const vxjson::BoolMap& PublicServerSettings();
const vxjson::BoolMap& SensorSettings();
const vxjson::BoolMap& WritableSettings();
const vxjson::BoolMap& MorskSettings();
const vxjson::BoolMap& FedRampSettings();
// The settings that hold secrets: the "password" keys, "passcode_2fa" and
// "slack_notification_config" (its "webhook_url" member). They are stored
// encrypted and never shown in reads.
const vxjson::BoolMap& SecretSettings();

// Replaces the values of set secrets in a settings object by "**REDACTED**"
// ("webhook_notification_secrets" member by member, the "webhook_url" of
// "slack_notification_config"); empty values stay empty.
void RedactSecrets(vxjson::JSONObject& obj);
// Puts back the values of `current` wherever a secret of `changes` holds the
// redaction marker (whole or member), so a read handed back keeps secrets.
void RestoreRedactedSecrets(vxjson::JSONObject& changes, const PropertySet& current);

using RemoteUserContext = apidclient::RemoteUserContext;
using NotificationFunc = std::function<void(std::shared_ptr<const RemoteUserContext>)>;

// The settings of one server: the current record, its lock and the hooks.
// One process-wide instance serves the server (Global()); tests make their
// own.
class ServerSettings {
 public:
  // Hooks run on `hooks` (the process-wide background pool when null).
  explicit ServerSettings(vxsync::Executor* hooks = nullptr);
  ServerSettings(const ServerSettings&) = delete;
  ServerSettings& operator=(const ServerSettings&) = delete;

  // The current record, shared; never changed after it was published.
  std::shared_ptr<const PropertySet> Get() const;
  // Every key of the filter with its effective value (secrets redacted).
  // Raises "Can not marshal settings obj. no metadata" for a filter that no
  // setting declares.
  vxjson::JSONObject GetProperties(std::string_view filter) const;
  // Merges the record's explicitly set values into a copy of the current
  // record and publishes it; with notify starts the hooks of every group
  // the record touches, with the context or else a "SYSTEM" context.
  // Nothing is checked (stored values and programs' own changes).
  void Merge(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec, bool notify);
  // The first failed check of the record's set values over the current ones
  // (the error carries a BadRequest exception), or no error. A check ahead
  // of a change; Write checks again under the write lock.
  util::Status Validate(const PropertySet& rec) const;

  struct WriteOptions {
    bool notify = false;    // start the hooks of the groups the change touches
    bool validate = false;  // the result must pass Validate's checks
  };
  // Hands the change (every explicitly set key with its value, secrets
  // restored) to its keeper before it is published; an error refuses it.
  using KeepFunc = std::function<util::Status(const vxjson::JSONObject& changes)>;
  // The one write of a change, all under the write lock, which serialises
  // every change from reading the current record to publishing the next:
  // the record is converted to its change set once; redaction markers are
  // replaced by the secrets they stand for; the change goes over a copy of
  // the current record, which is checked (with validate), kept (with
  // `keep`) and only then published. A failure publishes nothing. Hooks
  // start after the lock is released, as for Merge.
  util::Status Write(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec, WriteOptions opts,
                     const KeepFunc& keep = nullptr);
  // Forces the FedRAMP values into the current record (published as a new
  // one); the forced keys and values. No hooks, nothing stored.
  vxjson::JSONObject SetFedRampSettings(bool keepMultipleOrg);
  // Publishes a current record whose every property holds its default as an
  // explicit value.
  void ResetValuesToDefault();
  // The record's set values become the defaults of all populated records.
  void MakeValuesDefault(const PropertySet& rec);

  void OnSensorSettingsChange(NotificationFunc fn);
  void OnTriggerSyncSettingsChange(NotificationFunc fn);
  void OnTimeoutChange(NotificationFunc fn);
  void OnThrottleUpdatesChange(NotificationFunc fn);

 private:
  // Publishes the result of `change` applied to a copy of the current
  // record, under the write lock.
  template <class F>
  auto Replace(F&& change);
  // Swaps the published record (under the exclusive lock, which readers
  // meet only for the time of a pointer copy); with notify, the hooks of
  // the groups `changes` touches.
  std::vector<NotificationFunc> Publish(std::shared_ptr<const PropertySet> next, const vxjson::JSONObject* changes);
  void StartHooks(std::shared_ptr<const RemoteUserContext> ctx, std::vector<NotificationFunc> hooks);

  vxsync::Executor* hooks_;
  // The write lock: taken by every change for the whole of it, before the
  // exclusive lock of the record.
  std::mutex writeMu_;
  mutable std::shared_mutex serverSettingsMutex_;
  std::shared_ptr<const PropertySet> cachedServerSettings_;
  std::vector<NotificationFunc> sensorUpdateNotificationList_;
  std::vector<NotificationFunc> triggerSyncUpdateNotificationList_;
  std::vector<NotificationFunc> timeoutUpdateNotificationList_;
  std::vector<NotificationFunc> throttleUpdatesNotificationList_;
};

// The server's own settings.
ServerSettings& Global();

// The operations of Global().
std::shared_ptr<const PropertySet> Get();
vxjson::JSONObject GetProperties(std::string_view filter);
void Merge(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec, bool notify);
util::Status Validate(const PropertySet& rec);
vxjson::JSONObject SetFedRampSettings(bool keepMultipleOrg);
void OnSensorSettingsChange(NotificationFunc fn);
void OnTriggerSyncSettingsChange(NotificationFunc fn);
void OnTimeoutChange(NotificationFunc fn);
void OnThrottleUpdatesChange(NotificationFunc fn);

}  // namespace tavrin::serversettings
