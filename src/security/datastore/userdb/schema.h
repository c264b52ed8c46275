// Table layouts of the user store and the one helper that brings a database
// to them on either dialect: missing tables are created, missing columns and
// indexes added; nothing is ever dropped or tightened, so a layout only
// grows and a store written by an earlier version keeps its data.
#pragma once

#include <string>
#include <vector>

#include "lib/sql/sql.h"
#include "lib/util/error.h"

namespace tavrin::security::datastore::userdb {

struct ColumnLayout {
  std::string name;
  std::string sqlite;    // declaration on SQLite (type and constraints)
  std::string postgres;  // declaration on PostgreSQL
};

struct IndexLayout {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableLayout {
  std::string name;
  std::vector<ColumnLayout> columns;
  std::vector<IndexLayout> indexes;
  // A primary key over several columns ("" when a column declares its own).
  std::vector<std::string> primary_key;
};

util::Result<bool> TableExists(sql::DBAccess& db, sql::Dialect dialect, const std::string& table);
util::Result<bool> ColumnExists(sql::DBAccess& db, sql::Dialect dialect, const std::string& table,
                                const std::string& column);
// Creates the table when missing, else adds its missing columns; then adds
// its missing indexes.
util::Status SyncTable(sql::DBAccess& db, sql::Dialect dialect, const TableLayout& layout);
util::Status SyncTables(sql::DBAccess& db, sql::Dialect dialect, const std::vector<TableLayout>& layouts);

// Declarations by kind, as the store gives them to columns without a fixed
// declaration.
namespace kinds {
ColumnLayout Id(std::string name = "id");  // an integer key the database assigns
ColumnLayout Text(std::string name, std::string constraints = "");
ColumnLayout Integer(std::string name, std::string constraints = "");
ColumnLayout Boolean(std::string name, std::string constraints = "");
ColumnLayout Bytes(std::string name, std::string constraints = "");
ColumnLayout Time(std::string name, std::string constraints = "");
// A user id: the UUID's text in a column declared as bytes on SQLite.
ColumnLayout UserID(std::string name, std::string constraints = "");
}  // namespace kinds

// The standard row header: id, created_at, updated_at, deleted_at (with its
// index idx_<table>_deleted_at).
TableLayout WithRowHeader(std::string table, std::vector<ColumnLayout> columns);

// The current layouts (the record definitions of the store).
namespace layouts {
TableLayout Users();
TableLayout Roles();
TableLayout UserRoles();
TableLayout Tenants();
TableLayout TenantUserIndices();
TableLayout UserSessionRecords();
TableLayout UserSettings();
TableLayout ServerSettings();
TableLayout RecoveryCodes();
TableLayout PreviousPasswords();
TableLayout UsernameHistories();
TableLayout AuthProviders();
TableLayout AuthProviderServerSettings();
TableLayout RoleMappings();
TableLayout Oauth2Clients();
}  // namespace layouts

}  // namespace tavrin::security::datastore::userdb
