// The schema of the connectors' local SQLite stores, declared once per
// table: columns, constraints and indexes, brought up to date at every open
// (missing tables, columns and indexes are created; nothing is dropped).
#pragma once

#include <string>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::sql {
class Database;
}

namespace tavrin::connectors::integrations {

struct Column {
  std::string name, decl;
};

struct TableDef {
  std::string name;
  std::vector<Column> columns;
  std::string constraints;           // after the columns, e.g. a composite primary key
  std::vector<std::string> indexes;  // CREATE INDEX IF NOT EXISTS statements
};

// The bookkeeping columns a soft-deleted row needs (id, created_at,
// updated_at, deleted_at) before the table's own, and the deleted_at index
// ("idx_<table>_deleted_at") after its own indexes.
TableDef WithStandard(std::string name, std::vector<Column> own, std::vector<std::string> indexes);

// Creates the table when missing and adds the columns and indexes it lacks.
util::Status EnsureTable(sql::Database& db, const TableDef& t);

// The folder part of a file path ("." for none).
std::string DirOf(const std::string& path);

// Rewrites row 1 of the store's test-write table (last_opened and
// updated_at now), proving at every open that the file can be written.
util::Status TouchTestWrite(sql::Database& db, const std::string& table);

// The config_hash table every store with a filters hash keeps: the first
// live row's hash ("" when none), and its replacement in one transaction.
util::Result<std::string> ReadConfigHash(sql::Database& db);
util::Status WriteConfigHash(sql::Database& db, const std::string& hash);

}  // namespace tavrin::connectors::integrations
