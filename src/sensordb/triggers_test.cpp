/*
 * Runs the update triggers and the desired-state flags against a real store and checks the rows
 * they leave. The fixture inserts sensors with plain SQL and reads them back as short strings of
 * numbers, in which 0 is Idle, 2 Available, 3 Pending and 4 InProgress. The steps inside a test
 * build on each other, so moving one changes what the later ones expect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/enums.h"
#include "domain/errors.h"
#include "domain/records.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using domain::UpdateStatus;
using ::testing::ElementsAre;

// Each test starts with an empty set of sensors in a store of its own and adds those it needs in
// the status it wants.
class TriggerTest : public testsupport::FreshStoreTest {
 protected:
  // A sensor in the status, with its update row unless told otherwise.
  int64_t Sensor(const std::string& uid, UpdateStatus status, bool automatic = false, bool update_row = true) {
    // Direct SQL puts a sensor into any status without passing through the code under test. The
    // trigger is left to the column's default, which State shows as 0.
    Exec("INSERT INTO Sensor (UID, ImageUpdateStatus, UpdatesAuto) VALUES (?, ?, ?)",
         {uid, static_cast<int64_t>(status), automatic});
    if (update_row)
      Exec("INSERT INTO SensorUpdate (UID, UpdateStatus) VALUES (?, ?)", {uid, static_cast<int64_t>(status)});
    // Count serves here to read one integer, the ID of the new row.
    return Count("SELECT ID FROM Sensor WHERE UID = ?", {uid});
  }
  // "<sensor status>/<update row status>/<trigger>"
  std::string State(const std::string& uid) {
    // The left join keeps a sensor that has no update row. Joining text with NULL gives NULL in
    // SQL, so that missing status is replaced by "-".
    auto s = testsupport::Texts(*db_,
                                "SELECT s.ImageUpdateStatus || '/' || IFNULL(u.UpdateStatus, '-') || '/' || "
                                "s.ImageUpdateTrigger FROM Sensor s LEFT JOIN SensorUpdate u ON u.UID = s.UID "
                                "WHERE s.UID = ?",
                                {uid});
    return s.empty() ? "<none>" : s.front();
  }
};

TEST_F(TriggerTest, RequestCancelAndStart) {
  Sensor("available", UpdateStatus::Available);
  Sensor("idle", UpdateStatus::Idle);
  Sensor("queued", UpdateStatus::InQueue);
  Sensor("auto", UpdateStatus::Pending, true);

  ASSERT_TRUE(db_->SetImageUpdateTriggers("op", {"available", "idle"}, domain::TriggerUpdateRequested));
  // Available (2) became Pending (3) in both tables.
  EXPECT_EQ(State("available"), "3/3/1");
  EXPECT_EQ(State("idle"), "0/0/1") << "the trigger is set whatever the status";
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT UpdatedBy FROM Sensor WHERE UID = 'idle'"),
            std::vector<std::string>{"op"});

  // Cancelling needs the Pending status left by the request above; "available" falls to Idle, not
  // back to Available.
  ASSERT_TRUE(db_->SetImageUpdateTriggers("op", {"available", "auto"}, domain::TriggerUpdateCancelled));
  EXPECT_EQ(State("available"), "0/0/0");
  EXPECT_EQ(State("auto"), "3/3/0") << "a self-updating sensor keeps its status";

  ASSERT_TRUE(db_->SetImageUpdateTriggers("op", {"queued", "auto"}, domain::TriggerUpdateStarted));
  EXPECT_EQ(State("queued"), "4/4/0");
  EXPECT_EQ(State("auto"), "3/3/0");
  // The two started sensors, "queued" and "auto"; the second got a start time although its status
  // stayed.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorUpdate WHERE UpdateStartAt != ''"), 2);

  EXPECT_TRUE(db_->SetImageUpdateTriggers("op", {}, domain::TriggerUpdateRequested));
  // 7 matches no case of the switch, so the call fails by its default branch.
  auto odd = db_->SetImageUpdateTriggers("op", {"idle"}, static_cast<domain::TriggerUpdateStatus>(7));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "unsupported UpdateTriggerStatus 7");

  // "idle" still carries its trigger from the first request, so the clearing has two sensors to
  // reset.
  ASSERT_TRUE(db_->SetImageUpdateTriggers("op", {"queued"}, domain::TriggerUpdateRequested));
  ASSERT_TRUE(db_->ClearImageUpdateTrigger());
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor WHERE ImageUpdateTrigger != 0"), 0);
}

TEST_F(TriggerTest, AFailingSensorChangesNoneOfTheList) {
  Sensor("available", UpdateStatus::Available);
  Sensor("no-row", UpdateStatus::Available, false, false);
  // The good sensor comes first, so it is already changed inside the transaction when the second
  // one fails. "no-row" fails at the update of SensorUpdate, "ghost" already at the lookup in
  // Sensor.
  for (const domain::UIDList& uids : {domain::UIDList{"available", "no-row"}, domain::UIDList{"available", "ghost"}}) {
    auto st = db_->SetImageUpdateTriggers("op", uids, domain::TriggerUpdateRequested);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(domain::ErrNotFound)) << st.error().Message();
    // Still Available with no trigger: the change was rolled back.
    EXPECT_EQ(State("available"), "2/2/0");
  }
}

TEST_F(TriggerTest, DesiredStateFlagLifecycle) {
  const int64_t id = Sensor("s", UpdateStatus::Idle);
  // Runs one step of the cycle in a committed transaction of its own, as the flag functions leave
  // the transaction to their caller.
  auto run = [&](auto set, const std::string& tenant) {
    ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) {
      set(tx, id, tenant, "op");
      tx.Commit();
    }));
  };
  auto listed = [&](const std::string& tenant, std::optional<bool> calculating, std::optional<bool> applying) {
    auto list = db_->GetSensorApplyingDesiredState(tenant, calculating, applying);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    // A failed list is reported above and then treated as empty, so the test goes on without
    // reading a missing value.
    for (const auto& s : list.value_or(std::vector<domain::SensorApplyingDesiredStateStatus>{}))
      out.push_back(s.SensorUID + (s.CalculatingDesiredState ? " calculating" : "") +
                    (s.ApplyingCalculateDesiredState ? " applying" : ""));
    return out;
  };

  EXPECT_FALSE(db_->UnsetSensorDesiredStateFlag("s", "op").value()) << "no run yet";
  run(setSensorCalculatingDesiredStateFlag, "acme");
  EXPECT_THAT(listed("acme", true, std::nullopt), ElementsAre("s calculating"));
  EXPECT_FALSE(db_->UnsetSensorDesiredStateFlag("s", "op").value()) << "still calculating";
  run(setSensorApplyingDesiredStateFlag, "acme");
  EXPECT_THAT(listed("acme", false, true), ElementsAre("s applying"));
  EXPECT_TRUE(listed("acme", true, std::nullopt).empty());

  auto& lock = db_->DataConsistencyMutex();
  // The counter of finished writes, compared before and after a call, shows whether the call took
  // a write hold.
  uint64_t writes = lock.WritesEnded();
  ASSERT_TRUE(db_->UnsetSensorDesiredStateFlag("s", "manager").value());
  EXPECT_GT(lock.WritesEnded(), writes) << "a set flag is cleared";
  writes = lock.WritesEnded();
  EXPECT_FALSE(db_->UnsetSensorDesiredStateFlag("s", "manager").value());
  EXPECT_EQ(lock.WritesEnded(), writes) << "a clear flag takes no write hold";
  EXPECT_THAT(listed("acme", false, false), ElementsAre("s"));
  // Fixed times 90 seconds apart replace the clock. The applying flag has to be clear by now, or
  // the time would read 0.
  Exec("UPDATE SensorDesiredConfigStatus SET CreatedAt = '2026-01-01 10:00:00', UpdatedAt = '2026-01-01 10:01:30'");
  EXPECT_EQ(db_->GetSensorApplyingTime("s").value_or(-1), 90);
  EXPECT_EQ(db_->GetSensorApplyingTime("ghost").value_or(-1), 0);
  // An unknown sensor is an error here, while GetSensorApplyingTime answers 0 for it.
  EXPECT_TRUE(db_->UnsetSensorDesiredStateFlag("ghost", "op").error().Is(sql::ErrNoRows));

  // A new run of a sensor that moved to another tenant is listed for the
  // new one only.
  run(setSensorCalculatingDesiredStateFlag, "other");
  EXPECT_TRUE(listed("acme", std::nullopt, std::nullopt).empty());
  EXPECT_THAT(listed("other", std::nullopt, std::nullopt), ElementsAre("s calculating"));
  // The upsert set both times to the same instant, replacing the 90 seconds from above.
  EXPECT_EQ(db_->GetSensorApplyingTime("s").value_or(-1), 0) << "a new run starts its clock again";
}

}  // namespace
}  // namespace tavrin::sensordb
