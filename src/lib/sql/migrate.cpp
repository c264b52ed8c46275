// The schema-migration runner and its bookkeeping in table SchemaParameter.

#include <charconv>

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sql.h"

namespace tavrin::sql {

namespace {

// The upsert form is understood by SQLite and PostgreSQL alike.
constexpr std::string_view kCreateSchemaParameter =
    "CREATE TABLE IF NOT EXISTS SchemaParameter (\n"
    "  Name VARCHAR(32) PRIMARY KEY NOT NULL,\n"
    "  Value VARCHAR(255) NOT NULL\n"
    ");\n"
    "INSERT INTO SchemaParameter (Name, Value) VALUES ('VERSION', '0') ON CONFLICT (Name) DO NOTHING;\n";

// Runs body(tx) in one transaction under the rollback guard.
template <class F>
util::Status InStep(Database& db, F&& body) {
  return RunInTx(db, std::forward<F>(body));
}

// Takes the schema from version i to i + 1. The new number and the migration's changes share one
// transaction, so they are stored together or not at all. With i = 2 the row becomes '3', and
// error messages name version 3.
util::Status RunNumberedStep(Database& db, int64_t i, const DBMigrationFunc& migrate) {
  return InStep(db, [&](SmarterTx& tx) -> util::Status {
    logctl::Debugf("Running migration from %v to %v", i, i + 1);
    auto upd = tx.ExecRC(util::Sprintf("UPDATE SchemaParameter SET Value = '%v' WHERE Name = 'VERSION'", i + 1));
    if (!upd) return util::Fail(util::Errorf("failed to update SchemaParameter to version %v: %w", i + 1, upd.error()));
    // Returning here skips the commit, so the version written above is rolled back and the next
    // run starts at this step again.
    if (auto st = migrate(tx); !st)
      return util::Fail(util::Errorf("failed to upgrade Tavrin database to version %v: %w", i + 1, st.error()));
    tx.Commit();
    return util::Ok();
  });
}

// Whether the named entry is recorded as applied (a row holding a true text).
util::Result<bool> NamedRecorded(Database& db, const std::string& name) {
  logctl::Debugf("Ensuring schema parameters table exists");
  // The table must already exist. QuerySchemaVersion creates it, and PerformSchemaMigration calls
  // that before any named step.
  bool applied = false;
  // Scanning into a bool decides what counts as applied: "true" and "True" do, "false" does not,
  // and a text such as "yes" is an error.
  auto st = db.QueryRow("SELECT Value FROM SchemaParameter WHERE Name = ?", {name}).Scan(applied);
  if (!st) {
    // A missing row means the step has not run yet. Other errors are passed on, so the step is not
    // run on a guess.
    if (st.error().Is(ErrNoRows)) return false;
    logctl::Errorf("error in SELECT Value FROM SchemaParameter where Name=%q, err: %v", name, st.error());
    return util::Fail(st.error());
  }
  return applied;
}

// Checks the version text before touching the database, then skips an entry that is already
// recorded. Otherwise it marks the entry and runs its migration in one transaction, so a failed
// step leaves no mark.
util::Status RunNamedStep(Database& db, const DBMigrationFuncWithSemanticVersion& entry) {
  const std::string& name = entry.semantic_version.String();
  if (!entry.semantic_version.Valid()) return util::Fail("invalid semantic version");
  auto recorded = NamedRecorded(db, name);
  if (!recorded) return util::Fail(recorded.error());
  if (*recorded) return util::Ok();
  return InStep(db, [&](SmarterTx& tx) -> util::Status {
    logctl::Debugf("Running migration to %v", name);
    // A row left with a false text is turned to "true" in place; inserting
    // beside it would fail on the primary key on every start.
    auto upd = tx.ExecRC("UPDATE SchemaParameter SET Value = 'true' WHERE Name = ?", {name});
    // No updated row means the name is new. The result goes into the same variable so that one
    // check covers both statements.
    if (upd && upd->rows_affected == 0)
      upd = tx.ExecRC("INSERT INTO SchemaParameter (Value, Name) values('true', ?)", {name});
    if (!upd) return util::Fail(util::Errorf("failed to update SchemaParameter to version %v: %w", name, upd.error()));
    // An entry without a function is allowed and is simply recorded.
    if (entry.migrate) {
      if (auto st = entry.migrate(tx); !st)
        return util::Fail(util::Errorf("failed to upgrade Tavrin database to version %v: %w", name, st.error()));
    }
    return tx.CommitRC();
  });
}

}  // namespace

// Cuts the text at each dot and checks the parts in turn. "124.0.1" passes, "1..2" fails on its
// empty middle part, and "1.0.0-rc1" fails because "0-rc1" is not a number.
bool SemanticVersion::Valid() const {
  // Every part reads as a decimal integer of 64 bits, with an optional sign.
  std::string_view rest = text_;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // from_chars reads a minus but no plus, so the plus is removed first. Without the inner check
    // "+-1" would then pass as "-1".
    if (!part.empty() && part.front() == '+') {
      part.remove_prefix(1);
      if (!part.empty() && part.front() == '-') return false;
    }
    std::string_view digits = part.substr(!part.empty() && part.front() == '-' ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int64_t n = 0;
    // Only digits are left after the sign, so what can still fail here is the range, as with
    // 9223372036854775808.
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || p != part.data() + part.size()) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// Creates the table and a VERSION row of 0 where they are missing, then reads the version. An
// existing row is left alone, so repeated calls do not reset it.
util::Result<int64_t> QuerySchemaVersion(Database& db) {
  logctl::Debugf("Ensuring schema parameters table exists");
  auto created = RunInTx(db, [&](SmarterTx& tx) -> util::Status {
    if (auto st = ExecStatementsFromString(tx, kCreateSchemaParameter); !st) return st;
    tx.Commit();
    return util::Ok();
  });
  if (!created) return util::Fail(created.error());
  return QueryInteger(db, "SELECT Value FROM SchemaParameter WHERE Name = 'VERSION'");
}

// The first legacy_count entries are tracked by position in the VERSION row, the rest by name in
// rows of their own. Work stops at the first failure, but finished steps stay committed, so
// another call resumes there. The result is the last named version, or an empty string if there
// are no named entries.
util::Result<std::string> PerformSchemaMigration(Database& db,
                                                 const std::vector<DBMigrationFuncWithSemanticVersion>& list,
                                                 int64_t legacy_count) {
  const auto n = static_cast<int64_t>(list.size());
  logctl::Debugf("Performing schema migration to version %v", n);
  // Runs before any database access and keeps the indexing in the numbered loop inside the list.
  if (legacy_count < 0 || legacy_count > n)
    return util::Fail(
        util::Errorf("migration list holds %v entries, fewer than its %v numbered steps", n, legacy_count));
  auto v = QuerySchemaVersion(db);
  if (!v) return util::Fail(util::Errorf("failed to query sql version: %w", v.error()));
  logctl::Debugf("Schema version is %v. required is %v.", *v, n);
  if (*v < 0 || *v > n)
    return util::Fail(
        util::Errorf("tavrin database schema version outside expected range. expected=[0,%v] actual: %v", n, *v));
  // Starts at the stored version: with 2 stored and a legacy_count of 5, steps 2, 3 and 4 run and
  // VERSION ends at 5.
  for (int64_t i = *v; i < legacy_count; ++i) {
    const auto& migrate = list[static_cast<size_t>(i)].migrate;
    // An entry without a function gets one that does nothing, so VERSION still advances past it.
    if (auto st = RunNumberedStep(db, i, migrate ? migrate : DBMigrationFunc([](DBAccess&) { return util::Ok(); }));
        !st)
      return util::Fail(st.error());
  }
  for (int64_t i = legacy_count; i < n; ++i) {
    if (auto st = RunNamedStep(db, list[static_cast<size_t>(i)]); !st) return util::Fail(st.error());
  }
  // This also covers an empty list, for which back() would be undefined.
  if (n == legacy_count) return std::string();
  return list.back().semantic_version.String();
}

}  // namespace tavrin::sql
