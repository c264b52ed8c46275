/*
 * Looks up the stored user for a name and provider, creating the record when the lookup yields
 * none, and makes the TACACS+ provider behind its interface. A new record is written and then
 * fetched again, so the caller gets what the store holds and not the local draft. Failures are
 * logged with the user's JSON form and returned as query-failed errors naming the step.
 */
#include "security/providers/generalprovider/generalprovider.h"

#include "lib/logctl/logctl.h"
#include "lib/vxjson/codec.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/generalprovider/internal/tacacsplusauth/tacacsplusauth.h"

namespace tavrin::security::providers::generalprovider {

namespace {

// The record as the log shows it: its JSON form, which leaves out the
// password hash and the second-factor secrets.
std::string Describe(const userdb::User& u) {
  auto v = vxjson::ToJSON(u);
  // When the record cannot be turned into JSON, the log line still names the user.
  return v ? vxjson::MustEncode(*v) : u.Username;
}

}  // namespace

util::Result<userdb::User> FindOrCreateUser(userdb::Repository& repo, const std::string& username,
                                            const std::string& provider, std::vector<userdb::Role> roles) {
  if (auto found = repo.FindUserByUsernameAuthenticator(username, provider)) return std::move(*found);

  userdb::User u;
  u.Username = username;
  u.Authenticator = provider;
  // Counted before the move below empties the vector; the debug line needs it at the end.
  const size_t role_count = roles.size();
  u.Roles = std::move(roles);
  if (auto st = repo.CreateUser(u); !st) {
    logctl::Errorf("Failed to create auth user: %v: dbUser=%v", st.error(), Describe(u));
    return util::Fail(userdb::StoreError(userdb::ErrQueryFailed(), "Repository.CreateUser", st.error()));
  }
  // The draft has only name, provider and roles; the read-back brings the ID and permission level.
  auto created = repo.FindUserByUsernameAuthenticator(username, provider);
  if (!created) {
    logctl::Errorf("Failed to find auth user: %v; dbUser=%v", created.error(), Describe(u));
    return util::Fail(userdb::StoreError(userdb::ErrQueryFailed(), "Repository.findOrCreateUser", created.error()));
  }
  logctl::Debugf("dbUser after create: %v; role count: %v; perm: %v", Describe(*created), role_count,
                 created->GlobalPermissionLevel.String());
  return std::move(*created);
}

std::shared_ptr<authentication::TacacsProvider> NewTacacsPlusProvider(const config::TacacsPlusConfig& config) {
  return std::make_shared<internal::tacacsplusauth::Provider>(config);
}

}  // namespace tavrin::security::providers::generalprovider
