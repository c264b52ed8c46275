#include "connectors/integrations/schema.h"

#include <set>
#include <utility>

#include "lib/sql/sql.h"

namespace tavrin::connectors::integrations {

TableDef WithStandard(std::string name, std::vector<Column> own, std::vector<std::string> indexes) {
  // Built here, not as a namespace-scope table: the stores' own tables are
  // built from it while the program's statics are initialised.
  TableDef t{std::move(name),
             {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
              {"created_at", "DATETIME"},
              {"updated_at", "DATETIME"},
              {"deleted_at", "DATETIME"}},
             "",
             std::move(indexes)};
  t.columns.insert(t.columns.end(), own.begin(), own.end());
  t.indexes.push_back("CREATE INDEX IF NOT EXISTS idx_" + t.name + "_deleted_at ON " + t.name + "(deleted_at)");
  return t;
}

util::Status EnsureTable(sql::Database& db, const TableDef& t) {
  std::string create = "CREATE TABLE IF NOT EXISTS " + t.name + " (";
  for (size_t i = 0; i < t.columns.size(); ++i) create += (i ? ", " : "") + t.columns[i].name + " " + t.columns[i].decl;
  if (!t.constraints.empty()) create += ", " + t.constraints;
  create += ")";
  if (auto r = db.ExecRC(create); !r) return util::Fail(r.error());
  auto rows = db.QueryRC("PRAGMA table_info(" + t.name + ")");
  if (!rows) return util::Fail(rows.error());
  std::set<std::string> have;
  while (rows->Next()) {
    int64_t cid = 0, notnull = 0, pk = 0;
    std::string name, type;
    sql::Value def;
    if (auto st = rows->Scan(cid, name, type, notnull, def, pk); !st) return st;
    have.insert(name);
  }
  if (auto st = rows->Err(); !st) return st;
  rows->Close();
  for (const Column& c : t.columns) {
    if (have.count(c.name)) continue;
    std::string decl = c.decl.find("PRIMARY KEY") == std::string::npos ? c.decl : "INTEGER";
    if (auto r = db.ExecRC("ALTER TABLE " + t.name + " ADD COLUMN " + c.name + " " + decl); !r)
      return util::Fail(r.error());
  }
  for (const std::string& ix : t.indexes)
    if (auto r = db.ExecRC(ix); !r) return util::Fail(r.error());
  return util::Ok();
}

}  // namespace tavrin::connectors::integrations
