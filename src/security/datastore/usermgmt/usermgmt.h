// The user-management API of the group "/tavrin/v1": one object, UserMgmt,
// made once by the web shell and asked once to register its routes. It
// lists, creates, edits and deletes users, roles and organisations, and
// logs out every session whose rights a change takes away.
//
// The route table is data (RouteTable): every row names its method, path,
// handler slot, audit action type and guard actions. SetupEndpoints
// registers a row when its handler slot is bound; the slots of handlers
// that are not built yet stay unbound, so those rows are simply absent.
// Per route the wrappers run in the order action-type step, guard, handler
// (the password-reset row: guard, then the hook).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/describer.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/webctx.h"
#include "security/audit/actiontype.h"
#include "security/datastore/userdb/records.h"

namespace tavrin::domain {
class TavrinSecretRepo;
class UserDBRepo;
}  // namespace tavrin::domain
namespace tavrin::security::authentication {
class Authenticator;
}
namespace tavrin::security::datastore::oauth2 {
class Manager;
class oauth2Server;
}  // namespace tavrin::security::datastore::oauth2
namespace tavrin::security::datastore::userdb {
class UserRepository;
}
namespace tavrin::security::session {
class Cache;
}
namespace tavrin::serversettings {
class ServerSettings;
}
namespace tavrin::vxsync {
class BlockingPool;
}
namespace tavrin::web {
class Group;
}

namespace tavrin::security::datastore::usermgmt {

// Which sensors have a live link, as the organisation routes ask before an
// organisation's sensors go. The configuration manager answers it.
class SensorConnections {
 public:
  virtual ~SensorConnections() = default;
  virtual bool IsConnected(std::string_view uid) const = 0;
};

// Ends what outlives a web session: the OAuth2 tokens issued to a user.
class TokenRevoker {
 public:
  virtual ~TokenRevoker() = default;
  virtual util::Status RevokeUserTokens(const std::string& user_id) = 0;
};

struct RouteRow {
  int No = 0;  // the order of registration
  std::string_view Method;
  std::string_view Path;     // inside the group
  std::string_view Handler;  // the handler slot's name, also the API document's operation id
  std::vector<std::string_view> Guard;  // permission actions, strongest first; empty: none
  std::optional<audit::ActionType> Setter;
  // Swagger: the operation's tag and id, and the statuses it answers.
  std::string_view Tag;
  std::vector<int> Statuses;
};

// Every row, in registration order (38 rows).
const std::vector<RouteRow>& RouteTable();

// What the handlers of the table read and answer, by handler name, for the
// API document (lib/vxjson/describer.h).
const std::vector<vxjson::BodyDoc>& BodyTable();

// What New builds the object from; the object owns none of it, and all of
// it outlives the object.
struct Services {
  session::Cache* SessionCache = nullptr;          // required
  userdb::UserRepository* DB = nullptr;            // required: the user store
  domain::TavrinSecretRepo* SecretService = nullptr;
  // The sensor database's organisation side: the sensors and resources of an
  // organisation. Required for deleting organisations.
  domain::UserDBRepo* SensorDB = nullptr;
  SensorConnections* ConfigMgr = nullptr;          // none: no sensor counts as connected
  // The OAuth2 server's manager (SetupOauth2Manager). Without it no OAuth2
  // route is bound; with it the secret store is required too.
  oauth2::Manager* TokenManager = nullptr;
  authentication::Authenticator* GeneralProvider = nullptr;  // required: second-factor checks
  // The settings the handlers read (password rules, "2fa.enabled"); the
  // process-wide ones when null.
  serversettings::ServerSettings* Settings = nullptr;
  // Where password hashes are made; a pool of the object's own when null.
  vxsync::BlockingPool* HashPool = nullptr;
  // Revokes a user's OAuth2 tokens when the password changes; when null,
  // the token manager's store does (none without either).
  TokenRevoker* Tokens = nullptr;
  // The clock of the minimum password age; the system clock when empty.
  std::function<util::TimePoint()> Now;
};

// The outcome of a user change (updateUser) and of each id of a bulk delete.
struct statusType {
  std::string ID;
  int Status = 0;
  std::string Error;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &statusType::ID), Field("status", &statusType::Status),
                          Field("error", &statusType::Error));
  }
};
struct UpdateResponse {
  statusType Status;
  bool Errors = false;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("status", &UpdateResponse::Status), Field("errors", &UpdateResponse::Errors));
  }
};

// The only keys of a user's personal settings: "2fa.enabled",
// "2fa.is_enrolled", "isMenuOpen", "passcode_2fa".
const std::vector<std::string>& ValidUserKeys();
// True when every key is one of ValidUserKeys (an empty object is valid);
// the first other key is logged ("Setting '%s' is invalid").
bool IsValidUserSettings(const vxjson::JSONObject& settings);

class UserMgmt {
 public:
  // Fills the object and binds the handlers of its rows. Fails only when a
  // required service is missing.
  static util::Result<std::shared_ptr<UserMgmt>> New(Services services);
  ~UserMgmt();
  UserMgmt(const UserMgmt&) = delete;
  UserMgmt& operator=(const UserMgmt&) = delete;

  // Registers the table's bound rows on `group` (the "/tavrin/v1" group with
  // its session chain already installed), in the table's order. The hook
  // runs after the guard of the password-reset row. Once, before serving.
  void SetupEndpoints(web::Group& group, webctx::Middleware password_reset_hook = {});

  // The rows SetupEndpoints registered, in order.
  const std::vector<int>& RegisteredRows() const { return registered_; }
  // The handler of a slot, or an empty function when the slot is unbound.
  // Besides the table's slots: "createOauth2Token", the OAuth2 token route
  // that the web shell registers outside the group (bound with the
  // manager).
  webctx::Handler HandlerFor(std::string_view name) const;

  // ---- what the handlers share (and the routes built elsewhere reuse) ----

  // Saves a user change: `change` holds the user's id and only the fields to
  // change. Its user name and authenticator are blanked first, so neither is
  // ever changed. Never throws. Success: status 200, the id, no error,
  // errors false; failure: status 500, the id, the store's error text,
  // errors true, and the failure logged. `change` is left as the store left
  // it (roles resolved, computed fields set).
  UpdateResponse updateUser(userdb::User& change);

  // The names of the organisations with these ids, in the ids' order; an id
  // no organisation has is skipped. A failed read of the organisations is
  // returned as the store's error.
  util::Result<std::vector<std::string>> getTenantNames(const std::vector<std::string>& tenant_ids);

  // Ends every live web session of each listed user (one pass over the
  // session cache; a session that ends meanwhile is no failure) and every
  // OAuth2 grant they authorised, so their next request is refused and
  // their next login carries their rights as they are then. Duplicates and unknown ids are harmless. A failure of the
  // cache is logged and returned after every user was tried.
  util::Status logoutUsers(const std::vector<std::string>& user_ids);

  // logoutUsers for the users holding any of the roles; a failed look-up is
  // logged ("logoutAffectedUser err: %v") and returned as a 500 HTTPError
  // "Some internal errors happened, please check the log.".
  util::Status logoutAffectedUser(const std::vector<int64_t>& role_ids);

  struct Impl;

 private:
  explicit UserMgmt(Services services);

  Services services_;
  std::unique_ptr<Impl> impl_;
  std::vector<int> registered_;
};

}  // namespace tavrin::security::datastore::usermgmt
