// The batched readers of a sensor list give, for every sensor, what the
// single readers give for it: sensors with every kind of stored state, one
// without any, one that never published metadata, one whose metadata file
// row is gone, and an id no sensor has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/policymeta.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::completion_test {
namespace {

using vxjson::JSONObject;

const std::string kMeta = testsupport::MetaJSON(
    R"({"a.param":{"type":"string"},"a.pw":{"type":"string","vx:type":"Password"},"a.count":{"type":"integer"},)"
    R"("bro.exporters.instances":{"type":"string"}})");
const std::string kOtherMeta = testsupport::MetaJSON(R"({"b.param":{"type":"string"}})");

// Sensor 1 has every kind of state; 2 shares 1's metadata and has nothing
// else; 3 has its own metadata; 4 never published any; 5's metadata file
// row is gone; 99 is no sensor.
class BatchedReadersTest : public testsupport::ParameterTablesTest {
 protected:
  void SetUp() override {
    ParameterTablesTest::SetUp();
    Exec("INSERT INTO Sensor (ID, UID, GroupID) VALUES (1, 's1', 0), (2, 's2', 0), (3, 's3', 0), (4, 's4', 0), "
         "(5, 's5', 0)");
    for (const char* uid : {"s1", "s2", "s5"}) ASSERT_TRUE(db_->UpdateSensorMetadata(uid, Blob(kMeta)));
    ASSERT_TRUE(db_->UpdateSensorMetadata("s3", Blob(kOtherMeta)));
    PublishExporters("s1", {"kx"});
    Put(ParameterTable::SensorLastKnownConfig, 1,
        JSONObject({{"a.param", "reported"}, {"a.pw", "reported-secret"}, {"unknown.key", "x"}, {"a.count", 3}}));
    Put(ParameterTable::SensorDesiredConfig, 1, JSONObject({{"a.param", "wanted"}, {"a.pw", "sealed-secret"}}));
    Put(ParameterTable::SensorConfigExceptions, 1, JSONObject({{"a.param", "mine"}, {"a.pw", "my-secret"}}));
    Put(ParameterTable::SensorLastKnownConfig, 3, JSONObject({{"b.param", "three"}}));
    Put(BoolTable::SensorPkgExceptions, 1, vxjson::BoolMap{{"pkg-a", true}, {"pkg-b", false}});
    Put(BoolTable::SensorPkgExceptions, 3, vxjson::BoolMap{{"pkg-c", true}});
    Exec("UPDATE SensorConfigExceptions SET Acknowledged = 1, AcknowledgedBy = 'ack' WHERE Key = 'a.param'");
    domain::ExporterFilter f;
    f.Name = "f";
    f.Value = JSONObject({{"k", "v"}});
    f.CreatedBy = f.UpdatedBy = "maker";
    ASSERT_TRUE(db_->AddExporterFilter(f));
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
      updateExporterFilters(tx, FilterTable::SensorExporterFilterExceptions, 1, "op",
                            JSONObject({{"bro.export.kx.filter", f.ID}}));
    }));
    // Sensor 5 names a metadata file that no longer exists.
    Exec("PRAGMA foreign_keys = OFF");
    Exec("UPDATE Sensor SET ConfigMetaFileID = 987654 WHERE ID = 5");
    Exec("PRAGMA foreign_keys = ON");
  }
  std::string UID(int64_t id) { return id == 99 ? "s99" : "s" + std::to_string(id); }
  static std::string Text(const auto& v) {
    std::string text = vxjson::MustEncode(v);
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  const domain::IDList ids_ = {1, 2, 3, 4, 5, 99};
};

// A single result and a batched one agree: both failed (for want of
// metadata or otherwise) or both hold the same value.
template <class T, class Show>
void ExpectSame(const util::Result<T>& single, const util::Result<T>& batched, Show show, int64_t id) {
  ASSERT_EQ(single.has_value(), batched.has_value())
      << "sensor " << id << ": " << (single ? batched.error().Message() : single.error().Message());
  if (!single) {
    EXPECT_EQ(single.error().Is(domain::ErrNoMetadata), batched.error().Is(domain::ErrNoMetadata)) << id;
    return;
  }
  EXPECT_EQ(show(*single), show(*batched)) << "sensor " << id;
}

TEST_F(BatchedReadersTest, MetadataAsTheSingleReadersShareParsedCopies) {
  auto mds = db_->GetSensorsMetadata(ids_);
  auto ems = db_->GetSensorsExporterMeta(ids_);
  ASSERT_TRUE(mds) << mds.error().Message();
  ASSERT_TRUE(ems) << ems.error().Message();
  ASSERT_EQ(mds->size(), ids_.size());
  for (int64_t id : ids_) {
    ExpectSame(db_->GetSensorMetadata(UID(id)), mds->at(id), [](const auto& md) { return *md->Encode(); }, id);
    ExpectSame(
        db_->GetSensorExporterMeta(UID(id)), ems->at(id),
        [](const auto& em) { return em ? *em->Encode() : std::string("none"); }, id);
  }
  EXPECT_TRUE(mds->at(4).error().Is(domain::ErrNoMetadata));
  EXPECT_FALSE(mds->at(5));
  EXPECT_TRUE(mds->at(99).error().Is(sql::ErrNoRows));
  // Equal metadata is parsed once for the page.
  EXPECT_EQ(mds->at(1)->get(), mds->at(2)->get());
  EXPECT_NE(mds->at(1)->get(), mds->at(3)->get());
}

TEST_F(BatchedReadersTest, TablesAndDesiredConfigurationAsTheSingleReaders) {
  auto exceptions = db_->GetSensorsExceptions(ids_);
  auto data = db_->GetSensorsExceptionsData(ids_);
  auto desired = db_->GetSensorsDesiredConfig(ids_);
  auto filters = db_->GetSensorsExporterFilterExceptions(ids_);
  auto pkgs = db_->GetSensorsPkgExceptions(ids_);
  auto pkg_data = db_->GetSensorsPkgExceptionsData(ids_);
  ASSERT_TRUE(exceptions && data && desired && filters && pkgs && pkg_data);
  auto show = [](const auto& v) { return Text(v); };
  for (int64_t id : ids_) {
    ExpectSame(db_->GetSensorExceptionsBySensorID(id), util::Result<JSONObject>(exceptions->at(id)), show, id);
    ExpectSame(db_->GetSensorExceptionsDataByID(id),
               util::Result<std::map<std::string, domain::ExceptionsData>>(data->at(id)), show, id);
    ExpectSame(db_->GetSensorDesiredConfig(id), desired->at(id), show, id);
    ExpectSame(db_->GetSensorExporterFilterExceptions(id), util::Result<JSONObject>(filters->at(id)), show, id);
    ExpectSame(db_->GetSensorPkgExceptions(id), util::Result<vxjson::BoolMap>(pkgs->at(id)), show, id);
    ExpectSame(db_->GetSensorPkgExceptionsDataByID(id),
               util::Result<std::map<std::string, domain::ExceptionsData>>(pkg_data->at(id)), show, id);
  }
  // The cases above are not all empty: the reported password is left out
  // of the desired configuration, the stored one decrypted.
  EXPECT_EQ(Text(*desired->at(1)), R"({"a.count":3,"a.param":"wanted","a.pw":"sealed-secret"})");
  EXPECT_TRUE(data->at(1).at("a.param").Acknowledged);
  EXPECT_EQ(Text(exceptions->at(1)), R"({"a.param":"mine","a.pw":"my-secret"})");
  EXPECT_FALSE(desired->at(4));
}

TEST_F(BatchedReadersTest, ListsLongerThanOneStatementTakeAreReadWhole) {
  Exec("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 100 + ?) "
       "INSERT INTO Sensor (ID, UID, GroupID) SELECT i, 'many-' || i, 0 FROM n",
       {static_cast<int64_t>(kIDBatch) + 20});
  const int64_t last = 100 + static_cast<int64_t>(kIDBatch) + 20;
  Put(BoolTable::SensorPkgExceptions, 100, vxjson::BoolMap{{"first", true}});
  Put(BoolTable::SensorPkgExceptions, last, vxjson::BoolMap{{"last", true}});
  domain::IDList ids;
  for (int64_t id = 100; id <= last; ++id) ids.push_back(id);
  auto pkgs = db_->GetSensorsPkgExceptions(ids);
  ASSERT_TRUE(pkgs) << pkgs.error().Message();
  EXPECT_EQ(pkgs->size(), ids.size());
  EXPECT_EQ(Text(pkgs->at(100)), R"({"first":true})");
  EXPECT_EQ(Text(pkgs->at(last)), R"({"last":true})");
  EXPECT_EQ(Text(pkgs->at(last - 1)), "{}");
}

TEST_F(BatchedReadersTest, AnEmptyListReadsNothing) {
  auto exceptions = db_->GetSensorsExceptions({});
  auto mds = db_->GetSensorsMetadata({});
  ASSERT_TRUE(exceptions && mds);
  EXPECT_TRUE(exceptions->empty());
  EXPECT_TRUE(mds->empty());
}

}  // namespace
}  // namespace tavrin::sensordb::completion_test
