// The repository interfaces of the sensor database. The store is one object
// (SensorDB) that no other part touches directly: callers hold the wide
// interface DBRepo or one of the narrow role interfaces below, each holding
// just what one client needs. The store implements all of them, so a holder
// of DBRepo obtains a narrow one from the same object (dynamic_cast), and a
// client built on a narrow one can be exercised against a small stand-in
// (domain/fake).
//
// An operation's name means one operation of the store wherever it appears;
// its behaviour is the sensor-database package's. Shared conventions:
// - A failed operation changes nothing (each runs in one transaction).
// - Reads take the store-wide lock shared, changes exclusively.
// - "user" arguments name who makes the change (CreatedBy / UpdatedBy).
// - An optional tenant limits a list to that tenant plus "shared"; absent
//   means every tenant.
// - Operations without an error result never fail from the caller's view
//   (a read that cannot be done gives the empty value).
// - Calls may come from any thread; the store serialises itself.
//
// The types are declared in domain/fwd.h; include the record headers for
// the ones a caller uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.h"
#include "domain/filestores.h"
#include "domain/fwd.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"

namespace tavrin::domain {

// Rule-set errors by resource id; the empty id holds those of no single
// resource (the builder's error map).
using ErrMap = std::map<std::string, std::vector<util::Error>>;

// The group policy of a sensor and the global policy (0 for none).
struct SensorPolicyIDs {
  int64_t GroupPolicyID = 0;
  int64_t GlobalPolicyID = 0;
  bool operator==(const SensorPolicyIDs&) const = default;
};

// Offline updates running (inprogress, indownloading) and waiting (inqueue,
// pending, triggering).
struct OfflineUpdateCounts {
  int64_t Active = 0;
  int64_t Waiting = 0;
  bool operator==(const OfflineUpdateCounts&) const = default;
};

struct GlobalScheduleStatus {
  bool GlobalPolicyHasSchedule = false;
  bool IsGlobalPolicy = false;  // the policy asked about is the global one
  bool operator==(const GlobalScheduleStatus&) const = default;
};

struct BundleCopy {
  int64_t ID = 0;
  util::TimePoint CreatedAt{};
};

// A sensor's packet-capture rule schema (absent when none) and whether it
// is incompatible with the server's own.
struct ZPCAPSchema {
  std::shared_ptr<const vxjson::Schema> Schema;
  bool Incompatible = false;
};

// Whether a sensor update replaces the sensor's tags or keeps them.
enum class SensorTags { Keep, Replace };

using TenantFilter = std::optional<std::string>;
using IDList = std::vector<int64_t>;
using UIDList = std::vector<std::string>;
// Whether the sensor of this uid is in use (has a live link): asked by
// DeleteOrgResources under the store's write hold, so that a sensor that
// connects after the caller's own check still keeps its records.
using SensorInUse = std::function<bool(std::string_view uid)>;
using ConfigMetadataPtr = std::shared_ptr<metadata::ConfigMetadata>;
using ExporterMetadataPtr = std::shared_ptr<metadata::ExporterMetadata>;
// Per sensor database id: that sensor's result.
template <class T>
using PerSensor = std::map<int64_t, util::Result<T>>;
using BuilderPolicyPtr = std::shared_ptr<const updater::storage::Policy>;
using RulePtr = std::shared_ptr<updater::suricata::Rule>;

// ---------------------------------------------------------------------------
// The wide interface: nearly every operation of the store.

// The tenant check of a change made again by the store, on the tenant row it
// reads inside the change's transaction: a resource moved to another tenant
// after the caller's check is refused (the check's error returned, nothing
// changed). Called with the resource's ID and its tenant.
using TenantRecheck = std::function<util::Status(const std::string& resource_id, const std::string& tenant)>;

class DBRepo {
 public:
  virtual ~DBRepo() = default;

  // ---- sensors, their configuration, exceptions, metadata and desired state

  virtual util::Status AcknowledgeExceptionsByUID(const std::string& uid, const std::string& user,
                                                  const std::vector<std::string>& keys) = 0;
  // Stores exceptions of the sensor; answers the exceptions written.
  virtual util::Result<vxjson::JSONObject> AddSensorConfigByUID(const std::string& uid, const std::string& user,
                                                                const vxjson::JSONObject& exceptions) = 0;
  // Sets the record's ID.
  virtual util::Status CreateSensor(SensorCatalogItem& sensor) = 0;
  virtual util::Status DeleteExceptionsByUID(const std::string& uid, const std::string& user,
                                             const std::vector<std::string>& keys) = 0;
  virtual util::Status DeleteSensorByUID(const std::string& uid) = 0;
  virtual util::Status DeleteSensorConfigByUID(const std::string& uid) = 0;
  virtual util::Result<int64_t> GetCountOfAssetClassificationSensors() = 0;
  virtual util::Result<int64_t> GetCountOfZorpaPCAPSensors() = 0;
  virtual util::Result<ConfigMetadataPtr> GetRawSensorMetadata(const std::string& uid) = 0;
  virtual util::Result<std::vector<SensorApplyingDesiredStateStatus>> GetSensorApplyingDesiredState(
      const TenantFilter& tenant, std::optional<bool> calculating, std::optional<bool> applying) = 0;
  // Seconds.
  virtual util::Result<int64_t> GetSensorApplyingTime(const std::string& uid) = 0;
  virtual util::Result<SensorCatalogItem> GetSensorByID(int64_t id) = 0;
  virtual util::Result<SensorCatalogItem> GetSensorByPairingToken(const std::string& token) = 0;
  virtual util::Result<SensorCatalogItem> GetSensorByUID(const std::string& uid) = 0;
  // The last-known configuration.
  virtual util::Result<vxjson::JSONObject> GetSensorConfigurationBySensorID(int64_t id) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorConfigurationByUID(const std::string& uid) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorDesiredConfig(int64_t id) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorDesiredConfigByUID(const std::string& uid) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorExceptionsBySensorID(int64_t id) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorExceptionsByUID(const std::string& uid) = 0;
  virtual util::Result<std::map<std::string, ExceptionsData>> GetSensorExceptionsDataByID(int64_t id) = 0;
  // Absent when the sensor has none.
  virtual util::Result<ExporterMetadataPtr> GetSensorExporterMeta(const std::string& uid) = 0;
  virtual util::Result<int64_t> GetSensorID(const std::string& uid) = 0;
  virtual util::Result<ConfigMetadataPtr> GetSensorMetadata(const std::string& uid) = 0;
  virtual util::Result<std::string> GetSensorTenantIDByUID(const std::string& uid) = 0;
  // The tenants of those of the sensors that exist, by uid; unknown uids are
  // absent.
  virtual util::Result<std::map<std::string, std::string>> GetSensorTenantIDsByUIDs(
      const std::vector<std::string>& uids) = 0;
  virtual util::Result<UIDList> GetSensorUIDs(const TenantFilter& tenant) = 0;
  virtual util::Result<ZPCAPSchema> GetSensorZPCAPSchema(const std::string& uid) = 0;
  virtual util::Result<std::vector<SensorCatalogItem>> GetSensors(const SensorCatalogQuery& query) = 0;
  virtual util::Result<std::string> GetSingleSensorUID() = 0;
  // Whether anything changed.
  virtual util::Result<bool> ReconcileSensorMetadata(const std::string& uid, const std::string& user) = 0;
  virtual util::Status ReplaceDesiredConfig(const std::string& uid, const vxjson::JSONObject& config) = 0;
  virtual util::Status ReplaceSensorConfigurationByID(int64_t id, const std::string& user,
                                                      const vxjson::JSONObject& config,
                                                      const vxjson::BoolMap& packages) = 0;
  virtual util::Status SetSingleSensorUID(const std::string& uid) = 0;
  // The configuration exceptions added.
  virtual util::Result<vxjson::JSONObject> SyncExceptionsByID(int64_t id, const std::string& user) = 0;
  // `read`, when given, is the desired configuration the caller computed
  // `config` from: what changed in the store since then stays, and only the
  // caller's own changes from `read` are laid over it.
  virtual util::Status SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                              const vxjson::BoolMap& packages,
                                              const vxjson::JSONObject* read = nullptr) = 0;
  virtual util::Status UnacknowledgeExceptionsByUID(const std::string& uid, const std::string& user,
                                                    const std::vector<std::string>& keys) = 0;
  // Whether a row changed.
  virtual util::Result<bool> UnsetSensorDesiredStateFlag(const std::string& uid, const std::string& user) = 0;
  virtual util::Status UpdateLastPingAt(const std::string& uid, util::TimePoint at) = 0;
  virtual util::Status UpdateRawSensorMetadata(const std::string& uid, const FileMgrContent& content) = 0;
  // The record is found by its UID; answers the exceptions that its
  // configuration values stored (empty when it carried none). The record's
  // tags replace the stored ones only with SensorTags::Replace.
  virtual util::Result<vxjson::JSONObject> UpdateSensor(SensorCatalogItem& sensor, SensorTags tags) = 0;
  virtual util::Status UpdateSensorDesiredState(const std::string& uid, const std::string& user) = 0;
  virtual util::Status UpdateSensorExporterMeta(const std::string& uid, const metadata::ExporterMetadata& meta,
                                                const FileMgrContent& content) = 0;
  virtual util::Status UpdateSensorMetadata(const std::string& uid, const FileMgrContent& content) = 0;
  virtual util::Status UpdateSensorPrivileged(const SensorCatalogItem& sensor) = 0;
  virtual util::Status UpdateSensorZPCAPSchema(const std::string& uid, const vxjson::Schema& schema) = 0;

  // ---- batched readers for sensor lists
  //
  // Each gives, for every sensor asked (by database id), what the single
  // reader named in its comment gives for that sensor, in a number of
  // statements that does not depend on how many sensors are asked (one per
  // 500). Sensors with equal metadata share one parsed copy, which callers
  // must not change. An entry's error is that sensor's; the outer error is
  // a failed read of the whole batch.

  // GetSensorMetadata.
  virtual util::Result<PerSensor<ConfigMetadataPtr>> GetSensorsMetadata(const IDList& ids) = 0;
  // GetSensorExporterMeta.
  virtual util::Result<PerSensor<ExporterMetadataPtr>> GetSensorsExporterMeta(const IDList& ids) = 0;
  // GetSensorExceptionsBySensorID.
  virtual util::Result<std::map<int64_t, vxjson::JSONObject>> GetSensorsExceptions(const IDList& ids) = 0;
  // GetSensorExceptionsDataByID.
  virtual util::Result<std::map<int64_t, std::map<std::string, ExceptionsData>>> GetSensorsExceptionsData(
      const IDList& ids) = 0;
  // GetSensorDesiredConfig.
  virtual util::Result<PerSensor<vxjson::JSONObject>> GetSensorsDesiredConfig(const IDList& ids) = 0;
  // GetSensorExporterFilterExceptions.
  virtual util::Result<std::map<int64_t, vxjson::JSONObject>> GetSensorsExporterFilterExceptions(
      const IDList& ids) = 0;
  // GetSensorPkgExceptions.
  virtual util::Result<std::map<int64_t, vxjson::BoolMap>> GetSensorsPkgExceptions(const IDList& ids) = 0;
  // GetSensorPkgExceptionsDataByID.
  virtual util::Result<std::map<int64_t, std::map<std::string, ExceptionsData>>> GetSensorsPkgExceptionsData(
      const IDList& ids) = 0;

  // ---- Zeek packages of sensors and policies

  // The "loaded" key of a package, or "".
  virtual std::string GetConfigForPackage(const std::string& package) = 0;
  virtual util::Result<vxjson::BoolMap> GetLastKnownPkgs(int64_t sensor_id) = 0;
  // The package of a configuration key, or "".
  virtual std::string GetPackageForConfig(const std::string& key) = 0;
  virtual util::Result<metadata::PackagesMeta> GetPackagesMeta(const std::string& uid) = 0;
  virtual util::Result<vxjson::BoolMap> GetSensorDesiredPkgs(int64_t sensor_id) = 0;
  virtual util::Result<vxjson::BoolMap> GetSensorPkgExceptions(int64_t sensor_id) = 0;
  virtual util::Result<std::map<std::string, ExceptionsData>> GetSensorPkgExceptionsDataByID(int64_t sensor_id) = 0;
  virtual util::Status PatchPkgExceptions(int64_t sensor_id, const std::string& user,
                                          const vxjson::BoolMap& packages) = 0;
  virtual vxjson::BoolMap TrimLoadablePackages(const vxjson::BoolMap& packages, const vxjson::JSONObject& config) = 0;
  virtual util::Status UpdatePackagesMeta(const std::string& uid, const metadata::PackagesMeta& packages,
                                          const FileMgrContent& content) = 0;

  // ---- password values of configurations

  virtual util::Status CheckForNewExporterSecrets(const metadata::ExporterMetadata& meta) = 0;
  virtual util::Status CheckForNewPasswords(const metadata::ConfigMetadata& meta) = 0;
  virtual util::Status CheckSensorPwHistory(int64_t sensor_id, const std::string& key,
                                            const std::string& candidate) = 0;
  virtual util::Status SetSplatPasswords(const std::string& name, const std::string& json) = 0;

  // ---- sensor groups and the global group

  // The new group's id.
  virtual util::Result<int64_t> AddSensorGroup(const SensorGroup& group) = 0;
  virtual util::Status DeleteSensorGroup(int64_t id) = 0;
  virtual util::Result<GroupOfGroups> GetGlobalGroup() = 0;
  // The group's configuration (may be empty).
  virtual util::Result<vxjson::JSONObject> GetGroupConfigByID(int64_t id) = 0;
  // None when no group has the id.
  virtual util::Result<std::optional<SensorGroup>> GetSensorGroupByID(int64_t id) = 0;
  // The group of that name in any letter case; none when no group has it.
  virtual util::Result<std::optional<SensorGroup>> GetSensorGroupByName(const std::string& name) = 0;
  // The sensor's group id; 0 when the sensor cannot be read.
  virtual int64_t GetSensorGroupByUID(const std::string& uid) = 0;
  virtual util::Result<std::vector<SensorGroup>> GetSensorGroups(const SensorGroupQuery& query) = 0;
  virtual util::Result<std::map<std::string, int64_t>> GetSensorUIDGroupMap() = 0;
  virtual UIDList GetSensorUIDsByGroupID(int64_t group_id) = 0;
  // Every sensor that is in a group.
  virtual util::Result<UIDList> GetSensorUIDsForGlobalGroup() = 0;
  // Whether it changed.
  virtual util::Result<bool> UpdateGlobalGroup(const GroupOfGroups& group) = 0;
  virtual util::Status UpdateSensorGroup(const SensorGroup& group) = 0;

  // ---- tags

  // Sets the record's ID.
  virtual util::Status AddTag(Tag& tag) = 0;
  virtual util::Status DeleteTag(int64_t id) = 0;
  virtual util::Status DeleteTags(const IDList& ids) = 0;
  virtual util::Result<Tag> GetTag(int64_t id) = 0;
  virtual util::Result<std::vector<Tag>> GetTags(const TenantFilter& tenant) = 0;
  virtual util::Status UpdateTag(const Tag& tag) = 0;

  // ---- policies

  // Sets the record's ID.
  virtual util::Status AddPolicy(Policy& policy) = 0;
  virtual util::Status CheckPolicyPwHistory(int64_t policy_id, const std::string& key,
                                            const std::string& candidate) = 0;
  virtual util::Status DeletePolicy(int64_t id) = 0;
  virtual util::Result<std::vector<Policy>> GetPolicies(const TenantFilter& tenant) = 0;
  virtual util::Result<Policy> GetPolicyByID(int64_t id) = 0;
  virtual util::Result<Policy> GetPolicyByName(const std::string& name) = 0;
  virtual util::Result<vxjson::JSONObject> GetPolicyConfigurationByID(int64_t id) = 0;
  // A copy of the policies' exporter metadata.
  virtual ExporterMetadataPtr GetPolicyExporterMeta() = 0;
  virtual util::Result<IDList> GetPolicyIDsFromCollectionIDs(const IDList& collection_ids) = 0;
  virtual util::Result<IDList> GetPolicyIDsFromIntelCollectionID(int64_t collection_id) = 0;
  virtual util::Result<vxjson::BoolMap> GetPolicyPkgs(int64_t id) = 0;
  virtual SensorPolicyIDs GetSensorPolicyIDs(const std::string& uid) = 0;
  virtual util::Result<UIDList> GetSensorUIDsByPolicyID(int64_t policy_id) = 0;
  virtual util::Status UpdatePolicyByID(int64_t id, const Policy& policy) = 0;

  // ---- Zeek package bundles

  virtual bool BundleHasPolicyReference(int64_t bundle_id) = 0;
  virtual util::Status ClearBundleIsExplicitlyTavrinControlled(int64_t sensor_id) = 0;
  virtual util::Result<BundleCopy> CopyBundle(const CopyParams& params) = 0;
  // Sets the record's ID and times.
  virtual util::Status CreateBundle(Bundle& bundle) = 0;
  virtual util::Status DeleteBundle(int64_t id) = 0;
  // The name; none when there is no such bundle.
  virtual std::optional<std::string> GetBundleName(int64_t id) = 0;
  virtual util::Result<std::vector<Bundle>> GetBundles(const TenantFilter& tenant) = 0;
  virtual std::optional<int64_t> GetPolicyBundleID(int64_t policy_id) = 0;
  virtual std::optional<int64_t> GetSensorBundleID(const std::string& uid) = 0;
  virtual util::Result<std::optional<SensorBundleInfo>> GetSensorBundleInfoBySensorID(int64_t sensor_id) = 0;
  // 0 when none or when the sensor cannot be read.
  virtual int64_t GetSensorDirectBundleID(int64_t sensor_id) = 0;
  virtual bool IsBundleExplicitlyTavrinControlled(const std::string& uid) = 0;
  // Its name begins "imported:".
  virtual bool IsSelfAssignedBundleID(int64_t bundle_id) = 0;
  // Self-assigned, but not "imported:" followed by this sensor's UID.
  virtual bool IsSomeOtherSelfAssignedBundleID(const std::string& uid, int64_t bundle_id) = 0;
  // Its name begins "uploaded:".
  virtual bool IsUploadedBundleID(int64_t bundle_id) = 0;
  virtual util::Status SetBundleIsExplicitlyTavrinControlled(int64_t sensor_id) = 0;
  virtual util::Status UnconfigureSensorDirectBundleByUID(const std::string& uid) = 0;
  virtual util::Status UpdateBundle(const Bundle& bundle) = 0;

  // ---- exporter filters

  // Sets the record's ID.
  virtual util::Status AddExporterFilter(ExporterFilter& filter) = 0;
  virtual util::Status DeleteExporterFilter(int64_t id) = 0;
  virtual util::Status DeleteExporterFilters(const IDList& ids) = 0;
  virtual util::Result<std::vector<ExporterFilter>> GetExporterFilters(const TenantFilter& tenant) = 0;
  // Policy id -> policy name.
  virtual util::Result<std::map<int64_t, std::string>> GetPolicyReferencesByFilterID(int64_t filter_id) = 0;
  // Exporter key -> filter assignment.
  virtual util::Result<vxjson::JSONObject> GetSensorDesiredExporterFilters(int64_t sensor_id) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorExporterFilterExceptions(int64_t sensor_id) = 0;
  // Sensor UID -> sensor name.
  virtual util::Result<std::map<std::string, std::string>> GetSensorReferencesByFilterID(int64_t filter_id) = 0;
  // The same for each filter of the list (empty maps for unreferenced
  // ones), one statement per 500 filters.
  virtual util::Result<std::map<int64_t, std::map<int64_t, std::string>>> GetPolicyReferencesByFilterIDs(
      const IDList& filter_ids) = 0;
  virtual util::Result<std::map<int64_t, std::map<std::string, std::string>>> GetSensorReferencesByFilterIDs(
      const IDList& filter_ids) = 0;
  virtual util::Result<UIDList> GetSensorUIDsByFilterID(int64_t filter_id) = 0;
  virtual util::Status UpdateExporterFilter(const ExporterFilter& filter) = 0;

  // ---- software updates, upgrade schedules and offline images

  // The new schedule's id.
  virtual util::Result<int64_t> AddUpgradeSchedulePolicy(const UpdateScheduleRequest& request,
                                                         const std::string& user) = 0;
  // The new window's id.
  virtual util::Result<int64_t> AddUpgradeScheduleWindow(const UpgradeScheduleWindow& window) = 0;
  virtual util::Status ClearImageUpdateTrigger() = 0;
  virtual util::Result<OfflineUpdateCounts> CountActiveOfflineUpdates() = 0;
  virtual util::Result<int64_t> CountFailedOfflineUpdates() = 0;
  virtual util::Status CreateOfflineImage(const ImageMetadata& image) = 0;
  virtual util::Status DeleteOfflineImages(const std::vector<std::string>& names) = 0;
  // Windows that started before the time; answers how many were deleted.
  virtual util::Result<int64_t> DeleteOldUpgradeScheduleWindows(util::TimePoint before) = 0;
  virtual util::Status DeleteSensorUpdateStatusByUID(const std::string& uid) = 0;
  virtual util::Status DeleteUpgradeManagerConfig() = 0;
  virtual util::Status DeleteUpgradeSchedulePolicy(int64_t id) = 0;
  // The named image becomes the only enabled one.
  virtual util::Status EnableOfflineImage(const std::string& name) = 0;
  virtual util::Result<std::vector<UpgradeSchedulePolicy>> GetAllUpgradeSchedulePolicies() = 0;
  virtual util::Result<ImageMetadata> GetEnabledImageMetadata() = 0;
  virtual util::Result<GlobalScheduleStatus> GetGlobalScheduleStatus(int64_t policy_id) = 0;
  virtual util::Result<ImageMetadata> GetOfflineImageMetadataByName(const std::string& name) = 0;
  virtual util::Result<std::vector<ImageMetadata>> GetOfflineImagesMetadata() = 0;
  virtual util::Result<std::vector<Policy>> GetPoliciesByScheduleID(int64_t schedule_id) = 0;
  // Policy id -> schedule id.
  virtual util::Result<std::map<int64_t, int64_t>> GetPoliciesWithUpgradeScheduleID() = 0;
  // Schedule id -> its running window.
  virtual util::Result<std::map<int64_t, UpgradeScheduleWindow>> GetRunningScheduleWindows() = 0;
  virtual util::Result<IDList> GetSensorGroupIDsByScheduleID(int64_t schedule_id) = 0;
  // The sensors in any of the states (at least one).
  virtual util::Result<std::vector<SensorUpdating>> GetSensorUpdateQueuedItems(
      const std::vector<UpdateStatus>& states) = 0;
  virtual util::Result<SensorUpdating> GetSensorUpdateStatus(const std::string& uid) = 0;
  virtual util::Result<std::string> GetSensorUpdateSyncStatus() = 0;
  // The sensors of the schedule's groups (with `global`: the update
  // candidates of the global policy instead), narrowed by the extra column
  // filter (names and their values) and the catalogue query.
  virtual util::Result<std::vector<SensorCatalogItem>> GetSensorsByScheduleID(int64_t schedule_id,
                                                                              const std::vector<std::string>& columns,
                                                                              const std::vector<sql::Value>& values,
                                                                              const SensorCatalogQuery& query,
                                                                              bool global) = 0;
  virtual util::Result<std::vector<SensorUpdating>> GetSensorsUpdateStatus(const TenantFilter& tenant) = 0;
  virtual util::Result<UpgradeManagerConfig> GetUpgradeManagerConfig() = 0;
  virtual util::Result<UpgradeSchedulePolicy> GetUpgradeSchedulePolicy(int64_t id) = 0;
  virtual util::Result<UpgradeScheduleRun> GetUpgradeScheduleWindowRun(int64_t schedule_id) = 0;
  virtual util::Result<std::vector<UpgradeScheduleRun>> GetUpgradeScheduleWindowRuns() = 0;
  virtual util::Result<std::vector<UpgradeScheduleWindow>> GetUpgradeScheduleWindows(int64_t schedule_id) = 0;
  virtual util::Status InitSensorUpdateSync(const std::string& status) = 0;
  virtual util::Status MoveSensorsInQueueToIdle() = 0;
  virtual util::Status ResetUpdateFailedState() = 0;
  virtual util::Status SetImageUpdateTriggers(const std::string& user, const UIDList& uids,
                                              TriggerUpdateStatus status) = 0;
  virtual util::Status SetSensorToInQueue() = 0;
  virtual util::Status SetSensorToPaused() = 0;
  virtual util::Status UpdateSensorImageStatus(const std::string& uid, UpdateStatus status, bool trigger,
                                               const std::optional<std::string>& user) = 0;
  // The sensor's state after the transition.
  virtual util::Result<SensorUpdating> UpdateSensorUpdateQueuedItem(const std::string& uid,
                                                                    SensorUpdateQueuedAction action,
                                                                    const std::optional<std::string>& error) = 0;
  virtual util::Status UpdateSensorUpdateStatus(const std::string& uid, const SensorUpdating& state) = 0;
  virtual util::Status UpdateSensorUpdateStatusByPolicyID(int64_t policy_id, UpdateStatus from, UpdateStatus to) = 0;
  virtual util::Status UpdateSensorUpdateStatusByUIDs(const UIDList& uids, UpdateStatus from, UpdateStatus to) = 0;
  // The record is found by its UID.
  virtual util::Status UpdateSensorUpdates(const SensorCatalogItem& sensor) = 0;
  virtual util::Status UpdateUpgradeManagerConfig(int64_t poll_interval, int64_t download_timeout,
                                                  int64_t max_concurrent, int64_t failure_threshold) = 0;
  virtual util::Status UpdateUpgradeSchedulePolicy(int64_t id, const std::string& user,
                                                   const UpdateScheduleRequest& request) = 0;
  virtual util::Status UpdateUpgradeSchedulePolicyLastUpdateStatus(int64_t id, util::TimePoint at,
                                                                   const WindowResultStatus& status) = 0;
  virtual util::Status UpdateUpgradeSchedulePolicyWindowStatus(int64_t id, bool active) = 0;
  // Only the window's counts are written.
  virtual util::Status UpdateUpgradeScheduleWindowCounts(int64_t window_id, const UpgradeScheduleWindow& counts) = 0;
  virtual util::Status UpdateUpgradeScheduleWindowResult(int64_t window_id, const WindowResultStatus& status,
                                                         std::optional<util::TimePoint> end) = 0;
  virtual util::Status UpdateUpgradeScheduleWindowRuns(int64_t schedule_id, const UpgradeScheduleRunState& state,
                                                       const UpgradeScheduleRun& run) = 0;
  virtual util::Status UpdateUpgradeScheduleWindowRunsStatus(int64_t schedule_id,
                                                             const UpgradeScheduleRunStatus& status) = 0;

  // ---- Suricata policies, rules, modifiers and tenants

  virtual util::Status AddSuricataPolicy(SuricataPolicy& policy) = 0;
  // Each record gets its ID and PolicyID.
  virtual util::Status AddSuricataRulesModifications(int64_t suricata_policy_id,
                                                     std::vector<SuricataModifier>& modifiers,
                                                     const std::string& user) = 0;
  // Sets the record's ID.
  virtual util::Status AddSuricataTenant(SuricataTenant& tenant) = 0;
  virtual util::Result<SuricataPolicy> CopySuricataPolicy(int64_t id, const CopySuricataPolicyParams& params,
                                                          const std::string& user) = 0;
  virtual util::Status DeleteSuricataPolicies(const IDList& ids) = 0;
  virtual util::Status DeleteSuricataPolicy(int64_t id) = 0;
  // Only modifiers of that Suricata policy are deleted.
  virtual util::Status DeleteSuricataRulesModifications(int64_t suricata_policy_id, const IDList& modifier_ids) = 0;
  virtual util::Status DeleteSuricataTenant(int64_t id) = 0;
  virtual util::Status DeleteSuricataTenants(const IDList& ids) = 0;
  virtual util::Result<int64_t> GetCountOfSuricataSensors() = 0;
  virtual util::Result<IDList> GetPolicyIDsFromSuricataPolicy(int64_t suricata_policy_id) = 0;
  virtual util::Result<SuricataErrors> GetSuricataErrors(int64_t suricata_policy_id) = 0;
  virtual util::Result<std::vector<SuricataPolicy>> GetSuricataPolicies(const TenantFilter& tenant) = 0;
  virtual util::Result<SuricataPolicy> GetSuricataPolicy(int64_t id) = 0;
  // Configuration key -> file.
  virtual util::Result<std::map<std::string, FileInfo>> GetSuricataPolicyFileInfo(int64_t suricata_policy_id) = 0;
  virtual util::Result<SuricataRule> GetSuricataRule(int64_t id) = 0;
  // A modifier of another Suricata policy is not found.
  virtual util::Result<SuricataModifier> GetSuricataRuleModifier(int64_t suricata_policy_id, int64_t id) = 0;
  // A page (counted from 1; a page size of 0 gives every match) of the
  // policy's rules matching the search parameters (may be absent).
  virtual util::Result<SuricataRules> GetSuricataRules(int64_t suricata_policy_id, int64_t page, int64_t page_size,
                                                       const vxjson::JSONObject& search) = 0;
  virtual util::Result<std::vector<std::string>> GetSuricataRulesClassTypes(int64_t suricata_policy_id) = 0;
  virtual util::Result<std::vector<std::string>> GetSuricataRulesFilenames(int64_t suricata_policy_id) = 0;
  // The modifiers of one rule's SID ("" for all).
  virtual util::Result<std::vector<SuricataModifier>> GetSuricataRulesModifiers(int64_t suricata_policy_id,
                                                                                const std::string& sid) = 0;
  virtual util::Result<SuricataTenant> GetSuricataTenant(int64_t id, const std::vector<Loader>& loaders) = 0;
  virtual util::Result<std::vector<SuricataTenant>> GetSuricataTenantsByPolicyID(
      int64_t policy_id, const std::vector<Loader>& loaders) = 0;
  // The rule-set builder's policies.
  virtual util::Result<std::vector<BuilderPolicyPtr>> GetSuricataUpdaterPolicies(const TenantFilter& tenant) = 0;
  virtual util::Result<BuilderPolicyPtr> GetSuricataUpdaterPolicyFromID(int64_t suricata_policy_id) = 0;
  virtual util::Status ReplaceSuricataErrors(int64_t suricata_policy_id, const ErrMap& modifier_errors,
                                             const ErrMap& source_errors,
                                             const std::vector<util::Error>& output_errors) = 0;
  // An empty list only deletes.
  virtual util::Status ReplaceSuricataRules(int64_t suricata_policy_id, const std::vector<RulePtr>& rules) = 0;
  virtual util::Result<bool> SuricataPolicyInUse(int64_t id) = 0;
  // Tenants with both references filled.
  virtual util::Result<TenantBag> ToTenantBag(const std::vector<SuricataTenant>& tenants) = 0;
  virtual util::Status UpdateSuricataPolicy(const SuricataPolicy& policy) = 0;
  // The policy's rule file alone ("suricata-file-id"); the rest of the row
  // as it is.
  virtual util::Status SetSuricataPolicyRulesFile(int64_t id, int64_t file_id) = 0;
  // The row of the record's ID and PolicyID.
  virtual util::Status UpdateSuricataRuleModifier(const SuricataModifier& modifier) = 0;
  virtual util::Status UpdateSuricataTenant(const SuricataTenant& tenant) = 0;

  // ---- YARA sources and rule sets

  // Sets the record's ID.
  virtual util::Status AddYaraRuleset(YaraRuleset& ruleset) = 0;
  virtual util::Status AddYaraSource(YaraSource& source) = 0;
  virtual util::Status AssociateYaraRulesetToSources(int64_t ruleset_id, const IDList& source_ids) = 0;
  virtual util::Status AssociateYaraSourceToRuleset(int64_t source_id, int64_t ruleset_id) = 0;
  // The jobs of a build of the rule set (empty when no source qualifies).
  virtual util::Result<std::vector<FileProcessingJob>> BuildYaraRulesetProcessingJobs(
      const apidclient::RemoteUserContext& user, int64_t ruleset_id) = 0;
  virtual util::Result<bool> CheckYaraRulesetInUse(int64_t id) = 0;
  virtual util::Result<bool> CheckYaraSourceInUse(int64_t id) = 0;
  virtual util::Result<YaraRuleset> CopyYaraRuleset(const CopyParams& params) = 0;
  virtual util::Result<int64_t> CountYaraRulesets(const TenantFilter& tenant, const std::optional<std::string>& search,
                                                  const std::optional<YaraRulesetOrder>& order,
                                                  const std::optional<Pagination>& pagination) = 0;
  virtual util::Result<int64_t> CountYaraSources(const TenantFilter& tenant, const std::optional<std::string>& search,
                                                 const std::optional<YaraSourceOrder>& order,
                                                 const std::optional<Pagination>& pagination) = 0;
  virtual util::Status DeleteYaraRuleset(int64_t id) = 0;
  virtual util::Status DeleteYaraRulesets(const IDList& ids) = 0;
  virtual util::Status DeleteYaraSource(int64_t id) = 0;
  virtual util::Status DeleteYaraSources(const IDList& ids) = 0;
  virtual util::Result<int64_t> GetCountOfYaraSensors() = 0;
  virtual util::Result<IDList> GetSensorPolicyIDsFromYaraRuleset(int64_t ruleset_id) = 0;
  virtual util::Result<YaraRuleset> GetYaraRuleset(int64_t id) = 0;
  // The stored error text ("" when none).
  virtual util::Result<std::string> GetYaraRulesetError(int64_t ruleset_id) = 0;
  virtual util::Result<std::vector<YaraSource>> GetYaraRulesetSources(int64_t ruleset_id) = 0;
  virtual util::Result<std::vector<YaraRuleset>> GetYaraRulesets(const TenantFilter& tenant,
                                                                 const std::optional<std::string>& search,
                                                                 const std::optional<YaraRulesetOrder>& order,
                                                                 const std::optional<Pagination>& pagination) = 0;
  virtual util::Result<YaraSource> GetYaraSource(int64_t id) = 0;
  virtual util::Result<std::vector<YaraRuleset>> GetYaraSourceRulesets(int64_t source_id) = 0;
  virtual util::Result<std::vector<YaraSource>> GetYaraSources(const TenantFilter& tenant,
                                                               const std::optional<std::string>& search,
                                                               const std::optional<YaraSourceOrder>& order,
                                                               const std::optional<Pagination>& pagination) = 0;
  // Replaces the stored errors by the given one, or clears them.
  virtual util::Status ReplaceYaraRulesetErrors(int64_t ruleset_id, const std::optional<util::Error>& error) = 0;
  virtual util::Status UnassociateYaraRulesetFromSources(int64_t ruleset_id, const IDList& source_ids) = 0;
  virtual util::Status UpdateYaraRuleset(const YaraRuleset& ruleset) = 0;
  // Leaves the stored archive as it is (the build pipeline owns it).
  virtual util::Status UpdateYaraRulesetDetails(const YaraRuleset& ruleset) = 0;
  virtual util::Status UpdateYaraSource(const YaraSource& source) = 0;

  // ---- file sources and file collections

  // The Add operations set the record's ID.
  virtual util::Status AddFileCollection(FileCollection& collection) = 0;
  virtual util::Status AddFileCollectionData(FileCollectionData& entry) = 0;
  virtual util::Status AddFileSource(FileSource& source) = 0;
  virtual util::Status AddFileSourceData(FileSourceData& data) = 0;
  virtual util::Status AssociateFileCollectionToFileSources(int64_t collection_id, const std::string& user,
                                                            const IDList& source_ids) = 0;
  virtual util::Status AssociateFileSourceToCollections(int64_t source_id, const std::string& user,
                                                        const IDList& collection_ids) = 0;
  virtual util::Result<bool> CheckFileCollectionInUse(int64_t collection_id) = 0;
  virtual util::Result<int64_t> CountFileCollectionSources(int64_t collection_id) = 0;
  virtual util::Result<int64_t> CountFileCollections(const FileCollectionQuery& query) = 0;
  virtual util::Result<int64_t> CountFileSources(const FileSourceQuery& query) = 0;
  virtual util::Status DeleteFileCollectionData(int64_t id) = 0;
  virtual util::Status DeleteFileCollections(const IDList& ids) = 0;
  virtual util::Status DeleteFileCollections(const IDList& ids, const TenantRecheck& recheck) = 0;
  virtual util::Status DeleteFileSourceData(int64_t id) = 0;
  virtual util::Status DeleteFileSourceError(int64_t source_id) = 0;
  virtual util::Status DeleteFileSources(const std::string& user, const IDList& ids) = 0;
  virtual util::Status DeleteFileSources(const std::string& user, const IDList& ids,
                                         const TenantRecheck& recheck) = 0;
  virtual util::Result<FileCollection> GetFileCollection(int64_t id) = 0;
  // Ordered by name, letter case ignored.
  virtual util::Result<std::vector<FileCollectionData>> GetFileCollectionDataByCollectionID(int64_t collection_id) = 0;
  virtual util::Result<std::optional<FileCollectionData>> GetFileCollectionDataByName(int64_t collection_id,
                                                                                      const std::string& name) = 0;
  virtual util::Result<std::vector<Policy>> GetFileCollectionSensorPolicies(int64_t collection_id,
                                                                            const TenantFilter& tenant) = 0;
  virtual util::Result<std::vector<FileSource>> GetFileCollectionSources(int64_t collection_id) = 0;
  virtual util::Result<std::vector<FileSource>> GetFileCollectionSourcesByName(int64_t collection_id,
                                                                               const std::string& name) = 0;
  virtual util::Result<std::vector<FileCollection>> GetFileCollections(const FileCollectionQuery& query) = 0;
  // ErrNotFound for an unknown id.
  virtual util::Result<FileSource> GetFileSource(int64_t id) = 0;
  virtual util::Result<std::vector<FileCollection>> GetFileSourceCollections(int64_t source_id) = 0;
  // GetFileSourceCollections of every source of the list, in a fixed
  // number of reads per 500 sources; a source without collections is absent.
  virtual util::Result<std::map<int64_t, std::vector<FileCollection>>> GetFileSourcesCollections(
      const IDList& source_ids) = 0;
  virtual util::Result<FileSourceData> GetFileSourceData(int64_t id) = 0;
  virtual util::Result<std::optional<FileSourceData>> GetFileSourceDataByFileSourceID(int64_t source_id) = 0;
  // ErrNotFound when the source has no error.
  virtual util::Result<FileSourceError> GetFileSourceError(int64_t source_id) = 0;
  virtual util::Result<std::vector<FileSource>> GetFileSources(const FileSourceQuery& query) = 0;
  virtual util::Result<IDList> GetPolicyIDsFromFileSource(int64_t source_id) = 0;
  virtual util::Status SyncCollection(int64_t collection_id, const std::string& user) = 0;
  // The collections whose sources changed after their last full sync, kept
  // across stops and crashes; ascending.
  virtual util::Result<IDList> UnsyncedCollections() = 0;
  virtual util::Status MarkCollectionsUnsynced(const IDList& ids) = 0;
  virtual util::Status UnassociateFileCollectionToFileSources(int64_t collection_id, const std::string& user,
                                                              const IDList& source_ids) = 0;
  virtual util::Status UnassociateFileSourceToCollections(int64_t source_id, const std::string& user,
                                                          const IDList& collection_ids) = 0;
  virtual util::Status UpdateFileCollection(const FileCollection& collection) = 0;
  virtual util::Status UpdateFileCollection(const FileCollection& collection, const TenantRecheck& recheck) = 0;
  virtual util::Status UpdateFileCollectionData(const FileCollectionData& entry) = 0;
  virtual util::Status UpdateFileSource(const FileSource& source) = 0;
  virtual util::Status UpdateFileSource(const FileSource& source, const TenantRecheck& recheck) = 0;
  virtual util::Status UpdateFileSourceData(const FileSourceData& data) = 0;
  // Inserts the entry or updates the one of the same collection and name;
  // fills the record's ID and times.
  virtual util::Status UpsertFileCollectionData(FileCollectionData& entry) = 0;
  virtual util::Result<FileSourceData> UpsertFileSourceData(const FileSourceData& data) = 0;
  // Replaces the source's one last-error row.
  virtual util::Status UpsertFileSourceError(const FileSourceError& error) = 0;

  // ---- connector instances and their errors

  // Sets the record's ID; Config and Auth become their stored forms.
  virtual util::Status AddConnector(TavrinConnector& connector) = 0;
  // No error when no file source uses the instance.
  virtual util::Status CheckConnectorInUse(int64_t id) = 0;
  virtual util::Result<int64_t> CountConnectors(const ConnectorQuery& query) = 0;
  virtual util::Status DeleteConnectorError(int64_t connector_id) = 0;
  virtual util::Status DeleteConnectors(const IDList& ids) = 0;
  // Secret fields as stored.
  virtual util::Result<TavrinConnector> GetConnector(int64_t id) = 0;
  // Each instance of the list as GetConnector gives it, in one read per 500
  // ids; an instance GetConnector would not find is absent.
  virtual util::Result<std::map<int64_t, TavrinConnector>> GetConnectorsByIDs(const IDList& ids) = 0;
  virtual util::Result<ConnectorError> GetConnectorError(int64_t connector_id) = 0;
  virtual util::Result<std::vector<TavrinConnector>> GetConnectors(const ConnectorQuery& query) = 0;
  // Secret fields decrypted.
  virtual util::Result<TavrinConnector> GetDecryptedConnector(int64_t id) = 0;
  virtual util::Result<std::vector<FileSourceError>> GetFileSourceErrorsByConnectorID(int64_t connector_id) = 0;
  virtual util::Result<std::vector<FileSource>> GetFileSourcesByConnectorID(int64_t connector_id) = 0;
  // Config and Auth become their stored forms.
  virtual util::Status UpdateConnector(TavrinConnector& connector) = 0;
  virtual util::Status UpsertConnectorError(const ConnectorError& error) = 0;

  // ---- stored files and files deployed to sensors

  virtual util::Result<FileInfo> BuildFileInfo(int64_t file_id) = 0;
  virtual util::Result<FileMgrFile> CreateFile(const FileStoreName& store, const std::string& name,
                                               const std::string& description, const std::string& user,
                                               const std::string& tenant, const FileMgrContent& content) = 0;
  virtual util::Status DeleteFiles(const IDList& file_ids) = 0;
  virtual util::Status DeleteSensorFileInfo(const FileStoreName& store, const std::string& name,
                                            const std::string& uid) = 0;
  virtual util::Result<FileMgrContent> GetFileContent(int64_t file_id) = 0;
  // An open reader of the content; the caller closes it.
  virtual util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t file_id) = 0;
  virtual util::Result<FileMgrFile> GetFileInfo(int64_t file_id) = 0;
  // Each file of the list as GetFileInfo gives it, in one read for the
  // whole list; a file GetFileInfo would not find is absent.
  virtual util::Result<std::map<int64_t, FileMgrFile>> GetFilesInfo(const IDList& file_ids) = 0;
  virtual util::Result<std::vector<FileMgrFile>> GetFileInfoByName(const FileStoreName& store,
                                                                   const std::string& name) = 0;
  virtual util::Result<FileStoreName> GetFileStoreName(int64_t store_id) = 0;
  // The content hash of the record's file ("" when none).
  virtual std::string GetHash(const SensorFileInfo& info) = 0;
  virtual std::optional<FileMgrFile> GetPendingFile(int64_t sensor_id, const std::string& key) = 0;
  virtual util::Result<std::optional<SensorFileInfo>> GetSensorFileInfo(const FileStoreName& store,
                                                                        const std::string& name,
                                                                        const std::string& uid) = 0;
  virtual util::Result<std::optional<int64_t>> HashToFileID(const std::string& hash, const std::string& tenant) = 0;
  virtual util::Status PurgeFileStore(const FileStoreName& store) = 0;
  // The content id of the hash; 0 when none.
  virtual int64_t QueryFileHash(const std::string& hash) = 0;
  virtual util::Result<std::string> ReadFileContent(int64_t file_id) = 0;
  virtual bool SensorFileInfoHasHash(const SensorFileInfo& info, const std::string& hash) = 0;
  virtual util::Result<FileMgrFile> UpdateFile(int64_t file_id, const std::string& user,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& description) = 0;
  virtual util::Status UpdateSensorFileInfo(const FileStoreName& store, const SensorFileInfo& info) = 0;

  // ---- notifications

  virtual util::Status CreateNotification(const Notification& notification) = 0;
  virtual util::Status DismissNotifications(const std::vector<std::string>& uuids) = 0;
  virtual util::Result<Notification> GetNotification(const std::string& uuid) = 0;
  // Newest first; absent `dismissed` gives all.
  virtual util::Result<std::vector<Notification>> GetNotifications(std::optional<bool> dismissed) = 0;

  // ---- resource tenancy

  // Deletes everything the organisation owns. Before anything goes, and
  // under the same write hold, `in_use` (when set) is asked about each of
  // the organisation's sensors: the first it names stops the delete, nothing
  // changed, with an error wrapping ErrSensorInUse whose text is "sensor %s
  // is in use".
  virtual util::Status DeleteOrgResources(const std::string& tenant, const SensorInUse& in_use) = 0;
  virtual util::Status DisableMultiOrg() = 0;
  virtual util::Status EnableMultiOrg() = 0;
  virtual util::Result<std::string> GetResourceTenantID(const std::string& resource_type,
                                                        const std::string& resource_id) = 0;

  // ---- store-wide values and services

  // A copy of the store's paths; never fails.
  virtual LocalFileStoreConfig Config() const = 0;
  // The Zeek log names known to the store.
  virtual std::vector<std::string> GetLogNames() = 0;
  // A value kept as JSON under a name.
  virtual util::Status MarshalGlobal(const std::string& name, const vxjson::JSONValue& value) = 0;
  // A diagnostics bundle with up to `audit_logs` audit files of the
  // directory ("" for the default one).
  virtual util::Result<Diagnostics> NewDiagnostic(uint8_t audit_logs, const std::string& audit_dir) = 0;
  virtual util::Status SetGlobalValue(const std::string& name, const std::string& value) = 0;
  // Starts the file-store collector and the notification groomer; returns
  // at once.
  virtual void StartBackgroundTasks() = 0;
  virtual util::Status UnmarshalGlobal(const std::string& name, vxjson::JSONValue& value) = 0;
  virtual util::Status UpdateLogNames(const std::vector<std::string>& names) = 0;
};

// ---------------------------------------------------------------------------
// The narrow role interfaces. Their operations are the store's operations
// of the same names above.

// What the user store needs of the sensor database.
class UserDBRepo {
 public:
  virtual ~UserDBRepo() = default;
  virtual util::Result<int64_t> AddSensorGroup(const SensorGroup& group) = 0;
  virtual util::Status DeleteOrgResources(const std::string& tenant, const SensorInUse& in_use) = 0;
  virtual util::Status DeleteSensorGroup(int64_t id) = 0;
  virtual util::Status DisableMultiOrg() = 0;
  virtual util::Status EnableMultiOrg() = 0;
  // The store's crypter, built from its secrets key.
  virtual std::shared_ptr<const StringCrypter> GetCrypter() = 0;
  virtual util::Result<vxjson::JSONObject> GetGroupConfigByID(int64_t id) = 0;
  // None when no group has the id.
  virtual util::Result<std::optional<SensorGroup>> GetSensorGroupByID(int64_t id) = 0;
  virtual int64_t GetSensorGroupByUID(const std::string& uid) = 0;
  virtual util::Result<std::vector<SensorGroup>> GetSensorGroups(const SensorGroupQuery& query) = 0;
  virtual util::Result<UIDList> GetSensorUIDs(const TenantFilter& tenant) = 0;
  virtual util::Status UpdateSensorGroup(const SensorGroup& group) = 0;
};

// The pairing-token look-up (held by the software-sensor messenger).
class SoftSensorRepo {
 public:
  virtual ~SoftSensorRepo() = default;
  virtual util::Result<SensorCatalogItem> GetSensorByPairingToken(const std::string& token) = 0;
};

// The group operations (held by the metrics gatherer).
class SensorGroupRepo {
 public:
  virtual ~SensorGroupRepo() = default;
  virtual util::Result<int64_t> AddSensorGroup(const SensorGroup& group) = 0;
  virtual util::Status DeleteSensorGroup(int64_t id) = 0;
  virtual util::Result<vxjson::JSONObject> GetGroupConfigByID(int64_t id) = 0;
  // None when no group has the id.
  virtual util::Result<std::optional<SensorGroup>> GetSensorGroupByID(int64_t id) = 0;
  virtual int64_t GetSensorGroupByUID(const std::string& uid) = 0;
  virtual util::Result<std::vector<SensorGroup>> GetSensorGroups(const SensorGroupQuery& query) = 0;
  virtual util::Status UpdateSensorGroup(const SensorGroup& group) = 0;
};

// Stored notifications (held by the health monitor).
class NotificationRepo {
 public:
  virtual ~NotificationRepo() = default;
  virtual util::Status CreateNotification(const Notification& notification) = 0;
  virtual util::Status DismissNotifications(const std::vector<std::string>& uuids) = 0;
  virtual util::Result<Notification> GetNotification(const std::string& uuid) = 0;
  // Newest first; absent `dismissed` gives all.
  virtual util::Result<std::vector<Notification>> GetNotifications(std::optional<bool> dismissed) = 0;
};

// Stored secrets by key (held by the secrets handlers, user management and
// the LDAP provider); not part of DBRepo.
class TavrinSecretRepo {
 public:
  virtual ~TavrinSecretRepo() = default;
  virtual util::Result<SecretMetaData> CreateSecret(const SecretData& secret) = 0;
  virtual util::Status DeleteSecret(const std::string& key) = 0;
  // Never the values.
  virtual util::Result<std::vector<SecretMetaData>> ListSecretKeys(const TenantFilter& tenant) = 0;
  // The plain value.
  virtual util::Result<std::string> RetrieveSecretValue(const std::string& key) = 0;
  virtual util::Status UpdateSecret(const SecretData& secret) = 0;
};

// Offline-image records (held by the offline-image manager and its content
// endpoint).
class ImageMgrRepo {
 public:
  virtual ~ImageMgrRepo() = default;
  virtual util::Status CreateOfflineImage(const ImageMetadata& image) = 0;
  virtual util::Status DeleteOfflineImages(const std::vector<std::string>& names) = 0;
  virtual util::Status EnableOfflineImage(const std::string& name) = 0;
  virtual util::Result<ImageMetadata> GetEnabledImageMetadata() = 0;
  virtual util::Result<ImageMetadata> GetOfflineImageMetadataByName(const std::string& name) = 0;
  virtual util::Result<std::vector<ImageMetadata>> GetOfflineImagesMetadata() = 0;
};

// Connector instances (what invoking a file source's connector needs).
class ConnectorRepo {
 public:
  virtual ~ConnectorRepo() = default;
  virtual util::Status AddConnector(TavrinConnector& connector) = 0;
  virtual util::Status CheckConnectorInUse(int64_t id) = 0;
  virtual util::Result<int64_t> CountConnectors(const ConnectorQuery& query) = 0;
  virtual util::Status DeleteConnectors(const IDList& ids) = 0;
  virtual util::Result<TavrinConnector> GetConnector(int64_t id) = 0;
  virtual util::Result<std::vector<TavrinConnector>> GetConnectors(const ConnectorQuery& query) = 0;
  virtual util::Result<TavrinConnector> GetDecryptedConnector(int64_t id) = 0;
  virtual util::Result<std::vector<FileSource>> GetFileSourcesByConnectorID(int64_t connector_id) = 0;
  virtual util::Status UpdateConnector(TavrinConnector& connector) = 0;
};

// Software-update state and queue (held by the offline-image handlers).
class SensorUpdatesRepo {
 public:
  virtual ~SensorUpdatesRepo() = default;
  virtual util::Result<OfflineUpdateCounts> CountActiveOfflineUpdates() = 0;
  virtual util::Result<int64_t> CountFailedOfflineUpdates() = 0;
  virtual util::Status DeleteSensorUpdateStatusByUID(const std::string& uid) = 0;
  virtual util::Result<std::vector<SensorUpdating>> GetSensorUpdateQueuedItems(
      const std::vector<UpdateStatus>& states) = 0;
  virtual util::Result<SensorUpdating> GetSensorUpdateStatus(const std::string& uid) = 0;
  virtual util::Result<std::string> GetSensorUpdateSyncStatus() = 0;
  virtual util::Result<std::vector<SensorUpdating>> GetSensorsUpdateStatus(const TenantFilter& tenant) = 0;
  // GetSensorsUpdateStatus for callers that keep what they make of the
  // list: in the read transaction the list is read in, before reading it,
  // `current` is asked with the version of the list that transaction sees
  // (one version names one content of the list, whatever connection or
  // process reads it); when it answers true the list is not read (the
  // caller's copy made under that version is still the list). Not asked,
  // and the read not stamped, where the store cannot name the version.
  virtual util::Result<UpdateStatusRead> ReadSensorsUpdateStatus(
      const TenantFilter& tenant, const std::function<bool(int64_t)>& current) = 0;
  virtual util::Status InitSensorUpdateSync(const std::string& status) = 0;
  virtual util::Status MoveSensorsInQueueToIdle() = 0;
  virtual util::Status ResetUpdateFailedState() = 0;
  virtual util::Result<SensorUpdating> UpdateSensorUpdateQueuedItem(const std::string& uid,
                                                                    SensorUpdateQueuedAction action,
                                                                    const std::optional<std::string>& error) = 0;
  virtual util::Status UpdateSensorUpdateStatus(const std::string& uid, const SensorUpdating& state) = 0;
};

// Tenancy of stored resources (held by the GraphQL resolvers for their
// tenant checks). Resource types are those of the delete order (updates.h).
class ResourceTenantRepo {
 public:
  virtual ~ResourceTenantRepo() = default;
  virtual util::Status DeleteOrgResources(const std::string& tenant, const SensorInUse& in_use) = 0;
  virtual util::Status DisableMultiOrg() = 0;
  virtual util::Status EnableMultiOrg() = 0;
  virtual util::Result<std::string> GetResourceTenantID(const std::string& resource_type,
                                                        const std::string& resource_id) = 0;
};

// The sensor rows and settings that software updates read and write beside
// the update records (held by the configuration manager's update operations
// and the upgrade manager).
class SoftwareUpdateRepo {
 public:
  virtual ~SoftwareUpdateRepo() = default;
  virtual util::Status ClearImageUpdateTrigger() = 0;
  virtual util::Result<ImageMetadata> GetEnabledImageMetadata() = 0;
  virtual util::Result<SensorCatalogItem> GetSensorByUID(const std::string& uid) = 0;
  virtual util::Result<UpgradeManagerConfig> GetUpgradeManagerConfig() = 0;
  virtual util::Status SetImageUpdateTriggers(const std::string& user, const UIDList& uids,
                                              TriggerUpdateStatus status) = 0;
  virtual util::Status SetSensorToInQueue() = 0;
  virtual util::Status SetSensorToPaused() = 0;
  virtual util::Status UpdateSensorImageStatus(const std::string& uid, UpdateStatus status, bool trigger,
                                               const std::optional<std::string>& user) = 0;
  virtual util::Status UpdateSensorPrivileged(const SensorCatalogItem& sensor) = 0;
  virtual util::Status UpdateSensorUpdates(const SensorCatalogItem& sensor) = 0;
  virtual util::Status UpdateUpgradeManagerConfig(int64_t poll_interval, int64_t download_timeout,
                                                  int64_t max_concurrent, int64_t failure_threshold) = 0;
};

// What the configuration manager needs of the sensor database: the bundle
// rows behind the bundle store, the reads of the configuration delta, the
// writes of the apply steps and of the exceptions a sensor's own changes
// leave (held by the bundle store and the manager's steps).
class ConfigManagerRepo {
 public:
  virtual ~ConfigManagerRepo() = default;
  // ---- bundles
  virtual util::Status ClearBundleIsExplicitlyTavrinControlled(int64_t sensor_id) = 0;
  virtual util::Result<BundleCopy> CopyBundle(const CopyParams& params) = 0;
  // Sets the record's ID and times.
  virtual util::Status CreateBundle(Bundle& bundle) = 0;
  virtual util::Status DeleteBundle(int64_t id) = 0;
  virtual util::Result<std::vector<Bundle>> GetBundles(const TenantFilter& tenant) = 0;
  virtual std::optional<int64_t> GetPolicyBundleID(int64_t policy_id) = 0;
  // The bundle of the sensor's policies (the global one's, else the group
  // policy's).
  virtual std::optional<int64_t> GetSensorBundleID(const std::string& uid) = 0;
  virtual int64_t GetSensorDirectBundleID(int64_t sensor_id) = 0;
  virtual bool IsBundleExplicitlyTavrinControlled(const std::string& uid) = 0;
  virtual util::Status SetBundleIsExplicitlyTavrinControlled(int64_t sensor_id) = 0;
  virtual util::Status UnconfigureSensorDirectBundleByUID(const std::string& uid) = 0;
  virtual util::Status UpdateBundle(const Bundle& bundle) = 0;
  // ---- sensors, their configuration and packages
  // The packet-capture rule schema the sensor reported.
  virtual util::Status UpdateSensorZPCAPSchema(const std::string& uid, const vxjson::Schema& schema) = 0;
  virtual util::Result<vxjson::JSONObject> AddSensorConfigByUID(const std::string& uid, const std::string& user,
                                                                const vxjson::JSONObject& exceptions) = 0;
  virtual std::string GetConfigForPackage(const std::string& package) = 0;
  virtual util::Result<vxjson::BoolMap> GetLastKnownPkgs(int64_t sensor_id) = 0;
  virtual util::Result<SensorCatalogItem> GetSensorByID(int64_t id) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorConfigurationBySensorID(int64_t id) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorDesiredConfig(int64_t id) = 0;
  // GetSensorDesiredConfig into `desired` with what it was made from, of
  // the same read: the last-known configuration into `lastKnown` and the
  // stored desired values into `stored`. A pass that needs them again (the
  // sync, the end write) then reads the sensor's rows once. None is set on
  // failure.
  virtual util::Status GetSensorDesiredAndLastKnownConfig(int64_t id, vxjson::JSONObject& desired,
                                                          vxjson::JSONObject& lastKnown,
                                                          vxjson::JSONObject& stored) = 0;
  virtual util::Result<vxjson::BoolMap> GetSensorDesiredPkgs(int64_t sensor_id) = 0;
  virtual SensorPolicyIDs GetSensorPolicyIDs(const std::string& uid) = 0;
  virtual util::Status PatchPkgExceptions(int64_t sensor_id, const std::string& user,
                                          const vxjson::BoolMap& packages) = 0;
  virtual util::Status ReplaceSensorConfigurationByID(int64_t id, const std::string& user,
                                                      const vxjson::JSONObject& config,
                                                      const vxjson::BoolMap& packages) = 0;
  virtual util::Result<vxjson::JSONObject> SyncExceptionsByID(int64_t id, const std::string& user) = 0;
  // The desired configuration and switches become the given ones.
  // `read`, when given, is the desired configuration the caller computed
  // `config` from: what changed in the store since then stays, and only the
  // caller's own changes from `read` are laid over it.
  virtual util::Status SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                              const vxjson::BoolMap& packages,
                                              const vxjson::JSONObject* read = nullptr) = 0;
  // The same with `stored`, the stored desired values of a read that the
  // store held once `storedAt` of its writes had ended: compared instead
  // of the rows while nothing written since can have changed them.
  virtual util::Status SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                              const vxjson::BoolMap& packages, const vxjson::JSONObject* read,
                                              const vxjson::JSONObject* stored, uint64_t storedAt) = 0;
  // ---- policies and Suricata tenants
  virtual util::Result<vxjson::JSONObject> GetGroupConfigByID(int64_t id) = 0;
  virtual util::Result<vxjson::JSONObject> GetPolicyConfigurationByID(int64_t id) = 0;
  virtual ExporterMetadataPtr GetPolicyExporterMeta() = 0;
  virtual util::Result<std::vector<SuricataTenant>> GetSuricataTenantsByPolicyID(
      int64_t policy_id, const std::vector<Loader>& loaders) = 0;
  virtual util::Result<TenantBag> ToTenantBag(const std::vector<SuricataTenant>& tenants) = 0;
};

// What the configuration manager's file handlers and file push cycle need:
// the stored files a sensor is to hold, their content, and the record of
// which stored file a sensor holds under which name.
class SensorFilesRepo {
 public:
  virtual ~SensorFilesRepo() = default;
  // The store's configuration (its content directory).
  virtual LocalFileStoreConfig Config() const = 0;
  virtual util::Result<FileMgrFile> CreateFile(const FileStoreName& store, const std::string& name,
                                               const std::string& description, const std::string& user,
                                               const std::string& tenant, const FileMgrContent& content) = 0;
  virtual util::Status DeleteSensorFileInfo(const FileStoreName& store, const std::string& name,
                                            const std::string& uid) = 0;
  // An open reader of the content; the caller closes it.
  virtual util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t file_id) = 0;
  virtual util::Result<FileMgrFile> GetFileInfo(int64_t file_id) = 0;
  // The content hash of the record's file ("" when none).
  virtual std::string GetHash(const SensorFileInfo& info) = 0;
  // The stored file the sensor's desired configuration names under the key
  // when it differs from the last known one.
  virtual std::optional<FileMgrFile> GetPendingFile(int64_t sensor_id, const std::string& key) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorDesiredConfig(int64_t id) = 0;
  // The keys of the sensor's stored desired values, in key order: those a
  // pending file can be named under, without reading or decoding a value.
  virtual util::Result<std::vector<std::string>> GetSensorDesiredKeys(int64_t sensor_id) = 0;
  virtual util::Result<std::optional<SensorFileInfo>> GetSensorFileInfo(const FileStoreName& store,
                                                                        const std::string& name,
                                                                        const std::string& uid) = 0;
  virtual util::Result<std::string> GetSensorTenantIDByUID(const std::string& uid) = 0;
  // A stored file of that content visible to the tenant; none is the
  // failure sql::ErrNoRows.
  virtual util::Result<std::optional<int64_t>> HashToFileID(const std::string& hash, const std::string& tenant) = 0;
  virtual util::Status UpdateSensorFileInfo(const FileStoreName& store, const SensorFileInfo& info) = 0;
};

// What the poll's digest stores of a sensor: its parameter schema (as sent
// and as the server uses it), exporter types with their icons, package
// metadata and log names, the exceptions a new schema brings, the password
// keys to redact, and its desired state and stored values brought in line.
// The content hashes of a sensor's stored metadata files, empty for a kind
// it has none of.
struct SensorMetadataHashes {
  std::string RawConfig, Config, Packages, Exporter;
};

// The metadata files one digest stores for a sensor, each kind only when
// given (the caller keeps what the pointers name during the call): the
// schema as sent and as the server uses it, the package list with its
// decoded `PackageList`, and the exporter types with their decoded
// `ExporterTypes` (a zero-size content records that the sensor has none).
struct SensorMetadataFiles {
  const FileMgrContent* RawConfig = nullptr;
  const FileMgrContent* Config = nullptr;
  const FileMgrContent* Packages = nullptr;
  const metadata::PackagesMeta* PackageList = nullptr;
  const FileMgrContent* Exporter = nullptr;
  const metadata::ExporterMetadata* ExporterTypes = nullptr;
  bool empty() const { return !RawConfig && !Config && !Packages && !Exporter; }
};

class SensorMetadataRepo {
 public:
  virtual ~SensorMetadataRepo() = default;
  // One read for what a connect would store again: an unknown sensor fails.
  virtual util::Result<SensorMetadataHashes> GetSensorMetadataHashes(const std::string& uid) = 0;
  virtual LocalFileStoreConfig Config() const = 0;
  virtual util::Status CheckForNewExporterSecrets(const metadata::ExporterMetadata& meta) = 0;
  virtual util::Status CheckForNewPasswords(const metadata::ConfigMetadata& meta) = 0;
  virtual util::Result<FileMgrFile> CreateFile(const FileStoreName& store, const std::string& name,
                                               const std::string& description, const std::string& user,
                                               const std::string& tenant, const FileMgrContent& content) = 0;
  virtual util::Status DeleteFiles(const IDList& file_ids) = 0;
  virtual util::Result<std::vector<FileMgrFile>> GetFileInfoByName(const FileStoreName& store,
                                                                   const std::string& name) = 0;
  // Whether anything changed.
  virtual util::Result<bool> ReconcileSensorMetadata(const std::string& uid, const std::string& user) = 0;
  // The configuration exceptions added.
  virtual util::Result<vxjson::JSONObject> SyncExceptionsByID(int64_t id, const std::string& user) = 0;
  virtual util::Status UpdateLogNames(const std::vector<std::string>& names) = 0;
  virtual util::Status UpdateSensorDesiredState(const std::string& uid, const std::string& user) = 0;
  // Every file given, in one write: all of them are stored or, on a
  // failure, none.
  virtual util::Status UpdateSensorMetadataFiles(const std::string& uid, const SensorMetadataFiles& files) = 0;
};

// What the queued configuration events need: the sensors a change reaches
// and the recomputation of one sensor's desired state.
class QueueEventRepo {
 public:
  virtual ~QueueEventRepo() = default;
  // Every sensor that is in a group.
  virtual util::Result<UIDList> GetSensorUIDsForGlobalGroup() = 0;
  // For the global policy the sensors in a group, else those whose group
  // uses the policy.
  virtual util::Result<UIDList> GetSensorUIDsByPolicyID(int64_t policy_id) = 0;
  virtual util::Status UpdateSensorDesiredState(const std::string& uid, const std::string& user) = 0;
  // The same for each sensor, one status per UID in order; a store may
  // batch them.
  virtual std::vector<util::Status> UpdateSensorsDesiredState(const std::vector<std::string>& uids,
                                                              const std::string& user) {
    std::vector<util::Status> out;
    for (const auto& uid : uids) out.push_back(UpdateSensorDesiredState(uid, user));
    return out;
  }
  // The same, each sensor's status told as soon as it is known:
  // stored(i, status) for the i-th UID, in order, on the calling thread,
  // holding no lock of the store, while the later sensors may still wait
  // their turn (a store that batches them tells each batch once it has
  // committed). By default all are told at the end.
  using StoredFn = std::function<void(size_t index, const util::Status& status)>;
  virtual void UpdateSensorsDesiredStateEach(const std::vector<std::string>& uids, const std::string& user,
                                             const StoredFn& stored) {
    const std::vector<util::Status> all = UpdateSensorsDesiredState(uids, user);
    for (size_t i = 0; i < all.size(); ++i) stored(i, all[i]);
  }
};

// What the file-source processor needs.
class FileSourceProcessorDB {
 public:
  virtual ~FileSourceProcessorDB() = default;
  virtual util::Status DeleteFileSourceError(int64_t source_id) = 0;
  // Whether the file was replaced (false when the stored file already has
  // the output's content).
  virtual util::Result<bool> FileSourceReplaceFile(int64_t source_id,
                                                   const connectors::ui::models::AppConnectorOutput& output,
                                                   const std::string& user) = 0;
  virtual util::Result<FileSource> GetFileSource(int64_t id) = 0;
  // Ascending.
  virtual util::Result<IDList> GetFileSourceCollectionIDs(int64_t source_id) = 0;
  virtual util::Status UpsertFileSourceError(const FileSourceError& error) = 0;
};

// What the file-source scheduler needs.
class FileSourceDBService {
 public:
  virtual ~FileSourceDBService() = default;
  virtual util::Result<std::vector<FileSource>> GetFileSources(const FileSourceQuery& query) = 0;
  virtual util::Status UpsertFileSourceError(const FileSourceError& error) = 0;
};

// What the collection merge reads inside the caller's open transaction;
// neither takes a lock of its own, and neither may be called outside one.
class CollectionMerger {
 public:
  virtual ~CollectionMerger() = default;
  // Ordered by name, letter case ignored; an empty list when there are none.
  virtual util::Result<std::vector<FileCollectionData>> GetFileCollectionDataByCollectionIDWithTx(
      sql::DBAccess& tx, int64_t collection_id) = 0;
  virtual util::Result<std::vector<FileSource>> GetFileCollectionSourcesWithTX(sql::DBAccess& tx,
                                                                               int64_t collection_id) = 0;
};

// Opens stored file content by file id.
class FileFetcher {
 public:
  virtual ~FileFetcher() = default;
  // The caller closes the reader.
  virtual util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t file_id) = 0;
};

}  // namespace tavrin::domain
