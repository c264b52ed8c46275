#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "sensordb/migration.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/legacy.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Databases left at an earlier schema position by running only the first
// steps of the list, then opened by the store.
class MigrationTest : public ::testing::Test {
 protected:
  domain::LocalFileStoreConfig Config() { return testsupport::StoreConfig(dir_); }

  // Runs the first `n` entries of the list (numbered ones when n <= 124).
  std::unique_ptr<sql::SQLiteDB> MigrateTo(size_t n) {
    auto db = sql::OpenSQLite(Config().DatabasePath);
    EXPECT_TRUE(db) << db.error().Message();
    auto list = DBMigrations(std::make_shared<testsupport::TaggingCrypter>(), Config());
    list.resize(n);
    auto v =
        sql::PerformSchemaMigration(**db, list, std::min<int64_t>(static_cast<int64_t>(n), sql::FinalLegacyVersion));
    EXPECT_TRUE(v) << v.error().Message();
    return std::move(*db);
  }

  size_t PositionOf(std::string_view version) { return testsupport::StepsBefore(Config(), version); }

  util::Result<std::unique_ptr<SensorDB>> Open() { return OpenDatabase(Config(), testsupport::StoreOptions()); }

  // Every definition (its text included) and every column of a database.
  static std::string Dump(sql::Database& db) {
    std::string out;
    for (const auto& d : Names(db,
                               "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY "
                               "type, name"))
      out += d + "\n";
    for (const auto& table : Names(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
      for (const auto& c : Names(db,
                                 "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, "
                                 "'-') || ' ' || pk FROM pragma_table_info(?)",
                                 {table}))
        out += table + "." + c + "\n";
    return out;
  }

  static std::vector<std::string> Names(sql::Database& db, std::string_view q, const sql::Args& args = {}) {
    return testsupport::Texts(db, q, args);
  }

  testing::TempDir dir_;
};

TEST_F(MigrationTest, ListHasItsNumberedAndVersionSteps) {
  auto list = DBMigrations(nullptr, Config());
  ASSERT_EQ(list.size(), kSchemaSteps);
  for (size_t i = 0; i < 124; ++i) EXPECT_EQ(list[i].semantic_version.String(), "") << i;
  std::vector<std::string> versions;
  for (size_t i = 124; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].semantic_version.Valid()) << i;
    versions.push_back(list[i].semantic_version.String());
  }
  EXPECT_EQ(versions.front(), "124.0.1");
  EXPECT_EQ(versions[9], "129.1.0");
  EXPECT_EQ(versions.back(), "147.0.0");
}

// An older database reaches the same schema as a new one, from a numbered
// position and from a position among the version steps.
TEST_F(MigrationTest, OlderDatabasesEndWithTheSameSchema) {
  std::string fresh;
  {
    testing::TempDir other;
    auto db = sql::OpenSQLite((other / "fresh.db").string());
    ASSERT_TRUE(db);
    // The connector steps read the secrets file, which the store's open
    // writes before the steps run.
    std::ofstream(Config().SecretsPath) << R"({"k1":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
    ASSERT_TRUE(sql::PerformSchemaMigration(**db, DBMigrations(nullptr, Config())));
    ASSERT_TRUE(EnsureStoreIndexes(**db));
    fresh = Dump(**db);
  }
  for (size_t at : {size_t{60}, size_t{124 + 10}}) {
    SCOPED_TRACE(at);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    auto early = MigrateTo(at);
    early->Close();
    auto db = Open();
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(Dump((*db)->DB()), fresh);
  }
}

// A failing step leaves the database at the step before it, with nothing of
// the failed step applied.
TEST_F(MigrationTest, FailedStepLeavesThePreviousVersion) {
  {
    auto db = MigrateTo(92);
    // Metadata still kept in the sensor row, which step 93 moves into the
    // content directory; a plain file stands where that directory belongs.
    ASSERT_TRUE(db->ExecRC("INSERT INTO Sensor (UID, ConfigMetadata, PackagesMeta) VALUES ('s', '{}', '[]')"));
    db->Close();
    std::ofstream(dir_ / "file-content") << "not a directory";
  }
  auto db = Open();
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), HasSubstr("failed to upgrade Tavrin database to version 93: "));
  EXPECT_THAT(db.error().Message(), HasSubstr("migrating sensor 1 config meta"));

  auto raw = sql::OpenSQLite(Config().DatabasePath);
  ASSERT_TRUE(raw);
  EXPECT_EQ(sql::QueryInteger(**raw, "SELECT Value FROM SchemaParameter WHERE Name = 'VERSION'").value_or(-1), 92);
  EXPECT_EQ(sql::QueryInteger(**raw, "SELECT count(*) FROM FileStore WHERE Name = 'sensor-metadata'").value_or(-1), 0);
  EXPECT_EQ(sql::QueryInteger(**raw, "SELECT count(*) FROM pragma_table_info('Sensor') WHERE name = 'ConfigMetaFileID'")
                .value_or(-1),
            0);
  EXPECT_THAT(Names(**raw, "SELECT UID FROM Sensor"), ElementsAre("s"));
}

// Rebuilt tables keep the rows of the tables that refer to them, with
// their IDs, although dropping the old table runs the references' actions.
TEST_F(MigrationTest, RebuildsKeepReferringRows) {
  {
    auto db = MigrateTo(112);  // before the rebuilds of YaraRuleset, FileSource, Connectors, YaraSource
    ASSERT_TRUE(db->ExecRC(R"sql(
INSERT INTO Policy (ID, Name) VALUES (3, 'p');
INSERT INTO YaraRuleset (ID, Name, UpdatedBy) VALUES (5, '', 'u');
INSERT INTO YaraSource (ID, Name, CreatedBy, UpdatedBy) VALUES (6, '', 'u', 'u');
INSERT INTO YaraRuleset_YaraSource (ID, YaraRulesetID, YaraSourceID) VALUES (7, 5, 6);
INSERT INTO YaraRulesetErrors (YaraRulesetID, Error) VALUES (5, 'ruleset error');
INSERT INTO YaraSourceErrors (YaraSourceID, Error) VALUES (6, 'source error');
UPDATE Policy SET YaraRulesetID = 5;
)sql"));
    db->Close();
  }
  {
    auto db = MigrateTo(124 + 1);  // through step "124.0.1": FileSource and the first Connectors exist
    ASSERT_TRUE(db->ExecRC(R"sql(
INSERT INTO Connectors (ID, AppConnectorID, Name) VALUES (11, 'GenericHTTP-v1', 'c');
INSERT INTO ConnectorErrors (ConnectorID, Message) VALUES (11, 'connector error');
INSERT INTO FileSource (ID, Alias, Name, Type, ConnectorID, CreatedBy, UpdatedBy) VALUES (21, 'a', 'n', 't', 11, 'u', 'u');
INSERT INTO FileSource (ID, Alias, Name, Type, CreatedBy, UpdatedBy) VALUES (22, 'b', 'n', 't', 'u', 'u');
INSERT INTO FileSourceData (FileSourceID, Data, CreatedBy) VALUES (21, '{"x":1}', 'u');
INSERT INTO FileSourceErrors (FileSourceID, Message) VALUES (21, 'source failed');
INSERT INTO FileSourceAssociations (PrimarySourceID, LinkedSourceID) VALUES (21, 22);
INSERT INTO FileCollection (ID, Name, Type, UpdatedBy) VALUES (31, 'c', 'INPUT', 'u');
INSERT INTO FileCollection_FileSource (ID, FileCollectionID, FileSourceID) VALUES (41, 31, 21);
)sql"));
    db->Close();
  }
  // Up to "140.0.0": the rebuilds checked here are all behind it.
  auto migrated = MigrateTo(124 + 16);
  sql::Database& db = *migrated;
  struct Check {
    std::string query, want;
  };
  const std::vector<Check> checks = {
      {"SELECT Name FROM YaraRuleset", "Yara Ruleset 5"},
      {"SELECT Name FROM YaraSource", "Yara Source 6"},
      {"SELECT ID || ':' || YaraRulesetID || ':' || YaraSourceID FROM YaraRuleset_YaraSource", "7:5:6"},
      {"SELECT Error FROM YaraRulesetErrors", "ruleset error"},
      {"SELECT Error FROM YaraSourceErrors", "source error"},
      {"SELECT YaraRulesetID FROM Policy", "5"},
      {"SELECT ConnectorID FROM FileSource WHERE ID = 21", "11"},
      {"SELECT Message FROM ConnectorErrors", "connector error"},
      {"SELECT Data FROM FileSourceData WHERE FileSourceID = 21", "{\"x\":1}"},
      {"SELECT Message FROM FileSourceErrors WHERE FileSourceID = 21", "source failed"},
      {"SELECT PrimarySourceID || '>' || LinkedSourceID FROM FileSourceAssociations", "21>22"},
      {"SELECT ID || ':' || FileCollectionID || ':' || FileSourceID FROM FileCollection_FileSource", "41:31:21"},
  };
  for (const auto& c : checks) EXPECT_THAT(Names(db, c.query), ElementsAre(c.want)) << c.query;
}


// A store made by the schema before the parameter tables kept their rows in
// key order opens with every row, value and audit column as it was; the
// tables then read one parent's rows in key order from the table itself,
// still replace a row written again under its key and still go with their
// sensor or policy.
TEST_F(MigrationTest, ParameterTablesUpgradeToKeyOrder) {
  const std::vector<std::string> tables = {"SensorDesiredConfig", "SensorLastKnownConfig", "PolicyConfig",
                                           "SensorConfigExceptions"};
  // Every column, rows in key order, so that the two sides compare whole.
  auto dump = [](sql::Database& db, const std::string& table) {
    std::string columns;
    for (const auto& c : Names(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}))
      columns += (columns.empty() ? "" : " || '|' || ") + util::Sprintf("quote(%s)", c);
    return Names(db, util::Sprintf("SELECT %s FROM %s ORDER BY ParentID, Key", columns, table));
  };
  std::map<std::string, std::vector<std::string>> before;
  {
    // The connector steps read the secrets file, which the store's open
    // writes before the steps run.
    std::ofstream(Config().SecretsPath) << R"({"k1":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
    auto db = MigrateTo(PositionOf("146.0.0"));
    ASSERT_TRUE(db->ExecRC(R"sql(
INSERT INTO Sensor (ID, UID) VALUES (1, 's1'), (2, 's2');
INSERT INTO Policy (ID, Name) VALUES (7, 'p');
)sql"));
    // Written out of key order and over the parents in turn, as stores fill
    // up over time; one value in each table is written again.
    for (const auto& table : tables) {
      const int64_t parents[] = {table == "PolicyConfig" ? 7 : 2, table == "PolicyConfig" ? 7 : 1};
      for (const char* key : {"zeek.b", "a.x", "zeek.a", "m"})
        for (int64_t parent : parents)
          ASSERT_TRUE(db->ExecRC(util::Sprintf("INSERT INTO %s (ParentID, Key, Value, ValueType, ValueEncoding, "
                                               "CreatedBy, UpdatedBy) VALUES (?, ?, ?, 4, ?, 'c', 'u')",
                                               table),
                                 {parent, std::string(key), util::Sprintf("%s of %d", key, parent),
                                  std::string_view(key) == "m" ? 1 : 0}));
      ASSERT_TRUE(db->ExecRC(util::Sprintf("INSERT INTO %s (ParentID, Key, Value, ValueType) VALUES (?, 'm', 'again', 6)",
                                           table),
                             {parents[0]}));
      before[table] = dump(*db, table);
      ASSERT_EQ(before[table].size(), table == "PolicyConfig" ? 4u : 8u) << table;
    }
    db->Close();
  }
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  sql::Database& db = (*opened)->DB();
  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(dump(db, table), before[table]);
    // The rows themselves are in key order: no rowid beside them.
    EXPECT_FALSE(db.QueryRC(util::Sprintf("SELECT rowid FROM %s", table)));
    std::string plan;
    auto steps = db.QueryRC(util::Sprintf(
        "EXPLAIN QUERY PLAN SELECT Key, Value, ValueType, ValueEncoding FROM %s WHERE ParentID = 1", table));
    ASSERT_TRUE(steps) << steps.error().Message();
    while (steps->Next()) {
      sql::Value id, parent, unused, detail;
      ASSERT_TRUE(steps->Scan(id, parent, unused, detail));
      plan += detail.text() + "\n";
    }
    EXPECT_THAT(plan, HasSubstr("USING PRIMARY KEY (ParentID=?)"));
    const int64_t parent = table == "PolicyConfig" ? 7 : 1;
    ASSERT_TRUE(db.ExecRC(util::Sprintf("INSERT INTO %s (ParentID, Key, Value, ValueType) VALUES (?, 'a.x', 'new', 4)",
                                        table),
                          {parent}));
    EXPECT_THAT(Names(db, util::Sprintf("SELECT Value FROM %s WHERE ParentID = ? AND Key = 'a.x'", table), {parent}),
                ElementsAre("new"));
  }
  ASSERT_TRUE(db.ExecRC("DELETE FROM Sensor WHERE ID = 1"));
  ASSERT_TRUE(db.ExecRC("DELETE FROM Policy WHERE ID = 7"));
  for (const auto& table : tables)
    EXPECT_THAT(Names(db, util::Sprintf("SELECT DISTINCT CAST(ParentID AS TEXT) FROM %s", table)),
                ::testing::ElementsAreArray(table == "PolicyConfig" ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{"2"}))
        << table;
}

// A store made before the status list had a version gains it on upgrade,
// its triggers included: a change of a record renews it, a sensor's other
// columns do not.
TEST_F(MigrationTest, StatusListVersionComesWithTheUpgrade) {
  {
    std::ofstream(Config().SecretsPath) << R"({"k1":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
    auto db = MigrateTo(PositionOf("147.0.0"));
    ASSERT_TRUE(db->ExecRC(R"sql(
INSERT INTO Sensor (ID, UID) VALUES (1, 's1');
INSERT INTO SensorUpdate (UID, UpdateStatus) VALUES ('s1', '2');
)sql"));
    db->Close();
  }
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  sql::Database& db = (*opened)->DB();
  auto version = [&] {
    auto v = Names(db, "SELECT CAST(Version AS TEXT) FROM UpdateStatusListVersion");
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? std::string() : v.front();
  };
  const std::string first = version();
  ASSERT_TRUE(db.ExecRC("UPDATE Sensor SET Name = 'renamed' WHERE UID = 's1'"));
  EXPECT_EQ(version(), first);
  ASSERT_TRUE(db.ExecRC("UPDATE SensorUpdate SET UpdateStatus = '3' WHERE UID = 's1'"));
  EXPECT_NE(version(), first);
}

}  // namespace
}  // namespace tavrin::sensordb
