// Each sensor's software-update row, the upgrade manager's queue over those
// rows, the mirror of the status in the sensor's own row, and the upgrade
// manager's settings.
//
// The status column is text (the code's decimal digits); statements bind
// codes as integers, which SQLite compares with the column as text.

#include <algorithm>
#include <charconv>

#include "domain/config.h"
#include "domain/enums.h"
#include "domain/errors.h"
#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "lib/util/timefmt.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

using domain::SensorUpdating;
using domain::UpdateStatus;

// The order is a contract: both scan functions read these thirteen columns by position,
// writeUpdate binds its thirteen values in the same order, and updateStatusQuery spells the list
// out again with a table prefix. A new column has to go into all of them at the same place.
constexpr std::string_view kUpdateColumns =
    "UID, Updating, UpdateStatus, UpdateStartAt, Timestamp, TargetVersion, IsError, Message, ErrorMessage, "
    "DoneDownloading, IsOfflineUpdate, EnqueuedAt, OriginalOS";

// The enumerators' numbers are what both tables store, so renumbering the enum would change the
// meaning of existing rows.
int64_t Code(UpdateStatus s) { return static_cast<int64_t>(s); }

// The status column's text as the record's status.
util::Status DecodeStatus(const std::string& status, SensorUpdating& u) {
  // The column's default is the empty text: a row that was never given a
  // status is idle.
  int code = 0;
  if (!status.empty()) {
    auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
    // from_chars stops at the first character that is no digit, so "5x" gives 5 without an error
    // and is caught by the end pointer alone. Text without a leading number, and numbers too large
    // for an int, are caught by the error code.
    if (ec != std::errc() || end != status.data() + status.size())
      return util::Fail(util::Errorf("invalid update status %q of sensor %s", status, u.UID));
  }
  u.UpdateStatus = static_cast<UpdateStatus>(code);
  return util::Ok();
}

// The status goes through a local text because its column is text; the other fields are scanned
// straight into the record.
util::Status ScanUpdate(sql::SQLQueryResult& r, SensorUpdating& u) {
  std::string status;
  if (auto st = r.Scan(u.UID, u.Updating, status, u.UpdateStartAt, u.Timestamp, u.TargetVersion, u.IsError, u.Message,
                       u.ErrorMessage, u.DoneDownloading, u.IsOfflineUpdate, u.EnqueuedAt, u.OriginalOS);
      !st)
    return st;
  // Decoding comes after the scan because its error message names the sensor by u.UID, which the
  // scan has just filled.
  return DecodeStatus(status, u);
}

// The same for lists of thousands: the texts moved out of the row.
util::Status ScanUpdateMoving(sql::Rows& r, SensorUpdating& u) {
  std::string status;
  // Positions must match those in ScanUpdate; the two differ only in how the row hands over its
  // texts.
  if (auto st = r.ScanMoving(u.UID, u.Updating, status, u.UpdateStartAt, u.Timestamp, u.TargetVersion, u.IsError,
                             u.Message, u.ErrorMessage, u.DoneDownloading, u.IsOfflineUpdate, u.EnqueuedAt,
                             u.OriginalOS);
      !st)
    return st;
  return DecodeStatus(status, u);
}

// Takes the store or a transaction, so the same read serves a plain lookup and the read before a
// queue action.
util::Result<SensorUpdating> readUpdate(sql::DBAccess& access, const std::string& uid) {
  SensorUpdating u;
  auto row = access.QueryRow(util::Sprintf("SELECT %s FROM %s WHERE UID = ?", kUpdateColumns, "SensorUpdate"), {uid});
  if (auto st = ScanUpdate(row, u); !st) {
    // A sensor without an update row is an ordinary outcome, reported as the domain's error; other
    // scan failures, a malformed status included, pass through unchanged.
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    return util::Fail(st.error());
  }
  return u;
}

// The whole row, then the sensor's mirror of its status; the caller's
// transaction keeps the two together. An existing row keeps its place
// (rowid), which orders rows enqueued within the same second; `requeue`
// gives it a new place at the end, as a fresh enqueue does.
util::Status writeUpdate(sql::DBAccess& access, const std::string& uid, const SensorUpdating& u, bool requeue = false) {
  logctl::Debugf("updateSensorUpdateStatus %v %v", uid, domain::String(u.UpdateStatus));
  // With the old row gone, the upsert below meets no conflict and inserts afresh, so SQLite picks
  // a new rowid, normally the largest plus one: among rowids 1, 2 and 3, a requeued 1 becomes 4.
  // Without the delete the conflict branch would update the row where it stands.
  if (requeue) {
    if (auto r = access.ExecRC("DELETE FROM SensorUpdate WHERE UID = ?", {uid}); !r) return util::Fail(r.error());
  }
  auto r = access.ExecRC(
      util::Sprintf("INSERT INTO SensorUpdate (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (UID) "
                    "DO UPDATE SET Updating = excluded.Updating, UpdateStatus = excluded.UpdateStatus, "
                    "UpdateStartAt = excluded.UpdateStartAt, Timestamp = excluded.Timestamp, TargetVersion = "
                    "excluded.TargetVersion, IsError = excluded.IsError, Message = excluded.Message, ErrorMessage = "
                    "excluded.ErrorMessage, DoneDownloading = excluded.DoneDownloading, IsOfflineUpdate = "
                    "excluded.IsOfflineUpdate, EnqueuedAt = excluded.EnqueuedAt, OriginalOS = excluded.OriginalOS",
                    kUpdateColumns),
      {uid, u.Updating, Code(u.UpdateStatus), u.UpdateStartAt, u.Timestamp, u.TargetVersion, u.IsError, u.Message,
       u.ErrorMessage, u.DoneDownloading, u.IsOfflineUpdate, u.EnqueuedAt, u.OriginalOS});
  // Returning the error is enough to undo a preceding delete too, as long as the caller does not
  // commit after a failure.
  if (!r) return util::Fail(r.error());
  // Touches the status alone; the trigger, the editor and UpdatedAt belong to updateImageStatus,
  // so a routine status write does not look like a user's edit.
  r = access.ExecRC("UPDATE Sensor SET ImageUpdateStatus = ? WHERE UID = ?", {Code(u.UpdateStatus), u.UID});
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

// Writes the mirror together with the trigger and the stamp of who changed it and when. Without a
// user, COALESCE keeps the earlier editor, while UpdatedAt still moves on.
util::Status updateImageStatus(sql::DBAccess& access, const std::string& uid, UpdateStatus status, bool trigger,
                               const std::optional<std::string>& user) {
  auto r = access.ExecRC(
      "UPDATE Sensor SET ImageUpdateStatus = ?, ImageUpdateTrigger = ?, UpdatedBy = COALESCE(?, UpdatedBy), "
      "UpdatedAt = CURRENT_TIMESTAMP WHERE UID = ?",
      {Code(status), trigger, user, uid});
  if (!r) return util::Fail(util::Errorf("updateSensorImageStatus exec failed (uid=%s): %w", uid, r.error()));
  auto n = r->RowsAffected();
  if (!n) return util::Fail(util::Errorf("updateSensorImageStatus rowsAffected failed (uid=%s): %w", uid, n.error()));
  // SQLite counts matched rows even when their values stay the same, so zero means that no sensor
  // has this UID, not that nothing changed.
  if (*n == 0) return util::Fail(domain::ErrNotFound);
  return util::Ok();
}

bool OneOf(UpdateStatus s, std::initializer_list<UpdateStatus> allowed) {
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// What ApplyQueueAction decides and UpdateSensorUpdateQueuedItem then writes; deciding touches no
// table.
struct QueueMove {
  SensorUpdating row;
  bool image_status = false;  // the sensor's trigger is cleared and its row stamped
};

// The row after the action, or ErrBadRequest when the action is not allowed
// from the row's status. `now` is the RFC 3339 text of the call's time.
util::Result<QueueMove> ApplyQueueAction(const SensorUpdating& current, domain::SensorUpdateQueuedAction action,
                                         const std::string& now) {
  QueueMove m;
  SensorUpdating& u = m.row;
  // Starts from a full copy and wipes what belongs to one attempt: times, messages and flags.
  // TargetVersion, OriginalOS, IsOfflineUpdate and EnqueuedAt survive unless the action below
  // changes them.
  u = current;
  u.UpdateStartAt.clear();
  u.Timestamp.clear();
  u.Message.clear();
  u.ErrorMessage.clear();
  u.IsError = false;
  u.Updating = false;
  u.DoneDownloading = false;
  // Kept apart because the cases overwrite the status in the copy, while the checks and the log
  // need the old one.
  const UpdateStatus from = current.UpdateStatus;
  // The half-changed copy is dropped with the refusal, so the caller has nothing to write.
  auto refuse = [&](std::string_view name) -> util::Result<QueueMove> {
    logctl::Debugf("updateSensorUpdateQueuedItem err bad request domain.%s with %v", name, domain::String(from));
    return util::Fail(domain::ErrBadRequest);
  };
  // Enqueue, Cancel, Triggering and Triggered are tied to certain statuses; Retry and Fail are
  // accepted from any status. An action that leaves image_status unset still changes the mirror's
  // status through writeUpdate, but not its trigger or editor.
  switch (action) {
    case domain::UpdateActionEnqueue:
      if (!OneOf(from, {UpdateStatus::Available, UpdateStatus::Pending, UpdateStatus::Paused}))
        return refuse("UpdateActionEnqueue");
      u.UpdateStatus = UpdateStatus::InQueue;
      u.EnqueuedAt = now;
      // Enqueuing turns the update into an offline one, which later decides where Retry sends it
      // and whether the offline counts include it.
      u.IsOfflineUpdate = true;
      m.image_status = true;
      break;
    case domain::UpdateActionCancel:
      // A paused update is refused here, since Paused is not in the list.
      if (!OneOf(from, {UpdateStatus::InQueue, UpdateStatus::Pending})) return refuse("UpdateActionCancel");
      u.UpdateStatus = UpdateStatus::Available;
      u.EnqueuedAt.clear();
      u.Timestamp = now;
      m.image_status = true;
      break;
    case domain::UpdateActionTriggering:
      if (!OneOf(from, {UpdateStatus::InQueue, UpdateStatus::Pending})) return refuse("UpdateActionTriggering");
      // EnqueuedAt stays, because a failed trigger has to find its old place again through Retry.
      u.UpdateStatus = UpdateStatus::Triggering;
      break;
    case domain::UpdateActionTriggered:
      if (!OneOf(from, {UpdateStatus::Triggering, UpdateStatus::Available, UpdateStatus::Pending}))
        return refuse("UpdateActionTriggered");
      // The status is the same as after Triggering; what sets the two apart is the start time and
      // the emptied enqueue time. Available and Pending are accepted too, so an update can reach
      // this point without passing through the queue.
      u.UpdateStatus = UpdateStatus::Triggering;
      u.UpdateStartAt = now;
      u.EnqueuedAt.clear();
      m.image_status = true;
      break;
    case domain::UpdateActionRetry:
      u.Message = "Trigger update failed, will retry";
      // Tests the flag as the row had it, for the copy has not changed it. An offline update goes
      // from Triggering back to InQueue; another one becomes Pending, with no timestamp and no
      // stamp on the sensor.
      if (u.IsOfflineUpdate) {
        // Back into the queue at its old place: the enqueue time stays.
        u.UpdateStatus = UpdateStatus::InQueue;
        u.Timestamp = now;
        m.image_status = true;
      } else {
        u.UpdateStatus = UpdateStatus::Pending;
      }
      break;
    case domain::UpdateActionFail:
      u.UpdateStatus = UpdateStatus::Failed;
      u.EnqueuedAt.clear();
      u.IsError = true;
      // Set after the general clearing above, so this is the one action that leaves an error on
      // the row.
      u.ErrorMessage = "Trigger update failed after maximum retries";
      u.Timestamp = now;
      m.image_status = true;
      break;
    default: return util::Fail(domain::ErrBadRequest);
  }
  return m;
}

// "?,?,...,?" with n marks.
std::string JoinMarks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// A range check, so it holds only while the actions are numbered without gaps from Enqueue to
// Fail. An action added outside that range would be refused until the bounds are moved.
bool KnownAction(domain::SensorUpdateQueuedAction action) {
  return action >= domain::UpdateActionEnqueue && action <= domain::UpdateActionFail;
}

}  // namespace

util::Result<SensorUpdating> SensorDB::GetSensorUpdateStatus(const std::string& uid) {
  ReadHold hold(lock_);
  util::Result<SensorUpdating> out;
  // Two kinds of failure meet here: errors raised inside the lambda become st, while those
  // readUpdate returns, ErrNotFound among them, travel in out.
  if (auto st = sql::RecoverErrors([&] { out = readUpdate(*this, uid); }); !st) return util::Fail(st.error());
  return out;
}

// Replaces the whole record, so a caller that wants to change one field has to read the record
// first and pass the rest back.
util::Status SensorDB::UpdateSensorUpdateStatus(const std::string& uid, const SensorUpdating& state) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    if (auto st = writeUpdate(tx, uid, state); !st) return st;
    // The early return above skips this commit, so a failed mirror write leaves the row as it was.
    return tx.CommitRC();
  });
}

namespace {

// The records of the sensors in the tenant filter's scope, in the order
// they were first enqueued; with its arguments.
std::pair<std::string, sql::Args> updateStatusQuery(const domain::TenantFilter& tenant) {
  // The tenant join is an inner one: a sensor without a tenant row is missing from the list even
  // when no filter is given. The cast is needed because ResourceID holds the sensor's numeric ID
  // as text.
  std::string query =
      "SELECT su.UID, su.Updating, su.UpdateStatus, su.UpdateStartAt, su.Timestamp, su.TargetVersion, su.IsError, "
      "su.Message, su.ErrorMessage, su.DoneDownloading, su.IsOfflineUpdate, su.EnqueuedAt, su.OriginalOS "
      "FROM SensorUpdate su JOIN Sensor s ON s.UID = su.UID JOIN ResourceTenant rt ON rt.ResourceType = 'sensor' "
      "AND rt.ResourceID = CAST(s.ID AS TEXT)";
  sql::Args args;
  if (tenant) {
    // A tenant sees its own sensors and the shared ones: "t1" yields the rows of "t1" and of
    // "shared".
    query += " WHERE rt.TenantID in (?, 'shared')";
    args.emplace_back(*tenant);
  }
  query += " ORDER BY su.rowid";
  return {std::move(query), std::move(args)};
}

}  // namespace

util::Result<std::vector<SensorUpdating>> SensorDB::GetSensorsUpdateStatus(const domain::TenantFilter& tenant) {
  // Built before the hold is taken, so the lock covers the read alone.
  auto [query, args] = updateStatusQuery(tenant);
  ReadHold hold(lock_);
  return CollectRows<SensorUpdating>(*this, query, args, ScanUpdateMoving);
}

// Reads the list's version first, asks the caller whether its copy has that version, and reads the
// list only if not. An empty result means that the caller's copy is current.
util::Result<domain::UpdateStatusRead> SensorDB::ReadSensorsUpdateStatus(
    const domain::TenantFilter& tenant, const std::function<bool(int64_t)>& current) {
  auto [query, args] = updateStatusQuery(tenant);
  ReadHold hold(lock_);
  // The hold's read transaction (none under a caller's write hold, whose
  // own uncommitted writes it would see, or on a store without read
  // connections) takes its snapshot at its first read: the version is that
  // read, so the list read after it is the content that version names.
  auto tx = pinnedRead();
  if (!tx) return util::Fail(tx.error());
  std::optional<int64_t> version;
  // Without a pinned transaction the version and the list could come from different states, so the
  // version stays unset and the list is returned unstamped.
  if (*tx) {
    int64_t v = 0;
    auto st = QueryRow("SELECT Version FROM UpdateStatusListVersion WHERE ID = 1").Scan(v);
    // Without its row (removed by hand) the list has no version to keep
    // it under.
    if (st)
      version = v;
    else if (!st.error().Is(sql::ErrNoRows))
      return util::Fail(st.error());
  }
  // The callback runs while the read hold and the snapshot are still open, so the time it takes
  // lengthens both. It is not asked at all when there is no version.
  if (version && current(*version)) return domain::UpdateStatusRead{};
  auto list = CollectRows<SensorUpdating>(*this, query, args, ScanUpdateMoving);
  if (!list) return util::Fail(list.error());
  // The flag says whether the list may be kept under the version just passed to the callback.
  return domain::UpdateStatusRead{std::move(*list), version.has_value()};
}

// Reading, deciding and writing share one transaction, so the status the action is checked against
// is the status that gets replaced.
util::Result<SensorUpdating> SensorDB::UpdateSensorUpdateQueuedItem(const std::string& uid,
                                                                    domain::SensorUpdateQueuedAction action,
                                                                    const std::optional<std::string>& user) {
  SensorUpdating out;
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    auto current = readUpdate(tx, uid);
    // Comes before the check of the action, so a missing row gives ErrNotFound even for an unknown
    // action.
    if (!current) return util::Fail(current.error());
    if (!KnownAction(action)) return util::Fail(domain::ErrBadRequest);
    logctl::Debugf("updateSensorUpdateQueuedItem uid:%v action: %v status: %v", uid, static_cast<int>(action),
                   domain::String(current->UpdateStatus));
    // The time is taken once and passed as text, so fields set by one action carry the same
    // instant.
    auto move = ApplyQueueAction(*current, action, util::FormatRFC3339(util::Clock::now()));
    if (!move) return util::Fail(move.error());
    // Only Enqueue asks for a new place. Retry must not, or an update whose trigger failed would
    // fall behind others with the same enqueue time.
    if (auto w = writeUpdate(tx, uid, move->row, action == domain::UpdateActionEnqueue); !w) return w;
    if (move->image_status) {
      // writeUpdate has already put the status into the mirror; this second write repeats it and
      // adds the cleared trigger, the user and the time.
      if (auto w = updateImageStatus(tx, uid, move->row.UpdateStatus, false, user); !w) return w;
    }
    // Filled before the commit but handed out only after it: a failed commit returns the error
    // below instead.
    out = std::move(move->row);
    return tx.CommitRC();
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Removes the row and leaves the mirror in the sensor's own row as it is. Deleting a row that does
// not exist succeeds.
util::Status SensorDB::DeleteSensorUpdateStatusByUID(const std::string& uid) {
  WriteHold hold(lock_);
  auto r = ExecRC("DELETE FROM SensorUpdate WHERE UID=?", {uid});
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

util::Result<std::vector<SensorUpdating>> SensorDB::GetSensorUpdateQueuedItems(
    const std::vector<UpdateStatus>& states) {
  // No states means no matches; it also keeps the query from being built with an empty list of
  // marks.
  if (states.empty()) return std::vector<SensorUpdating>{};
  sql::Args args;
  for (UpdateStatus s : states) args.emplace_back(Code(s));
  // By the instant the enqueue time names, not its text: texts written with
  // another zone offset sort by when they happened. Never enqueued (empty,
  // no instant) comes first; equal instants keep their enqueue order.
  const std::string query = util::Sprintf(
      "SELECT %s FROM SensorUpdate WHERE UpdateStatus IN (%s) ORDER BY julianday(EnqueuedAt), EnqueuedAt, rowid",
      kUpdateColumns, JoinMarks(states.size()));
  ReadHold hold(lock_);
  auto rows = QueryRC(query, args);
  if (!rows) return util::Fail(rows.error());
  std::vector<SensorUpdating> out;
  while (rows->Next()) {
    SensorUpdating u;
    // One row with a malformed status fails the whole read rather than being left out of the queue
    // unnoticed.
    if (auto st = ScanUpdate(*rows, u); !st)
      return util::Fail(util::Errorf("scan sensor update queued item: %w", st.error()));
    out.push_back(std::move(u));
  }
  // Next ends the loop on a failure as well as after the last row; without this check a broken
  // read would pass for a shorter queue.
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("iterate sensor update queued items: %w", st.error()));
  return out;
}

util::Result<domain::OfflineUpdateCounts> SensorDB::CountActiveOfflineUpdates() {
  ReadHold hold(lock_);
  domain::OfflineUpdateCounts c;
  // One pass over the offline rows fills both numbers: Active takes updates in progress or
  // downloading, Waiting those queued, pending or triggering. A paused update counts in neither.
  // SUM over no rows is NULL, which COALESCE turns into 0.
  auto st = QueryRow(
                "SELECT COALESCE(SUM(CASE WHEN UpdateStatus IN (?, ?) THEN 1 ELSE 0 END), 0), "
                "COALESCE(SUM(CASE WHEN UpdateStatus IN (?, ?, ?) THEN 1 ELSE 0 END), 0) "
                "FROM SensorUpdate WHERE IsOfflineUpdate = 1",
                {Code(UpdateStatus::InProgress), Code(UpdateStatus::InDownloading), Code(UpdateStatus::InQueue),
                 Code(UpdateStatus::Pending), Code(UpdateStatus::Triggering)})
                .Scan(c.Active, c.Waiting);
  if (!st) return util::Fail(util::Errorf("scan count failed: %w", st.error()));
  return c;
}

util::Result<int64_t> SensorDB::CountFailedOfflineUpdates() {
  ReadHold hold(lock_);
  // Unlike SUM, count(*) gives 0 over no rows, so no COALESCE is needed. A download that timed out
  // counts as failed.
  int64_t n = 0;
  auto st = QueryRow("SELECT count(*) FROM SensorUpdate WHERE IsOfflineUpdate = 1 AND UpdateStatus IN (?, ?)",
                     {Code(UpdateStatus::Failed), Code(UpdateStatus::DownloadTimeout)})
                .Scan(n);
  if (!st) return util::Fail(util::Errorf("scan count failed offline updates: %w", st.error()));
  return n;
}

namespace {

// One status to another in both tables, in the caller's transaction.
void moveQueue(sql::DBAccess& access, UpdateStatus from, UpdateStatus to) {
  // Each table is matched by its own status, so a sensor whose mirror is queued but which has no
  // update row moves as well. Enqueue times and rowids are untouched, which is why the order
  // survives a pause and a resume.
  access.Exec("UPDATE SensorUpdate SET UpdateStatus = ? WHERE UpdateStatus = ?", {Code(to), Code(from)});
  access.Exec("UPDATE Sensor SET ImageUpdateStatus = ? WHERE ImageUpdateStatus = ?", {Code(to), Code(from)});
}

}  // namespace

// Resumes whatever is paused, offline or not; it does not remember which call paused it.
util::Status SensorDB::SetSensorToInQueue() {
  return Update([&](sql::SmarterTx& tx) {
    moveQueue(tx, UpdateStatus::Paused, UpdateStatus::InQueue);
    // Exec and Commit raise on failure, so the lambda has nothing to return, and a raised error
    // skips the commit.
    tx.Commit();
  });
}

util::Status SensorDB::SetSensorToPaused() {
  return Update([&](sql::SmarterTx& tx) {
    moveQueue(tx, UpdateStatus::InQueue, UpdateStatus::Paused);
    tx.Commit();
  });
}

util::Status SensorDB::ResetUpdateFailedState() {
  return Update([&](sql::SmarterTx& tx) {
    // Both statements take their marks in the same order, new status first and then the two old
    // ones, so they can share the arguments.
    const sql::Args args{Code(UpdateStatus::Idle), Code(UpdateStatus::Failed), Code(UpdateStatus::DownloadTimeout)};
    // The row is chosen by IsOfflineUpdate, the mirror by the sensor's UpdatesViaTavrin,
    // independently of each other: a failed offline row whose sensor lacks that flag becomes idle
    // while the mirror stays failed. Only the status changes; the error flag and texts remain in
    // the row.
    tx.Exec("UPDATE SensorUpdate SET UpdateStatus = ? WHERE UpdateStatus in (?, ?) and IsOfflineUpdate = 1", args);
    tx.Exec("UPDATE Sensor Set ImageUpdateStatus = ? WHERE ImageUpdateStatus in (?, ?) and UpdatesViaTavrin = 1", args);
    tx.Commit();
  });
}

// Empties the queue with the same pair of filters as the reset of failures. Paused updates are not
// matched, and the enqueue time stays in the row.
util::Status SensorDB::MoveSensorsInQueueToIdle() {
  return Update([&](sql::SmarterTx& tx) {
    const sql::Args args{Code(UpdateStatus::Idle), Code(UpdateStatus::InQueue)};
    tx.Exec("UPDATE SensorUpdate SET UpdateStatus = ? WHERE UpdateStatus = ? AND IsOfflineUpdate = 1", args);
    tx.Exec("UPDATE Sensor SET ImageUpdateStatus = ? WHERE ImageUpdateStatus = ? AND UpdatesViaTavrin = 1", args);
    tx.Commit();
  });
}

// Changes the sensor's own row and leaves its update row alone. It is a single statement, so the
// write hold suffices without a transaction.
util::Status SensorDB::UpdateSensorImageStatus(const std::string& uid, UpdateStatus status, bool trigger,
                                               const std::optional<std::string>& user) {
  WriteHold hold(lock_);
  return updateImageStatus(*this, uid, status, trigger, user);
}

util::Result<domain::UpgradeManagerConfig> SensorDB::GetUpgradeManagerConfig() {
  ReadHold hold(lock_);
  domain::UpgradeManagerConfig c;
  auto st = QueryRow(
                "SELECT PollInterval, DownloadTimeout, MaxConcurrent, FailureThreshold FROM UpgradeManager "
                "where ID = 1")
                .Scan(c.PollInterval, c.DownloadTimeout, c.MaxConcurrent, c.FailureThreshold);
  // Missing settings surface as sql::ErrNoRows, not as the domain's ErrNotFound that the update
  // rows use; callers have to test for that.
  if (!st) return util::Fail(st.error());
  return c;
}

util::Status SensorDB::UpdateUpgradeManagerConfig(int64_t poll_interval, int64_t download_timeout,
                                                  int64_t max_concurrent, int64_t failure_threshold) {
  WriteHold hold(lock_);
  // The fixed ID keeps the settings to one row: the first call inserts it, and later calls replace
  // all four values together.
  auto r = ExecRC(
      "INSERT OR REPLACE INTO UpgradeManager (ID, PollInterval, DownloadTimeout, MaxConcurrent, FailureThreshold) "
      "VALUES (1, ?, ?, ?, ?)",
      {poll_interval, download_timeout, max_concurrent, failure_threshold});
  if (!r) return util::Fail(util::Errorf("update upgrade manager config: %w", r.error()));
  return util::Ok();
}

util::Status SensorDB::DeleteUpgradeManagerConfig() {
  WriteHold hold(lock_);
  auto r = ExecRC("DELETE FROM UpgradeManager WHERE ID = 1");
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

// Reads a marker kept among the global values; until InitSensorUpdateSync has stored one, the read
// fails instead of giving an empty text.
util::Result<std::string> SensorDB::GetSensorUpdateSyncStatus() { return GetGlobalValue("sensorUpdateSync"); }

util::Status SensorDB::InitSensorUpdateSync(const std::string& status) {
  return SetGlobalValue("sensorUpdateSync", status);
}

}  // namespace tavrin::sensordb
