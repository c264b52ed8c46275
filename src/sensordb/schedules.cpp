// Upgrade schedules with their windows and runs, the lookups that tell the
// schedule manager which groups, sensors and policies a schedule covers, and
// the bulk status moves that finish or retry a schedule's upgrades.

#include <string>

#include <fmt/format.h>

#include "domain/errors.h"
#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

using domain::UpdateStatus;

// The ResourceType under which a schedule's tenant row is added and deleted. kScheduleSelect
// spells the same string out in its join, so the two have to change together, or schedules would
// read back without their tenant.
constexpr std::string_view kScheduleType = "upgrade_schedule_policy";

// The left join keeps a schedule that has no tenant row; its TenantID is then NULL. ResourceID
// holds text, hence the cast: schedule 7 matches '7'. The statement stops before any WHERE, so
// callers append their own condition or order.
constexpr std::string_view kScheduleSelect =
    "SELECT ups.ID, ups.Name, ups.RRule, ups.WindowDurationMinutes, ups.ScheduleMode, ups.IsActive, "
    "ups.LastUpdateStatus, ups.LastWindowUpdateAt, ups.CreatedAt, ups.CreatedBy, ups.UpdatedAt, ups.UpdatedBy, "
    "rt.TenantID FROM UpgradeSchedulePolicies ups LEFT JOIN ResourceTenant rt ON rt.ResourceType = "
    "'upgrade_schedule_policy' AND rt.ResourceID = CAST(ups.ID AS TEXT)";

// Reads by position, so the order here has to stay that of kScheduleSelect. An empty
// LastUpdateStatus is given out as "none", the value AddUpgradeSchedulePolicy stores for a new
// schedule.
util::Status ScanSchedule(sql::SQLQueryResult& r, domain::UpgradeSchedulePolicy& s) {
  int64_t mode = 0;
  if (auto st = r.Scan(s.ID, s.Name, s.RRule, s.WindowDurationMinutes, mode, s.IsActive, s.LastUpdateStatus,
                       s.LastWindowUpdateAt, s.CreatedAt, s.CreatedBy, s.UpdatedAt, s.UpdatedBy, s.TenantID);
      !st)
    return st;
  s.ScheduleMode = static_cast<domain::ScheduleMode>(mode);
  if (s.LastUpdateStatus.empty()) s.LastUpdateStatus = "none";
  return util::Ok();
}

// ScanWindow reads these by position: a column added or moved here has to be added or moved there
// too.
constexpr std::string_view kWindowColumns =
    "ID, ScheduleID, WindowStartAt, WindowEndAt, TargetCount, SuccessCount, FailureCount, IncompleteCount, "
    "RunningCount, Status, PolicySensorsSnapshot";

util::Status ScanWindow(sql::SQLQueryResult& r, domain::UpgradeScheduleWindow& w) {
  return r.Scan(w.ID, w.ScheduleID, w.WindowStartAt, w.WindowEndAt, w.TargetCount, w.SuccessCount, w.FailureCount,
                w.IncompleteCount, w.RunningCount, w.Status, w.PolicySensorsSnapshot);
}

// Expects the column order that GetUpgradeScheduleWindowRuns selects, with RunningCount before
// Status.
util::Status ScanRun(sql::SQLQueryResult& r, domain::UpgradeScheduleRun& run) {
  return r.Scan(run.ScheduleID, run.StartedAt, run.CompletedAt, run.TargetCount, run.CompletedCount, run.SuccessCount,
                run.FailureCount, run.IncompleteCount, run.RunningCount, run.Status, run.LastWindowID);
}

// Keeps the error and drops the row count, so a write that matched no row still comes back as Ok.
// A method that has to report a missing row checks RowsAffected itself, as
// UpdateUpgradeSchedulePolicy does.
util::Status Done(const util::Result<sql::ExecResult>& r) {
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

// The catalogue columns a schedule's sensor read may be narrowed by.
util::Result<SensorColumn> ScheduleFilterColumn(std::string_view name) {
  // The caller's name is compared exactly with these columns' names and only the enum value goes
  // on to the query. Another name fails with an error wrapping ErrBadRequest; a new filter column
  // has to be added to this list first.
  for (SensorColumn c : {SensorColumn::ID, SensorColumn::UID, SensorColumn::GroupID, SensorColumn::UpdatesViaTavrin,
                         SensorColumn::ImageUpdateStatus, SensorColumn::ScheduleUpdate, SensorColumn::UpdatesAuto})
    if (ColumnName(c) == name) return c;
  return util::Fail(util::Errorf("unknown sensor column %q: %w", name, domain::ErrBadRequest));
}

}  // namespace

// Placeholders for an IN list: 3 gives "?, ?, ?". For 0 the result is empty, which is why
// UpdateSensorUpdateStatusByUIDs returns before calling it when there are no UIDs.
std::string InMarks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The first policy's schedule wins; the second policy is read only when the first ID is 0 or its
// policy has schedule 0. With policy 5 on schedule 0 and policy 9 on schedule 4, the arguments (5,
// 9) give 4. A nonzero ID that cannot be read fails the whole call, even if the other policy could
// have answered.
util::Result<int64_t> getUpgradeScheduleIDFromPolicy(sql::DBAccess& access, int64_t first_policy_id,
                                                     int64_t second_policy_id) {
  std::optional<int64_t> found;
  for (int64_t policy : {first_policy_id, second_policy_id}) {
    // A schedule of 0 does not end the search, but it is remembered in `found` as a policy that
    // was read.
    if (policy == 0 || (found && *found != 0)) continue;
    int64_t schedule = 0;
    if (auto st = access.QueryRow("SELECT UpgradeScheduleID from Policy WHERE ID = ?", {policy}).Scan(schedule); !st)
      return util::Fail(util::Errorf("retrieving upgrade schedule from policy ID %d: %w", policy, st.error()));
    found = schedule;
  }
  // Nothing found means both IDs were 0, and that is ErrNoRows. Policies that were read but carry
  // no schedule give a plain 0 instead, so callers can tell the two apart.
  if (!found) return util::Fail(sql::ErrNoRows);
  return *found;
}

// ---- schedules

util::Result<int64_t> SensorDB::AddUpgradeSchedulePolicy(const domain::UpdateScheduleRequest& request,
                                                         const std::string& user) {
  int64_t id = 0;
  // One transaction: a schedule whose tenant row failed would be nobody's.
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC(
        "INSERT INTO UpgradeSchedulePolicies (Name, RRule, WindowDurationMinutes, ScheduleMode, IsActive, "
        "LastUpdateStatus, CreatedBy, UpdatedBy, CreatedAt, UpdatedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
        {request.Name, request.RRule, request.WindowDurationMinutes, static_cast<int64_t>(request.ScheduleMode),
         request.IsActive, "none", user, user});
    if (!r) return util::Fail(r.error());
    // The tenant row is keyed by the new ID as text, so the ID has to be known before that row can
    // be added in the same transaction.
    auto new_id = r->LastInsertId();
    if (!new_id) return util::Fail(new_id.error());
    // Without a tenant in the request no tenant row is written, and the schedule later reads back
    // with an empty TenantID.
    if (request.TenantID) {
      if (auto t = addResourceTenant(std::string(kScheduleType), std::to_string(*new_id), *request.TenantID, tx); !t)
        return t;
    }
    if (auto c = tx.CommitRC(); !c) return c;
    // Taken over after the commit succeeded, so the ID handed out belongs to a stored schedule.
    id = *new_id;
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return id;
}

// Changes the settings a user edits. LastUpdateStatus, LastWindowUpdateAt and the tenant row stay
// as they are; the request's TenantID is not looked at here.
util::Status SensorDB::UpdateUpgradeSchedulePolicy(int64_t id, const std::string& user,
                                                   const domain::UpdateScheduleRequest& request) {
  WriteHold hold(lock_);
  auto r = ExecRC(
      "UPDATE UpgradeSchedulePolicies SET Name = ?, RRule = ?, WindowDurationMinutes = ?, ScheduleMode = ?, "
      "IsActive = ?, UpdatedAt = CURRENT_TIMESTAMP, UpdatedBy = ? WHERE ID = ?",
      {request.Name, request.RRule, request.WindowDurationMinutes, static_cast<int64_t>(request.ScheduleMode),
       request.IsActive, user, id});
  if (!r) return util::Fail(r.error());
  auto n = r->RowsAffected();
  if (!n) return util::Fail(n.error());
  // No row matched, so the schedule does not exist; without this check the edit would seem to have
  // been saved.
  if (*n == 0) return util::Fail(domain::ErrNotFound);
  return util::Ok();
}

util::Status SensorDB::DeleteUpgradeSchedulePolicy(int64_t id) {
  // The tenant row goes too: left behind it would name a schedule that no
  // longer exists and count against its organisation.
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    // The row count is not looked at: for an ID without a schedule the tenant delete below still
    // runs.
    if (auto r = tx.ExecRC("DELETE FROM UpgradeSchedulePolicies WHERE ID = ?", {id}); !r) return util::Fail(r.error());
    if (auto t = deleteResourceTenant(std::string(kScheduleType), std::to_string(id), tx); !t) return t;
    return tx.CommitRC();
  });
}

util::Result<domain::UpgradeSchedulePolicy> SensorDB::GetUpgradeSchedulePolicy(int64_t id) {
  ReadHold hold(lock_);
  domain::UpgradeSchedulePolicy s;
  // Formatted: GCC 12 warns falsely about the copy that concatenation
  // inlines (-Warray-bounds).
  auto row = QueryRow(fmt::format("{} WHERE ups.ID = ?", kScheduleSelect), {id});
  // An ID without a schedule ends here too, as the scan's error, not as an empty schedule.
  if (auto st = ScanSchedule(row, s); !st) return util::Fail(st.error());
  return s;
}

util::Result<std::vector<domain::UpgradeSchedulePolicy>> SensorDB::GetAllUpgradeSchedulePolicies() {
  ReadHold hold(lock_);
  return CollectRows<domain::UpgradeSchedulePolicy>(*this, fmt::format("{} ORDER BY ups.ID", kScheduleSelect), {},
                                                    ScanSchedule);
}

// Records a window's outcome on the schedule itself. UpdatedAt and UpdatedBy are left alone, so
// they go on naming the last edit of the settings.
util::Status SensorDB::UpdateUpgradeSchedulePolicyLastUpdateStatus(int64_t id, util::TimePoint at,
                                                                   const domain::WindowResultStatus& status) {
  WriteHold hold(lock_);
  return Done(ExecRC("UPDATE UpgradeSchedulePolicies SET LastWindowUpdateAt = ?, LastUpdateStatus = ? WHERE ID = ?",
                     {at, status, id}));
}

// Despite the name, this switches the schedule's own IsActive flag and touches no window row.
util::Status SensorDB::UpdateUpgradeSchedulePolicyWindowStatus(int64_t id, bool active) {
  WriteHold hold(lock_);
  return Done(ExecRC("UPDATE UpgradeSchedulePolicies SET IsActive = ? WHERE ID = ?", {active, id}));
}

// ---- windows

util::Result<int64_t> SensorDB::AddUpgradeScheduleWindow(const domain::UpgradeScheduleWindow& w) {
  // The ID and WindowEndAt in `w` are not stored: the row gets an ID of its own, which is
  // returned, and the end is written later by UpdateUpgradeScheduleWindowResult.
  WriteHold hold(lock_);
  auto r = ExecRC(
      "INSERT INTO UpgradeScheduleWindows (ScheduleID, WindowStartAt, TargetCount, SuccessCount, FailureCount, "
      "IncompleteCount, RunningCount, Status, PolicySensorsSnapshot) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {w.ScheduleID, w.WindowStartAt, w.TargetCount, w.SuccessCount, w.FailureCount, w.IncompleteCount, w.RunningCount,
       w.Status, w.PolicySensorsSnapshot});
  if (!r) return util::Fail(r.error());
  return r->LastInsertId();
}

util::Status SensorDB::UpdateUpgradeScheduleWindowCounts(int64_t window_id, const domain::UpgradeScheduleWindow& w) {
  // Checked before the write lock is asked for, so a refused call holds up no other writer. A
  // count of 0 passes, -1 does not.
  if (w.TargetCount < 0 || w.SuccessCount < 0 || w.FailureCount < 0 || w.IncompleteCount < 0)
    return util::Fail("counts must be greater than 0");
  WriteHold hold(lock_);
  return Done(ExecRC(
      "UPDATE UpgradeScheduleWindows SET TargetCount = ?, SuccessCount = ?, FailureCount = ?, IncompleteCount = ?, "
      "RunningCount = ? WHERE ID = ?",
      {w.TargetCount, w.SuccessCount, w.FailureCount, w.IncompleteCount, w.RunningCount, window_id}));
}

// Status and end are written together, the counts by UpdateUpgradeScheduleWindowCounts. Without an
// `end` the column becomes NULL, and DeleteOldUpgradeScheduleWindows then leaves the window in
// place.
util::Status SensorDB::UpdateUpgradeScheduleWindowResult(int64_t window_id, const domain::WindowResultStatus& status,
                                                         std::optional<util::TimePoint> end) {
  WriteHold hold(lock_);
  return Done(
      ExecRC("UPDATE UpgradeScheduleWindows SET Status = ?, WindowEndAt = ? WHERE ID = ?", {status, end, window_id}));
}

util::Result<std::vector<domain::UpgradeScheduleWindow>> SensorDB::GetUpgradeScheduleWindows(int64_t schedule_id) {
  ReadHold hold(lock_);
  return CollectRows<domain::UpgradeScheduleWindow>(
      *this, util::Sprintf("SELECT %s FROM UpgradeScheduleWindows WHERE ScheduleID = ? ORDER BY ID", kWindowColumns),
      {schedule_id}, ScanWindow);
}

// A window without an end is kept however long ago it started, and so is one that ended exactly at
// `before`. The result is the number of windows deleted.
util::Result<int64_t> SensorDB::DeleteOldUpgradeScheduleWindows(util::TimePoint before) {
  WriteHold hold(lock_);
  auto r = ExecRC("DELETE FROM UpgradeScheduleWindows WHERE WindowEndAt IS NOT NULL AND WindowEndAt < ?", {before});
  if (!r) return util::Fail(r.error());
  return r->RowsAffected();
}

// ---- runs

util::Status SensorDB::UpdateUpgradeScheduleWindowRuns(int64_t schedule_id,
                                                       const domain::UpgradeScheduleRunState& state,
                                                       const domain::UpgradeScheduleRun& run) {
  if (run.TargetCount < 0 || run.SuccessCount < 0 || run.FailureCount < 0 || run.IncompleteCount < 0 ||
      run.CompletedCount < 0)
    return util::Fail("counts must be greater than 0");
  // In placeholder order for the UPDATE below: the seven SET values, then the schedule for its
  // WHERE. The INSERT has its own list, because there the schedule comes first and LastWindowID is
  // added.
  const sql::Args counts_then_id{run.Status,       run.TargetCount,     run.CompletedCount, run.SuccessCount,
                                 run.FailureCount, run.IncompleteCount, run.RunningCount,   schedule_id};
  // A schedule has one run row, and "start" creates it or takes it over. On a conflict every value
  // of the earlier run is replaced, StartedAt becomes now and CompletedAt goes back to NULL, so
  // nothing of the finished run shows in the new one.
  if (state == "start") {
    WriteHold hold(lock_);
    return Done(
        ExecRC("INSERT INTO UpgradeScheduleWindowRuns (ScheduleID, Status, StartedAt, TargetCount, CompletedCount, "
               "SuccessCount, FailureCount, IncompleteCount, RunningCount, CompletedAt, LastWindowID) VALUES (?, ?, "
               "CURRENT_TIMESTAMP, ?, ?, ?, ?, ?, ?, NULL, ?) ON CONFLICT (ScheduleID) DO UPDATE SET Status = "
               "excluded.Status, StartedAt = excluded.StartedAt, TargetCount = excluded.TargetCount, CompletedCount = "
               "excluded.CompletedCount, SuccessCount = excluded.SuccessCount, FailureCount = excluded.FailureCount, "
               "IncompleteCount = excluded.IncompleteCount, RunningCount = excluded.RunningCount, CompletedAt = NULL, "
               "LastWindowID = excluded.LastWindowID",
               {schedule_id, run.Status, run.TargetCount, run.CompletedCount, run.SuccessCount, run.FailureCount,
                run.IncompleteCount, run.RunningCount, run.LastWindowID}));
  }
  // Both states update the row that "start" made and leave StartedAt and LastWindowID as they
  // were. Without such a row nothing is changed and the result is still Ok, as Done ignores the
  // row count.
  if (state == "running" || state == "end") {
    WriteHold hold(lock_);
    // The piece added for "end" takes its time from the database and has no placeholder, so the
    // same eight arguments fit both forms of the statement.
    return Done(ExecRC(util::Sprintf("UPDATE UpgradeScheduleWindowRuns SET Status = ?, TargetCount = ?, "
                                     "CompletedCount = ?, SuccessCount = ?, FailureCount = ?, IncompleteCount = ?, "
                                     "RunningCount = ?%s WHERE ScheduleID = ?",
                                     state == "end" ? ", CompletedAt = CURRENT_TIMESTAMP" : ""),
                       counts_then_id));
  }
  return util::Fail(util::Errorf("unknown UpgradeScheduleRunState: %v", state));
}

// A schedule that was not started yet has no run row; the caller then gets the scan's error, not a
// run full of zeros.
util::Result<domain::UpgradeScheduleRun> SensorDB::GetUpgradeScheduleWindowRun(int64_t schedule_id) {
  ReadHold hold(lock_);
  domain::UpgradeScheduleRun run;
  auto st = QueryRow(
                "SELECT ScheduleID, StartedAt, CompletedAt, TargetCount, CompletedCount, SuccessCount, FailureCount, "
                "IncompleteCount, Status, LastWindowID FROM UpgradeScheduleWindowRuns WHERE ScheduleID = ?",
                {schedule_id})
                .Scan(run.ScheduleID, run.StartedAt, run.CompletedAt, run.TargetCount, run.CompletedCount,
                      run.SuccessCount, run.FailureCount, run.IncompleteCount, run.Status, run.LastWindowID);
  if (!st) return util::Fail(st.error());
  return run;
}

util::Result<std::vector<domain::UpgradeScheduleRun>> SensorDB::GetUpgradeScheduleWindowRuns() {
  ReadHold hold(lock_);
  return CollectRows<domain::UpgradeScheduleRun>(
      *this,
      "SELECT ScheduleID, StartedAt, CompletedAt, TargetCount, CompletedCount, SuccessCount, FailureCount, "
      "IncompleteCount, RunningCount, Status, LastWindowID FROM UpgradeScheduleWindowRuns ORDER BY ScheduleID",
      {}, ScanRun);
}

// Moves the status alone; counts and CompletedAt stay. GetRunningScheduleWindows picks runs by the
// status 'running', so a change here also decides whether the schedule's window is listed there.
util::Status SensorDB::UpdateUpgradeScheduleWindowRunsStatus(int64_t schedule_id,
                                                             const domain::UpgradeScheduleRunStatus& status) {
  WriteHold hold(lock_);
  return Done(ExecRC("UPDATE UpgradeScheduleWindowRuns SET Status = ? WHERE ScheduleID = ?", {status, schedule_id}));
}

// ---- what a schedule covers

util::Result<domain::GlobalScheduleStatus> SensorDB::GetGlobalScheduleStatus(int64_t policy_id) {
  ReadHold hold(lock_);
  util::Result<domain::GlobalScheduleStatus> out;
  // Errors leave this block in two ways: a raised one ends up in `st`, while a failed policy read
  // is put in `out` and the block returns normally. Both are handed to the caller below.
  auto st = sql::RecoverErrors([&] {
    std::optional<int64_t> global;
    auto g = QueryRow("SELECT PolicyID FROM GroupOfGroups WHERE ID = 0").Scan(global);
    // A missing row only means that no global policy is set, as a NULL PolicyID does; both become
    // 0 below. Any other error is raised.
    if (!g && !g.error().Is(sql::ErrNoRows)) sql::RaiseError(g.error());
    const int64_t global_id = global.value_or(0);
    // Without a global policy this reads policy 0, which does not exist.
    int64_t schedule = 0;
    if (auto p = QueryRow("SELECT UpgradeScheduleID FROM Policy WHERE ID = ?", {global_id}).Scan(schedule); !p) {
      out = util::Fail(p.error());
      return;
    }
    // The first value tells whether the global policy has a schedule, the second whether the
    // policy asked about is the global one. With global policy 4 on schedule 2, asking for 4 gives
    // {true, true} and asking for 7 gives {true, false}.
    out = domain::GlobalScheduleStatus{schedule != 0, policy_id == global_id};
  });
  if (!st) return util::Fail(st.error());
  return out;
}

namespace {

// Takes no lock itself: both callers hold the read lock already. A group counts through its own
// PolicyID; the global policy in GroupOfGroups is not considered, so groups reached through that
// alone are not listed.
util::Result<domain::IDList> groupIDsBySchedule(sql::DBAccess& access, int64_t schedule_id) {
  return CollectRows<int64_t>(access,
                              "SELECT g.ID FROM Policy p JOIN SensorGroup g ON g.PolicyID = p.ID WHERE "
                              "p.UpgradeScheduleID = ? ORDER BY g.ID",
                              {schedule_id}, [](sql::SQLQueryResult& r, int64_t& id) { return r.Scan(id); });
}

}  // namespace

util::Result<domain::IDList> SensorDB::GetSensorGroupIDsByScheduleID(int64_t schedule_id) {
  ReadHold hold(lock_);
  return groupIDsBySchedule(*this, schedule_id);
}

// Two different reads behind one call. With `global` the schedule, columns, values and query are
// all ignored and a fixed filter applies; otherwise the sensors are read group by group for the
// groups whose policy has this schedule, narrowed by the caller's filter.
util::Result<std::vector<domain::SensorCatalogItem>> SensorDB::GetSensorsByScheduleID(
    int64_t schedule_id, const std::vector<std::string>& columns, const std::vector<sql::Value>& values,
    const domain::SensorCatalogQuery& query, bool global) {
  // columns[i] is compared with values[i], so the lists have to be equally long. The global read
  // uses neither and skips the check.
  if (!global && columns.size() != values.size())
    return util::Fail(util::Errorf("filter columns and values differ in number: %w", domain::ErrBadRequest));
  ReadHold hold(lock_);
  util::Result<std::vector<domain::SensorCatalogItem>> out;
  auto st = sql::RecoverErrors([&]() -> util::Status {
    if (global) {
      // The sensors that follow the global policy (every group but 0) and
      // wait for a scheduled update.
      auto list = getSensorsByColumn(
          *this, {SensorColumn::UpdatesAuto, SensorColumn::ScheduleUpdate, SensorColumn::ImageUpdateStatus},
          {true, true, static_cast<int64_t>(UpdateStatus::Available)}, {});
      if (!list) return util::Fail(list.error());
      std::vector<domain::SensorCatalogItem> kept;
      for (auto& s : *list) {
        // A sensor without a group is treated like one in group 0 and left out.
        if (s.GroupID.value_or(0) == 0) continue;
        s.TenantID.reset();
        kept.push_back(std::move(s));
      }
      out = std::move(kept);
      return util::Ok();
    }
    // The names are checked before the groups are read, so an unknown column is refused even when
    // the schedule covers no group.
    std::vector<SensorColumn> filter;
    sql::Args args(values.begin(), values.end());
    for (const auto& name : columns) {
      auto c = ScheduleFilterColumn(name);
      if (!c) return util::Fail(c.error());
      filter.push_back(*c);
    }
    // GroupID goes last in the filter and the empty argument added next is its slot; the two have
    // to stay in step. For a filter on UID with groups 5 and 8, the arguments are {uid, 5} in the
    // first pass and {uid, 8} in the second.
    filter.push_back(SensorColumn::GroupID);
    args.emplace_back();
    auto groups = groupIDsBySchedule(*this, schedule_id);
    if (!groups) return util::Fail(groups.error());
    std::vector<domain::SensorCatalogItem> all;
    for (int64_t group : *groups) {
      args.back() = group;
      // The caller's query is applied to each group separately, not to the joined list: the result
      // runs through the groups by ascending ID, each in the order its own read gave. No groups
      // means an empty list, not an error.
      auto list = getSensorsByColumn(*this, filter, args, query);
      if (!list) return util::Fail(list.error());
      for (auto& s : *list) all.push_back(std::move(s));
    }
    out = std::move(all);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Maps policy to schedule, so several policies may share one schedule. Policies whose schedule is
// 0 or NULL are left out by the condition, and a value in the map is therefore above 0.
util::Result<std::map<int64_t, int64_t>> SensorDB::GetPoliciesWithUpgradeScheduleID() {
  ReadHold hold(lock_);
  auto rows = QueryRC("SELECT ID, UpgradeScheduleID FROM Policy WHERE UpgradeScheduleID > 0");
  if (!rows) return util::Fail(rows.error());
  std::map<int64_t, int64_t> out;
  while (rows->Next()) {
    int64_t policy = 0, schedule = 0;
    if (auto st = rows->Scan(policy, schedule); !st) return util::Fail(st.error());
    out[policy] = schedule;
  }
  // Next() also returns false when reading breaks off; without this check a partial map would pass
  // for the whole one.
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// Finds a running schedule's window through the run's LastWindowID and keys it by the window's
// ScheduleID. A run whose window row is gone drops out of the join. WindowEndAt is not selected,
// and Status comes before RunningCount, so ScanWindow does not fit these rows.
util::Result<std::map<int64_t, domain::UpgradeScheduleWindow>> SensorDB::GetRunningScheduleWindows() {
  ReadHold hold(lock_);
  auto rows = QueryRC(
      "SELECT w.ID, w.ScheduleID, w.WindowStartAt, w.TargetCount, w.SuccessCount, w.FailureCount, "
      "w.IncompleteCount, w.Status, w.RunningCount, w.PolicySensorsSnapshot FROM UpgradeScheduleWindowRuns r "
      "JOIN UpgradeScheduleWindows w ON w.ID = r.LastWindowID WHERE r.Status = 'running'");
  if (!rows) return util::Fail(rows.error());
  std::map<int64_t, domain::UpgradeScheduleWindow> out;
  while (rows->Next()) {
    domain::UpgradeScheduleWindow w;
    if (auto st = rows->Scan(w.ID, w.ScheduleID, w.WindowStartAt, w.TargetCount, w.SuccessCount, w.FailureCount,
                             w.IncompleteCount, w.Status, w.RunningCount, w.PolicySensorsSnapshot);
        !st)
      return util::Fail(st.error());
    out[w.ScheduleID] = std::move(w);
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// ---- bulk status moves

util::Status SensorDB::UpdateSensorUpdateStatusByUIDs(const domain::UIDList& uids, UpdateStatus from, UpdateStatus to) {
  if (uids.empty()) return util::Ok();
  // The new status comes first because SET precedes WHERE in both statements. For the UIDs a and b
  // the arguments are {to, from, a, b}, matching "IN (?, ?)".
  sql::Args args{static_cast<int64_t>(to), static_cast<int64_t>(from)};
  args.insert(args.end(), uids.begin(), uids.end());
  const std::string in = InMarks(uids.size());
  // The status is kept in two tables, and one transaction moves both or neither. In each table a
  // row moves only if it still has the status `from`, so a sensor that has gone on to another
  // status meanwhile is not pulled back.
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC(
            util::Sprintf("UPDATE SensorUpdate SET UpdateStatus = ? WHERE UpdateStatus = ? AND UID IN (%s)", in), args);
        !r)
      return util::Fail(r.error());
    if (auto r = tx.ExecRC(
            util::Sprintf("UPDATE Sensor SET ImageUpdateStatus = ? WHERE ImageUpdateStatus = ? AND UID IN (%s)", in),
            args);
        !r)
      return util::Fail(r.error());
    return tx.CommitRC();
  });
}

// The same move for the sensors in groups whose own PolicyID is this policy; sensors that get it
// only as the global policy are not matched. SensorUpdate is matched by UID and so goes through
// Sensor to the group, while Sensor has the GroupID itself. Both statements take the same three
// arguments in the same order.
util::Status SensorDB::UpdateSensorUpdateStatusByPolicyID(int64_t policy_id, UpdateStatus from, UpdateStatus to) {
  const sql::Args args{static_cast<int64_t>(to), static_cast<int64_t>(from), policy_id};
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC(
            "UPDATE SensorUpdate SET UpdateStatus = ? WHERE UpdateStatus = ? AND UID IN (SELECT s.UID FROM Sensor s "
            "JOIN SensorGroup g ON g.ID = s.GroupID WHERE g.PolicyID = ?)",
            args);
        !r)
      return util::Fail(r.error());
    if (auto r = tx.ExecRC(
            "UPDATE Sensor SET ImageUpdateStatus = ? WHERE ImageUpdateStatus = ? AND GroupID IN (SELECT ID FROM "
            "SensorGroup WHERE PolicyID = ?)",
            args);
        !r)
      return util::Fail(r.error());
    // Reached once both updates have succeeded; an error in either returns before the commit.
    return tx.CommitRC();
  });
}

}  // namespace tavrin::sensordb
