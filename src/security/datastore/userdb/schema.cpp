/*
 * Turns table descriptions into SQL statements and applies what the database still lacks. The
 * layout functions build their columns mostly through the kinds helpers, each column carrying a
 * declaration for SQLite and one for PostgreSQL, and SyncTable picks one by the dialect it is
 * given. Existing columns are compared by name alone, so a changed declaration reaches only tables
 * created or columns added afterwards. No state is kept between calls: the catalogue is read
 * afresh, which lets the same layouts be applied repeatedly.
 */
#include "security/datastore/userdb/schema.h"

#include <set>

#include "lib/util/gofmt.h"

namespace tavrin::security::datastore::userdb {

namespace {

// Boolean("is_public"), for example, becomes "is_public numeric" on SQLite and "is_public boolean"
// on PostgreSQL.
std::string Declaration(const ColumnLayout& c, sql::Dialect d) {
  return c.name + " " + (d == sql::Dialect::PostgreSQL ? c.postgres : c.sqlite);
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Appends the same constraints to both declarations, so they must be valid in both dialects.
// Text("type", "NOT NULL DEFAULT ''") gives "text NOT NULL DEFAULT ''" twice.
ColumnLayout Kind(std::string name, std::string sqlite, std::string postgres, const std::string& constraints) {
  if (!constraints.empty()) {
    sqlite += " " + constraints;
    postgres += " " + constraints;
  }
  return ColumnLayout{std::move(name), std::move(sqlite), std::move(postgres)};
}

// The names of the table's columns (none for a missing table).
util::Result<std::set<std::string>> ColumnNames(sql::DBAccess& db, sql::Dialect dialect, const std::string& table) {
  // The table name is bound as a value in both queries. On PostgreSQL the search is held to the
  // current schema, so a table of the same name in another schema does not count.
  auto rows = db.QueryRC(dialect == sql::Dialect::PostgreSQL
                             ? "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                               "current_schema() AND table_name = ?"
                             : "SELECT name FROM pragma_table_info(?)",
                         {table});
  if (!rows) return util::Fail(rows.error());
  std::set<std::string> names;
  while (rows->Next()) {
    std::string name;
    if (auto st = rows->Scan(name); !st) return util::Fail(st.error());
    names.insert(std::move(name));
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return names;
}

}  // namespace

util::Result<bool> TableExists(sql::DBAccess& db, sql::Dialect dialect, const std::string& table) {
  auto n = sql::QueryInteger(db,
                             dialect == sql::Dialect::PostgreSQL
                                 ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                                   "current_schema() AND table_name = ?"
                                 : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                             {table});
  if (!n) return util::Fail(n.error());
  return *n > 0;
}

// A missing table yields false rather than an error, because the catalogue query then simply
// returns no rows.
util::Result<bool> ColumnExists(sql::DBAccess& db, sql::Dialect dialect, const std::string& table,
                                const std::string& column) {
  auto names = ColumnNames(db, dialect, table);
  if (!names) return util::Fail(names.error());
  return names->contains(column);
}

// Works in a fixed order: table, then columns, then indexes, since an index may cover a column
// that was added just before. It opens no transaction itself, so whether earlier steps survive a
// later failure depends on the connection passed in.
util::Status SyncTable(sql::DBAccess& db, sql::Dialect dialect, const TableLayout& layout) {
  auto exists = TableExists(db, dialect, layout.name);
  if (!exists) return util::Fail(exists.error());
  if (!*exists) {
    std::vector<std::string> parts;
    for (const auto& c : layout.columns) parts.push_back(Declaration(c, dialect));
    // Used for keys over several columns, such as "PRIMARY KEY (user_id, role_id)" for user_roles.
    // It is written only at creation; an existing table does not gain a key here.
    if (!layout.primary_key.empty()) parts.push_back("PRIMARY KEY (" + Joined(layout.primary_key) + ")");
    if (auto r = db.ExecRC("CREATE TABLE " + layout.name + " (" + Joined(parts) + ")"); !r)
      return util::Fail(util::Error::Wrap(r.error(), "creating table " + layout.name));
  } else {
    // One look at the catalogue for the whole layout: on PostgreSQL each
    // query of information_schema costs milliseconds of planning, and a
    // store's set-up checks dozens of columns.
    auto have = ColumnNames(db, dialect, layout.name);
    if (!have) return util::Fail(have.error());
    for (const auto& c : layout.columns) {
      if (have->contains(c.name)) continue;
      // The constraints come along, so a NOT NULL column added to a table with rows needs a
      // default, as permission_actions in roles has. SQLite also refuses to add PRIMARY KEY or
      // UNIQUE columns this way.
      if (auto r = db.ExecRC("ALTER TABLE " + layout.name + " ADD COLUMN " + Declaration(c, dialect)); !r)
        return util::Fail(util::Error::Wrap(r.error(), "adding column " + layout.name + "." + c.name));
      // Keeps the set current, so a column listed twice in a layout is added once.
      have->insert(c.name);
    }
  }
  for (const auto& ix : layout.indexes) {
    std::vector<std::string> cols;
    // Names are quoted here but not in CREATE TABLE, where PostgreSQL folds them to lower case.
    // Column names in layouts must therefore be lower case to match.
    for (const auto& c : ix.columns) cols.push_back("\"" + c + "\"");
    // IF NOT EXISTS looks only at the index name: changing the columns under an old name leaves
    // the old index in place. Creating a unique index fails if the rows already hold duplicates.
    std::string stmt = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + ix.name +
                       " ON " + layout.name + " (" + Joined(cols) + ")";
    if (auto r = db.ExecRC(stmt); !r) return util::Fail(util::Error::Wrap(r.error(), "creating index " + ix.name));
  }
  return util::Ok();
}

// Works through the layouts in the given order and stops at the first failure, leaving the later
// ones untouched.
util::Status SyncTables(sql::DBAccess& db, sql::Dialect dialect, const std::vector<TableLayout>& layouts) {
  for (const auto& l : layouts)
    if (auto st = SyncTable(db, dialect, l); !st) return st;
  return util::Ok();
}

namespace kinds {
// SQLite accepts AUTOINCREMENT only on an "integer PRIMARY KEY" column. The key is part of the
// declaration, so a layout using this must leave its primary_key list empty.
ColumnLayout Id(std::string name) {
  return ColumnLayout{std::move(name), "integer PRIMARY KEY AUTOINCREMENT", "bigserial PRIMARY KEY"};
}
ColumnLayout Text(std::string name, std::string constraints) {
  return Kind(std::move(name), "text", "text", constraints);
}
// SQLite integers hold up to 64 bits, so bigint gives PostgreSQL the same range.
ColumnLayout Integer(std::string name, std::string constraints) {
  return Kind(std::move(name), "integer", "bigint", constraints);
}
ColumnLayout Boolean(std::string name, std::string constraints) {
  return Kind(std::move(name), "numeric", "boolean", constraints);
}
ColumnLayout Bytes(std::string name, std::string constraints) {
  return Kind(std::move(name), "blob", "bytea", constraints);
}
// PostgreSQL's plain timestamp keeps no time zone, so writers must agree on one.
ColumnLayout Time(std::string name, std::string constraints) {
  return Kind(std::move(name), "datetime", "timestamp", constraints);
}
// SQLite does not convert values in a blob column and never treats text and bytes as equal, so ids
// must be bound as text both when written and when searched.
ColumnLayout UserID(std::string name, std::string constraints) {
  return Kind(std::move(name), "blob", "text", constraints);
}
}  // namespace kinds

TableLayout WithRowHeader(std::string table, std::vector<ColumnLayout> columns) {
  // The name is copied, not moved, because the index name below still needs it: user_settings gets
  // idx_user_settings_deleted_at.
  TableLayout t{table,
                {kinds::Id(), kinds::Time("created_at"), kinds::Time("updated_at"), kinds::Time("deleted_at")},
                {{"idx_" + table + "_deleted_at", {"deleted_at"}, false}},
                {}};
  for (auto& c : columns) t.columns.push_back(std::move(c));
  return t;
}

namespace layouts {

using namespace kinds;

TableLayout Users() {
  // The fixed declarations of the rebuilt users table, then the columns the
  // later versions added.
  auto v = [](std::string name) { return ColumnLayout{std::move(name), "varchar(255)", "varchar(255)"}; };
  // The unique index covers the pair, so one username may exist once per authenticator.
  return TableLayout{
      "users",
      {ColumnLayout{"id", "blob PRIMARY KEY", "text PRIMARY KEY"}, ColumnLayout{"created_at", "datetime", "TIMESTAMP"},
       ColumnLayout{"updated_at", "datetime", "TIMESTAMP"}, ColumnLayout{"deleted_at", "datetime", "TIMESTAMP"},
       v("username"), v("first_name"), v("last_name"), ColumnLayout{"hashed_password", "blob", "BYTEA"}, v("theme"),
       v("authenticator"), v("totp_secret"), Boolean("require_password_change"), Integer("password_expire_days"),
       Integer("pw_total_strikes"), Integer("pw_strikes_since_last_login"), Integer("pw_current_strikes"),
       Time("pw_last_strike_time"), Time("pw_locked_out_until")},
      {{"idx_username_authenticator", {"username", "authenticator"}, true}},
      {}};
}

// Spells out the header columns itself, so unlike the WithRowHeader tables it has no index on
// deleted_at. Names are not unique at this level.
TableLayout Roles() {
  TableLayout t{"roles",
                {Id(), Time("created_at"), Time("updated_at"), Time("deleted_at"), Text("name"), Text("description"),
                 Text("type"), Text("permission_actions", "NOT NULL DEFAULT ''")},
                {},
                {}};
  return t;
}

// The pair is the key, so a user holds a role at most once. No foreign key is declared, which is
// why code deleting a role has to remove these rows itself.
TableLayout UserRoles() {
  return TableLayout{"user_roles", {UserID("user_id"), Integer("role_id")}, {}, {"user_id", "role_id"}};
}

TableLayout Tenants() {
  return TableLayout{"tenants", {Text("tenant_id", "PRIMARY KEY"), Text("name"), Text("description")}, {}, {}};
}

// The unique index starts with user_id and so does not help a search by tenant alone; idx_tenant
// serves that one.
TableLayout TenantUserIndices() {
  return TableLayout{"tenant_user_indices",
                     {Text("user_id", "NOT NULL"), Text("tenant_id", "NOT NULL")},
                     {{"idx_user_tenant", {"user_id", "tenant_id"}, true},
                      {"idx_user", {"user_id"}, false},
                      {"idx_tenant", {"tenant_id"}, false}},
                     {}};
}

// With user_id as the key there is one row per user, holding a single last tenant.
TableLayout UserSessionRecords() {
  return TableLayout{"user_session_records", {Text("user_id", "PRIMARY KEY"), Text("last_tenant_id")}, {}, {}};
}

// No constraint covers user_id and key together, so the table itself accepts a second row for the
// same setting. In server_settings the key is UNIQUE.
TableLayout UserSettings() {
  return WithRowHeader(
      "user_settings",
      {UserID("user_id"), Text("key", "NOT NULL"), Text("value", "NOT NULL"), Integer("value_type", "NOT NULL"),
       Text("created_by", "NOT NULL DEFAULT 'unknown'"), Text("updated_by", "NOT NULL DEFAULT 'unknown'")});
}

TableLayout ServerSettings() {
  return WithRowHeader("server_settings",
                       {Text("key", "NOT NULL UNIQUE"), Text("value", "NOT NULL"), Integer("value_type", "NOT NULL"),
                        Text("created_by", "NOT NULL DEFAULT 'unknown'"),
                        Text("updated_by", "NOT NULL DEFAULT 'unknown'"), Boolean("is_public")});
}

TableLayout RecoveryCodes() {
  return WithRowHeader("recovery_codes", {UserID("user_id"), Boolean("revoked", "DEFAULT false"), Bytes("hashed_value"),
                                          Text("created_by", "NOT NULL DEFAULT 'unknown'"),
                                          Text("updated_by", "NOT NULL DEFAULT 'unknown'")});
}

// user_id is not unique, so a user can have many rows here.
TableLayout PreviousPasswords() {
  return WithRowHeader("previous_passwords", {UserID("user_id"), Bytes("hashed_password")});
}

TableLayout UsernameHistories() {
  return TableLayout{"username_histories",
                     {Id(), Text("username"), Time("created_at")},
                     {{"idx_username_histories_username", {"username"}, false}},
                     {}};
}

TableLayout AuthProviders() {
  return TableLayout{"auth_providers",
                     {Text("id", "PRIMARY KEY"), Time("created_at"), Time("updated_at"), Time("deleted_at"),
                      Text("name"), Text("description"), Text("type", "NOT NULL DEFAULT ''")},
                     {},
                     {}};
}

TableLayout AuthProviderServerSettings() {
  return TableLayout{"auth_provider_server_settings",
                     {Text("auth_provider_id"), Integer("server_setting_id")},
                     {},
                     {"auth_provider_id", "server_setting_id"}};
}

TableLayout RoleMappings() {
  return WithRowHeader("role_mappings", {Text("tavrin_role"), Text("provider_role"), Text("auth_provider_id")});
}

TableLayout Oauth2Clients() {
  // PostgreSQL enforces the 512 character limit, while SQLite ignores the length.
  auto v = [](std::string name) { return ColumnLayout{std::move(name), "varchar(512)", "varchar(512)"}; };
  return TableLayout{"oauth2_clients",
                     {Text("id", "PRIMARY KEY"), v("name"), Text("tenant_id", "DEFAULT ''"), v("secret"), v("domain"),
                      v("user_id"), Time("created_at"), Time("updated_at")},
                     {},
                     {}};
}

}  // namespace layouts

}  // namespace tavrin::security::datastore::userdb
