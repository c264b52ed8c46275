/*
 * Holds the server settings as a record of typed properties and publishes the current one as a
 * shared, constant snapshot. A write copies the snapshot, merges or changes the copy and then
 * swaps the pointer, so readers keep whatever record they already hold. Writers take writeMu_
 * first and serverSettingsMutex_ only for the swap, which also collects the hooks whose key groups
 * were touched. Those hooks are posted to an executor after both locks are released. Secrets leave
 * as a marker in JSON output, and a marker that comes back in a write is replaced with the current
 * secret before anything is checked or stored.
 */
#include "serversettings/serversettings.h"

#include <algorithm>

#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/reentrant.h"

namespace tavrin::serversettings {

namespace {
// Label that Publish and MakeValuesDefault hand to the locker when they take serverSettingsMutex_.
constexpr std::string_view kReplaceLabel = "server settings replace";
}

// Copying matters here: a write copies the current record, changes the copy and publishes that, so
// a property added to the class must copy its value too.
PropertySet::PropertySet() = default;
PropertySet::PropertySet(const PropertySet&) = default;
PropertySet::PropertySet(PropertySet&&) noexcept = default;
PropertySet& PropertySet::operator=(const PropertySet&) = default;
PropertySet& PropertySet::operator=(PropertySet&&) noexcept = default;
PropertySet::~PropertySet() = default;

// Each entry ties a member to its key, its default, its comma-separated tags and its member name.
// Defaults are given as text whatever the property type, for example "60" for an integer and
// "false" for a switch. The function-local static is built once, on first use. Several keys are
// repeated as literals in SecretSettings, SecretProp and SetFedRampSettings, so a renamed key has
// to be changed there as well.
const settings::RecordType& PropertySet::SettingsType() {
  static const settings::RecordType type(
      "serversettings.PropertySet",
      {
          settings::Field(&PropertySet::FedRAMPModeEnable, "security.fedramp_mode.enable", "false",
                          "admin,morsk,sensor,writable", "FedRAMPModeEnable"),
          settings::Field(&PropertySet::UsernameUniqueWindowEnable, "security.username_uniq.enable", "false",
                          "admin,writable,fedramp", "UsernameUniqueWindowEnable"),
          settings::Field(&PropertySet::UsernameUniqueWindow, "security.username_uniq.window", "17520h",
                          "admin,writable,fedramp", "UsernameUniqueWindow"),
          settings::Field(&PropertySet::TLS11Enable, "security.protocols.tlsv11.enable", "false",
                          "sensor,morsk,admin,writable,fedramp", "TLS11Enable"),
          settings::Field(&PropertySet::LoginBruteForceWarnThreshold, "security.brute_force.warning_threshold", "5",
                          "admin,user,writable", "LoginBruteForceWarnThreshold"),
          settings::Field(&PropertySet::LoginBruteForceMaxAttempts, "security.brute_force.max_attempts", "6",
                          "sensor,morsk,admin,user,writable,fedramp", "LoginBruteForceMaxAttempts"),
          settings::Field(&PropertySet::LoginBruteForceEnable, "security.brute_force.enable", "false",
                          "sensor,morsk,admin,user,writable,fedramp", "LoginBruteForceEnable"),
          settings::Field(&PropertySet::LoginBruteForceLockout, "security.brute_force.lockout", "15",
                          "sensor,morsk,admin,user,writable,fedramp", "LoginBruteForceLockout"),
          settings::Field(&PropertySet::LoginAutoLogoutEnable, "security.auto_logout.enable", "true",
                          "sensor,morsk,admin,user,writable,timeout,fedramp", "LoginAutoLogoutEnable"),
          settings::Field(&PropertySet::LoginAutoLogoutTimeout, "security.auto_logout.timeout", "60",
                          "sensor,morsk,admin,user,writable,timeout,fedramp", "LoginAutoLogoutTimeout"),
          settings::Field(&PropertySet::CommonCriteriaEnable, "mode.common_criteria.enable", "false",
                          "sensor,morsk,admin,user,writable,fedramp", "CommonCriteriaEnable"),
          settings::Field(&PropertySet::Login2faEnabled, "2fa.enabled", "false", "admin,user,writable,fedramp",
                          "Login2faEnabled"),
          settings::Field(&PropertySet::Login2faPasscode, "passcode_2fa", "", "admin,user,writable",
                          "Login2faPasscode"),
          settings::Field(&PropertySet::BannerTitle, "banner_title", "Default banner title",
                          "public,admin,user,writable,fedramp", "BannerTitle"),
          settings::Field(&PropertySet::BannerText, "banner_text", "Default banner text",
                          "trigger_sync,public,admin,user,writable,fedramp", "BannerText"),
          settings::Field(&PropertySet::BannerEnable, "banner.enable", "false",
                          "trigger_sync,public,admin,user,writable,fedramp", "BannerEnable"),
          settings::Field(&PropertySet::StrictPwEnable, "mode.password.strict", "false",
                          "sensor,morsk,admin,user,writable,fedramp", "StrictPwEnable"),
          settings::Field(&PropertySet::StrictPwMinLengthEnable, "strict_pw.min_length.enable", "true",
                          "sensor,morsk,admin,user,writable,fedramp", "StrictPwMinLengthEnable"),
          settings::Field(&PropertySet::StrictPwMinLength, "strict_pw.min_length", "8",
                          "sensor,morsk,admin,user,writable,fedramp", "StrictPwMinLength"),
          settings::Field(&PropertySet::StrictPwMaxLengthEnable, "strict_pw.max_length.enable", "false",
                          "admin,user,writable", "StrictPwMaxLengthEnable"),
          settings::Field(&PropertySet::StrictPwMaxLength, "strict_pw.max_length", "64", "admin,user,writable",
                          "StrictPwMaxLength"),
          settings::Field(&PropertySet::StrictPwUpperAndLower, "strict_pw.upper_and_lower", "true",
                          "admin,user,writable,fedramp", "StrictPwUpperAndLower"),
          settings::Field(&PropertySet::StrictPwDigits, "strict_pw.digits", "true", "admin,user,writable,fedramp",
                          "StrictPwDigits"),
          settings::Field(&PropertySet::StrictPwSpecials, "strict_pw.specials", "true", "admin,user,writable,fedramp",
                          "StrictPwSpecials"),
          settings::Field(&PropertySet::StrictPwHistoryCountEnable, "strict_pw.history_count.enable", "true",
                          "admin,user,writable,fedramp", "StrictPwHistoryCountEnable"),
          settings::Field(&PropertySet::StrictPwHistoryCount, "strict_pw.history_count", "5",
                          "admin,user,writable,fedramp", "StrictPwHistoryCount"),
          settings::Field(&PropertySet::StrictPwDictionary, "strict_pw.dictionary", "true",
                          "admin,user,writable,fedramp", "StrictPwDictionary"),
          settings::Field(&PropertySet::StrictPwMinCharDiffEnable, "strict_pw.min_char_diff.enable", "false",
                          "sensor,morsk,admin,user,writable,fedramp", "StrictPwMinCharDiffEnable"),
          settings::Field(&PropertySet::StrictPwMinCharDiff, "strict_pw.min_char_diff", "8",
                          "sensor,morsk,admin,user,writable,fedramp", "StrictPwMinCharDiff"),
          settings::Field(&PropertySet::ExpirePwEnable, "expire_pw.enable", "false",
                          "sensor,morsk,admin,user,writable,fedramp", "ExpirePwEnable"),
          settings::Field(&PropertySet::ExpirePwDays, "expire_pw.days", "60",
                          "sensor,morsk,admin,user,writable,fedramp", "ExpirePwDays"),
          settings::Field(&PropertySet::ExpirePwDaysNotice, "expire_pw.days_notice", "7",
                          "sensor,morsk,admin,user,writable,fedramp", "ExpirePwDaysNotice"),
          settings::Field(&PropertySet::ExpirePwMinDays, "expire_pw.min_days", "0", "sensor,morsk,admin,user,writable",
                          "ExpirePwMinDays"),
          settings::Field(&PropertySet::LoginPwChangeOnResetEnable, "login.pw_change_on_reset.enable", "true",
                          "admin,user,writable,fedramp", "LoginPwChangeOnResetEnable"),
          settings::Field(&PropertySet::DefaultAuthenticator, "default_authenticator", "local",
                          "public,morsk,admin,user", "DefaultAuthenticator"),
          settings::Field(&PropertySet::TacacsPlusEnable, "tacacs_plus.enable", "false", "public,morsk,admin,user",
                          "TacacsPlusEnable"),
          settings::Field(&PropertySet::LdapEnable, "ldap.enable", "false", "public,morsk,admin,user", "LdapEnable"),
          settings::Field(&PropertySet::RadiusEnable, "radius.enable", "false", "public,morsk,admin,user",
                          "RadiusEnable"),
          settings::Field(&PropertySet::MultipleOrgEnable, "multiple_org.enable", "false",
                          "public,morsk,admin,user,writable", "MultipleOrgEnable"),
          settings::Field(&PropertySet::SamlIdp1SsoURL, "saml.idp1.sso_url", "", "public,morsk,admin,user",
                          "SamlIdp1SsoURL"),
          settings::Field(&PropertySet::SamlIdp1Name, "saml.idp1.name", "", "public,morsk,admin,user", "SamlIdp1Name"),
          settings::Field(&PropertySet::SamlIdp1NameIDFormat, "saml.idp1.name_id_format", "", "public,morsk,admin,user",
                          "SamlIdp1NameIDFormat"),
          settings::Field(&PropertySet::ThrottleSensorUpdates, "throttle_sensor_updates.enable", "false",
                          "admin,user,writable,throttle_updates", "ThrottleSensorUpdates"),
          settings::Field(&PropertySet::SingleSensorModeEnable, "single_sensor_mode.enable", "false",
                          "public,admin,user", "SingleSensorModeEnable"),
          settings::Field(&PropertySet::TavrinServerURL, "tavrin.server_url", "", "morsk,admin,user,public",
                          "TavrinServerURL"),
          settings::Field(&PropertySet::TavrinServerSSLName, "tavrin.server_sslname", kDefaultServerSSLName,
                          "sensor,morsk", "TavrinServerSSLName"),
          settings::Field(&PropertySet::TavrinVersion, "tavrin.version", "", "sensor,morsk", "TavrinVersion"),
          settings::Field(&PropertySet::ClientHasTavrinEnabled, "tavrin.enable", "false", "morsk,public,admin,user",
                          "ClientHasTavrinEnabled"),
          settings::Field(&PropertySet::TacacsPlusSocketAddress, "tacacs_plus.socket_address", "", "admin,morsk",
                          "TacacsPlusSocketAddress"),
          settings::Field(&PropertySet::HealthNotificationInterval, "health_notification.interval", "86400",
                          "admin,user,writable", "HealthNotificationInterval"),
          settings::Field(&PropertySet::DiskSpaceHealthEnabled, "disk_space.enabled", "true", "admin,user,writable",
                          "DiskSpaceHealthEnabled"),
          settings::Field(&PropertySet::DiskSpaceWarningThreshold, "disk_space.warning_threshold", "85",
                          "admin,user,writable", "DiskSpaceWarningThreshold"),
          settings::Field(&PropertySet::DiskSpaceFailureThreshold, "disk_space.failure_threshold", "95",
                          "admin,user,writable", "DiskSpaceFailureThreshold"),
          settings::Field(&PropertySet::CertExpiryHealthEnabled, "cert_expiry.enabled", "true", "admin,user,writable",
                          "CertExpiryHealthEnabled"),
          settings::Field(&PropertySet::CertExpiryWarningDays, "cert_expiry.warning_days", "30", "admin,user,writable",
                          "CertExpiryWarningDays"),
          settings::Field(&PropertySet::BackupHealthEnabled, "backup.enabled", "true", "admin,user,writable",
                          "BackupHealthEnabled"),
          settings::Field(&PropertySet::SlackNotificationConfig, "slack_notification_config",
                          kDefaultSlackNotificationConfig, "admin,writable", "SlackNotificationConfig"),
          settings::Field(&PropertySet::SlackNotificationWebhookURL, "slack_notification_webhook_url", "",
                          "admin,writable,password", "SlackNotificationWebhookURL"),
          settings::Field(&PropertySet::WebhookNotificationConfigs, "webhook_notification_configs", "[]",
                          "admin,writable", "WebhookNotificationConfigs"),
          settings::Field(&PropertySet::WebhookNotificationSecrets, "webhook_notification_secrets", "{}",
                          "admin,writable,password", "WebhookNotificationSecrets"),
      });
  return type;
}

PropertySet NewPropertySet() {
  // The record has its defaults filled in before it is handed out; the ServerSettings constructor
  // uses such a record as the first snapshot, so Get has a record to return before the first
  // write.
  PropertySet p;
  settings::AllProperties.PopulateDefaults(p);
  return p;
}

// ---- record operations ------------------------------------------------------------

vxjson::JSONObject SettingsSchema() {
  // Builds one schema entry per setting, in the order SettingsInOrder yields them. A string
  // setting with default "local" becomes an entry with type "string" and default "local".
  auto properties = vxjson::JSONObject::New();
  for (const auto& info : settings::SettingsInOrder(PropertySet::SettingsType())) {
    vxjson::JSONObject p;
    switch (info->propType) {
      case settings::Kind::Bool:
        p.Set("type", vxjson::JSONValue("boolean"));
        break;
      case settings::Kind::Int64:
        p.Set("type", vxjson::JSONValue("integer"));
        p.Set("format", vxjson::JSONValue("int64"));
        break;
      case settings::Kind::String:
        p.Set("type", vxjson::JSONValue("string"));
        break;
      case settings::Kind::None:
        // This continues the for loop, not just the switch, so a setting without a known kind gets
        // no schema entry.
        continue;
    }
    // A null default is left out instead of being written as null, which would not match the
    // declared type.
    if (!info->Default.IsNull()) p.Set("default", info->Default);
    properties.Set(info->Name, vxjson::JSONValue(std::move(p)));
  }
  return vxjson::JSONObject{{"type", vxjson::JSONValue("object")}, {"properties", vxjson::JSONValue(std::move(properties))}};
}

// Walks the same metadata as the schema and writes the default into each settable property through
// SetValue. The record is changed in place, so a shared snapshot has to be copied first, as
// ServerSettings::ResetValuesToDefault does through Replace.
void PropertySet::ResetValuesToDefault() {
  for (const auto& info : settings::SettingsInOrder(SettingsType())) {
    std::visit(
        [](auto* p) {
          using F = std::remove_pointer_t<decltype(p)>;
          // The visitor is instantiated for each alternative of the field variant. The
          // compile-time test drops the call for types that are not settable properties and need
          // not have SetValue or DefaultValue.
          if constexpr (std::is_base_of_v<settings::settableProperty, F>) p->SetValue(p->DefaultValue());
        },
        info->field->Of(this));
  }
}

// Turns the values of this record into the defaults. Since the defaults are shared, the effect
// reaches beyond this object, and ServerSettings::MakeValuesDefault therefore calls it under the
// exclusive lock.
void PropertySet::MakeValuesDefault() const {
  // Field access through Of takes a non-const pointer, hence the cast; the visitor only reads
  // values from the record itself.
  auto* self = const_cast<PropertySet*>(this);
  for (const auto& info : settings::SettingsInOrder(SettingsType())) {
    std::visit(
        [&](auto* p) {
          using F = std::remove_pointer_t<decltype(p)>;
          // Text values are logged as the redaction marker because a string setting may be a
          // secret and this code does not tell which. Integers and switches are logged as they
          // are.
          if constexpr (std::is_same_v<F, settings::StringProp>) {
            logctl::PropertySets.Debugf("Default StringProp '%v' hasValue:%v value:'%v'", info->Name, p->HasValue(),
                                        kRedacted);
          } else if constexpr (std::is_same_v<F, settings::Int64Prop>) {
            logctl::PropertySets.Debugf("Default Int64Prop '%v' hasValue:%v value:%v", info->Name, p->HasValue(),
                                        p->Value());
          } else if constexpr (std::is_same_v<F, settings::BoolProp>) {
            logctl::PropertySets.Debugf("Default BoolProp '%v' hasValue:%v value:%v", info->Name, p->HasValue(),
                                        p->Value());
          }
          // A property without a value of its own is skipped, so its existing default stays in
          // force.
          if constexpr (std::is_base_of_v<settings::settableProperty, F>) {
            // SetDefault writes the shared default; the record stays as it is.
            if (p->HasValue()) p->SetDefault(p->Value());
          }
        },
        info->field->Of(self));
  }
}

util::Result<std::string> PropertySet::MarshalJSON() const {
  // Redaction works on the JSON object built from the record, so the record keeps its real secrets
  // and only the encoded text carries markers.
  auto obj = settings::AllProperties.ToJSON(settings::SerializeAllValues, *this);
  RedactSecrets(obj);
  return vxjson::Encode(vxjson::JSONValue(obj));
}

// Reads the text into this record and returns the status of the parse. Markers are not resolved
// here, since this record knows nothing of the current secrets; ServerSettings::Write does that
// when the record is merged.
util::Status PropertySet::UnmarshalJSON(std::string_view bytes) {
  return settings::AllProperties.UnmarshalFilteredJSON(settings::SerializeAllValues, *this, bytes);
}

// Lists the sensor settings, one "key, value" pair per indented line between braces. A line ends
// in " <default>" when hasValue reports that the record has no value of its own, which tells an
// explicit value from an inherited one even if the two are equal.
std::string PropertySet::String() const {
  auto values = SensorSettingsFilter.ToJSON(settings::AsIs, *this);
  auto keys = settings::metadataOfType(SensorSettingsFilter.Name(), SettingsType());
  std::string out = "{";
  for (const auto& [key, value] : values) {
    out += util::Sprintf("\n    %s, %v", key, value);
    auto it = keys->find(key);
    if (it != keys->end() && !settings::hasValue(*it->second, const_cast<PropertySet*>(this))) out += " <default>";
  }
  out += "\n}";
  return out;
}

// ---- key sets ------------------------------------------------------------------------

#define TAVRIN_KEYSET(fn, filter)                                         \
  const vxjson::BoolMap& fn() {                                           \
    static const vxjson::BoolMap keys = filter.KeysOfType<PropertySet>(); \
    return keys;                                                          \
  }
// Each function computes its key set from the filter on first call and returns a reference that
// stays valid for the life of the process. The sensor, trigger-sync, timeout and throttle sets
// also decide in Publish which hooks a write starts.
TAVRIN_KEYSET(PasswordServerSettings, PasswordSettingsFilter)
TAVRIN_KEYSET(TimeoutSettings, TimeoutSettingsFilter)
TAVRIN_KEYSET(TriggerSyncSettings, TriggerSyncSettingsFilter)
TAVRIN_KEYSET(ThrottleUpdatesSettings, ThrottleUpdatesSettingsFilter)
TAVRIN_KEYSET(PublicServerSettings, PublicServerSettingsFilter)
TAVRIN_KEYSET(SensorSettings, SensorSettingsFilter)
TAVRIN_KEYSET(WritableSettings, WritableSettingsFilter)
TAVRIN_KEYSET(MorskSettings, MorskSettingsFilter)
TAVRIN_KEYSET(FedRampSettings, FedRampSettingsFilter)
#undef TAVRIN_KEYSET

const vxjson::BoolMap& SecretSettings() {
  // RedactSecrets, RestoreRedactedSecrets and Write all loop over this set. The two keys added by
  // name do not carry the password tag in SettingsType. A further secret also needs a branch in
  // SecretProp, or its marker cannot be turned back into the stored value.
  static const vxjson::BoolMap keys = [] {
    // This is a copy, so the additions below do not alter the set that PasswordServerSettings
    // shares with its other callers.
    vxjson::BoolMap k = PasswordServerSettings();
    k.Add("passcode_2fa");
    k.Add("slack_notification_config");
    return k;
  }();
  return keys;
}

// ---- redaction -------------------------------------------------------------------------

namespace {

// These two settings hold a JSON object as text and are redacted member by member, so a client can
// still see which members exist. In the secrets object each member counts as secret; in the Slack
// configuration only webhook_url does.
constexpr std::string_view kWebhookSecrets = "webhook_notification_secrets";
constexpr std::string_view kSlackConfig = "slack_notification_config";
constexpr std::string_view kSlackWebhookMember = "webhook_url";

// Yields nullopt both for text that does not parse and for valid JSON of another type, such as
// "[]". Callers then treat the text as one opaque value.
std::optional<vxjson::JSONObject> ParseObject(const std::string& text) {
  auto v = vxjson::Parse(text);
  if (!v || !v->IsObject()) return std::nullopt;
  return *v->object_if();
}

// The result becomes the text of a setting, so no trailing newline is added. If encoding fails,
// the result is an empty string.
std::string EncodeCompact(const vxjson::JSONObject& o) {
  auto out = vxjson::Encode(vxjson::JSONValue(o), vxjson::EncodeOptions{.trailing_newline = false});
  return out ? *out : std::string();
}

// Null and the empty string count as empty; a number, false or an empty object does not. Empty
// values are left unredacted, which lets a client tell an unset secret from a set one.
bool IsEmptyValue(const vxjson::JSONValue& v) {
  auto* s = v.string_if();
  return v.IsNull() || (s && s->empty());
}

// The members of `obj` that `pick` selects, with their values redacted.
// Nullopt when the text is no JSON object.
std::optional<std::string> RedactMembers(const std::string& text, const std::function<bool(std::string_view)>& pick) {
  auto obj = ParseObject(text);
  if (!obj) return std::nullopt;
  bool changed = false;
  // Changes go into a copy because the loop is iterating over the original object. With AnyMember,
  // {"a":"x","b":""} keeps b as it is and only a gets the marker.
  vxjson::JSONObject out = obj->Copy();
  for (const auto& [k, v] : *obj) {
    if (pick(k) && !IsEmptyValue(v)) {
      out.Set(k, vxjson::JSONValue(kRedacted));
      changed = true;
    }
  }
  // When nothing was redacted the given text is returned untouched, so its spacing survives; only
  // a changed object is encoded anew.
  return changed ? EncodeCompact(out) : text;
}

// The reverse of RedactMembers. If the incoming text has a as the marker and b as "new", and the
// current text is {"a":"old","b":"x"}, the result is {"a":"old","b":"new"}. Members are matched by
// name, so a marker under a renamed member finds no old value and the member is removed. Returns
// nullopt when the incoming text is no JSON object.
std::optional<std::string> RestoreMembers(const std::string& text, const std::string& current_text,
                                          const std::function<bool(std::string_view)>& pick) {
  auto obj = ParseObject(text);
  if (!obj) return std::nullopt;
  // Current text that is not an object counts as an empty one. Each selected marker member is then
  // dropped instead of the whole restore failing.
  auto current = ParseObject(current_text).value_or(vxjson::JSONObject::New());
  bool changed = false;
  vxjson::JSONObject out = obj->Copy();
  for (const auto& [k, v] : *obj) {
    auto* s = v.string_if();
    // Only a string exactly equal to the marker is restored. Anything else is a new value from the
    // client and passes through unchanged.
    if (!pick(k) || !s || *s != kRedacted) continue;
    changed = true;
    if (auto* cur = current.Find(k)) {
      out.Set(k, *cur);
    } else {
      // Nothing stood behind the marker: the member holds no secret.
      out.Remove(k);
    }
  }
  return changed ? EncodeCompact(out) : text;
}

// The property of a secret setting in a record.
settings::StringProp* SecretProp(PropertySet& p, std::string_view key) {
  // Has to cover each key of SecretSettings. For a key missing here SecretOf returns an empty
  // string, so a whole-value marker would become empty in the change set, while Write would skip
  // the property and leave the marker in the record.
  if (key == "passcode_2fa") return &p.Login2faPasscode;
  if (key == "slack_notification_webhook_url") return &p.SlackNotificationWebhookURL;
  if (key == kWebhookSecrets) return &p.WebhookNotificationSecrets;
  if (key == kSlackConfig) return &p.SlackNotificationConfig;
  return nullptr;
}

std::string SecretOf(const PropertySet& p, std::string_view key) {
  // The cast only allows sharing SecretProp with callers that write; the property is just read
  // here.
  const auto* prop = SecretProp(const_cast<PropertySet&>(p), key);
  return prop ? prop->Value() : std::string();
}

bool AnyMember(std::string_view) { return true; }
bool SlackWebhookMember(std::string_view k) { return k == kSlackWebhookMember; }

}  // namespace

void RedactSecrets(vxjson::JSONObject& obj) {
  for (const auto& [key, _] : SecretSettings()) {
    const auto* v = obj.Find(key);
    // Absent, null and empty secrets stay as they are, so a marker in the output means that some
    // value is set.
    if (!v || IsEmptyValue(*v)) continue;
    const std::string* text = v->string_if();
    std::optional<std::string> redacted;
    if (text && key == kWebhookSecrets) redacted = RedactMembers(*text, AnyMember);
    if (text && key == kSlackConfig) redacted = RedactMembers(*text, SlackWebhookMember);
    // Falls back to one marker for the whole value when there was no member-wise result. That
    // covers the plain secrets, values that are not strings, and object settings whose text does
    // not parse, so unparsable text is hidden rather than shown.
    obj.Set(key, vxjson::JSONValue(redacted ? *redacted : std::string(kRedacted)));
  }
}

void RestoreRedactedSecrets(vxjson::JSONObject& changes, const PropertySet& current) {
  for (const auto& [key, _] : SecretSettings()) {
    const auto* v = changes.Find(key);
    // Only keys present in the change set are looked at; a secret the client did not send is not
    // added to the changes.
    if (!v) continue;
    const std::string* text = v->string_if();
    if (!text) continue;
    const std::string current_text = SecretOf(current, key);
    // A marker standing for the whole value is handled before the member-wise case, because
    // RedactSecrets produces it for object settings too when their text does not parse.
    if (*text == kRedacted) {
      changes.Set(key, vxjson::JSONValue(current_text));
      continue;
    }
    std::optional<std::string> restored;
    if (key == kWebhookSecrets) restored = RestoreMembers(*text, current_text, AnyMember);
    if (key == kSlackConfig) restored = RestoreMembers(*text, current_text, SlackWebhookMember);
    // The entry is rewritten only if a member was really restored. Text that is no JSON object
    // gives nullopt and stays as sent.
    if (restored && *restored != *text) changes.Set(key, vxjson::JSONValue(*restored));
  }
}

// ---- the current record -----------------------------------------------------------------

ServerSettings::ServerSettings(vxsync::Executor* hooks)
    : hooks_(hooks ? hooks : &vxsync::Background()),
      cachedServerSettings_(std::make_shared<const PropertySet>(NewPropertySet())) {}

// Runs a change on a copy of the current record and publishes the copy, returning what the change
// returns. It passes no change set to Publish, so no hooks start, and it runs no validation. If
// the change throws, nothing is published.
template <class F>
auto ServerSettings::Replace(F&& change) {
  // The lock spans copy, change and publish. Otherwise two writers could start from the same
  // record and the later swap would discard the earlier change.
  std::lock_guard write(writeMu_);
  // Only writers replace the pointer, and they hold the write lock.
  auto next = std::make_shared<PropertySet>(*cachedServerSettings_);
  // A void result cannot be stored in a variable, so the two cases are told apart at compile time.
  // In the other branch the result is saved first, because publishing has to happen before the
  // return.
  if constexpr (std::is_void_v<decltype(change(*next))>) {
    change(*next);
    Publish(std::move(next), nullptr);
  } else {
    auto result = change(*next);
    Publish(std::move(next), nullptr);
    return result;
  }
}

// Swaps in the new record and returns the hooks to start, without running them, so that the caller
// can start them once the locks are gone. The callers hold writeMu_. With null changes the list
// comes back empty.
std::vector<NotificationFunc> ServerSettings::Publish(std::shared_ptr<const PropertySet> next,
                                                      const vxjson::JSONObject* changes) {
  std::vector<NotificationFunc> to_start;
  vxsync::ReentrantLocker lock(serverSettingsMutex_, kReplaceLabel);
  lock.LockExclusive();
  if (changes) {
    // Looks at the keys named in the change set, not at whether a value differs, so writing the
    // same value again still starts the hooks of its group.
    auto touches = [&](const vxjson::BoolMap& group) {
      return std::any_of(changes->begin(), changes->end(), [&](const auto& e) { return group.Contains(e.first); });
    };
    const std::pair<const vxjson::BoolMap*, const std::vector<NotificationFunc>*> groups[] = {
        {&SensorSettings(), &sensorUpdateNotificationList_},
        {&TriggerSyncSettings(), &triggerSyncUpdateNotificationList_},
        {&TimeoutSettings(), &timeoutUpdateNotificationList_},
        {&ThrottleUpdatesSettings(), &throttleUpdatesNotificationList_},
    };
    // Lists are appended group by group. A key that belongs to two groups brings in both lists,
    // and a function registered in both is started twice.
    for (const auto& [keys, list] : groups)
      if (touches(*keys)) to_start.insert(to_start.end(), list->begin(), list->end());
  }
  // The old record is not freed under its readers: each snapshot handed out by Get keeps it alive
  // until released.
  cachedServerSettings_ = std::move(next);
  return to_start;
}

std::shared_ptr<const PropertySet> ServerSettings::Get() const {
  // The shared lock covers only the copy of the pointer. The caller then reads a record that later
  // writes do not change, and must call Get again to see them.
  std::shared_lock lock(serverSettingsMutex_);
  return cachedServerSettings_;
}

vxjson::JSONObject ServerSettings::GetProperties(std::string_view filter) const {
  // The temporary pointer from Get lives until the end of this statement, which keeps the record
  // alive while it is being serialised.
  auto obj = settings::Filter(filter).ToJSON(settings::SerializeAllValues, *Get());
  RedactSecrets(obj);
  return obj;
}

void ServerSettings::Merge(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec, bool notify) {
  // Without checks or keeper the write cannot fail.
  (void)Write(std::move(ctx), rec, {.notify = notify});
}

void ServerSettings::StartHooks(std::shared_ptr<const RemoteUserContext> ctx, std::vector<NotificationFunc> hooks) {
  if (hooks.empty()) return;
  // Hooks are given a system user context when the write came without one. The same context object
  // is shared by the hooks of one write.
  if (!ctx) ctx = apidclient::NewUserContext(std::string(apidclient::SystemUser));
  for (auto& fn : hooks) {
    // Each hook is posted as its own job, and the job holds its own reference to the context, so
    // the context outlives this call.
    auto st = hooks_->Post([fn = std::move(fn), ctx] {
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        // An exception derived from std::exception is logged inside the job instead of reaching
        // the executor. The other hooks are separate jobs and are not affected.
        logctl::Warnf("server settings change hook failed: %v", std::string(e.what()));
      }
    });
    // The settings are already published at this point, so a refused post is only logged and the
    // loop goes on with the next hook.
    if (!st) logctl::Warnf("server settings change hook not started: %v", st.error());
  }
}

namespace {

// The bound itself passes: with low 6, a value of 6 is accepted and 5 gives the message. The
// format receives the bound first and then the value. A disabled rule passes any value.
std::optional<std::string> checkLTE(bool enabled, int64_t low, int64_t value, std::string_view format) {
  if (enabled && low > value) return util::Sprintf(format, low, value);
  return std::nullopt;
}

// Both ends are allowed, so 3 and 15 pass a range of 3 to 15 while 2 and 16 fail. The format takes
// low, high and value in that order.
std::optional<std::string> checkRangeInclusive(bool enabled, int64_t low, int64_t high, int64_t value,
                                               std::string_view format) {
  if (enabled && (value < low || value > high)) return util::Sprintf(format, low, high, value);
  return std::nullopt;
}

// Checks the settings as a whole and returns only the first failure, in the order written. Most
// rules apply only while their feature is switched on, so an odd number behind a disabled switch
// does not block a write.
std::optional<std::string> FirstFailure(const PropertySet& p) {
  const bool min_on = p.StrictPwMinLengthEnable.Value(), max_on = p.StrictPwMaxLengthEnable.Value();
  const int64_t min_len = p.StrictPwMinLength.Value(), max_len = p.StrictPwMaxLength.Value();
  const bool history_on = p.StrictPwHistoryCountEnable.Value();
  const int64_t history = p.StrictPwHistoryCount.Value();
  const bool brute_on = p.LoginBruteForceEnable.Value();
  const bool logout_on = p.LoginAutoLogoutEnable.Value();
  const bool expire_on = p.ExpirePwEnable.Value();
  const int64_t days = p.ExpirePwDays.Value(), notice = p.ExpirePwDaysNotice.Value(),
                min_days = p.ExpirePwMinDays.Value();

  if (auto e = checkLTE(min_on, 6, min_len,
                        "The minimum password length must be greater than or equal to %v. The provided value was %v."))
    return e;
  if (auto e = checkLTE(max_on, 6, max_len,
                        "The maximum password length must be greater than or equal to %v. The provided value was %v."))
    return e;
  // Compared only when both limits are switched on, since a disabled limit does not bind. Equal
  // lengths are allowed.
  if (min_on && max_on && min_len > max_len)
    return util::Sprintf(
        "The minimum password length must be less than or equal to the maximum length. The provided values were %v "
        "and %v.",
        min_len, max_len);
  if (auto e = checkLTE(history_on, 1, history,
                        "The password history count must be greater than or equal to %v. The provided value was %v."))
    return e;
  // Together with the lower bound above, this limits the history count to 1 through 99 while the
  // history rule is on.
  if (history_on && history > 99)
    return util::Sprintf("The password history count cannot be greater than %v. The provided value was %v.", 99,
                         history);
  if (auto e = checkRangeInclusive(
          brute_on, 3, 15, p.LoginBruteForceMaxAttempts.Value(),
          "The number of password attempts must in the range %v-%v for brute force. The provided value was %v."))
    return e;
  if (auto e = checkRangeInclusive(
          brute_on, 3, 1440, p.LoginBruteForceLockout.Value(),
          "The lockout time must be must in the range %v-%v (minutes) for brute force. The provided value was %v."))
    return e;
  if (auto e = checkLTE(logout_on, 1, p.LoginAutoLogoutTimeout.Value(),
                        "The auto-logout timeout must be at least %v. The provided value was %v."))
    return e;
  if (auto e =
          checkRangeInclusive(expire_on, 1, 90, days,
                              "The password expiration days must be in the range %v-%v. The provided value was %v."))
    return e;
  if (auto e =
          checkLTE(expire_on, 1, notice,
                   "The password expire days notice must be greater than or equal to %v. The provided value was %v."))
    return e;
  // Strictly less: with 60 expiration days a notice of 7 or 59 passes and 60 fails. The next check
  // asks the same of the minimum days, so the order is minimum days, notice, expiration, as in 0,
  // 7, 60.
  if (expire_on && !(notice < days))
    return util::Sprintf(
        "The password expiration warning days must be less than the expiration days. The provided values were %v and "
        "%v.",
        notice, days);
  if (expire_on && !(min_days < notice))
    return std::string("The password expiration min days must be less than the he password expiration warning days");
  // The two banner texts have no switch in front of them: they must be non-empty even while
  // banner.enable is false.
  if (p.BannerText.Value().empty()) return std::string("banner_text cannot be empty");
  if (p.BannerTitle.Value().empty()) return std::string("banner_title cannot be empty");
  return std::nullopt;
}

util::Status Check(const PropertySet& p) {
  // The message is passed as an argument to "%s" rather than as the format, so a percent sign in
  // it would not be interpreted.
  if (auto failure = FirstFailure(p))
    return util::Fail(vxexception::BadRequest.New(std::nullopt, "%s", *failure).ToError());
  return util::Ok();
}

}  // namespace

// Checks the record as it would look after merging, without storing it. If the current maximum
// length is 64 and both limits are on, a record that only sets the minimum to 70 fails, although
// 70 alone breaks no rule. Another write may come between this call and a later Write; the
// validate option checks under the write lock instead.
util::Status ServerSettings::Validate(const PropertySet& rec) const {
  PropertySet merged = *Get();
  settings::AllProperties.Merge(merged, rec);
  return Check(merged);
}

// Restores secrets, merges, checks, keeps and publishes, in that order. A failure from the check
// or from keep returns before Publish, so the current record stays and no hooks start. The keep
// callback runs while writeMu_ is held, so other writers wait for it.
util::Status ServerSettings::Write(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec,
                                   WriteOptions opts, const KeepFunc& keep) {
  std::vector<NotificationFunc> to_start;
  {
    std::lock_guard write(writeMu_);
    // Reading without serverSettingsMutex_ works because the pointer is only replaced by holders
    // of writeMu_. The reference must not be used after Publish, which may release this record.
    const PropertySet& current = *cachedServerSettings_;
    // This object serves two purposes: keep receives it, and its keys select the hooks to start.
    auto changes = settings::AllProperties.ToJSON(settings::Default, rec);
    // Runs before keep, which therefore gets the real secrets in place of recognised markers.
    RestoreRedactedSecrets(changes, current);
    auto next = std::make_shared<PropertySet>(current);
    settings::AllProperties.Merge(*next, rec);
    // The secrets behind the markers that came back.
    for (const auto& [key, _] : SecretSettings()) {
      // The merge took the text from rec, markers included. Writing the restored text over it
      // makes the published record agree with what keep is given.
      const auto* v = changes.Find(key);
      auto* prop = SecretProp(*next, key);
      if (v && prop && v->string_if()) prop->SetValue(*v->string_if());
    }
    if (opts.validate)
      if (auto st = Check(*next); !st) return st;
    if (keep)
      if (auto st = keep(changes); !st) return st;
    // The swap comes after keep has succeeded, so readers do not see a change that keep refused.
    to_start = Publish(std::move(next), opts.notify ? &changes : nullptr);
  }
  // Placed outside the block, after writeMu_ is released, so a hook may itself write settings
  // without waiting on the write that started it.
  StartHooks(std::move(ctx), std::move(to_start));
  return util::Ok();
}

// Forces a fixed set of values into the current record and returns exactly the keys and values it
// forced, so a caller can pass them on. It goes through Replace, so neither the checks nor the
// hooks run.
vxjson::JSONObject ServerSettings::SetFedRampSettings(bool keepMultipleOrg) {
  return Replace([&](PropertySet& p) {
    logctl::Infof("setting fedramp vars");
    vxjson::JSONObject forced = vxjson::JSONObject::New();
    // Sets the property and records the same value under its key, which keeps the record and the
    // returned object in step. The key must match the one in SettingsType. Values are passed with
    // explicit int64_t and std::string types because the value's type is deduced from the
    // argument.
    auto force = [&](auto& prop, std::string_view key, auto value) {
      prop.SetValue(value);
      forced.Set(std::string(key), vxjson::JSONValue(value));
    };
    force(p.StrictPwEnable, "mode.password.strict", true);
    force(p.CommonCriteriaEnable, "mode.common_criteria.enable", true);
    force(p.TLS11Enable, "security.protocols.tlsv11.enable", false);
    force(p.LoginPwChangeOnResetEnable, "login.pw_change_on_reset.enable", true);
    force(p.Login2faEnabled, "2fa.enabled", true);
    // With keepMultipleOrg the setting is neither changed nor listed in the result, so its current
    // value stays.
    if (!keepMultipleOrg) force(p.MultipleOrgEnable, "multiple_org.enable", true);
    force(p.StrictPwMinLengthEnable, "strict_pw.min_length.enable", true);
    force(p.StrictPwMinLength, "strict_pw.min_length", int64_t{15});
    force(p.StrictPwUpperAndLower, "strict_pw.upper_and_lower", true);
    force(p.StrictPwDigits, "strict_pw.digits", true);
    force(p.StrictPwSpecials, "strict_pw.specials", true);
    force(p.StrictPwDictionary, "strict_pw.dictionary", true);
    force(p.StrictPwHistoryCountEnable, "strict_pw.history_count.enable", true);
    force(p.StrictPwHistoryCount, "strict_pw.history_count", int64_t{24});
    force(p.StrictPwMinCharDiffEnable, "strict_pw.min_char_diff.enable", true);
    force(p.StrictPwMinCharDiff, "strict_pw.min_char_diff", int64_t{8});
    force(p.ExpirePwEnable, "expire_pw.enable", true);
    // 90 is the highest number of days FirstFailure accepts, and the notice of 7 set next is below
    // it.
    force(p.ExpirePwDays, "expire_pw.days", int64_t{90});
    force(p.ExpirePwDaysNotice, "expire_pw.days_notice", int64_t{7});
    force(p.UsernameUniqueWindowEnable, "security.username_uniq.enable", true);
    force(p.UsernameUniqueWindow, "security.username_uniq.window", std::string("17520h"));
    force(p.LoginBruteForceEnable, "security.brute_force.enable", true);
    // 3 is the lowest number of attempts FirstFailure accepts while brute force protection is on.
    force(p.LoginBruteForceMaxAttempts, "security.brute_force.max_attempts", int64_t{3});
    force(p.LoginBruteForceLockout, "security.brute_force.lockout", int64_t{15});
    force(p.LoginAutoLogoutEnable, "security.auto_logout.enable", true);
    force(p.LoginAutoLogoutTimeout, "security.auto_logout.timeout", int64_t{15});
    force(p.BannerEnable, "banner.enable", true);
    force(p.BannerTitle, "banner_title", std::string("System Message"));
    force(p.BannerText, "banner_text",
          std::string("System usage may be monitored, recorded and is subject to audit\n"
                      "Unauthorized use is prohibited and subject to criminal civil penalties\n"
                      "Use of the system indicates consent of monitoring and recording."));
    return forced;
  });
}

void ServerSettings::ResetValuesToDefault() {
  // The lambda returns nothing, so Replace takes its void branch. The reset is made on a copy and
  // becomes visible to readers in one swap.
  Replace([](PropertySet& p) { p.ResetValuesToDefault(); });
}

void ServerSettings::MakeValuesDefault(const PropertySet& rec) {
  // The exclusive lock is needed although the current record is not replaced: the call below
  // writes the shared defaults, and the lock keeps Get and Publish out meanwhile.
  vxsync::ReentrantLocker lock(serverSettingsMutex_, kReplaceLabel);
  lock.LockExclusive();
  rec.MakeValuesDefault();
}

// Adds a hook for writes that name a sensor setting. Like the three registrations below, it takes
// the exclusive lock because Publish reads the lists under the same mutex. A hook sees only writes
// published after it was added, and it runs on the executor, not in the writer's call.
void ServerSettings::OnSensorSettingsChange(NotificationFunc fn) {
  std::unique_lock lock(serverSettingsMutex_);
  sensorUpdateNotificationList_.push_back(std::move(fn));
}
void ServerSettings::OnTriggerSyncSettingsChange(NotificationFunc fn) {
  std::unique_lock lock(serverSettingsMutex_);
  triggerSyncUpdateNotificationList_.push_back(std::move(fn));
}
void ServerSettings::OnTimeoutChange(NotificationFunc fn) {
  std::unique_lock lock(serverSettingsMutex_);
  timeoutUpdateNotificationList_.push_back(std::move(fn));
}
void ServerSettings::OnThrottleUpdatesChange(NotificationFunc fn) {
  std::unique_lock lock(serverSettingsMutex_);
  throttleUpdatesNotificationList_.push_back(std::move(fn));
}

ServerSettings& Global() {
  // Created on first use and never deleted, so hooks or threads still running at process exit can
  // go on using it.
  static ServerSettings* g = new ServerSettings();  // lives for the process
  return *g;
}

// The free functions from here on act on the one global instance. A separately built
// ServerSettings, as a test may use, has its own record and hook lists, but the property defaults
// are shared with it.
std::shared_ptr<const PropertySet> Get() { return Global().Get(); }
vxjson::JSONObject GetProperties(std::string_view filter) { return Global().GetProperties(filter); }
void Merge(std::shared_ptr<const RemoteUserContext> ctx, const PropertySet& rec, bool notify) {
  Global().Merge(std::move(ctx), rec, notify);
}
util::Status Validate(const PropertySet& rec) { return Global().Validate(rec); }
vxjson::JSONObject SetFedRampSettings(bool keepMultipleOrg) { return Global().SetFedRampSettings(keepMultipleOrg); }
void OnSensorSettingsChange(NotificationFunc fn) { Global().OnSensorSettingsChange(std::move(fn)); }
void OnTriggerSyncSettingsChange(NotificationFunc fn) { Global().OnTriggerSyncSettingsChange(std::move(fn)); }
void OnTimeoutChange(NotificationFunc fn) { Global().OnTimeoutChange(std::move(fn)); }
void OnThrottleUpdatesChange(NotificationFunc fn) { Global().OnThrottleUpdatesChange(std::move(fn)); }

}  // namespace tavrin::serversettings
