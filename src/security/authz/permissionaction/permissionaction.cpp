/*
 * Holds the fixed catalogue of permission actions, grouped by category, and the checks that
 * compare comma-separated lists of action names. BuildCatalogue runs once, on the first AllActions
 * call; the JSON text and the lookup index are derived from that one object, also on first use,
 * and then kept. Join writes the list form that HasPermissionAction and
 * CheckPermissionActionsScope split again. Both checks compare names literally and do not consult
 * the catalogue, so an action's includes have no effect on their answers.
 */
#include "security/authz/permissionaction/permissionaction.h"

#include <map>
#include <set>

#include "lib/util/text.h"

namespace tavrin::security::authz::permissionaction {

namespace {

// Fills the struct by position, so the arguments must stay in the order of its members. The
// defaults cover the plain case: an action that includes nothing and is not marked for single
// sensors.
ActionStringDetail A(std::string action, std::string display, std::string description,
                     std::vector<std::string> includes = {}, bool single_sensor = false) {
  return ActionStringDetail{std::move(action), std::move(display), std::move(description), std::move(includes),
                            single_sensor};
}

// Gives the trailing flag a name at the call sites. It is the last parameter of A, so an action
// that sets it without including anything has to pass {} for the includes.
constexpr bool kSingle = true;

// The standard triple of a category: the list action, the edit action that
// includes it, and the shared form that includes both. `noun` is the
// category's name in the display texts; the sentences complete "View ...",
// "<verbs> ..." and "<verbs> shared ...".
struct Triple {
  // Filled by position in this order. The seven strings share one type, so swapping two of them
  // still compiles and shows only as wrong names or texts in the catalogue.
  std::string list, edit;
  std::string list_display, edit_display;
  std::string list_text, edit_text, shared_text;
  bool list_single = false, edit_single = false;
};
// Derives the third action from the second: "edit_secrets", shown as "Edit Secrets", gives
// "edit_secrets_shared", shown as "Edit Secrets (Shared)". A category whose shared name breaks
// this pattern has to add its entries by hand.
void AddTriple(std::vector<ActionStringDetail>& out, const Triple& t) {
  out.push_back(A(t.list, t.list_display, t.list_text, {}, t.list_single));
  out.push_back(A(t.edit, t.edit_display, t.edit_text, {t.list}, t.edit_single));
  // The single-sensor flag is not passed on, so the shared form stays unmarked even when the other
  // two are marked.
  out.push_back(A(t.edit + "_shared", t.edit_display + " (Shared)", t.shared_text, {t.list, t.edit}));
}

// The order of the calls below is the order of the categories, and of the actions inside them, in
// AllActions and in its JSON text.
std::vector<CategorizedActionDetail> BuildCatalogue() {
  std::vector<CategorizedActionDetail> cats;
  // The returned reference points into the last element of cats, and the next cat call may
  // reallocate that vector. A category therefore has to be filled completely before the next one
  // is opened.
  auto cat = [&](std::string name) -> std::vector<ActionStringDetail>& {
    cats.push_back({std::move(name), {}});
    return cats.back().Actions;
  };

  // System and the four categories after it have no shared actions, so their entries are added one
  // by one and not through AddTriple.
  auto& system = cat("System");
  system.push_back(A("get_diagnostics", "Get Diagnostics",
                     "Generate and download diagnostic information including build info, host info, and audit logs."));
  system.push_back(A("get_audit_log", "Get Audit Logs",
                     "Download audit log files containing user actions and system events in a zip archive for "
                     "compliance and security analysis."));
  system.push_back(A("get_metrics", "Get Metrics",
                     "View server and sensor metrics, including the metrics exposition and aggregate metric queries."));
  system.push_back(A("read_auth_providers", "Get Auth Providers",
                     "Get authentication providers (e.g. LDAP, SAML, etc.)", {}, kSingle));
  // Includes are plain names that the compiler cannot tie to their entries: renaming
  // read_auth_providers above means changing it here as well.
  system.push_back(A("update_auth_providers", "Edit Auth Providers",
                     "Edit authentication providers (e.g. LDAP, SAML, etc.)", {"read_auth_providers"}, kSingle));
  system.push_back(A("edit_system_security_settings", "Edit All Security Settings",
                     "Modify system-wide security settings including authentication, authorization, and other security "
                     "configurations.",
                     {}, kSingle));
  system.push_back(A("get_notifications", "Get Notifications", "View system notifications and alerts.", {}, kSingle));
  system.push_back(A("dismiss_notifications", "Dismiss Notifications",
                     "Mark notifications as dismissed to remove them from active notification lists.",
                     {"get_notifications"}, kSingle));
  system.push_back(A("edit_notifications", "Edit Notifications", "Managing system notification types.", {}, kSingle));

  auto& oauth = cat("OAuth2");
  oauth.push_back(A("list_all_oauth2_clients", "List OAuth2 Clients (All Org)",
                    "View OAuth2 client applications registered for API access across all organizations."));
  oauth.push_back(A("edit_all_oauth2_clients", "Edit OAuth2 Clients (All Org)",
                    "Create, modify, and delete OAuth2 client applications for API authentication across all "
                    "organizations.",
                    {"list_all_oauth2_clients"}));

  auto& orgs = cat("Multiple Organization");
  orgs.push_back(A("list_tenants_meta", "Read Organizations",
                   "View metadata and information about organizations (tenants) in the multi-tenant system."));
  orgs.push_back(A("edit_tenants_meta", "Edit Organizations",
                   "Create, modify, and manage organizations (tenants) and their metadata in the multi-tenant system.",
                   {"list_tenants_meta"}));

  auto& backup = cat("Backup");
  backup.push_back(A("list_backups", "List Backups",
                     "View backup status, schedules, and available backup files for the Tavrin server database."));
  backup.push_back(A("edit_backups", "Edit Backups",
                     "Create, restore, clone, and manage Tavrin server database backups and backup schedules.",
                     {"list_backups"}));

  auto& updates = cat("Updates");
  updates.push_back(A("list_offline_updates", "List Offline Updates",
                      "View available offline sensor update images and their metadata for air-gapped deployments."));
  updates.push_back(A("edit_offline_updates", "Edit Offline Updates",
                      "Upload, activate, and manage offline sensor update images for air-gapped sensor deployments.",
                      {"list_offline_updates"}));

  // A category that consists of just the triple passes cat's result straight to AddTriple. Those
  // that add further actions keep the reference in a variable.
  AddTriple(cat("Export Filters"),
            {"list_exporter_filters", "edit_exporter_filters", "List Export Filters", "Edit Export Filters",
             "View exporter filters that shape the logs sensors send within the same organization.",
             "Create, modify, and delete exporter filters within the same organization.",
             "Create, modify, and delete shared exporter filters within the shared organization.", kSingle, kSingle});

  AddTriple(cat("Secrets"),
            {"list_secrets", "edit_secrets", "List Secrets", "Edit Secrets",
             "View the names and metadata of stored secrets within the same organization.",
             "Create, modify, and delete stored secrets within the same organization.",
             "Create, modify, and delete shared secrets within the shared organization.", kSingle, kSingle});

  auto& sensors = cat("Sensors");
  AddTriple(sensors,
            {"list_sensors", "edit_sensors", "List Sensors", "Edit Sensors",
             "View sensors and their status, configuration, and metadata within the same organization.",
             "Configure and manage sensors including their settings, policies, and operational parameters within the "
             "same organization.",
             "Configure and manage shared sensors including their settings, exceptions, and operational parameters "
             "within the shared organization.",
             kSingle, kSingle});
  // Includes the list action only: the right to create a sensor does not name edit_sensors.
  sensors.push_back(A("create_sensor", "Create Sensor", "Add and pair a new sensor instance", {"list_sensors"}));
  // Includes are written out in full, not just the nearest one: edit_sensors_shared already
  // includes the other two, yet they are listed as well. A new action should do the same, so that
  // one entry shows the whole set.
  sensors.push_back(A("transfer_sensor", "Transfer Sensor Org",
                      "Transfer Sensor to another organization or share it to all",
                      {"edit_sensors_shared", "edit_sensors", "list_sensors"}));

  {
    // Added by hand because AddTriple would name the shared action edit_sensor_groups_shared. Only
    // the list action is marked for single sensors here.
    auto& groups = cat("Sensor Groups");
    groups.push_back(A("list_sensor_groups", "List Sensor Groups",
                       "View sensor groups and the sensors and policies assigned to them within the same organization.",
                       {}, kSingle));
    groups.push_back(A("edit_sensor_groups", "Edit Sensor Groups",
                       "Create, modify, and delete sensor groups and their assignments within the same organization.",
                       {"list_sensor_groups"}));
    // The shared form is spelt with "group", singular.
    groups.push_back(A("edit_sensor_group_shared", "Edit Sensor Groups (Shared)",
                       "Create, modify, and delete shared sensor groups and their assignments within the shared "
                       "organization.",
                       {"list_sensor_groups", "edit_sensor_groups"}));
  }

  // No flags are passed, so list_single and edit_single keep their false defaults and none of the
  // three tag actions is marked for single sensors.
  AddTriple(cat("Tags"), {"list_tags", "edit_tags", "List Tags", "Edit Tags",
                          "View tags and the sensors they are attached to within the same organization.",
                          "Create, modify, and delete tags within the same organization.",
                          "Create, modify, and delete shared tags within the shared organization."});

  AddTriple(cat("Bundles"), {"list_bundles", "edit_bundles", "List Bundles", "Edit Bundles",
                             "View Zeek package bundles and their contents within the same organization.",
                             "Upload, modify, and delete Zeek package bundles within the same organization.",
                             "Upload, modify, and delete shared Zeek package bundles within the shared organization.",
                             kSingle, kSingle});

  // Three actions for the global policy follow the triple. They separate which policy is assigned
  // (list_global_group and edit_global_group) from what that policy contains (edit_global_policy).
  auto& policies = cat("Policies");
  AddTriple(policies, {"list_policies", "edit_policies", "List Policies", "Edit Policies",
                       "View sensor policies and their configuration within the same organization.",
                       "Create, modify, and delete sensor policies within the same organization.",
                       "Create, modify, and delete shared sensor policies within the shared organization."});
  policies.push_back(A("list_global_group", "View the Global Policy Assignment",
                       "View which policy is currently assigned as the global default policy for all sensors.",
                       {"list_policies"}));
  // Changing the assignment includes seeing it and listing the policies, but not editing one.
  policies.push_back(A("edit_global_group", "Assign the Global Policy",
                       "Assign or change which policy serves as the global default policy for all sensors.",
                       {"list_global_group", "list_policies"}));
  // A text search finds no entry spelt edit_policies_shared: AddTriple builds that name from
  // edit_policies. Renaming the edit action changes it too, and this list has to follow.
  policies.push_back(A("edit_global_policy", "Edit Global Policy",
                       "Edit the policy that is currently assigned as the global policy",
                       {"list_policies", "edit_policies", "edit_policies_shared"}));

  AddTriple(cat("Intel Policies"),
            {"list_intel_policies", "edit_intel_policies", "List Intel Policies", "Edit Intel Policies",
             "View intel policies and the intel they deliver to sensors within the same organization.",
             "Create, modify, copy, and delete intel policies within the same organization.",
             "Create, modify, copy, and delete shared intel policies within the shared organization."});

  AddTriple(cat("API Connectors"),
            {"list_api_connectors", "edit_api_connectors", "List API Connectors", "Edit API Connectors",
             "View API connectors to outside services and their status within the same organization.",
             "Create, configure, and delete API connectors within the same organization.",
             "Create, configure, and delete shared API connectors within the shared organization."});

  AddTriple(cat("Suricata Policies"),
            {"list_suricata_policies", "edit_suricata_policies", "List Suricata Policies", "Edit Suricata Policies",
             "View Suricata policies, their rule sources, modifiers, and tenants within the same organization.",
             "Create, modify, and delete Suricata policies, rule sources, and modifiers within the same organization.",
             "Create, modify, and delete shared Suricata policies, rule sources, and modifiers within the shared "
             "organization."});

  // The list and edit names have different stems here. The shared name follows the edit one and
  // becomes edit_yara_rulesets_shared.
  AddTriple(cat("Yara Rules"),
            {"list_yara", "edit_yara_rulesets", "List YARA Rules", "Edit YARA Rules",
             "View YARA rule sources and rulesets within the same organization.",
             "Create, modify, build, and delete YARA rule sources and rulesets within the same organization.",
             "Create, modify, build, and delete shared YARA rule sources and rulesets within the shared "
             "organization."});

  AddTriple(cat("Sensor Files"), {"list_files", "edit_files", "List Sensor Files Meta", "Edit Sensor Files",
                                  "View the metadata of files deployed to sensors within the same organization.",
                                  "Upload, modify, and delete files deployed to sensors within the same organization.",
                                  "Upload, modify, and delete shared files deployed to sensors within the shared "
                                  "organization.",
                                  kSingle, kSingle});

  // There is no shared form, as both actions are described as reaching across all organizations.
  auto& users = cat("Users");
  users.push_back(A("list_all_users", "List Users (All Org)",
                    "View user accounts and their information across all organizations in the system.", {}, kSingle));
  users.push_back(A("edit_all_users", "Edit Users (All Org)",
                    "Create, modify, and manage user accounts and their information across all organizations in the "
                    "system.",
                    {"list_all_users"}, kSingle));

  auto& roles = cat("User Roles");
  roles.push_back(A("list_user_roles", "List User Roles",
                    "View user roles and their associated permissions that define access levels within the system.", {},
                    kSingle));
  // The edit action of this category is spelt create_user_role, although its display name says
  // edit; the catalogue has no edit_user_roles.
  roles.push_back(A("create_user_role", "Edit User Roles",
                    "Create and modify user roles and their associated permissions that define access levels within "
                    "the system.",
                    {"list_user_roles"}, kSingle));

  AddTriple(cat("File Sources"), {"list_file_sources", "edit_file_sources", "List File Sources", "Edit File Sources",
                                  "View file sources, their schedules, and fetch status within the same organization.",
                                  "Create, modify, and delete file sources within the same organization.",
                                  "Create, modify, and delete shared file sources within the shared organization."});

  AddTriple(cat("File Collections"), {"list_file_collections", "edit_file_collections", "List File Collections",
                                      "Edit File Collections", "View CA bundle, Input Framework",
                                      "Edit CA bundle, Input Framework", "Edit Shared CA bundle, Input Framework"});

  AddTriple(cat("Upgrade Schedule Policies"),
            {"list_upgrade_schedule_policies", "edit_upgrade_schedule_policies", "List Upgrade Schedule Policies",
             "Edit Upgrade Schedule Policies", "View sensor upgrade schedule policies within this organization.",
             "Create, modify, and delete sensor upgrade schedule policies within this organization.",
             "Create, modify, and delete shared sensor upgrade schedule policies across the shared organization."});
  return cats;
}

}  // namespace

// The static is initialised on the first call, exactly once even when several threads arrive
// together, and is const afterwards. That is what lets FindAction keep pointers to its entries.
const std::vector<CategorizedActionDetail>& AllActions() {
  static const std::vector<CategorizedActionDetail> catalogue = BuildCatalogue();
  return catalogue;
}

// Encoded once and kept, so later calls only return a reference. The text ends without a newline.
const std::string& AllActionsJSON() {
  static const std::string text =
      vxjson::mustBytes(vxjson::Encode(AllActions(), vxjson::EncodeOptions{.trailing_newline = false}));
  return text;
}

const ActionStringDetail* FindAction(std::string_view action) {
  // std::less<> lets find take a string_view without building a std::string first. The catalogue
  // is completed while this index is being built, so it is destroyed after the index and the
  // stored pointers stay valid for as long as the index exists.
  static const std::map<std::string, const ActionStringDetail*, std::less<>> index = [] {
    std::map<std::string, const ActionStringDetail*, std::less<>> m;
    // emplace keeps the first entry for a repeated name, so an action name has to be unique across
    // all categories to be found.
    for (const auto& c : AllActions())
      for (const auto& a : c.Actions) m.emplace(a.Action, &a);
    return m;
  }();
  // Names are compared exactly, without trimming or case folding. An unknown name gives null, so
  // callers must test the result before using it.
  auto it = index.find(action);
  return it == index.end() ? nullptr : it->second;
}

// No space follows the comma, and HasPermissionAction depends on that because it does not trim.
// The names list_tags and edit_tags give "list_tags,edit_tags", and an empty span gives the empty
// text. A name must not contain a comma itself, or it would be read back as two.
std::string Join(std::span<const std::string_view> actions) {
  std::string out;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i) out += ',';
    out += actions[i];
  }
  return out;
}

// Returns the held action that stands earliest in the route's list, whatever the order in the
// session's. For the session "list_tags,edit_tags" and the route {edit_tags, list_tags} the
// positions are 1 and 0, so "edit_tags" comes back. The empty text means that nothing matched,
// which is also the answer for an empty route list.
std::string HasPermissionAction(std::string_view session_actions, std::span<const std::string_view> route_actions) {
  // Route lists are a handful of names: a linear search beats building a map.
  size_t best = route_actions.size();
  auto position = [&](std::string_view item) {
    // The size stands for "not found". It is larger than any valid index, so std::min lets a real
    // match win.
    size_t found = route_actions.size();
    // A name listed twice keeps its last position.
    for (size_t i = 0; i < route_actions.size(); ++i)
      if (route_actions[i] == item) found = i;
    // With the route {edit_tags, list_tags, edit_tags}, edit_tags has position 2, so a session
    // holding both names gets "list_tags" at position 1.
    return found;
  };
  std::string_view rest = session_actions;
  for (;;) {
    size_t comma = rest.find(',');
    // When no comma is left, substr(0, npos) takes the whole rest, so the last name is still
    // looked up before the loop ends.
    std::string_view item = rest.substr(0, comma);
    // An empty session text or a doubled comma gives empty items, which are skipped and can never
    // match a route entry.
    if (!item.empty()) best = std::min(best, position(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return best < route_actions.size() ? std::string(route_actions[best]) : std::string();
}

// Tests whether all requested names are among the allowed ones. It returns the first name that is
// not together with false, or the empty text with true; a request of nothing but commas and spaces
// passes. Included actions are not expanded: "list_tags" requested against an allowed "edit_tags"
// gives {"list_tags", false}.
std::pair<std::string, bool> CheckPermissionActionsScope(std::string_view requested, std::string_view allowed) {
  // The set holds views into the allowed text and copies no names, so that text has to stay alive
  // during the call.
  std::set<std::string_view, std::less<>> have;
  for (;;) {
    size_t comma = allowed.find(',');
    // Allowed names go in as they stand, so this list needs the form Join writes, without spaces.
    // The requested list may contain them, since its items are trimmed below.
    have.insert(allowed.substr(0, comma));
    if (comma == std::string_view::npos) break;
    allowed.remove_prefix(comma + 1);
  }
  for (;;) {
    size_t comma = requested.find(',');
    std::string_view item = util::TrimSpace(requested.substr(0, comma));
    if (!item.empty() && !have.contains(item)) return {std::string(item), false};
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  return {std::string(), true};
}

// Goes by the suffix alone and does not look the name up. This fits the names AddTriple builds as
// well as edit_sensor_group_shared; a new shared action has to end in "_shared" to be recognised.
bool IsSharedAction(std::string_view action) { return action.ends_with("_shared"); }

}  // namespace tavrin::security::authz::permissionaction
