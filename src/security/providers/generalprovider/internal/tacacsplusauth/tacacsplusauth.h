// The TACACS+ provider: the login's credentials checked by a TACACS+
// server (ASCII login or PAP), the user's roles asked for by one
// authorization request per configured mapping, and the user record
// created at the first login with its roles replaced at every login.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/blocks.h"
#include "lib/vxexception/vxexception.h"
#include "security/authentication/authentication.h"

namespace tavrin::security::datastore::userdb {
class Repository;
}
namespace tavrin::security::authentication::tacacsplus {
class Client;
}
namespace tavrin::vxdebug {
class LengthyProcess;
}

namespace tavrin::security::providers::generalprovider::internal::tacacsplusauth {

namespace userdb = datastore::userdb;

const vxexception::ExceptionBase& ErrCreateRetrieveUserFailed();  // 401 "TACACS+ Create/Retrieve User Failed"
const vxexception::ExceptionBase& ErrAuthFailed();                // 401 "TACACS+ Authentication Failed"
const vxexception::ExceptionBase& ErrConnectFailed();             // 502 "TACACS+ Server Connection Failed"

// One role mapping as the provider uses it: the authorization request's
// fields and the reply statuses that grant the role.
struct RoleMapping {
  std::string role;
  bool always_assign = false;
  uint8_t method = 6, priv_lvl = 15, type = 1, svc = 0;
  std::string port;
  std::vector<std::string> args;
  std::map<uint8_t, bool> grants;  // reply status -> whether it grants
  // Why the mapping's "req" could not be read; such a mapping never grants.
  std::string error;
};

class Provider : public authentication::TacacsProvider {
 public:
  // `config` has been validated (its defaults filled).
  explicit Provider(const config::TacacsPlusConfig& config);

  // Blocks the calling thread for the exchanges, each step bounded by the
  // read and write time-outs.
  authentication::AuthResult DoAuthenticate(userdb::UserRepository* users, const std::string& remote_addr,
                                            const std::string& username, const std::string& password) override;
  bool IsAuthFailure(const util::Error& err) const override;

  const std::vector<RoleMapping>& mappings() const { return mappings_; }
  // Logins in progress.
  int64_t pending() const { return pending_.load(); }

 private:
  // A client of its own for each login: no connection outlives the login.
  authentication::tacacsplus::Client MakeClient() const;
  // The slow-step watch of one exchange.
  std::unique_ptr<vxdebug::LengthyProcess> Watch(const char* step, const std::string& remote_addr,
                                                 const std::string& username) const;
  util::Status Authenticate(const std::string& remote_addr, const std::string& username,
                            const std::string& password) const;
  util::Result<std::vector<userdb::Role>> RolesOf(userdb::Repository& repo, const std::string& remote_addr,
                                                  const std::string& username) const;
  util::Result<userdb::User> FindOrCreateUser(userdb::Repository& repo, const std::string& remote_addr,
                                              const std::string& username) const;

  std::string server_, secret_;
  bool enable_ = false;
  int64_t max_pending_ = 25;
  config::TacacsAuthnRequestConfig authn_;
  std::vector<RoleMapping> mappings_;
  std::chrono::milliseconds idle_timeout_, read_timeout_, write_timeout_;
  std::atomic<int64_t> pending_{0};
};

}  // namespace tavrin::security::providers::generalprovider::internal::tacacsplusauth
