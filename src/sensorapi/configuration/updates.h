// The configuration manager's sensor software-update operations
// (SoftwareUpdates): the updates a sensor offers, the progress of its
// running update mapped onto the update status codes and stored, the start
// of an update on the sensor, the apply cycle's step that starts one either
// at once or through the upgrade queue, and the check that ends every
// digest and decides whether an update is available and due.
//
// Every read-modify-write of one sensor's update record (the progress read,
// the digest's check, the upgrade manager's queue actions) holds that uid's
// stripe of RecordLocks from its read to its write; a holder never takes a
// second stripe, nor a stripe under a manager's lock. The digest calls the
// check with the connection record's lock held, so the order is: the
// connection record's lock, then the stripe; the progress read therefore
// touches the connection record only after it has released the stripe.
//
// A poll reads the update list and the progress first and the check judges
// them only at the end of the digest, seconds later on a busy server; a
// progress read in between may have stored a newer state (an update that
// completed). A check whose poll began before the progress read's last
// write of that sensor's record therefore leaves both records as they are:
// judged on the older replies it would turn a completed update back into an
// available one. The next poll judges again.
//
// All operations block (the drivers do) and run on the caller's thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/timeapi/clock.h"
#include "lib/util/error.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/digester.h"
#include "sensorapi/configuration/fetchdata.h"

namespace tavrin::sensorapi::configuration {

// Striped locks of the sensors' update records, by uid.
class RecordLocks {
 public:
  std::unique_lock<std::mutex> Lock(std::string_view uid);

 private:
  std::array<std::mutex, 64> stripes_;
};

// What the enabled offline image (none: no image enabled) offers a sensor
// on `osName` `osVersion`: idle without an image or on the image's own
// version, unavailable for another operating system or a version the image
// does not update, else available (pending when `autoUpdate`) with the
// image's version as the target. The digest's check and the offline status
// refresh decide by it.
struct OfflineOffer {
  domain::UpdateStatus status = domain::UpdateStatus::Idle;
  std::string target;
};
OfflineOffer OfflineImageOffer(const domain::ImageMetadata* image, std::string_view osName, std::string_view osVersion,
                               bool autoUpdate);

// What the configuration manager needs of the upgrade manager: the queue
// of offline updates and the trigger time-out.
class UpgradeQueue {
 public:
  virtual ~UpgradeQueue() = default;
  virtual util::Status EnqueueUpdate(const std::string& uid) = 0;
  virtual std::chrono::nanoseconds GetTriggerTimeout() = 0;
};

// The progress read's answer: the record (empty on an error), the sensor's
// reply version (0 when not read), whether a driver was found (also when a
// later step failed) and the error.
struct UpdatingResult {
  domain::SensorUpdating record;
  int64_t version = 0;
  bool connected = false;
  std::optional<util::Error> err;
};

// On the error of a start whose POST the sensor accepted but whose record
// could not be written: the update runs, so the start is not repeated.
inline const util::Error ErrTriggerNotRecorded = util::Error::Sentinel("update started but not recorded");

// The user name of background starts of an update and of the upgrade
// manager's reads.
inline constexpr std::string_view UpgradeManagerUser = "UpgradeManager";

class SoftwareUpdates final : public softwareUpdateCheck {
 public:
  struct Options {
    // The record of a connected sensor by uid (none: not connected).
    std::function<ConnectionPropertiesPtr(std::string_view uid)> connection;
    // Now, for stamps and time-outs.
    std::shared_ptr<timeapi::Clock> clock;
    // The effective value of "throttle_sensor_updates.enable"; none reads
    // the server settings.
    std::function<bool()> throttle;
  };
  SoftwareUpdates(domain::SensorUpdatesRepo& updates, domain::SoftwareUpdateRepo& sensors, Options options);

  // The updates the connected sensor offers; with a stored status other
  // than available only the entries not yet pending.
  util::Result<std::vector<domain::Update>> GetUpdates(const RemoteUserContext* ctx, const std::string& uid);
  // The sensor's update progress, mapped and stored when it changed.
  UpdatingResult GetUpdating(const RemoteUserContext* ctx, const std::string& uid);
  // Starts the update on the connected sensor as the sensor record's last
  // editor.
  util::Status TriggerSoftwareUpdate(const std::string& uid, bool respectPolicy);
  util::Status triggerSoftwareUpdate(const RemoteUserContext* ctx, ConnectionProperties& c, bool respectPolicy);
  // The apply cycle's start of an update the check found due: queued when
  // the update comes from this server and throttling is on, else started.
  util::Status applySoftwareUpdate(const RemoteUserContext* ctx, const std::string& uid, ConnectionProperties& c,
                                   bool viaTavrin);

  // The upgrade manager, set once at start-up; none leaves it as it was.
  void SetUpdateManager(UpgradeQueue* m);
  // The manager's stop: forgets `m` when it is the one set, once the calls
  // into it under way have returned, so that none reaches it afterwards (a
  // later queued update is refused as with no manager).
  void UnsetUpdateManager(UpgradeQueue* m);
  util::Status EnqueueSensorUpdate(const std::string& uid);
  // The upgrade manager's, else one hour.
  std::chrono::nanoseconds GetTriggerTimeout();

  // softwareUpdateCheck: the digest's last step.
  util::Status checkSoftwareUpdates(ConnectionProperties& c, const fetchData& fd, sensorWork& work) override;

  RecordLocks& Locks() { return locks_; }

 private:
  util::TimePoint now() const;
  std::string nowText() const;

  domain::SensorUpdatesRepo& updates_;
  domain::SoftwareUpdateRepo& sensors_;
  Options options_;
  RecordLocks locks_;
  std::atomic<UpgradeQueue*> manager_{nullptr};
  // Held shared by every call into the manager, exclusively by its unset.
  std::shared_mutex managerMu_;

  // When the progress read last wrote each sensor's record; an entry goes
  // once a poll that began after it was judged.
  std::mutex progressMu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> progressWritten_;
  void noteProgressWrite(const std::string& uid);
  // Whether the poll began before the last progress write (and so is older
  // than the stored record); a poll judged as current drops the entry.
  bool olderThanProgress(const std::string& uid, const fetchData& fd);
};

}  // namespace tavrin::sensorapi::configuration
