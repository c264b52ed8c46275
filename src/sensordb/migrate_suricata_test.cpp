/*
 * Checks the upgrade steps that move Suricata settings out of the policy parameters and then tidy
 * them. Each test fills a database at an older schema version and opens the store, which runs the
 * upgrades. The cleanup tests start at version 70 with Suricata policies already in place. The
 * move test starts at 63 with plain parameters, so its rows pass through the move, the defaults
 * and the cleanup in one opening.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "domain/suricata.h"
#include "sensordb/testsupport/legacy.h"

namespace tavrin::sensordb {
namespace suricata_migration_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SuricataMigrationTest : public testsupport::LegacyStoreTest {};

// Row 1 loses three keys and keeps "x", row 2 loses its only key and becomes an empty object, and
// row 3 has nothing to remove. The spaces in row 3 show that it was not written again.
TEST_F(SuricataMigrationTest, SettingsLoseFileIDsAutomationAndEnable) {
  BuildAt(70, R"sql(
INSERT INTO SuricataPolicies (ID, Name, Settings) VALUES
  (1, 'Edge_suricata', '{"suricata.enable":true,"suricata.rules_automation":true,"suricata-file-id":"17","x":1}'),
  (2, 'ids_suricata', '{"suricata-yaml-file-id":"3"}'),
  (3, 'plain_suricata', '{ "x" : 1 }');
)sql");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(testsupport::Texts(store->DB(), "SELECT Settings FROM SuricataPolicies ORDER BY ID"),
              ElementsAre(R"({"x":1})", "{}", R"({ "x" : 1 })"));
}

// '[1]' is valid JSON, so the failure comes from the check for an object and not from the parser.
// The message must name the version and the policy's ID.
TEST_F(SuricataMigrationTest, SettingsThatAreNotAnObjectFailTheStep) {
  BuildAt(70, "INSERT INTO SuricataPolicies (ID, Name, Settings) VALUES (4, 'bad', '[1]');");
  auto store = Open();
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(), HasSubstr("failed to upgrade Tavrin database to version 71"));
  EXPECT_THAT(store.error().Message(), HasSubstr("unmarshaling settings for suricata policy 4"));
}

// Edge has one file ID that exists, 17, and one that does not, 999. Managed has 17 stored under
// another ValueType than Edge's, an empty ID and 'abc', none of which may fill a column. Plain has
// no Suricata parameters, so its sources, files, modifiers and rules have no Suricata policy to go
// to.
TEST_F(SuricataMigrationTest, PolicySettingsBecomeSuricataPolicies) {
  BuildAt(63, R"sql(
INSERT INTO File (ID, StoreID, Name, Desc) VALUES (17, (SELECT ID FROM FileStore WHERE Name = 'suricata'), 'r', '');
INSERT INTO Policy (ID, Name, HasSuricataRulesMgmt) VALUES (1, 'Edge', 0), (2, 'Managed', 1), (3, 'Plain', 0);
INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES
  (1, 'suricata.enable', 'true', 6), (1, 'suricata.rules_automation', 'true', 6), (1, 'suricata-file-id', '17', 4),
  (1, 'suricata-yaml-file-id', '999', 4), (1, 'bro.x', '1', 3),
  (2, 'suricata-reference-file-id', '17', 3), (2, 'suricata-threshold-file-id', '', 4),
  (2, 'suricata-classification-file-id', 'abc', 4);
INSERT INTO PolicySuricataSources (ParentID, Name, EntityType, URL, UpdatedBy) VALUES
  (2, 'mine', 'url', 'https://rules.example/a', 'op'), (3, 'orphan', 'url', 'https://rules.example/b', 'op');
INSERT INTO PolicySuricataConfigFiles (ParentID, Name, URL, Status) VALUES (2, 'enable.conf', '', 'ok'),
  (3, 'disable.conf', '', 'ok');
INSERT INTO SuricataModifiers (PolicyID, Action, MatchKey, ChangeKey, ChangeValue) VALUES (1, 'a', 'k', 'c', 'v'),
  (3, 'orphan', 'k', 'c', 'v');
INSERT INTO SuricataRules (PolicyID, Action, Protocol, SrcAddress, SrcPort, Direction, DestAddress, DestPort, RawRule)
  VALUES (1, 'alert', 'tcp', 'any', 'any', '->', 'any', 'any', 'raw1'),
         (3, 'alert', 'tcp', 'any', 'any', '->', 'any', 'any', 'orphan');
)sql");
  options_.init_default_meta = true;
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  // A file ID that names no file, or that is a number, empty or not a number,
  // leaves its column empty.
  EXPECT_THAT(
      testsupport::Texts(db,
                         "SELECT p.Name || ':' || sp.Name || ':' || coalesce(sp.RulesFileID, '-') || ':' || "
                         "coalesce(sp.ConfigFileID, '-') || ':' || coalesce(sp.ReferenceFileID, '-') || ':' || "
                         "coalesce(sp.ThresholdFileID, '-') || ':' || coalesce(sp.ClassificationFileID, '-') || "
                         "':' || sp.RulesAutomation || ':' || sp.UseModifierFiles FROM Policy p JOIN "
                         "SuricataPolicies sp ON sp.ID = p.SuricataPolicyID ORDER BY p.ID"),
      ElementsAre("Edge:Edge_suricata:17:-:-:-:-:1:1", "Managed:Managed_suricata:-:-:-:-:-:0:0"));
  // Plain has no parameter that matches 'suricata%', so it is not linked to a Suricata policy.
  EXPECT_THAT(testsupport::Texts(db, "SELECT count(*) FROM Policy WHERE Name = 'Plain' AND SuricataPolicyID IS NULL"),
              ElementsAre("1"));
  // The parameter 'bro.x' does not match the pattern and is the one left.
  EXPECT_THAT(testsupport::Texts(db, "SELECT ParentID || ':' || Key FROM PolicyConfig"), ElementsAre("1:bro.x"));
  // Migrated rows, and the defaults only where a Suricata policy got none of
  // the kind; rows of the policy without Suricata settings are gone.
  const auto& defaults = domain::DefaultSuricataPolicySettings();
  // With empty defaults the counts below would compare zero with zero and prove nothing.
  ASSERT_FALSE(defaults.Sources.empty());
  ASSERT_FALSE(defaults.ModifierFiles.empty());
  // A failed query gives -1, which differs from the size of a list.
  auto count = [&](std::string_view q) { return sql::QueryInteger(db, q).value_or(-1); };
  // Managed brought one source of its own, so no defaults are added beside it, and the row keeps
  // its UpdatedBy.
  EXPECT_THAT(testsupport::Texts(db,
                                 "SELECT s.Name || ':' || s.UpdatedBy FROM SuricataSources s JOIN "
                                 "SuricataPolicies sp ON sp.ID = s.SuricataPolicyID WHERE sp.Name = "
                                 "'Managed_suricata'"),
              ElementsAre("mine:op"));
  // Edge brought no source and gets the full default set, which FillSuricataDefaults marks with
  // CreatedBy 'SYSTEM'.
  EXPECT_EQ(count("SELECT count(*) FROM SuricataSources s JOIN SuricataPolicies sp ON sp.ID = s.SuricataPolicyID "
                  "WHERE sp.Name = 'Edge_suricata' AND s.CreatedBy = 'SYSTEM'"),
            static_cast<int64_t>(defaults.Sources.size()));
  EXPECT_THAT(testsupport::Texts(db,
                                 "SELECT m.Name FROM SuricataModifierFiles m JOIN SuricataPolicies sp ON sp.ID = "
                                 "m.SuricataPolicyID WHERE sp.Name = 'Managed_suricata'"),
              ElementsAre("enable.conf"));
  // The same rule for modifier files: Managed keeps its single file, and Edge, which had none,
  // gets the defaults.
  EXPECT_EQ(count("SELECT count(*) FROM SuricataModifierFiles m JOIN SuricataPolicies sp ON sp.ID = "
                  "m.SuricataPolicyID WHERE sp.Name = 'Edge_suricata' AND m.CreatedBy = 'SYSTEM'"),
            static_cast<int64_t>(defaults.ModifierFiles.size()));
  // The modifier of policy 1 moves with it, while the one named 'orphan' belonged to Plain and is
  // gone.
  EXPECT_THAT(testsupport::Texts(db, "SELECT Action FROM SuricataModifiers"), ElementsAre("a"));
  EXPECT_THAT(testsupport::Texts(db, "SELECT RawRule FROM SuricataRules"), ElementsAre("raw1"));
}

}  // namespace suricata_migration_test
}  // namespace tavrin::sensordb
