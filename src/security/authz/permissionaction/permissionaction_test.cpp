/*
 * Pins the action catalogue and the built-in role lists against each other, then checks the two
 * functions that match comma-separated action lists. The catalogue tests gather the action names
 * through CatalogueNames and compare them with the constant arrays, so an action added on one side
 * alone fails here. The matching tests are tables of inputs and wanted results, each row fixing
 * one rule about order, blanks, case or empty items. No state is shared between tests beyond the
 * constant catalogue data, so they can run in any order.
 */
#include "security/authz/permissionaction/permissionaction.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/vxjson/codec.h"

namespace tavrin::security::authz::permissionaction {
namespace {

// Flattens the categories into one set of names. The set would hide a duplicate, so the insert
// result is checked: a name listed twice, even in two categories, is reported and the walk goes
// on.
std::set<std::string> CatalogueNames() {
  std::set<std::string> names;
  for (const auto& c : AllActions())
    for (const auto& a : c.Actions) EXPECT_TRUE(names.insert(a.Action).second) << "listed twice: " << a.Action;
  return names;
}

TEST(Catalogue, AdminHoldsExactlyTheCatalogueAndEveryRoleOnlyKnownActions) {
  const auto names = CatalogueNames();
  // A new category has to be counted here as well.
  EXPECT_EQ(AllActions().size(), 22u);
  std::set<std::string> admin(PredefinedRolePermissionsGlobalAdmin.begin(), PredefinedRolePermissionsGlobalAdmin.end());
  // The set drops repeats, so a smaller size than the array's 71 means that some action is listed
  // twice.
  EXPECT_EQ(admin.size(), PredefinedRolePermissionsGlobalAdmin.size()) << "admin list repeats an action";
  // Equality works in both directions: the admin list may neither miss a catalogue action nor hold
  // an unknown one. It also catches an array size set too high, since the unfilled slots would add
  // an empty name to the set.
  EXPECT_EQ(admin, names);

  struct Role {
    const char* name;
    std::span<const std::string_view> list;
  };
  const Role roles[] = {{"editor", PredefinedRolePermissionsGlobalEditor},
                        {"rules editor", PredefinedRolePermissionsGlobalRulesEditor},
                        {"reader", PredefinedRolePermissionsGlobalReader},
                        {"downloader", PredefinedRolePermissionsGlobalDownloader}};
  for (const auto& r : roles) {
    std::set<std::string_view> seen;
    for (auto a : r.list) {
      // The set holds std::string with the default ordering, so the view must be turned into a
      // string for the lookup.
      EXPECT_TRUE(names.contains(std::string(a))) << r.name << " holds unknown " << a;
      EXPECT_TRUE(seen.insert(a).second) << r.name << " repeats " << a;
    }
  }
  // The no-role list carries the pseudo-action the catalogue does not offer.
  EXPECT_EQ(Join(PredefinedRolePermissionsNoneAction), "get_notifications,list_sensors_none");
  // If either name entered the catalogue, the equality above would force it into the admin list
  // too, and the role editor would offer it.
  EXPECT_FALSE(names.contains("list_sensors_none"));
  EXPECT_FALSE(names.contains("get_user_myself"));
}

TEST(Catalogue, EditorHoldsTheSharedExportFilterFormOnly) {
  std::set<std::string_view> editor(PredefinedRolePermissionsGlobalEditor.begin(),
                                    PredefinedRolePermissionsGlobalEditor.end());
  EXPECT_TRUE(editor.contains("edit_exporter_filters_shared"));
  EXPECT_FALSE(editor.contains("edit_exporter_filters"));
  // The one shared action is skipped; the rest must be plain forms, so a second shared right given
  // to the editor fails here.
  for (auto a : editor)
    if (a != "edit_exporter_filters_shared") {
      EXPECT_FALSE(IsSharedAction(a)) << a;
    }
}

TEST(Catalogue, StandardRowsFollowTheirPatternAndIncludesNameKnownActions) {
  const auto names = CatalogueNames();
  for (const auto& c : AllActions())
    for (const auto& a : c.Actions) {
      EXPECT_FALSE(a.Display.empty()) << a.Action;
      EXPECT_FALSE(a.Description.empty()) << a.Action;
      // A misspelt or removed name in Includes would otherwise go unnoticed, as the entries are
      // plain strings.
      for (const auto& inc : a.Includes) EXPECT_TRUE(names.contains(inc)) << a.Action << " includes " << inc;
    }
  const auto* shared = FindAction("edit_sensor_group_shared");
  // ASSERT ends the test here, so the pointer is not dereferenced when the entry is missing.
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Display, "Edit Sensor Groups (Shared)");
  // Vectors compare element by element, so the order of the includes counts as well as their
  // names.
  EXPECT_EQ(shared->Includes, (std::vector<std::string>{"list_sensor_groups", "edit_sensor_groups"}));
  EXPECT_FALSE(shared->SingleSensor);
  const auto* list_files = FindAction("list_files");
  ASSERT_NE(list_files, nullptr);
  EXPECT_EQ(list_files->Display, "List Sensor Files Meta");
  EXPECT_TRUE(list_files->SingleSensor);
  ASSERT_NE(FindAction("edit_yara_rulesets_shared"), nullptr);
  EXPECT_EQ(FindAction("edit_yara_rulesets_shared")->Display, "Edit YARA Rules (Shared)");
  EXPECT_EQ(FindAction("list_sensors")->Description,
            "View sensors and their status, configuration, and metadata within the same organization.");
  EXPECT_EQ(FindAction("list_sensors_none"), nullptr);

  // The complete set is compared, not samples: setting or clearing SingleSensor on an action also
  // needs a change to the list below.
  std::set<std::string> single;
  for (const auto& c : AllActions())
    for (const auto& a : c.Actions)
      if (a.SingleSensor) single.insert(a.Action);
  const std::set<std::string> want{"read_auth_providers",
                                   "update_auth_providers",
                                   "edit_system_security_settings",
                                   "get_notifications",
                                   "dismiss_notifications",
                                   "edit_notifications",
                                   "list_exporter_filters",
                                   "edit_exporter_filters",
                                   "list_secrets",
                                   "edit_secrets",
                                   "list_sensors",
                                   "edit_sensors",
                                   "list_sensor_groups",
                                   "list_bundles",
                                   "edit_bundles",
                                   "list_files",
                                   "edit_files",
                                   "list_all_users",
                                   "edit_all_users",
                                   "list_user_roles",
                                   "create_user_role"};
  EXPECT_EQ(single, want);
}

TEST(Catalogue, JSONLeavesOutEmptyIncludes) {
  auto parsed = vxjson::Parse(AllActionsJSON());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->IsArray());
  const auto& first = (*parsed->array_if())[0].object_if();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->AsString("category"), "System");
  auto actions = first->AsArray("actions");
  // Re-encoding the parsed value puts the keys in alphabetical order, with description before
  // display, and ends with a newline. This string therefore shows which keys exist, not the order
  // in the reply. The includes key is absent because get_diagnostics includes nothing.
  EXPECT_EQ(vxjson::MustEncode(actions[0]),
            R"({"action":"get_diagnostics","description":"Generate and download diagnostic information including )"
            R"(build info, host info, and audit logs.","display":"Get Diagnostics","single_sensor_avail":false})"
            "\n");
  // Member order of the reply follows the record: action, display, ...
  EXPECT_NE(AllActionsJSON().find(R"({"action":"update_auth_providers","display":"Edit Auth Providers",)"
                                  R"x("description":"Edit authentication providers (e.g. LDAP, SAML, etc.)",)x"
                                  R"("includes":["read_auth_providers"],"single_sensor_avail":true})"),
            std::string::npos);
}

TEST(HasPermissionAction, PicksTheEarliestRouteActionTheSessionHolds) {
  struct Case {
    std::string session;
    std::vector<std::string_view> route;
    std::string want;
  };
  // The first two rows hold the same rights in opposite order and want the same answer: the
  // position in the route decides, not the one in the session. In the row with the repeated name,
  // "a" counts at position 2 and "b" at 1, so "b" wins.
  const Case cases[] = {
      {"list_sensors,edit_sensors,edit_sensors_shared", {"edit_sensors_shared", "edit_sensors"}, "edit_sensors_shared"},
      {"edit_sensors_shared,edit_sensors", {"edit_sensors_shared", "edit_sensors"}, "edit_sensors_shared"},
      {"list_sensors,edit_sensors", {"edit_sensors_shared", "edit_sensors"}, "edit_sensors"},
      {"list_sensors", {"edit_sensors_shared", "edit_sensors"}, ""},
      {"list_sensors, edit_sensors", {"edit_sensors"}, ""},  // items are not trimmed
      {"EDIT_SENSORS", {"edit_sensors"}, ""},                // nor case-folded
      {"", {"edit_sensors"}, ""},
      {",,list_sensors,", {"list_sensors", "list_sensors_none"}, "list_sensors"},
      {"get_notifications,list_sensors_none", {"list_sensors", "list_sensors_none"}, "list_sensors_none"},
      // A name given twice keeps its last position.
      {"a,b", {"a", "b", "a"}, "b"},
      {"a", {}, ""},
  };
  // The explicit span selects the span overload; the call after the loop goes through the
  // initializer_list one.
  for (const auto& c : cases)
    EXPECT_EQ(HasPermissionAction(c.session, std::span<const std::string_view>(c.route)), c.want) << c.session;
  // Both names are held; "y" stands at route position 0 and "x" at 1, so "y" is returned although
  // the session names "x" first.
  EXPECT_EQ(HasPermissionAction("x,y", {"y", "x"}), "y");
}

TEST(CheckPermissionActionsScope, TrimsRequestedItemsButNotAllowedOnes) {
  struct Case {
    std::string requested, allowed, missing;
    bool ok;
  };
  // In the first row the request is cut into "list_sensors", an empty item that is skipped, and
  // "edit_sensors". In the fourth, the allowed item keeps its trailing blank and so does not equal
  // the trimmed request. In the last, "b" is reported because it is the first one missing.
  const Case cases[] = {
      {" list_sensors , , edit_sensors ", "list_sensors,edit_sensors", "", true},
      {" list_sensors , , edit_sensors ", "list_sensors", "edit_sensors", false},
      {"", "", "", true},
      {"list_sensors", "list_sensors ,edit_sensors", "list_sensors", false},
      {"b,a", "a", "b", false},
  };
  for (const auto& c : cases) {
    auto [missing, ok] = CheckPermissionActionsScope(c.requested, c.allowed);
    EXPECT_EQ(missing, c.missing) << c.requested << " / " << c.allowed;
    EXPECT_EQ(ok, c.ok) << c.requested << " / " << c.allowed;
  }
}

}  // namespace
}  // namespace tavrin::security::authz::permissionaction
