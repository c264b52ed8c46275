// Opening the store and its set-up.
#include "domain/config.h"
#include "domain/crypter.h"
#include "domain/repo.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"
#include "security/datastore/userdb/internal.h"
#include "security/datastore/userdb/statementlog.h"

namespace tavrin::security::datastore::userdb {

Repository::Repository(std::shared_ptr<sql::Database> db, RepositoryOptions options)
    : db_(std::move(db)), options_(options) {}

Repository::~Repository() = default;

// A settings object passed in the options takes the place of the global one for this repository,
// including in the mode check below.
serversettings::ServerSettings& Repository::Settings() const {
  return options_.settings ? *options_.settings : serversettings::Global();
}

bool Repository::SingleSensorMode() const {
  // value_or evaluates its argument first, so the server settings are read even when the option
  // fixes the mode. Without the option, each call reads the setting afresh; code that needs one
  // steady answer keeps it in a local, as SetUpPredefinedRoles does.
  return options_.single_sensor_mode.value_or(Settings().Get()->SingleSensorModeEnable.Value());
}

void Repository::Close() { db_->Close(); }

// The session works on the handle it is given: CreateOrUpdateAuthProvider passes its open
// transaction, so that setting rows are written as part of it.
Session Repository::Internals::NewSession(Repository& repo, sql::DBAccess& db) {
  const bool ssm = repo.SingleSensorMode();
  return Session{db, repo.dialect(), repo.Settings().Get(), Crypter(repo), ssm};
}

std::shared_ptr<const domain::StringCrypter> Repository::Internals::Crypter(Repository& repo) {
  // Null when no sensor database was given, so whoever uses the session's crypter has to allow for
  // its absence.
  return repo.options_.sensor_db ? repo.options_.sensor_db->GetCrypter() : nullptr;
}

// Settings load before the admin role is written, because the role's description depends on
// SingleSensorMode(), which falls back to the server settings.
util::Status Repository::Init(bool skip_role_restrictions) {
  // Works one way only: true clears the restriction, while false leaves the flag as it stands and
  // does not set it.
  if (skip_role_restrictions) RestrictUsersToOneRole.store(false);
  if (auto st = LoadServerSettings(false); !st)
    return util::Fail(StoreError(ErrQueryFailed(), "Repository.LoadServerSettings", st.error()));
  if (auto st = CreateOrUpdateRoles({GlobalAdmin(SingleSensorMode())}); !st)
    return util::Fail(StoreError(ErrQueryFailed(), "Repository.CreateOrUpdateRoles", st.error()));
  return util::Ok();
}

namespace {

util::Status SetUpPredefinedRoles(Repository& repo) {
  const bool ssm = repo.SingleSensorMode();
  if (auto st = repo.CreateOrUpdateRoles(GeneratePredefinedRoles(ssm)); !st) return st;
  // The built-in roles carry fixed ids, and explicit ids do not advance a PostgreSQL sequence.
  // With 5 as the highest id, setval makes the next generated id 6; otherwise a new role could be
  // handed an id already taken.
  if (repo.dialect() == sql::Dialect::PostgreSQL)
    if (auto r = repo.DB().ExecRC(
            "SELECT setval(pg_get_serial_sequence('roles', 'id'), COALESCE((SELECT MAX(id) FROM roles), 0))");
        !r)
      return util::Fail(r.error());
  if (!ssm) return util::Ok();
  // A single-sensor server offers only the admin and viewer roles.
  return sql::RunInTx(repo.DB(), [](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC("DELETE FROM roles WHERE id IN (3, 4, 5)"); !r) return util::Fail(r.error());
    return tx.CommitRC();
  });
}

}  // namespace

// The order matters: Migrate prepares the tables that Init and SetUpPredefinedRoles then write to.
// A step that fails logs the error, closes the database and returns, so callers get either a fully
// set-up repository or an error.
util::Result<UserRepository> SetUpRepository(std::shared_ptr<sql::Database> db, bool skip_role_restrictions,
                                             RepositoryOptions options) {
  // The wrapper goes on before the first statement, so the migration runs through it too.
  auto repo = std::make_shared<Repository>(WithStatementLog(std::move(db)), options);
  if (auto st = Migrate(repo->DB()); !st) {
    util::Error e = StoreError(ErrQueryFailed(), "admin database schema migration", st.error());
    logctl::Errorf("failed to initialize db: %v", e);
    repo->Close();
    return util::Fail(e);
  }
  if (auto st = repo->Init(skip_role_restrictions); !st) {
    logctl::Errorf("failed to initialize db: %v", st.error());
    repo->Close();
    return util::Fail(st.error());
  }
  if (auto st = SetUpPredefinedRoles(*repo); !st) {
    logctl::Errorf("Failed to setup predefined roles: %v", st.error());
    repo->Close();
    return util::Fail(st.error());
  }
  return UserRepository(std::move(repo));
}

util::Result<UserRepository> NewRepository(const std::string& path, domain::UserDBRepo* sensor_db,
                                           bool skip_role_restrictions, RepositoryOptions options) {
  auto db = sql::OpenSQLite(path);
  if (!db) return util::Fail(util::Error::Wrap(db.error(), path));
  // The parameter replaces whatever sensor_db the options already held, even when it is null.
  options.sensor_db = sensor_db;
  return SetUpRepository(std::shared_ptr<sql::Database>(std::move(*db)), skip_role_restrictions, options);
}

util::Result<UserRepository> NewRepositoryPostgres(domain::UserDBRepo* sensor_db, bool skip_role_restrictions,
                                                   const domain::PostgresConfig& config, RepositoryOptions options) {
  sql::PostgresOptions o;
  o.host = config.Host;
  o.port = config.PORT.empty() ? "5432" : config.PORT;
  o.user = config.DBUser;
  o.password = config.DBPass;
  o.dbname = config.UserDB.empty() ? "userdb" : config.UserDB;
  o.sslmode = config.SSLModeString();
  o.timezone = "UTC";
  auto db = sql::OpenPostgres(o);
  if (!db) {
    logctl::Errorf("Failed to connect to database: %v", db.error());
    return util::Fail(util::Error::Wrap(db.error(), "Failed to connect to database"));
  }
  options.sensor_db = sensor_db;
  return SetUpRepository(std::shared_ptr<sql::Database>(std::move(*db)), skip_role_restrictions, options);
}

}  // namespace tavrin::security::datastore::userdb
