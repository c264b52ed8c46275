/*
 * Tests the acknowledgement records of sensor exceptions and the storing of a sensor's
 * packet-capture schema against a fresh store holding one sensor. Rows are partly written with
 * plain SQL, to reach states such as missing columns or broken text that the store's own methods
 * would not produce.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/records.h"
#include "lib/vxjson/schema.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

class SensorHelperTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Sensor (UID) VALUES ('s')");
    // The insert leaves the ID to the database, so it is read back here.
    sensor = Count("SELECT ID FROM Sensor WHERE UID = 's'");
  }
  int64_t sensor = 0;
};

TEST_F(SensorHelperTest, ExceptionAcknowledgements) {
  // Leaves the acknowledgement columns unset, so the first read below has to cope with NULL.
  Exec("INSERT INTO SensorConfigExceptions (ParentID, Key, Value, ValueType, CreatedBy) VALUES (?, 'a', '1', 3, 'op')",
       {sensor});
  Exec("INSERT INTO SensorPkgExceptions (ParentID, Key, Value) VALUES (?, 'vantrel:bzar', 1)", {sensor});
  auto data = getSensorExceptionsDataByID(*db_, ExceptionTable::SensorConfigExceptions, sensor);
  ASSERT_TRUE(data) << data.error().Message();
  ASSERT_EQ(data->size(), 1u);
  EXPECT_FALSE(data->at("a").Acknowledged);
  EXPECT_FALSE(data->at("a").AcknowledgedAt);
  EXPECT_EQ(data->at("a").CreatedBy, "op");

  ASSERT_TRUE(updateSensorExceptionAckState(*db_, ExceptionTable::SensorConfigExceptions, sensor, "lead", "a", true));
  ASSERT_TRUE(updateSensorExceptionAckState(*db_, ExceptionTable::SensorPkgExceptions, sensor, "lead", "none", true))
      << "a key without a row changes nothing";
  data = getSensorExceptionsDataByID(*db_, ExceptionTable::SensorConfigExceptions, sensor);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->at("a").Acknowledged);
  EXPECT_EQ(data->at("a").AcknowledgedBy, "lead");
  EXPECT_TRUE(data->at("a").AcknowledgedAt);
  auto packages = getSensorExceptionsDataByID(*db_, ExceptionTable::SensorPkgExceptions, sensor);
  ASSERT_TRUE(packages);
  // The update aimed at the key "none" must not have touched the other package of the same sensor.
  EXPECT_FALSE(packages->at("vantrel:bzar").Acknowledged);
}

// Follows one sensor from no schema, through a stored one, to text that cannot be parsed.
TEST_F(SensorHelperTest, PacketCaptureSchema) {
  auto none = db_->GetSensorZPCAPSchema("s");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Schema);
  EXPECT_TRUE(none->Incompatible) << "never reported";

  vxjson::Schema schema;
  ASSERT_TRUE(schema.UnmarshalJSON(R"({"type":"object","properties":{"rule":{"type":"string"}}})"));
  ASSERT_TRUE(db_->UpdateSensorZPCAPSchema("s", schema));
  ASSERT_TRUE(db_->UpdateSensorZPCAPSchema("s", schema)) << "the same again";
  auto stored = db_->GetSensorZPCAPSchema("s");
  ASSERT_TRUE(stored && stored->Schema);
  EXPECT_TRUE(stored->Schema->Equals(schema));
  EXPECT_TRUE(stored->Incompatible) << "it differs from the server's own";

  // The schema text stays the same, so the second report is written only because the incompatible
  // flag now comes out false.
  db_->SetSingleSensorMode(true);
  ASSERT_TRUE(db_->UpdateSensorZPCAPSchema("s", schema));
  EXPECT_FALSE(db_->GetSensorZPCAPSchema("s")->Incompatible);
  // Updating an unknown sensor gives a message with its UID, while reading one gives the plain
  // ErrNoRows.
  EXPECT_EQ(db_->UpdateSensorZPCAPSchema("ghost", schema).error().Message(), "Sensor not found: ghost");
  EXPECT_TRUE(db_->GetSensorZPCAPSchema("ghost").error().Is(sql::ErrNoRows));

  // Broken text must give an error and not pass as "never reported".
  Exec("UPDATE Sensor SET ZorpaPCAPSchema = '{not json' WHERE UID = 's'");
  EXPECT_FALSE(db_->GetSensorZPCAPSchema("s"));
}

}  // namespace
}  // namespace tavrin::sensordb
