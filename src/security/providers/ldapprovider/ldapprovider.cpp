/*
 * Signs a user in against an LDAP directory and maps the directory groups to roles of the user
 * store. New must run first, then Initialize, then any number of DoAuthenticate calls. A login
 * builds a client, connects, checks the password, reads the groups, maps them to roles and looks
 * up the user, and the first step that fails ends it. Logins may overlap: they share the settings
 * and the enabled flag under mu_, while the client and its connection belong to one login.
 */
#include "security/providers/ldapprovider/ldapprovider.h"

#include <sys/stat.h>

#include "lib/logctl/logger.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/generalprovider/generalprovider.h"
#include "security/providers/ldapprovider/client.h"

namespace tavrin::security::providers::ldapprovider {

namespace {

using authentication::AuthResult;

// The message goes through "%s", so a percent sign in it is not taken as a format. The cause stays
// attached for callers that need the underlying error.
util::Error Raised(const vxexception::ExceptionType& type, const std::string& message, const util::Error& cause) {
  return type.New(cause, "%s", message).ToError();
}

util::Result<config::INIFile> LoadINI(const std::string& path) {
  return config::LoadSettingsINI(path, config::INIComments::kWholeLine);
}

// A file holding the service account's password must not be readable by
// other accounts.
void WarnIfSecretExposed(const std::string& path, const config::INISection& section) {
  if (section.GetTextOrDefault("ldap.bind_password", "").empty()) return;
  struct stat st {};
  // A failed stat ends the check quietly: it feeds a warning and must not stop start-up.
  if (::stat(path.c_str(), &st) != 0) return;
  // The mask is 077: mode 0640 leaves 040 and warns, 0600 leaves 0 and does not.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    logctl::Warnf("the LDAP configuration %v holds the bind password and is readable by group or others (mode %04o)",
                  path, static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

// Built on the first call and kept. C++ makes that initialisation thread-safe, which overlapping
// logins need.
vxexception::ExceptionType ErrAuthFailed() {
  static const vxexception::ExceptionType t =
      vxexception::AuthenticationFailed.Extend({.HTTPStatusCode = 401, .Description = "LDAP Authentication Failed"});
  return t;
}

vxexception::ExceptionType ErrConnectFailed() {
  static const vxexception::ExceptionType t =
      vxexception::NetworkConnectivity.Extend({.Description = "LDAP Server Connection Failed"});
  return t;
}

// A sibling of ErrAuthFailed, not a subtype: both extend AuthenticationFailed, yet IsAuthFailure
// is false for this one. That tells a bad setting or a user without a role from a wrong password.
vxexception::ExceptionType ErrConfigFailed() {
  static const vxexception::ExceptionType t =
      vxexception::AuthenticationFailed.Extend({.Description = "LDAP Authentication Config Failed"});
  return t;
}

util::Result<std::shared_ptr<Authenticator>> Authenticator::New(const std::string& ldap_config_path,
                                                                bool skip_role_restriction) {
  std::shared_ptr<Authenticator> a(new Authenticator());
  a->ldapConfigPath = ldap_config_path;
  a->skipRoleRestriction = skip_role_restriction;
  if (ldap_config_path.empty()) return a;
  auto file = LoadINI(ldap_config_path);
  if (!file) {
    logctl::Errorf("failed to read LDAP configuration from %v: %v", ldap_config_path, file.error().Message());
    return util::Fail(file.error());
  }
  auto service = file->Section(kServiceProviderSection);
  // Exposed whether or not the file enables the provider.
  WarnIfSecretExposed(ldap_config_path, service);
  // Returns before the role section is looked at, so a file that is switched off may lack it.
  if (!service.GetBoolOrDefault("service.enable", false)) return a;
  auto roles = file->Section(kRolesSection);
  if (roles.Keys.empty()) return util::Fail("tavrin_roles_to_ldap_groups section has no entries");
  if (service.GetBoolOrDefault("ldap.skip_tls_verify", false))
    logctl::Warnf("ldap.skip_tls_verify is on: the directory server's certificate is not checked");
  if (service.GetBoolOrDefault("ldap.disable_tls13", false))
    logctl::Warnf(
        "ldap.disable_tls13 is on: the TLS 1.2 offer includes SHA-1 signatures and, where the TLS library still has "
        "them, 3DES cipher suites");
  // Set without mu_, since no other thread can hold the new object yet.
  a->serviceProvider = std::move(service);
  a->rolesMapping = std::move(roles);
  a->IsEnabled = true;
  return a;
}

util::Status Authenticator::Initialize(std::shared_ptr<userdb::UserRepository> users,
                                       domain::TavrinSecretRepo* secrets) {
  // A provider that is not enabled keeps neither store, so userDB stays null; buildRolesMapping
  // and findUser check for that.
  if (!Enabled()) return util::Ok();
  userDB = std::move(users);
  secretService = secrets;
  config::INISection section;
  {
    // Copies the section so that mu_ is not held while the client talks to the server.
    std::lock_guard g(mu_);
    section = serviceProvider;
  }
  auto c = newClient(section, secretService);
  if (!c) return util::Fail(c.error());
  if (auto st = (*c)->Connect(); !st) return util::Fail(util::Errorf("ldap connect failed: %w", st.error()));
  (*c)->Close();
  return util::Ok();
}

bool Authenticator::Enabled() const {
  std::lock_guard g(mu_);
  return IsEnabled;
}

bool Authenticator::IsAuthFailure(const util::Error& err) const { return ErrAuthFailed().IsSupertypeOf(err); }

AuthResult Authenticator::DoAuthenticate(const std::string& username, const std::string& password, bool reload) {
  config::INISection section;
  if (reload) {
    // Read before mu_ is taken, so file access does not block other logins. If it fails, the
    // settings in force stay unchanged.
    auto file = LoadINI(ldapConfigPath);
    if (!file) {
      logctl::Errorf("client config: %s", file.error().Message());
      return {std::nullopt, Raised(ErrConfigFailed(), "ldap client error", file.error())};
    }
    section = file->Section(kServiceProviderSection);
    std::lock_guard g(mu_);
    // Kept for later logins without reload. The flag is recorded but not consulted here, so this
    // login goes on even if it has just turned false.
    serviceProvider = section;
    IsEnabled = section.GetBoolOrDefault("service.enable", false);
  } else {
    std::lock_guard g(mu_);
    section = serviceProvider;
  }
  auto built = newClient(section, secretService);
  if (!built) {
    logctl::Errorf("client config: %s", built.error().Message());
    return {std::nullopt, Raised(ErrConfigFailed(), "ldap client error", built.error())};
  }
  std::unique_ptr<clientInterface> c = std::move(*built);
  if (auto st = c->Connect(); !st) {
    logctl::Errorf("client config: %s", st.error().Message());
    return {std::nullopt, Raised(ErrConnectFailed(), "ldap connect failed", st.error())};
  }
  // Closes the connection on each return below. Declared after c, it is destroyed first, so its
  // reference is still valid then.
  struct Closer {
    clientInterface& c;
    ~Closer() { c.Close(); }
  } closer{*c};

  auto dn = c->Authenticate(username, password);
  if (!dn) {
    logctl::Errorf("ldap auth failed: %s", dn.error().Message());
    return {std::nullopt, Raised(ErrAuthFailed(), "ldap auth failed", dn.error())};
  }
  // A failed group lookup is raised as ErrAuthFailed too, although the password was accepted.
  auto groups = c->GetGroupsOfUser(*dn, username);
  if (!groups) {
    logctl::Errorf("ldap auth failed: %s", groups.error().Message());
    return {std::nullopt, Raised(ErrAuthFailed(), "ldap auth failed", groups.error())};
  }
  auto roles = getRolesMapping(*groups, buildRolesMapping());
  if (!roles) return {std::nullopt, Raised(ErrConfigFailed(), "ldap auth config failed", roles.error())};
  return findUser(username, *roles);
}

// Turns the section round: the file lists role = group, the result lists roles by group. With
// global_viewer = viewers and global_editor = viewers, the key "viewers" holds both roles. Roles
// are looked up in the database at each login, so one added there counts without a restart.
std::map<std::string, std::vector<userdb::Role>> Authenticator::buildRolesMapping() {
  std::map<std::string, std::vector<userdb::Role>> mapping;
  if (!userDB) return mapping;
  for (const auto& key : rolesMapping.Keys) {
    auto role = userDB->Repository().FindRoleByName(key);
    // An entry whose role cannot be looked up or does not exist is dropped; the others still
    // count.
    if (!role) {
      logctl::Errorf("failed to find role: %v", role.error().Message());
      continue;
    }
    if (!*role) {
      logctl::Infof("role '%v' is defined in .INI file but does not exist in database", key);
      continue;
    }
    mapping[rolesMapping.GetPropertyOrDefault(key, "")].push_back(**role);
  }
  return mapping;
}

util::Result<std::vector<userdb::Role>> Authenticator::getRolesMapping(
    const std::vector<std::string>& groups, const std::map<std::string, std::vector<userdb::Role>>& mapping) const {
  std::vector<userdb::Role> roles;
  if (groups.empty()) {
    logctl::Debugf("group attribute name failed");
  } else {
    for (const auto& g : groups) {
      logctl::Debugf("ldap: %v", g);
      // The match is exact and case-sensitive; a group without an entry adds nothing.
      if (auto it = mapping.find(g); it != mapping.end())
        roles.insert(roles.end(), it->second.begin(), it->second.end());
    }
  }
  std::string names;
  for (const auto& r : roles) names += (names.empty() ? "" : " ") + r.Name;
  logctl::Debugf("LDAP login: roles=[%v]", names);
  if (roles.empty()) {
    logctl::Errorf("failed to create LDAP user: user has no roles assigned");
    return util::Fail("Unable to create LDAP user: user has no roles assigned");
  }
  // Unless the restriction is lifted, a login must end up with exactly one role. The check runs
  // before findUser, so a refused login creates no user.
  if (roles.size() > 1 && !skipRoleRestriction)
    return util::Fail(
        "Unable to create LDAP user: user has more than one roles assigned, please contact your administrator to turn "
        "on auth/skip-role-restrictions");
  return roles;
}

AuthResult Authenticator::findUser(const std::string& username, const std::vector<userdb::Role>& roles) {
  if (!userDB)
    return {std::nullopt,
            userdb::StoreError(userdb::ErrQueryFailed(), "Repository.findOrCreateUser", util::Error("no user store"))};
  auto user = generalprovider::FindOrCreateUser(userDB->Repository(), username, id, roles);
  if (!user) return {std::nullopt, user.error()};
  return {std::move(*user), std::nullopt};
}

}  // namespace tavrin::security::providers::ldapprovider
