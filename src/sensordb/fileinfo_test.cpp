/*
 * Checks deployed-file records, pending files and hash lookup on the store FreshStoreTest
 * provides, through the SensorDB methods and, for the listing, through getAllSensorFileInfo. SetUp
 * adds one sensor, s-1, whose ID the fixture keeps and which Record and Config put into the rows
 * they build. Within a test the steps depend on their order: later expectations rest on rows that
 * earlier steps wrote, replaced or deleted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/records.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace {

using namespace std::chrono_literals;

class DeployedFileTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Sensor (UID) VALUES ('s-1')");
    sensor = Count("SELECT ID FROM Sensor WHERE UID = 's-1'");
  }
  // StoreID is left alone because UpdateSensorFileInfo fills it in from the store name.
  domain::SensorFileInfo Record(int64_t file_id, std::string name = "") {
    domain::SensorFileInfo info;
    info.ParentID = sensor;
    info.FileID = file_id;
    info.Name = std::move(name);
    return info;
  }
  void Config(std::string_view table, const std::string& key, int64_t value) {
    Exec(util::Sprintf("INSERT OR REPLACE INTO %s (ParentID, Key, Value, ValueType) VALUES (?, ?, ?, 3)", table),
         {sensor, key, std::to_string(value)});
  }
  int64_t sensor = 0;
};

TEST_F(DeployedFileTest, RecordsByStoreAndName) {
  const auto rules = AddFile("suricata", "all.rules", "alert ip any any -> any any (sid:1;)");
  const auto hosts = AddFile("input", "hosts.tsv", "10.0.0.1\n");

  ASSERT_TRUE(db_->UpdateSensorFileInfo("suricata", Record(rules.ID)));
  // The input store has no default name, so an unnamed record is refused; the suricata one above
  // was stored as suricata.rules.
  auto unnamed = db_->UpdateSensorFileInfo("input", Record(hosts.ID));
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().Is(domain::ErrNoName));

  auto got = db_->GetSensorFileInfo("suricata", "suricata.rules", "s-1");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value()) << "the store's default name";
  EXPECT_EQ((*got)->FileID, rules.ID);
  EXPECT_FALSE((*got)->DeployedAt);

  // The explicit name equals the default given before, so this record meets the same row and must
  // replace it, not add a second.
  auto again = Record(rules.ID, "suricata.rules");
  again.DeployedAt = std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} + 8h;
  again.LoadedVia = 2;
  again.Attributes.Set("status", vxjson::JSONValue("loaded"));
  ASSERT_TRUE(db_->UpdateSensorFileInfo("suricata", again));
  EXPECT_EQ(Count("SELECT count(*) FROM SensorFileInfo"), 1) << "replaced whole";
  got = db_->GetSensorFileInfo("suricata", "suricata.rules", "s-1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->DeployedAt, again.DeployedAt);
  EXPECT_EQ((*got)->LoadedVia, std::optional<int32_t>(2));
  EXPECT_EQ((*got)->Attributes.AsString("status"), "loaded");

  ASSERT_TRUE(db_->UpdateSensorFileInfo("input", Record(hosts.ID, "hosts.tsv")));
  auto all = getAllSensorFileInfo(*db_, sensor, "input");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Name, "hosts.tsv");

  // Three ways to find nothing: a missing name is an empty optional, an unknown store ErrNotFound
  // and an unknown sensor ErrNoRows.
  EXPECT_FALSE(db_->GetSensorFileInfo("suricata", "other.rules", "s-1")->has_value());
  EXPECT_TRUE(db_->GetSensorFileInfo("nope", "x", "s-1").error().Is(domain::ErrNotFound));
  EXPECT_TRUE(db_->GetSensorFileInfo("input", "x", "unknown").error().Is(sql::ErrNoRows));
  EXPECT_FALSE(db_->UpdateSensorFileInfo("input", Record(0, "no-file.tsv"))) << "a record names a stored file";

  ASSERT_TRUE(db_->DeleteSensorFileInfo("input", "hosts.tsv", "s-1"));
  // The row is already gone here; a repeated delete still succeeds.
  EXPECT_TRUE(db_->DeleteSensorFileInfo("input", "hosts.tsv", "s-1"));
  EXPECT_TRUE(db_->DeleteSensorFileInfo("input", "x", "unknown").error().Is(sql::ErrNoRows));
  EXPECT_EQ(Count("SELECT count(*) FROM SensorFileInfo"), 1);
}

TEST_F(DeployedFileTest, PendingFilesAndHashes) {
  // Both files have the same store and name, so only their IDs and contents tell them apart.
  const auto f7 = AddFile("kafka", "schema.tgz", "schema seven");
  const auto f5 = AddFile("kafka", "schema.tgz", "schema five");
  EXPECT_FALSE(db_->GetPendingFile(sensor, "kafka-file-id")) << "no desired value";
  Config("SensorDesiredConfig", "kafka-file-id", f7.ID);
  Config("SensorLastKnownConfig", "kafka-file-id", f7.ID);
  EXPECT_FALSE(db_->GetPendingFile(sensor, "kafka-file-id"));
  Config("SensorLastKnownConfig", "kafka-file-id", f5.ID);
  auto pending = db_->GetPendingFile(sensor, "kafka-file-id");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->ID, f7.ID);
  EXPECT_EQ(pending->Hash, f7.Hash);
  // The known value is still f5, so only the zero desired value can explain the empty result.
  Config("SensorDesiredConfig", "kafka-file-id", 0);
  EXPECT_FALSE(db_->GetPendingFile(sensor, "kafka-file-id"));

  EXPECT_EQ(db_->GetHash(Record(f5.ID)), f5.Hash);
  EXPECT_TRUE(db_->SensorFileInfoHasHash(Record(f5.ID), f5.Hash));
  EXPECT_FALSE(db_->SensorFileInfoHasHash(Record(f5.ID), f7.Hash));
  EXPECT_EQ(db_->GetHash(Record(0)), "");
  ASSERT_TRUE(db_->DeleteFiles({f5.ID}));
  // Capture starts only now, so the single expected line comes from the lookup of the deleted
  // file.
  testing::LogCapture logs;
  EXPECT_EQ(db_->GetHash(Record(f5.ID)), "");
  EXPECT_EQ(logs.Matching("GetFileInfo failed for file ID " + std::to_string(f5.ID)).size(), 1u);
}

TEST_F(DeployedFileTest, FileOfAContentHashByTenant) {
  const auto system = AddFile("input", "a", "same bytes", "ALL");
  const auto shared = AddFile("input", "b", "same bytes", "shared");
  const auto mine = AddFile("input", "c", "same bytes", "acme");
  // No expectation names this file: it holds the same bytes but belongs to a tenant that is never
  // asked for.
  AddFile("input", "d", "same bytes", "other");
  EXPECT_EQ(db_->HashToFileID(mine.Hash, "acme").value_or(0), mine.ID);
  // third has no file of its own, so the shared one wins, and once that is deleted the ALL one.
  EXPECT_EQ(db_->HashToFileID(mine.Hash, "third").value_or(0), shared.ID);
  ASSERT_TRUE(db_->DeleteFiles({shared.ID}));
  EXPECT_EQ(db_->HashToFileID(mine.Hash, "third").value_or(0), system.ID);
  EXPECT_TRUE(db_->HashToFileID(std::string(64, '0'), "acme").error().Is(sql::ErrNoRows));
}

}  // namespace
}  // namespace tavrin::sensordb
