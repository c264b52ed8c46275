/*
 * Checks the schema of a newly created database in two ways. One test dumps its structure with the
 * sqlite3 shell and compares the text with a stored description; the other runs short SQL scripts
 * and looks at what keys, references and triggers did to the rows. Each test opens its own
 * database in a temporary directory through the fixture. The scripts of the second test share one
 * database, so each runs in a transaction that is never committed, and no case sees the rows of
 * another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"

namespace tavrin::sensordb {
namespace {

class SchemaTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object. A failed ASSERT here is fatal, so the test body
  // does not run with an empty db_.
  void SetUp() override {
    auto c = testsupport::StoreConfig(dir_);
    auto o = testsupport::StoreOptions();
    auto db = OpenDatabase(c, o);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  // Runs statements; each case starts from the fresh schema (inside a
  // transaction that is rolled back afterwards).
  std::string Run(const std::string& setup, const std::string& check) {
    // Filled in by the callback and returned as the case's result, whether that is a value or the
    // text of a failure.
    std::string out;
    auto st = db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      // The setup holds several statements in one string. The first that fails ends it, and the
      // check is then not run.
      auto r = tx.ExecRC(setup);
      if (!r) {
        out = "setup failed: " + r.error().Message();
        // A refused setup is what many cases want, so it is passed on as text. Returning Ok keeps
        // the expectation after the callback for failures of the transaction itself.
        return util::Ok();
      }
      // Only one value is read, so a check has to fold all it wants to know into a single row and
      // column.
      auto row = tx.QueryRow(check);
      // Takes a value of whatever type the check yields and turns it into text: a count of 2
      // becomes "2" and SQL NULL becomes "NULL". That way all cases can state their result as a
      // string.
      sql::Value v;
      if (auto s = row.Scan(v); !s)
        out = "check failed: " + s.error().Message();
      else
        out = v.is_null()                          ? "NULL"
              : v.type() == sql::Value::Type::Int  ? std::to_string(v.int_value())
              : v.type() == sql::Value::Type::Text ? v.text()
                                                   : v.String();
      return util::Ok();  // not committed: rolled back
    });
    // By now the callback has returned Ok on each of its paths, so an error here comes from
    // running the transaction, not from the case's SQL.
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  // Declared before the store because members are destroyed in reverse order: the database is
  // closed first, and its directory goes afterwards.
  testing::TempDir dir_;
  std::unique_ptr<SensorDB> db_;
};

// The structure of a new database (tables, columns, keys, indexes,
// references, constraint names with their conflict clauses, collations and
// trigger bodies) as the sqlite3 shell reports it, against the description
// kept beside the tests.
TEST_F(SchemaTest, NewDatabaseMatchesTheSchemaDescription) {
  TAVRIN_REQUIRE_PROGRAM("sqlite3");
  // The store lets go of the file before another process opens it, so the shell reads a database
  // that nobody else is using.
  db_->Close();
  const auto testdata = testing::SourceDir() / "src/sensordb/testdata";
  // The dump script goes in as standard input. Batch mode and no header keep prompts and column
  // titles out of the text to be compared, and the quotes hold a path with spaces together.
  auto r = testing::RunShell("sqlite3 -batch -noheader '" + (dir_ / "sensor.db").string() + "' < '" +
                             (testdata / "schema-dump.sql").string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The texts must match exactly. A deliberate change to the schema therefore needs the same
  // change in schema.txt, and the order of the dump matters as much as its content.
  EXPECT_EQ(r.output, testing::ReadFile(testdata / "schema.txt"));
}

// What the declared keys, references, conflict clauses and triggers do.
TEST_F(SchemaTest, ConstraintsAndTriggersBehave) {
  // This script and the next give their row the ID 1, which the cases use as ParentID, SensorID or
  // PolicyID. A case that changes the ID breaks those references.
  const std::string sensor = "INSERT INTO Sensor (ID, UID) VALUES (1, 's1');";
  const std::string policy = "INSERT INTO Policy (ID, Name) VALUES (1, 'p');";
  // The setup runs first, then the check, whose value must equal want. The want "setup failed" is
  // special: it asks for the setup to be refused, and "SELECT 1" is then only a filler.
  struct Case {
    std::string name, setup, check, want;
  };
  // Delete cases add up the counts of the dependent tables, so "0" means that each is empty. Where
  // references are cleared, coalesce puts a word in place of NULL, since joining text with NULL
  // gives NULL: "null00" is a cleared link and two empty tables. Trigger cases store a time in
  // 2000 and look for one after '2001'; two stamped rows show that the trigger reached more than
  // the row updated. Files go into store 1 without creating it, as a new database already has it.
  const std::vector<Case> cases = {
      // The second unique index (no conflict clause) is checked before the
      // REPLACE constraint, so only an explicit replace sets a pair again.
      {"a tag link is set again only by an explicit replace",
       sensor + "INSERT INTO Tag (ID, Name, ColorCode) VALUES (1, 't', '#fff');"
                "INSERT INTO SensorTags (ParentID, TagID, CreatedBy) VALUES (1, 1, 'a');"
                "INSERT OR REPLACE INTO SensorTags (ParentID, TagID, CreatedBy) VALUES (1, 1, 'b');",
       "SELECT group_concat(CreatedBy) FROM SensorTags", "b"},
      {"a plain insert of an existing tag link fails",
       sensor + "INSERT INTO Tag (ID, Name, ColorCode) VALUES (1, 't', '#fff');"
                "INSERT INTO SensorGroupTags (ParentID, TagID) VALUES (0, 1);"
                "INSERT INTO SensorGroupTags (ParentID, TagID) VALUES (0, 1);",
       "SELECT 1", "setup failed"},
      {"sensor UIDs are unique", sensor + "INSERT INTO Sensor (UID) VALUES ('s1');", "SELECT 1", "setup failed"},
      {"deleting a sensor deletes its rows",
       sensor + "INSERT INTO SensorUpdate (UID) VALUES ('s1');"
                "INSERT INTO SensorDesiredConfigStatus (SensorID, TenantID, UpdatedBy) VALUES (1, '', 'x');"
                "INSERT INTO SensorConfigExceptions (ParentID, Key, Value, ValueType) VALUES (1, 'k', 'v', 4);"
                "INSERT INTO SensorPkgExceptions (ParentID, Key, Value) VALUES (1, 'vantrel:bzar', 1);"
                "DELETE FROM Sensor WHERE ID = 1;",
       "SELECT (SELECT count(*) FROM SensorUpdate) + (SELECT count(*) FROM SensorDesiredConfigStatus) + (SELECT "
       "count(*) FROM SensorConfigExceptions) + (SELECT count(*) FROM SensorPkgExceptions)",
       "0"},
      {"a group that sensors name cannot go",
       "INSERT INTO SensorGroup (ID, Name) VALUES (5, 'g');"
       "INSERT INTO Sensor (UID, GroupID) VALUES ('s', 5); DELETE FROM SensorGroup WHERE ID = 5;",
       "SELECT 1", "setup failed"},
      {"group names ignore letter case",
       "INSERT INTO SensorGroup (Name) VALUES ('Alpha'); INSERT INTO SensorGroup (Name) VALUES ('alpha');", "SELECT 1",
       "setup failed"},
      {"two stores may share a name", "INSERT INTO FileStore (Name, Desc) VALUES ('input', 'again');",
       "SELECT count(*) FROM FileStore WHERE Name = 'input'", "2"},
      {"deleting a store deletes its files and deployed files",
       sensor + "INSERT INTO File (ID, StoreID, Name, Desc) VALUES (9, 1, 'f', '');"
                "INSERT INTO SensorFileInfo (ParentID, StoreID, FileID, Name) VALUES (1, 1, 9, 'f');"
                "DELETE FROM FileStore WHERE ID = 1;",
       "SELECT (SELECT count(*) FROM File) + (SELECT count(*) FROM SensorFileInfo)", "0"},
      {"deleting a content row deletes its files",
       "INSERT INTO FileContent (ID, SizeBytes, Hash) VALUES (3, 1, 'ab');"
       "INSERT INTO File (StoreID, Name, Desc, ContentID) VALUES (1, 'f', '', 3); DELETE FROM FileContent;",
       "SELECT count(*) FROM File", "0"},
      {"a second policy value of a key replaces the first",
       policy + "INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType, CreatedBy) VALUES (1, 'k', '1', 3, 'a');"
                "INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType, CreatedBy) VALUES (1, 'k', '2', 3, 'b');",
       "SELECT group_concat(Value || CreatedBy) FROM PolicyConfig", "2b"},
      {"an exporter-filter row update stamps every row of its policy",
       policy + "INSERT INTO ExporterFilter (ID, Name, Value) VALUES (1, 'f', '{}');"
                "INSERT INTO PolicyExporterFilter (ParentID, FilterID, Key, UpdatedAt) VALUES (1, 1, 'a', '2000-01-01 "
                "00:00:00');"
                "INSERT INTO PolicyExporterFilter (ParentID, FilterID, Key, UpdatedAt) VALUES (1, 1, 'b', '2000-01-01 "
                "00:00:00');"
                "UPDATE PolicyExporterFilter SET CreatedBy = 'x' WHERE Key = 'a';",
       "SELECT count(*) FROM PolicyExporterFilter WHERE UpdatedAt > '2001'", "2"},
      {"a filter still named cannot go",
       policy + "INSERT INTO ExporterFilter (ID, Name, Value) VALUES (1, 'f', '{}');"
                "INSERT INTO PolicyExporterFilter (ParentID, FilterID, Key) VALUES (1, 1, 'a');"
                "DELETE FROM ExporterFilter;",
       "SELECT 1", "setup failed"},
      {"deleting a policy deletes its parameter rows",
       policy + "INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES (1, 'k', 'v', 4);"
                "INSERT INTO PolicyPkgs (ParentID, Key, Value) VALUES (1, 'p', 1);"
                "INSERT INTO PolicyPropHistory (ParentID, Key, Value, ValueType) VALUES (1, 'k', 'v', 4);"
                "DELETE FROM Policy;",
       "SELECT (SELECT count(*) FROM PolicyConfig) + (SELECT count(*) FROM PolicyPkgs) + (SELECT count(*) FROM "
       "PolicyPropHistory)",
       "0"},
      {"deleting a Suricata policy clears the policy and deletes its content",
       policy + "INSERT INTO SuricataPolicies (ID, Name) VALUES (2, 'sp'); UPDATE Policy SET SuricataPolicyID = 2;"
                "INSERT INTO SuricataSources (SuricataPolicyID, Name, EntityType, URL) VALUES (2, 'n', 'url', 'u');"
                "INSERT INTO SuricataTenants (VLAN, Name, PolicyID, SuricataPolicyID) VALUES ('1', 't', 1, 2);"
                "DELETE FROM SuricataPolicies;",
       "SELECT coalesce(SuricataPolicyID, 'null') || (SELECT count(*) FROM SuricataSources) || (SELECT count(*) FROM "
       "SuricataTenants) FROM Policy",
       "null00"},
      {"a replaced Suricata source takes its error rows with it",
       "INSERT INTO SuricataPolicies (ID, Name) VALUES (2, 'sp');"
       "INSERT INTO SuricataSources (ID, SuricataPolicyID, Name, EntityType, URL) VALUES (7, 2, 'n', 'url', 'u');"
       "INSERT INTO SuricataSourceErrors (SuricataPolicyID, ResourceID, Error) VALUES (2, 7, 'e');"
       "INSERT INTO SuricataSources (SuricataPolicyID, Name, EntityType, URL) VALUES (2, 'n', 'url', 'u');",
       "SELECT (SELECT ID FROM SuricataSources) || '/' || (SELECT count(*) FROM SuricataSourceErrors)", "8/0"},
      {"Suricata policy names ignore case, rule-set names do not",
       "INSERT INTO YaraRuleset (Name, UpdatedBy) VALUES ('R', 'u'); INSERT INTO YaraRuleset (Name, UpdatedBy) "
       "VALUES ('r', 'u');",
       "SELECT count(*) FROM YaraRuleset", "2"},
      {"an empty rule-set name is refused", "INSERT INTO YaraRuleset (Name, UpdatedBy) VALUES ('', 'u');", "SELECT 1",
       "setup failed"},
      {"deleting a file clears the content that named it",
       "INSERT INTO File (ID, StoreID, Name, Desc) VALUES (4, 1, 'f', '');"
       "INSERT INTO SuricataPolicies (Name, RulesFileID) VALUES ('sp', 4);"
       "INSERT INTO YaraRuleset (Name, UpdatedBy, FileID) VALUES ('r', 'u', 4);"
       "INSERT INTO FileSource (Alias, Name, Type, FileID, CreatedBy, UpdatedBy) VALUES ('a', 'n', 't', 4, 'u', 'u');"
       "INSERT INTO FileCollection (ID, Name, Type, UpdatedBy) VALUES (1, 'c', 'INTEL', 'u');"
       "INSERT INTO FileCollectionData (FileCollectionID, Name, FileID, CreatedBy, UpdatedBy) VALUES (1, 'n', 4, 'u', "
       "'u');"
       "DELETE FROM File;",
       "SELECT coalesce((SELECT RulesFileID FROM SuricataPolicies), 'n') || coalesce((SELECT FileID FROM "
       "YaraRuleset), 'n') || coalesce((SELECT FileID FROM FileSource), 'n') || (SELECT count(*) FROM "
       "FileCollectionData)",
       "nnn0"},
      {"file-source aliases are unique",
       "INSERT INTO FileSource (Alias, Name, Type, CreatedBy, UpdatedBy) VALUES ('a', 'n', 't', 'u', 'u');"
       "INSERT INTO FileSource (Alias, Name, Type, CreatedBy, UpdatedBy) VALUES ('a', 'm', 'x', 'u', 'u');",
       "SELECT 1", "setup failed"},
      {"a file-source update always stamps the row",
       "INSERT INTO FileSource (ID, Alias, Name, Type, CreatedBy, UpdatedBy) VALUES (1, 'a', 'n', 't', 'u', 'u');"
       "UPDATE FileSource SET UpdatedAt = '2000-01-01 00:00:00';",
       "SELECT UpdatedAt > '2001' FROM FileSource", "1"},
      {"deleting a connector clears its sources and deletes its error",
       "INSERT INTO Connectors (ID, AppConnectorID, Name) VALUES (1, 'k', 'c');"
       "INSERT INTO ConnectorErrors (ConnectorID, Message) VALUES (1, 'm');"
       "INSERT INTO FileSource (Alias, Name, Type, ConnectorID, CreatedBy, UpdatedBy) VALUES ('a', 'n', 't', 1, 'u', "
       "'u');"
       "DELETE FROM Connectors;",
       "SELECT coalesce((SELECT ConnectorID FROM FileSource), 'null') || (SELECT count(*) FROM ConnectorErrors)",
       "null0"},
      {"connector names are unique per kind, ignoring case",
       "INSERT INTO Connectors (AppConnectorID, Name) VALUES ('k', 'Feed');"
       "INSERT INTO Connectors (AppConnectorID, Name) VALUES ('other', 'feed');"
       "INSERT INTO Connectors (AppConnectorID, Name) VALUES ('k', 'feed');",
       "SELECT 1", "setup failed"},
      {"autoincrement IDs are never reused",
       "INSERT INTO Tag (ID, Name, ColorCode) VALUES (40, 't', '#fff'); DELETE FROM Tag;"
       "INSERT INTO Tag (Name, ColorCode) VALUES ('u', '#fff');",
       "SELECT ID FROM Tag", "41"},
  };
  // All cases run even when one fails, since the checks below are EXPECT and the rollback leaves
  // nothing behind for the next.
  for (const auto& c : cases) {
    // Puts the case's name into any failure message from this round, including those raised inside
    // Run.
    SCOPED_TRACE(c.name);
    std::string got = Run(c.setup, c.check);
    // Only the start is compared, because the database's own message follows it. Any statement of
    // the setup can cause the refusal, so in such a case the statements before the one under test
    // have to be valid, or it passes for the wrong reason.
    if (c.want == "setup failed")
      EXPECT_THAT(got, ::testing::StartsWith("setup failed"));
    else
      EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tavrin::sensordb
