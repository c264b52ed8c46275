// The named rights of the server: the catalogue of actions that roles may
// hold (grouped for the role editor), the action lists of the built-in roles,
// and the two tests that guards and the OAuth2 server run against a session's
// comma-separated action list. All of it is constant data fixed at build time.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/vxjson/record.h"

namespace tavrin::security::authz::permissionaction {

// One action of the catalogue.
struct ActionStringDetail {
  std::string Action;
  std::string Display;
  std::string Description;
  std::vector<std::string> Includes;  // what the role editor ticks along with it
  bool SingleSensor = false;          // offered when the server runs beside one sensor

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("action", &ActionStringDetail::Action), Field("display", &ActionStringDetail::Display),
                          Field("description", &ActionStringDetail::Description),
                          Field("includes", &ActionStringDetail::Includes, vxjson::OmitEmpty),
                          Field("single_sensor_avail", &ActionStringDetail::SingleSensor));
  }
};

// One category of the catalogue.
struct CategorizedActionDetail {
  std::string Category;
  std::vector<ActionStringDetail> Actions;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("category", &CategorizedActionDetail::Category),
                          Field("actions", &CategorizedActionDetail::Actions));
  }
};

// The catalogue in the order the role editor shows it.
const std::vector<CategorizedActionDetail>& AllActions();
// The catalogue as the JSON array GET "/roles/all_actions" answers.
const std::string& AllActionsJSON();
// The catalogue entry of an action, or nullptr.
const ActionStringDetail* FindAction(std::string_view action);

// Held only by the no-role list: the sensor catalogue answers it with an
// empty list.
inline constexpr std::string_view ListSensorsNone = "list_sensors_none";
// Named last by the routes through which users reach their own account; no
// role holds it.
inline constexpr std::string_view GetUserMyself = "get_user_myself";
inline constexpr std::string_view GetAuditLog = "get_audit_log";

// ---- built-in role lists, in the order they are stored ----

inline constexpr std::array<std::string_view, 71> PredefinedRolePermissionsGlobalAdmin{
    "edit_tenants_meta",
    "list_tenants_meta",
    "get_diagnostics",
    "get_audit_log",
    "get_metrics",
    "get_notifications",
    "dismiss_notifications",
    "edit_notifications",
    "read_auth_providers",
    "update_auth_providers",
    "edit_system_security_settings",
    "list_backups",
    "edit_backups",
    "edit_offline_updates",
    "list_offline_updates",
    "list_exporter_filters",
    "edit_exporter_filters",
    "edit_exporter_filters_shared",
    "list_secrets",
    "edit_secrets",
    "edit_secrets_shared",
    "list_all_oauth2_clients",
    "edit_all_oauth2_clients",
    "list_sensors",
    "edit_sensors",
    "edit_sensors_shared",
    "create_sensor",
    "transfer_sensor",
    "list_sensor_groups",
    "edit_sensor_groups",
    "edit_sensor_group_shared",
    "list_global_group",
    "edit_global_group",
    "list_tags",
    "edit_tags",
    "edit_tags_shared",
    "list_bundles",
    "edit_bundles",
    "edit_bundles_shared",
    "list_policies",
    "edit_policies",
    "edit_policies_shared",
    "edit_global_policy",
    "list_intel_policies",
    "edit_intel_policies",
    "edit_intel_policies_shared",
    "list_api_connectors",
    "edit_api_connectors",
    "edit_api_connectors_shared",
    "list_suricata_policies",
    "edit_suricata_policies",
    "edit_suricata_policies_shared",
    "list_yara",
    "edit_yara_rulesets",
    "edit_yara_rulesets_shared",
    "list_files",
    "edit_files",
    "edit_files_shared",
    "list_all_users",
    "edit_all_users",
    "create_user_role",
    "list_user_roles",
    "list_file_sources",
    "edit_file_sources",
    "edit_file_sources_shared",
    "list_file_collections",
    "edit_file_collections",
    "edit_file_collections_shared",
    "list_upgrade_schedule_policies",
    "edit_upgrade_schedule_policies",
    "edit_upgrade_schedule_policies_shared",
};

// For export filters the editor holds the shared form; elsewhere the plain
// edit action only.
inline constexpr std::array<std::string_view, 33> PredefinedRolePermissionsGlobalEditor{
    "get_notifications",
    "dismiss_notifications",
    "list_exporter_filters",
    "edit_exporter_filters_shared",
    "list_secrets",
    "edit_secrets",
    "list_sensors",
    "edit_sensors",
    "list_sensor_groups",
    "edit_sensor_groups",
    "list_global_group",
    "list_tags",
    "edit_tags",
    "list_bundles",
    "edit_bundles",
    "list_policies",
    "edit_policies",
    "list_intel_policies",
    "edit_intel_policies",
    "list_api_connectors",
    "edit_api_connectors",
    "list_suricata_policies",
    "edit_suricata_policies",
    "list_yara",
    "edit_yara_rulesets",
    "list_files",
    "edit_files",
    "edit_file_sources",
    "list_file_sources",
    "edit_file_collections",
    "list_file_collections",
    "list_upgrade_schedule_policies",
    "edit_upgrade_schedule_policies",
};

inline constexpr std::array<std::string_view, 25> PredefinedRolePermissionsGlobalRulesEditor{
    "get_notifications",
    "dismiss_notifications",
    "list_exporter_filters",
    "list_secrets",
    "edit_secrets",
    "list_sensors",
    "list_sensor_groups",
    "list_global_group",
    "list_tags",
    "list_bundles",
    "edit_bundles",
    "list_policies",
    "edit_policies",
    "list_intel_policies",
    "edit_intel_policies",
    "list_api_connectors",
    "edit_api_connectors",
    "list_suricata_policies",
    "edit_suricata_policies",
    "list_yara",
    "edit_yara_rulesets",
    "list_files",
    "edit_files",
    "list_upgrade_schedule_policies",
    "edit_upgrade_schedule_policies",
};

inline constexpr std::array<std::string_view, 19> PredefinedRolePermissionsGlobalReader{
    "get_notifications",
    "dismiss_notifications",
    "list_exporter_filters",
    "list_secrets",
    "list_sensors",
    "list_sensor_groups",
    "list_global_group",
    "list_tags",
    "list_bundles",
    "list_policies",
    "list_intel_policies",
    "list_api_connectors",
    "list_suricata_policies",
    "list_yara",
    "list_files",
    "list_user_roles",
    "list_file_sources",
    "list_file_collections",
    "list_upgrade_schedule_policies",
};

inline constexpr std::array<std::string_view, 3> PredefinedRolePermissionsGlobalDownloader{
    "get_notifications",
    "list_exporter_filters",
    "list_files",
};

// The session's actions of a user who holds no role at all.
inline constexpr std::array<std::string_view, 2> PredefinedRolePermissionsNoneAction{
    "get_notifications",
    ListSensorsNone,
};

// A role list as a role stores it: joined with "," (no blanks).
std::string Join(std::span<const std::string_view> actions);

// ---- checks ----

// The route action with the lowest position that occurs as one item of the
// session's comma-separated list (items compared exactly: no trimming, no
// case folding), or "" when none does. Includes are not expanded.
std::string HasPermissionAction(std::string_view session_actions, std::span<const std::string_view> route_actions);
inline std::string HasPermissionAction(std::string_view session_actions,
                                       std::initializer_list<std::string_view> route_actions) {
  return HasPermissionAction(session_actions, std::span(route_actions.begin(), route_actions.size()));
}

// Whether every action an OAuth2 request asks for (comma-separated, items
// trimmed, empty items skipped) is one of the allowed list's (cut at ",", not
// trimmed): {"", true}, or the first one missing and false.
std::pair<std::string, bool> CheckPermissionActionsScope(std::string_view requested, std::string_view allowed);

// Whether a matched action is the shared form, the only one that lets a
// request change a resource of the shared organization.
bool IsSharedAction(std::string_view action);

}  // namespace tavrin::security::authz::permissionaction
