/*
 * Builds table definitions and brings a SQLite database in line with them, then offers small reads
 * and writes on tables the stores have in common. A definition usually passes from WithStandard to
 * EnsureTable, which has to succeed before the test write or the config hash functions can find
 * their tables. Database errors are handed back to the caller.
 */
#include "connectors/integrations/schema.h"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "lib/sql/sql.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"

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
  // Uses t.name because name has been moved from by now. A table "hosts" gets idx_hosts_deleted_at
  // ON hosts(deleted_at).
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
  // Next also stops on an error. Without this check a listing cut short would make existing
  // columns look missing, and adding them again would fail.
  if (auto st = rows->Err(); !st) return st;
  rows->Close();
  for (const Column& c : t.columns) {
    if (have.count(c.name)) continue;
    // SQLite cannot add a primary key column to an existing table, so a missing id is added as a
    // plain INTEGER, and rows already there hold NULL in it.
    std::string decl = c.decl.find("PRIMARY KEY") == std::string::npos ? c.decl : "INTEGER";
    if (auto r = db.ExecRC("ALTER TABLE " + t.name + " ADD COLUMN " + c.name + " " + decl); !r)
      return util::Fail(r.error());
  }
  // Indexes come last because they may name columns that were only just added, such as deleted_at.
  for (const std::string& ix : t.indexes)
    if (auto r = db.ExecRC(ix); !r) return util::Fail(r.error());
  return util::Ok();
}

std::string DirOf(const std::string& path) {
  // "/var/a.db" gives "/var", "/a.db" gives "/" and "a.db" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

util::Status TouchTestWrite(sql::Database& db, const std::string& table) {
  const std::string now = util::FormatRFC3339Nano(std::chrono::system_clock::now());
  // The first call inserts row 1; later ones hit the conflict on id and leave created_at as it
  // was. The table therefore needs id as a unique key and a last_opened column.
  auto r = db.ExecRC("INSERT INTO " + table +
                         " (id, created_at, updated_at, last_opened) VALUES (1, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET last_opened = excluded.last_opened, updated_at = "
                         "excluded.updated_at",
                     {now, now, now});
  if (!r) return util::Fail(util::Errorf("test write to db: %w", r.error()));
  return util::Ok();
}

util::Result<std::string> ReadConfigHash(sql::Database& db) {
  std::optional<std::string> hash;
  // The optional takes a NULL hash, which then reads as "" just like a table without live rows.
  auto st = db.QueryRow("SELECT hash FROM config_hash WHERE deleted_at IS NULL ORDER BY id LIMIT 1").Scan(hash);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return std::string();
    return util::Fail(util::Errorf("getting config hash: %w", st.error()));
  }
  return hash.value_or("");
}

util::Status WriteConfigHash(sql::Database& db, const std::string& hash) {
  auto st = sql::RunInTx(db, [&](sql::SmarterTx& tx) -> util::Status {
    // Removes soft-deleted rows as well, so after the commit the new hash is the only row
    // ReadConfigHash can find.
    if (auto r = tx.ExecRC("DELETE FROM config_hash"); !r)
      return util::Fail(util::Errorf("clearing old config hash: %w", r.error()));
    const std::string now = util::FormatRFC3339Nano(std::chrono::system_clock::now());
    if (auto r = tx.ExecRC("INSERT INTO config_hash (created_at, updated_at, hash) VALUES (?, ?, ?)", {now, now, hash});
        !r)
      return util::Fail(util::Errorf("creating config hash: %w", r.error()));
    return tx.CommitRC();
  });
  if (!st) return util::Fail(util::Errorf("setting config hash: %w", st.error()));
  return util::Ok();
}

}  // namespace tavrin::connectors::integrations
