// The user store: one SQLite file (the embedded default) or one PostgreSQL
// database holding the operators' accounts, roles, organisations, personal
// and server settings, authentication providers and OAuth2 clients.
//
// Every operation is one statement or one transaction; the store has no lock
// of its own. The rules of the user record (defaults, validation, password
// hashing, role resolution, organisation links, histories, lockout columns,
// computed fields) run inside the transaction of every write and read of a
// user, so a failing rule rolls the whole write back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/sql/sql.h"
#include "lib/util/error.h"
#include "lib/vxexception/vxexception.h"
#include "security/datastore/userdb/records.h"
#include "serversettings/serversettings.h"

namespace tavrin::domain {
class UserDBRepo;
class StringCrypter;
struct PostgresConfig;
}  // namespace tavrin::domain

namespace tavrin::security::datastore::userdb {

// ---- errors ----
// Exception templates: an error from one carries the template's status; its
// text is the template's, then the context and the cause.
const vxexception::ExceptionBase& ErrRoleIDEmpty();          // 400 "No role ID was specified"
const vxexception::ExceptionBase& ErrUsernameEmpty();        // 400 "No username was specified"
const vxexception::ExceptionBase& ErrPasswordEmpty();        // 400 "No password was specified"
const vxexception::ExceptionBase& ErrIDConversionFailure();  // 400 "An invalid ID was specified"
const vxexception::ExceptionBase& ErrNotFound();             // 404 "No record was found"
const vxexception::ExceptionBase& ErrQueryFailed();          // 500 "The query failed"
const vxexception::ExceptionBase& ErrUserCreationFailed();   // 500 "User creation failed"
const vxexception::ExceptionBase& ErrDuplicateKey();         // 409 "A duplicate record exists"
const vxexception::ExceptionBase& ErrPreconditionFailed();   // 400 "Precondition failed"
inline const vxexception::ExceptionBase& ErrAuthFailed() { return ErrPreconditionFailed(); }
inline const vxexception::ExceptionBase& ErrBadRequest() { return ErrPreconditionFailed(); }
inline const vxexception::ExceptionBase& ErrForbidden() { return ErrPreconditionFailed(); }
const vxexception::ExceptionBase& ErrUserLockedOut();         // 401 "User is temporarily locked out"
const vxexception::ExceptionBase& ErrAuthenticationFailed();  // 401 "Authentication Failed"
const vxexception::ExceptionBase& ErrChallengeRequired();     // 401 "Challenge Required"

// An error of a template with a context text and a cause.
util::Error StoreError(const vxexception::ExceptionBase& base, std::string_view context,
                       const std::optional<util::Error>& cause);

// 401 "User has more than 1 role or security group assigned".
util::Error ErrToManyRolesAssigned();
inline const util::Error ErrEmptyTenantID = util::Error::Sentinel("empty tenant id");
inline const util::Error ErrEmptyOauth2ClientID = util::Error::Sentinel("empty oauth2 client_id");
// The not-found error of the store's reads and writes.
inline const util::Error ErrRecordNotFound = util::Error::Sentinel("record not found");

// The canonical lower-case text of a UUID (the form user ids are stored
// in), or the parse error.
util::Result<std::string> ParseUUID(std::string_view text);

// When true a user may hold at most one role. Set to false once, while the
// store is set up, when role restrictions are skipped.
extern std::atomic<bool> RestrictUsersToOneRole;

// ---- the store ----

struct RepositoryOptions {
  // The settings the rules read and the settings operations load into; the
  // process-wide settings when null.
  serversettings::ServerSettings* settings = nullptr;
  // The sensor database, for the settings crypter and the multi-organisation
  // switch; may be null (the shell commands), and then no secret is written.
  domain::UserDBRepo* sensor_db = nullptr;
  // Single-sensor mode as the start-up decided it from the configuration;
  // unset: the setting "single_sensor_mode.enable".
  std::optional<bool> single_sensor_mode;
};

class Repository {
 public:
  Repository(std::shared_ptr<sql::Database> db, RepositoryOptions options);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  sql::Database& DB() { return *db_; }
  sql::Dialect dialect() const { return db_->dialect(); }
  domain::UserDBRepo* SensorDBService() const { return options_.sensor_db; }
  serversettings::ServerSettings& Settings() const;
  bool SingleSensorMode() const;

  // Set-up after the schema steps: the role restriction flag, the settings
  // load and the built-in roles.
  util::Status Init(bool skip_role_restrictions);
  util::Status LoadServerSettings(bool reset);
  util::Status MigrateServerSettings();
  void Close();

  // Users.
  util::Status CreateUser(User user);
  util::Status UpdateUser(User& user);
  util::Status UpdateUserSettings(const std::string& user_id, const vxjson::JSONObject& settings);
  util::Result<User> FindUserByID(const std::string& user_id);
  util::Result<std::string> FindHashByUserID(const std::string& user_id);
  util::Result<User> FindUserByUsernameAuthenticator(const std::string& username, const std::string& authenticator);
  util::Result<std::vector<std::string>> FindUserIDsByRoleIDs(const std::vector<int64_t>& role_ids);
  util::Result<std::vector<User>> FindUsers(const std::string& tenant_id);
  util::Status DeleteUserByID(const std::string& user_id);
  util::Status ClearStrikeCount(User& user);
  // One failed local login, in one transaction: the record is read again
  // (refreshing its computed lockout view), a strike is counted in the
  // window of `lockout`, and at `max_attempts` the user is locked out until
  // now plus `lockout`. Tells whether this strike reached the maximum.
  util::Result<bool> IncrementStrikeCount(User& user, int64_t max_attempts, std::chrono::nanoseconds lockout);
  // The creation time of the user's newest previous password, if any.
  util::Result<std::optional<TimePoint>> NewestPreviousPasswordTime(const std::string& user_id);
  // The user's newest stored password hashes (the current one included),
  // newest first, at most `limit`.
  util::Result<std::vector<PreviousPassword>> FindPreviousPasswords(const std::string& user_id, int64_t limit);
  // Marks the user as having to change the password (that column alone).
  util::Status RequirePasswordChange(const std::string& user_id);
  util::Status ResetUser2FAByID(const std::string& user_id);

  // Organisation membership.
  util::Result<std::vector<std::string>> FindTenantUsers(const std::string& tenant_id);
  util::Status SaveTenantUsers(const std::string& tenant_id, const std::vector<std::string>& user_ids);
  util::Status RemoveTenantFromUsers(const std::string& tenant_id);

  // Organisations.
  util::Status CreateTenant(const std::string& tenant_id, const std::string& name, const std::string& description);
  util::Result<Tenant> FindTenantByID(const std::string& tenant_id);
  util::Result<std::vector<Tenant>> FindTenants();
  util::Status UpdateTenant(const std::string& tenant_id, const std::string& name, const std::string& description);
  util::Status DeleteTenantByID(const std::string& tenant_id);

  // Roles.
  util::Status CreateRole(Role role);
  util::Status CreateOrUpdateRoles(const std::vector<Role>& roles);
  util::Status UpdateRole(const Role& role) { return UpdateRoles({role}); }
  util::Status UpdateRoles(const std::vector<Role>& roles);
  util::Status DeleteRole(const Role& role) { return DeleteRoles({role}); }
  util::Status DeleteRoles(const std::vector<Role>& roles);
  util::Result<std::vector<Role>> FindRolesByNames(const std::vector<std::string>& names);
  util::Result<std::optional<Role>> FindRoleByName(const std::string& name);
  util::Result<std::vector<Role>> FindRoles();

  // Server settings.
  util::Status UpdateServerSettings(std::shared_ptr<const serversettings::RemoteUserContext> ctx,
                                    const serversettings::PropertySet& rec);
  vxjson::JSONObject GetPublicServerSettings();
  util::Status ClearSAMLSettings();

  // Authentication providers.
  util::Status CreateOrUpdateAuthProvider(AuthProvider provider);
  util::Result<std::vector<AuthProvider>> GetAuthProviders();
  util::Status UpdateAuthProvider(AuthProvider provider);
  util::Status DeleteAuthProvider(const AuthProvider& provider);

  // OAuth2 clients.
  util::Result<std::optional<Oauth2Client>> GetOauth2ClientByID(const std::string& client_id);
  util::Status CreateOauth2Client(Oauth2Client& client);
  util::Status DeleteOauth2Client(const std::string& client_id, const std::string& owner_user_id);
  util::Result<std::vector<Oauth2Client>> FindOauth2Clients(const std::string& tenant_id,
                                                            const std::string& owner_user_id);

  // The organisation each user last worked in.
  std::pair<std::string, bool> FindLastSessionTenantID(const std::string& user_id);
  util::Status AddLastSessionTenantID(const std::string& user_id, const std::string& tenant_id);
  util::Result<std::vector<std::string>> DeleteUserSessionRecord(const std::string& tenant_id);

  struct Internals;

 private:
  std::shared_ptr<sql::Database> db_;
  RepositoryOptions options_;
};

// The handle callers hold.
class UserRepository {
 public:
  explicit UserRepository(std::shared_ptr<userdb::Repository> repo) : Repo(std::move(repo)) {}
  userdb::Repository& Repository() const { return *Repo; }
  std::shared_ptr<userdb::Repository> Repo;
};

// Opens (creating when absent) the SQLite file at `path`, then the shared
// set-up: schema steps, settings load, built-in roles.
util::Result<UserRepository> NewRepository(const std::string& path, domain::UserDBRepo* sensor_db,
                                           bool skip_role_restrictions, RepositoryOptions options = {});
// Connects to PostgreSQL with the configuration's "postgres" block, then the
// shared set-up.
util::Result<UserRepository> NewRepositoryPostgres(domain::UserDBRepo* sensor_db, bool skip_role_restrictions,
                                                   const domain::PostgresConfig& config,
                                                   RepositoryOptions options = {});
// The shared set-up over an open database (the two constructors end here).
util::Result<UserRepository> SetUpRepository(std::shared_ptr<sql::Database> db, bool skip_role_restrictions,
                                             RepositoryOptions options);

// The schema steps of the store, in their fixed order, and the runner.
struct SchemaStep {
  std::string id;
  std::function<util::Status(sql::DBAccess&, sql::Dialect)> migrate;
};
const std::vector<SchemaStep>& AdminTableMigrations();
// Runs the steps not yet recorded in `migrations`, all in one transaction.
util::Status Migrate(sql::Database& db, const std::vector<SchemaStep>& steps = AdminTableMigrations());

}  // namespace tavrin::security::datastore::userdb
