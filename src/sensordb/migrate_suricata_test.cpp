#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensordb/testsupport/legacy.h"

namespace tavrin::sensordb {
namespace suricata_migration_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SuricataMigrationTest : public testsupport::LegacyStoreTest {};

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

TEST_F(SuricataMigrationTest, SettingsThatAreNotAnObjectFailTheStep) {
  BuildAt(70, "INSERT INTO SuricataPolicies (ID, Name, Settings) VALUES (4, 'bad', '[1]');");
  auto store = Open();
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(), HasSubstr("failed to upgrade Tavrin database to version 71"));
  EXPECT_THAT(store.error().Message(), HasSubstr("unmarshaling settings for suricata policy 4"));
}

}  // namespace suricata_migration_test
}  // namespace tavrin::sensordb
