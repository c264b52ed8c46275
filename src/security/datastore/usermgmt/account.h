// The user-management routes that act on the caller's own account and on
// the server as a whole: the session view and organisation switch, the own
// password and personal settings, the server settings, the second factor
// (enrolment, reset, recovery codes) and the authentication providers'
// records. Each handler answers one route of the "/tavrin/v1" group behind
// its permission guard; `Routes` lists them with their guards and audit
// action types, `Register` puts them in the group.
//
// Password and recovery-code hashing (bcrypt) and the comparisons with
// stored hashes run on the hashing pool, never on the request's thread, so
// a burst of password changes cannot hold up the rest of the API.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/webctx/webctx.h"
#include "security/audit/actiontype.h"
#include "security/datastore/userdb/records.h"

namespace tavrin::web {
class Group;
}
namespace tavrin::vxsync {
class BlockingPool;
}
namespace tavrin::serversettings {
class ServerSettings;
}
namespace tavrin::security::session {
class Cache;
}
namespace tavrin::security::authentication {
class Authenticator;
}
namespace tavrin::security::datastore::userdb {
class UserRepository;
}

namespace tavrin::security::datastore::usermgmt {

// Ends what outlives a web session: the OAuth2 tokens issued to a user.
class TokenRevoker {
 public:
  virtual ~TokenRevoker() = default;
  virtual util::Status RevokeUserTokens(const std::string& user_id) = 0;
};

struct AccountServices {
  std::shared_ptr<session::Cache> sessionCache;
  std::shared_ptr<userdb::UserRepository> db;
  // The login service: second-factor passcodes are checked through it.
  std::shared_ptr<authentication::Authenticator> generalprovider;
  // The live settings; the process-wide ones when null.
  serversettings::ServerSettings* settings = nullptr;
  // Where bcrypt runs; required.
  vxsync::BlockingPool* hashing = nullptr;
  // Null while no OAuth2 server issues tokens.
  std::shared_ptr<TokenRevoker> tokens;
  // The clock of the minimum password age; the system clock when empty.
  std::function<util::TimePoint()> now;
};

// One route: method, path in the group, the guard's actions (strongest
// first; none: no guard), the audit action type the route presets.
struct AccountRoute {
  std::string method, path;
  webctx::Handler handler;
  std::vector<std::string> guard;
  std::optional<audit::ActionType> action_type;
  // The password-reset hook runs after the guard.
  bool password_reset_hook = false;
};

class AccountRoutes {
 public:
  explicit AccountRoutes(AccountServices services);

  std::vector<AccountRoute> Routes();
  // Registers every route; `password_reset_hook` (may be empty) runs after
  // the guard of the own password change.
  void Register(web::Group& api, webctx::Middleware password_reset_hook);

  // Current user.
  util::Status getMySession(webctx::Context& c);
  util::Status switchMySessionTenant(webctx::Context& c);
  util::Status putPasswordReset(webctx::Context& c);
  util::Status getSelfSetting(webctx::Context& c);
  util::Status putSelfSetting(webctx::Context& c);
  // Nothing, or a 400 error "recently used password".
  util::Status checkPwHistory(const std::string& user_id, const std::string& password);
  // Nothing, or a 400 error "Password changed too frequently. Please wait
  // at least %d days ".
  util::Status checkPwMinDays(const std::string& user_id);

 private:
  serversettings::ServerSettings& Settings() const;
  util::TimePoint Now() const;
  // Saves a change of a user, never of its name or provider.
  util::Status updateUser(userdb::User& change);
  // The names of the organisations, in the ids' order; ids without one
  // add nothing.
  util::Result<std::vector<std::string>> getTenantNames(const std::vector<std::string>& ids);

  AccountServices sv_;
};

}  // namespace tavrin::security::datastore::usermgmt
