/*
 * Runs the sensor configuration methods of the store against a fresh database and checks rows,
 * stamps and write counts. A stub policy side, shared by fixture and store, supplies a fixed
 * intended state, so a recomputation has a known result and can be made to fail on demand. Many
 * tests read the lock's count of ended writes before and after a call, which shows whether the
 * call took a write hold at all. Several tables of cases run in sequence on one store, so a case
 * may start from what the one before it left. Failures are forced with SQLite triggers or the
 * stub, and the tests then check that nothing of the transaction stayed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/records.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

// Intends one configuration value and one switch; may fail instead.
class IntendingSide : public SensorConfigSide {
 public:
  // Raises instead of returning an error, so the failure leaves the recomputation in the middle of
  // its transaction. The flag is looked at on each call, which lets a test turn failure on after
  // the store is open.
  IntendedConfig getIntendedConfig(SensorDB&, sql::DBAccess&, int64_t) override {
    if (fail) sql::RaiseError(util::Error("policies unreadable"));
    IntendedConfig out;
    // A JSON number, not the string "8"; the tests read it back with AsInt64 as proof that a
    // recomputation ran.
    out.config.Set("zeek.workers", vxjson::JSONValue::Number("8"));
    return out;
  }
  vxjson::BoolMap getIntendedPkgs(SensorDB&, sql::DBAccess&, int64_t) override { return {{"vantrel:bzar", true}}; }
  // Records the switches and writes no row, so a test of the pass-through looks at stored_pkgs and
  // not at the database.
  void updateSensorPkgs(SensorDB&, sql::DBAccess&, int64_t, const std::string&,
                        const vxjson::BoolMap& switches) override {
    stored_pkgs.push_back(switches);
  }
  // Stores every value as an exception and answers them.
  vxjson::JSONObject updateSensorConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                        const vxjson::JSONObject& values) override {
    // Writes through the access it is handed, so the rows belong to the caller's transaction and
    // vanish with it if that is not committed.
    addJSONParametersByID(access, *db.GetCrypter(), ParameterTable::SensorConfigExceptions, sensor_id, user, values);
    return values;
  }
  void updateSensorExporterFilters(SensorDB&, sql::DBAccess&, int64_t, const std::string&,
                                   const vxjson::JSONObject&) override {}
  bool fail = false;
  // One entry for each updateSensorPkgs call, in call order; comparing the whole vector therefore
  // also checks how often the store called.
  std::vector<vxjson::BoolMap> stored_pkgs;
};

// Base of the tests here: a fresh store holding one sensor with UID "s", created by "creator".
// That name in Sensor.UpdatedBy later means that no operation has stamped the row.
class SensorConfigTest : public testsupport::FreshStoreTest {
 protected:
  // The base SetUp has to run first, because the sensor is created through db_. The ID is taken
  // from the record after CreateSensor has filled it in.
  void SetUp() override {
    FreshStoreTest::SetUp();
    domain::SensorCatalogItem s = Sensor("s", "sensor");
    ASSERT_TRUE(db_->CreateSensor(s));
    id = s.ID;
  }
  // A sensor of the tenant "acme", not created yet.
  static domain::SensorCatalogItem Sensor(const std::string& uid, const std::string& name) {
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.Name = name;
    s.TenantID = "acme";
    s.CreatedBy = s.UpdatedBy = "creator";
    return s;
  }
  // Gives the store the same object the fixture holds, so a test can set `fail` or read
  // `stored_pkgs` while the store is in use. side_ is built with the fixture object and so exists
  // before SetUp runs.
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    o.sensor_config = side_;
    return o;
  }
  std::string Text(const std::string& query, const sql::Args& args = {}) {
    auto v = testsupport::Texts(*db_, query, args);
    return v.empty() ? "<none>" : v.front();
  }
  std::shared_ptr<IntendingSide> side_ = std::make_shared<IntendingSide>();
  int64_t id = 0;
};

TEST_F(SensorConfigTest, RecomputingLeavesTheRunWaitingToBeApplied) {
  ASSERT_TRUE(db_->UpdateSensorDesiredState("s", "planner"));
  // The columns are joined into one text: calculating 0, applying 1, tenant "acme", then updater
  // and creator, both "planner". The calculating flag is set and replaced within one transaction,
  // so the outcome is the only state to be seen.
  EXPECT_EQ(Text("SELECT CalculatingDesiredState || ApplyingCalculateDesiredState || TenantID || UpdatedBy || "
                 "CreatedBy FROM SensorDesiredConfigStatus WHERE SensorID = ?",
                 {id}),
            "01acmeplannerplanner");
  EXPECT_EQ(Text("SELECT UpdatedBy FROM Sensor WHERE ID = ?", {id}), "planner");
  auto desired = getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id);
  EXPECT_EQ(desired.AsInt64("zeek.workers"), 8);
  // The reader lays desired switches over reported ones. This sensor has reported none, so the
  // result is the stub's intended switch alone.
  EXPECT_EQ(*db_->GetSensorDesiredPkgs(id), (vxjson::BoolMap{{"vantrel:bzar", true}}));

  // The queued event reaches the store through its role interface.
  domain::QueueEventRepo& queue = *db_;
  // A second recomputation finds the status row already there and must restamp it with the new
  // user.
  ASSERT_TRUE(queue.UpdateSensorDesiredState("s", "queue"));
  EXPECT_EQ(Text("SELECT UpdatedBy FROM SensorDesiredConfigStatus WHERE SensorID = ?", {id}), "queue");
}

// The stub raises after the calculating flag was written in the same transaction. Since Commit is
// not reached, the flag, the desired rows and the sensor's stamp must all be rolled back.
TEST_F(SensorConfigTest, AFailedRecomputationChangesNothing) {
  side_->fail = true;
  auto st = db_->UpdateSensorDesiredState("s", "planner");
  ASSERT_FALSE(st);
  // Compared for equality, so the policy side's message has to arrive without a prefix or
  // wrapping.
  EXPECT_EQ(st.error().Message(), "policies unreadable");
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredConfigStatus"), 0) << "not even the calculating mark stays";
  EXPECT_EQ(Text("SELECT UpdatedBy FROM Sensor WHERE ID = ?", {id}), "creator");

  // The lookup of the UID fails before any write begins, and UpdateSensorDesiredState turns
  // sql::ErrNoRows into domain::ErrNotFound. The other UID methods tested below pass ErrNoRows on
  // as it is.
  st = db_->UpdateSensorDesiredState("nobody", "planner");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrNotFound)) << st.error().Message();
}

TEST_F(SensorConfigTest, ReportedAndSettledStatesReplaceWhatWasStored) {
  const auto config = vxjson::JSONObject{{"a", "1"}, {"b", "2"}};
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", config, {{"vantrel:a", true}, {"vantrel:b", false}}));
  EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), config);
  EXPECT_EQ(*db_->GetSensorConfigurationByUID("s"), config);
  // The second report lacks "a" and "vantrel:a", so both must be deleted, while "b" and
  // "vantrel:b" are updated. A replacement is the full new state, not a patch.
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", vxjson::JSONObject{{"b", "3"}}, {{"vantrel:b", true}}));
  EXPECT_EQ(*db_->GetSensorConfigurationByUID("s"), (vxjson::JSONObject{{"b", "3"}}));
  EXPECT_EQ(*db_->GetLastKnownPkgs(id), (vxjson::BoolMap{{"vantrel:b", true}}));
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", vxjson::JSONObject::New(), {}));
  EXPECT_TRUE(db_->GetSensorConfigurationByUID("s")->empty()) << "an empty report deletes every last-known key";

  // Puts reported switches back for the merge below: reported a=true and b=false with desired
  // b=true over them give a=true and b=true.
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", config, {{"vantrel:a", true}, {"vantrel:b", false}}));
  ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", vxjson::JSONObject{{"a", "9"}}, {{"vantrel:b", true}}));
  EXPECT_EQ(*db_->GetSensorDesiredPkgs(id), (vxjson::BoolMap{{"vantrel:a", true}, {"vantrel:b", true}}))
      << "the desired switches over the reported ones";
  // Replaces configuration values only. It takes no user and writes as "SYSTEM", which the
  // CreatedBy check relies on.
  ASSERT_TRUE(db_->ReplaceDesiredConfig("s", vxjson::JSONObject{{"c", "3"}}));
  EXPECT_EQ(getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id),
            (vxjson::JSONObject{{"c", "3"}}));
  EXPECT_EQ(Text("SELECT CreatedBy FROM SensorDesiredConfig WHERE ParentID = ?", {id}), "SYSTEM");
  EXPECT_EQ(*db_->GetSensorDesiredPkgs(id), (vxjson::BoolMap{{"vantrel:a", true}, {"vantrel:b", true}}))
      << "switches stay";
  EXPECT_EQ(Text("SELECT UpdatedBy FROM Sensor WHERE ID = ?", {id}), "creator") << "the sensor row is not stamped";
}

// A poll's settled state computed from a read that an edit has overtaken:
// the edit stays and only the poll's own changes go over it.
TEST_F(SensorConfigTest, ASettledStateFromAnOvertakenReadKeepsTheEditMadeSince) {
  // Against this read the settled state changes "b" to 20 and removes "c"; "a" is equal in both
  // and so is no change of the poll. Only these two differences may be laid over an edited state.
  const auto read = vxjson::JSONObject{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  ASSERT_TRUE(db_->ReplaceDesiredConfig("s", read));
  // The poll adopts a sensor-side change of "b" and drops "c".
  const auto settled = vxjson::JSONObject{{"a", "1"}, {"b", "20"}};
  struct Case {
    const char* name;
    vxjson::JSONObject edit;  // stored after the poll's read; none: no edit
    vxjson::JSONObject want;
  };
  // In the second case the stored a=9 and d=4 survive, since the poll touched neither, while b=20
  // and the removal of "c" are applied. In the third both sides changed "b": the poll's 20 wins
  // over the edit's 7.
  const Case cases[] = {
      {"no edit in between", vxjson::JSONObject::New(), settled},
      {"an edit of another key", vxjson::JSONObject{{"a", "9"}, {"b", "2"}, {"c", "3"}, {"d", "4"}},
       vxjson::JSONObject{{"a", "9"}, {"b", "20"}, {"d", "4"}}},
      {"an edit of the same key", vxjson::JSONObject{{"a", "1"}, {"b", "7"}, {"c", "3"}},
       vxjson::JSONObject{{"a", "1"}, {"b", "20"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Storing the starting state anew each round keeps the cases independent. Without an edit the
    // stored rows equal the read, and the settled state is then taken as it is.
    ASSERT_TRUE(db_->ReplaceDesiredConfig("s", c.edit.empty() ? read : c.edit));
    ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", settled, {}, &read));
    EXPECT_EQ(getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id), c.want);
  }
  // With no read passed there is nothing to tell the poll's changes from an edit, so "x", which
  // the settled state lacks, must go.
  ASSERT_TRUE(db_->ReplaceDesiredConfig("s", vxjson::JSONObject{{"x", "1"}}));
  ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", settled, {}));
  EXPECT_EQ(getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id), settled)
      << "without its read the state is replaced whole";
}

// A poll that reports, or settles on, what is stored takes no write hold
// of the store; any difference (a value, a key more or less, a switch) is
// written.
TEST_F(SensorConfigTest, StoringWhatIsStoredTakesNoWriteHold) {
  // Stored as both the last-known and the desired state before the loop, so that the first case
  // finds no difference on either side.
  const auto config = vxjson::JSONObject{{"a", "1"}, {"b", "2"}};
  const vxjson::BoolMap pkgs{{"vantrel:a", true}};
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", config, pkgs));
  ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", config, pkgs));
  struct Case {
    const char* name;
    vxjson::JSONObject config;
    vxjson::BoolMap pkgs;
    bool writes;
  };
  // The order matters: each case is compared with what the one before it stored. "A key more"
  // repeats b=3 so that "c" is its one difference, and "the same again" needs the empty switches
  // left by "a switch less".
  const Case cases[] = {
      {"the same", config, pkgs, false},
      {"a changed value", vxjson::JSONObject{{"a", "1"}, {"b", "3"}}, pkgs, true},
      {"a key more", vxjson::JSONObject{{"a", "1"}, {"b", "3"}, {"c", "4"}}, pkgs, true},
      {"a key less", vxjson::JSONObject{{"a", "1"}}, pkgs, true},
      {"a switch turned", vxjson::JSONObject{{"a", "1"}}, {{"vantrel:a", false}}, true},
      {"a switch less", vxjson::JSONObject{{"a", "1"}}, {}, true},
      {"the same again", vxjson::JSONObject{{"a", "1"}}, {}, false},
  };
  auto& lock = db_->DataConsistencyMutex();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter moves when a write hold ends, so an unchanged value proves that the call got by
    // with reading. It is sampled anew before the desired-state half, because the last-known half
    // may have written.
    uint64_t before = lock.WritesEnded();
    ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", c.config, c.pkgs));
    EXPECT_EQ(lock.WritesEnded() > before, c.writes) << "last known";
    EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), c.config);
    EXPECT_EQ(*db_->GetLastKnownPkgs(id), c.pkgs);

    before = lock.WritesEnded();
    // Read just before the call, so the stored rows equal it and the given configuration is taken
    // whole; the lay-over of changes plays no part here.
    const vxjson::JSONObject read =
        getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id);
    ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", c.config, c.pkgs, &read));
    EXPECT_EQ(lock.WritesEnded() > before, c.writes) << "desired";
    EXPECT_EQ(getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id), c.config);
  }
}

// A pass keeps its read of its sensor's desired state while the writes that
// end meanwhile are other sensors' own rows; any other write, or one of its
// own sensor's rows, means reading again.
TEST_F(SensorConfigTest, WritesOfOtherSensorsOwnRowsLeaveASensorsStateAsItWas) {
  domain::SensorCatalogItem t = Sensor("t", "other");
  ASSERT_TRUE(db_->CreateSensor(t));
  auto& lock = db_->DataConsistencyMutex();
  // Taken after the second sensor is created, because that write touches shared rows and would
  // spoil every span that includes it.
  const uint64_t start = lock.WritesEnded();
  // A span that starts and ends at the same count holds no write at all and must count as
  // unaffected.
  EXPECT_TRUE(db_->OnlyOtherSensorsRowsWritten(start, start, id)) << "nothing written";

  // The two values have to differ: a repeated "1" would match the stored rows, take no write hold
  // and leave the count at start + 2 unreached.
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(t.ID, "cm", vxjson::JSONObject{{"a", "1"}}, {}));
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(t.ID, "cm", vxjson::JSONObject{{"a", "2"}}, {}));
  const uint64_t others = lock.WritesEnded();
  ASSERT_EQ(others, start + 2);
  EXPECT_TRUE(db_->OnlyOtherSensorsRowsWritten(start, others, id));
  EXPECT_FALSE(db_->OnlyOtherSensorsRowsWritten(start, others, t.ID)) << "its own rows";

  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", vxjson::JSONObject{{"a", "1"}}, {}));
  EXPECT_FALSE(db_->OnlyOtherSensorsRowsWritten(start, lock.WritesEnded(), id)) << "its own rows among them";
  // The answer depends on the span asked about, not on the latest write: up to `others` there are
  // just the two writes of sensor "t", even though this sensor has written since.
  EXPECT_TRUE(db_->OnlyOtherSensorsRowsWritten(start, others, id)) << "the span before its own write";

  const uint64_t before = lock.WritesEnded();
  domain::SensorCatalogItem u = Sensor("u", "other");
  ASSERT_TRUE(db_->CreateSensor(u));
  ASSERT_GT(lock.WritesEnded(), before);
  // Creating a sensor is not recorded as a write of one sensor's own rows, so the span cannot be
  // attributed to other sensors and the check has to answer no.
  EXPECT_FALSE(db_->OnlyOtherSensorsRowsWritten(before, lock.WritesEnded(), id)) << "a write of shared rows";
}

// The end write and the desired-state write take rows a pass read before
// as the stored ones only while nothing written since can have changed
// them: a write of the sensor's own rows, or of anything beyond one
// sensor's, makes them read the rows again, and what they store is then
// what the caller gave, not what the stale rows implied.
TEST_F(SensorConfigTest, RowsReadBeforeAWriteStandOnlyWhileNothingChangedThem) {
  domain::SensorCatalogItem t = Sensor("t", "other");
  ASSERT_TRUE(db_->CreateSensor(t));
  // What is written between the caller's read and its call. The first two leave the read usable;
  // the last two must make the store read the rows again.
  enum class Between { Nothing, OtherSensorsRows, OwnRows, SharedRows };
  struct Case {
    const char* name;
    Between between;
  };
  const Case cases[] = {
      {"nothing written", Between::Nothing},
      {"another sensor's own rows", Between::OtherSensorsRows},
      {"the sensor's own rows", Between::OwnRows},
      {"rows beyond one sensor's", Between::SharedRows},
  };
  const auto first = vxjson::JSONObject{{"a", "1"}}, second = vxjson::JSONObject{{"a", "2"}};
  auto& lock = db_->DataConsistencyMutex();
  auto desired = [&] { return getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id); };
  // Counts the rounds and goes into the values and UIDs written in between, so that such a write
  // differs from earlier ones and really takes place.
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before ended with `second` stored, so both states are put back to `first`. No
    // known rows are passed here; the calls compare with what they read themselves.
    ASSERT_TRUE(db_->EndSensorConfigurationCycle(id, "cm", first, {}));
    ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", first, {}));
    // Sampled after the two resets, since these may write this sensor's own rows; an earlier count
    // would make the read look overtaken in every case.
    const uint64_t readAt = lock.WritesEnded();
    switch (c.between) {
      case Between::Nothing: break;
      case Between::OtherSensorsRows:
        // Sensor "t" gets a value it does not hold yet, otherwise the call would return without a
        // write and the case would equal "nothing written".
        ASSERT_TRUE(db_->EndSensorConfigurationCycle(t.ID, "cm", vxjson::JSONObject{{"b", std::to_string(made)}}, {}));
        break;
      case Between::OwnRows:
        // The sensor's rows now hold what the caller is about to give.
        ASSERT_TRUE(db_->EndSensorConfigurationCycle(id, "cm", second, {}));
        ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", second, {}));
        break;
      case Between::SharedRows: {
        domain::SensorCatalogItem u = Sensor("u" + std::to_string(made), "other");
        ASSERT_TRUE(db_->CreateSensor(u));
        break;
      }
    }
    ++made;
    // The caller read `first` at `readAt` and gives it back: stale rows
    // taken as stored would find nothing to write.
    ASSERT_TRUE(db_->EndSensorConfigurationCycle(id, "cm", first, {}, nullptr, &first, readAt));
    // The own-rows case is the telling one: `second` is stored, and trusting the old read would
    // compare `first` with `first` and skip the write. In the other cases `first` is still stored
    // and nothing needs writing.
    EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), first);
    ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", first, {}, nullptr, &first, readAt));
    EXPECT_EQ(desired(), first);
    // Rows taken as stored are what gets reconciled: another value lands.
    const uint64_t now = lock.WritesEnded();
    // `first` is now both what is stored and what is passed as known, so the reconciliation works
    // from the given rows and must still get from "1" to "2".
    ASSERT_TRUE(db_->EndSensorConfigurationCycle(id, "cm", second, {}, nullptr, &first, now));
    EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), second);
    // The count is sampled again because the call above has just written this sensor's rows. With
    // `now` the known rows would be refused and read anew, and the path meant here would not run.
    ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", second, {}, nullptr, &first, lock.WritesEnded()));
    EXPECT_EQ(desired(), second);
  }
}

// The end of a cycle stores what the sensor reported and clears the
// applying flag in one write hold, none when neither is due; a failure
// leaves both as they were.
TEST_F(SensorConfigTest, TheEndOfACycleIsOneWriteOrNone) {
  const auto config = vxjson::JSONObject{{"a", "1"}};
  const vxjson::BoolMap pkgs{{"vantrel:a", true}};
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", config, pkgs));
  struct Case {
    const char* name;
    vxjson::JSONObject reported;
    bool flagged;  // a recomputed state waits to be applied
    bool cleared;
  };
  // The cases build on each other: the third reports the "2" that the second stored, so the flag
  // is the only thing due; the fourth brings a new value and a flag together.
  const Case cases[] = {
      {"nothing new", config, false, false},
      {"a new report", vxjson::JSONObject{{"a", "2"}}, false, false},
      {"a flag to clear", vxjson::JSONObject{{"a", "2"}}, true, true},
      {"both", vxjson::JSONObject{{"a", "3"}}, true, true},
  };
  auto& lock = db_->DataConsistencyMutex();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flagged) {
      // Done before the count is sampled, because setting the flag by a recomputation is a write
      // of its own and must not be charged to the end of the cycle.
      ASSERT_TRUE(db_->UpdateSensorDesiredState("s", "planner"));
    }
    // Worked out before the call, while the earlier state is still stored; afterwards the two
    // would be equal in every case.
    const bool reportIsNew = !c.reported.Equals(*db_->GetSensorConfigurationBySensorID(id));
    const uint64_t before = lock.WritesEnded();
    auto cleared = db_->EndSensorConfigurationCycle(id, "alice", c.reported, pkgs);
    ASSERT_TRUE(cleared) << cleared.error().Message();
    EXPECT_EQ(*cleared, c.cleared);
    // With both a new report and a flag the difference is still 1, which shows that they share one
    // transaction.
    EXPECT_EQ(lock.WritesEnded() - before, (reportIsNew || c.flagged) ? 1u : 0u);
    EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), c.reported);
    EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredConfigStatus WHERE ApplyingCalculateDesiredState = 1"), 0);
    if (c.flagged) {
      // The flag is cleared in the name of the user passed in, whereas the configuration rows of
      // this write are reconciled as "SYSTEM".
      EXPECT_EQ(Text("SELECT UpdatedBy FROM SensorDesiredConfigStatus WHERE SensorID = ?", {id}), "alice");
    }
  }

  // A refused flag write keeps the report out too.
  ASSERT_TRUE(db_->UpdateSensorDesiredState("s", "planner"));
  // Created after the recomputation, which writes to the same table itself. RAISE(ABORT) undoes
  // only the refused statement; the last-known rows reconciled before it go back because the write
  // returns the error without committing.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON SensorDesiredConfigStatus BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = db_->EndSensorConfigurationCycle(id, "alice", vxjson::JSONObject{{"a", "4"}}, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), (vxjson::JSONObject{{"a", "3"}}));
  // The failed call passed no switches, which would have deleted "vantrel:a", so its presence
  // shows that the switches were rolled back as well.
  EXPECT_EQ(*db_->GetLastKnownPkgs(id), pkgs);
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredConfigStatus WHERE ApplyingCalculateDesiredState = 1"), 1);
}

// What a cycle learnt of the sensor itself joins the write that ends the
// cycle: the row, the last-known state and the flag in one write hold, the
// row alone when nothing else differs. Information and capabilities the
// report lacks stay as stored, as does what other writers keep in the row
// (a cycle's stale copy of it must not write their changes back), and a
// refused part keeps the rest out too.
TEST_F(SensorConfigTest, TheSensorsReportJoinsTheEndOfTheCycle) {
  const vxjson::BoolMap pkgs{{"vantrel:a", true}};
  // Set by plain SQL as columns that a cycle's report does not carry. They are checked after each
  // case, to catch a report that writes back a whole sensor row.
  Exec("UPDATE Sensor SET HasSuricata = 1, LastPingAt = '2026-01-02 03:04:05' WHERE ID = ?", {id});
  const auto pinged = db_->GetSensorByID(id)->LastPingAt;
  ASSERT_TRUE(db_->ReplaceSensorConfigurationByID(id, "cm", vxjson::JSONObject{{"a", "1"}}, pkgs));
  domain::SensorCapabilities yara;
  yara.emplace();
  (*yara)["yara"] = domain::CapabilityFeature{.Supported = true};
  using Report = SensorDB::SensorReport;
  struct Case {
    const char* name;
    vxjson::JSONObject reported;
    bool flagged;
    Report report;
    std::string osName;  // stored afterwards
  };
  // The first case repeats the stored state with no flag set, so the report alone must bring about
  // the write. Capabilities come with that case only and have to survive the two reports without
  // them; "bsd" likewise survives the third.
  const Case cases[] = {
      {"the report alone", vxjson::JSONObject{{"a", "1"}}, false,
       Report{"first", vxjson::JSONObject{{"os.name", "linux"}}, yara}, "linux"},
      {"a new state and a flag", vxjson::JSONObject{{"a", "2"}}, true,
       Report{"second", vxjson::JSONObject{{"os.name", "bsd"}}, std::nullopt}, "bsd"},
      {"neither information nor capabilities", vxjson::JSONObject{{"a", "3"}}, false,
       Report{"third", std::nullopt, std::nullopt}, "bsd"},
  };
  auto& lock = db_->DataConsistencyMutex();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flagged) {
      ASSERT_TRUE(db_->UpdateSensorDesiredState("s", "planner"));
    }
    const uint64_t before = lock.WritesEnded();
    auto cleared = db_->EndSensorConfigurationCycle(id, "alice", c.reported, pkgs, &c.report);
    ASSERT_TRUE(cleared) << cleared.error().Message();
    EXPECT_EQ(*cleared, c.flagged);
    // Exactly one write in each case, even where report, state and flag are all due together.
    EXPECT_EQ(lock.WritesEnded() - before, 1u);
    auto row = db_->GetSensorByID(id);
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Name, c.report.Name);
    EXPECT_EQ(row->Information.AsString("os.name"), c.osName);
    EXPECT_EQ(row->Information.size(), InfoBase().size()) << "laid over the base keys";
    ASSERT_TRUE(row->Capabilities) << "the capabilities stay";
    EXPECT_TRUE(row->Capabilities->at("yara").Supported);
    EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), c.reported);
    EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredConfigStatus WHERE ApplyingCalculateDesiredState = 1"), 0);
    EXPECT_TRUE(row->HasSuricata);
    EXPECT_EQ(row->LastPingAt, pinged);
  }

  // A refused flag write keeps the row's report and the state out.
  ASSERT_TRUE(db_->UpdateSensorDesiredState("s", "planner"));
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON SensorDesiredConfigStatus BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Report late{"fourth", vxjson::JSONObject{{"os.name", "hurd"}}, std::nullopt};
  // The sensor's row is updated first, then the state, and the flag comes last. Refusing the flag
  // thus tests that work already done in the transaction is undone: name "third", "bsd" and a=3
  // remain.
  ASSERT_FALSE(db_->EndSensorConfigurationCycle(id, "alice", vxjson::JSONObject{{"a", "4"}}, pkgs, &late));
  EXPECT_EQ(db_->GetSensorByID(id)->Name, "third");
  EXPECT_EQ(db_->GetSensorByID(id)->Information.AsString("os.name"), "bsd");
  EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), (vxjson::JSONObject{{"a", "3"}}));
  // A sensor that is gone keeps the whole end out.
  Exec("DROP TRIGGER refuse");
  // With the trigger dropped, the missing sensor is what makes the call fail. No last-known rows
  // may be left behind under an ID that has no sensor.
  auto gone = db_->EndSensorConfigurationCycle(id + 1000, "alice", vxjson::JSONObject{{"a", "5"}}, pkgs, &late);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(sql::ErrNoRows));
  EXPECT_TRUE(getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorLastKnownConfig, id + 1000).empty());
  EXPECT_TRUE(db_->UpdateSensorReport(id + 1000, late).error().Is(sql::ErrNoRows));
}

// Methods that take a UID have to look up the ID first and fail with sql::ErrNoRows. The reader by
// ID makes no such lookup: an unknown ID simply has no rows and gives an empty object, not an
// error.
TEST_F(SensorConfigTest, UnknownSensors) {
  auto config = db_->GetSensorConfigurationByUID("nobody");
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Is(sql::ErrNoRows));
  auto st = db_->ReplaceDesiredConfig("nobody", vxjson::JSONObject{{"c", "3"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sql::ErrNoRows));
  EXPECT_TRUE(db_->GetSensorConfigurationBySensorID(999)->empty());
}

TEST_F(SensorConfigTest, ExceptionBookkeeping) {
  ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorConfigExceptions, id, "op",
                          vxjson::JSONObject{{"k", "v"}});
    addBoolParametersByID(tx, BoolTable::SensorPkgExceptions, id, "op", {{"vantrel:p", true}});
    tx.Commit();
    return util::Ok();
  }));
  // Acknowledges the package exception only, so the checks below can tell the two exception tables
  // apart: "k" must stay unacknowledged.
  ASSERT_TRUE(updateSensorExceptionAckState(*db_, ExceptionTable::SensorPkgExceptions, id, "lead", "vantrel:p", true));
  auto config = db_->GetSensorExceptionsDataByID(id);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->size(), 1u);
  EXPECT_EQ(config->at("k").CreatedBy, "op");
  EXPECT_FALSE(config->at("k").Acknowledged);
  auto pkgs = db_->GetSensorPkgExceptionsDataByID(id);
  ASSERT_TRUE(pkgs);
  EXPECT_TRUE(pkgs->at("vantrel:p").Acknowledged);
  EXPECT_EQ(pkgs->at("vantrel:p").AcknowledgedBy, "lead");
  EXPECT_EQ(*db_->GetSensorPkgExceptions(id), (vxjson::BoolMap{{"vantrel:p", true}}));
}

TEST_F(SensorConfigTest, ExceptionsReadBack) {
  auto none = db_->GetSensorExceptionsByUID("s");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // A number and a string, to see that both value types survive storing and reading. The
  // last-known row added beside them must not appear among the exceptions.
  const vxjson::JSONObject values{{"zeek.workers", vxjson::JSONValue::Number("8")}, {"name", "edge"}};
  ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorConfigExceptions, id, "op", values);
    addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorLastKnownConfig, id, "op",
                          vxjson::JSONObject{{"reported", "r"}});
    tx.Commit();
    return util::Ok();
  }));
  auto by_uid = db_->GetSensorExceptionsByUID("s");
  ASSERT_TRUE(by_uid) << by_uid.error().Message();
  EXPECT_EQ(*by_uid, values);
  auto by_id = db_->GetSensorExceptionsBySensorID(id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, values);
  auto unknown = db_->GetSensorExceptionsByUID("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(sql::ErrNoRows));
}

// The two names of one package switch: deleting an exception under either name must delete the one
// stored under the other. The tests below go through the pair in both directions.
constexpr std::string_view kLoaded = "bro.pkgs.vantrel.zorpapcap.loaded";
constexpr std::string_view kPackage = "vantrel:zorpapcap";

// Adds exceptions to the sensor so that deletions have something to hit and something to spare: a
// loaded key with its package, "other" with an exporter filter, "keep" with nothing attached, and
// "vantrel:solo" without a stored loaded key. The reported value is there to show what a wipe must
// leave alone.
class ExceptionDeleteTest : public SensorConfigTest {
 protected:
  void SetUp() override {
    SensorConfigTest::SetUp();
    // The filter exception for "other" added below refers to this row by its ID, 7.
    Exec("INSERT INTO ExporterFilter (ID, Name, Value) VALUES (7, 'f', 'x')");
    ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorConfigExceptions, id, "op",
                            vxjson::JSONObject{{std::string(kLoaded), true}, {"other", "1"}, {"keep", "2"}});
      addBoolParametersByID(tx, BoolTable::SensorPkgExceptions, id, "op",
                            {{std::string(kPackage), true}, {"vantrel:solo", true}});
      updateExporterFilters(tx, FilterTable::SensorExporterFilterExceptions, id, "op",
                            vxjson::JSONObject{{"other", int64_t{7}}});
      addJSONParametersByID(tx, *db_->GetCrypter(), ParameterTable::SensorLastKnownConfig, id, "op",
                            vxjson::JSONObject{{"reported", "r"}});
      tx.Commit();
      return util::Ok();
    }));
  }
  // Sorted, so the expectations can list the keys in a fixed order; values are left out.
  vxjson::StringList Exceptions() {
    return getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorConfigExceptions, id).SortedKeys();
  }
  vxjson::BoolMap PkgExceptions() { return *db_->GetSensorPkgExceptions(id); }
};

TEST_F(ExceptionDeleteTest, AKeyGoesWithItsTwinAndTheStateIsRecomputed) {
  // One call with three outcomes: the loaded key takes its package along, "other" takes its
  // exporter filter, and the unknown key is logged and skipped without failing the call. As at
  // least one key was handled, the state is recomputed and the sensor stamped.
  ASSERT_TRUE(db_->DeleteExceptionsByUID("s", "editor", {std::string(kLoaded), "other", "not an exception"}));
  EXPECT_EQ(Exceptions(), (vxjson::StringList{"keep"}));
  EXPECT_EQ(PkgExceptions(), (vxjson::BoolMap{{"vantrel:solo", true}})) << "the package of the loaded key went too";
  EXPECT_TRUE(getJSONExporterFiltersByID(*db_, FilterTable::SensorExporterFilterExceptions, id).empty());
  EXPECT_EQ(Text("SELECT UpdatedBy FROM Sensor WHERE ID = ?", {id}), "editor");
  EXPECT_EQ(
      getJSONParametersByID(*db_, *db_->GetCrypter(), ParameterTable::SensorDesiredConfig, id).AsInt64("zeek.workers"),
      8)
      << "recomputed";
}

TEST_F(ExceptionDeleteTest, APackageExceptionGoesWithItsLoadedKey) {
  // The name is no configuration key, so the deletion goes by the package switches and finds the
  // loaded key from there.
  ASSERT_TRUE(db_->DeleteExceptionsByUID("s", "editor", {std::string(kPackage)}));
  EXPECT_EQ(Exceptions(), (vxjson::StringList{"keep", "other"}));
  EXPECT_EQ(PkgExceptions(), (vxjson::BoolMap{{"vantrel:solo", true}}));
}

TEST_F(ExceptionDeleteTest, KeysThatAreNoExceptionsChangeNothing) {
  // An unknown key sets nothing as handled, so the transaction commits without a recomputation or
  // a stamp. The empty list in the next call returns before a transaction is even opened.
  ASSERT_TRUE(db_->DeleteExceptionsByUID("s", "editor", {"nope"}));
  ASSERT_TRUE(db_->DeleteExceptionsByUID("s", "editor", {}));
  EXPECT_EQ(Exceptions().size(), 3u);
  EXPECT_EQ(Text("SELECT UpdatedBy FROM Sensor WHERE ID = ?", {id}), "creator") << "not stamped";
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredConfig WHERE ParentID = ?", {id}), 0) << "not recomputed";
  // The key list must not be empty here: with an empty one the call succeeds before the UID is
  // looked up.
  EXPECT_TRUE(db_->DeleteExceptionsByUID("nobody", "editor", {"keep"}).error().Is(sql::ErrNoRows));
}

TEST_F(ExceptionDeleteTest, OneFailedDeletionFailsTheCallAndKeepsEveryKey) {
  Exec(
      "CREATE TRIGGER refuse_other BEFORE DELETE ON SensorConfigExceptions WHEN OLD.Key = 'other' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // "keep" comes first so that one deletion has succeeded before the refused one. The failure is
  // collected, the loop runs on, and the joined error is returned before the commit, which rolls
  // "keep" back as well.
  auto st = db_->DeleteExceptionsByUID("s", "editor", {"keep", "other"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("refused by the test"));
  EXPECT_EQ(Exceptions().size(), 3u) << "the key deleted before the failure is back";
  EXPECT_EQ(Text("SELECT UpdatedBy FROM Sensor WHERE ID = ?", {id}), "creator");
}

TEST_F(ExceptionDeleteTest, WipingTheConfigurationKeepsWhatTheSensorReported) {
  // Gives the desired tables a row each; otherwise the zero counts below would hold even if the
  // wipe skipped those tables.
  ASSERT_TRUE(db_->SyncSensorDesiredState(id, "cm", vxjson::JSONObject{{"d", "1"}}, {{"vantrel:d", true}}));
  ASSERT_TRUE(db_->DeleteSensorConfigByUID("s"));
  EXPECT_TRUE(Exceptions().empty());
  EXPECT_TRUE(PkgExceptions().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredConfig WHERE ParentID = ?", {id}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredPkgs WHERE ParentID = ?", {id}), 0);
  EXPECT_EQ(*db_->GetSensorConfigurationBySensorID(id), (vxjson::JSONObject{{"reported", "r"}}));
  EXPECT_EQ(getJSONExporterFiltersByID(*db_, FilterTable::SensorExporterFilterExceptions, id).size(), 1u)
      << "exporter filters are not part of it";
}

TEST_F(SensorConfigTest, OperatorValuesAndSwitchesGoThroughThePolicySide) {
  // An empty set of values returns before any write, so the sensor row keeps its first stamp.
  auto none = db_->AddSensorConfigByUID("s", "editor", vxjson::JSONObject::New());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Text("SELECT UpdatedBy FROM Sensor WHERE ID = ?", {id}), "creator");

  auto written = db_->AddSensorConfigByUID("s", "editor", vxjson::JSONObject{{"zeek.workers", "2"}});
  ASSERT_TRUE(written) << written.error().Message();
  // The answer is whatever the policy side reports as written; the stub hands back its input, so
  // the two are equal here.
  EXPECT_EQ(*written, (vxjson::JSONObject{{"zeek.workers", "2"}}));
  EXPECT_EQ(Text("SELECT UpdatedBy FROM Sensor WHERE ID = ?", {id}), "editor");
  EXPECT_FALSE(db_->AddSensorConfigByUID("nobody", "editor", vxjson::JSONObject{{"a", "1"}}));

  ASSERT_TRUE(db_->PatchPkgExceptions(id, "SYSTEM", {{"vantrel:bzar", false}}));
  // Equality with a one-element vector shows that the switches reached the policy side unchanged
  // and in a single call.
  EXPECT_EQ(side_->stored_pkgs, (std::vector<vxjson::BoolMap>{{{"vantrel:bzar", false}}}));
}

}  // namespace
}  // namespace tavrin::sensordb
