// The ordered schema steps. A new database is made by running all of them on
// an empty file; an older one runs those it has not seen. Steps are only
// ever appended: the list's length is the schema version that backups
// record. Tables are rebuilt (create, copy with IDs, drop, rename) where
// SQLite cannot alter a column in place; with foreign keys on, dropping the
// old table would run its ON DELETE actions on the rows that refer to it,
// so a rebuild saves those rows (or references) first and puts them back.

#include <string>

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "sensordb/datamigrations.h"
#include "sensordb/migration.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

using sql::DBAccess;
using sql::DBMigrationFunc;

// A step that runs one fixed text of statements.
DBMigrationFunc SQLStep(std::string text) {
  // The closure takes the text by move and owns it, because the step runs after DBMigrations has
  // returned and the strings the text was joined from are gone; holding a view here would dangle.
  // The status of ExecStatementsFromString is the step's own result, so a failing statement fails
  // the step.
  return [text = std::move(text)](DBAccess& tx) { return sql::ExecStatementsFromString(tx, text); };
}

// UpdatedAt triggers. Form A stamps the updated row unless the statement
// set UpdatedAt itself; form B stamps every row of the same parent; form C
// always stamps the row (recursive triggers are off, so its own update does
// not fire it again).
std::string TriggerA(std::string_view table, std::string_view name = {}) {
  // An empty name asks for the default, so TriggerA("Intel") makes update_Intel_UpdatedAt. Rebuild
  // texts such as RebuildIntel drop the trigger by exactly that name, so a trigger made under
  // another name has to be dropped under that name too.
  std::string n = name.empty() ? util::Sprintf("update_%s_UpdatedAt", table) : std::string(name);
  // The row is found by ID, so this form suits only tables with an ID column. The WHEN test
  // compares values, not the statement's column list: an update that writes the same UpdatedAt
  // back counts as not having set it and is stamped. CURRENT_TIMESTAMP is UTC with whole seconds,
  // so two updates within one second leave equal stamps.
  return util::Sprintf(
      "CREATE TRIGGER %s AFTER UPDATE ON %s FOR EACH ROW WHEN NEW.UpdatedAt = OLD.UpdatedAt\n"
      "BEGIN UPDATE %s SET UpdatedAt = CURRENT_TIMESTAMP WHERE ID = NEW.ID; END;\n",
      n, table, table);
}

// Stamps through ParentID because the tables that FilterMap builds have no ID column to single out
// a row. The price is that changing one key of parent 5 also moves UpdatedAt on the other keys of
// parent 5. The WHEN test is that of form A.
std::string TriggerB(std::string_view table) {
  // The trigger's name is the table's name followed by _UpdatedAt, without the update_ prefix of
  // the other two forms. A later step that drops it by name must use this spelling; DROP TRIGGER
  // IF EXISTS with the other spelling would silently do nothing.
  return util::Sprintf(
      "CREATE TRIGGER %s_UpdatedAt AFTER UPDATE ON %s FOR EACH ROW WHEN NEW.UpdatedAt = OLD.UpdatedAt\n"
      "BEGIN UPDATE %s SET UpdatedAt = CURRENT_TIMESTAMP WHERE ParentID = NEW.ParentID; END;\n",
      table, table, table);
}

// With no WHEN test, a time that the statement itself writes into UpdatedAt is overwritten. The
// trigger carries the same name as form A, so one DROP TRIGGER covers either: FileSource has form
// A from step 114 and form C once FileSourceRebuild has run in step 123.
std::string TriggerC(std::string_view table) {
  return util::Sprintf(
      "CREATE TRIGGER update_%s_UpdatedAt AFTER UPDATE ON %s FOR EACH ROW\n"
      "BEGIN UPDATE %s SET UpdatedAt = CURRENT_TIMESTAMP WHERE ID = NEW.ID; END;\n",
      table, table, table);
}

// Builds the insert for one file store. IDs come from AUTOINCREMENT in the order the stores are
// added, and one of them is relied on as a number: "suricata", added first in step 10, gets ID 1,
// and step 15 writes StoreID 1 for the rows it copies from SensorSuricata. A store inserted ahead
// of it would shift that.
std::string AddStore(std::string_view name, std::string_view desc) {
  // The values stand in double quotes, which SQLite reads as string literals where no column of
  // that name is in scope. Nothing is escaped, so name and desc must be fixed text without a
  // double quote. Name has no UNIQUE constraint in step 10's table, so running the same text twice
  // would there give two stores of one name.
  return util::Sprintf("INSERT INTO FileStore (Name, Desc) VALUES (\"%s\", \"%s\");\n", name, desc);
}

// Audit columns as most tables declare them.
constexpr std::string_view kAudit4 =
    "CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "  CreatedBy TEXT NOT NULL DEFAULT 'unknown',\n"
    "  UpdatedBy TEXT NOT NULL DEFAULT 'unknown'";

// The column list of a typed parameter table.
std::string ParamTable(std::string_view table, std::string_view parent, std::string_view constraint) {
  // The constraint turns a plain INSERT into an upsert: after (5, 'a', '1'), inserting (5, 'a',
  // '2') leaves one row with value '2'. The old row is deleted, not merged, so columns the second
  // insert leaves out fall back to their defaults, such as 'unknown' for CreatedBy. Unlike
  // PkgTable there is no CreatedAt; step 106 has to fill that column from UpdatedAt, and
  // ClusteredParamTable copies these columns by name.
  return util::Sprintf(
      "CREATE TABLE %s (\n"
      "  ParentID INTEGER NOT NULL REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
      "  Key VARCHAR(255) NOT NULL,\n"
      "  Value TEXT NOT NULL,\n"
      "  ValueType INTEGER NOT NULL,\n"
      "  ValueEncoding INTEGER NOT NULL DEFAULT 0,\n"
      "  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "  CreatedBy TEXT NOT NULL DEFAULT 'unknown',\n"
      "  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',\n"
      "  CONSTRAINT %s UNIQUE (ParentID, Key) ON CONFLICT REPLACE\n"
      ");\n",
      table, parent, constraint);
}

// A package-switch table.
std::string PkgTable(std::string_view table, std::string_view parent, std::string_view constraint) {
  // Differs from ParamTable in holding an integer value without type or encoding, and in carrying
  // all four audit columns. kAudit4 ends without a comma, so the format supplies the one before
  // CONSTRAINT. Constraint names need not differ between tables: steps 1, 7 and 8 each pass
  // sensor_pe_cfg_idx for another table.
  return util::Sprintf(
      "CREATE TABLE %s (\n"
      "  ParentID INTEGER NOT NULL REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
      "  Key VARCHAR(128) NOT NULL,\n"
      "  Value INTEGER NOT NULL,\n"
      "  %s,\n"
      "  CONSTRAINT %s UNIQUE (ParentID, Key) ON CONFLICT REPLACE\n"
      ");\n",
      table, parent, kAudit4, constraint);
}

// An exporter-filter map.
std::string FilterMap(std::string_view table, std::string_view parent, std::string_view constraint) {
  // The two references behave differently on purpose of the schema: deleting the parent removes
  // its map rows, while deleting an ExporterFilter that a row still names is refused. With filter
  // 3 mapped by policy 8, policy 8 can be deleted at once, but filter 3 only after its rows are
  // gone. ExporterFilter is made in step 86, so these tables cannot come before it. There is no ID
  // column, hence the form B trigger.
  return util::Sprintf(
             "CREATE TABLE %s (\n"
             "  ParentID INTEGER NOT NULL REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
             "  FilterID INTEGER NOT NULL REFERENCES ExporterFilter(ID) ON DELETE RESTRICT ON UPDATE RESTRICT,\n"
             "  Key VARCHAR(255) NOT NULL,\n"
             "  %s,\n"
             "  CONSTRAINT %s UNIQUE (ParentID, Key) ON CONFLICT REPLACE\n"
             ");\n",
             table, parent, kAudit4, constraint) +
         TriggerB(table);
}

// A log table: there is no UNIQUE over (ParentID, PropName), so the same property may appear many
// times for one parent, with the AUTOINCREMENT ID giving the order of insertion. Deleting the
// sensor or policy deletes its history by cascade. Step 56 renames PropName to Key, so statements
// placed after that step must use the new name.
std::string PropHistory(std::string_view table, std::string_view parent) {
  return util::Sprintf(
      "CREATE TABLE IF NOT EXISTS %s (\n"
      "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  ParentID INTEGER NOT NULL REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
      "  PropName VARCHAR(255) NOT NULL,\n"
      "  Value TEXT NOT NULL,\n"
      "  ValueType INTEGER NOT NULL,\n"
      "  ValueEncoding INTEGER NOT NULL DEFAULT 0,\n"
      "  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "  CreatedBy TEXT NOT NULL DEFAULT 'unknown'\n"
      ");\n",
      table, parent);
}

// The topic template of the Kafka exporter from a prefix and a suffix.
std::string Topic(std::string_view p, std::string_view s) {
  // Returns an SQL expression, not a topic: p and s are pasted in as they stand, so callers pass
  // column references such as p.Value. The underscore is added only after a non-empty prefix, and
  // the suffix gets no separator of its own. Prefix 'zeek' with suffix '-prod' gives
  // 'zeek_$LOG-prod', an empty prefix with the same suffix gives '$LOG-prod', and 'zeek' with an
  // empty suffix gives 'zeek_$LOG'.
  return util::Sprintf("(CASE WHEN %s = '' THEN '$LOG' || %s ELSE %s || '_$LOG' || %s END)", p, s, p, s);
}

// The parsed rules of a Suricata policy, keyed by the column given.
std::string SuricataRulesTable(std::string_view policy_col, std::string_view policy_table) {
  // Only the head passes through Sprintf; the remaining columns are appended as plain text. The
  // table's name is fixed, so a table of that name must be out of the way first. Step 42 makes it
  // with PolicyID on Policy; step 64 saves the rows in a temp table, drops it and makes it again
  // with SuricataPolicyID on SuricataPolicies. A column added here would change both steps.
  return util::Sprintf(
             "CREATE TABLE SuricataRules (\n"
             "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
             "  %s INTEGER NOT NULL REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n",
             policy_col, policy_table) +
         R"sql(  Action TEXT NOT NULL,
  Protocol TEXT NOT NULL,
  SrcAddress TEXT NOT NULL,
  SrcPort TEXT NOT NULL,
  Direction TEXT NOT NULL,
  DestAddress TEXT NOT NULL,
  DestPort TEXT NOT NULL,
  Options TEXT NOT NULL DEFAULT '',
  Classtype TEXT NOT NULL DEFAULT '',
  Disabled INTEGER NOT NULL DEFAULT 0,
  Filename TEXT NOT NULL DEFAULT '',
  Message TEXT NOT NULL DEFAULT '',
  RawRule TEXT NOT NULL,
  Revision TEXT NOT NULL DEFAULT '',
  SID TEXT NOT NULL DEFAULT '',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown'
);
)sql";
}

// The modifier files of a policy as the steps before Suricata policies keep
// them; `name` is the table made.
std::string PolicySuricataConfigFiles(std::string_view name, bool nullable_file, bool with_id) {
  // The name is pasted straight after CREATE TABLE, and step 39 makes use of that by passing "IF
  // NOT EXISTS PolicySuricataConfigFiles" to get a conditional create.
  std::string s = util::Sprintf("CREATE TABLE %s (\n", name);
  // The ID comes first, which shifts the other columns by one. Step 57 goes from the shape without
  // an ID to the one with it and so names its columns in the copy, letting SQLite assign the IDs.
  // Step 63 copies between two tables that both have it and can use SELECT *, which also keeps the
  // IDs that SuricataModifierErrors refers to.
  if (with_id) s += "  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n";
  s += "  ParentID INTEGER NOT NULL REFERENCES Policy(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n";
  // Step 39 makes the column NOT NULL and step 41 rebuilds the table to allow NULL, since SQLite
  // cannot loosen a column in place. Neither form declares a foreign key, so the schema does not
  // clear the value when the file goes.
  s += nullable_file ? "  FileID INTEGER,\n" : "  FileID INTEGER NOT NULL,\n";
  // From here on both shapes have the same columns in the same order, which step 41 depends on:
  // its INSERT ... SELECT * pairs columns by position, not by name.
  s += "  Name VARCHAR(255) NOT NULL,\n"
       "  Enabled INTEGER NOT NULL DEFAULT 0,\n"
       "  URL TEXT NOT NULL,\n"
       "  Status VARCHAR(255) NOT NULL,\n  " +
       std::string(kAudit4);
  // The uniqueness comes together with the ID column, so step 57's copy also merges duplicates: of
  // two old rows with the same policy, name and URL, the one copied later replaces the earlier.
  // The leading comma is needed because kAudit4 ends without one.
  if (with_id) s += ",\n  UNIQUE (ParentID, Name, URL) ON CONFLICT REPLACE";
  return s + "\n);\n";
}

// The error tables of a Suricata policy, keyed by the column given.
std::string SuricataErrorTables(std::string_view policy_col, std::string_view policy_table,
                                std::string_view sources_table, std::string_view modifiers_table) {
  // The arguments fill the three tables in turn: two for the policy errors, then three each for
  // the source and modifier errors, eight in all. ResourceID cascades, so an error goes with its
  // source or modifier file. That also means that dropping one of those parent tables empties its
  // error table, which is why step 63 saves SuricataModifierErrors around its rebuild. The parent
  // tables named here must be the ones in use after the step, as step 64 shows by passing the new
  // names.
  return util::Sprintf(
      "CREATE TABLE SuricataPolicyErrors (\n"
      "  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
      "  %s INTEGER REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
      "  Error TEXT NOT NULL\n"
      ");\n"
      "CREATE TABLE SuricataSourceErrors (\n"
      "  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
      "  %s INTEGER REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
      "  ResourceID INTEGER REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
      "  Error TEXT NOT NULL\n"
      ");\n"
      "CREATE TABLE SuricataModifierErrors (\n"
      "  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
      "  %s INTEGER REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
      "  ResourceID INTEGER REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
      "  Error TEXT NOT NULL\n"
      ");\n",
      policy_col, policy_table, policy_col, policy_table, sources_table, policy_col, policy_table, modifiers_table);
}

// The intel tables as steps 75 and 76 make them; the indicator counts, a
// source's description and the API connector that feeds it are what the
// conversion into file sources reads.
std::string IntelTables(bool nullable_intel_file) {
  // No rows are carried over: both tables are dropped and made empty. Intel goes first because it
  // refers to IntelPolicy. Step 75 runs this with a NOT NULL Intel.FileID, and step 76 runs it
  // again only to make that column nullable, so the tables of step 75 last for one step.
  // APIConnectors from step 73 must be in place for ConnectionID. The column order matters later,
  // since RebuildIntel copies with SELECT *.
  return std::string(
             "DROP TABLE IF EXISTS Intel;\n"
             "DROP TABLE IF EXISTS IntelPolicy;\n"
             "CREATE TABLE IntelPolicy (\n"
             "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
             "  Name TEXT NOT NULL UNIQUE,\n"
             "  Description TEXT DEFAULT '',\n"
             "  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE SET NULL,\n"
             "  NumberOfIndicators INTEGER NOT NULL DEFAULT 0,\n"
             "  CreatedBy TEXT NOT NULL,\n"
             "  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
             "  UpdatedBy TEXT NOT NULL,\n"
             "  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
             ");\n") +
         TriggerA("IntelPolicy") +
         util::Sprintf(
             "CREATE TABLE Intel (\n"
             "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
             "  IntelPolicyID INTEGER REFERENCES IntelPolicy(ID),\n"
             "  Name TEXT NOT NULL UNIQUE,\n"
             "  Description TEXT DEFAULT '',\n"
             "  URL TEXT NOT NULL DEFAULT '',\n"
             "  Enabled INTEGER NOT NULL DEFAULT 0,\n"
             "  NumberOfIndicators INTEGER NOT NULL DEFAULT 0,\n"
             "  ConnectionID INTEGER DEFAULT NULL REFERENCES APIConnectors(ID) ON DELETE SET NULL,\n"
             "  Interval INTEGER DEFAULT NULL,\n"
             "  FileID INTEGER %s REFERENCES File(ID) ON DELETE SET NULL,\n"
             "  CreatedBy TEXT NOT NULL,\n"
             "  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
             "  UpdatedBy TEXT NOT NULL,\n"
             "  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
             ");\n",
             nullable_intel_file ? "DEFAULT NULL" : "NOT NULL") +
         TriggerA("Intel");
}

// Rebuilds Intel with the given policy reference and uniqueness, keeping its
// error rows.
std::string RebuildIntel(std::string_view unique) {
  // An empty argument makes Name unique by itself (step 85); otherwise the text is a table
  // constraint set after the last column and must start with a comma, as step 91's UNIQUE
  // (IntelPolicyID, Name) does. Rows are copied by position, so the columns must stay in
  // IntelTables' order. Dropping Intel also drops its index and trigger, hence both are made
  // again. OR IGNORE lets the restore of IntelErrors work whether the cascade emptied that table
  // or left its rows.
  return std::string(
             "CREATE TEMP TABLE IntelErrors_Backup AS SELECT * FROM IntelErrors;\n"
             "DROP TRIGGER IF EXISTS update_Intel_UpdatedAt;\n"
             "CREATE TABLE Intel_new (\n"
             "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
             "  IntelPolicyID INTEGER REFERENCES IntelPolicy(ID) ON DELETE CASCADE,\n") +
         util::Sprintf("  Name TEXT NOT NULL%s,\n", unique.empty() ? " UNIQUE" : "") +
         "  Description TEXT DEFAULT '',\n"
         "  URL TEXT NOT NULL DEFAULT '',\n"
         "  Enabled INTEGER NOT NULL DEFAULT 0,\n"
         "  NumberOfIndicators INTEGER NOT NULL DEFAULT 0,\n"
         "  ConnectionID INTEGER DEFAULT NULL REFERENCES APIConnectors(ID) ON DELETE SET NULL,\n"
         "  Interval INTEGER DEFAULT NULL,\n"
         "  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE SET NULL,\n"
         "  CreatedBy TEXT NOT NULL,\n"
         "  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
         "  UpdatedBy TEXT NOT NULL,\n"
         "  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP" +
         std::string(unique) +
         "\n);\n"
         "INSERT INTO Intel_new SELECT * FROM Intel;\n"
         "DROP TABLE Intel;\n"
         "ALTER TABLE Intel_new RENAME TO Intel;\n"
         "CREATE INDEX IF NOT EXISTS enabled_intels ON Intel (Enabled);\n" +
         TriggerA("Intel") +
         "INSERT OR IGNORE INTO IntelErrors SELECT * FROM temp.IntelErrors_Backup;\n"
         "DROP TABLE temp.IntelErrors_Backup;\n";
}

// The YARA rule-set table as the first rebuild leaves it.
constexpr std::string_view kYaraRulesetRebuild = R"sql(
CREATE TEMP TABLE YaraRuleset_YaraSource_backup AS SELECT * FROM YaraRuleset_YaraSource;
CREATE TEMP TABLE YaraRulesetErrors_backup AS SELECT * FROM YaraRulesetErrors;
CREATE TEMP TABLE Policy_YaraRulesetID_backup AS SELECT ID, YaraRulesetID FROM Policy WHERE YaraRulesetID IS NOT NULL;
DROP TRIGGER IF EXISTS update_YaraRuleset_UpdatedAt;
CREATE TABLE YaraRuleset_new (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL UNIQUE CHECK (Name <> ''),
  Description TEXT DEFAULT '',
  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE SET NULL,
  CreatedBy TEXT NOT NULL DEFAULT '',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO YaraRuleset_new (ID, Name, Description, FileID, CreatedBy, CreatedAt, UpdatedBy, UpdatedAt)
  SELECT ID, CASE WHEN Name = '' THEN 'Yara Ruleset ' || ID ELSE Name END, Description, FileID, CreatedBy, CreatedAt,
         UpdatedBy, UpdatedAt FROM YaraRuleset;
DROP TABLE YaraRuleset;
ALTER TABLE YaraRuleset_new RENAME TO YaraRuleset;
INSERT OR IGNORE INTO YaraRuleset_YaraSource SELECT * FROM temp.YaraRuleset_YaraSource_backup;
INSERT OR IGNORE INTO YaraRulesetErrors SELECT * FROM temp.YaraRulesetErrors_backup;
UPDATE Policy SET YaraRulesetID = (SELECT b.YaraRulesetID FROM temp.Policy_YaraRulesetID_backup b WHERE b.ID = Policy.ID)
  WHERE ID IN (SELECT ID FROM temp.Policy_YaraRulesetID_backup);
DROP TABLE temp.YaraRuleset_YaraSource_backup;
DROP TABLE temp.YaraRulesetErrors_backup;
DROP TABLE temp.Policy_YaraRulesetID_backup;
)sql";

// Gives YaraSource a unique, non-empty name while keeping its IDs. A source with an empty name is
// renamed during the copy, since the CHECK would reject it: ID 7 becomes 'Yara Source 7'. The
// links to rule sets and the source errors refer to YaraSource with ON DELETE CASCADE, so both are
// saved before the drop and put back after the rename. The text makes no trigger; step 124 appends
// TriggerA, because the old one went with the old table.
constexpr std::string_view kYaraSourceRebuild = R"sql(
CREATE TEMP TABLE YaraRuleset_YaraSource_backup AS SELECT * FROM YaraRuleset_YaraSource;
CREATE TEMP TABLE YaraSourceErrors_backup AS SELECT * FROM YaraSourceErrors;
DROP TRIGGER IF EXISTS update_YaraSource_UpdatedAt;
CREATE TABLE YaraSource_new (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL UNIQUE CHECK (Name <> ''),
  Description TEXT DEFAULT '',
  Enabled INTEGER NOT NULL DEFAULT 0,
  Namespace TEXT DEFAULT '',
  Interval INTEGER DEFAULT NULL,
  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE SET NULL,
  CreatedBy TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO YaraSource_new (ID, Name, Description, Enabled, Namespace, Interval, FileID, CreatedBy, CreatedAt,
                            UpdatedBy, UpdatedAt)
  SELECT ID, CASE WHEN Name = '' THEN 'Yara Source ' || ID ELSE Name END, Description, Enabled, Namespace, Interval,
         FileID, CreatedBy, CreatedAt, UpdatedBy, UpdatedAt FROM YaraSource;
DROP TABLE YaraSource;
ALTER TABLE YaraSource_new RENAME TO YaraSource;
INSERT OR IGNORE INTO YaraRuleset_YaraSource SELECT * FROM temp.YaraRuleset_YaraSource_backup;
INSERT OR IGNORE INTO YaraSourceErrors SELECT * FROM temp.YaraSourceErrors_backup;
DROP TABLE temp.YaraRuleset_YaraSource_backup;
DROP TABLE temp.YaraSourceErrors_backup;
)sql";

// FileSource as rebuilt with a connector reference; the rows that refer to
// a source are saved around the drop.
std::string FileSourceRebuild(bool with_metadata, std::string_view copy_cols) {
  // Four tables refer to FileSource with ON DELETE CASCADE, and all four are saved before the
  // drop. Three are put back at the end of this text. The FileSourceErrors backup is left to the
  // caller, since step 123 replaces that table by one of another shape, whereas 137.0.0 puts the
  // rows back. Callers must also append kDropFileSourceBackups: temp tables last as long as the
  // connection, and a second rebuild on it would fail at CREATE TEMP TABLE.
  std::string s =
      "CREATE TEMP TABLE FileCollection_FileSource_backup AS SELECT * FROM FileCollection_FileSource;\n"
      "CREATE TEMP TABLE FileSourceAssociations_backup AS SELECT * FROM FileSourceAssociations;\n"
      "CREATE TEMP TABLE FileSourceData_backup AS SELECT * FROM FileSourceData;\n"
      "CREATE TEMP TABLE FileSourceErrors_backup AS SELECT * FROM FileSourceErrors;\n"
      "DROP TRIGGER IF EXISTS update_FileSource_UpdatedAt;\n"
      "CREATE TABLE FileSource_new (\n"
      "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  Alias TEXT NOT NULL UNIQUE CHECK (Alias <> ''),\n"
      "  Name TEXT NOT NULL CHECK (Name <> ''),\n"
      "  Description TEXT DEFAULT '',\n"
      "  Enabled INTEGER NOT NULL DEFAULT 0,\n"
      "  Type TEXT NOT NULL CHECK (Type <> ''),\n"
      "  ConnectorID INTEGER DEFAULT NULL REFERENCES Connectors(ID) ON DELETE SET NULL,\n"
      "  Interval INTEGER DEFAULT NULL,\n"
      "  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE SET NULL,\n";
  // Metadata stands before CreatedBy here, whereas the ADD COLUMN of 133.0.0 put it last. The copy
  // names its columns, so the change of position is harmless; SELECT * would put values into the
  // wrong columns.
  if (with_metadata) s += "  Metadata TEXT DEFAULT NULL,\n";
  s += "  CreatedBy TEXT NOT NULL,\n"
       "  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
       "  UpdatedBy TEXT NOT NULL,\n"
       "  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP";
  // The UpdatedAt line above ends without a comma so that the list can close there or go on with a
  // constraint; the constraint therefore brings its own.
  if (with_metadata) s += ",\n  CONSTRAINT unique_alias_name_idx UNIQUE (Alias, Name, Type)";
  s += "\n);\n";
  // One list serves as target and source, so values are paired by name. A column of the new table
  // that the list leaves out takes its default: step 123 does not list ConnectorID, since the old
  // table has ConnectionID, a reference to APIConnectors, and so sources start with no connector.
  // ID has to be in the list, or the saved rows that refer to a source would no longer match.
  s += util::Sprintf("INSERT INTO FileSource_new (%s) SELECT %s FROM FileSource;\n", copy_cols, copy_cols);
  // The order carries the rebuild. The drop frees the name and runs the cascades on the referring
  // tables; the rename gives the new table the name that their foreign keys use; only then can the
  // saved rows go back, as their sources exist again under that name. The trigger follows the
  // rename because the old one disappeared with the old table. OR IGNORE skips rows that are still
  // present.
  s += "DROP TABLE FileSource;\n"
       "ALTER TABLE FileSource_new RENAME TO FileSource;\n" +
       TriggerC("FileSource") +
       "INSERT OR IGNORE INTO FileCollection_FileSource SELECT * FROM temp.FileCollection_FileSource_backup;\n"
       "INSERT OR IGNORE INTO FileSourceAssociations SELECT * FROM temp.FileSourceAssociations_backup;\n"
       "INSERT OR IGNORE INTO FileSourceData SELECT * FROM temp.FileSourceData_backup;\n";
  return s;
}

constexpr std::string_view kDropFileSourceBackups =
    "DROP TABLE temp.FileCollection_FileSource_backup;\n"
    "DROP TABLE temp.FileSourceAssociations_backup;\n"
    "DROP TABLE temp.FileSourceData_backup;\n"
    "DROP TABLE temp.FileSourceErrors_backup;\n";

// Adds one column, tolerating a database that already has it.
util::Status AddColumnIfMissing(DBAccess& tx, std::string_view statement, std::string_view context) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so the statement is simply tried and its error
  // examined. Each call should hold a single statement, as the callers in 142.0.0 do; the error
  // then speaks of one column.
  auto r = tx.ExecRC(statement);
  if (!r) {
    // SQLite reports an existing column as "duplicate column name: ...", and this text is all that
    // tells that case from a real failure. Success then means only that a column of that name
    // exists; its type and default are not compared with those in the statement.
    if (r.error().Message().find("duplicate column") != std::string::npos) return util::Ok();
    // The context comes in front of the database's error and %w keeps that error as the cause,
    // giving for instance "adding RunningCount column to UpgradeScheduleWindows: " followed by
    // SQLite's message.
    return util::Fail(util::Errorf("%s: %w", context, r.error()));
  }
  return util::Ok();
}

// Takes the status of work already done, so the statement has run by the time this is called; it
// only puts the context in front of a failure and hands a success back unchanged. 135.0.0 uses it
// directly, and 137.0.0 uses it to say which of its parts stopped.
util::Status Wrapped(util::Status st, std::string_view context) {
  if (!st) return util::Fail(util::Errorf("%s: %w", context, st.error()));
  return st;
}

// A typed parameter table rebuilt to keep its rows in (ParentID, Key) order:
// reading one parent's parameters is then one range of the table itself,
// where a unique index beside a rowid table costs a lookup per row. Nothing
// refers to these tables, so dropping the old one touches no other rows.
std::string ClusteredParamTable(std::string_view table, std::string_view parent, std::string_view constraint,
                                std::string_view extra_columns) {
  // Starts the column list that is used on both sides of the copy, so old and new columns are
  // paired by name. Every name in it must exist in the old table and be declared in defs; the two
  // strings are therefore extended together below.
  std::string columns = "ParentID, Key, Value, ValueType, ValueEncoding";
  std::string defs =
      util::Sprintf("  ParentID INTEGER NOT NULL REFERENCES %s(ID) ON DELETE CASCADE ON UPDATE CASCADE,\n"
                    "  Key VARCHAR(255) NOT NULL,\n"
                    "  Value TEXT NOT NULL,\n"
                    "  ValueType INTEGER NOT NULL,\n"
                    "  ValueEncoding INTEGER NOT NULL DEFAULT 0,\n",
                    parent);
  // An empty extra_columns stands for the plain shape that ParamTable builds, with UpdatedAt,
  // CreatedBy and UpdatedBy. SensorDesiredConfig, SensorLastKnownConfig and PolicyConfig are
  // rebuilt this way in 146.0.0.
  if (extra_columns.empty()) {
    columns += ", UpdatedAt, CreatedBy, UpdatedBy";
    defs +=
        "  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
        "  CreatedBy TEXT NOT NULL DEFAULT 'unknown',\n"
        "  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',\n";
  } else {
    // The names are fixed and match what step 106 gave SensorConfigExceptions, while their
    // definitions come from the caller. So extra_columns is not open to any set of columns: it
    // must declare exactly these seven, or the INSERT fails on a missing name or leaves an added
    // column at its default.
    columns += ", Acknowledged, CreatedAt, UpdatedAt, AcknowledgedAt, CreatedBy, UpdatedBy, AcknowledgedBy";
    defs += extra_columns;
  }
  // WITHOUT ROWID stores the rows in the primary key's own b-tree, and ON CONFLICT REPLACE on that
  // key keeps the upsert that the old UNIQUE gave. ORDER BY makes the copy arrive in key order, so
  // the tree is filled by appending instead of by splitting pages. Afterwards these tables have no
  // rowid, and a query that names it fails. For PolicyConfig the rows pass through
  // PolicyConfig_clustered, which takes over the old name at the end.
  return util::Sprintf(
      "CREATE TABLE %s_clustered (\n%s  CONSTRAINT %s PRIMARY KEY (ParentID, Key) ON CONFLICT REPLACE\n) WITHOUT "
      "ROWID;\n"
      "INSERT INTO %s_clustered (%s) SELECT %s FROM %s ORDER BY ParentID, Key;\n"
      "DROP TABLE %s;\n"
      "ALTER TABLE %s_clustered RENAME TO %s;\n",
      table, defs, constraint, table, columns, columns, table, table, table, table);
}

// The one-row table of the status list's version and the triggers that
// renew it. An update renews it only when a value the list shows differs
// (compared byte for byte), so the polls that rewrite a record unchanged,
// or a sensor's other columns, keep the version. Sensor and tenant rows are
// few and change seldom: any insert or delete of a sensor renews it, of a
// tenant row only of a sensor's. A change of rowid counts too (SensorUpdate
// orders the list by it; the sensor's ID is its rowid), which `UPDATE OF`
// would not see.
std::string UpdateListVersionSchema() {
  // The body shared by the triggers below. It writes only to the version table, on which this
  // schema puts no trigger, so renewing cannot set off another renewal. random() gives a new
  // signed 64-bit integer at each run; a statement that changes several rows renews once per row,
  // and only the last value remains.
  constexpr std::string_view kRenew =
      "BEGIN UPDATE UpdateStatusListVersion SET Version = random() WHERE ID = 1; END;\n";
  // Builds one OR chain: {"ID", "UID"} gives "OLD.ID IS NOT NEW.ID COLLATE BINARY OR OLD.UID IS
  // NOT NEW.UID COLLATE BINARY". IS NOT treats two NULLs as equal and NULL against a value as
  // different, where <> would give NULL and the trigger would stay silent. COLLATE BINARY makes a
  // change of letter case count even in a NOCASE column. The chain has no outer parentheses, so a
  // caller that joins it with AND must add them.
  auto differs = [](std::initializer_list<std::string_view> columns) {
    std::string out;
    for (std::string_view c : columns)
      out += util::Sprintf("%sOLD.%s IS NOT NEW.%s COLLATE BINARY", out.empty() ? "" : " OR ", c, c);
    return out;
  };
  // The primary key together with CHECK (ID = 1) admits one row at most, and the INSERT supplies
  // it. The triggers use UPDATE, which changes nothing if that row is missing, so deleting it
  // would freeze the version without an error.
  std::string s =
      "CREATE TABLE UpdateStatusListVersion (ID INTEGER PRIMARY KEY CHECK (ID = 1), Version INTEGER NOT NULL);\n"
      "INSERT INTO UpdateStatusListVersion (ID, Version) VALUES (1, random());\n";
  // The operation goes into the trigger's name as well as its event, giving for instance
  // update_list_version_INSERT_SensorUpdate and update_list_version_DELETE_SensorUpdate. Trigger
  // names share one space in the database, so without it the second pass would fail on a name
  // already taken.
  for (std::string_view op : {"INSERT", "DELETE"}) {
    s += util::Sprintf("CREATE TRIGGER update_list_version_%s_SensorUpdate AFTER %s ON SensorUpdate %s", op, op,
                       kRenew);
    // Deleting a sensor also removes its SensorUpdate row by cascade, which fires that table's own
    // delete trigger. This one is still needed for a sensor that has no SensorUpdate row.
    s += util::Sprintf("CREATE TRIGGER update_list_version_%s_Sensor AFTER %s ON Sensor %s", op, op, kRenew);
    // An insert trigger has only NEW and a delete trigger only OLD, so the row to test depends on
    // the operation. With the wrong one, SQLite would refuse the trigger when it is created.
    s += util::Sprintf(
        "CREATE TRIGGER update_list_version_%s_ResourceTenant AFTER %s ON ResourceTenant WHEN %s.ResourceType = "
        "'sensor' %s",
        op, op, op == "INSERT" ? "NEW" : "OLD", kRenew);
  }
  // The list holds the twelve columns of 125.0.0, OriginalOS from 125.2.0 and the rowid. UID is a
  // TEXT primary key, so the rowid is a separate value that must be named to be compared. A column
  // that a later step adds to SensorUpdate is not watched by this trigger: if the status list
  // comes to show it, that step must also drop the trigger and make it again with the longer list.
  s += util::Sprintf("CREATE TRIGGER update_list_version_UPDATE_SensorUpdate AFTER UPDATE ON SensorUpdate WHEN %s %s",
                     differs({"rowid", "UID", "Updating", "UpdateStatus", "UpdateStartAt", "Timestamp",
                              "TargetVersion", "IsError", "Message", "ErrorMessage", "DoneDownloading",
                              "IsOfflineUpdate", "EnqueuedAt", "OriginalOS"}),
                     kRenew);
  // Two columns are enough here: an update that only moves LastPingAt, for example, makes the WHEN
  // false, so a sensor checking in does not make readers rebuild the list.
  s += util::Sprintf("CREATE TRIGGER update_list_version_UPDATE_Sensor AFTER UPDATE ON Sensor WHEN %s %s",
                     differs({"ID", "UID"}), kRenew);
  // Both sides are tested so that a row which becomes a sensor's, or stops being one, counts too.
  // The parentheses are needed because AND binds tighter than OR in SQL: without them around the
  // second group, a change of ResourceID or TenantID on a row of another type would renew the
  // version.
  s += util::Sprintf(
      "CREATE TRIGGER update_list_version_UPDATE_ResourceTenant AFTER UPDATE ON ResourceTenant WHEN "
      "(OLD.ResourceType = 'sensor' OR NEW.ResourceType = 'sensor') AND (%s) %s",
      differs({"ResourceType", "ResourceID", "TenantID"}), kRenew);
  return s;
}

}  // namespace

// Only assembles the list; no statement runs until a caller invokes a step with a DBAccess. A
// step's place in the list is its number, so inserting, removing or swapping entries would make
// existing databases skip or repeat work. Steps that need the crypter or the file-store
// configuration capture their own copies, of the shared pointer and of the struct, so the list
// stays usable after both arguments are gone.
std::vector<sql::DBMigrationFuncWithSemanticVersion> DBMigrations(std::shared_ptr<const domain::StringCrypter> crypter,
                                                                  const domain::LocalFileStoreConfig& config) {
  (void)crypter;  // the steps that re-encode stored values take it
  // Order of pushing is order of running. The first 124 entries are known by position alone and 29
  // with a version string follow, 153 together, which is the value of kSchemaSteps.
  std::vector<sql::DBMigrationFuncWithSemanticVersion> m;
  // Sizes the buffer once for the expected number of steps. It neither limits nor checks the
  // count: a step added without raising kSchemaSteps would still be pushed, and the constant would
  // then be one short of the list.
  m.reserve(kSchemaSteps);
  // Pushes an entry with an empty version, for the steps known only by their position. It suits
  // functions with the step signature, such as MigrateFileHash, and lambdas that capture config or
  // crypter.
  auto step = [&](DBMigrationFunc f) { m.push_back({"", std::move(f)}); };
  // Shorthand for step(SQLStep(...)); some steps below spell that out, with the same result. The
  // argument is evaluated now, so the texts of TriggerA, ParamTable and the others are fixed when
  // the list is built, not when the step runs.
  auto sqlstep = [&](std::string text) { step(SQLStep(std::move(text))); };
  // The version strings only label an entry; the place in the list still decides when it runs.
  // They rise from "124.0.1", the first entry after the 124 numbered ones, and a new entry should
  // continue upwards from the last.
  auto version = [&](std::string v, DBMigrationFunc f) { m.push_back({std::move(v), std::move(f)}); };
  // A step that succeeds without touching the database. Its entry still counts towards the schema
  // version, so it has to keep its place; steps 24 and 49 reach the same with "SELECT 1;".
  auto nothing = [](DBAccess&) { return util::Ok(); };
  // A std::string copy, so that it can be joined with + between the raw literals below; a
  // string_view has no such operator with a literal. Like kAudit4 it ends without a comma, which
  // is why the texts that go on with a constraint start with one after it.
  const std::string audit4(kAudit4);

  // 1
  sqlstep(R"sql(
CREATE TABLE BroInput (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name VARCHAR(255) NOT NULL,
  Data BLOB
);
CREATE TABLE BroBundle (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name VARCHAR(128) NOT NULL UNIQUE COLLATE NOCASE,
  Description VARCHAR(255) NOT NULL DEFAULT '',
  Filename TEXT NOT NULL,
  )sql" + audit4 +
          R"sql(
);
CREATE TABLE Policy (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name VARCHAR(128) NOT NULL UNIQUE COLLATE NOCASE,
  Description VARCHAR(255) NOT NULL DEFAULT '',
  Bundle INTEGER DEFAULT NULL REFERENCES BroBundle(ID) ON DELETE RESTRICT ON UPDATE RESTRICT,
  )sql" + audit4 +
          R"sql(
);
)sql" + PkgTable("PolicyPackageEnabled", "Policy", "policy_pe_cfg_idx") +
          R"sql(
CREATE TABLE SensorGroup (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name VARCHAR(128) NOT NULL COLLATE NOCASE,
  PolicyID INTEGER DEFAULT NULL REFERENCES Policy(ID) ON DELETE RESTRICT ON UPDATE RESTRICT,
  Description VARCHAR(255) NOT NULL DEFAULT '',
  )sql" + audit4 +
          R"sql(,
  CONSTRAINT sensor_group_name_idx UNIQUE (Name)
);
CREATE TABLE Sensor (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  UID VARCHAR(50) NOT NULL,
  Name TEXT NOT NULL DEFAULT '',
  LastPingAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  LastKnownDeviceVersion TEXT NOT NULL DEFAULT '',
  DeviceType TEXT NOT NULL DEFAULT '',
  GroupID INTEGER DEFAULT 0 REFERENCES SensorGroup(ID) ON DELETE RESTRICT ON UPDATE RESTRICT,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  LastIPv4Address TEXT NOT NULL DEFAULT '',
  LastIpv6Address TEXT NOT NULL DEFAULT '',
  MacAddress TEXT NOT NULL DEFAULT '',
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  CONSTRAINT sensor_uid_idx UNIQUE (UID)
);
)sql" + PkgTable("SensorPackageEnabled", "Sensor", "sensor_pe_cfg_idx") +
          ParamTable("SensorLastKnownConfiguration", "Sensor", "last_cfg_idx") +
          ParamTable("SensorConfigurationException", "Sensor", "sensor_cfg_exception_idx") +
          ParamTable("PolicyConfiguration", "Policy", "sensor_group_cfg_idx") + R"sql(
CREATE TABLE Tag (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name VARCHAR(50) NOT NULL UNIQUE COLLATE NOCASE,
  Description VARCHAR(255) NOT NULL DEFAULT '',
  ColorCode VARCHAR(10) NOT NULL,
  )sql" + audit4 +
          R"sql(
);
CREATE TABLE SensorGroupTags (
  ParentID INTEGER NOT NULL REFERENCES SensorGroup(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  TagID INTEGER NOT NULL REFERENCES Tag(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  CONSTRAINT sensor_group_tags_idx UNIQUE (ParentID, TagID) ON CONFLICT REPLACE
);
CREATE UNIQUE INDEX group_tags_name_and_unique_idx ON SensorGroupTags (TagID, ParentID);
CREATE TABLE SensorTags (
  ParentID INTEGER NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  TagID INTEGER NOT NULL REFERENCES Tag(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  CONSTRAINT sensor_tags_idx UNIQUE (ParentID, TagID) ON CONFLICT REPLACE
);
CREATE UNIQUE INDEX sensor_tags_name_and_uniq_idx ON SensorTags (TagID, ParentID);
INSERT INTO SensorGroup (ID, Name, Description, CreatedBy, UpdatedBy)
  VALUES (0, "UNASSIGNED", "Contains all sensors that are not assigned to a group.", "system", "system");
)sql");
  // 2
  sqlstep("ALTER TABLE Sensor ADD COLUMN InvocationID INTEGER DEFAULT 0;");
  // 3
  sqlstep(R"sql(
ALTER TABLE Sensor ADD COLUMN ConfigMetadata TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS GlobalStorage (
  Name VARCHAR(64) PRIMARY KEY NOT NULL,
  Value TEXT DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS global_name ON GlobalStorage (Name);
)sql");
  // 4
  sqlstep(
      "ALTER TABLE Sensor ADD COLUMN BundleID INTEGER DEFAULT NULL REFERENCES BroBundle(ID) ON DELETE RESTRICT ON "
      "UPDATE "
      "RESTRICT;");
  // 5
  sqlstep(PropHistory("SensorPropHistory", "Sensor") + PropHistory("PolicyPropHistory", "Policy"));
  // 6
  sqlstep("ALTER TABLE Sensor ADD COLUMN PkgMetadata TEXT NOT NULL DEFAULT '';");
  // 7
  sqlstep(R"sql(
ALTER TABLE SensorLastKnownConfiguration RENAME TO SensorLastKnownConfig;
ALTER TABLE SensorConfigurationException RENAME TO SensorConfigExceptions;
ALTER TABLE SensorPackageEnabled RENAME TO SensorPkgEnabled;
ALTER TABLE PolicyPackageEnabled RENAME TO PolicyPkgEnabled;
)sql" + PkgTable("SensorLastKnownPkgEnabled", "Sensor", "sensor_pe_cfg_idx"));
  // 8
  sqlstep("ALTER TABLE PolicyConfiguration RENAME TO PolicyConfig;\n" +
          ParamTable("SensorPendingConfig", "Sensor", "sensor_exception_cfg_idx") +
          PkgTable("SensorPendingPkgEnabled", "Sensor", "sensor_pe_cfg_idx"));
  // 9
  sqlstep(R"sql(
UPDATE PolicyPkgEnabled SET Key = 'vantrel:bzar' WHERE Key = 'vantrel:mitre-bzar';
UPDATE SensorPkgEnabled SET Key = 'vantrel:bzar' WHERE Key = 'vantrel:mitre-bzar';
UPDATE SensorPendingPkgEnabled SET Key = 'vantrel:bzar' WHERE Key = 'vantrel:mitre-bzar';
)sql");
  // 10
  sqlstep(R"sql(
CREATE TABLE FileStore (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  Name VARCHAR(255) NOT NULL,
  Desc TEXT NOT NULL
);
)sql" + AddStore("suricata", "Suricata ruleset files") +
          R"sql(
CREATE TABLE File (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  StoreID INTEGER NOT NULL REFERENCES FileStore ON DELETE CASCADE ON UPDATE CASCADE,
  Name VARCHAR(255) NOT NULL,
  Desc TEXT NOT NULL,
  CurrRev INTEGER NOT NULL DEFAULT 0,
  NextRev INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE FileRevision (
  FileID INTEGER NOT NULL REFERENCES File(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  RevNum INTEGER NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  Desc TEXT NOT NULL,
  ContentID INTEGER NOT NULL,
  PRIMARY KEY (FileID, RevNum)
);
CREATE TABLE FileContent (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  SizeBytes INTEGER,
  Hash String,
  Data BLOB
);
)sql");
  // 11
  sqlstep(R"sql(
ALTER TABLE Sensor ADD COLUMN RawSensorMetadata TEXT NOT NULL DEFAULT '';
UPDATE Sensor SET RawSensorMetadata = ConfigMetadata;
CREATE TABLE SensorSuricata (
  ParentID INTEGER PRIMARY KEY NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  PendingFileID INTEGER DEFAULT NULL,
  ExceptionFileID INTEGER DEFAULT NULL,
  LastKnownFileID INTEGER DEFAULT NULL,
  LoadedAt DATETIME DEFAULT NULL,
  DeployedAt DATETIME DEFAULT NULL,
  RulesCount INTEGER DEFAULT 0,
  RulesLoaded INTEGER DEFAULT 0,
  RulesFailed INTEGER DEFAULT 0
);
)sql");
  // 12
  sqlstep(R"sql(
CREATE TABLE SensorSuricata_new (
  ParentID INTEGER PRIMARY KEY NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  PendingFileID INTEGER DEFAULT NULL,
  ExceptionFileID INTEGER DEFAULT NULL,
  LastKnownFileID INTEGER DEFAULT NULL,
  DeployedAt DATETIME DEFAULT NULL,
  RulesCount INTEGER DEFAULT 0,
  RulesLoaded INTEGER DEFAULT 0,
  RulesFailed INTEGER DEFAULT 0,
  LoadedVia INTEGER DEFAULT NULL
);
INSERT INTO SensorSuricata_new (ParentID, PendingFileID, ExceptionFileID, LastKnownFileID, DeployedAt, RulesCount,
                                RulesLoaded, RulesFailed)
  SELECT ParentID, PendingFileID, ExceptionFileID, LastKnownFileID, DeployedAt, RulesCount, RulesLoaded, RulesFailed
  FROM SensorSuricata;
DROP TABLE SensorSuricata;
ALTER TABLE SensorSuricata_new RENAME TO SensorSuricata;
)sql");
  // 13
  sqlstep(R"sql(
ALTER TABLE File ADD COLUMN CreatedBy TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE File ADD COLUMN UpdatedBy TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE FileRevision ADD COLUMN CreatedBy TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE FileRevision ADD COLUMN UpdatedBy TEXT NOT NULL DEFAULT 'unknown';
)sql");
  // 14
  sqlstep("ALTER TABLE Sensor ADD COLUMN HasSuricata INTEGER DEFAULT 0;");
  // 15
  sqlstep(R"sql(
CREATE TABLE SensorFileInfo (
  ParentID INTEGER NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  StoreID INTEGER NOT NULL REFERENCES FileStore(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  PendingFileID INTEGER DEFAULT NULL,
  ExceptionFileID INTEGER DEFAULT NULL,
  LastKnownFileID INTEGER DEFAULT NULL,
  DeployedAt DATETIME DEFAULT NULL,
  RulesCount INTEGER DEFAULT 0,
  RulesLoaded INTEGER DEFAULT 0,
  RulesFailed INTEGER DEFAULT 0,
  LoadedVia INTEGER DEFAULT NULL,
  PRIMARY KEY (ParentID, StoreID)
);
INSERT INTO SensorFileInfo (ParentID, StoreID, PendingFileID, ExceptionFileID, LastKnownFileID, DeployedAt, RulesCount,
                            RulesLoaded, RulesFailed, LoadedVia)
  SELECT ParentID, 1, PendingFileID, ExceptionFileID, LastKnownFileID, DeployedAt, RulesCount, RulesLoaded,
         RulesFailed, LoadedVia FROM SensorSuricata;
DROP TABLE SensorSuricata;
)sql" + AddStore("kafka", "Kafka schema files"));
  // 16
  sqlstep("ALTER TABLE Sensor ADD COLUMN TavrinManagesBundleID INTEGER NOT NULL DEFAULT 0;");
  // 17
  sqlstep(R"sql(
DROP TABLE BroInput;
CREATE TABLE SensorPendingBroInput (
  ParentID INTEGER NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  Name VARCHAR(255) NOT NULL,
  FileID INTEGER NOT NULL REFERENCES File(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  PRIMARY KEY (ParentID, Name)
);
)sql" + AddStore("bro-input", "Input framework files"));
  // 18
  sqlstep(R"sql(
ALTER TABLE Sensor ADD COLUMN LastUpdateSvcSuccessAt DATETIME DEFAULT NULL;
CREATE TABLE Notification (
  UUID VARCHAR(50) PRIMARY KEY NOT NULL,
  Type VARCHAR(15) NOT NULL,
  Severity VARCHAR(5) NOT NULL,
  Message TEXT NOT NULL,
  Properties TEXT DEFAULT '',
  TimeStamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  Dismissed INTEGER NOT NULL
);
CREATE INDEX Notification_Time ON Notification (TimeStamp);
)sql");
  // 19
  sqlstep(R"sql(
CREATE TABLE SensorFileInfo_new (
  ParentID INTEGER NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  StoreID INTEGER NOT NULL REFERENCES FileStore(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  FileID INTEGER NOT NULL REFERENCES File(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  DeployedAt DATETIME DEFAULT NULL,
  RulesCount INTEGER DEFAULT 0,
  RulesLoaded INTEGER DEFAULT 0,
  RulesFailed INTEGER DEFAULT 0,
  LoadedVia INTEGER DEFAULT NULL,
  Properties TEXT,
  PRIMARY KEY (ParentID, StoreID)
);
INSERT INTO SensorFileInfo_new (ParentID, StoreID, FileID, DeployedAt, RulesCount, RulesLoaded, RulesFailed, LoadedVia)
  SELECT ParentID, StoreID, LastKnownFileID, DeployedAt, RulesCount, RulesLoaded, RulesFailed, LoadedVia
  FROM SensorFileInfo WHERE LastKnownFileID IS NOT NULL;
DROP TABLE SensorFileInfo;
ALTER TABLE SensorFileInfo_new RENAME TO SensorFileInfo;
)sql");
  // 20: the Kafka topic template replaces its prefix and suffix.
  {
    // The SQL quotes are part of these strings, as they are pasted into statements where a text
    // literal is expected. Passing them without the quotes would make SQLite look for a column of
    // that name.
    const std::string pre = "'bro.export.kafka.prefix'", suf = "'bro.export.kafka.suffix'",
                      tmpl = "'bro.export.kafka.topic_template'";
    // The statements of this step are collected in one string and run in the order they are added.
    // That order matters: what follows reads prefix and suffix rows that the deletes at the end
    // remove.
    std::string s = "DELETE FROM GlobalStorage WHERE Name = 'policyMetadata';\n";
    // Joins a policy's prefix row p with its suffix row s, so a policy needs both rows to get a
    // template. Prefix 'zeek' and suffix '-prod' on policy 3 give the row (3, topic_template,
    // 'zeek_$LOG-prod'), with the authorship taken from the prefix row. OR REPLACE overwrites a
    // template the policy already has.
    s += util::Sprintf(
        "INSERT OR REPLACE INTO PolicyConfig (ParentID, Key, Value, ValueType, ValueEncoding, CreatedBy, UpdatedBy)\n"
        "  SELECT p.ParentID, %s, %s, 4, 0, p.CreatedBy, p.UpdatedBy FROM PolicyConfig p\n"
        "  JOIN PolicyConfig s ON s.ParentID = p.ParentID AND s.Key = %s WHERE p.Key = %s;\n",
        tmpl, Topic("p.Value", "s.Value"), suf, pre);
    // A sensor exception joined with the value of the sensor's group policy.
    auto with_policy = [&](std::string_view ekey, std::string_view pkey, bool exception_is_prefix) {
      // For a sensor that overrides one half of the name, the other half is looked up from the
      // sensor through its group to the group's policy. These are inner joins: a sensor whose
      // group has no policy, or whose policy lacks the other key, gets no row here and is left for
      // step 21. The result belongs to the sensor, not the policy. exception_is_prefix decides
      // which value Topic takes first; ekey and pkey must be given to match it.
      return util::Sprintf(
          "INSERT OR REPLACE INTO SensorConfigExceptions (ParentID, Key, Value, ValueType, ValueEncoding, CreatedBy, "
          "UpdatedBy)\n"
          "  SELECT e.ParentID, %s, %s, 4, 0, e.CreatedBy, e.UpdatedBy FROM SensorConfigExceptions e\n"
          "  JOIN Sensor sn ON sn.ID = e.ParentID JOIN SensorGroup g ON g.ID = sn.GroupID\n"
          "  JOIN PolicyConfig pc ON pc.ParentID = g.PolicyID AND pc.Key = %s WHERE e.Key = %s;\n",
          tmpl, exception_is_prefix ? Topic("e.Value", "pc.Value") : Topic("pc.Value", "e.Value"), pkey, ekey);
    };
    // The sensor's prefix with the policy's suffix: exception 'lab' and policy suffix '-x' give
    // 'lab_$LOG-x'. The policy rows must still be there, so this has to come before the delete on
    // PolicyConfig.
    s += with_policy(pre, suf, true);
    // The reverse case, the policy's prefix with the sensor's suffix. A sensor with exceptions for
    // both halves matches here as well as in the statement before, and both of those results are
    // provisional.
    s += with_policy(suf, pre, false);
    // Runs after the two mixed cases so that a sensor with both exceptions ends up with its own
    // pair. With exceptions 'a' and '-b' under a policy with 'p' and '-s', the template is first
    // 'a_$LOG-s', then 'p_$LOG-b' and finally 'a_$LOG-b', each replacing the one before through
    // the unique (ParentID, Key). Moved up, it would be overwritten by a mixture.
    s += util::Sprintf(
        "INSERT OR REPLACE INTO SensorConfigExceptions (ParentID, Key, Value, ValueType, ValueEncoding, CreatedBy, "
        "UpdatedBy)\n"
        "  SELECT p.ParentID, %s, %s, 4, 0, p.CreatedBy, p.UpdatedBy FROM SensorConfigExceptions p\n"
        "  JOIN SensorConfigExceptions s ON s.ParentID = p.ParentID AND s.Key = %s WHERE p.Key = %s;\n",
        tmpl, Topic("p.Value", "s.Value"), suf, pre);
    // The policy's halves can go only now, as the sensor statements above were the last to read
    // them.
    s += util::Sprintf("DELETE FROM PolicyConfig WHERE Key IN (%s, %s);\n", pre, suf);
    // Unlike the policy rows, a sensor's halves are deleted only where the sensor now has a
    // template. What remains is a prefix or suffix that found no partner, and step 21 still needs
    // it.
    s += util::Sprintf(
        "DELETE FROM SensorConfigExceptions WHERE Key IN (%s, %s)\n"
        "  AND ParentID IN (SELECT ParentID FROM SensorConfigExceptions WHERE Key = %s);\n",
        pre, suf, tmpl);
    // Pushed before the text of step 21 is built, which keeps the two entries in their numbered
    // order.
    sqlstep(s);
    // 21: the same against the sensor's last-known values.
    auto with_last = [&](std::string_view ekey, std::string_view lkey, bool exception_is_prefix) {
      // Works on the halves that step 20 left behind, for example those of a sensor whose group
      // has no policy. The missing half comes from the sensor's own SensorLastKnownConfig row, so
      // no group or policy takes part in the join. A sensor with no last-known value for the other
      // key gets no template.
      return util::Sprintf(
          "INSERT OR REPLACE INTO SensorConfigExceptions (ParentID, Key, Value, ValueType, ValueEncoding, CreatedBy, "
          "UpdatedBy)\n"
          "  SELECT e.ParentID, %s, %s, 4, 0, e.CreatedBy, e.UpdatedBy FROM SensorConfigExceptions e\n"
          "  JOIN SensorLastKnownConfig l ON l.ParentID = e.ParentID AND l.Key = %s WHERE e.Key = %s;\n",
          tmpl, exception_is_prefix ? Topic("e.Value", "l.Value") : Topic("l.Value", "e.Value"), lkey, ekey);
    };
    // Both directions again, the exception as prefix and then as suffix. SensorLastKnownConfig is
    // only read; its own prefix and suffix rows stay as they are.
    std::string s21 = with_last(pre, suf, true) + with_last(suf, pre, false);
    // Last of the three inserts for the same reason as in step 20: where a sensor has both
    // exceptions, its own pair must replace a mixture with last-known values.
    s21 += util::Sprintf(
        "INSERT OR REPLACE INTO SensorConfigExceptions (ParentID, Key, Value, ValueType, ValueEncoding, CreatedBy, "
        "UpdatedBy)\n"
        "  SELECT p.ParentID, %s, %s, 4, 0, p.CreatedBy, p.UpdatedBy FROM SensorConfigExceptions p\n"
        "  JOIN SensorConfigExceptions s ON s.ParentID = p.ParentID AND s.Key = %s WHERE p.Key = %s;\n",
        tmpl, Topic("p.Value", "s.Value"), suf, pre);
    // No condition on the template this time: a half that found no partner in the last-known
    // values either is dropped with nothing in its place. After this step no sensor exception uses
    // the two old keys.
    s21 += util::Sprintf("DELETE FROM SensorConfigExceptions WHERE Key IN (%s, %s);\n", pre, suf);
    sqlstep(s21);
  }
  // 22
  sqlstep("ALTER TABLE Sensor ADD COLUMN AvailableDynamicContent TEXT NOT NULL DEFAULT '';");
  // 23
  sqlstep("ALTER TABLE Sensor ADD COLUMN UpdateDynamicContentPending INTEGER NOT NULL DEFAULT 0;");
  // 24
  sqlstep("SELECT 1;");
  // 25
  sqlstep("ALTER TABLE Sensor ADD COLUMN DynamicContentLastSequenceNum INTEGER NOT NULL DEFAULT 0;");
  // 26
  sqlstep(AddStore("zpcap", "Zorpa PCAP rule files"));
  // 27
  sqlstep("ALTER TABLE Sensor ADD COLUMN HasZorpaPCAP INTEGER DEFAULT 0;");
  // 28
  sqlstep("ALTER TABLE SensorFileInfo RENAME COLUMN Properties TO Attributes;\n" +
          AddStore("suricata-yaml", "Suricata customer config files") +
          AddStore("suricata-threshold", "Suricata threshold files"));
  // 29
  sqlstep("UPDATE FileStore SET Name = \"zorpapcap\" WHERE Name = \"zpcap\";");
  // 30
  sqlstep("ALTER TABLE Sensor ADD COLUMN ZorpaPCAPSchema TEXT DEFAULT '';");
  // 31
  sqlstep("ALTER TABLE Sensor ADD COLUMN ZorpaPCAPSchemaIncompatible INTEGER DEFAULT 0;");
  // 32
  sqlstep(R"sql(
ALTER TABLE Sensor ADD COLUMN UpdatesViaTavrin INTEGER DEFAULT 0;
ALTER TABLE Sensor ADD COLUMN ImageUpdateStatus INTEGER DEFAULT 0;
ALTER TABLE Sensor ADD COLUMN ImageUpdateVersion STRING DEFAULT '';
ALTER TABLE Sensor ADD COLUMN ImageUpdateTrigger INTEGER DEFAULT 0;
)sql");
  // 33
  sqlstep(R"sql(
ALTER TABLE Sensor ADD COLUMN UpdatesAuto INTEGER DEFAULT 0;
ALTER TABLE Sensor ADD COLUMN LastKnownOSName TEXT NOT NULL DEFAULT '';
)sql");
  // 34
  sqlstep(AddStore("suricata-reference", "Suricata reference files") +
          AddStore("suricata-classification", "Suricata classification files"));
  // 35
  sqlstep(R"sql(
ALTER TABLE Sensor RENAME COLUMN PkgMetadata TO CollectionsMeta;
UPDATE GlobalStorage SET Name = 'policyCollectionsMeta' WHERE Name = 'policyPkgMeta';
)sql");
  // 36
  sqlstep("ALTER TABLE Sensor ADD COLUMN PackagesMeta TEXT NOT NULL DEFAULT '';");
  // 37
  sqlstep(R"sql(
UPDATE PolicyConfig SET Value = 'false' WHERE Key = 'bro.export.kafka.enable' AND ParentID IN
  (SELECT ParentID FROM PolicyConfig WHERE Key = 'bro.export.kafka.defender.enable' AND Value = 'true');
)sql");
  // 38
  sqlstep(R"sql(
ALTER TABLE Sensor ADD COLUMN TetheringToken TEXT DEFAULT '';
ALTER TABLE Sensor ADD COLUMN TetheredAPIVersion TEXT NOT NULL DEFAULT '1';
)sql");
  // 39
  sqlstep(R"sql(
)sql" + PolicySuricataConfigFiles("IF NOT EXISTS PolicySuricataConfigFiles", false, false) +
          R"sql(
CREATE TABLE IF NOT EXISTS PolicySuricataSources (
  ParentID INTEGER NOT NULL REFERENCES Policy(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  FileID INTEGER,
  Enabled INTEGER NOT NULL DEFAULT 0,
  Name VARCHAR(255) NOT NULL,
  EntityType VARCHAR(255) NOT NULL,
  Notes TEXT,
  URL TEXT NOT NULL,
  )sql" + audit4 +
          R"sql(
);
)sql");
  // 40
  sqlstep(AddStore("suricata-configuration-files", "Suricata configuration (enable, disable, modify) files"));
  // 41
  sqlstep(R"sql(
)sql" + PolicySuricataConfigFiles("PolicySuricataConfigFiles_new", true, false) +
          R"sql(
INSERT INTO PolicySuricataConfigFiles_new SELECT * FROM PolicySuricataConfigFiles;
DROP TABLE PolicySuricataConfigFiles;
ALTER TABLE PolicySuricataConfigFiles_new RENAME TO PolicySuricataConfigFiles;
)sql");
  // 42
  sqlstep(R"sql(
CREATE TABLE SuricataModifiers (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  PolicyID INTEGER NOT NULL REFERENCES Policy(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  Action TEXT NOT NULL,
  SID TEXT,
  Field TEXT NOT NULL,
  Value TEXT NOT NULL,
  Comment TEXT,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown'
);
)sql" + SuricataRulesTable("PolicyID", "Policy"));
  // 43
  sqlstep("ALTER TABLE SuricataModifiers RENAME COLUMN Field TO Key;");
  // 44
  sqlstep("ALTER TABLE Policy ADD COLUMN HasSuricataRulesMgmt INTEGER NOT NULL DEFAULT 0;");
  // 45
  sqlstep(R"sql(
ALTER TABLE SuricataModifiers ADD COLUMN MatchKey TEXT NOT NULL DEFAULT 'sid';
ALTER TABLE SuricataModifiers RENAME COLUMN SID TO MatchValue;
ALTER TABLE SuricataModifiers RENAME COLUMN Key TO ChangeKey;
ALTER TABLE SuricataModifiers RENAME COLUMN Value TO ChangeValue;
)sql");
  // 46
  sqlstep("UPDATE Sensor SET ConfigMetadata = '' WHERE TetheredAPIVersion = '2';");
  // 47
  sqlstep(R"sql(
ALTER TABLE SensorPendingConfig RENAME TO SensorDesiredConfig;
ALTER TABLE SensorPendingPkgEnabled RENAME TO SensorDesiredPkgEnabled;
ALTER TABLE Sensor DROP COLUMN LastUpdateSvcSuccessAt;
ALTER TABLE Sensor DROP COLUMN AvailableDynamicContent;
ALTER TABLE Sensor DROP COLUMN UpdateDynamicContentPending;
ALTER TABLE Sensor DROP COLUMN DynamicContentLastSequenceNum;
)sql");
  // 48: file content leaves the database for the content directory.
  step([config](DBAccess& tx) { return MigrateFileContent(tx, config); });
  // 49
  sqlstep("SELECT 1;");
  // 50
  sqlstep(R"sql(
ALTER TABLE File ADD COLUMN ContentID INTEGER REFERENCES FileContent ON DELETE CASCADE ON UPDATE CASCADE;
UPDATE File SET ContentID = (SELECT r.ContentID FROM FileRevision r WHERE r.FileID = File.ID AND r.RevNum = File.CurrRev);
ALTER TABLE File DROP COLUMN CurrRev;
ALTER TABLE File DROP COLUMN NextRev;
DROP TABLE FileRevision;
)sql");
  // 51
  sqlstep(AddStore("intel", "Zeek intel files"));
  // 52: stored Suricata enable, disable and modify files in the modifier language.
  step([config](DBAccess& tx) { return AugmentSuricataModifierFiles(tx, config); });
  // 53
  {
    // One insert for each of the eleven names, in the array's order, described as for instance
    // "Legacy conn-allowlist files". The array is thereby part of this step's effect: changing it
    // would give new databases other stores than older ones received.
    std::string s;
    for (auto name : kLegacyAllowListStores) s += AddStore(name, util::Sprintf("Legacy %s files", name));
    // Deleting the store also deletes its files, because File.StoreID cascades from FileStore, and
    // likewise the SensorFileInfo rows of that store. SensorPendingBroInput, which refers to
    // files, is dropped first.
    s += "DROP TABLE SensorPendingBroInput;\n"
         "DELETE FROM FileStore WHERE Name = \"bro-input\";\n";
    sqlstep(s);
  }
  // 54: content hashes as lower-case hexadecimal text.
  step(MigrateFileHash);
  // 55: Suricata rule counts move into the deployed file's attributes.
  step(MigrateSuricataRuleCounts);
  // 56
  sqlstep(R"sql(
ALTER TABLE SensorPropHistory RENAME COLUMN PropName TO Key;
ALTER TABLE PolicyPropHistory RENAME COLUMN PropName TO Key;
)sql");
  // 57
  sqlstep(R"sql(
)sql" + PolicySuricataConfigFiles("PolicySuricataConfigFiles_new", true, true) +
          R"sql(
INSERT INTO PolicySuricataConfigFiles_new (ParentID, FileID, Name, Enabled, URL, Status, CreatedAt, UpdatedAt,
                                           CreatedBy, UpdatedBy)
  SELECT ParentID, FileID, Name, Enabled, URL, Status, CreatedAt, UpdatedAt, CreatedBy, UpdatedBy
  FROM PolicySuricataConfigFiles;
DROP TABLE PolicySuricataConfigFiles;
ALTER TABLE PolicySuricataConfigFiles_new RENAME TO PolicySuricataConfigFiles;
CREATE TABLE PolicySuricataSources_new (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  ParentID INTEGER NOT NULL REFERENCES Policy(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  FileID INTEGER,
  Enabled INTEGER NOT NULL DEFAULT 0,
  Name VARCHAR(255) NOT NULL,
  EntityType VARCHAR(255) NOT NULL,
  Notes TEXT,
  URL TEXT NOT NULL,
  )sql" + audit4 +
          R"sql(,
  UNIQUE (ParentID, Name, URL) ON CONFLICT REPLACE
);
INSERT INTO PolicySuricataSources_new (ParentID, FileID, Enabled, Name, EntityType, Notes, URL, CreatedAt, UpdatedAt,
                                       CreatedBy, UpdatedBy)
  SELECT ParentID, FileID, Enabled, Name, EntityType, Notes, URL, CreatedAt, UpdatedAt, CreatedBy, UpdatedBy
  FROM PolicySuricataSources;
DROP TABLE PolicySuricataSources;
ALTER TABLE PolicySuricataSources_new RENAME TO PolicySuricataSources;
)sql" + SuricataErrorTables("PolicyID", "Policy", "PolicySuricataSources", "PolicySuricataConfigFiles"));
  // 58: file-ID parameters held as strings.
  step(MigrateFileIDs);
  // 59
  sqlstep("ALTER TABLE PolicySuricataSources ADD COLUMN Headers TEXT NOT NULL DEFAULT '{}';");
  // 60
  sqlstep(R"sql(
ALTER TABLE Sensor DROP COLUMN CollectionsMeta;
DELETE FROM GlobalStorage WHERE Name = 'policyCollectionsMeta';
)sql");
  // 61: file-valued parameter types copied into each sensor's stored metadata.
  step(MigrateVirtualPropMeta);
  // 62: the store "input" takes over the legacy allow-list stores; a
  // deployed file is keyed by its name as well.
  step(MigrateInputFiles);
  // 63
  sqlstep(R"sql(
)sql" + PolicySuricataConfigFiles("PolicySuricataConfigFiles_Backup", true, true) +
          R"sql(
INSERT INTO PolicySuricataConfigFiles_Backup SELECT * FROM PolicySuricataConfigFiles;
CREATE TEMP TABLE SuricataModifierErrors_Saved AS SELECT * FROM SuricataModifierErrors;
DROP TABLE PolicySuricataConfigFiles;
ALTER TABLE PolicySuricataConfigFiles_Backup RENAME TO PolicySuricataConfigFiles;
INSERT OR IGNORE INTO SuricataModifierErrors SELECT * FROM temp.SuricataModifierErrors_Saved;
DROP TABLE temp.SuricataModifierErrors_Saved;
CREATE TEMP TABLE SensorFileInfo_Saved AS SELECT * FROM SensorFileInfo;
CREATE TABLE File_Backup (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  StoreID INTEGER NOT NULL REFERENCES FileStore ON UPDATE CASCADE ON DELETE CASCADE,
  Name VARCHAR(255) NOT NULL,
  Desc TEXT NOT NULL,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  ContentID INTEGER REFERENCES FileContent ON UPDATE CASCADE ON DELETE CASCADE
);
INSERT INTO File_Backup SELECT * FROM File;
DROP TABLE File;
ALTER TABLE File_Backup RENAME TO File;
INSERT OR IGNORE INTO SensorFileInfo SELECT * FROM temp.SensorFileInfo_Saved;
DROP TABLE temp.SensorFileInfo_Saved;
)sql");
  // 64: Suricata settings of policies become Suricata policies of their own.
  step([](DBAccess& tx) -> util::Status {
    // The first of two texts, split because MovePolicySuricataSettings has to run between them.
    // SuricataPolicies is created ahead of the new Policy column that refers to it. That column
    // defaults to NULL, as SQLite demands of an added column with a REFERENCES clause while
    // foreign keys are on; NULL marks a policy without a Suricata policy.
    std::string s =
        R"sql(
CREATE TABLE SuricataPolicies (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  Name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  Settings TEXT NOT NULL DEFAULT '{}',
  ClassificationFileID INTEGER REFERENCES File(ID) ON DELETE SET NULL ON UPDATE CASCADE,
  ConfigFileID INTEGER REFERENCES File(ID) ON DELETE SET NULL ON UPDATE CASCADE,
  ReferenceFileID INTEGER REFERENCES File(ID) ON DELETE SET NULL ON UPDATE CASCADE,
  RulesFileID INTEGER REFERENCES File(ID) ON DELETE SET NULL ON UPDATE CASCADE,
  ThresholdFileID INTEGER REFERENCES File(ID) ON DELETE SET NULL ON UPDATE CASCADE,
  RulesAutomation INTEGER NOT NULL DEFAULT 0,
  UseModifierFiles INTEGER NOT NULL DEFAULT 0,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown'
);
)sql" + TriggerA("SuricataPolicies") +
        R"sql(
ALTER TABLE Policy ADD COLUMN SuricataPolicyID INTEGER DEFAULT NULL REFERENCES SuricataPolicies(ID) ON DELETE SET NULL ON UPDATE CASCADE;
)sql";
    // A failure here returns before any setting has been moved, and the message names the schema
    // creation as the cause, to tell it from the later parts of the step.
    if (auto st = sql::ExecStatementsFromString(tx, s); !st)
      return util::Fail(util::Errorf("Failed to create the suricata schema => %w", st.error()));
    // Must come after the column exists and before the second text: the copies there find their
    // target through Policy.SuricataPolicyID, and a row whose policy still has NULL in it matches
    // no join and is not copied.
    if (auto st = MovePolicySuricataSettings(tx); !st) return st;
    // Rows of policies that received no Suricata policy have nowhere to go
    // and are dropped, rather than failing this step on every start.
    s = R"sql(
ALTER TABLE Policy DROP COLUMN HasSuricataRulesMgmt;
DROP TABLE SuricataPolicyErrors;
DROP TABLE SuricataSourceErrors;
DROP TABLE SuricataModifierErrors;
CREATE TABLE SuricataSources (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  SuricataPolicyID INTEGER NOT NULL REFERENCES SuricataPolicies(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  FileID INTEGER,
  Enabled INTEGER NOT NULL DEFAULT 0,
  Name VARCHAR(255) NOT NULL,
  EntityType VARCHAR(255) NOT NULL,
  Notes TEXT,
  URL TEXT NOT NULL,
  Headers TEXT NOT NULL DEFAULT '{}',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  CONSTRAINT url_unique_for_name_and_suricata_policy_idx UNIQUE (SuricataPolicyID, Name, URL) ON CONFLICT REPLACE
);
INSERT INTO SuricataSources (SuricataPolicyID, FileID, Enabled, Name, EntityType, Notes, URL, Headers, UpdatedBy,
                             UpdatedAt, CreatedAt)
  SELECT p.SuricataPolicyID, o.FileID, o.Enabled, o.Name, o.EntityType, o.Notes, o.URL, o.Headers, o.UpdatedBy,
         o.UpdatedAt, o.UpdatedAt
  FROM PolicySuricataSources o JOIN Policy p ON p.ID = o.ParentID JOIN SuricataPolicies sp ON sp.ID = p.SuricataPolicyID;
DROP TABLE PolicySuricataSources;
)sql" + TriggerA("SuricataSources") +
        R"sql(
CREATE TABLE SuricataModifierFiles (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  SuricataPolicyID INTEGER NOT NULL REFERENCES SuricataPolicies(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  FileID INTEGER,
  Enabled INTEGER NOT NULL DEFAULT 0,
  Name VARCHAR(255) NOT NULL,
  URL TEXT NOT NULL,
  Status VARCHAR(255) NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  CONSTRAINT SuricataModifierFiles_SuricataPolicyID_Name_URL_idx UNIQUE (SuricataPolicyID, Name, URL) ON CONFLICT REPLACE
);
INSERT INTO SuricataModifierFiles (SuricataPolicyID, FileID, Enabled, Name, URL, Status, UpdatedBy, UpdatedAt, CreatedAt)
  SELECT p.SuricataPolicyID, o.FileID, o.Enabled, o.Name, o.URL, o.Status, o.UpdatedBy, o.UpdatedAt, o.CreatedAt
  FROM PolicySuricataConfigFiles o JOIN Policy p ON p.ID = o.ParentID JOIN SuricataPolicies sp ON sp.ID = p.SuricataPolicyID;
DROP TABLE PolicySuricataConfigFiles;
)sql" + TriggerA("SuricataModifierFiles") +
        SuricataErrorTables("SuricataPolicyID", "SuricataPolicies", "SuricataSources", "SuricataModifierFiles") +
        R"sql(
CREATE TEMP TABLE SuricataModifiers_old AS SELECT * FROM SuricataModifiers;
DROP TABLE SuricataModifiers;
CREATE TABLE SuricataModifiers (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  SuricataPolicyID INTEGER NOT NULL REFERENCES SuricataPolicies(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  Action TEXT NOT NULL,
  MatchKey TEXT NOT NULL,
  MatchValue TEXT,
  ChangeKey TEXT NOT NULL,
  ChangeValue TEXT NOT NULL,
  Comment TEXT,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown'
);
INSERT INTO SuricataModifiers (SuricataPolicyID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue, Comment,
                               CreatedAt, CreatedBy, UpdatedAt, UpdatedBy)
  SELECT p.SuricataPolicyID, o.Action, o.MatchKey, o.MatchValue, o.ChangeKey, o.ChangeValue, o.Comment, o.CreatedAt,
         o.CreatedBy, o.UpdatedAt, o.UpdatedBy
  FROM temp.SuricataModifiers_old o JOIN Policy p ON p.ID = o.PolicyID WHERE p.SuricataPolicyID IS NOT NULL;
DROP TABLE temp.SuricataModifiers_old;
)sql" + TriggerA("SuricataModifiers") +
        R"sql(
CREATE TEMP TABLE SuricataRules_old AS SELECT * FROM SuricataRules;
DROP TABLE SuricataRules;
)sql" + SuricataRulesTable("SuricataPolicyID", "SuricataPolicies") +
        R"sql(
INSERT INTO SuricataRules (SuricataPolicyID, Action, Protocol, SrcAddress, SrcPort, Direction, DestAddress, DestPort,
                           Options, Classtype, Disabled, Filename, Message, RawRule, Revision, SID, UpdatedAt)
  SELECT p.SuricataPolicyID, o.Action, o.Protocol, o.SrcAddress, o.SrcPort, o.Direction, o.DestAddress, o.DestPort,
         o.Options, o.Classtype, o.Disabled, o.Filename, o.Message, o.RawRule, o.Revision, o.SID, o.UpdatedAt
  FROM temp.SuricataRules_old o JOIN Policy p ON p.ID = o.PolicyID WHERE p.SuricataPolicyID IS NOT NULL;
DROP TABLE temp.SuricataRules_old;
)sql" + TriggerA("SuricataRules");
    // Runs the second text. Its inserts do not name ID, so sources, modifier files, modifiers and
    // rules are numbered afresh under their Suricata policy, and the three error tables start
    // empty. The error tables are dropped ahead of the source and modifier tables they refer to.
    // SuricataModifiers and SuricataRules keep their names, so their rows wait in temp tables
    // while the old table makes way for the new one.
    if (auto st = sql::ExecStatementsFromString(tx, s); !st) return st;
    // Comes last, when the tables have their final shape; its status becomes the result of the
    // whole step, so a failure here fails step 64 as well.
    return FillSuricataDefaults(tx);
  });
  // 65
  step(SQLStep(R"sql(
CREATE TABLE SuricataTenants (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  VLAN TEXT NOT NULL,
  Name TEXT NOT NULL,
  Description TEXT,
  PolicyID INTEGER NOT NULL REFERENCES Policy(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  SuricataPolicyID INTEGER NOT NULL REFERENCES SuricataPolicies(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  )sql" + audit4 +
               R"sql(,
  CONSTRAINT unique_vlan_policy_suricata_policy_idx UNIQUE (SuricataPolicyID, PolicyID, VLAN) ON CONFLICT REPLACE
);
)sql" + TriggerA("SuricataTenants")));
  // 66
  sqlstep("ALTER TABLE Policy ADD COLUMN EnableSuricataVLAN INTEGER DEFAULT 0;");
  // 67
  sqlstep("ALTER TABLE SuricataPolicies ADD COLUMN HomeNet TEXT NOT NULL DEFAULT '';");
  // 68
  sqlstep("ALTER TABLE SuricataPolicies ADD COLUMN Description TEXT DEFAULT '';");
  // 69: empty configuration metadata of sensors filled in.
  step([crypter](DBAccess& tx) { return MigrateEmptyConfigMetadata(tx, crypter.get()); });
  // 70: empty package metadata of sensors filled in.
  step([crypter](DBAccess& tx) { return MigrateEmptyPackagesMetadata(tx, crypter.get()); });
  // 71: Suricata policy settings cleaned.
  step(CleanSuricataSettings);
  // 72
  sqlstep(AddStore("gcs-key", "ZorpaPCAP GCS Key files"));
  // 73
  step(SQLStep(R"sql(
CREATE TABLE APIConnectors (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL UNIQUE,
  Description TEXT DEFAULT '',
  Type TEXT NOT NULL,
  Config TEXT DEFAULT '{}',
  CreatedBy TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql" + TriggerA("APIConnectors")));
  // 74
  step(SQLStep(R"sql(
CREATE TABLE IntelPolicy (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL UNIQUE,
  Description TEXT DEFAULT '',
  FileID INTEGER NOT NULL,
  CreatedBy TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql" + TriggerA("IntelPolicy") +
               R"sql(
CREATE TABLE Intel (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  IntelPolicyID INTEGER REFERENCES IntelPolicy(ID),
  Name TEXT NOT NULL UNIQUE,
  URL TEXT NOT NULL DEFAULT '',
  Enabled INTEGER NOT NULL DEFAULT 0,
  FileID INTEGER NOT NULL,
  CreatedBy TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql" + TriggerA("Intel") +
               "ALTER TABLE Policy ADD COLUMN IntelPolicyID INTEGER DEFAULT NULL REFERENCES IntelPolicy(ID) ON DELETE "
               "SET NULL ON UPDATE CASCADE;\n"));
  // 75
  step(SQLStep(IntelTables(false)));
  // 76
  step(SQLStep(IntelTables(true)));
  // 77
  sqlstep(
      "UPDATE PolicyConfig SET Value = '20971520' WHERE Key = 'bro.export.elasticsearch.bulk_size_limit' AND Value = "
      "'1000';");
  // 78: stored exporter parameter values corrected.
  step([crypter](DBAccess& tx) { return FixupPolicyConfigValues(tx, crypter.get()); });
  // 79
  sqlstep("UPDATE PolicyConfig SET ValueType = 6 WHERE Key = 'bro.export.cids.enable' AND ValueType = 4;");
  // 80
  sqlstep("UPDATE SensorDesiredConfig SET ValueType = 6 WHERE Key = 'bro.export.cids.enable' AND ValueType = 4;");
  // 81
  step(SQLStep(R"sql(
CREATE TABLE IntelPolicyErrors (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  IntelPolicyID INTEGER REFERENCES IntelPolicy(ID) ON DELETE CASCADE,
  Error TEXT NOT NULL
);
CREATE TABLE IntelErrors (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  IntelID INTEGER REFERENCES Intel(ID) ON DELETE CASCADE,
  Error TEXT NOT NULL
);
)sql"));
  // 82
  sqlstep("CREATE INDEX enabled_intels ON Intel (Enabled);");
  // 83
  sqlstep("ALTER TABLE SuricataPolicies ADD COLUMN Config TEXT NOT NULL DEFAULT '{}';");
  // 84
  sqlstep("ALTER TABLE Sensor ADD COLUMN ExporterMeta TEXT NOT NULL DEFAULT '';");
  // 85
  step(SQLStep(RebuildIntel("")));
  // 86
  step(SQLStep(R"sql(
CREATE TABLE ExporterFilter (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  Description TEXT COLLATE NOCASE,
  Value TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown'
);
)sql" + TriggerA("ExporterFilter")));
  // 87
  sqlstep(AddStore("ca-bundles", "CA Bundle files"));
  // 88
  sqlstep("CREATE INDEX sensor_tetheringtoken ON Sensor (TetheringToken);");
  // 89
  sqlstep(FilterMap("PolicyExporterFilter", "Policy", "policy_exp_filter_idx") +
          FilterMap("SensorExporterFilterExceptions", "Sensor", "sensor_exp_filter_idx") +
          FilterMap("SensorDesiredExporterFilter", "Sensor", "sensor_desired_exp_filter_idx"));
  // 90
  sqlstep(R"sql(
ALTER TABLE GlobalStorage ADD COLUMN UpdatedAt DATETIME;
UPDATE GlobalStorage SET UpdatedAt = CURRENT_TIMESTAMP;
)sql");
  // 91
  step(SQLStep(RebuildIntel(",\n  UNIQUE (IntelPolicyID, Name)")));
  // 92
  step(SQLStep(R"sql(
CREATE TABLE YaraSource (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL,
  Description TEXT DEFAULT '',
  Enabled INTEGER NOT NULL DEFAULT 0,
  Namespace TEXT DEFAULT '',
  Interval INTEGER DEFAULT NULL,
  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE SET NULL,
  CreatedBy TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql" + TriggerA("YaraSource") +
               R"sql(
CREATE TABLE YaraSourceErrors (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  YaraSourceID INTEGER REFERENCES YaraSource(ID) ON DELETE CASCADE,
  Error TEXT NOT NULL
);
CREATE TABLE YaraRuleset (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL,
  Description TEXT DEFAULT '',
  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE SET NULL,
  CreatedBy TEXT NOT NULL DEFAULT '',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql" + TriggerA("YaraRuleset") +
               R"sql(
CREATE TABLE YaraRulesetErrors (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  YaraRulesetID INTEGER REFERENCES YaraRuleset(ID) ON DELETE CASCADE,
  Error TEXT NOT NULL
);
CREATE TABLE YaraRuleset_YaraSource (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  YaraRulesetID INTEGER REFERENCES YaraRuleset(ID) ON DELETE CASCADE,
  YaraSourceID INTEGER REFERENCES YaraSource(ID) ON DELETE CASCADE,
  CONSTRAINT unique_yr_ys_idx UNIQUE (YaraRulesetID, YaraSourceID)
);
)sql" + AddStore("yara", "Yara ruleset files") +
               "ALTER TABLE Policy ADD COLUMN YaraRulesetID INTEGER DEFAULT NULL REFERENCES YaraRuleset(ID) ON DELETE "
               "SET NULL ON UPDATE CASCADE;\n"));
  // 93: sensor metadata moves out of the sensor rows into stored files.
  step([config](DBAccess& tx) -> util::Status {
    // The store and the four file-ID columns must exist before the metadata can be moved. The
    // columns are NOT NULL with default 0, and since AUTOINCREMENT numbers files from 1, 0 stands
    // for no file. They have no foreign key, which a default of 0 would not satisfy.
    if (auto st = sql::ExecStatementsFromString(tx, AddStore("sensor-metadata", "Sensor metadata") + R"sql(
ALTER TABLE Sensor ADD COLUMN ConfigMetaFileID INTEGER NOT NULL DEFAULT 0;
ALTER TABLE Sensor ADD COLUMN RawConfigMetaFileID INTEGER NOT NULL DEFAULT 0;
ALTER TABLE Sensor ADD COLUMN PkgMetaFileID INTEGER NOT NULL DEFAULT 0;
ALTER TABLE Sensor ADD COLUMN ExporterMetaFileID INTEGER NOT NULL DEFAULT 0;
)sql");
        !st)
      return st;
    // The old text columns are still present at this point, and an error returns before they are
    // dropped, so the metadata is not removed unless the move has reported success.
    if (auto st = MoveSensorMetadataToFiles(tx, config); !st) return st;
    // Drops the four text columns whose content now has a file-ID column: ConfigMetadata,
    // RawSensorMetadata, PackagesMeta and ExporterMeta. Statements in later steps must not name
    // them any more.
    return sql::ExecStatementsFromString(tx, R"sql(
ALTER TABLE Sensor DROP COLUMN ConfigMetadata;
ALTER TABLE Sensor DROP COLUMN RawSensorMetadata;
ALTER TABLE Sensor DROP COLUMN PackagesMeta;
ALTER TABLE Sensor DROP COLUMN ExporterMeta;
)sql");
  });
  // 94
  sqlstep("ALTER TABLE Sensor ADD COLUMN TenantID TEXT DEFAULT '';");
  // 95
  sqlstep(R"sql(
CREATE TABLE OfflineImage (
  Name TEXT PRIMARY KEY NOT NULL UNIQUE,
  OSName TEXT DEFAULT '',
  OSVersion TEXT DEFAULT '',
  CreationDate TEXT DEFAULT '',
  ReleaseNotes TEXT DEFAULT '',
  SupportedVersions TEXT DEFAULT '',
  Enabled INTEGER DEFAULT 0
);
)sql");
  // 96
  sqlstep(R"sql(
ALTER TABLE SensorGroup ADD COLUMN TenantID TEXT DEFAULT '';
UPDATE SensorGroup SET TenantID = 'ALL' WHERE ID = 0;
)sql");
  // 97
  sqlstep("ALTER TABLE Tag ADD COLUMN TenantID TEXT DEFAULT '';");
  // 98
  sqlstep("ALTER TABLE Sensor ADD COLUMN HasYara INTEGER DEFAULT 0;");
  // 99
  sqlstep(R"sql(
CREATE TABLE ResourceTenant (
  ResourceType TEXT,
  ResourceID TEXT,
  TenantID TEXT,
  PRIMARY KEY (ResourceType, ResourceID),
  UNIQUE (TenantID, ResourceType, ResourceID)
);
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'policy', CAST(ID AS TEXT), '' FROM Policy;
)sql");
  // 100
  sqlstep(
      "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'suricata_policy', CAST(ID AS TEXT), '' "
      "FROM SuricataPolicies;");
  // 101
  sqlstep(AddStore("exporter-icon", "Exporter icons"));
  // 102
  sqlstep(R"sql(
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'intel_policy', CAST(ID AS TEXT), '' FROM IntelPolicy;
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'intel', CAST(ID AS TEXT), '' FROM Intel;
)sql");
  // 103
  sqlstep("ALTER TABLE OfflineImage ADD COLUMN SHAHash TEXT DEFAULT '';");
  // 104: "suricata.enable" leaves the Suricata policy settings.
  step(CleanSuricataEnableFromSettings);
  // 105
  sqlstep(R"sql(
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'yara_ruleset', CAST(ID AS TEXT), '' FROM YaraRuleset;
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'yara', CAST(ID AS TEXT), '' FROM YaraSource;
)sql");
  // 106
  sqlstep(R"sql(
CREATE TABLE SensorConfigExceptions_new (
  ParentID INTEGER NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  Key VARCHAR(255) NOT NULL,
  Value TEXT NOT NULL,
  ValueType INTEGER NOT NULL,
  ValueEncoding INTEGER NOT NULL DEFAULT 0,
  Acknowledged INTEGER DEFAULT 0,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  AcknowledgedAt DATETIME DEFAULT NULL,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  AcknowledgedBy TEXT DEFAULT '',
  CONSTRAINT sensor_cfg_exception_idx UNIQUE (ParentID, Key) ON CONFLICT REPLACE
);
INSERT INTO SensorConfigExceptions_new (ParentID, Key, Value, ValueType, ValueEncoding, CreatedAt, UpdatedAt,
                                        CreatedBy, UpdatedBy)
  SELECT ParentID, Key, Value, ValueType, ValueEncoding, UpdatedAt, UpdatedAt, CreatedBy, UpdatedBy
  FROM SensorConfigExceptions;
DROP TABLE SensorConfigExceptions;
ALTER TABLE SensorConfigExceptions_new RENAME TO SensorConfigExceptions;
ALTER TABLE SensorPkgEnabled ADD COLUMN Acknowledged INTEGER DEFAULT 0;
ALTER TABLE SensorPkgEnabled ADD COLUMN AcknowledgedAt DATETIME DEFAULT NULL;
ALTER TABLE SensorPkgEnabled ADD COLUMN AcknowledgedBy TEXT DEFAULT '';
)sql");
  // 107
  sqlstep(R"sql(
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID)
  SELECT 'file', CAST(f.ID AS TEXT), CASE WHEN s.Name IN ('sensor-metadata', 'exporter-icon') THEN 'ALL' ELSE '' END
  FROM File f JOIN FileStore s ON s.ID = f.StoreID;
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID)
  SELECT 'sensor', CAST(ID AS TEXT), coalesce(TenantID, '') FROM Sensor;
ALTER TABLE Sensor DROP COLUMN TenantID;
)sql");
  // 108
  sqlstep(
      "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'bundle', CAST(ID AS TEXT), '' FROM "
      "BroBundle;");
  // 109
  sqlstep(R"sql(
ALTER TABLE PolicyPkgEnabled RENAME TO PolicyPkgs;
ALTER TABLE SensorDesiredPkgEnabled RENAME TO SensorDesiredPkgs;
ALTER TABLE SensorLastKnownPkgEnabled RENAME TO SensorLastKnownPkgs;
ALTER TABLE SensorPkgEnabled RENAME TO SensorPkgExceptions;
)sql");
  // 110
  sqlstep(
      "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'api_connector', CAST(ID AS TEXT), '' "
      "FROM APIConnectors;");
  // 111
  sqlstep(R"sql(
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'tag', CAST(ID AS TEXT), coalesce(TenantID, '') FROM Tag;
ALTER TABLE Tag DROP COLUMN TenantID;
)sql");
  // 112
  sqlstep(R"sql(
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID)
  SELECT 'sensor_group', CAST(ID AS TEXT), coalesce(TenantID, '') FROM SensorGroup;
ALTER TABLE SensorGroup DROP COLUMN TenantID;
)sql");
  // 113
  step(SQLStep(std::string(kYaraRulesetRebuild)));
  // 114
  step(SQLStep(R"sql(
CREATE TABLE FileSource (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Alias TEXT NOT NULL UNIQUE CHECK (Alias <> ''),
  Name TEXT NOT NULL CHECK (Name <> ''),
  Description TEXT DEFAULT '',
  Enabled INTEGER NOT NULL DEFAULT 0,
  Type TEXT NOT NULL CHECK (Type <> ''),
  ConnectionID INTEGER DEFAULT NULL REFERENCES APIConnectors(ID) ON DELETE SET NULL,
  Interval INTEGER DEFAULT NULL,
  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE SET NULL,
  CreatedBy TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql" + TriggerA("FileSource") +
               R"sql(
CREATE TABLE FileSourceErrors (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  FileSourceID INTEGER REFERENCES FileSource(ID) ON DELETE CASCADE,
  Error TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE FileCollection (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name TEXT NOT NULL UNIQUE CHECK (Name <> ''),
  Description TEXT DEFAULT '',
  Type TEXT NOT NULL CHECK (Type <> ''),
  CreatedBy TEXT NOT NULL DEFAULT '',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql" + TriggerA("FileCollection") +
               R"sql(
CREATE TABLE FileCollection_FileSource (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  FileCollectionID INTEGER REFERENCES FileCollection(ID) ON DELETE CASCADE,
  FileSourceID INTEGER REFERENCES FileSource(ID) ON DELETE CASCADE,
  CONSTRAINT unique_fc_fs_idx UNIQUE (FileCollectionID, FileSourceID)
);
CREATE TABLE FileSourceAssociations (
  PrimarySourceID INTEGER REFERENCES FileSource(ID) ON DELETE CASCADE,
  LinkedSourceID INTEGER REFERENCES FileSource(ID) ON DELETE CASCADE,
  PRIMARY KEY (PrimarySourceID, LinkedSourceID)
);
ALTER TABLE Policy ADD COLUMN InputCollectionID INTEGER DEFAULT NULL REFERENCES FileCollection(ID) ON DELETE SET NULL ON UPDATE CASCADE;
)sql"));
  // 115
  sqlstep(R"sql(
CREATE TABLE Secret (
  Key TEXT PRIMARY KEY NOT NULL,
  Value TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql");
  // 116
  sqlstep(
      "ALTER TABLE Policy ADD COLUMN CABundleCollectionID INTEGER DEFAULT NULL REFERENCES FileCollection(ID) ON DELETE "
      "SET NULL ON UPDATE CASCADE;");
  // 117
  sqlstep("ALTER TABLE Sensor ADD COLUMN PlatformType TEXT NOT NULL DEFAULT '';");
  // 118: the packages of each bundle, read from its bundle file.
  step([config](DBAccess& tx) -> util::Status {
    // The column comes first, with an empty string for existing bundles, because
    // MigrateBundlePackages needs it in place to record what it reads. If it cannot be added, the
    // bundle files are not opened.
    if (auto st =
            sql::ExecStatementsFromString(tx, "ALTER TABLE BroBundle ADD COLUMN Packages TEXT NOT NULL DEFAULT '';");
        !st)
      return st;
    // Needs config, captured by value, besides the database, as the package lists come from stored
    // files and not from a table. Its status is the step's result.
    return MigrateBundlePackages(tx, config);
  });
  // 119
  sqlstep(R"sql(
CREATE TABLE GroupOfGroups (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  Name VARCHAR(128) NOT NULL COLLATE NOCASE,
  PolicyID INTEGER DEFAULT NULL REFERENCES Policy(ID) ON DELETE RESTRICT ON UPDATE RESTRICT,
  Description VARCHAR(255) NOT NULL DEFAULT '',
  )sql" + audit4 +
          R"sql(,
  CONSTRAINT sensor_group_name_idx UNIQUE (Name)
);
INSERT INTO GroupOfGroups (ID, Name, Description, CreatedBy, UpdatedBy)
  VALUES (0, "Global", "A policy assigned here is applied to all sensor groups with policies.", "SYSTEM", "SYSTEM");
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('group_of_groups', '0', '');
)sql");
  // 120
  sqlstep(
      "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'exporter_filter', CAST(ID AS TEXT), '' "
      "FROM ExporterFilter;");
  // 121: stored policy parameters revised against their bundles' packages.
  step([crypter](DBAccess& tx) { return MigratePolicyDefaults(tx, crypter.get()); });
  // 122
  sqlstep("DELETE FROM ResourceTenant WHERE ResourceType = 'group_of_groups';");
  // 123
  step(SQLStep(R"sql(
CREATE TABLE Connectors (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  AppConnectorID TEXT NOT NULL,
  Name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  Description TEXT COLLATE NOCASE,
  Config TEXT DEFAULT '{}',
  Auth TEXT DEFAULT '{}',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown'
);
)sql" + TriggerA("Connectors") +
               R"sql(
CREATE TABLE ConnectorErrors (
  ConnectorID INTEGER PRIMARY KEY REFERENCES Connectors(ID) ON DELETE CASCADE,
  Message TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE FileSourceData (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  FileSourceID INTEGER NOT NULL UNIQUE REFERENCES FileSource(ID) ON DELETE CASCADE,
  Data TEXT NOT NULL DEFAULT '{}',
  CreatedBy TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql" + TriggerA("FileSourceData") +
               FileSourceRebuild(false,
                                 "ID, Alias, Name, Description, Enabled, Type, Interval, FileID, CreatedBy, CreatedAt, "
                                 "UpdatedBy, UpdatedAt") +
               std::string(kDropFileSourceBackups) + R"sql(
DROP TABLE FileSourceErrors;
CREATE TABLE FileSourceErrors (
  FileSourceID INTEGER PRIMARY KEY REFERENCES FileSource(ID) ON DELETE CASCADE,
  Message TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql"));
  // 124
  step(SQLStep(std::string(kYaraSourceRebuild) + TriggerA("YaraSource")));

  // ---- version steps
  version("124.0.1", nothing);
  // The conditional creates, the dropped trigger and OR IGNORE let this run on a database that
  // already has the table. The insert gives each collection one row per linked source that has a
  // file. Names are unique within a collection but not among sources, so if two sources named
  // "geo" belong to collection 1, a single "geo" row is kept, the first one inserted. Deleting the
  // file later removes the row, not just its reference.
  version("124.1.0", SQLStep(R"sql(
CREATE TABLE IF NOT EXISTS FileCollectionData (
  ID INTEGER PRIMARY KEY AUTOINCREMENT,
  FileCollectionID INTEGER NOT NULL REFERENCES FileCollection(ID) ON DELETE CASCADE,
  Name TEXT NOT NULL,
  FileID INTEGER DEFAULT NULL REFERENCES File(ID) ON DELETE CASCADE,
  CreatedBy TEXT NOT NULL,
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT unique_collection_name UNIQUE (FileCollectionID, Name)
);
CREATE INDEX IF NOT EXISTS idx_fcd_collection ON FileCollectionData (FileCollectionID);
DROP TRIGGER IF EXISTS update_FileCollectionData_UpdatedAt;
)sql" + TriggerA("FileCollectionData") +
                             R"sql(
INSERT OR IGNORE INTO FileCollectionData (FileCollectionID, Name, FileID, CreatedBy, UpdatedBy)
  SELECT l.FileCollectionID, s.Name, s.FileID, s.CreatedBy, s.UpdatedBy
  FROM FileCollection_FileSource l JOIN FileSource s ON s.ID = l.FileSourceID WHERE s.FileID IS NOT NULL;
)sql"));
  // A table of this name that is already there is dropped with its rows, not converted. UID can
  // serve as a foreign key target because Sensor declares it UNIQUE, and deleting a sensor deletes
  // its update row. As the primary key is text, the table keeps a separate rowid, which the
  // triggers of 147.0.0 watch because the status list is ordered by it.
  version("125.0.0", SQLStep(R"sql(
DROP TABLE IF EXISTS SensorUpdate;
CREATE TABLE SensorUpdate (
  UID TEXT PRIMARY KEY REFERENCES Sensor(UID) ON DELETE CASCADE,
  Updating INTEGER NOT NULL DEFAULT 0,
  UpdateStatus TEXT NOT NULL DEFAULT '',
  UpdateStartAt TEXT NOT NULL DEFAULT '',
  Timestamp TEXT NOT NULL DEFAULT '',
  TargetVersion TEXT NOT NULL DEFAULT '',
  IsError INTEGER NOT NULL DEFAULT 0,
  Message TEXT NOT NULL DEFAULT '',
  ErrorMessage TEXT NOT NULL DEFAULT '',
  DoneDownloading INTEGER NOT NULL DEFAULT 0,
  IsOfflineUpdate INTEGER NOT NULL DEFAULT 0,
  EnqueuedAt TEXT NOT NULL DEFAULT ''
);
)sql"));
  // Gives each sensor without an update row one with status '0', which is not the column's default
  // of an empty string. The NOT IN test leaves existing rows alone and avoids a clash on the
  // primary key.
  version("125.1.0", SQLStep(R"sql(
INSERT INTO SensorUpdate (UID, UpdateStatus)
  SELECT UID, '0' FROM Sensor WHERE UID NOT IN (SELECT UID FROM SensorUpdate);
)sql"));
  // SQLite allows a NOT NULL column to be added only with a default that is not NULL; existing
  // rows read as an empty string. The update trigger of 147.0.0 names this column, so it has to
  // exist by then.
  version("125.2.0", SQLStep("ALTER TABLE SensorUpdate ADD COLUMN OriginalOS TEXT NOT NULL DEFAULT '';"));
  // NULL is the default on purpose of the declaration: a sensor with no recorded value can be told
  // from one whose value is an empty string.
  version("126.0.0", SQLStep("ALTER TABLE Sensor ADD COLUMN Capabilities TEXT DEFAULT NULL;"));
  // IF NOT EXISTS lets the step pass where the table is already present, in which case its columns
  // are left as they are. No row is inserted, so the table may be empty after the step.
  version("127.0.0", SQLStep(R"sql(
CREATE TABLE IF NOT EXISTS UpgradeManager (
  ID INTEGER PRIMARY KEY NOT NULL DEFAULT 1,
  PollInterval INTEGER NOT NULL DEFAULT 0,
  DownloadTimeout INTEGER NOT NULL DEFAULT 0,
  MaxConcurrent INTEGER NOT NULL DEFAULT 0,
  FailureThreshold INTEGER NOT NULL DEFAULT 0
);
)sql"));
  // Loosens the uniqueness of connector names to one per AppConnectorID: "Prod" may now exist
  // under two of them, while "prod" beside "Prod" under the same one still clashes, as Name is
  // NOCASE. Dropping Connectors would set FileSource.ConnectorID to NULL and delete the
  // ConnectorErrors rows, so both are saved first. The restore on FileSource is an UPDATE, so its
  // form C trigger gives those sources a new UpdatedAt.
  version("128.0.0", SQLStep(R"sql(
CREATE TEMP TABLE FileSource_ConnectorID_Backup AS SELECT ID, ConnectorID FROM FileSource WHERE ConnectorID IS NOT NULL;
CREATE TEMP TABLE ConnectorErrors_Backup AS SELECT * FROM ConnectorErrors;
CREATE TABLE Connectors_TEMP (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  AppConnectorID TEXT NOT NULL,
  Name TEXT NOT NULL COLLATE NOCASE,
  Description TEXT COLLATE NOCASE,
  Config TEXT DEFAULT '{}',
  Auth TEXT DEFAULT '{}',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT 'unknown',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',
  CONSTRAINT name_unique_per_connector UNIQUE (Name, AppConnectorID)
);
INSERT INTO Connectors_TEMP SELECT * FROM Connectors;
DROP TABLE Connectors;
ALTER TABLE Connectors_TEMP RENAME TO Connectors;
)sql" + TriggerA("Connectors") +
                             R"sql(
UPDATE FileSource SET ConnectorID = (SELECT b.ConnectorID FROM temp.FileSource_ConnectorID_Backup b WHERE b.ID = FileSource.ID)
  WHERE ID IN (SELECT ID FROM temp.FileSource_ConnectorID_Backup);
INSERT OR IGNORE INTO ConnectorErrors SELECT * FROM temp.ConnectorErrors_Backup;
DROP TABLE temp.FileSource_ConnectorID_Backup;
DROP TABLE temp.ConnectorErrors_Backup;
)sql"));
  // The tables treat a deleted schedule differently: UpgradeScheduleWindowRuns is keyed by
  // ScheduleID, so it holds one row per schedule and loses it by cascade, while
  // UpgradeScheduleWindows has no foreign key and keeps its rows. The index on ScheduleID with
  // descending start time serves reading a schedule's latest windows first. Policy.ScheduleID is a
  // plain integer whose default 0 matches no AUTOINCREMENT ID and so means no schedule.
  version("129.0.0", SQLStep(R"sql(
CREATE TABLE IF NOT EXISTS UpgradeSchedulePolicies (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  Name TEXT NOT NULL DEFAULT '',
  RRule TEXT NOT NULL,
  WindowDurationMinutes INTEGER NOT NULL DEFAULT 0,
  ScheduleMode INTEGER NOT NULL DEFAULT 0,
  IsActive INTEGER NOT NULL DEFAULT 0,
  LastWindowUpdateAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  LastUpdateStatus TEXT NOT NULL DEFAULT '',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CreatedBy TEXT NOT NULL DEFAULT '',
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS UpgradeScheduleWindows (
  ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  ScheduleID INTEGER NOT NULL,
  WindowStartAt DATETIME NOT NULL,
  WindowEndAt DATETIME,
  TargetCount INTEGER NOT NULL DEFAULT 0,
  SuccessCount INTEGER NOT NULL DEFAULT 0,
  FailureCount INTEGER NOT NULL DEFAULT 0,
  IncompleteCount INTEGER NOT NULL DEFAULT 0,
  Status TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_usw_schedule_start_window ON UpgradeScheduleWindows (ScheduleID, WindowStartAt DESC);
CREATE TABLE IF NOT EXISTS UpgradeScheduleWindowRuns (
  ScheduleID INTEGER PRIMARY KEY NOT NULL REFERENCES UpgradeSchedulePolicies(ID) ON DELETE CASCADE,
  Status TEXT NOT NULL DEFAULT '',
  StartedAt DATETIME NOT NULL,
  TargetCount INTEGER NOT NULL DEFAULT 0,
  CompletedCount INTEGER NOT NULL DEFAULT 0,
  SuccessCount INTEGER NOT NULL DEFAULT 0,
  FailureCount INTEGER NOT NULL DEFAULT 0,
  IncompleteCount INTEGER NOT NULL DEFAULT 0,
  CompletedAt DATETIME,
  LastError TEXT NOT NULL DEFAULT ''
);
ALTER TABLE Policy ADD COLUMN ScheduleID INTEGER NOT NULL DEFAULT 0;
)sql"));
  // A rename in place keeps the stored values and needs no rebuild. Statements in later steps must
  // say UpgradeScheduleID; the ScheduleID columns of the window tables keep their name.
  version("129.1.0", SQLStep("ALTER TABLE Policy RENAME COLUMN ScheduleID TO UpgradeScheduleID;"));
  // Existing sensors read 0, since a NOT NULL column can only be added with a value for the rows
  // already there.
  version("129.2.0", SQLStep("ALTER TABLE Sensor ADD COLUMN ScheduleUpdate INTEGER NOT NULL DEFAULT 0;"));
  // Deleting the collection sets the policy's reference to NULL and leaves the policy in place, as
  // with InputCollectionID and CABundleCollectionID. NULL is also the only default that SQLite
  // accepts for an added column with a REFERENCES clause while foreign keys are on.
  version(
      "130.0.0",
      SQLStep("ALTER TABLE Policy ADD COLUMN ResourceCollectionID INTEGER DEFAULT NULL REFERENCES FileCollection(ID) "
              "ON DELETE SET NULL ON UPDATE CASCADE;\n" +
              AddStore("resource", "Resource files for sensor-api /api/resource")));
  // One row per sensor, as SensorID is the primary key, and it goes with the sensor. TenantID and
  // UpdatedBy have no default, so an insert must supply both. ApplyingCalculateDesiredState may be
  // NULL, which is its value until something is written; the similar column added in 139.0.0
  // starts at 0 instead.
  version("131.0.0", SQLStep(R"sql(
CREATE TABLE SensorDesiredConfigStatus (
  SensorID INTEGER PRIMARY KEY NOT NULL REFERENCES Sensor(ID) ON DELETE CASCADE ON UPDATE CASCADE,
  ApplyingCalculateDesiredState INTEGER,
  TenantID TEXT NOT NULL,
  CreatedBy TEXT NOT NULL DEFAULT '',
  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UpdatedBy TEXT NOT NULL,
  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql"));
  version("132.0.0", SQLStep("ALTER TABLE Sensor ADD COLUMN HasAssetClassification INTEGER DEFAULT 0;"));
  // Turns each intel policy into a file collection of type INTEL and carries over its file, its
  // assignment to policies and its tenant. The legacy rows stay: the column added to IntelPolicy
  // records which collection each one became, and the later statements work through it. The steps
  // from 134.0.0 on convert the sources and then remove the old column and tables, so this has to
  // run before them.
  version("133.0.0", [](DBAccess& tx) -> util::Status {
    // The new collection's ID is found again by name and type, as INSERT ... SELECT does not
    // report the IDs it gave. Suppose intel policy 2 became collection 9: policies with
    // IntelPolicyID 2 get IntelCollectionID 9, its file becomes the collection's 'bro_intel.dat',
    // and the tenant of ('intel_policy', '2') is written for ('file_collection', '9'), or an empty
    // tenant if there was none. The NOT EXISTS tests skip rows already present.
    static constexpr std::string_view kStatements[] = {
        "ALTER TABLE Policy ADD COLUMN IntelCollectionID INTEGER DEFAULT NULL REFERENCES FileCollection(ID) ON DELETE "
        "SET NULL ON UPDATE CASCADE",
        "INSERT INTO FileCollection (Name, Description, CreatedBy, CreatedAt, UpdatedBy, UpdatedAt, Type) "
        "SELECT Name, Description, CreatedBy, CreatedAt, UpdatedBy, UpdatedAt, 'INTEL' FROM IntelPolicy",
        "ALTER TABLE IntelPolicy ADD COLUMN IntelCollectionID INTEGER DEFAULT NULL",
        "UPDATE IntelPolicy SET IntelCollectionID = (SELECT c.ID FROM FileCollection c WHERE c.Name = IntelPolicy.Name "
        "AND c.Type = 'INTEL' ORDER BY c.ID LIMIT 1)",
        "INSERT INTO FileCollectionData (FileCollectionID, Name, FileID, CreatedBy, UpdatedBy) "
        "SELECT p.IntelCollectionID, 'bro_intel.dat', p.FileID, p.CreatedBy, p.UpdatedBy FROM IntelPolicy p "
        "WHERE p.FileID IS NOT NULL AND p.IntelCollectionID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
        "FileCollectionData d WHERE d.FileCollectionID = p.IntelCollectionID AND d.Name = 'bro_intel.dat')",
        "UPDATE Policy SET IntelCollectionID = (SELECT p.IntelCollectionID FROM IntelPolicy p WHERE p.ID = "
        "Policy.IntelPolicyID) WHERE IntelPolicyID IS NOT NULL",
        "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) "
        "SELECT 'file_collection', CAST(p.IntelCollectionID AS TEXT), coalesce(t.TenantID, '') FROM IntelPolicy p "
        "LEFT JOIN ResourceTenant t ON t.ResourceType = 'intel_policy' AND t.ResourceID = CAST(p.ID AS TEXT) "
        "WHERE p.IntelCollectionID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM ResourceTenant r WHERE r.ResourceType "
        "= 'file_collection' AND r.ResourceID = CAST(p.IntelCollectionID AS TEXT) AND r.TenantID IS "
        "coalesce(t.TenantID, ''))",
        "ALTER TABLE FileSource ADD COLUMN Metadata TEXT DEFAULT NULL",
        "ALTER TABLE FileCollection ADD COLUMN Metadata TEXT DEFAULT NULL",
    };
    // The statements run one at a time in array order, and the first failure ends the step with
    // the database's own error. The order cannot be changed freely: the mapping column has to be
    // added and filled before the statements that read it.
    for (auto s : kStatements)
      if (auto r = tx.ExecRC(s); !r) return util::Fail(r.error());
    return util::Ok();
  });
  // Intel sources become file sources of their policy's INTEL collection.
  version("134.0.0", [config](DBAccess& tx) { return MigrateIntelSourcesToFileSources(tx, config); });
  // Comes after 133.0.0, which reads IntelPolicyID to set IntelCollectionID, and before 136.0.0
  // removes the legacy tables, so that Policy is not left with a reference to a table that is
  // gone.
  version("135.0.0", [](DBAccess& tx) {
    // A single statement, wrapped so that a failure tells which column and table were concerned.
    return Wrapped(sql::ExecStatementsFromString(tx, "ALTER TABLE Policy DROP COLUMN IntelPolicyID;"),
                   "dropping IntelPolicyID column from Policy table");
  });
  // The legacy intel tables go.
  version("136.0.0", [data = config.DataPath](DBAccess& tx) { return RemoveLegacyIntel(tx, data); });
  // Finishes the move from APIConnectors to Connectors: first the tenancy rows, then the old
  // table, and last a rebuild of FileSource. Each part has its own context text, so an error shows
  // how far the step came.
  version("137.0.0", [](DBAccess& tx) -> util::Status {
    // The statement text is an owned string because the last part is put together at run time by
    // FileSourceRebuild; the contexts are literals, for which a view is enough.
    struct Part {
      std::string sql;
      std::string_view context;
    };
    // The tenancy parts go from narrow to broad. The row ('api_connector', '4') becomes
    // ('connector', '4') if some file source uses connector 4 and no such row exists; what is left
    // under 'api_connector' is then deleted, so the broad delete must not come first. The rebuild
    // lists Metadata, which 133.0.0 added, and puts the saved source errors back before the
    // backups are dropped, since FileSourceErrors keeps its shape here.
    const Part parts[] = {
        {"DROP TRIGGER IF EXISTS update_APIConnectors_UpdatedAt;", "dropping APIConnectors trigger"},
        // Only where the connector has no tenancy row of its own: one with
        // another tenant (the intel-source conversion gives its connectors
        // their source's) would clash with the moved row on the key.
        {"UPDATE ResourceTenant SET ResourceType = 'connector' WHERE ResourceType = 'api_connector' AND ResourceID IN "
         "(SELECT CAST(ConnectorID AS TEXT) FROM FileSource WHERE ConnectorID IS NOT NULL) AND NOT EXISTS (SELECT 1 "
         "FROM ResourceTenant c WHERE c.ResourceType = 'connector' AND c.ResourceID = ResourceTenant.ResourceID);",
         "migrating file source connector ResourceTenant entries"},
        {"DELETE FROM ResourceTenant WHERE ResourceType = 'api_connector' AND EXISTS (SELECT 1 FROM ResourceTenant c "
         "WHERE c.ResourceType = 'connector' AND c.ResourceID = ResourceTenant.ResourceID AND c.TenantID IS "
         "ResourceTenant.TenantID);",
         "deleting duplicate api_connector ResourceTenant entries"},
        {"DELETE FROM ResourceTenant WHERE ResourceType = 'api_connector';",
         "deleting ResourceTenant entries for APIConnectors"},
        {"DROP TABLE IF EXISTS APIConnectors;", "dropping APIConnectors table"},
        {FileSourceRebuild(true,
                           "ID, Alias, Name, Description, Enabled, Type, ConnectorID, Interval, FileID, Metadata, "
                           "CreatedBy, CreatedAt, UpdatedBy, UpdatedAt") +
             "INSERT OR IGNORE INTO FileSourceErrors SELECT * FROM temp.FileSourceErrors_backup;\n" +
             std::string(kDropFileSourceBackups),
         "recreating FileSource with UNIQUE (Alias, Name, Type)"},
    };
    // Stops at the first part that fails, so a later part can count on the earlier ones: the old
    // connector table is not dropped if the tenancy rows could not be moved.
    for (const auto& p : parts)
      if (auto st = Wrapped(sql::ExecStatementsFromString(tx, p.sql), p.context); !st) return st;
    return util::Ok();
  });
  // The sensor's descriptive columns become its information object.
  version("138.0.0", MigrateInformationProperties);
  // Rows that already exist read 0 for the new column, but an explicit NULL is still accepted, as
  // it is not declared NOT NULL.
  version("139.0.0",
          SQLStep("ALTER TABLE SensorDesiredConfigStatus ADD COLUMN CalculatingDesiredState INTEGER DEFAULT 0;"));
  // Interface-route fields leave the stored configuration.
  version("140.0.0", MigrateInterfaceRouteFields);
  // Connector fields stored in the clear are encrypted.
  version("141.0.0", [config](DBAccess& tx) { return EncryptPlaintextConnectorFields(tx, config); });
  // Built from single additions and not from one SQL text, so that a database which already has
  // some of the columns can still get the rest; one script would stop at the first duplicate.
  version("142.0.0", [](DBAccess& tx) -> util::Status {
    // RunningCount is added to both tables, so the contexts name the table as well as the column.
    // Each addition is NOT NULL and so needs the default given, which existing rows then read.
    const std::pair<std::string_view, std::string_view> adds[] = {
        {"ALTER TABLE UpgradeScheduleWindowRuns ADD COLUMN LastWindowID INTEGER NOT NULL DEFAULT 0",
         "adding LastWindowID column to UpgradeScheduleWindowRuns"},
        {"ALTER TABLE UpgradeScheduleWindows ADD COLUMN PolicySensorsSnapshot TEXT NOT NULL DEFAULT ''",
         "adding PolicySensorsSnapshot column to UpgradeScheduleWindows"},
        {"ALTER TABLE UpgradeScheduleWindows ADD COLUMN RunningCount INTEGER NOT NULL DEFAULT 0",
         "adding RunningCount column to UpgradeScheduleWindows"},
        {"ALTER TABLE UpgradeScheduleWindowRuns ADD COLUMN RunningCount INTEGER NOT NULL DEFAULT 0",
         "adding RunningCount column to UpgradeScheduleWindowRuns"},
    };
    // A column that is already there counts as done and the loop goes on: with LastWindowID
    // present, the other three are still added. Any other error ends the step with the context of
    // that column.
    for (const auto& [statement, context] : adds)
      if (auto st = AddColumnIfMissing(tx, statement, context); !st) return st;
    return util::Ok();
  });
  // The QVS environment of content-service connectors.
  version("143.0.0", [config](DBAccess& tx) { return MigrateVantrelV1QVSEnvironment(tx, config); });
  // An invalid proxy setting of connectors is cleared.
  version("144.0.0", MigrateConnectorProxyDefault);
  // The target version of a sensor's image update is text.
  version("145.0.0", MigrateImageUpdateVersionText);
  // The typed parameter tables keep their rows in (ParentID, Key) order.
  version("146.0.0",
          SQLStep(ClusteredParamTable("SensorDesiredConfig", "Sensor", "sensor_exception_cfg_idx", "") +
                  ClusteredParamTable("SensorLastKnownConfig", "Sensor", "last_cfg_idx", "") +
                  ClusteredParamTable("PolicyConfig", "Policy", "sensor_group_cfg_idx", "") +
                  ClusteredParamTable("SensorConfigExceptions", "Sensor", "sensor_cfg_exception_idx",
                                      "  Acknowledged INTEGER DEFAULT 0,\n"
                                      "  CreatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                      "  UpdatedAt DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                      "  AcknowledgedAt DATETIME DEFAULT NULL,\n"
                                      "  CreatedBy TEXT NOT NULL DEFAULT 'unknown',\n"
                                      "  UpdatedBy TEXT NOT NULL DEFAULT 'unknown',\n"
                                      "  AcknowledgedBy TEXT DEFAULT '',\n")));
  // The version of the sensor-update status list's inputs: triggers give it
  // a fresh random value in every transaction that changes a row or column
  // the list reads (SensorUpdate's columns and order, the sensor's UID and
  // ID, its tenant row), whichever connection or program writes, so one
  // value names one content of the list for every reader of the file. A
  // random value rather than a count: a copy of the file restored from a
  // backup brings back the value of the content it holds, never a value
  // that named another content.
  version("147.0.0", SQLStep(UpdateListVersionSchema()));
  // The length at this point is the schema version, 124 + 29 = 153. A new step is pushed just
  // above, with a higher version string, and kSchemaSteps goes up by one with it; nothing in this
  // function compares the two.
  return m;
}

}  // namespace tavrin::sensordb
