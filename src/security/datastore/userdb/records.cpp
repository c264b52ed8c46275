/*
 * Builds the built-in roles and default settings and carries out the operations on a user record,
 * all in memory. Each role builder fills a Role with a fixed id, texts for the mode and a joined
 * permission list. Role checks compare ids alone, so those ids must stay as they are, while the
 * mode changes only texts. Changes to settings go through PutUserSetting, which creates the object
 * when it is absent. Clearing a lockout also raises a flag on the record to show that those fields
 * changed.
 */
#include "security/datastore/userdb/records.h"

#include <set>

#include "lib/logctl/logctl.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/providers/providertypes/providertypes.h"

namespace tavrin::security::datastore::userdb {

namespace pa = security::authz::permissionaction;

User::User() = default;
User::User(const User&) = default;
User::User(User&&) noexcept = default;
User& User::operator=(const User&) = default;
User& User::operator=(User&&) noexcept = default;
User::~User() = default;

const vxjson::JSONObject& DefaultUserSettings() {
  // Built once, on first use, and shared by all callers through a const reference; whoever needs
  // to change it works on a copy.
  static const vxjson::JSONObject defaults = [] {
    auto o = vxjson::JSONObject::New();
    o.Set("2fa.enabled", vxjson::JSONValue(false));
    o.Set("2fa.is_enrolled", vxjson::JSONValue(false));
    o.Set("isMenuOpen", vxjson::JSONValue(false));
    o.Set("passcode_2fa", vxjson::JSONValue(std::string("0")));
    return o;
  }();
  return defaults;
}

// ---- built-in roles ----

namespace {
Role Predefined(int64_t id, std::string name, std::string display, std::string description, std::string actions) {
  Role r;
  r.ID = id;
  r.Name = std::move(name);
  r.DisplayName = std::move(display);
  r.Description = std::move(description);
  r.Type = "predefined";
  r.PermissionActions = std::move(actions);
  return r;
}
}  // namespace

Role GlobalAdmin(bool ssm) {
  return Predefined(1, "global_admin", "admin",
                    ssm ? "Provides admin access to the sensor."
                        : "Provides read and write access to all groups of sensors, including newly created groups. "
                          "Also provides special access to the \"admin\" tab, which allows the user to edit users, "
                          "view audit logs, etc.",
                    pa::Join(pa::PredefinedRolePermissionsGlobalAdmin));
}
Role GlobalViewer(bool ssm) {
  return Predefined(2, "global_viewer", "monitor",
                    ssm ? "Provides read access to the sensor."
                        : "Provides read access to all groups of sensors, including newly created groups.",
                    pa::Join(pa::PredefinedRolePermissionsGlobalReader));
}
Role GlobalEditor(bool ssm) {
  return Predefined(3, "global_editor", ssm ? "" : "editor",
                    ssm ? "Provides read and write access to the sensor."
                        : "Provides read and write access to all groups of sensors, including newly created groups.",
                    pa::Join(pa::PredefinedRolePermissionsGlobalEditor));
}
Role GlobalRulesEditor(bool ssm) {
  return Predefined(4, "global_rules_editor", "rules_editor",
                    ssm ? "Provides read access to the sensor, and write access to Suricata Rules Management."
                        : "Provides read access to all groups of sensors, and write access to Suricata Rules "
                          "Management.",
                    pa::Join(pa::PredefinedRolePermissionsGlobalRulesEditor));
}
Role GlobalDownloader(bool ssm) {
  return Predefined(
      5, "global_downloader", "downloader",
      ssm ? "Provides download access to sensor files." : "Provides file download access to all groups of sensors.",
      pa::Join(pa::PredefinedRolePermissionsGlobalDownloader));
}
std::vector<Role> GeneratePredefinedRoles(bool ssm) {
  return {GlobalAdmin(ssm), GlobalViewer(ssm), GlobalEditor(ssm), GlobalRulesEditor(ssm), GlobalDownloader(ssm)};
}

// ---- record operations ----

void User::AddGlobalAdminRole() { AddRole(GlobalAdmin(false)); }

void User::AddRole(const Role& role) {
  // Absent roles mean that a write leaves the stored ones alone. Adding one makes the list
  // present, so the next write replaces the user's roles with exactly this list. Duplicates are
  // not filtered out.
  if (!Roles) Roles.emplace();
  Roles->push_back(role);
}

// The id is enough for HasRole, but such a role adds nothing to PermissionActions(), as its
// permission text is empty.
void User::AddRoleID(int64_t id) {
  Role r;
  r.ID = id;
  AddRole(r);
}

bool User::ClearPasswordLockoutFields() {
  logctl::Debugf("Clearing password lockout fields for name:%v id:%v", Username, ID);
  if (PwCurrentStrikes != 0 || PwTotalStrikes != 0 || PwLockedOutUntil != TimePoint{}) {
    PwCurrentStrikes = 0;
    PwTotalStrikes = 0;
    PwLockedOutUntil = TimePoint{};
    ShouldUpdatePasswordLockout = true;
  }
  // Returns the flag itself, so the answer is also true when an earlier call had set it and this
  // one found nothing to clear.
  return ShouldUpdatePasswordLockout;
}

bool User::HasRole(const Role& role) const {
  if (!Roles) return false;
  for (const auto& r : *Roles)
    if (r.ID == role.ID) return true;
  return false;
}

// An empty list gives true, even for a user without roles.
bool User::HasRoles(const std::vector<Role>& roles) const {
  for (const auto& r : roles)
    if (!HasRole(r)) return false;
  return true;
}

bool User::IsGlobalAdmin() const { return HasRole(GlobalAdmin(false)); }
bool User::IsEditor() const { return HasRole(GlobalEditor(false)); }

bool User::IsSystemUser(bool single_sensor_mode) const {
  return single_sensor_mode && Authenticator == "local" && (Username == "admin" || Username == "monitor");
}

bool User::HasValidUsername() const {
  // The limits count bytes, not characters: a two-letter name in two-byte UTF-8 letters has four
  // bytes and passes.
  if (Username.size() < 3 || Username.size() > 255) return false;
  // The first byte read as a Latin-1 character.
  const auto c = static_cast<unsigned char>(Username[0]);
  const bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // 0xd7 and 0xf7 are the multiplication and division signs, the only non-letters from 0xc0 up.
  // Only the first byte is tested: "_bob" fails, while a name starting with the UTF-8 bytes c3 a9
  // passes on c3.
  const bool latin1_letter = c == 0xaa || c == 0xb5 || c == 0xba || (c >= 0xc0 && c != 0xd7 && c != 0xf7);
  const bool latin1_number = c == 0xb2 || c == 0xb3 || c == 0xb9 || c == 0xbc || c == 0xbd || c == 0xbe;
  return ascii_alnum || latin1_letter || latin1_number;
}

bool User::HasValidTheme() const { return Theme.empty() || Theme == "dark-theme" || Theme == "light-theme"; }

std::string User::PermissionActions() const {
  // The set removes duplicates and sorts: roles with "b,a" and "a,c" give "a,b,c".
  std::set<std::string> all;
  if (Roles)
    for (const auto& r : *Roles) {
      size_t start = 0;
      while (start <= r.PermissionActions.size()) {
        size_t end = r.PermissionActions.find(',', start);
        if (end == std::string::npos) end = r.PermissionActions.size();
        // Skips the empty pieces left by an empty list or by neighbouring commas.
        if (end > start) all.insert(r.PermissionActions.substr(start, end - start));
        start = end + 1;
      }
    }
  std::string out;
  for (const auto& a : all) out += (out.empty() ? "" : ",") + a;
  return out;
}

void User::PutUserSetting(const std::string& key, vxjson::JSONValue value) {
  if (UserSettings.IsAbsent()) UserSettings = vxjson::JSONObject::New();
  logctl::Debugf("PutUserSetting(%v, %v)", key, value);
  UserSettings.Set(key, std::move(value));
}

void User::PutUserSettingIfUnset(const std::string& key, vxjson::JSONValue value) {
  // A stored value wins, even if it is false or empty, so defaults can be filled in without
  // undoing a user's choice.
  if (!UserSettings.IsAbsent() && UserSettings.Contains(key)) return;
  PutUserSetting(key, std::move(value));
}

void User::Reset2FAEnrollment() {
  // Leaves the secret present but empty, which differs from absent.
  TotpSecret = std::string();
  PutUserSetting("2fa.is_enrolled", vxjson::JSONValue(false));
  ClearPasswordLockoutFields();
}

}  // namespace tavrin::security::datastore::userdb
