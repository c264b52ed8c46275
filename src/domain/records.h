// The records through which the layers speak about sensors and the
// configuration objects operators attach to them: the sensor catalogue entry
// and its detail view, sensor groups and the global group, policies, Zeek
// package bundles, tags, exporter filters, the metadata of configuration
// exceptions, stored property values, and the paging and query records of
// the list operations.
//
// Their JSON forms are part of the REST API and are written exactly as the
// JSONFields() tables give them (dotted keys are single flat keys). Members
// not in a table are never read from or written to JSON. An absent optional
// is written as null unless its member is left out when empty; times are
// RFC 3339 text with nanoseconds (lib/vxjson/fieldcodecs.h). Audit members
// carry the time and user of the creation and of the last change
// (background work records the user "SYSTEM").
//
// The codecs are compiled once, in records_json.cpp (and its siblings for
// updates.h and files.h): the tables are templates over their record, so a
// file that only includes a header does not analyse them
// (VXJSON_OUT_OF_LINE_CODEC in lib/vxjson/record.h).
//
// The validation rules of the request records are their ValidationRules()
// tables (lib/validate): the REST layer's request validator checks them
// before anything is stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/enums.h"
#include "lib/datastructures/bundle.h"
#include "lib/metadata/apirecords.h"
#include "lib/util/timefmt.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/attributes.h"
#include "lib/vxjson/fieldcodecs.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"
#include "security/authz/permission.h"

namespace tavrin::domain {

using util::TimePoint;
using vxjson::BoolMap;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

// A Zeek package as a sensor, a policy or a bundle lists it.
using PackageRecord = datastructures::PkgInfo;

// ---- paging and order -----------------------------------------------------------

struct Pagination {
  int64_t Start = 0;  // offset of the first item
  int64_t Limit = 0;  // page size
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("start", &Pagination::Start), Field("limit", &Pagination::Limit));
  }
};

// ---- tags -----------------------------------------------------------------------

struct Tag {
  int64_t ID = 0;
  std::string Name;
  std::string ColorCode;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;
  std::optional<std::string> Description;
  std::optional<std::string> TenantID;

  template <class R = Tag>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &R::ID), Field("name", &R::Name), Field("color-code", &R::ColorCode),
                          Field("record.created-at", &R::CreatedAt), Field("record.updated-at", &R::UpdatedAt),
                          Field("record.created-by", &R::CreatedBy), Field("record.updated-by", &R::UpdatedBy),
                          Field("description", &R::Description), Field("tenantID", &R::TenantID));
  }
  template <class R = Tag>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &R::Name, Required, Min(1), NotBlank, Max(kMaxNameLength)),
                 Rule("color-code", &R::ColorCode, Required, HexColor),
                 Rule("description", &R::Description, IfPresent, Max(kMaxTextLength)));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Tag);

// An inclusive range of VLAN tags.
struct TagRange {
  int64_t Begin = 0;
  int64_t End = 0;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("rangeBegin", &TagRange::Begin), Field("rangeEnd", &TagRange::End));
  }
};

// ---- sensors --------------------------------------------------------------------

// Whether a sensor supports one feature, and the configuration key that
// switches it.
struct CapabilityFeature {
  bool Supported = false;
  std::string Reason;
  std::string Controller;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("supported", &CapabilityFeature::Supported),
                          Field("reason", &CapabilityFeature::Reason, OmitEmpty),
                          Field("controller", &CapabilityFeature::Controller, OmitEmpty));
  }
  bool operator==(const CapabilityFeature&) const = default;
};

// The features a sensor reports, by name; absent until it reported them.
using SensorCapabilities = std::optional<std::map<std::string, CapabilityFeature>>;

// Deep equality: the same names with equal features; an absent map equals
// only an absent map.
inline bool Equals(const SensorCapabilities& a, const SensorCapabilities& b) { return a == b; }

// Who set and acknowledged one configuration exception.
struct ExceptionsData {
  bool Acknowledged = false;
  std::optional<TimePoint> AcknowledgedAt;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string AcknowledgedBy, CreatedBy, UpdatedBy;

  template <class E = ExceptionsData>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("acknowledged", &E::Acknowledged), Field("acknowledged-at", &E::AcknowledgedAt),
                          Field("created-at", &E::CreatedAt), Field("updated-at", &E::UpdatedAt),
                          Field("acknowledged-by", &E::AcknowledgedBy), Field("created-by", &E::CreatedBy),
                          Field("updated-by", &E::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ExceptionsData);

// One service of a sensor's services report.
struct ServiceStatus {
  std::string Category;
  JSONArray Containers;
  std::string Group;
  std::string ID;
  JSONObject Labels;
  std::string Name;
  std::optional<std::string> NameSpace;
  std::string Message;
  std::string Status;

  template <class S = ServiceStatus>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("category", &S::Category, OmitEmpty), Field("containers", &S::Containers, OmitEmpty),
                          Field("group", &S::Group), Field("id", &S::ID), Field("labels", &S::Labels, OmitEmpty),
                          Field("name", &S::Name), Field("namespace", &S::NameSpace, OmitEmpty),
                          Field("message", &S::Message), Field("status", &S::Status));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ServiceStatus);

// The services of one instance of a multi-instance sensor.
struct InstanceServices {
  std::string UID;
  SensorHealth OverallHealth;
  std::vector<ServiceStatus> Services;
  std::vector<std::string> FailedServices;

  template <class I = InstanceServices>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("uid", &I::UID), Field("health.status", &I::OverallHealth),
                          Field("services.status", &I::Services), Field("services.failed", &I::FailedServices));
  }
};
VXJSON_OUT_OF_LINE_CODEC(InstanceServices);

// A sensor's service health; embedded in the catalogue item, so its keys
// are the item's own.
struct SensorServicesHealth {
  SensorHealth OverallHealth;  // set by the configuration manager
  bool ServicesQueryStatus = false;
  std::vector<ServiceStatus> Services;
  std::vector<std::string> FailedServices;
  std::vector<InstanceServices> Instances;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using H = SensorServicesHealth;
    return vxjson::Fields(Field("health.status", &H::OverallHealth),
                          Field("services.querystatus", &H::ServicesQueryStatus),
                          Field("services.status", &H::Services), Field("services.failed", &H::FailedServices),
                          Field("services.instances", &H::Instances, vxjson::OmitEmpty));
  }
};

// An input file as the REST API lists it.
struct APIFile {
  std::string ID;
  std::string Name;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &APIFile::ID), Field("name", &APIFile::Name));
  }
};

// "{ID:x Name:y}"; "<nil>" for an absent record.
std::string String(const APIFile* f);

// A file deployed to a sensor, by the configuration key that names it.
struct SensorFileInfo {
  int64_t ParentID = 0;  // the sensor
  int64_t StoreID = 0;
  std::string Name;
  std::optional<int64_t> FileID;
  std::optional<TimePoint> DeployedAt;
  std::optional<int32_t> LoadedVia;  // an UploadMethod
  vxjson::AttributeMap Attributes;
};

// One sensor as the catalogue knows it: the stored sensor and what the
// server learned from it.
struct SensorCatalogItem {
  int64_t ID = 0;
  std::string UID;  // the sensor's identity
  std::optional<std::string> TenantID;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;
  std::string Name;
  TimePoint LastPingAt{};
  std::optional<int64_t> GroupID;
  // The stored sensor-reported properties (name, information, capabilities,
  // feature flags) are refreshed from the next poll even when unchanged.
  bool LastKnownConfigSyncPending = false;
  bool HasAssetClassification = false;
  bool HasZPCAP = false;
  bool HasSuricata = false;
  bool HasYara = false;
  SensorCapabilities Capabilities;
  JSONObject Information;
  TetheredAPI TetheredAPIVersion;
  std::string TetheringToken;
  bool UpdatesViaTavrin = false;
  std::optional<bool> UpdatesAuto;
  UpdateStatus ImageUpdateStatus = UpdateStatus::Idle;
  std::string ImageUpdateVersion;
  // An update was triggered and starts in the next apply cycle.
  bool ImageUpdateTrigger = false;
  bool ScheduleUpdate = false;
  std::string GroupName;
  std::vector<Tag> Tags;
  std::optional<int64_t> PolicyID;
  std::optional<std::string> PolicyName;
  std::map<std::string, SensorFileInfo> FileInfo;
  std::optional<int64_t> ASGCount;
  bool Connected = false;
  bool HasExceptions = false;
  JSONObject Exceptions;
  std::map<std::string, domain::ExceptionsData> ExceptionsData;
  JSONObject FilterExceptions;
  std::vector<std::string> FailedMetrics, WarningMetrics, UnknownMetrics;
  bool MetricsQueryStatus = false;
  SensorServicesHealth ServicesHealth;
  std::string ConfigurationDiagnostics;
  std::string ConfigurationErrorMessage;
  ConfigurationApplyStatus ConfigurationStatus{ApplyStatusUnknown};
  std::vector<std::string> ConfigurationValidationFailedFields;
  std::vector<metadata::BroInput> BroInputs;
  bool BroInputsQueryStatus = false;
  BoolMap PkgExceptions;
  std::map<std::string, domain::ExceptionsData> PackageExceptionsData;
  std::optional<int64_t> BundleID;
  BoolMap PolicyPkgs;
  std::map<std::string, PackageRecord> CurrentPackages;
  std::vector<APIFile> APIBroInputFiles;

  // The special members are compiled once, in records.cpp: inline, its sixty members
  // made each copy and destruction some 20 KB of code again in every file.
  SensorCatalogItem();
  SensorCatalogItem(const SensorCatalogItem&);
  SensorCatalogItem(SensorCatalogItem&&) noexcept;
  SensorCatalogItem& operator=(const SensorCatalogItem&);
  SensorCatalogItem& operator=(SensorCatalogItem&&) noexcept;
  ~SensorCatalogItem();

  template <class S = SensorCatalogItem>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(
        Field("uid", &S::UID), Field("tenant_id", &S::TenantID, OmitEmpty), Field("record.created-at", &S::CreatedAt),
        Field("record.updated-at", &S::UpdatedAt), Field("record.created-by", &S::CreatedBy),
        Field("record.updated-by", &S::UpdatedBy), Field("name", &S::Name), Field("ping.last", &S::LastPingAt),
        Field("group.id", &S::GroupID), Field("has-asset-classification", &S::HasAssetClassification),
        Field("has-zorpapcap", &S::HasZPCAP), Field("has-suricata", &S::HasSuricata), Field("has-yara", &S::HasYara),
        Field("capabilities", &S::Capabilities, OmitEmpty), Field("extendedinformation.status", &S::Information),
        Field("tethered_api_version", &S::TetheredAPIVersion), Field("tethering_token", &S::TetheringToken),
        Field("updates.via.tavrin", &S::UpdatesViaTavrin), Field("updates.auto", &S::UpdatesAuto),
        Field("image.update.status", &S::ImageUpdateStatus), Field("image.update.version", &S::ImageUpdateVersion),
        Field("image.update.trigger", &S::ImageUpdateTrigger), Field("schedule.update", &S::ScheduleUpdate),
        Field("group.name", &S::GroupName), Field("tags", &S::Tags), Field("policy.id", &S::PolicyID),
        Field("policy.name", &S::PolicyName), Field("tavrin.connected.instances", &S::ASGCount, OmitEmpty),
        Field("tavrin.connected", &S::Connected), Field("exceptions.exist", &S::HasExceptions),
        Field("exceptions.current", &S::Exceptions), Field("exceptions.data", &S::ExceptionsData),
        Field("filter-exceptions.current", &S::FilterExceptions), Field("metrics.failed", &S::FailedMetrics),
        Field("metrics.warning", &S::WarningMetrics), Field("metrics.unknown", &S::UnknownMetrics),
        Field("metrics.query.status", &S::MetricsQueryStatus), Field("", &S::ServicesHealth, vxjson::Inline),
        Field("configuration.apply.diagnostics", &S::ConfigurationDiagnostics),
        Field("configuration.apply.error-message", &S::ConfigurationErrorMessage),
        Field("configuration.apply.status", &S::ConfigurationStatus),
        Field("configuration.apply.failed-fields", &S::ConfigurationValidationFailedFields),
        Field("bro.inputs", &S::BroInputs), Field("bro.inputs.query.status", &S::BroInputsQueryStatus),
        Field("packages.enabled.exceptions", &S::PkgExceptions, OmitEmpty),
        Field("packages.exceptions.data", &S::PackageExceptionsData), Field("bundle.id", &S::BundleID, OmitEmpty),
        Field("packages.enabled.policy", &S::PolicyPkgs, OmitEmpty),
        Field("packages.current", &S::CurrentPackages, OmitEmpty), Field("bro.input.files", &S::APIBroInputFiles));
  }
  template <class S = SensorCatalogItem>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("uid", &S::UID, Required));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorCatalogItem);

// The identity used inside the server.
struct SensorIdent {
  int64_t ID = 0;
  std::string UID;
  std::string TenantID;
};

// One instance of a multi-instance sensor in the detail view.
struct SensorInstanceDetail {
  std::string UID;
  std::string ConfigurationDiagnostics;
  std::string ConfigurationErrorMessage;
  ConfigurationApplyStatus ConfigurationStatus;
  std::vector<std::string> ConfigurationValidationFailedFields;
  JSONObject ExtendedInfo;

  template <class I = SensorInstanceDetail>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("uid", &I::UID), Field("configuration.apply.diagnostics", &I::ConfigurationDiagnostics),
                          Field("configuration.apply.error-message", &I::ConfigurationErrorMessage),
                          Field("configuration.apply.status", &I::ConfigurationStatus),
                          Field("configuration.apply.failed-fields", &I::ConfigurationValidationFailedFields),
                          Field("extendedinformation.status", &I::ExtendedInfo));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorInstanceDetail);

// The detail view of one sensor: "live" is what the sensor reported,
// "current" what the server intends, "delta" what is still to be applied;
// the filtered forms are after configuration filtering.
struct SensorDetail {
  SensorCatalogItem Information;
  bool LiveConfigurationQueryStatus = false;
  JSONObject LiveConfiguration;
  bool LivePackagesQueryStatus = false;
  BoolMap LivePackages;
  JSONObject CurrentConfiguration;
  JSONObject CurrentFilterConfiguration;
  JSONObject PendingChanges;
  JSONObject FilteredPendingChanges;
  bool CurrentMetricsQueryStatus = false;
  std::map<std::string, double> CurrentMetrics;
  bool ExtendedInfoQueryStatus = false;
  std::vector<SensorInstanceDetail> Instances;

  template <class D = SensorDetail>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(
        Field("information", &D::Information), Field("configuration.querystatus", &D::LiveConfigurationQueryStatus),
        Field("configuration.live", &D::LiveConfiguration),
        Field("packages.enabled.querystatus", &D::LivePackagesQueryStatus),
        Field("packages.enabled.live", &D::LivePackages), Field("configuration.current", &D::CurrentConfiguration),
        Field("filter-configuration.current", &D::CurrentFilterConfiguration),
        Field("configuration.delta", &D::PendingChanges),
        Field("configuration.filtered-delta", &D::FilteredPendingChanges),
        Field("metrics.querystatus", &D::CurrentMetricsQueryStatus), Field("metrics.status", &D::CurrentMetrics),
        Field("extendedinformation.querystatus", &D::ExtendedInfoQueryStatus),
        Field("instances", &D::Instances, vxjson::OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorDetail);

struct SensorListHeader {
  int64_t Healthy = 0, Warning = 0, Failure = 0, Offline = 0, PendingChanges = 0, Total = 0;
  template <class H = SensorListHeader>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("healthy.count", &H::Healthy), Field("warning.count", &H::Warning),
                          Field("failure.count", &H::Failure), Field("offline.count", &H::Offline),
                          Field("pendingchanges.count", &H::PendingChanges), Field("total.count", &H::Total));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorListHeader);

// A page of the catalogue.
struct SensorList {
  SensorListHeader Information;
  std::vector<SensorCatalogItem> List;
  template <class R = SensorList>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("information", &R::Information), Field("list", &R::List));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorList);

// How the server holds a sensor's bundle assignment.
struct SensorBundleInfo {
  std::optional<int64_t> BundleID;
  // The server, not the sensor, controls the assignment.
  bool TavrinManagesBundleID = false;
  std::string BundleFileName;
};

// A sensor's entry in the desired-state queue.
struct SensorApplyingDesiredStateStatus {
  std::string SensorUID;
  bool ApplyingCalculateDesiredState = false;
  bool CalculatingDesiredState = false;
  TimePoint CreatedAt{};
  std::string CreatedBy;
  TimePoint UpdatedAt{};
  std::string UpdatedBy;

  template <class S = SensorApplyingDesiredStateStatus>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("uid", &S::SensorUID), Field("applying", &S::ApplyingCalculateDesiredState),
                          Field("calculating", &S::CalculatingDesiredState), Field("createdAt", &S::CreatedAt),
                          Field("createdBy", &S::CreatedBy), Field("updatedAt", &S::UpdatedAt),
                          Field("updatedBy", &S::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorApplyingDesiredStateStatus);

struct SensorCatalogOrder {
  std::optional<SortDirection> Name;
  std::optional<SortDirection> UID;
  template <class R = SensorCatalogOrder>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("name", &R::Name, OmitEmpty), Field("uid", &R::UID, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorCatalogOrder);

struct SensorCatalogQuery {
  std::optional<std::string> TenantID;
  std::optional<std::string> Search;  // matched against sensor name and UID
  std::optional<SensorCatalogOrder> Order;
  std::optional<domain::Pagination> Pagination;
  template <class Q = SensorCatalogQuery>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("tenantID", &Q::TenantID), Field("search", &Q::Search, OmitEmpty),
                          Field("order", &Q::Order, OmitEmpty), Field("pagination", &Q::Pagination, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorCatalogQuery);

// ---- groups ---------------------------------------------------------------------

struct SensorGroup {
  int64_t ID = 0;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;
  std::optional<std::string> TenantID;
  std::vector<Tag> Tags;
  std::vector<SensorCatalogItem> Sensors;  // members
  std::optional<std::string> Name;
  std::optional<int64_t> PolicyID;
  std::optional<std::string> PolicyName;
  std::optional<std::string> Description;

  // A group is named (an absent name fails the rule).
  template <class G = SensorGroup>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &G::Name, Min(1), NotBlank, Max(kMaxNameLength)),
                 Rule("description", &G::Description, IfPresent, Max(kMaxTextLength)));
  }

  template <class G = SensorGroup>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &G::ID), Field("record.created-at", &G::CreatedAt),
                          Field("record.updated-at", &G::UpdatedAt), Field("record.created-by", &G::CreatedBy),
                          Field("record.updated-by", &G::UpdatedBy), Field("tenantID", &G::TenantID),
                          Field("tags", &G::Tags), Field("sensors", &G::Sensors), Field("name", &G::Name),
                          Field("policy.id", &G::PolicyID), Field("policy.name", &G::PolicyName),
                          Field("description", &G::Description));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorGroup);

// The global group: the group of all groups, id 0, whose policy is the
// global policy.
struct GroupOfGroups {
  int64_t ID = 0;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;
  std::optional<std::string> Name;  // min=1
  std::optional<int64_t> PolicyID;
  std::optional<std::string> Description;

  template <class G = GroupOfGroups>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &G::Name, Min(1), NotBlank, Max(kMaxNameLength)),
                 Rule("description", &G::Description, IfPresent, Max(kMaxTextLength)));
  }

  template <class G = GroupOfGroups>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &G::ID), Field("record.created-at", &G::CreatedAt),
                          Field("record.updated-at", &G::UpdatedAt), Field("record.created-by", &G::CreatedBy),
                          Field("record.updated-by", &G::UpdatedBy), Field("name", &G::Name),
                          Field("policy.id", &G::PolicyID), Field("description", &G::Description));
  }
};
VXJSON_OUT_OF_LINE_CODEC(GroupOfGroups);

struct SensorGroupQuery {
  std::optional<std::string> TenantID;
  // The page of member sensors to include.
  std::optional<Pagination> SensorPagination;
  template <class R = SensorGroupQuery>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("tenantID", &R::TenantID),
                          Field("pagination", &R::SensorPagination, vxjson::OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorGroupQuery);

// ---- bundles and policies -------------------------------------------------------

// A Zeek package bundle.
struct Bundle {
  int64_t ID = 0;    // required
  std::string Name;  // min=1
  std::string Description;
  std::optional<std::string> TenantID;
  std::string Filename;  // the stored bundle file
  // A policy or sensor refers to it.
  std::optional<bool> HasReference;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;
  // The bundle's packages by name (the bundle name itself is not written).
  std::optional<datastructures::BundleInfo> Metadata;
  security::authz::DisplayPermissions Permissions;

  template <class B = Bundle>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("id", &B::ID, Required), Rule("name", &B::Name, Min(1), NotBlank, Max(kMaxNameLength)),
                 Rule("description", &B::Description, Max(kMaxTextLength)));
  }

  template <class B = Bundle>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &B::ID), Field("name", &B::Name), Field("description", &B::Description),
                          Field("tenantID", &B::TenantID), Field("has-reference", &B::HasReference, vxjson::OmitEmpty),
                          Field("record.created-at", &B::CreatedAt), Field("record.updated-at", &B::UpdatedAt),
                          Field("record.created-by", &B::CreatedBy), Field("record.updated-by", &B::UpdatedBy),
                          Field("info", &B::Metadata), Field("", &B::Permissions, vxjson::Inline));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Bundle);

struct Policy {
  int64_t ID = 0;
  std::string Name;
  std::optional<int64_t> Bundle;
  std::optional<std::string> TenantID;
  // Per-VLAN Suricata tenants are on.
  bool EnableSuricataVLAN = false;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;
  JSONObject Configuration;
  // The exporter-filter assignment per exporter key.
  JSONObject FilterConfig;
  std::optional<int64_t> SuricataPolicyID;
  std::optional<int64_t> YaraRulesetID;
  std::optional<int64_t> InputCollectionID;     // a collection of type INPUT
  std::optional<int64_t> CABundleCollectionID;  // CA_BUNDLES
  std::optional<int64_t> IntelCollectionID;     // INTEL
  std::optional<int64_t> ResourceCollectionID;  // RESOURCE
  std::optional<int64_t> UpgradeScheduleID;
  std::optional<std::string> Description;
  std::vector<SensorGroup> Groups;  // the groups using the policy
  bool IsGlobal = false;
  BoolMap Packages;  // package switches
  // Package changes requested by an update.
  JSONObject UpdatePackages;
  std::vector<domain::Bundle> AvailableBundles;
  std::map<std::string, PackageRecord> CurrentPackages;
  security::authz::DisplayPermissions Permissions;

  template <class P = Policy>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("id", &P::ID, Required), Rule("name", &P::Name, Min(1), NotBlank, Max(kMaxNameLength)),
                 Rule("description", &P::Description, IfPresent, Max(kMaxTextLength)));
  }

  template <class P = Policy>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(
        Field("id", &P::ID), Field("name", &P::Name), Field("bundle.id", &P::Bundle), Field("tenantID", &P::TenantID),
        Field("enableSuricataVLAN", &P::EnableSuricataVLAN), Field("record.created-at", &P::CreatedAt),
        Field("record.updated-at", &P::UpdatedAt), Field("record.created-by", &P::CreatedBy),
        Field("record.updated-by", &P::UpdatedBy), Field("configuration", &P::Configuration),
        Field("filter-configuration", &P::FilterConfig), Field("suricataPolicyID", &P::SuricataPolicyID),
        Field("yaraRulesetID", &P::YaraRulesetID), Field("inputCollectionID", &P::InputCollectionID),
        Field("caBundleCollectionID", &P::CABundleCollectionID), Field("intelCollectionID", &P::IntelCollectionID),
        Field("resourceCollectionID", &P::ResourceCollectionID), Field("upgradeScheduleID", &P::UpgradeScheduleID),
        Field("description", &P::Description), Field("groups", &P::Groups), Field("isGlobal", &P::IsGlobal),
        Field("packages.enabled", &P::Packages), Field("bundles.available", &P::AvailableBundles, OmitEmpty),
        Field("packages.current", &P::CurrentPackages, OmitEmpty), Field("", &P::Permissions, vxjson::Inline));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Policy);

// ---- exporter filters, history, icons, copies ------------------------------------

// A named filter applied to a log exporter.
struct ExporterFilter {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Description;
  JSONObject Value;  // the filter settings
  std::optional<std::string> TenantID;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;

  // An empty name is the store's to refuse on a creation and keeps the
  // stored one on a change: checked with Options::partial.
  template <class F = ExporterFilter>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &F::Name, NotBlank, Max(kMaxNameLength)),
                 Rule("description", &F::Description, IfPresent, Max(kMaxTextLength)));
  }

  template <class F = ExporterFilter>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &F::ID), Field("name", &F::Name), Field("description", &F::Description),
                          Field("value", &F::Value), Field("tenantID", &F::TenantID),
                          Field("record.created-at", &F::CreatedAt), Field("record.updated-at", &F::UpdatedAt),
                          Field("record.created-by", &F::CreatedBy), Field("record.updated-by", &F::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ExporterFilter);

// One stored past value of a configuration property, kept for the checks
// against reusing passwords. Every member is required.
struct PropHistory {
  int64_t ID = 0;
  int64_t ParentID = 0;  // the sensor or policy
  std::string Key;
  std::string Value;  // in its stored form
  int ValueType = 0;  // the JSON type code (vxjson::JSONType)
  ValueEncoding Encoding = ValueEncodingPlain;
  TimePoint CreatedAt{};
  std::string CreatedBy;

  template <class H = PropHistory>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &H::ID), Field("parent_id", &H::ParentID), Field("key", &H::Key),
                          Field("value", &H::Value), Field("value_type", &H::ValueType),
                          Field("value_encoding", &H::Encoding), Field("record.created-at", &H::CreatedAt),
                          Field("record.created-by", &H::CreatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(PropHistory);

// The description of an exporter icon file.
struct IconMetadata {
  std::string ContentType;
  std::string Version;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("content-type", &IconMetadata::ContentType), Field("version", &IconMetadata::Version));
  }
};

// A request to copy a named object.
struct CopyRequest {
  std::string NewName;
  std::optional<std::string> TenantID;
  // The copy's name, as a new record's.
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("newName", &CopyRequest::NewName, Min(1), NotBlank, Max(kMaxNameLength)));
  }
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("newName", &CopyRequest::NewName), Field("tenantID", &CopyRequest::TenantID));
  }
};

// A copy of the object with the 64-bit key, as the store is asked for it.
struct CopyParams {
  int64_t PrimaryKey = 0;
  std::string NewName;
  std::string TenantID;
  std::string User;  // who copies
};

}  // namespace tavrin::domain
