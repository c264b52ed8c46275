// The schema steps of the user store and their runner.
#include "lib/libc/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "security/audit/logger.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/datastore/userdb/internal.h"
#include "security/datastore/userdb/schema.h"

namespace tavrin::security::datastore::userdb {

namespace {

namespace pa = security::authz::permissionaction;
using sql::Dialect;
using namespace kinds;

// The dialect is tested in each place where the two databases need different SQL; an unmarked
// statement must work on both.
bool IsPG(Dialect d) { return d == Dialect::PostgreSQL; }

util::Status Run(sql::DBAccess& db, const std::string& q, const sql::Args& args = {}) {
  // Only success or failure matters to the steps, so the result of the statement is dropped and
  // its error passed on.
  auto r = db.ExecRC(q, args);
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

// Runs the statements in order, stopping at the first failure.
util::Status RunAll(sql::DBAccess& db, const std::vector<std::string>& statements) {
  for (const auto& q : statements)
    if (auto st = Run(db, q); !st) return st;
  return util::Ok();
}

// The four lists are read from the current program when a step runs, not frozen with the step. A
// database migrated later therefore gets the lists of its own program version.
std::string NoneList() { return pa::Join(pa::PredefinedRolePermissionsNoneAction); }
std::string ReaderList() { return pa::Join(pa::PredefinedRolePermissionsGlobalReader); }
std::string EditorList() { return pa::Join(pa::PredefinedRolePermissionsGlobalEditor); }
std::string DownloaderList() { return pa::Join(pa::PredefinedRolePermissionsGlobalDownloader); }

// The condition is pasted into the SQL text, so callers pass only fixed text from this program.
// The list itself goes in as a bound value. Matching rows have their old list overwritten, not
// extended.
util::Status SetList(sql::DBAccess& db, const std::string& where, const std::string& list) {
  return Run(db, "UPDATE roles SET permission_actions = ? WHERE " + where, {list});
}
constexpr const char* kCustomEditor = "type = 'custom' AND permission_for_new_groups = 'editor'";
constexpr const char* kCustomViewer = "type = 'custom' AND permission_for_new_groups = 'viewer'";
constexpr const char* kCustomNone = "type = 'custom' AND permission_for_new_groups = 'none'";
// This condition has no test on the type, so unlike the three above it also reaches roles that are
// not custom.
constexpr const char* kAnyNone = "permission_for_new_groups = 'none'";

// Several steps call this. A recorded step never runs again, so writing changed lists to databases
// already migrated takes a step with a new id.
util::Status SetEditorAndViewer(sql::DBAccess& db) {
  if (auto st = SetList(db, kCustomEditor, EditorList()); !st) return st;
  return SetList(db, kCustomViewer, ReaderList());
}

// A role has one value for new groups, so the three conditions cannot overlap and their order does
// not affect the result.
util::Status SetNoneViewerEditor(sql::DBAccess& db) {
  if (auto st = SetList(db, kAnyNone, NoneList()); !st) return st;
  if (auto st = SetList(db, kCustomViewer, ReaderList()); !st) return st;
  return SetList(db, kCustomEditor, EditorList());
}

// After rows were copied with their ids, PostgreSQL's sequence must move
// past them or the next insert takes a copied id.
util::Status MoveSequence(sql::DBAccess& db, Dialect d, const std::string& table) {
  // SQLite needs no help here: it picks the next id above the largest one in the table.
  if (!IsPG(d)) return util::Ok();
  // The last argument, false, makes the next insert take exactly the given number. With copied ids
  // up to 7 the value is 7 + 1 = 8 and the next row gets 8; an empty table gives 0 + 1 = 1.
  return Run(db, "SELECT setval(pg_get_serial_sequence('" + table + "', 'id'), COALESCE((SELECT MAX(id) FROM " + table +
                     "), 0) + 1, false)");
}

// Renaming a table leaves its indexes under their old names, and an index name can be used only
// once in a schema. The old name must be freed before the replacement table can have an index
// called the same.
util::Status RenameIndex(sql::DBAccess& db, Dialect d, const std::string& from, const std::string& to,
                         const std::string& table, const std::string& columns, bool unique) {
  // PostgreSQL keeps the index as it is, so the table, columns and uniqueness arguments matter
  // only to SQLite. They must still describe the old index exactly, or the two databases drift
  // apart.
  if (IsPG(d)) return Run(db, "ALTER INDEX IF EXISTS " + from + " RENAME TO " + to);
  // SQLite cannot rename an index: made anew under the new name.
  if (auto st = Run(db, "DROP INDEX IF EXISTS " + from); !st) return st;
  return Run(db, std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + to + " ON " + table +
                     " (" + columns + ")");
}

// ---- earlier layouts ----

ColumnLayout Fixed(std::string name, std::string sqlite, std::string pg) {
  return ColumnLayout{std::move(name), std::move(sqlite), std::move(pg)};
}

// The username is unique by itself here, as part of the column declaration. SQLite cannot drop
// such a constraint from an existing table, so v18 has to rebuild the table to let the same name
// exist under two authenticators.
TableLayout FirstUsers() {
  auto v = [](std::string name, std::string extra = "") {
    return Fixed(std::move(name), "varchar(255)" + extra, "varchar(255)" + extra);
  };
  return TableLayout{"users",
                     {Fixed("id", "blob PRIMARY KEY", "text PRIMARY KEY"), Fixed("created_at", "datetime", "TIMESTAMP"),
                      Fixed("updated_at", "datetime", "TIMESTAMP"), Fixed("deleted_at", "datetime", "TIMESTAMP"),
                      v("username", " UNIQUE"), v("first_name"), v("last_name"),
                      Fixed("hashed_password", "blob", "BYTEA"), v("theme"), v("tavrin_admin"), v("authenticator")},
                     {},
                     {}};
}

std::vector<ColumnLayout> PermissionsColumns() {
  return {Fixed("id", "integer PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY"),
          Fixed("created_at", "datetime", "TIMESTAMP"),
          Fixed("updated_at", "datetime", "TIMESTAMP"),
          Fixed("deleted_at", "datetime", "TIMESTAMP"),
          Fixed("sensor_group_id", "bigint", "bigint"),
          Fixed("is_admin", "bool", "boolean"),
          Fixed("user_id", "blob", "text")};
}

// Used twice: to create the table in the first step, and again in v18 after the old table was
// renamed out of the way.
TableLayout FirstPermissions() {
  return TableLayout{"permissions", PermissionsColumns(), {{"idx_permissions_deleted_at", {"deleted_at"}, false}}, {}};
}

// Derived from the current layout by taking out the column that v18 adds. Any other column added
// to the current layout will thus be created by v17 already on a new database.
TableLayout EarlyServerSettings() {
  TableLayout t = layouts::ServerSettings();
  std::erase_if(t.columns, [](const ColumnLayout& c) { return c.name == "is_public"; });
  return t;
}

// Here the codes are still kept as plain text in value; v19.0.0 replaces that column with
// hashed_value.
TableLayout EarlyRecoveryCodes() {
  return WithRowHeader("recovery_codes", {UserID("user_id"), Boolean("revoked", "DEFAULT false"),
                                          Text("value", "NOT NULL"), Text("created_by", "NOT NULL DEFAULT 'unknown'"),
                                          Text("updated_by", "NOT NULL DEFAULT 'unknown'")});
}

// Written out in full instead of taken from the current layout, because v29 and v29.0.1 add
// permission_actions and tenant_id later and the updates between them depend on that order.
TableLayout EarlyRoles() {
  return TableLayout{"roles",
                     {Id(), Time("created_at"), Time("updated_at"), Time("deleted_at"), Text("name"),
                      Text("description"), Text("type"), Text("permission_for_new_groups", "NOT NULL DEFAULT 'none'")},
                     {},
                     {}};
}

// Columns added to an existing table (a layout that never creates it).
TableLayout Adding(std::string table, std::vector<ColumnLayout> columns, std::vector<IndexLayout> indexes = {}) {
  return TableLayout{std::move(table), std::move(columns), std::move(indexes), {}};
}

// ---- the steps ----

util::Status Step201903191050(sql::DBAccess& db, Dialect d) {
  return SyncTables(db, d, {FirstUsers(), FirstPermissions()});
}

util::Status StepV17(sql::DBAccess& db, Dialect d) {
  // The unique index covers username and authenticator together. The stricter rule on username
  // alone stays in force until v18 rebuilds users.
  return SyncTables(db, d,
                    {Adding("users", {Fixed("totp_secret", "varchar(255)", "varchar(255)")},
                            {{"idx_username_authenticator", {"username", "authenticator"}, true}}),
                     layouts::UserSettings(), EarlyServerSettings(), EarlyRecoveryCodes()});
}

// Moves rights from users to roles. The old tables are renamed and copied first, the new layouts
// added next, and only then are roles built from the renamed tables. Those v17_ tables are not
// dropped at the end.
util::Status StepV18(sql::DBAccess& db, Dialect d) {
  // 1. Rebuild users and permissions with fixed declarations.
  if (auto st = Run(db, "ALTER TABLE permissions RENAME TO v17_permissions"); !st) return st;
  if (auto st = RenameIndex(db, d, "idx_permissions_deleted_at", "idx_v17_permissions_deleted_at", "v17_permissions",
                            "deleted_at", false);
      !st)
    return st;
  if (auto st = SyncTable(db, d, FirstPermissions()); !st) return st;
  // The rows keep their ids. They serve no purpose after the roles are built and are deleted in
  // part 4, since part 3 reads the rights from v17_permissions.
  if (auto st = Run(db,
                    "INSERT INTO permissions (id, created_at, updated_at, deleted_at, sensor_group_id, is_admin, "
                    "user_id) SELECT id, created_at, updated_at, deleted_at, sensor_group_id, is_admin, user_id FROM "
                    "v17_permissions");
      !st)
    return st;
  // Part 3 inserts permissions without an id, so the sequence must be past the copied ones by
  // then.
  if (auto st = MoveSequence(db, d, "permissions"); !st) return st;
  if (auto st = Run(db, "ALTER TABLE users RENAME TO v17_users"); !st) return st;
  if (auto st = RenameIndex(db, d, "idx_username_authenticator", "idx_v17_username_authenticator", "v17_users",
                            "username, authenticator", true);
      !st)
    return st;
  auto v = [](std::string name) { return Fixed(std::move(name), "varchar(255)", "varchar(255)"); };
  // Two things differ from the first layout: username has lost its own UNIQUE, leaving the index
  // over the pair, and tavrin_admin is gone. The admin flag can from here on be read only from
  // v17_users.
  TableLayout users{"users",
                    {Fixed("id", "blob PRIMARY KEY", "text PRIMARY KEY"), Fixed("created_at", "datetime", "TIMESTAMP"),
                     Fixed("updated_at", "datetime", "TIMESTAMP"), Fixed("deleted_at", "datetime", "TIMESTAMP"),
                     v("username"), v("first_name"), v("last_name"), Fixed("hashed_password", "blob", "BYTEA"),
                     v("theme"), v("authenticator"), v("totp_secret")},
                    {{"idx_username_authenticator", {"username", "authenticator"}, true}},
                    {}};
  if (auto st = SyncTable(db, d, users); !st) return st;
  if (auto st = Run(db,
                    "INSERT INTO users (id, created_at, updated_at, deleted_at, username, first_name, last_name, "
                    "hashed_password, theme, authenticator, totp_secret) SELECT id, created_at, updated_at, "
                    "deleted_at, username, first_name, last_name, hashed_password, theme, authenticator, totp_secret "
                    "FROM v17_users");
      !st)
    return st;

  // 2. The layouts of this version.
  if (auto st = SyncTables(
          db, d,
          {Adding("users", {Boolean("require_password_change"), Integer("password_expire_days"),
                            Integer("pw_total_strikes"), Integer("pw_strikes_since_last_login"),
                            Integer("pw_current_strikes"), Time("pw_last_strike_time"), Time("pw_locked_out_until")}),
           EarlyRoles(), layouts::UserRoles(), Adding("permissions", {Integer("role_id")}),
           layouts::PreviousPasswords(), layouts::RoleMappings(), layouts::AuthProviders(),
           layouts::AuthProviderServerSettings(), Adding("server_settings", {Boolean("is_public")})});
      !st)
    return st;

  // 3. Roles in place of per-user rights: every failure fails the step, so
  // that no user loses rights silently.
  auto users_rows = db.QueryRC("SELECT id, username, tavrin_admin FROM v17_users");
  if (!users_rows) return util::Fail(users_rows.error());
  // The flag is optional because the old column may hold NULL. A NULL, an empty text or anything
  // other than exactly 'true' makes the user an ordinary one below.
  struct OldUser {
    std::string id, name;
    std::optional<std::string> admin;
  };
  std::vector<OldUser> old;
  // All users are read into memory first, because the loop after this one runs queries and inserts
  // of its own on the same transaction.
  while (users_rows->Next()) {
    OldUser u;
    if (auto st = users_rows->Scan(u.id, u.name, u.admin); !st) return st;
    old.push_back(std::move(u));
  }
  // The loop above also ends when reading fails, so without this check a broken read would look
  // like a short list and leave users without roles.
  if (auto st = users_rows->Err(); !st) return st;
  // Counts the roles made so far, not the users: administrators skip the increment. With one
  // administrator and two others, the others get roles 1000 and 1001, named MigrationRole0 and
  // MigrationRole1.
  int64_t n = 0;
  for (const auto& u : old) {
    if (u.admin == "true") {
      // Administrators are only linked to role 1. Their single rights are not carried over, and no
      // row for role 1 is written in this step.
      if (auto st = Run(db, "INSERT INTO user_roles (user_id, role_id) VALUES (?, 1)", {u.id}); !st) return st;
      continue;
    }
    // Deleted rights are left out, so they cannot come back to life through the new role. A user
    // with no rights left still gets a role, just an empty one.
    auto perms = db.QueryRC(
        "SELECT sensor_group_id, is_admin FROM v17_permissions WHERE user_id = ? AND deleted_at IS NULL ORDER BY id",
        {u.id});
    if (!perms) return util::Fail(perms.error());
    // Both values stay optional so that a NULL in the old row is written as NULL again instead of
    // turning into group 0 or false.
    std::vector<std::pair<std::optional<int64_t>, std::optional<bool>>> rights;
    while (perms->Next()) {
      std::optional<int64_t> group;
      std::optional<bool> is_admin;
      if (auto st = perms->Scan(group, is_admin); !st) return st;
      rights.emplace_back(group, is_admin);
    }
    if (auto st = perms->Err(); !st) return st;
    const int64_t role_id = 1000 + n;
    const std::string now = TimeText(Now());
    // The role is created with 'none' for new groups, so its user gets nothing beyond the rights
    // copied below. The user's name goes into the description, which makes the role traceable.
    if (auto st = Run(db,
                      "INSERT INTO roles (id, created_at, updated_at, name, description, type, "
                      "permission_for_new_groups) VALUES (?, ?, ?, ?, ?, 'custom', 'none')",
                      {role_id, now, now, util::Sprintf("MigrationRole%d", n),
                       util::Sprintf("This role was created during the v17 to v18 migration for user '%s'.", u.name)});
        !st)
      return st;
    for (const auto& [group, is_admin] : rights)
      if (auto st = Run(db,
                        "INSERT INTO permissions (created_at, updated_at, sensor_group_id, is_admin, role_id) VALUES "
                        "(?, ?, ?, ?, ?)",
                        {now, now, group, is_admin, role_id});
          !st)
        return st;
    // The link is written last, after the role and its rights exist, and with the same id that was
    // computed above.
    if (auto st = Run(db, "INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", {u.id, role_id}); !st) return st;
    ++n;
  }
  // The roles were inserted with explicit ids, which PostgreSQL's sequence does not notice. After
  // roles 1000 and 1001 the next one gets 1002.
  if (auto st = MoveSequence(db, d, "roles"); !st) return st;
  // 4. The copied rows of the per-user model go.
  return Run(db, "DELETE FROM permissions WHERE role_id IS NULL");
}

// Replaces the is_admin flag with a named level. The level is filled in on the old table, which is
// then set aside and copied into a new one without is_admin and user_id.
util::Status StepV18_1(sql::DBAccess& db, Dialect d) {
  if (auto st = Run(db, "ALTER TABLE permissions RENAME TO group_permissions"); !st) return st;
  if (auto st = SyncTable(db, d, Adding("group_permissions", {Text("level")})); !st) return st;
  // PostgreSQL does not compare a boolean with a number, hence the two spellings. A row whose
  // is_admin is NULL matches neither update and keeps a NULL level.
  if (auto st = RunAll(
          db,
          {std::string("UPDATE group_permissions SET level = 'editor' WHERE is_admin = ") + (IsPG(d) ? "true" : "1"),
           std::string("UPDATE group_permissions SET level = 'viewer' WHERE is_admin = ") + (IsPG(d) ? "false" : "0"),
           "ALTER TABLE group_permissions RENAME TO backup_group_permissions"});
      !st)
    return st;
  // The NOT NULL on role_id means that a single row without a role would make the copy below fail,
  // and the step with it.
  TableLayout gp{
      "group_permissions",
      {Fixed("id", "integer PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY"),
       Fixed("created_at", "datetime", "TIMESTAMP"), Fixed("updated_at", "datetime", "TIMESTAMP"),
       Fixed("deleted_at", "datetime", "TIMESTAMP"), Fixed("sensor_group_id", "bigint", "bigint"),
       Fixed("level", "varchar(255)", "varchar(255)"), Fixed("role_id", "integer NOT NULL", "integer NOT NULL")},
      {{"idx_group_permissions_deleted_at", {"deleted_at"}, false}},
      {}};
  if (IsPG(d))
    // The index of the renamed table still holds the name the new one takes.
    if (auto st = Run(db,
                      "ALTER INDEX IF EXISTS idx_group_permissions_deleted_at RENAME TO "
                      "idx_backup_group_permissions_deleted_at");
        !st)
      return st;
  if (auto st = SyncTable(db, d, gp); !st) return st;
  if (auto st = Run(db,
                    "INSERT INTO group_permissions (id, created_at, updated_at, deleted_at, sensor_group_id, level, "
                    "role_id) SELECT id, created_at, updated_at, deleted_at, sensor_group_id, level, role_id FROM "
                    "backup_group_permissions");
      !st)
    return st;
  // Ids were copied as they were, so the sequence of the new table starts behind them until it is
  // moved.
  if (auto st = MoveSequence(db, d, "group_permissions"); !st) return st;
  // Unlike the v17_ tables, this one held a mere working copy, and all columns still in use have
  // been copied.
  return Run(db, "DROP TABLE backup_group_permissions");
}

// The output is written only on success. Bcrypt refuses input over 72 bytes, and such a code stops
// the whole migration.
util::Status HashInto(const std::string& plain, std::string& out) {
  auto h = libc::BcryptHash(plain, libc::kBcryptCost);
  if (!h) return util::Fail(util::Sprintf("failed to hash password: %v", h.error()));
  out = std::move(*h);
  return util::Ok();
}

// Replaces plain recovery codes with bcrypt hashes. PostgreSQL changes the table in place, while
// SQLite reads the codes into memory, drops the table and builds it again. The fate of deleted
// codes differs: PostgreSQL keeps their rows with no hash, SQLite loses the rows.
util::Status StepV19_0_0(sql::DBAccess& db, Dialect d) {
  if (IsPG(d)) {
    // The column is added only when absent, since adding it a second time would be an error.
    if (auto has = ColumnExists(db, d, "recovery_codes", "hashed_value"); !has) {
      return util::Fail(has.error());
    } else if (!*has) {
      if (auto st = Run(db, "ALTER TABLE recovery_codes ADD COLUMN hashed_value bytea"); !st)
        return util::Fail(util::Errorf("failed to add hashed_value column: %w", st.error()));
    }
    // Hashing is slow on purpose, so it is spent only on codes that can still be used.
    auto rows = db.QueryRC("SELECT id, value FROM recovery_codes WHERE deleted_at IS NULL");
    if (!rows) return util::Fail(rows.error());
    std::vector<std::pair<int64_t, std::string>> codes;
    while (rows->Next()) {
      int64_t id = 0;
      std::string value;
      if (auto st = rows->Scan(id, value); !st) return st;
      codes.emplace_back(id, std::move(value));
    }
    if (auto st = rows->Err(); !st) return st;
    for (const auto& [id, value] : codes) {
      std::string hash;
      if (auto st = HashInto(value, hash); !st) return st;
      if (auto st = Run(db, "UPDATE recovery_codes SET hashed_value = ? WHERE id = ?", {sql::Value::Bytes(hash), id});
          !st)
        return st;
    }
    // This must come after the loop: the column is the only source of the codes, and a hash cannot
    // be turned back into one.
    return Run(db, "ALTER TABLE recovery_codes DROP COLUMN value");
  }
  if (auto st = SyncTable(db, d, Adding("recovery_codes", {Bytes("hashed_value")})); !st) return st;
  if (auto st = Run(db, "UPDATE recovery_codes SET hashed_value = value"); !st) return st;
  auto rows = db.QueryRC(
      "SELECT id, created_at, updated_at, deleted_at, user_id, revoked, value, created_by, updated_by FROM "
      "recovery_codes WHERE deleted_at IS NULL");
  if (!rows) return util::Fail(rows.error());
  // Generic values carry each column through unchanged, NULLs included. Position 6 is the plain
  // code, the one entry that is not written back as read.
  std::vector<std::array<sql::Value, 9>> codes;
  while (rows->Next()) {
    std::array<sql::Value, 9> v;
    if (auto st = rows->Scan(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]); !st) return st;
    codes.push_back(std::move(v));
  }
  if (auto st = rows->Err(); !st) return st;
  // SQLite refuses to drop a table while a statement is still reading from it, so the result set
  // has to be closed here.
  rows->Close();
  if (auto st = Run(db, "DROP TABLE recovery_codes"); !st) return st;
  // The table is made from the current layout, which has hashed_value but not value.
  if (auto st = SyncTable(db, d, layouts::RecoveryCodes()); !st) return st;
  for (auto& v : codes) {
    std::string plain, hash;
    if (auto st = sql::ScanInto(v[6], plain); !st) return st;
    if (auto st = HashInto(plain, hash); !st) return st;
    // The old ids are kept, and the hash takes the place of entry 6. It is bound as bytes to match
    // the column type.
    if (auto st = Run(db,
                      "INSERT INTO recovery_codes (id, created_at, updated_at, deleted_at, user_id, revoked, "
                      "hashed_value, created_by, updated_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {v[0], v[1], v[2], v[3], v[4], v[5], sql::Value::Bytes(hash), v[7], v[8]});
        !st)
      return st;
  }
  return util::Ok();
}

util::Status StepV29(sql::DBAccess& db, Dialect d) {
  // The column starts out empty for all existing roles. This step fills it for 'none' and for the
  // downloader role; custom editors and viewers follow in v29.0.2.
  if (auto st = SyncTable(db, d, Adding("roles", {Text("permission_actions", "NOT NULL DEFAULT ''")})); !st) return st;
  if (auto st = SetList(db, kAnyNone, NoneList()); !st) return st;
  // Name and level must both match, so a custom role that merely has the level 'downloader' is
  // left alone.
  return SetList(db, "name = 'global_downloader' AND permission_for_new_groups = 'downloader'", DownloaderList());
}

// Does nothing if the row is there already, which lets both v29.0.4 and, on SQLite, v29.0.6 call
// it.
util::Status InsertDefaultTenant(sql::DBAccess& db) {
  return Run(db,
             "INSERT INTO tenants (tenant_id, name, description) VALUES ('', 'Default', 'The Default Org') ON "
             "CONFLICT DO NOTHING");
}

// Splits the list of tenants held in one text column of users into one row per user and tenant.
// The link table has to exist before the inserts, and the users are read completely before the
// first of them.
util::Status StepV29_0_15(sql::DBAccess& db, Dialect d) {
  if (auto st = SyncTable(db, d, layouts::TenantUserIndices()); !st) return st;
  auto rows = db.QueryRC("SELECT id, tenant_id FROM users");
  if (!rows) return util::Fail(rows.error());
  std::vector<std::pair<std::string, std::string>> users;
  while (rows->Next()) {
    std::string id;
    std::optional<std::string> tenants;
    if (auto st = rows->Scan(id, tenants); !st) return st;
    // A NULL list is treated like an empty one.
    users.emplace_back(std::move(id), tenants.value_or(""));
  }
  if (auto st = rows->Err(); !st) return st;
  for (const auto& [id, tenants] : users) {
    // For a user with 'a, b' this writes two rows, one for a and one for b. A tenant listed twice
    // does not fail the step.
    for (const auto& piece : SplitTenantIDs(tenants))
      if (auto st = Run(db, "INSERT INTO tenant_user_indices (user_id, tenant_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                        {id, piece});
          !st)
        return st;
  }
  // Brings the three tables up to the current layouts, whatever the steps before have added to
  // them.
  return SyncTables(db, d, {layouts::Users(), layouts::Roles(), layouts::UserRoles()});
}

// The order here is the order of execution, and the id is what a database remembers. Changing an
// id makes its step run again on databases that have it, and a step put in the middle runs there
// after the later ones.
std::vector<SchemaStep> BuildSteps() {
  // Wraps a function that returns layouts into a step. It takes a plain function pointer, so the
  // lambdas passed to it must not capture anything. The pointer is copied into the returned step,
  // which outlives this function.
  auto sync = [](std::vector<TableLayout> (*layouts)()) {
    return [layouts](sql::DBAccess& db, Dialect d) { return SyncTables(db, d, layouts()); };
  };
  return {
      {"201903191050", Step201903191050},
      {"v17", StepV17},
      {"v18", StepV18},
      {"v18.1", StepV18_1},
      {"v18.3",
       [](sql::DBAccess& db, Dialect) {
         return Run(db, "UPDATE group_permissions SET level = 'viewer' WHERE level = 'monitor'");
       }},
      {"v18.4",
       [](sql::DBAccess& db, Dialect) {
         return Run(db, "UPDATE users SET authenticator = 'tacacs-plus' WHERE authenticator = 'tacacs+'");
       }},
      {"v19.0.0", StepV19_0_0},
      {"v19.0.1",
       [](sql::DBAccess& db, Dialect) {
         // Must come before v29 and its successors, whose conditions know only the new words. A
         // custom role with 'write' becomes 'editor' here and so receives the editor list in
         // v29.0.2.
         return RunAll(db, {"UPDATE roles SET permission_for_new_groups = 'editor' WHERE permission_for_new_groups = "
                            "'write'",
                            "UPDATE roles SET permission_for_new_groups = 'viewer' WHERE permission_for_new_groups = "
                            "'read'"});
       }},
      {"v20.0.0", [](sql::DBAccess& db,
                     Dialect d) { return SyncTable(db, d, Adding("users", {Text("tenant_id", "DEFAULT ''")})); }},
      {"v29", StepV29},
      {"v29.0.1", [](sql::DBAccess& db,
                     Dialect d) { return SyncTable(db, d, Adding("roles", {Text("tenant_id", "DEFAULT ''")})); }},
      {"v29.0.2", [](sql::DBAccess& db, Dialect) { return SetEditorAndViewer(db); }},
      {"v29.0.3", [](sql::DBAccess& db, Dialect) { return SetEditorAndViewer(db); }},
      {"v29.0.4",
       [](sql::DBAccess& db, Dialect d) -> util::Status {
         // The table has to be there before the default row can go in.
         if (auto st = SyncTable(db, d, layouts::Tenants()); !st) return st;
         return InsertDefaultTenant(db);
       }},
      {"v29.0.5", [](sql::DBAccess& db, Dialect) { return SetNoneViewerEditor(db); }},
      {"v29.0.6",
       [](sql::DBAccess& db, Dialect d) -> util::Status {
         // PostgreSQL has nothing to do but still gets the id recorded. SQLite repeats the work of
         // v29.0.2 to v29.0.5, each part of which gives the same result when run again.
         if (IsPG(d)) return util::Ok();
         if (auto st = SetEditorAndViewer(db); !st) return st;
         if (auto st = SyncTable(db, d, layouts::Tenants()); !st) return st;
         if (auto st = InsertDefaultTenant(db); !st) return st;
         return SetNoneViewerEditor(db);
       }},
      {"v29.0.7", sync([] { return std::vector<TableLayout>{layouts::Oauth2Clients()}; })},
      {"v29.0.8", sync([] { return std::vector<TableLayout>{layouts::UserSessionRecords()}; })},
      {"v29.0.9-update-user-roles",
       [](sql::DBAccess& db, Dialect) -> util::Status {
         if (auto st = SetEditorAndViewer(db); !st) return st;
         // Limited to custom roles, whereas v29.0.5 gave the same list to all roles with 'none'.
         return SetList(db, kCustomNone, NoneList());
       }},
      {"v29.0.10-update-exporter-filter",
       [](sql::DBAccess& db, Dialect) { return SetList(db, kCustomEditor, EditorList()); }},
      {"v29.0.11-remote-tenantID-role", sync([] { return std::vector<TableLayout>{layouts::Roles()}; })},
      {"v29.0.12-add-username-history", sync([] { return std::vector<TableLayout>{layouts::UsernameHistories()}; })},
      {"v29.0.13-create-sensor", [](sql::DBAccess& db, Dialect) { return SetList(db, kCustomEditor, EditorList()); }},
      {"v29.0.15-user-tenants", StepV29_0_15},
      {"v29.0.16-remove-obsolete-tenant_user_indices",
       [](sql::DBAccess& db, Dialect) {
         // A user marked as deleted still has a row and keeps the links; only ids with no row at
         // all are cleared.
         return Run(db, "DELETE FROM tenant_user_indices WHERE user_id NOT IN (SELECT id FROM users)");
       }},
  };
}

}  // namespace

// Built at the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::vector<SchemaStep>& AdminTableMigrations() {
  static const std::vector<SchemaStep> steps = BuildSteps();
  return steps;
}

// Runs the steps that the database has not recorded yet, in list order and in a single
// transaction. Both databases can roll back table changes, so a failure in any step also undoes
// the steps before it in this call, including their records. Running it on an up-to-date database
// changes nothing.
util::Status Migrate(sql::Database& db, const std::vector<SchemaStep>& steps) {
  const Dialect d = db.dialect();
  return sql::RunInTx(db, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto st = Run(tx, "CREATE TABLE IF NOT EXISTS migrations (id varchar(255) PRIMARY KEY)"); !st) return st;
    for (const auto& step : steps) {
      // The id is the primary key, so the count is 0 or 1.
      auto seen = sql::QueryInteger(tx, "SELECT COUNT(*) FROM migrations WHERE id = ?", {step.id});
      if (!seen) return util::Fail(seen.error());
      if (*seen > 0) continue;
      logctl::Infof("Running admin database migration with ID=%s", step.id);
      if (auto st = step.migrate(tx, d); !st) {
        // Log lines are not part of the transaction. Success messages of earlier steps stay in the
        // log even though this failure undoes those steps.
        logctl::Errorf("Admin database migration with ID=%s failed: %v", step.id, st.error());
        audit::AdminSchemaMigrationFailf("Admin database migration with ID=%s failed: %v", step.id, st.error());
        return st;
      }
      // Written in the same transaction as the step itself, so a step is never recorded without
      // its changes, nor changed without its record.
      if (auto st = Run(tx, "INSERT INTO migrations (id) VALUES (?)", {step.id}); !st) return st;
      logctl::Infof("Successfully ran admin database migration with ID=%s", step.id);
      audit::AdminSchemaMigrationLogf("Successfully ran admin database migration with ID=%s", step.id);
    }
    // The messages above come before this point; the changes last only if the commit succeeds, and
    // its result is what the caller gets.
    return tx.CommitRC();
  });
}

}  // namespace tavrin::security::datastore::userdb
