// The records of sensor software updates (per sensor state and the update
// queue), upgrade schedules with their windows and runs, offline upgrade
// images, stored notifications, stored secrets, and the tenancy of stored
// resources. JSON conventions as in records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/enums.h"
#include "domain/records.h"

namespace tavrin::domain {

// ---- software updates -----------------------------------------------------------

// The update state of one sensor, as stored and as the REST API lists it.
// Times are RFC 3339 texts.
struct SensorUpdating {
  std::string UID;
  std::string TargetVersion;
  std::string Message;  // the last progress or retry message
  std::string Timestamp;
  bool Updating = false;
  bool DoneDownloading = false;
  domain::UpdateStatus UpdateStatus = domain::UpdateStatus::Idle;
  std::string ErrorMessage;
  bool IsError = false;
  // The update comes from an offline image that the server serves.
  bool IsOfflineUpdate = false;
  std::string UpdateStartAt;
  std::string EnqueuedAt;  // empty when not queued
  std::string OriginalOS;  // the operating-system version before the update

  template <class S = SensorUpdating>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("uid", &S::UID), Field("target_version", &S::TargetVersion),
                          Field("message", &S::Message), Field("timestamp", &S::Timestamp),
                          Field("updating", &S::Updating), Field("done_downloading", &S::DoneDownloading),
                          Field("update_status", &S::UpdateStatus), Field("error_message", &S::ErrorMessage),
                          Field("is_error", &S::IsError), Field("is_offlineupdate", &S::IsOfflineUpdate),
                          Field("update_start_at", &S::UpdateStartAt), Field("enqueued_at", &S::EnqueuedAt),
                          Field("original_os", &S::OriginalOS));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorUpdating);

// The update states as one read of the store found them (see
// SensorUpdatesRepo::ReadSensorsUpdateStatus).
struct UpdateStatusRead {
  // None when the caller's copy of the state the read saw was current.
  std::optional<std::vector<SensorUpdating>> list;
  // The list was read in the same transaction as the version the caller
  // was asked with: what the caller makes of it may be kept under that
  // version.
  bool stamped = false;
};

// A software update that a sensor reports as available.
struct Update {
  bool AutoUpdate = false;
  std::string Category;
  std::string Component;
  std::string Description;
  std::string ID;
  bool Pending = false;
  std::string Version;

  template <class R = Update>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("auto-update", &R::AutoUpdate), Field("category", &R::Category),
                          Field("component", &R::Component), Field("description", &R::Description), Field("id", &R::ID),
                          Field("pending", &R::Pending), Field("version", &R::Version));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Update);

// The sensor's own update-progress reply, first generation.
struct SensorUpdatingV0 {
  std::string Progress;
  std::string ProgressTimestamp;
  bool Updating = false;
  template <class R = SensorUpdatingV0>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("progress", &R::Progress), Field("progress_timestamp", &R::ProgressTimestamp),
                          Field("updating", &R::Updating));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorUpdatingV0);

// The sensor's own update-progress reply, second generation.
struct SensorUpdatingV2 {
  bool Updating = false;
  std::string ErrorMessage;
  bool Error = false;
  bool DoneDownloading = false;
  std::string Message;
  std::string Timestamp;
  int64_t Version = 0;
  template <class S = SensorUpdatingV2>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("updating", &S::Updating), Field("error_message", &S::ErrorMessage),
                          Field("error", &S::Error), Field("done_downloading", &S::DoneDownloading),
                          Field("message", &S::Message), Field("timestamp", &S::Timestamp),
                          Field("version", &S::Version));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorUpdatingV2);

// The offline-upgrade manager's state as clients see it; the last three as
// in UpgradeManagerConfig (minutes, minutes, count).
struct UpdateManagerStatus {
  std::string Status;
  int64_t FailureThreshold = 0;
  int64_t FailedCount = 0;
  std::string StoppedAt;
  std::string StoppedReason;
  int64_t PollInterval = 0;
  int64_t DownloadTimeout = 0;
  int64_t MaxConcurrent = 0;
  template <class U = UpdateManagerStatus>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("status", &U::Status), Field("failure_threshold", &U::FailureThreshold),
                          Field("failed_count", &U::FailedCount), Field("stopped_at", &U::StoppedAt),
                          Field("stopped_reason", &U::StoppedReason), Field("poll_interval", &U::PollInterval),
                          Field("download_timeout", &U::DownloadTimeout), Field("max_concurrent", &U::MaxConcurrent));
  }
};
VXJSON_OUT_OF_LINE_CODEC(UpdateManagerStatus);

// ---- upgrade schedules ----------------------------------------------------------

// A stored upgrade schedule.
struct UpgradeSchedulePolicy {
  int64_t ID = 0;
  std::optional<std::string> TenantID;
  std::string Name;
  std::string RRule;  // the recurrence rule of the window starts
  int64_t WindowDurationMinutes = 0;
  domain::ScheduleMode ScheduleMode = domain::ScheduleMode::Strict;
  bool IsActive = false;  // the schedule opens windows
  WindowResultStatus LastUpdateStatus;
  std::optional<TimePoint> LastWindowUpdateAt;
  TimePoint CreatedAt{};
  std::string CreatedBy;
  TimePoint UpdatedAt{};
  std::string UpdatedBy;

  template <class S = UpgradeSchedulePolicy>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(
        Field("id", &S::ID), Field("tenantID", &S::TenantID), Field("name", &S::Name), Field("rrule", &S::RRule),
        Field("window_duration_minutes", &S::WindowDurationMinutes), Field("schedule_mode", &S::ScheduleMode),
        Field("is_active", &S::IsActive), Field("last_update_status", &S::LastUpdateStatus),
        Field("last_window_update_at", &S::LastWindowUpdateAt, vxjson::OmitEmpty), Field("created_at", &S::CreatedAt),
        Field("created_by", &S::CreatedBy), Field("updated_at", &S::UpdatedAt), Field("updated_by", &S::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(UpgradeSchedulePolicy);

// A client's request to create or change a schedule.
struct UpdateScheduleRequest {
  std::string Name;
  std::optional<std::string> TenantID;
  std::string RRule;
  int64_t WindowDurationMinutes = 0;
  domain::ScheduleMode ScheduleMode = domain::ScheduleMode::Strict;
  bool IsActive = false;

  // The name may be empty; the recurrence's own checks come after these.
  template <class R = UpdateScheduleRequest>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &R::Name, Max(kMaxNameLength)), Rule("rrule", &R::RRule, Max(kMaxTextLength)));
  }

  template <class R = UpdateScheduleRequest>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("name", &R::Name, OmitEmpty), Field("tenant_id", &R::TenantID, OmitEmpty),
                          Field("rrule", &R::RRule), Field("window_duration_minutes", &R::WindowDurationMinutes),
                          Field("schedule_mode", &R::ScheduleMode), Field("is_active", &R::IsActive));
  }
};
VXJSON_OUT_OF_LINE_CODEC(UpdateScheduleRequest);

// One opened window of a schedule.
struct UpgradeScheduleWindow {
  int64_t ID = 0;
  int64_t ScheduleID = 0;
  TimePoint WindowStartAt{};
  std::optional<TimePoint> WindowEndAt;
  int64_t TargetCount = 0, SuccessCount = 0, FailureCount = 0, IncompleteCount = 0, RunningCount = 0;
  WindowResultStatus Status;
  // The JSON snapshot of the sensors targeted when the window opened ("{}"
  // when it could not be encoded).
  std::string PolicySensorsSnapshot;

  template <class W = UpgradeScheduleWindow>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("id", &W::ID), Field("schedule_id", &W::ScheduleID),
                          Field("window_start_at", &W::WindowStartAt),
                          Field("window_end_at", &W::WindowEndAt, OmitEmpty), Field("target_count", &W::TargetCount),
                          Field("success_count", &W::SuccessCount), Field("failure_count", &W::FailureCount),
                          Field("incomplete_count", &W::IncompleteCount), Field("running_count", &W::RunningCount),
                          Field("last_update_status", &W::Status),
                          Field("policy_sensors_snapshot", &W::PolicySensorsSnapshot, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(UpgradeScheduleWindow);

// The run record of a schedule: one per schedule, rewritten at every window.
struct UpgradeScheduleRun {
  int64_t ScheduleID = 0;
  TimePoint StartedAt{};
  std::optional<TimePoint> CompletedAt;
  int64_t TargetCount = 0, CompletedCount = 0, SuccessCount = 0, FailureCount = 0, IncompleteCount = 0,
          RunningCount = 0;
  UpgradeScheduleRunStatus Status;
  std::string LastError;
  int64_t LastWindowID = 0;

  template <class R = UpgradeScheduleRun>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("schedule_id", &R::ScheduleID), Field("started_at", &R::StartedAt),
                          Field("completed_at", &R::CompletedAt, vxjson::OmitEmpty),
                          Field("target_count", &R::TargetCount), Field("completed_count", &R::CompletedCount),
                          Field("success_count", &R::SuccessCount), Field("failure_count", &R::FailureCount),
                          Field("incomplete_count", &R::IncompleteCount), Field("running_count", &R::RunningCount),
                          Field("status", &R::Status), Field("last_error", &R::LastError),
                          Field("last_window_id", &R::LastWindowID));
  }
};
VXJSON_OUT_OF_LINE_CODEC(UpgradeScheduleRun);

// The schedule status of one policy as clients see it.
struct UpgradeScheduleWindowStatusResult {
  int64_t ID = 0;
  int64_t PolicyID = 0;
  int64_t ScheduleID = 0;
  std::optional<TimePoint> WindowStartAt;
  std::optional<TimePoint> WindowEndAt;
  int64_t TargetCount = 0, SuccessCount = 0, FailureCount = 0, IncompleteCount = 0, RunningCount = 0;
  WindowResultStatus Status;
  ScheduleWindowRunState RunState;

  template <class R = UpgradeScheduleWindowStatusResult>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &R::ID), Field("policy_id", &R::PolicyID), Field("schedule_id", &R::ScheduleID),
                          Field("window_start_at", &R::WindowStartAt),
                          Field("window_end_at", &R::WindowEndAt, vxjson::OmitEmpty),
                          Field("target_count", &R::TargetCount), Field("success_count", &R::SuccessCount),
                          Field("failure_count", &R::FailureCount), Field("incomplete_count", &R::IncompleteCount),
                          Field("running_count", &R::RunningCount), Field("last_update_status", &R::Status),
                          Field("run_state", &R::RunState));
  }
};
VXJSON_OUT_OF_LINE_CODEC(UpgradeScheduleWindowStatusResult);

// ---- offline images ---------------------------------------------------------------

// One offline upgrade image: its metadata file plus the server's own fields.
struct ImageMetadata {
  std::string OSName;
  std::string OSVersion;
  // None when the image names none and its stored date does not read:
  // such an image is listed without one, not with year 1.
  std::optional<TimePoint> CreationDate;
  std::string ReleaseNotes;
  std::vector<std::string> SupportedVersions;  // sensor versions it upgrades
  std::string Name;                            // the image's file name, its identity
  std::string SHA256;                          // hex digest of the image
  bool Enabled = false;                        // enabling one disables all others

  template <class I = ImageMetadata>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("os.name", &I::OSName), Field("os.version", &I::OSVersion),
                          Field("creation_date", &I::CreationDate, vxjson::OmitEmpty), Field("release_notes", &I::ReleaseNotes),
                          Field("supported.versions", &I::SupportedVersions), Field("name", &I::Name),
                          Field("sha256", &I::SHA256), Field("enabled", &I::Enabled));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ImageMetadata);

// ---- notifications ------------------------------------------------------------------

struct Notification {
  std::string UUID;
  NotificationType Type;
  NotificationSeverity Severity;
  TimePoint TimeStamp{};
  std::string Message;
  JSONObject Properties;  // the event's details
  bool Dismissed = false;

  template <class N = Notification>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("uid", &N::UUID), Field("type", &N::Type), Field("severity", &N::Severity),
                          Field("timestamp", &N::TimeStamp), Field("message", &N::Message),
                          Field("properties", &N::Properties), Field("dismissed", &N::Dismissed));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Notification);

// ---- secrets ------------------------------------------------------------------------

// A secret as a client writes it.
struct SecretData {
  std::string Key;
  std::optional<std::string> Value;  // the plain value; never listed
  std::optional<std::string> TenantID;
  template <class R = SecretData>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("key", &R::Key), Field("value", &R::Value), Field("tenant_id", &R::TenantID));
  }
  // The key is listed to every reader of the secrets; the value is not.
  template <class R = SecretData>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("key", &R::Key, Max(kMaxNameLength)));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SecretData);

// What lists show of a secret: never its value.
struct SecretMetaData {
  std::string Key;
  std::string TenantID;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  template <class S = SecretMetaData>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("key", &S::Key), Field("tenant_id", &S::TenantID), Field("created_at", &S::CreatedAt),
                          // written with the capital U
                          Field("Updated_at", &S::UpdatedAt));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SecretMetaData);

// The secret keys that server parts read for their own values; the LDAP
// provider takes its bind password from "ldap.bind_password" when its
// configuration says so.
inline const std::vector<std::string> PredefinedSecretKeys{"ldap.bind_password"};

// ---- tenancy of stored resources ----------------------------------------------------

// The tenant of single-organisation operation, the tenant every
// organisation sees, and the owner of system resources.
inline constexpr std::string_view TenantSingleOrg = "";
inline constexpr std::string_view TenantShared = "shared";
inline constexpr std::string_view TenantAll = "ALL";

// Whether a tenant id that a client creates is made only of lower-case
// letters, digits and "_" (at least one).
bool ValidTenantID(std::string_view id);

// One resource of a tenant.
struct ResourceTypeID {
  std::string ResourceType;
  std::string ResourceID;
};

// The resource types in the order in which a tenant's resources are
// deleted: "sensor" first, "tag" last.
const std::vector<std::string>& ResourceTypesInDeleteOrder();
// The position of a type in that order; 9999 (after every known type) for
// a type not in it.
int DeleteOrder(std::string_view resource_type);

// A list of resources that sorts by the delete order of their types
// (elements of one type keep no particular order).
using ResourceTypeIDsWithDeleteOrder = std::vector<ResourceTypeID>;
void SortByDeleteOrder(ResourceTypeIDsWithDeleteOrder& resources);

}  // namespace tavrin::domain
