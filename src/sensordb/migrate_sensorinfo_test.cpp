/*
 * Checks three upgrade steps of the sensor database by their effect on stored rows. A test builds
 * a database at a version before the step, with rows in the old shape, then opens the store, which
 * runs the upgrades, and reads the tables back with SQL. Exporter forms are compared after a
 * decode and encode of both sides, so their layout does not matter. The failure case opens the
 * store through Open instead of MustOpen and looks at the error text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/metadata/exporter.h"
#include "sensordb/testsupport/legacy.h"

namespace tavrin::sensordb {
namespace sensorinfo_migration_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class SensorInfoMigrationTest : public testsupport::LegacyStoreTest {
 protected:
  // Lets the tests pass a query without naming the support namespace; args fill the placeholders
  // of q.
  std::vector<std::string> Texts(sql::DBAccess& db, std::string_view q, const sql::Args& args = {}) {
    return testsupport::Texts(db, q, args);
  }
};

TEST_F(SensorInfoMigrationTest, DescriptiveColumnsBecomeTheInformationObject) {
  // Sensor 1 has values and one empty address, while sensor 2 leaves all seven columns unset. The
  // INSERT writes LastIpv6Address where the migration writes LastIPv6Address; SQLite ignores case
  // in column names, so both reach the same column.
  BuildAt(Before("138.0.0"), R"sql(
INSERT INTO Sensor (ID, UID, LastIPv4Address, LastIpv6Address, MacAddress, LastKnownOSName, LastKnownDeviceVersion,
                    DeviceType, PlatformType)
  VALUES (1, 'a', '10.0.0.1', '', 'aa:bb:cc:dd:ee:ff', 'linux <lts>', '5.1', 'vm', 'x86');
INSERT INTO Sensor (ID, UID) VALUES (2, 'b');
)sql");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  EXPECT_THAT(Texts(db, "SELECT Information FROM Sensor ORDER BY ID"),
              ElementsAre(R"({"network.address.mac":"aa:bb:cc:dd:ee:ff","network.address.v4":"10.0.0.1",)"
                          R"("network.address.v6":"","os.name":"linux \u003clts\u003e","os.version":"5.1",)"
                          R"("platform":"vm","platform.type":"x86"})",
                          R"({"network.address.mac":"","network.address.v4":"","network.address.v6":"",)"
                          R"("os.name":"","os.version":"","platform":"","platform.type":""})"));
  // Here the names are compared as text, where case counts. A misspelt name would match nothing
  // and the check would pass whether or not the column was dropped.
  EXPECT_THAT(Texts(db,
                    "SELECT name FROM pragma_table_info('Sensor') WHERE name IN ('LastIPv4Address', "
                    "'LastIpv6Address', 'MacAddress', 'LastKnownOSName', 'LastKnownDeviceVersion', 'DeviceType', "
                    "'PlatformType')"),
              IsEmpty());
  // The store reads the object back as the sensor's information.
  EXPECT_THAT(Texts(db, "SELECT json_extract(Information, '$.\"os.version\"') FROM Sensor WHERE ID = 1"),
              ElementsAre("5.1"));
}

// The form of two exporter types, one with an interface-route field inside a
// field set; the normal form of the stored text is what a round trip gives.
constexpr std::string_view kExporterMeta = R"({
 "kafka": {"name": "Kafka", "type": "kafka", "version": "1", "description": "d", "deployment": {}, "icons": {},
   "elements": [
     {"type": "field", "fieldProperties": {"type": "text", "name": "Server", "fieldName": "server"}},
     {"type": "fieldSet", "fieldSetProperties": {"columns": 2, "title": "Routes", "elements": [
       {"type": "field", "fieldProperties": {"type": "interfaceRoute", "name": "Route", "fieldName": "route"}},
       {"type": "field", "fieldProperties": {"type": "text", "name": "Topic", "fieldName": "topic"}}]}},
     {"type": "field"}]},
 "syslog": {"name": "Syslog", "type": "syslog", "version": "2", "description": "", "deployment": {}, "icons": {},
   "elements": [{"type": "field", "fieldProperties": {"type": "text", "name": "Host", "fieldName": "host"}}]}
})";
// The same form without the "route" element. The field set keeps its title, its column count and
// the "topic" field, and the bare "field" element without properties must survive too.
constexpr std::string_view kExporterMetaAfter = R"({
 "kafka": {"name": "Kafka", "type": "kafka", "version": "1", "description": "d", "deployment": {}, "icons": {},
   "elements": [
     {"type": "field", "fieldProperties": {"type": "text", "name": "Server", "fieldName": "server"}},
     {"type": "fieldSet", "fieldSetProperties": {"columns": 2, "title": "Routes", "elements": [
       {"type": "field", "fieldProperties": {"type": "text", "name": "Topic", "fieldName": "topic"}}]}},
     {"type": "field"}]},
 "syslog": {"name": "Syslog", "type": "syslog", "version": "2", "description": "", "deployment": {}, "icons": {},
   "elements": [{"type": "field", "fieldProperties": {"type": "text", "name": "Host", "fieldName": "host"}}]}
})";

// Brings a form to the encoder's own layout so that two texts can be compared. Text that does not
// decode is recorded as a test failure and gives an empty string, so two bad texts do not pass as
// equal. The message after EXPECT_TRUE is evaluated only on failure, so error() is not asked of a
// good result.
std::string Normal(std::string_view text) {
  auto md = metadata::ExporterMetadata::Decode(text);
  EXPECT_TRUE(md) << md.error().Message();
  auto out = md ? md->Encode() : util::Result<std::string>("");
  return out.value_or("");
}

// Instances k1 and k2 are of type kafka and s1 is of type syslog, but all three have a "route"
// parameter. This shows that the type decides what is deleted, not the field's name. The rows come
// to seven in PolicyConfig and two in SensorConfigExceptions, the counts that
// WithoutExporterFormsNothingChanges expects.
constexpr std::string_view kExporterParams = R"sql(
INSERT INTO Policy (ID, Name) VALUES (1, 'p1'), (2, 'p2'), (3, 'p3');
INSERT INTO Sensor (ID, UID) VALUES (1, 's');
INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES
  (1, 'bro.exporters.k1.type', 'kafka', 4), (1, 'bro.exporters.k1.route', 'eth0', 4),
  (1, 'bro.exporters.k1.topic', 't', 4),
  (2, 'bro.exporters.k2.type', 'kafka', 4), (2, 'bro.exporters.k2.route', 'eth1', 4),
  (3, 'bro.exporters.s1.type', 'syslog', 4), (3, 'bro.exporters.s1.route', 'x', 4);
INSERT INTO SensorConfigExceptions (ParentID, Key, Value, ValueType) VALUES
  (1, 'bro.exporters.k1.route', 'eth9', 4), (1, 'bro.exporters.s1.route', 'y', 4);
INSERT INTO SensorDesiredConfig (ParentID, Key, Value, ValueType) VALUES (1, 'bro.exporters.k1.route', 'eth0', 4);
)sql";

TEST_F(SensorInfoMigrationTest, InterfaceRouteFieldsLeaveTheExporterForms) {
  // The form is pasted into a single-quoted SQL literal, so kExporterMeta must not contain a
  // single quote.
  BuildAt(Before("140.0.0"), std::string(kExporterParams) +
                                 "INSERT INTO GlobalStorage (Name, Value) VALUES ('policyExporterMeta', '" +
                                 std::string(kExporterMeta) + "');");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  auto stored = Texts(db, "SELECT Value FROM GlobalStorage WHERE Name = 'policyExporterMeta'");
  ASSERT_THAT(stored, ::testing::SizeIs(1));
  // The expected text goes through Normal as well, since it is laid out for reading and not as the
  // encoder writes it.
  EXPECT_EQ(Normal(stored[0]), Normal(kExporterMetaAfter));
  // Each kafka instance loses its route; the syslog instance keeps its own,
  // and so do the sensors' desired values; exceptions lose the key.
  EXPECT_THAT(Texts(db, "SELECT ParentID || ':' || Key FROM PolicyConfig"),
              UnorderedElementsAre("1:bro.exporters.k1.type", "1:bro.exporters.k1.topic", "2:bro.exporters.k2.type",
                                   "3:bro.exporters.s1.type", "3:bro.exporters.s1.route"));
  // The exception for k1 goes with its field, while the one for s1 stays because no syslog field
  // was removed.
  EXPECT_THAT(Texts(db, "SELECT Key FROM SensorConfigExceptions"), ElementsAre("bro.exporters.s1.route"));
  // The migration deletes from PolicyConfig and SensorConfigExceptions and leaves this table
  // alone.
  EXPECT_THAT(Texts(db, "SELECT Key FROM SensorDesiredConfig"), ElementsAre("bro.exporters.k1.route"));
}

// The parameters are the same, but no form is stored, so the step ends before it looks at them and
// even the kafka routes stay.
TEST_F(SensorInfoMigrationTest, WithoutExporterFormsNothingChanges) {
  BuildAt(Before("140.0.0"), kExporterParams);
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  // A failed query gives -1, which no count can equal.
  EXPECT_EQ(sql::QueryInteger(store->DB(), "SELECT count(*) FROM PolicyConfig").value_or(-1), 7);
  EXPECT_EQ(sql::QueryInteger(store->DB(), "SELECT count(*) FROM SensorConfigExceptions").value_or(-1), 2);
}

// The stored text is valid JSON, but the type's entry is a number where an object is needed. The
// error has to name both the version that failed and the decoder's reason.
TEST_F(SensorInfoMigrationTest, UnreadableExporterFormsFailTheStep) {
  BuildAt(Before("140.0.0"),
          "INSERT INTO GlobalStorage (Name, Value) VALUES ('policyExporterMeta', '{\"kafka\": 5}');");
  auto store = Open();
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(), ::testing::HasSubstr("failed to upgrade Tavrin database to version 140.0.0"));
  EXPECT_THAT(store.error().Message(), ::testing::HasSubstr("Failed to deserialize object from JSON."));
}

// Values written while the column had numeric affinity keep the text they
// read as; the column takes text from then on, so a new "6.0" stays "6.0".
TEST_F(SensorInfoMigrationTest, ImageUpdateVersionBecomesText) {
  // Covers a fraction, a whole number written with a decimal part, text that is no number, an
  // empty string, an explicit NULL and a column left out.
  BuildAt(Before("145.0.0"), R"sql(
INSERT INTO Sensor (ID, UID, ImageUpdateVersion) VALUES (1, 'a', '5.3'), (2, 'b', '6.0'), (3, 'c', '6.1.2'),
                                                        (4, 'd', ''), (5, 'e', NULL);
INSERT INTO Sensor (ID, UID) VALUES (6, 'f');
)sql");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  EXPECT_THAT(Texts(db, "SELECT type FROM pragma_table_info('Sensor') WHERE name = 'ImageUpdateVersion'"),
              ElementsAre("TEXT"));
  // '6.0' had already become the number 6 when it was inserted, so its text is "6". The NULL of
  // sensor 5 reads as an empty string; had it stayed NULL, coalesce would show 'null'.
  EXPECT_THAT(Texts(db, "SELECT coalesce(ImageUpdateVersion, 'null') FROM Sensor ORDER BY ID"),
              ElementsAre("5.3", "6", "6.1.2", "", "", ""));
  // Numeric affinity would turn "6.10" into 6.1, so getting the text back unchanged shows that the
  // new type is in force.
  ASSERT_TRUE(db.ExecRC("UPDATE Sensor SET ImageUpdateVersion = ? WHERE ID = 1", {std::string("6.10")}));
  EXPECT_THAT(Texts(db, "SELECT typeof(ImageUpdateVersion) || ' ' || ImageUpdateVersion FROM Sensor WHERE ID = 1"),
              ElementsAre("text 6.10"));
}

}  // namespace sensorinfo_migration_test
}  // namespace tavrin::sensordb
