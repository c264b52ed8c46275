// The user-management routes that act on the caller's own account and on
// the server as a whole: the session view and organisation switch, the own
// password and personal settings, the server settings, the second factor
// (enrolment, reset, recovery codes) and the authentication providers'
// records. Each handler answers one row of the user-management route table
// (UserMgmt), behind the row's permission guard.
//
// Password and recovery-code hashing (bcrypt) and the comparisons with
// stored hashes run on the hashing pool, never on the request's thread, so
// a burst of password changes cannot hold up the rest of the API.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/webctx/webctx.h"
#include "security/datastore/userdb/records.h"

namespace tavrin::vxsync {
class BlockingPool;
}
namespace tavrin::serversettings {
class ServerSettings;
}
namespace tavrin::security::session {
class Cache;
struct Session;
}
namespace tavrin::security::authentication {
class Authenticator;
}
namespace tavrin::security::datastore::userdb {
class UserRepository;
}

namespace tavrin::security::datastore::usermgmt {

class UserMgmt;
class TokenRevoker;

// What the account routes work with; the user-management object owns
// none of it (see Services).
struct AccountServices {
  UserMgmt* mgmt = nullptr;  // the shared helpers: user changes, organisation names
  session::Cache* sessionCache = nullptr;
  userdb::UserRepository* db = nullptr;
  // The login service: second-factor passcodes are checked through it.
  authentication::Authenticator* generalprovider = nullptr;
  // The live settings; the process-wide ones when null.
  serversettings::ServerSettings* settings = nullptr;
  // Where bcrypt runs; required.
  vxsync::BlockingPool* hashing = nullptr;
  TokenRevoker* tokens = nullptr;
  std::function<util::TimePoint()> now;
};

// n bytes from the secure random source as 2n lower-case hexadecimal
// digits.
util::Result<std::string> randomHex(size_t n);
// Sixteen codes of the form "xxxxx-xxxxx" (five random bytes in lower-case
// hexadecimal), each with its bcrypt hash made on the pool; none when any
// random read or hash fails.
util::Result<std::vector<userdb::RecoveryCode>> generateRecoveryCodes(vxsync::BlockingPool& pool);

class AccountRoutes {
 public:
  explicit AccountRoutes(AccountServices services);

  // The handlers by the names of their slots in the route table.
  std::map<std::string, webctx::Handler> Handlers();

  // Current user.
  util::Status getMySession(webctx::Context& c);
  util::Status switchMySessionTenant(webctx::Context& c);
  util::Status putPasswordReset(webctx::Context& c);
  util::Status getSelfSetting(webctx::Context& c);
  util::Status putSelfSetting(webctx::Context& c);
  // Server settings.
  util::Status getSettings(webctx::Context& c);
  util::Status getSettingsKey(webctx::Context& c);
  util::Status patchSettings(webctx::Context& c);

  // Second factor.
  util::Status enrollEndpoint(webctx::Context& c);
  util::Status post2faReset(webctx::Context& c);
  util::Status postRecoveryCodes(webctx::Context& c);

  // Authentication providers.
  util::Status getAuthProviders(webctx::Context& c);
  util::Status putAuthProvidersID(webctx::Context& c);

  // Nothing, or a 400 error "recently used password".
  util::Status checkPwHistory(const std::string& user_id, const std::string& password);
  // Nothing, or a 400 error "Password changed too frequently. Please wait
  // at least %d days ".
  util::Status checkPwMinDays(const std::string& user_id);

 private:
  serversettings::ServerSettings& Settings() const;
  util::TimePoint Now() const;
  // For an enrolled user acting on their own account: nothing once the
  // body's "passcode_2fa" passed the second-factor check, else the refusal
  // already answered.
  std::optional<util::Status> requireOwnPasscode(webctx::Context& c, session::Session& s, const userdb::User& user);

  AccountServices sv_;
};

}  // namespace tavrin::security::datastore::usermgmt
