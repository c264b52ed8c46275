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

}  // namespace tavrin::connectors::integrations
