/*
 * Translates audit action types to and from their names, for plain text and JSON. One array,
 * indexed by the enum's number, is the source of the names, and the reverse map is derived from it
 * on first use. Encoding goes through String and decoding ends in ActionTypeString, so the text
 * and JSON forms accept and produce the same names. A value outside the enum still encodes, as a
 * placeholder with its number, but that placeholder does not decode again.
 */
#include "security/audit/actiontype.h"

#include <array>
#include <map>

#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::security::audit {

namespace {

// The position is the value: "file_upload" is entry 49 because FileUpload is 49. A new type needs
// its name at the matching index and a higher kActionTypeCount. Too many names fail to compile,
// but too few leave empty entries at the end and swapped ones go unnoticed.
constexpr std::array<std::string_view, kActionTypeCount> kNames{
    "zero",
    "admin_schema_migration",
    "sensor_schema_migration",
    "audit_start",
    "audit_stop",
    "audit_view",
    "audit_rotate",
    "backup_start",
    "backup_complete",
    "backup_clone_start",
    "backup_clone_complete",
    "backup_restore_complete",
    "backup_restore_start",
    "backup_delete",
    "backup_schedule_update",
    "policy_create",
    "policy_update",
    "policy_delete",
    "policy_password_check",
    "policy_validate",
    "user_create",
    "user_update",
    "user_delete",
    "user_authenticate",
    "user_login",
    "user_logout",
    "user_session_expire",
    "user_password_reset",
    "user2fa_enroll",
    "user2fa_reset",
    "user2fa_verify",
    "user_recovery_codes_generate",
    "user_max_authentication_attempts",
    "sensor_group_create",
    "sensor_group_update",
    "sensor_group_delete",
    "sensor_catalog_create",
    "sensor_catalog_update",
    "sensor_catalog_delete",
    "sensor_catalog_validate",
    "sensor_config_sync",
    "sensor_instance_update",
    "exception_update",
    "exception_delete",
    "exception_acknowledged_update",
    "exception_acknowledged_delete",
    "bundle_create",
    "bundle_update",
    "bundle_delete",
    "file_upload",
    "file_update",
    "file_delete",
    "exporter_filter_create",
    "exporter_filter_update",
    "exporter_filter_delete",
    "role_create",
    "role_update",
    "role_delete",
    "tag_create",
    "tag_update",
    "tag_delete",
    "notification_dismiss",
    "sensor_software_image_upload",
    "sensor_software_image_delete",
    "sensor_software_update_trigger",
    "sensor_software_update_cancel",
    "global_settings_update",
    "authenticate",
    "suricata_policy_create",
    "suricata_policy_update",
    "suricata_policy_delete",
    "suricata_policy_vlan_validate",
    "suricata_rules_management_create",
    "suricata_rules_management_delete",
    "suricata_rules_management_update",
    "suricata_rules_management_rule_validate",
    "suricata_rules_validate",
    "suricata_tenant_create",
    "suricata_tenant_update",
    "suricata_tenant_delete",
    "suricata_tenant_group_create",
    "suricata_tenant_group_delete",
    "suricata_policy_group_delete",
    "connector_create",
    "connector_update",
    "connector_delete",
    "intel_policy_create",
    "intel_policy_update",
    "intel_policy_delete",
    "intel_create",
    "intel_update",
    "intel_delete",
    "diagnostic_performed",
    "yara_create",
    "yara_update",
    "yara_delete",
    "yara_rule_validate",
    "file_source_create",
    "file_source_update",
    "file_source_delete",
    "file_collection_create",
    "file_collection_update",
    "file_collection_delete",
    "intel_policy_copy",
    "notification_settings_update",
    "sensor_software_update_clear_error",
    "sensor_software_update_reset_completed",
    "sensor_software_update_update_config",
    "upgrade_schedule_create",
    "upgrade_schedule_update",
    "upgrade_schedule_delete",
    "sensor_software_image_activate",
    "tenant_create",
    "tenant_update",
    "tenant_delete",
};

// Casting the index works because the enum runs from 0 to 114 without gaps. Being static, the
// array can back the span that ActionTypeValues returns.
const std::array<ActionType, kActionTypeCount>& Values() {
  static const auto values = [] {
    std::array<ActionType, kActionTypeCount> v{};
    for (int i = 0; i < kActionTypeCount; ++i) v[i] = static_cast<ActionType>(i);
    return v;
  }();
  return values;
}

const std::map<std::string_view, ActionType, std::less<>>& NameToValue() {
  static const auto map = [] {
    std::map<std::string_view, ActionType, std::less<>> m;
    // emplace keeps the first entry for a key, so if a name were repeated, its text would resolve
    // to the lower number.
    for (int i = 0; i < kActionTypeCount; ++i) m.emplace(kNames[i], static_cast<ActionType>(i));
    return m;
  }();
  return map;
}

}  // namespace

std::string String(ActionType t) {
  // The range check must come before the array access; value 115 gives "ActionType(115)".
  if (!IsAActionType(t)) return util::Sprintf("ActionType(%d)", static_cast<int>(t));
  return std::string(kNames[static_cast<int>(t)]);
}

// The exact lookup spares the usual case a lower-cased copy. "File_Upload" misses it and is found
// as "file_upload" by the second. The error quotes the text as it was given.
util::Result<ActionType> ActionTypeString(std::string_view text) {
  const auto& m = NameToValue();
  if (auto it = m.find(text); it != m.end()) return it->second;
  if (auto it = m.find(util::ToLower(text)); it != m.end()) return it->second;
  return util::Fail(util::Errorf("%s does not belong to ActionType values", text));
}

// An enum with underlying type int can hold any int after a cast, negative ones included, so both
// ends are checked.
bool IsAActionType(ActionType t) {
  int v = static_cast<int>(t);
  return v >= 0 && v < kActionTypeCount;
}

std::span<const ActionType> ActionTypeValues() { return Values(); }

std::string MarshalJSON(ActionType t) {
  std::string out;
  // Without the trailing newline the result is just the quoted name, such as "zero" in its quotes.
  vxjson::Writer w(out, vxjson::EncodeOptions{.trailing_newline = false});
  w.String(String(t));
  w.Finish();
  return out;
}

util::Status UnmarshalJSON(std::string_view raw, ActionType& t) {
  auto v = vxjson::Parse(raw);
  // Text that is not JSON and JSON that is not a string give the same error, quoting the raw
  // input.
  if (!v || !v->IsString()) return util::Fail(util::Errorf("ActionType should be a string, got %s", raw));
  return UnmarshalText(*v->string_if(), t);
}

// `t` is assigned only after the name resolves, so a failed decode leaves the caller's value as it
// was.
util::Status UnmarshalText(std::string_view text, ActionType& t) {
  auto v = ActionTypeString(text);
  if (!v) return util::Fail(v.error());
  t = *v;
  return util::Ok();
}

void EncodeJSON(vxjson::Writer& w, const ActionType& t) { w.String(String(t)); }

// Failures are reported through the context, as there is no return value. This form has only the
// parsed value, so the message shows it encoded again.
void DecodeJSON(const vxjson::JSONValue& j, ActionType& t, vxjson::DecodeContext& c) {
  const auto* s = j.string_if();
  if (s == nullptr) {
    c.Fail(util::Errorf("ActionType should be a string, got %s", vxjson::MustEncode(j)));
    // Without this return the null `s` would be dereferenced below.
    return;
  }
  if (auto st = UnmarshalText(*s, t); !st) c.Fail(st.error());
}

}  // namespace tavrin::security::audit
