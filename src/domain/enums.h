// Enumerations of the domain. The integer ones (UpdateStatus, UploadMethod,
// ScheduleMode, ValueEncoding and the update-queue kinds) are stored as their
// number; UpdateStatus, UploadMethod and ScheduleMode travel in JSON and text
// by name. The text ones are plain texts with their known values as
// constants: a stored or reported text outside the list is kept as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::vxjson {
class Writer;
class JSONValue;
class DecodeContext;
}  // namespace tavrin::vxjson

namespace tavrin::domain {

// ---- integer enumerations with names -------------------------------------------

// The state of a sensor's software update.
enum class UpdateStatus : int {
  Idle = 0,
  Unavailable = 1,
  Available = 2,
  Pending = 3,
  InProgress = 4,
  InQueue = 5,  // waiting in the offline-upgrade manager's queue
  InDownloading = 6,
  Failed = 7,
  Paused = 8,  // the offline-upgrade manager stopped after too many failures
  DownloadTimeout = 9,
  Completed = 10,
  Triggering = 11,
  Incomplete = 12,
};

// "idle", "unavailable", ...; a value outside the table "UpdateStatus(13)".
std::string String(UpdateStatus s);
// The value of a name, tried as given and then without regard to letter
// case ("InProgress" is 4); else "%s does not belong to UpdateStatus values".
util::Result<UpdateStatus> UpdateStatusString(std::string_view text);
bool IsAUpdateStatus(UpdateStatus s);
// The String form as a JSON string.
std::string MarshalJSON(UpdateStatus s);
// A JSON string read with UpdateStatusString; any other JSON is refused with
// "UpdateStatus should be a string, got %s" showing the raw JSON.
util::Status UnmarshalJSON(std::string_view raw, UpdateStatus& s);
std::string MarshalText(UpdateStatus s);
util::Status UnmarshalText(std::string_view text, UpdateStatus& s);

// How a file reached a sensor.
enum class UploadMethod : int { ViaUnknown = 0, ViaTavrin = 1, ViaAPI = 2, ViaSensorUI = 3 };

// "ViaUnknown", ...; outside the table "UploadMethod(%d)".
std::string String(UploadMethod m);
// As UpdateStatusString ("viaapi" is 2); "%s does not belong to UploadMethod values".
util::Result<UploadMethod> UploadMethodString(std::string_view text);
bool IsAUploadMethod(UploadMethod m);
std::string MarshalJSON(UploadMethod m);
// "UploadMethod should be a string, got %s" for JSON that is no string.
util::Status UnmarshalJSON(std::string_view raw, UploadMethod& m);

// How an upgrade window treats sensors.
enum class ScheduleMode : int { Strict = 0, CompleteAll = 1 };

// "strict", "complete_all", or "unknown" for any other value.
std::string String(ScheduleMode m);
bool IsValid(ScheduleMode m);
std::string MarshalJSON(ScheduleMode m);
// Exactly "strict" or "complete_all" (letter case matters), else "invalid
// ScheduleMode"; JSON that is no string fails with "json unmarshal: %w".
util::Status UnmarshalJSON(std::string_view raw, ScheduleMode& m);

// Record codecs of the three: the JSON forms above; a refused value is the
// decoding's error.
void EncodeJSON(vxjson::Writer& w, UpdateStatus s);
void DecodeJSON(const vxjson::JSONValue& j, UpdateStatus& s, vxjson::DecodeContext& c);
void EncodeJSON(vxjson::Writer& w, UploadMethod m);
void DecodeJSON(const vxjson::JSONValue& j, UploadMethod& m, vxjson::DecodeContext& c);
void EncodeJSON(vxjson::Writer& w, ScheduleMode m);
void DecodeJSON(const vxjson::JSONValue& j, ScheduleMode& m, vxjson::DecodeContext& c);

// ---- integer enumerations ------------------------------------------------------

// How a configuration value is stored: plain, or sealed in the stored-secret
// form. JSON: the number.
enum ValueEncoding : int { ValueEncodingPlain = 0, ValueEncodingAES256 = 1 };
void EncodeJSON(vxjson::Writer& w, ValueEncoding e);
void DecodeJSON(const vxjson::JSONValue& j, ValueEncoding& e, vxjson::DecodeContext& c);

// A transition of the update queue asked of the sensor database; which
// states each one leaves from is the store's rule. A transition from any
// other state, and any other value, is refused with ErrBadRequest.
enum SensorUpdateQueuedAction : int {
  UpdateActionEnqueue = 0,     // available, pending or paused -> inqueue (offline), enqueue time stamped
  UpdateActionCancel = 1,      // inqueue or pending -> available, enqueue time cleared
  UpdateActionTriggering = 2,  // inqueue or pending -> triggering
  UpdateActionTriggered = 3,   // triggering, available or pending -> triggering, start time stamped
  UpdateActionRetry = 4,       // any -> inqueue (offline) or pending, "Trigger update failed, will retry"
  UpdateActionFail = 5,        // any -> failed, "Trigger update failed after maximum retries"
};

// The kind of an update-trigger request; the store understands 1 and 2 and
// refuses any other.
enum TriggerUpdateStatus : int { TriggerUpdateRequested = 0, TriggerUpdateCancelled = 1, TriggerUpdateStarted = 2 };

// ---- text enumerations ---------------------------------------------------------

// Overall health of a sensor, set by the configuration manager.
using SensorHealth = std::string;
inline constexpr std::string_view SensorHealthHealthy = "healthy";
inline constexpr std::string_view SensorHealthWarning = "warning";
inline constexpr std::string_view SensorHealthFailed = "failed";
inline constexpr std::string_view SensorHealthUnknown = "unknown";

// The state of a configuration apply. The configuration manager owns the
// full set; these are the ones other layers name.
using ConfigurationApplyStatus = std::string;
inline constexpr std::string_view ApplyStatusUnknown = "unknown";
inline constexpr std::string_view ApplyStatusPending = "pending";
inline constexpr std::string_view ApplyStatusInProgress = "inprogress";
inline constexpr std::string_view ApplyStatusSuccess = "success";

// The API generation of a sensor's link: "1" appliances (the stored
// default), "2" software sensors.
using TetheredAPI = std::string;
inline constexpr std::string_view TetheredAPIAppliance = "1";
inline constexpr std::string_view TetheredAPISoftSensor = "2";

using SortDirection = std::string;
inline constexpr std::string_view SortASC = "ASC";
inline constexpr std::string_view SortDESC = "DESC";

// The result of an upgrade window ("none": no window yet).
using WindowResultStatus = std::string;
inline constexpr std::string_view WindowResultNone = "none";
inline constexpr std::string_view WindowResultRunning = "running";
inline constexpr std::string_view WindowResultSuccess = "success";
inline constexpr std::string_view WindowResultPartialSuccess = "partial_success";
inline constexpr std::string_view WindowResultFailed = "failed";
inline constexpr std::string_view WindowResultIncomplete = "incomplete";

using UpgradeScheduleRunStatus = std::string;
inline constexpr std::string_view ScheduleRunRunning = "running";
inline constexpr std::string_view ScheduleRunCompleted = "completed";
inline constexpr std::string_view ScheduleRunFailed = "failed";

// What a rewrite of a schedule's run record stands for: a window opens (the
// record is created), its counts change, or it closed.
using UpgradeScheduleRunState = std::string;
inline constexpr std::string_view ScheduleRunStateStart = "start";
inline constexpr std::string_view ScheduleRunStateRunning = "running";
inline constexpr std::string_view ScheduleRunStateEnd = "end";

using ScheduleWindowRunState = std::string;
inline constexpr std::string_view WindowRunStateIdle = "idle";
inline constexpr std::string_view WindowRunStateRunning = "running";

// The event a notification names; set by its producer.
using NotificationType = std::string;
inline constexpr std::string_view NotificationCertificate = "certificate";
inline constexpr std::string_view NotificationBackupStarted = "backup_started";
inline constexpr std::string_view NotificationBackupCompleted = "backup_completed";
inline constexpr std::string_view NotificationBackupFailed = "backup_failed";
inline constexpr std::string_view NotificationBackupDeleted = "backup_deleted";

using NotificationSeverity = std::string;
inline constexpr std::string_view SeverityInfo = "info";
inline constexpr std::string_view SeverityWarning = "warning";
inline constexpr std::string_view SeverityFailed = "failed";

}  // namespace tavrin::domain
