// What the outside authentication providers share: the user record of a
// user the provider vouched for, created at the first login; and the
// TACACS+ provider as the login service holds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "security/datastore/userdb/records.h"

namespace tavrin::config {
struct TacacsPlusConfig;
}
namespace tavrin::security::datastore::userdb {
class Repository;
}
namespace tavrin::security::authentication {
class TacacsProvider;
}

namespace tavrin::security::providers::generalprovider {

namespace userdb = datastore::userdb;

// The stored user of that name and provider, as stored (its roles are left
// alone). A user not stored yet is created with the roles and read back.
// Failures are the user store's query-failed exceptions, "Repository.CreateUser"
// when the creation fails (also when a concurrent first login created the
// user meanwhile) and "Repository.findOrCreateUser" when the read-back does.
util::Result<userdb::User> FindOrCreateUser(userdb::Repository& repo, const std::string& username,
                                            const std::string& provider, std::vector<userdb::Role> roles);

// The TACACS+ provider over the validated "tacacs-plus" block.
std::shared_ptr<authentication::TacacsProvider> NewTacacsPlusProvider(const config::TacacsPlusConfig& config);

}  // namespace tavrin::security::providers::generalprovider
