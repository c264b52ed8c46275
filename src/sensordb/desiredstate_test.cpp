/*
 * Recomputes a sensor's stored desired state inside a write transaction and compares the tables
 * before and after. The first fixture seeds old rows and lets a scripted policy side say what is
 * intended, so a test controls both ends of the change. The second leaves that side out and
 * supplies only a settings callback, so the store's own policy computation runs. In both, the test
 * edits the inputs first, then recomputes, then reads the parameters back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;

// The policy side's answer, set by each test; it may fail instead.
class ScriptedConfigSide : public SensorConfigSide {
 public:
  // The return type has no room for an error, so a failure is raised; it leaves the recompute
  // before its commit and comes back as the status of Update.
  IntendedConfig getIntendedConfig(SensorDB&, sql::DBAccess&, int64_t) override {
    if (fail) sql::RaiseError(util::Error("no policies readable"));
    return intended;
  }
  // Ignores the fail flag: only the configuration request can fail.
  vxjson::BoolMap getIntendedPkgs(SensorDB&, sql::DBAccess&, int64_t) override { return pkgs; }
  // This and the two update methods below write nothing, so changed rows in these tests come from
  // the store's own code and not from this side.
  void updateSensorPkgs(SensorDB&, sql::DBAccess&, int64_t, const std::string&, const vxjson::BoolMap&) override {}
  vxjson::JSONObject updateSensorConfig(SensorDB&, sql::DBAccess&, int64_t, const std::string&,
                                        const vxjson::JSONObject&) override {
    return {};
  }
  void updateSensorExporterFilters(SensorDB&, sql::DBAccess&, int64_t, const std::string&,
                                   const vxjson::JSONObject&) override {}
  IntendedConfig intended;
  vxjson::BoolMap pkgs;
  bool fail = false;
};

class DesiredStateTest : public testsupport::FreshStoreTest {
 protected:
  // The base SetUp must come first, since the statements after it need the open store. If the
  // assertion at the end fails, googletest skips the test body.
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's')");
    // Filter 7 is the row that the filter values in this fixture refer to by ID.
    Exec("INSERT INTO ExporterFilter (ID, Name, Value) VALUES (7, 'f', 'x')");
    // What the sensor had before: a desired value, switch and filter, and
    // an exception and filter of an exporter instance about to go.
    ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      auto& c = *db_->GetCrypter();
      addJSONParametersByID(tx, c, ParameterTable::SensorDesiredConfig, 1, "before",
                            vxjson::JSONObject{{"stale", "x"}, {"kept", "1"}});
      addJSONParametersByID(tx, c, ParameterTable::SensorConfigExceptions, 1, "before",
                            vxjson::JSONObject{{"bro.exporters.old.host", "h"}, {"zeek.workers", "4"}});
      addBoolParametersByID(tx, BoolTable::SensorDesiredPkgs, 1, "before", {{"vantrel:stale", true}});
      updateExporterFilters(tx, FilterTable::SensorDesiredExporterFilter, 1, "before",
                            vxjson::JSONObject{{"bro.exporters.old.filter", int64_t{7}}});
      updateExporterFilters(tx, FilterTable::SensorExporterFilterExceptions, 1, "before",
                            vxjson::JSONObject{{"bro.exporters.old.filter", int64_t{7}}});
      tx.Commit();
      return util::Ok();
    }));
  }
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    o.sensor_config = side_;
    return o;
  }
  // Runs as "planner" while the seeded rows carry "before", so UpdatedBy tells which rows a
  // recompute has written.
  util::Status Recompute() {
    return db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      db_->updateSensorDesiredStateByID(tx, 1, "planner");
      tx.Commit();
      return util::Ok();
    });
  }
  vxjson::JSONObject Params(ParameterTable t) { return getJSONParametersByID(*db_, *db_->GetCrypter(), t, 1); }
  // Built with the fixture, before SetUp runs, so Options can hand it to the store. The test keeps
  // its own pointer and can change the answers while the store is open.
  std::shared_ptr<ScriptedConfigSide> side_ = std::make_shared<ScriptedConfigSide>();
};

TEST_F(DesiredStateTest, TheSensorTakesWhatIsIntended) {
  // Against the seeded rows this drops "stale", repeats "kept" and adds "new". The instance list
  // names only "live", which makes "old" an instance that is gone.
  side_->intended.config = vxjson::JSONObject{{"kept", "1"}, {"new", "n"}, {"bro.exporters.instances", "live"}};
  side_->intended.filters = vxjson::JSONObject{{"bro.exporters.live.filter", int64_t{7}}};
  side_->pkgs = {{"vantrel:bzar", false}};
  ASSERT_TRUE(Recompute());

  // Compares the whole object, so a leftover "stale" key would fail it.
  EXPECT_EQ(Params(ParameterTable::SensorDesiredConfig), side_->intended.config);
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredConfig WHERE Key = 'kept' AND UpdatedBy = 'before'"), 1)
      << "an unchanged value is not rewritten";
  EXPECT_THAT(getJSONExporterFiltersByID(*db_, FilterTable::SensorDesiredExporterFilter, 1),
              ElementsAre(std::pair<const std::string, int64_t>{"bro.exporters.live.filter", 7}))
      << "the filters of the instance no longer listed are gone";
  // Nothing in the intended state mentions exceptions; this one goes because its instance "old" is
  // no longer listed.
  EXPECT_TRUE(getJSONExporterFiltersByID(*db_, FilterTable::SensorExporterFilterExceptions, 1).empty());
  // The host exception of "old" is removed, while "zeek.workers" belongs to no exporter instance
  // and stays.
  EXPECT_EQ(Params(ParameterTable::SensorConfigExceptions), (vxjson::JSONObject{{"zeek.workers", "4"}}));
  // A package switched off is stored as false, not left out, and the seeded "vantrel:stale" is
  // gone.
  EXPECT_EQ(getBoolParametersByID(*db_, BoolTable::SensorDesiredPkgs, 1), side_->pkgs);
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredPkgs WHERE UpdatedBy = 'planner'"), 1);
}

TEST_F(DesiredStateTest, AFailedComputationLeavesTheOldState) {
  // Set after SetUp has committed the old rows, so they are what must survive.
  side_->fail = true;
  auto st = Recompute();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no policies readable");
  EXPECT_EQ(Params(ParameterTable::SensorDesiredConfig), (vxjson::JSONObject{{"stale", "x"}, {"kept", "1"}}));
  EXPECT_EQ(getBoolParametersByID(*db_, BoolTable::SensorDesiredPkgs, 1), (vxjson::BoolMap{{"vantrel:stale", true}}));
}

// Without a side of its own the store computes with its policies, and the
// server's "sensor" settings reach every sensor as they are at that moment.
class OwnPolicySideTest : public testsupport::FreshStoreTest {
 protected:
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    // Captures the fixture, not a copy of the settings, so each call returns their current value.
    o.sensor_settings = [this] { return settings; };
    return o;
  }
  vxjson::JSONObject settings{{"security.brute_force.enable", true}};
};

TEST_F(OwnPolicySideTest, RecomputingReadsTheSettingsAtEachUse) {
  Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's')");
  auto recompute = [&] {
    return db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      db_->updateSensorDesiredStateByID(tx, 1, "planner");
      tx.Commit();
      return util::Ok();
    });
  };
  ASSERT_TRUE(recompute());
  auto desired = [&] { return getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, 1); };
  // The second key is not in the settings; the store's own computation adds it.
  EXPECT_EQ(desired(), (vxjson::JSONObject{{"security.brute_force.enable", true}, {"updates.auto_update_self", true}}));
  // Changed with the store still open: the next recompute must pick it up without a reopen.
  settings = vxjson::JSONObject{{"security.brute_force.enable", false}};
  ASSERT_TRUE(recompute());
  EXPECT_FALSE(desired().AsBoolean("security.brute_force.enable"));
}

}  // namespace
}  // namespace tavrin::sensordb
