// The records of the user store: accounts, roles, organisations, personal
// and server settings rows, recovery codes, password and user-name history,
// authentication providers with their role mappings, OAuth2 clients and the
// organisation each user last worked in. Field names are those of the
// records' documented form; the stored columns are their lower-case,
// underscore-separated forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/timefmt.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/fieldcodecs.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"
#include "security/authz/permission.h"

namespace tavrin::security::datastore::userdb {

using util::TimePoint;

struct TenantUserIndex {
  std::string UserID;
  std::string TenantID;
};

struct UserSetting {
  int64_t ID = 0;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::string UserID;
  std::string Key;
  std::string Value;
  int64_t ValueType = 0;
  std::string CreatedBy = "unknown";
  std::string UpdatedBy = "unknown";
};

struct RecoveryCode {
  int64_t ID = 0;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::string UserID;
  bool Revoked = false;
  std::string HashedValue;  // bcrypt hash of the code
  std::string Value;        // the plain code, never stored
  std::string CreatedBy = "unknown";
  std::string UpdatedBy = "unknown";
};

struct PreviousPassword {
  int64_t ID = 0;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string UserID;
  std::string HashedPassword;
};

struct GroupPermission {
  int64_t ID = 0;
  int64_t SensorGroupID = 0;
  std::string Level;
  int64_t RoleID = 0;
  std::string SensorGroupName;

  template <class R = GroupPermission>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("group_id", &R::SensorGroupID), Field("group_permission", &R::Level),
                          Field("group_name", &R::SensorGroupName));
  }
};

struct Role {
  int64_t ID = 0;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::string Name;
  std::string DisplayName;  // not stored: filled when read
  std::string Description;
  std::string Type;
  std::string PermissionActions;  // comma-separated, no blanks

  template <class R = Role>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("id", &R::ID), Field("name", &R::Name), Field("display_name", &R::DisplayName),
                          Field("description", &R::Description), Field("type", &R::Type),
                          Field("permission_actions", &R::PermissionActions));
  }
  // What a new role must have: a name. Both texts are listed to every
  // caller of the roles list, so they are bounded.
  template <class R = Role>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &R::Name, Required, NotBlank, Max(kMaxNameLength)),
                 Rule("description", &R::Description, Max(kMaxTextLength)));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Role);

struct Tenant {
  std::string TenantID;
  std::string Name;
  std::string Description;

  template <class R = Tenant>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("tenant_id", &R::TenantID), Field("name", &R::Name),
                          Field("description", &R::Description));
  }
  // The texts a client writes, bounded (the id has its own pattern).
  template <class R = Tenant>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("tenant_id", &R::TenantID, Max(kMaxNameLength)), Rule("name", &R::Name, Max(kMaxNameLength)),
                 Rule("description", &R::Description, Max(kMaxTextLength)));
  }
};

struct ServerSetting {
  int64_t ID = 0;
  std::string Key;
  std::string Value;
  int64_t ValueType = 0;
  bool IsPublic = false;
};

struct RoleMapping {
  std::string ID;  // the row id as decimal text; empty for a new mapping
  TimePoint CreatedAt{}, UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::string TavrinRole;
  std::string ProviderRole;
  std::string AuthProviderID;

  template <class R = RoleMapping>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("id", &R::ID), Field("tavrin_role", &R::TavrinRole),
                          Field("provider_role", &R::ProviderRole));
  }
};

struct AuthProvider {
  std::string ID;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string Name;
  std::string Description;
  std::string Type;
  vxjson::JSONObject Settings;  // each key one server_settings row
  std::vector<ServerSetting> ServerSettings;
  std::vector<RoleMapping> RoleMappings;
  bool Enable = false;  // not stored

  template <class R = AuthProvider>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("id", &R::ID), Field("name", &R::Name), Field("description", &R::Description),
                          Field("type", &R::Type), Field("settings", &R::Settings),
                          Field("role_mappings", &R::RoleMappings), Field("enable", &R::Enable));
  }
};
VXJSON_OUT_OF_LINE_CODEC(AuthProvider);

struct Oauth2Client {
  std::string ID;
  std::string Name;
  std::string TenantID;
  std::string Secret;  // the secret-store key of the client's secret
  std::string Domain;
  std::string UserID;
  TimePoint CreatedAt{}, UpdatedAt{};

  const std::string& GetID() const { return ID; }
  const std::string& GetSecret() const { return Secret; }
  const std::string& GetDomain() const { return Domain; }
  const std::string& GetUserID() const { return UserID; }
  bool IsPublic() const { return false; }
  std::string SecretKey() const { return "oauth-client-secret-" + ID; }

  template <class R = Oauth2Client>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("id", &R::ID), Field("name", &R::Name), Field("tenantID", &R::TenantID),
                          Field("secret", &R::Secret), Field("domain", &R::Domain), Field("userID", &R::UserID),
                          Field("createdAt", &R::CreatedAt), Field("updatedAt", &R::UpdatedAt));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Oauth2Client);

struct UserSessionRecord {
  std::string UserID;
  std::string LastTenantID;
};

struct UsernameHistory {
  int64_t ID = 0;
  std::string Username;
  TimePoint CreatedAt{};
};

struct User {
  security::authz::DisplayPermissions DisplayPermissions;
  bool IsPrivilegedUpdate = false;
  bool IsServiceSync = false;
  std::string ID;  // canonical UUID text; empty until stored
  TimePoint CreatedAt{}, UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::string Username;
  std::optional<std::string> FirstName, LastName;
  std::string HashedPassword;
  std::string Password;
  std::string CurrentPassword;
  std::string TenantID;  // comma-separated organisation ids
  std::vector<TenantUserIndex> TenantUserIndexes;
  std::string Authenticator;
  std::vector<GroupPermission> RolesPermissions;
  std::string RolesDefaultGroupPermission;
  std::optional<std::string> TotpSecret;  // clear text in memory, sealed at rest
  std::vector<RecoveryCode> RecoveryCodes;
  vxjson::JSONObject UserSettings;
  std::vector<UserSetting> HookSettings;
  std::optional<bool> RequirePasswordChange;
  int64_t PasswordExpireDays = 0;
  int64_t PwTotalStrikes = 0;
  int64_t PwStrikesSinceLastLogin = 0;
  int64_t PwCurrentStrikes = 0;
  TimePoint PwLastStrikeTime{};
  bool ShouldUpdatePasswordLockout = false;
  TimePoint PwLockedOutUntil{};
  int64_t PwRemainingStrikes = 0;
  // Absent: the write leaves the user's roles alone; present (even empty):
  // the user's roles become exactly these.
  std::optional<std::vector<Role>> Roles;
  std::vector<PreviousPassword> OldPasswords;
  security::authz::TavrinAdminSetting TavrinAdmin;
  std::string Theme;
  security::authz::PermissionLevel GlobalPermissionLevel;
  bool ForceTenantIDUpdate = false;

  // The special members are compiled once, in records.cpp: inline, its forty members
  // made each copy, move and destruction 10 KB of code again in every file.
  User();
  User(const User&);
  User(User&&) noexcept;
  User& operator=(const User&);
  User& operator=(User&&) noexcept;
  ~User();

  // Record operations (no database).
  void AddGlobalAdminRole();
  void AddRole(const Role& role);
  void AddRoleID(int64_t id);
  bool ClearPasswordLockoutFields();
  bool GetRequirePasswordChange() const { return RequirePasswordChange.value_or(false); }
  void SetRequirePasswordChange(bool v) { RequirePasswordChange = v; }
  bool HasRole(const Role& role) const;
  bool HasRoles(const std::vector<Role>& roles) const;
  bool IsGlobalAdmin() const;
  bool IsEditor() const;
  bool IsSystemUser(bool single_sensor_mode) const;
  bool HasValidUsername() const;
  bool HasValidTheme() const;
  bool HasValidSettings() const { return true; }
  std::string PermissionActions() const;
  void PutUserSetting(const std::string& key, vxjson::JSONValue value);
  void PutUserSettingIfUnset(const std::string& key, vxjson::JSONValue value);
  void Reset2FAEnrollment();
  // The JSON form without the password members.
  std::string String() const;

  template <class R = User>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(
        Field("", &R::DisplayPermissions, vxjson::Inline), Field("id", &R::ID), Field("username", &R::Username),
        Field("first_name", &R::FirstName), Field("last_name", &R::LastName),
        Field("password", &R::Password, OmitEmpty), Field("cur_password", &R::CurrentPassword, OmitEmpty),
        Field("tenant_id", &R::TenantID), Field("authenticator", &R::Authenticator),
        Field("permissions", &R::RolesPermissions), Field("permission_for_new_groups", &R::RolesDefaultGroupPermission),
        Field("settings", &R::UserSettings), Field("require_password_change", &R::RequirePasswordChange),
        Field("expire_pw.days", &R::PasswordExpireDays), Field("pw_total_strikes", &R::PwTotalStrikes, OmitEmpty),
        Field("pw_strikes_since_last_login", &R::PwStrikesSinceLastLogin, OmitEmpty),
        Field("pw_current_strikes", &R::PwCurrentStrikes, OmitEmpty),
        Field("pw_last_strike_time", &R::PwLastStrikeTime), Field("roles", &R::Roles),
        Field("is_tavrin_admin", &R::TavrinAdmin), Field("theme", &R::Theme));
  }
};
VXJSON_OUT_OF_LINE_CODEC(User);

// The fixed password-hash marker of users of outside providers: no bcrypt
// hash, so no password ever matches it.
inline constexpr std::string_view kPasswordMarker = "~~SEAL~~SEAL~~~~";

// The personal settings every user has: "2fa.enabled", "2fa.is_enrolled",
// "isMenuOpen" (false) and "passcode_2fa" (the string "0").
const vxjson::JSONObject& DefaultUserSettings();

// The built-in roles (ids 1 to 5), made fresh for the given mode.
Role GlobalAdmin(bool single_sensor_mode);
Role GlobalViewer(bool single_sensor_mode);
Role GlobalEditor(bool single_sensor_mode);
Role GlobalRulesEditor(bool single_sensor_mode);
Role GlobalDownloader(bool single_sensor_mode);
std::vector<Role> GeneratePredefinedRoles(bool single_sensor_mode);

}  // namespace tavrin::security::datastore::userdb
