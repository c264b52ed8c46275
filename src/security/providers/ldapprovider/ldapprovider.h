// The LDAP provider: users sign in with their directory password. Start-up
// builds it from the LDAP INI file and tests the connection once; for each
// login routed to "ldap" it re-reads the directory settings, checks the
// password with the LDAP client, turns the user's directory groups into
// roles through the file's role-to-group section (as read at start-up), and
// finds the user in the user store, creating it at the first login.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/config/ini.h"
#include "lib/util/error.h"
#include "lib/vxexception/vxexception.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/records.h"

namespace tavrin::domain {
class TavrinSecretRepo;
}
namespace tavrin::security::datastore::userdb {
class UserRepository;
}

namespace tavrin::security::providers::ldapprovider {

namespace userdb = datastore::userdb;

// The provider's exception types.
vxexception::ExceptionType ErrAuthFailed();     // 401 "LDAP Authentication Failed"
vxexception::ExceptionType ErrConnectFailed();  // 502 "LDAP Server Connection Failed"
vxexception::ExceptionType ErrConfigFailed();   // 401 "LDAP Authentication Config Failed"

inline constexpr const char* kServiceProviderSection = "service_provider";
inline constexpr const char* kRolesSection = "tavrin_roles_to_ldap_groups";

class Authenticator : public authentication::LDAPProvider {
 public:
  // An empty path gives a provider that is not enabled. An unreadable file,
  // or an enabled file without role-to-group entries, fails.
  static util::Result<std::shared_ptr<Authenticator>> New(const std::string& ldap_config_path,
                                                          bool skip_role_restriction);

  // Keeps the stores and, when enabled, tests the connection once.
  util::Status Initialize(std::shared_ptr<userdb::UserRepository> users, domain::TavrinSecretRepo* secrets);

  // The stored (or newly created) user, or the provider's exception.
  authentication::AuthResult DoAuthenticate(const std::string& username, const std::string& password,
                                            bool reload) override;

  bool Enabled() const override;
  // The provider record keeps no settings: the directory settings hold the
  // service account's password and stay in the file.
  vxjson::JSONObject Settings() const override { return {}; }
  bool IsAuthFailure(const util::Error& err) const override;

  // Role lists by group name, from the start-up role section.
  std::map<std::string, std::vector<userdb::Role>> buildRolesMapping();
  util::Result<std::vector<userdb::Role>> getRolesMapping(
      const std::vector<std::string>& groups, const std::map<std::string, std::vector<userdb::Role>>& mapping) const;
  authentication::AuthResult findUser(const std::string& username, const std::vector<userdb::Role>& roles);

 private:
  Authenticator() = default;

  std::string id = "ldap";
  bool IsEnabled = false;
  config::INISection serviceProvider;
  config::INISection rolesMapping;
  std::string ldapConfigPath;
  std::shared_ptr<userdb::UserRepository> userDB;
  domain::TavrinSecretRepo* secretService = nullptr;
  bool skipRoleRestriction = false;
  mutable std::mutex mu_;  // guards IsEnabled and serviceProvider
};

}  // namespace tavrin::security::providers::ldapprovider
