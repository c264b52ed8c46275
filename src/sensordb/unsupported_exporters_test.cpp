/*
 * Feeds configurations to the exclusion of unsupported exporter instances and checks what it
 * leaves of them. The fixture publishes different exporter types for its sensors, so one method
 * can be judged by a sensor's own types, by none, or by the union under ID 0. A table of cases
 * covers the calls that succeed. Two further tests cover a list that is no text and metadata that
 * cannot be read, where the call must fail.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/metadata/exporter.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/policymeta.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using vxjson::JSONObject;

// Sensor 1 offers "kx"; sensor 2 published no exporter metadata; sensor 3
// offers "other", so the policies' union holds both types.
class UnsupportedExportersTest : public testsupport::ParameterTablesTest {
 protected:
  // The IDs are fixed because the cases name sensors by ID, while exporters are published by UID;
  // the sensor rows therefore come before the publications.
  void SetUp() override {
    ParameterTablesTest::SetUp();
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's1'), (2, 's2'), (3, 's3')");
    PublishExporters("s1", {"kx"});
    PublishExporters("s3", {"other"});
  }
  // The tested method returns nothing and raises its errors, which come back here as a failed
  // status. The configuration is edited in place, so the caller inspects its own object
  // afterwards.
  util::Status Exclude(int64_t sensor_id, JSONObject& config) {
    return InTx([&](sql::DBAccess& tx) { db_->excludeUnsupportedDynamicExporters(tx, sensor_id, config); });
  }
};

// In the longest case "c, b ,a" splits into c, b and a, and "nope" is not on offer. The prefix
// "bro.exporters.b." takes b's type, host and deep.field but spares "bb", whose name goes on
// before the dot. The rest is joined as "c,a".
TEST_F(UnsupportedExportersTest, InstancesOfTypesNotOfferedGoWithAllTheirKeys) {
  struct Case {
    std::string name;
    int64_t sensor_id;
    JSONObject config, want;
  };
  const JSONObject plain = {{"bro.exporters.dynamic.enable", true}, {"other.key", 1}};
  const std::vector<Case> cases = {
      {"no instance list changes nothing", 1, plain, plain},
      {"a blank list changes nothing, keys of no listed instance included",
       1,
       {{"bro.exporters.instances", " "}, {"bro.exporters.x.type", "nope"}},
       {{"bro.exporters.instances", " "}, {"bro.exporters.x.type", "nope"}}},
      {"when every instance is supported the list keeps its blanks",
       1,
       {{"bro.exporters.instances", "a, b"}, {"bro.exporters.a.type", "kx"}, {"bro.exporters.b.type", "kx"}},
       {{"bro.exporters.instances", "a, b"}, {"bro.exporters.a.type", "kx"}, {"bro.exporters.b.type", "kx"}}},
      {"an unsupported instance leaves the list in order, without blanks",
       1,
       {{"bro.exporters.instances", "c, b ,a"},
        {"bro.exporters.a.type", "kx"},
        {"bro.exporters.b.type", "nope"},
        {"bro.exporters.b.host", "h"},
        {"bro.exporters.b.deep.field", 2},
        {"bro.exporters.bb.type", "kx"},
        {"bro.exporters.c.type", "kx"},
        {"bro.exporters.disabled", "b"}},
       {{"bro.exporters.instances", "c,a"},
        {"bro.exporters.a.type", "kx"},
        {"bro.exporters.bb.type", "kx"},
        {"bro.exporters.c.type", "kx"},
        {"bro.exporters.disabled", "b"}}},
      {"an instance without a type is not supported",
       1,
       {{"bro.exporters.instances", "a"}, {"bro.exporters.a.host", "h"}},
       {{"bro.exporters.instances", ""}}},
      {"a type that is no text is not supported",
       1,
       {{"bro.exporters.instances", "a"}, {"bro.exporters.a.type", 7}},
       {{"bro.exporters.instances", ""}}},
      {"a sensor without exporter metadata supports no instance",
       2,
       {{"bro.exporters.instances", "a"}, {"bro.exporters.a.type", "kx"}},
       {{"bro.exporters.instances", ""}}},
      {"a sensor's own types decide, not those of other sensors",
       1,
       {{"bro.exporters.instances", "a,o"}, {"bro.exporters.a.type", "kx"}, {"bro.exporters.o.type", "other"}},
       {{"bro.exporters.instances", "a"}, {"bro.exporters.a.type", "kx"}}},
      {"sensor 0 is judged by the policies' union of types",
       0,
       {{"bro.exporters.instances", "a,o,n"},
        {"bro.exporters.a.type", "kx"},
        {"bro.exporters.o.type", "other"},
        {"bro.exporters.n.type", "nope"}},
       {{"bro.exporters.instances", "a,o"}, {"bro.exporters.a.type", "kx"}, {"bro.exporters.o.type", "other"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the call edits its argument, hence a copy.
    JSONObject config = c.config.Copy();
    ASSERT_TRUE(Exclude(c.sensor_id, config));
    // Encoded text tells the number 7 from the text "7" and shows both configurations when they
    // differ.
    EXPECT_EQ(vxjson::MustEncode(config), vxjson::MustEncode(c.want));
  }
}

TEST_F(UnsupportedExportersTest, AListThatIsNoTextRaises) {
  // The number 3 fails before any type is looked up, so instance a plays no part.
  JSONObject config = {{"bro.exporters.instances", 3}, {"bro.exporters.a.type", "kx"}};
  auto st = Exclude(1, config);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("\"bro.exporters.instances\" is not text"));
}

TEST_F(UnsupportedExportersTest, UnreadableExporterMetadataRaises) {
  // The sensor names a metadata file whose blob is gone.
  for (const auto& e : std::filesystem::directory_iterator(ContentDir())) std::filesystem::remove(e.path());
  // The type is one sensor 1 published, and the call must still fail: taking the failed read for
  // "offers nothing" would silently strip the instance, as happens for sensor 2.
  JSONObject config = {{"bro.exporters.instances", "a"}, {"bro.exporters.a.type", "kx"}};
  EXPECT_FALSE(Exclude(1, config));
}

}  // namespace
}  // namespace tavrin::sensordb
