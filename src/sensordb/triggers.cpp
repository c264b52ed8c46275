// Software-update triggers of sensors and the desired-state flags that the
// configuration manager's apply cycle watches.

#include "domain/enums.h"
#include "domain/errors.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

using domain::UpdateStatus;

// Fails with ErrNotFound unless exactly one row matched. SQLite counts every row the WHERE clause
// finds, even if the new value equals the old: writing Idle over Idle still counts 1, so a count
// of 0 means that no row has the UID.
util::Status OneRowChanged(const sql::ExecResult& r) {
  if (r.rows_affected != 1) return util::Fail(domain::ErrNotFound);
  return util::Ok();
}

}  // namespace

// Applies one kind of trigger to every listed sensor in a single transaction. The commit comes
// after the loop, so an error at any sensor leaves the earlier ones unchanged too. An empty list
// succeeds without changing a row. A UID listed twice is handled twice, the second pass reading
// what the first wrote.
util::Status SensorDB::SetImageUpdateTriggers(const std::string& user, const domain::UIDList& uids,
                                              domain::TriggerUpdateStatus kind) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    for (const auto& uid : uids) {
      int64_t code = 0;
      // UpdatesAuto may be NULL, which counts as not self-updating.
      std::optional<bool> automatic;
      if (auto st =
              tx.QueryRow("SELECT ImageUpdateStatus, UpdatesAuto FROM Sensor WHERE UID=?", {uid}).Scan(code, automatic);
          !st) {
        logctl::Errorf("err: %v", st.error());
        // The caller learns only whether the sensor is missing or something else failed; the
        // detail goes to the log.
        return util::Fail(st.error().Is(sql::ErrNoRows) ? domain::ErrNotFound : domain::ErrInternal);
      }
      auto status = static_cast<UpdateStatus>(code);
      const bool self_updating = automatic.value_or(false);
      const bool waiting = status == UpdateStatus::Pending || status == UpdateStatus::InQueue;
      // Stays 0 for a cancel and a start, so the closing update of the Sensor row clears the
      // trigger for both.
      int64_t trigger = 0;
      switch (kind) {
        case domain::TriggerUpdateRequested: {
          // Only Available moves on to Pending. Any other status is written back as it was, yet
          // the trigger is still set: an idle sensor goes from 0/0/0 to 0/0/1 (sensor status,
          // update row status, trigger).
          if (status == UpdateStatus::Available) status = UpdateStatus::Pending;
          auto r = tx.Exec("UPDATE SensorUpdate Set UpdateStatus=? WHERE UID=?", {static_cast<int64_t>(status), uid});
          // A request needs an update row: a sensor without one fails the whole list. Cancel and
          // start do not check this count.
          if (auto st = OneRowChanged(r); !st) return st;
          trigger = 1;
          break;
        }
        case domain::TriggerUpdateCancelled:
          // A sensor that is not waiting, or that updates itself, keeps its status; its trigger is
          // still cleared below.
          if (waiting && !self_updating) {
            status = UpdateStatus::Idle;
            tx.Exec("UPDATE SensorUpdate Set UpdateStatus=? WHERE UID=?", {static_cast<int64_t>(status), uid});
          }
          break;
        case domain::TriggerUpdateStarted:
          if (waiting && !self_updating) status = UpdateStatus::InProgress;
          // The start time is stamped even when the status stays, as for a self-updating sensor.
          tx.Exec("UPDATE SensorUpdate Set UpdateStatus=?, UpdateStartAt=CURRENT_TIMESTAMP WHERE UID=?",
                  {static_cast<int64_t>(status), uid});
          break;
        default: return util::Fail(util::Errorf("unsupported UpdateTriggerStatus %v", static_cast<int>(kind)));
      }
      // The status is held in both Sensor and SensorUpdate. Writing both in one transaction keeps
      // a reader from seeing one moved without the other.
      auto r = tx.Exec(
          "UPDATE Sensor SET UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP, ImageUpdateTrigger=?, ImageUpdateStatus=? "
          "WHERE UID=?",
          {user, trigger, static_cast<int64_t>(status), uid});
      if (auto st = OneRowChanged(r); !st) return st;
    }
    tx.Commit();
    return util::Ok();
  });
}

// Clears the trigger of every sensor and leaves the statuses alone, so a Pending sensor stays
// Pending.
util::Status SensorDB::ClearImageUpdateTrigger() {
  return Update([&](sql::SmarterTx& tx) {
    tx.Exec("UPDATE Sensor SET ImageUpdateTrigger=?", {0});
    tx.Commit();
  });
}

// The row keeps the sensor's present tenant on every write: a sensor that
// moved to another tenant must not stay listed for the old one.
void setSensorCalculatingDesiredStateFlag(sql::DBAccess& access, int64_t sensor_id, const std::string& tenant,
                                          const std::string& user) {
  // One instant serves as both CreatedAt and UpdatedAt, so GetSensorApplyingTime gives 0 for a run
  // that has just begun.
  const util::TimePoint now = util::Clock::now();
  // SensorID is unique here, so a sensor has one row and a new run overwrites it, CreatedAt
  // included. An applying flag left by an earlier run is dropped.
  access.Exec(
      "INSERT INTO SensorDesiredConfigStatus (SensorID, TenantID, CalculatingDesiredState, "
      "ApplyingCalculateDesiredState, CreatedBy, CreatedAt, UpdatedBy, UpdatedAt) VALUES (?, ?, 1, 0, ?, ?, ?, ?) "
      "ON CONFLICT (SensorID) DO UPDATE SET TenantID=excluded.TenantID, CalculatingDesiredState=1, "
      "ApplyingCalculateDesiredState=0, CreatedBy=excluded.CreatedBy, CreatedAt=excluded.CreatedAt, "
      "UpdatedBy=excluded.UpdatedBy, UpdatedAt=excluded.UpdatedAt",
      {sensor_id, tenant, user, now, user, now});
}

// Second step of a run, from calculating to applying. It only updates, so without the row made by
// the calculating step nothing changes. CreatedAt is left alone, as it marks the start of the run.
void setSensorApplyingDesiredStateFlag(sql::DBAccess& access, int64_t sensor_id, const std::string& tenant,
                                       const std::string& user) {
  access.Exec(
      "UPDATE SensorDesiredConfigStatus SET CalculatingDesiredState = ?, ApplyingCalculateDesiredState = ?, "
      "TenantID = ?, UpdatedBy =?, UpdatedAt=? where SensorID= ?",
      {0, 1, tenant, user, util::Clock::now(), sensor_id});
}

// Counting makes a sensor without a row read as false instead of failing with ErrNoRows.
util::Result<bool> sensorApplyingDesiredStateFlagSet(sql::DBAccess& access, int64_t sensor_id) {
  int64_t set = 0;
  if (auto s = access
                   .QueryRow("SELECT count(*) FROM SensorDesiredConfigStatus WHERE SensorID = ? AND "
                             "ApplyingCalculateDesiredState = 1",
                             {sensor_id})
                   .Scan(set);
      !s)
    return util::Fail(s.error());
  return set != 0;
}

// The condition on the flag makes the row count the answer: true only for the call that really
// cleared it. A repeated call also leaves UpdatedAt, and with it the measured time, untouched.
util::Result<bool> clearSensorApplyingDesiredStateFlag(sql::DBAccess& access, int64_t sensor_id,
                                                       const std::string& user) {
  auto r = access.ExecRC(
      "UPDATE SensorDesiredConfigStatus SET ApplyingCalculateDesiredState = ?, UpdatedBy =?, UpdatedAt=? where "
      "SensorID= ? and ApplyingCalculateDesiredState=1",
      {0, user, util::Clock::now(), sensor_id});
  if (!r) {
    logctl::Errorf("Failed exec statement: %v", r.error());
    return util::Fail(r.error());
  }
  return r->rows_affected > 0;
}

util::Result<bool> SensorDB::UnsetSensorDesiredStateFlag(const std::string& uid, const std::string& user) {
  // Every cycle ends here, and the flag is seldom set: seen clear under a
  // read hold, it takes no write hold, which would keep every other writer
  // of the store waiting behind it. A flag set after this look belongs to a
  // desired state this cycle has not applied, so it is right to leave it.
  {
    // The block ends this hold before Update starts, so the read and write holds never overlap.
    ReadHold hold(lock_);
    int64_t id = 0;
    if (auto s = QueryRow("SELECT ID FROM Sensor WHERE UID = ?", {uid}).Scan(id); !s) return util::Fail(s.error());
    auto set = sensorApplyingDesiredStateFlagSet(*this, id);
    if (!set) return util::Fail(set.error());
    if (!*set) return false;
  }
  bool changed = false;
  // Between the two holds the sensor may have gone or another caller may have cleared the flag, so
  // the ID is looked up again and the clearing statement decides the result.
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    int64_t id = 0;
    if (auto s = QueryRow("SELECT ID FROM Sensor WHERE UID = ?", {uid}).Scan(id); !s) return s;
    own_row_writes_.Note(lock_, id);
    auto cleared = clearSensorApplyingDesiredStateFlag(tx, id, user);
    if (!cleared) return util::Fail(cleared.error());
    changed = *cleared;
    return tx.CommitRC();
  });
  if (!st) return util::Fail(st.error());
  return changed;
}

// Seconds from the start of a run to its last change, for a row that is not applying. julianday
// counts days, hence the factors: 10:00:00 to 10:01:30 gives 90. An unknown sensor, one without a
// row and one still applying all give 0.
util::Result<int64_t> SensorDB::GetSensorApplyingTime(const std::string& uid) {
  ReadHold hold(lock_);
  std::optional<int64_t> seconds;
  auto st = QueryRow(
                "SELECT CAST(round((julianday(sd.UpdatedAt) - julianday(sd.CreatedAt)) * 24 * 60 * 60) AS INTEGER) "
                "FROM SensorDesiredConfigStatus sd JOIN Sensor s on sd.SensorID=s.ID WHERE s.UID=? and "
                "sd.ApplyingCalculateDesiredState =0 limit 1",
                {uid})
                .Scan(seconds);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return int64_t{0};
    return util::Fail(st.error());
  }
  return seconds.value_or(0);
}

util::Result<std::vector<domain::SensorApplyingDesiredStateStatus>> SensorDB::GetSensorApplyingDesiredState(
    const domain::TenantFilter& tenant, std::optional<bool> calculating, std::optional<bool> applying) {
  std::string query =
      "SELECT s.UID, sd.CalculatingDesiredState, sd.ApplyingCalculateDesiredState, sd.CreatedAt, sd.CreatedBy, "
      "sd.UpdatedAt, sd.UpdatedBy FROM SensorDesiredConfigStatus sd JOIN Sensor s on sd.SensorID=s.ID";
  // The tenant is compared exactly ("shared" rows are not added); without
  // one every tenant's rows are listed.
  std::vector<std::string> conditions;
  // Grows in step with the conditions, as the placeholders are bound by position.
  sql::Args args;
  if (tenant) {
    conditions.emplace_back("sd.TenantID = ?");
    args.emplace_back(*tenant);
  }
  if (calculating) {
    conditions.emplace_back("sd.CalculatingDesiredState = ?");
    args.emplace_back(*calculating);
  }
  if (applying) {
    conditions.emplace_back("sd.ApplyingCalculateDesiredState = ?");
    args.emplace_back(*applying);
  }
  // The first condition gets WHERE and later ones "and"; with no filter set the query lists all
  // rows.
  for (size_t i = 0; i < conditions.size(); ++i) query += (i ? " and " : " WHERE ") + conditions[i];
  ReadHold hold(lock_);
  return CollectRows<domain::SensorApplyingDesiredStateStatus>(
      *this, query, args, [](sql::SQLQueryResult& r, domain::SensorApplyingDesiredStateStatus& s) -> util::Status {
        // Either flag may be NULL in the row and is then reported as false.
        std::optional<bool> calc, apply;
        auto st = r.Scan(s.SensorUID, calc, apply, s.CreatedAt, s.CreatedBy, s.UpdatedAt, s.UpdatedBy);
        s.CalculatingDesiredState = calc.value_or(false);
        s.ApplyingCalculateDesiredState = apply.value_or(false);
        return st;
      });
}

}  // namespace tavrin::sensordb
