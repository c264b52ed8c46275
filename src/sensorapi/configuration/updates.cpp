/*
 * Follows and starts the system updates of connected sensors. GetUpdating asks a sensor for its
 * progress and moves the stored update record on; the trigger methods either post the start to the
 * sensor or hand it to the upgrade queue; checkSoftwareUpdates judges a finished poll and decides
 * what is on offer and whether to start it. Writes to a sensor's records are made under its stripe
 * of `locks_`, so the parts do not overwrite each other. The time of each stored progress write
 * also keeps a poll begun earlier from undoing it.
 */
#include "sensorapi/configuration/updates.h"

#include <functional>

#include "domain/config.h"
#include "domain/errors.h"
#include "domain/records.h"
#include "lib/globals/process.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/util/timestamp.h"
#include "lib/vxjson/record.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::configuration {

using domain::UpdateStatus;
using sensordriver::Into;
using sensordriver::URL;

namespace {

// A time that was not set, in RFC 3339 form. Sensors may report it or an empty text, and
// zeroTimestamp takes both as missing.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

bool zeroTimestamp(std::string_view t) { return t.empty() || t == kZeroTime; }
bool is2xx(int code) { return code >= 200 && code <= 299; }
int code(UpdateStatus s) { return static_cast<int>(s); }
// True for both running states, not just the download. GetUpdating completes or fails a record
// from these two states, so an idle or failed one is not completed by a sensor that merely reports
// no update.
bool downloading(UpdateStatus s) { return s == UpdateStatus::InProgress || s == UpdateStatus::InDownloading; }

// The first word of the progress reply: which layout the body has.
struct updatingHeader {
  // Starts at 0, which GetUpdating reads as the v0 layout.
  int64_t Version = 0;
  template <class R = updatingHeader>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("version", &R::Version));
  }
};

// The apply reply as a record prints with its field names.
std::string plainForm(const metadata::MorskUpdatesApplyResp& r) {
  // A refusal with the message "busy" prints as {Message:busy Success:false}.
  return util::Sprintf("{Message:%s Success:%t}", r.Message, r.Success);
}

// The sensor's reply of GET "/api/system/status/information" stored in the
// sensor record; the connection record takes it later (see the header).
util::Result<JSONObject> refreshInformation(domain::SoftwareUpdateRepo& db, const ConnectionProperties& c,
                                            const RemoteUserContext* ctx, const std::string& uid) {
  // GetUpdating calls this with the sensor's stripe held, so nothing here may take the stripe
  // again: the mutex is not recursive and the thread would block itself.
  auto info = c.loadJSONFromConnection(ctx, URL{"/api/system/status/information", ""});
  if (!info) return util::Fail(info.error());
  // Read after the sensor has answered, so the record written back is not one that aged during the
  // request.
  auto sensor = db.GetSensorByUID(uid);
  if (!sensor) return util::Fail(sensor.error());
  sensor->Information = *info;
  // A failed write fails the whole call although the reply was good, and GetUpdating then treats
  // the completion as not confirmed.
  if (auto st = db.UpdateSensorPrivileged(*sensor); !st) {
    logctl::Errorf("Failed to update sensor data in database for sensor: %v, err: %v", uid, st.error());
    return util::Fail(st.error());
  }
  return *info;
}

}  // namespace

std::unique_lock<std::mutex> RecordLocks::Lock(std::string_view uid) {
  // Sensors are spread over a fixed set of mutexes by the hash of their UID, so two sensors can
  // share one. A thread that holds a stripe must not ask for another, even for a different sensor.
  // The returned lock frees the stripe when it goes out of scope.
  return std::unique_lock(stripes_[std::hash<std::string_view>{}(uid) % stripes_.size()]);
}

SoftwareUpdates::SoftwareUpdates(domain::SensorUpdatesRepo& updates, domain::SoftwareUpdateRepo& sensors,
                                 Options options)
    : updates_(updates), sensors_(sensors), options_(std::move(options)) {
  // The clock and the throttle get defaults; `connection` gets none and is called without a check,
  // so the caller has to supply it.
  if (!options_.clock) options_.clock = timeapi::SystemClock();
  // Read at each call and not once here, so a changed setting takes effect at the next start of an
  // update.
  if (!options_.throttle) options_.throttle = [] { return serversettings::Get()->ThrottleSensorUpdates.Value(); };
}

util::TimePoint SoftwareUpdates::now() const { return options_.clock->Now(); }
std::string SoftwareUpdates::nowText() const { return util::FormatRFC3339(now()); }

// ---- reads

util::Result<std::vector<domain::Update>> SoftwareUpdates::GetUpdates(const RemoteUserContext* ctx,
                                                                      const std::string& uid) {
  auto c = options_.connection(uid);
  if (!c || !c->driver) {
    logctl::Errorf("GetUpdates failed to get driver: %v", uid);
    return util::Fail(domain::ErrNotFound);
  }
  auto sensor = sensors_.GetSensorByUID(uid);
  if (!sensor) {
    logctl::Errorf("GetUpdates failed to get sensor: %v", uid);
    return util::Fail(sensor.error());
  }
  std::vector<domain::Update> list;
  // Three outcomes are told apart below: no reply at all, a reply with an error status, and a good
  // status whose body could not be read.
  auto r =
      c->driver->GetURL(ctx, URL{"/api/updates", "include-applied=1"}, nullptr, sensordriver::IntoIgnoringErrors(list));
  if (!r.response)
    return util::Fail(
        util::Errorf("GetUpdates failed to get updates: %w", r.error ? *r.error : util::Error("no reply")));
  // The status is judged before `r.error`, so an error status is reported as the sensor being
  // temporarily unavailable and not as a decoding failure.
  if (!is2xx(r.response->StatusCode)) {
    logctl::Infof("GetUpdates for sensor %v returned %v", uid, httpforwarder::String(&*r.response));
    return util::Fail(domain::ErrSensorTemporarilyUnavailable);
  }
  if (r.error) return util::Fail(util::Errorf("GetUpdates failed to get updates: %w", *r.error));
  // Pending updates are shown only while the stored status is Available. With 1.0 applied and 1.1
  // pending, an Idle sensor lists 1.0 alone and an Available one lists both.
  if (sensor->ImageUpdateStatus == UpdateStatus::Available) return list;
  std::vector<domain::Update> out;
  for (auto& u : list)
    if (!u.Pending) out.push_back(std::move(u));
  return out;
}

// Works on two copies of the stored record, R to change and P as it was, and writes R back if they
// differ in what matters. The stripe is held across the requests to the sensor, so other work on
// its records waits for the replies. A failure returns no record, and its `connected` flag is
// false when the stored status or the driver could not be had.
UpdatingResult SoftwareUpdates::GetUpdating(const RemoteUserContext* ctx, const std::string& uid) {
  auto failed = [](int64_t version, bool connected, util::Error e) {
    return UpdatingResult{{}, version, connected, std::move(e)};
  };
  std::optional<JSONObject> information;  // taken by the connection record after the stripe
  ConnectionPropertiesPtr c;
  UpdatingResult out;
  {
    auto hold = locks_.Lock(uid);
    auto stored = updates_.GetSensorUpdateStatus(uid);
    if (!stored) {
      logctl::Errorf("GetUpdating failed to get sensor: %v", uid);
      return failed(0, false, stored.error());
    }
    c = options_.connection(uid);
    if (!c || !c->driver) {
      logctl::Debugf("GetUpdating failed to get driver: %v", uid);
      return failed(0, false, domain::ErrNotFound);
    }
    domain::SensorUpdating R = *stored;
    // Cleared before P is copied, so a stored true does not carry over; after this the flag is
    // true only if the present reply says so.
    R.DoneDownloading = false;
    const domain::SensorUpdating P = R;

    auto r = c->driver->GetURL(ctx, URL{"/api/updates/updating", ""}, nullptr, Into());
    if (!r.response)
      return failed(0, true,
                    util::Errorf("GetUpdating failed to get updating response: %w",
                                 r.error ? *r.error : util::Error("no reply")));
    // An error reply is no progress report: read as one, it would say "not
    // updating" and complete a running update.
    if (!is2xx(r.response->StatusCode))
      return failed(
          0, true,
          util::Errorf("GetUpdating failed to get updating response: %v", httpforwarder::String(&*r.response)));
    // The body is decoded twice: first for its version, then into the layout of that version.
    updatingHeader head;
    if (auto st = vxjson::Decode(r.response->Body, head); !st)
      return failed(0, true, util::Errorf("GetUpdating failed to unmarshal updatingResp.Header: %w", st.error()));
    const int64_t version = head.Version;
    // An unsupported version fails before any state is changed, and the number is passed on in the
    // result.
    if (version != 0 && version != 2) {
      logctl::Debugf("GetUpdating: version not supported: %v", version);
      return failed(version, true, util::Errorf("GetUpdating: version not supported: %v", version));
    }
    if (version == 0) {
      domain::SensorUpdatingV0 v0;
      if (auto st = vxjson::Decode(r.response->Body, v0); !st)
        return failed(version, true, util::Errorf("GetUpdating failed to unmarshal updatingResp.Body: %w", st.error()));
      logctl::Debugf("getUpdating v0 uid: %v currentState %v updating %v Progress %v timestamp %v", uid,
                     code(P.UpdateStatus), v0.Updating, v0.Progress, v0.ProgressTimestamp);
      R.Message = v0.Progress;
      R.Timestamp = v0.ProgressTimestamp;
      R.Updating = v0.Updating;
      if (v0.Updating) {
        // A queued record keeps its state even while the sensor reports a running update; the same
        // holds for the v2 layout.
        if (P.UpdateStatus != UpdateStatus::InQueue) R.UpdateStatus = UpdateStatus::InProgress;
        R.IsError = false;
        R.ErrorMessage.clear();
      } else {
        // A running record whose sensor has stopped becomes Completed for now, subject to the
        // checks further down. A missing time is taken from the stored record first and from the
        // clock only if that is missing too.
        if (downloading(P.UpdateStatus)) {
          R.UpdateStatus = UpdateStatus::Completed;
          if (zeroTimestamp(R.Timestamp)) R.Timestamp = P.Timestamp;
        }
        if (zeroTimestamp(R.Timestamp)) R.Timestamp = nowText();
      }
    } else {
      domain::SensorUpdatingV2 v2;
      if (auto st = vxjson::Decode(r.response->Body, v2); !st)
        return failed(version, true, util::Errorf("GetUpdating failed to unmarshal updatingResp.Body: %w", st.error()));
      logctl::Debugf(
          "getUpdating v2 uid: %v currentState: %v updating: %v doneDownloading: %v isError: %v errorMessage: %v "
          "message: %v timestamp: %v",
          uid, code(P.UpdateStatus), v2.Updating, v2.DoneDownloading, v2.Error, v2.ErrorMessage, v2.Message,
          v2.Timestamp);
      R.Updating = v2.Updating;
      R.DoneDownloading = v2.DoneDownloading;
      R.ErrorMessage = v2.ErrorMessage;
      R.IsError = v2.Error;
      R.Message = v2.Message;
      R.Timestamp = v2.Timestamp;
      // Stored Idle, with the sensor updating and its download not done, becomes InDownloading;
      // once the download is done, InProgress; when the sensor stops, Completed, or Failed if it
      // reports an error.
      if (v2.Updating) {
        if (P.UpdateStatus != UpdateStatus::InQueue)
          R.UpdateStatus = v2.DoneDownloading ? UpdateStatus::InProgress : UpdateStatus::InDownloading;
      } else if (downloading(P.UpdateStatus)) {
        R.UpdateStatus = v2.Error ? UpdateStatus::Failed : UpdateStatus::Completed;
        if (zeroTimestamp(R.Timestamp)) R.Timestamp = nowText();
      }
    }
    // Keeps the zero time out of the record: the stored time is used instead, or an empty text if
    // that is the zero time as well.
    if (R.Timestamp == kZeroTime) R.Timestamp = P.Timestamp == kZeroTime ? "" : P.Timestamp;
    // Still Triggering here means that the sensor has not begun the update, so an error it reports
    // is not put on the update being waited for.
    if (R.UpdateStatus == UpdateStatus::Triggering) {
      R.IsError = false;
      R.ErrorMessage.clear();
    }
    // A reply that differs in Message or Updating alone is returned to the caller but not written.
    const bool changed = R.UpdateStatus != P.UpdateStatus || R.Timestamp != P.Timestamp || R.IsError != P.IsError ||
                         R.ErrorMessage != P.ErrorMessage || R.DoneDownloading;
    if (changed && R.UpdateStatus == UpdateStatus::Completed && P.UpdateStatus != UpdateStatus::Completed) {
      // Completion checks: did the sensor's system really change? They
      // judge by the information just read: the stored one may still be
      // from before the update (or be overwritten by a poll that read it
      // then), and judged by it every update would look like a failure.
      const auto colon = R.OriginalOS.find(':');
      // checkSoftwareUpdates stores the system as "name:version", or ":version" without a name.
      // Exactly one colon is required: "os:1.2" can be compared, "a:b:1" or an empty text cannot.
      const bool twoParts = colon != std::string::npos && R.OriginalOS.find(':', colon + 1) == std::string::npos;
      auto info = refreshInformation(sensors_, *c, ctx, uid);
      if (!info) {
        logctl::Warnf("updateSensorInformation failed for uid = %v: %v", uid, info.error());
        // With a version to compare, not confirmed: the record stays as it
        // was and the next progress read asks again.
        if (twoParts || (version == 0 && R.IsOfflineUpdate)) R.UpdateStatus = P.UpdateStatus;
      } else {
        information = std::move(*info);
        const std::string osVersion = information->AsString("os.version");
        // With "os:1.2" stored, a sensor that still reports 1.2 has failed to update, while 1.3
        // lets the completion stand.
        if (twoParts && osVersion == R.OriginalOS.substr(colon + 1)) {
          // A failure, so the reconciliation keeps it and counts it.
          R.UpdateStatus = UpdateStatus::Failed;
          R.IsError = true;
          R.ErrorMessage = "The OS version remains unchanged after the update.";
        } else if (version == 0 && R.IsOfflineUpdate) {
          // A lambda, so that each early return leaves the status Completed and goes on to the
          // write below.
          [&] {
            auto cfg = sensors_.GetUpgradeManagerConfig();
            if (!cfg) {
              logctl::Debugf("GetUpdating: GetUpgradeManagerConfig err: %v", cfg.error());
              return;
            }
            // Without a target there is nothing to compare, and a reached target is a true
            // completion.
            if (R.TargetVersion.empty() || R.TargetVersion == osVersion) return;
            if (R.Timestamp.empty()) R.Timestamp = nowText();
            auto at = util::ParseRFC3339(R.Timestamp);
            // Without a recorded start, the progress time serves as the start too.
            auto start = util::ParseRFC3339(R.UpdateStartAt.empty() ? R.Timestamp : R.UpdateStartAt);
            if (!at || !start) {
              logctl::Debugf("GetUpdating: TimeParseError err: %v %v", at ? std::string("<nil>") : at.error().Message(),
                             start ? std::string("<nil>") : start.error().Message());
              return;
            }
            const auto limit = std::chrono::minutes(cfg->DownloadTimeout);
            const auto t = now();
            // Both ages must pass the limit. With 60 minutes allowed, progress from 70 minutes ago
            // and a start 50 minutes ago, the update still counts as running.
            if (t - *at > limit && t - *start > limit) {
              R.UpdateStatus = UpdateStatus::Failed;
              R.Updating = false;
              R.IsError = true;
              R.ErrorMessage = "Timeout: Unable to complete update in time";
              logctl::Warnf("Sensor update set to Failed state (update timeout): uid=%s", uid);
            } else {
              // Taken back to running, so the next progress read makes the same check again until
              // the version matches or the time is up.
              R.UpdateStatus = UpdateStatus::InProgress;
            }
          }();
        }
      }
    }
    // `changed` was worked out before the completion checks, so a record they put back to its
    // earlier state is still written.
    if (changed) {
      // A failed write is logged and the progress still returned. The write is noted only on
      // success, since a poll must not be held back by a state that was not stored.
      if (auto st = updates_.UpdateSensorUpdateStatus(uid, R); !st)
        logctl::Warnf("UpdateSensorUpdateStatus failed for uid = %v with err = %v", uid, st.error());
      else
        noteProgressWrite(uid);
    }
    logctl::Debugf("GetUpdating state transition UID: %v from %v to %v", uid, code(P.UpdateStatus),
                   code(R.UpdateStatus));
    out = UpdatingResult{std::move(R), version, true, std::nullopt};
  }
  // Done after the stripe is released, so this method does not hold both locks at once and cannot
  // deadlock with a caller that takes the stripe while holding the record's lock.
  if (information) {
    std::unique_lock lock(c->Lock);
    c->Information = std::move(*information);
    c->InformationQueryStatus = true;
  }
  return out;
}

void SoftwareUpdates::noteProgressWrite(const std::string& uid) {
  std::lock_guard lock(progressMu_);
  // The steady clock, because the time is compared with a poll's begin and a step of the wall
  // clock would turn the order round.
  progressWritten_[uid] = std::chrono::steady_clock::now();
}

bool SoftwareUpdates::olderThanProgress(const std::string& uid, const fetchData& fd) {
  // A poll without a begin time cannot be placed and is judged as usual.
  if (!fd.begun) return false;
  std::lock_guard lock(progressMu_);
  auto it = progressWritten_.find(uid);
  if (it == progressWritten_.end()) return false;
  // With progress stored at second 10, a poll begun at 9 or at 10 is too old. One begun at 11 is
  // accepted and removes the entry, so the map does not keep sensors whose progress has been
  // overtaken.
  if (*fd.begun <= it->second) return true;
  progressWritten_.erase(it);
  return false;
}

// ---- starting an update

util::Status SoftwareUpdates::TriggerSoftwareUpdate(const std::string& uid, bool respectPolicy) {
  // Refused when no upgrade manager is set, although the start itself is posted directly and does
  // not go through the queue.
  if (!manager_.load()) return util::Fail(util::Error("update manager is not set"));
  // The record is read just to make sure the sensor exists; nothing below uses its content.
  auto sensor = sensors_.GetSensorByUID(uid);
  if (!sensor) return util::Fail(util::Error("failed to get sensor"));
  auto c = options_.connection(uid);
  if (!c) return util::Fail(util::Errorf("failed to get connection properties: %w", domain::ErrNotFound));
  // A background start (the upgrade managers'): it acts as itself, not as
  // whoever last edited the sensor record.
  auto ctx = apidclient::NewUserContext(std::string(UpgradeManagerUser));
  if (auto st = triggerSoftwareUpdate(ctx.get(), *c, respectPolicy); !st)
    return util::Fail(util::Errorf("failed to trigger software update: %w", st.error()));
  return util::Ok();
}

util::Status SoftwareUpdates::triggerSoftwareUpdate(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                    bool respectPolicy) {
  const std::string uid = c.RemoteIdentity;
  const std::string user = ctx ? ctx->Username() : std::string(UpgradeManagerUser);
  if (!c.driver) return util::Fail(util::Errorf("triggerSoftwareUpdate failed to POST: %w", domain::ErrNotFound));
  const URL url{"/api/updates/actions/apply", respectPolicy ? "respect-policy=1" : ""};
  metadata::MorskUpdatesApplyResp reply;
  SensorErrorResponse errReply;
  // Posted without the stripe, which is taken afterwards for the record, so a slow sensor does not
  // block other work on it. The reply has two targets: `reply` is used for status 200 and
  // `errReply` for the others.
  auto r = c.driver->PostURL(ctx, url, nullptr, Into(reply, errReply));
  if (!r.response)
    return util::Fail(
        util::Errorf("triggerSoftwareUpdate failed to POST: %w", r.error ? *r.error : util::Error("no reply")));
  logctl::Infof("triggered %v on sensor %v", url.String(), uid);
  const int status = r.response->StatusCode;
  if (status == 200 && reply.Success) {
    auto hold = locks_.Lock(uid);
    // The sensor has accepted the update by now. If recording that fails, the error carries
    // ErrTriggerNotRecorded among its causes, so a caller can tell a started update from a refused
    // one.
    if (auto moved = updates_.UpdateSensorUpdateQueuedItem(uid, domain::UpdateActionTriggered, user); !moved)
      return util::Fail(util::Error::WithCauses(
          util::Sprintf("triggerSoftwareUpdate failed to clear trigger: %v", moved.error().Message()),
          {moved.error(), ErrTriggerNotRecorded}));
    return util::Ok();
  }
  // Status 200 without success is a refusal: the stored trigger is cancelled so that it does not
  // ask for the same start again. Other statuses leave the trigger as it is.
  if (status == 200) {
    {
      auto hold = locks_.Lock(uid);
      if (auto st = sensors_.SetImageUpdateTriggers(std::string(apidclient::SystemUser), {uid},
                                                    domain::TriggerUpdateCancelled);
          !st)
        logctl::Debugf("triggerSoftwareUpdate SetImageUpdateTriggers err %v", st.error());
    }
    return util::Fail(util::Errorf("triggerSoftwareUpdate failed: status=%d response=%v", status, plainForm(reply)));
  }
  return util::Fail(util::Errorf("triggerSoftwareUpdate failed: status=%d response=%s", status, String(&errReply)));
}

util::Status SoftwareUpdates::applySoftwareUpdate(const RemoteUserContext* ctx, const std::string& uid,
                                                  ConnectionProperties& c, bool viaTavrin) {
  // The queue needs both conditions. With throttling off, or for an update not run through Tavrin,
  // the start is posted at once in the name of the calling user; the queue is given the UID alone.
  if (viaTavrin && options_.throttle()) {
    logctl::Debugf("applySoftwareUpdate EnqueueSensorUpdate %v", uid);
    return EnqueueSensorUpdate(uid);
  }
  logctl::Debugf("applySoftwareUpdate triggerSoftwareUpdate %v", uid);
  return triggerSoftwareUpdate(ctx, c, false);
}

void SoftwareUpdates::SetUpdateManager(UpgradeQueue* m) {
  // Null is ignored here; clearing goes through UnsetUpdateManager.
  if (!m) return;
  std::unique_lock g(managerMu_);
  manager_.store(m);
}

void SoftwareUpdates::UnsetUpdateManager(UpgradeQueue* m) {
  // The exclusive hold waits for calls that are using the manager under the shared one, so after
  // this returns they no longer touch it.
  std::unique_lock g(managerMu_);
  // Clears the pointer only if it still is `m`, so a manager that ends late does not remove the
  // one set after it.
  manager_.compare_exchange_strong(m, nullptr);
}

util::Status SoftwareUpdates::EnqueueSensorUpdate(const std::string& uid) {
  // Held for the whole call into the manager, which keeps UnsetUpdateManager from returning while
  // the manager is in use.
  std::shared_lock g(managerMu_);
  auto* m = manager_.load();
  if (!m) return util::Fail(util::Error("update manager is not set"));
  return m->EnqueueUpdate(uid);
}

std::chrono::nanoseconds SoftwareUpdates::GetTriggerTimeout() {
  std::shared_lock g(managerMu_);
  auto* m = manager_.load();
  // One hour if no manager is set, so a trigger can time out without one. checkSoftwareUpdates
  // takes zero or less as no time-out.
  return m ? m->GetTriggerTimeout() : std::chrono::nanoseconds(std::chrono::hours(1));
}

// ---- the availability check

OfflineOffer OfflineImageOffer(const domain::ImageMetadata* image, std::string_view osName, std::string_view osVersion,
                               bool autoUpdate) {
  if (!image) return {UpdateStatus::Idle, ""};
  // The name is compared before the version, since equal version texts of two different systems
  // mean nothing.
  if (osName != image->OSName) return {UpdateStatus::Unavailable, ""};
  if (osVersion == image->OSVersion) return {UpdateStatus::Idle, ""};
  const auto& supported = image->SupportedVersions;
  // For an image of version 3 that supports 1 and 2, a sensor on 2 is offered 3, as Pending with
  // automatic updates and else as Available. A sensor on 3 is Idle, and one on 0 is Unavailable.
  if (std::find(supported.begin(), supported.end(), osVersion) != supported.end())
    return {autoUpdate ? UpdateStatus::Pending : UpdateStatus::Available, image->OSVersion};
  return {UpdateStatus::Unavailable, ""};
}

// Works out the offer, combines it with the stored update state and writes both records if
// something differs. `work` is filled on success; an error return leaves it as it was passed in.
util::Status SoftwareUpdates::checkSoftwareUpdates(ConnectionProperties& c, const fetchData& fd, sensorWork& work) {
  const std::string uid = c.RemoteIdentity;
  auto hold = locks_.Lock(uid);
  // Under the hold: a write another holder made has ended, and the
  // cycle's read of the record is taken only if nothing was written since.
  auto loaded = SensorRecordOf(c, [&] { return sensors_.GetSensorByUID(uid); });
  if (!loaded) return util::Fail(util::Error("checkSoftwareUpdates failed to load sensor"));
  domain::SensorCatalogItem& sensor = *loaded;
  if (olderThanProgress(uid, fd)) {
    logctl::Debugf("checkSoftwareUpdates: poll of sensor %v began before its update progress was stored; not judged",
                   uid);
    // The stored value is still handed on, while the trigger in `work` is left alone, so an
    // outdated poll starts nothing.
    work.updateViaTavrin = sensor.UpdatesViaTavrin;
    return util::Ok();
  }
  const JSONObject cfg = fd.cfgData ? *fd.cfgData : JSONObject::New();
  // True only if the key is present and false. The presence test matters, because a missing key
  // must not count as switched off.
  const bool S = cfg.Contains("updates.auto_update_self") && !cfg.AsBoolean("updates.auto_update_self");

  if (fd.updatingErr || !fd.updatingResp || !is2xx(fd.updatingResp->StatusCode)) {
    // An offer cannot be upheld without knowing what the sensor is doing, so it is withdrawn.
    // Other states stay, so one failed poll does not lose a running or failed update.
    if (sensor.ImageUpdateStatus == UpdateStatus::Available || sensor.ImageUpdateStatus == UpdateStatus::Pending) {
      sensor.ImageUpdateStatus = UpdateStatus::Unavailable;
      if (auto st = sensors_.UpdateSensorUpdates(sensor); !st)
        return util::Fail(util::Errorf(
            "checkSoftwareUpdates requires current sensor updating status failed updating db: %w", st.error()));
    }
    return util::Fail(util::Error("checkSoftwareUpdates requires current sensor updating status"));
  }
  if (cfg.empty()) return util::Fail(util::Error("checkSoftwareUpdates requires current sensor config"));
  const bool O = cfg.AsBoolean("tavrin.updates.enable");
  const std::string osVersion = fd.infData.AsString("os.version");
  if (osVersion.empty())
    return util::Fail(util::Errorf("checkSoftwareUpdates requires current sensor %v", "os.version"));

  bool A = false;
  UpdateStatus C = UpdateStatus::Idle;
  std::string T;
  std::string N;
  // Two sources for the offer: the server's enabled image when updates run through Tavrin, or the
  // sensor's own list, which single-sensor mode uses as well.
  if (!globals::SingleSensorMode() && O) {
    A = sensor.UpdatesAuto.value_or(false);
    const std::string osName = fd.infData.AsString("os.name");
    if (osName.empty()) return util::Fail(util::Errorf("checkSoftwareUpdates requires current sensor %v", "os.name"));
    auto image = sensors_.GetEnabledImageMetadata();
    // Having no enabled image is normal and leads to an Idle offer; other errors end the check.
    if (!image && !image.error().Is(domain::ErrNotFound))
      return util::Fail(util::Errorf("checkSoftwareUpdates offline image: %w", image.error()));
    auto offer = OfflineImageOffer(image ? &*image : nullptr, osName, osVersion, A && !S);
    C = offer.status;
    T = std::move(offer.target);
    // Names the running system, to be compared later with the one an update began from.
    N = osName + ":" + osVersion;
  } else {
    A = cfg.AsBoolean("updates.all") && cfg.AsBoolean("remote.enable");
    if (fd.updatesErr || !fd.updatesResp || !is2xx(fd.updatesResp->StatusCode))
      return util::Fail(util::Error("checkSoftwareUpdates requires current sensor pending updates"));
    // The order of the list matters: the running version discards what came before it. On 1.1, the
    // list 1.0 pending, 1.1, 1.2 pending offers 1.2.
    for (const auto& u : fd.updates) {
      if (u.Version == osVersion) {
        C = UpdateStatus::Idle;
        T.clear();
      } else if (u.Pending) {
        if (u.AutoUpdate && !S) {
          C = UpdateStatus::Pending;
          T = u.Version;
        }
        // An automatic update already chosen is not replaced by a later manual one: 1.2 automatic
        // followed by 1.3 manual stays Pending for 1.2. A later automatic one does replace it.
        if (C != UpdateStatus::Pending) {
          C = UpdateStatus::Available;
          T = u.Version;
        }
      }
    }
    N = ":" + osVersion;
  }

  // A requested update turns a mere offer into one to start. If nothing is to be started, the
  // request is dropped below, and the earlier value is kept so that dropping it counts as a
  // change.
  if (C == UpdateStatus::Available && sensor.ImageUpdateTrigger) C = UpdateStatus::Pending;
  const bool triggerWas = sensor.ImageUpdateTrigger;
  if (C != UpdateStatus::Pending) sensor.ImageUpdateTrigger = false;

  domain::SensorUpdating rec;
  if (auto got = updates_.GetSensorUpdateStatus(uid)) {
    rec = std::move(*got);
  } else if (got.error().Is(domain::ErrNotFound)) {
    rec.UID = uid;
    rec.UpdateStatus = C;
    rec.IsOfflineUpdate = O;
    rec.TargetVersion = T;
    rec.Updating = fd.updating.Updating;
    rec.DoneDownloading = fd.updating.DoneDownloading;
  } else {
    return util::Fail(util::Errorf("checkSoftwareUpdates failed getting sensor update status: %w", got.error()));
  }
  const UpdateStatus Q = rec.UpdateStatus;
  const bool V = O || Q == UpdateStatus::InQueue;
  UpdateStatus E;
  // The sensor's own report comes first. If it has stopped while the record still says running,
  // the state is kept, because GetUpdating judges the end with its completion checks. A queued
  // record stays queued, and otherwise the new offer counts.
  if (fd.updating.Updating) {
    E = fd.updating.Version == 2 && !fd.updating.DoneDownloading ? UpdateStatus::InDownloading
                                                                 : UpdateStatus::InProgress;
    if (rec.Timestamp.empty()) rec.Timestamp = nowText();
  } else if (downloading(Q)) {
    E = Q;
  } else {
    E = Q == UpdateStatus::InQueue ? UpdateStatus::InQueue : C;
  }
  // A failure stands while the sensor runs the system it was offered the update on. Failed at
  // "os:1" and now on "os:2", the record is cleared.
  if ((Q == UpdateStatus::Failed || Q == UpdateStatus::DownloadTimeout) && rec.OriginalOS != N) {
    rec.UpdateStatus = UpdateStatus::Idle;
    rec.ErrorMessage.clear();
    rec.IsError = false;
  }
  const UpdateStatus Q2 = rec.UpdateStatus;
  // A remaining failure hides the offer and its target, so the same update is not started again by
  // itself.
  if (Q2 == UpdateStatus::Failed || Q2 == UpdateStatus::DownloadTimeout) {
    E = Q2;
    // A completed update keeps its state until a new one is on offer.
    T.clear();
  } else if (Q2 == UpdateStatus::Completed && E != UpdateStatus::Available && E != UpdateStatus::Pending) {
    E = UpdateStatus::Completed;
    T.clear();
  }
  // The system before the update, which GetUpdating later compares with the version the sensor
  // reports.
  if (E == UpdateStatus::Available || E == UpdateStatus::Pending) rec.OriginalOS = N;
  bool stamped = false;
  if (Q2 == UpdateStatus::Triggering && !downloading(E)) {
    // Parsed before the stamp below is set, so the pass that sets it does not measure from its own
    // stamp.
    const util::Timestamp start = util::ParseTimestamp(rec.UpdateStartAt);
    if (rec.UpdateStartAt.empty()) {
      rec.UpdateStartAt = nowText();
      // A stamp that is never stored would leave the trigger without a start
      // and so without a time-out.
      stamped = true;
    }
    const auto timeout = GetTriggerTimeout();
    const auto elapsed = now() - start.time;
    // With a one-hour limit and a start at 10:00, a check at 10:59 keeps Triggering and one at
    // 11:01 marks the update as failed.
    if (timeout > std::chrono::nanoseconds::zero() && !start.IsZero() && elapsed > timeout) {
      rec.Timestamp = nowText();
      rec.ErrorMessage = "Update was triggered, but did not start within the expected time.";
      logctl::Infof(
          "Sensor %s: UpdateTriggered timeout exceeded (elapsed: %v, timeout: %v, startAt: %v), marking as "
          "UpdateFailed",
          uid, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), timeout, start.time);
      E = UpdateStatus::Failed;
    } else {
      E = UpdateStatus::Triggering;
    }
  }
  // Besides the plain differences, an unset `UpdatesAuto` is given a value, and two records that
  // disagree on the status are brought together.
  const bool changed = stamped || sensor.UpdatesViaTavrin != V || sensor.UpdatesAuto.value_or(false) != A ||
                       !sensor.UpdatesAuto || sensor.ImageUpdateStatus != E || sensor.ImageUpdateVersion != T ||
                       sensor.ScheduleUpdate != S || Q2 != sensor.ImageUpdateStatus ||
                       sensor.ImageUpdateTrigger != triggerWas;
  if (changed) {
    sensor.UpdatesViaTavrin = V;
    sensor.UpdatesAuto = A;
    sensor.ImageUpdateStatus = E;
    sensor.ImageUpdateVersion = T;
    sensor.ScheduleUpdate = S;
    // The sensor record goes first. If the second write fails and the two statuses then differ,
    // the comparison above makes the next check write both again.
    if (auto st = sensors_.UpdateSensorUpdates(sensor); !st)
      return util::Fail(util::Errorf("checkSoftwareUpdates failed updating db: %w", st.error()));
    rec.TargetVersion = T;
    rec.IsOfflineUpdate = V;
    rec.UpdateStatus = E;
    rec.Updating = fd.updating.Updating;
    rec.DoneDownloading = fd.updating.DoneDownloading;
    if (auto st = updates_.UpdateSensorUpdateStatus(uid, rec); !st)
      return util::Fail(util::Errorf("checkSoftwareUpdates failed updating sensor update status: %w", st.error()));
  }
  // Pending alone starts nothing: it takes a request, or automatic updates run through Tavrin. An
  // automatic update from the sensor's own list, with neither a request nor a queued record, gives
  // false here.
  work.triggerSoftwareUpdate = E == UpdateStatus::Pending && (sensor.ImageUpdateTrigger || (V && A));
  work.updateViaTavrin = sensor.UpdatesViaTavrin;
  return util::Ok();
}

}  // namespace tavrin::sensorapi::configuration
