/*
 * Holds the sensor API's route table, decides which rows a server offers and registers them with
 * their middleware. New checks the services it is given, prepares the URL rewriters, ties settings
 * changes to the configuration manager and binds handler names to methods. AddHandlers then walks
 * the table and adds a row only if its condition holds and a handler is bound under its name. The
 * settings hooks can outlive the API object, so they reach the manager through a shared slot. New
 * comes before AddHandlers, and DetachConfigManager before the manager is destroyed.
 */
#include "sensorapi/app/app.h"

#include <mutex>
#include <shared_mutex>

#include "config/blocks.h"
#include "ctx/ctx.h"
#include "lib/httpforwarder/forwarder.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "domain/zpcap.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "metrics/gatherer.h"
#include "metrics/store.h"
#include "security/audit/builder.h"
#include "security/audit/download.h"
#include "security/audit/middleware.h"
#include "security/commoncriteria/commoncriteria.h"
#include "security/permission/permission.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/processors.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/app/updaterloop.h"
#include "sensorapi/app/zpcap.h"
#include "serversettings/serversettings.h"
#include "web/router.h"

namespace tavrin::sensorapi::app {

namespace {

using audit_type = security::audit::ActionType;
namespace audit = security::audit;

}  // namespace

// The table is a function-local static, so it is built on the first call and can be filled from
// another file's static initialiser whatever order those run in. The language guards only that
// first construction against concurrent callers; additions made through the returned reference are
// not locked here.
vxjson::BodyDocs& Bodies() {
  static vxjson::BodyDocs rows;
  return rows;
}

// Read-only view of the same table that Bodies hands out for changes, so rows added through Bodies
// show up here.
const std::vector<vxjson::BodyDoc>& BodyTable() { return Bodies().Rows(); }

// AddHandlers walks these rows from top to bottom and registers them in that order. The handler
// column is plain text that has to match a name bound in the handler map. A name with no handler
// raises no error: its row is simply left out of the router.
const std::vector<RouteRow>& RouteTable() {
  using audit::ActionType;
  // Columns: row number, method, path, handler name, permission actions, audit action type, lock
  // position, condition, and an optional last flag for replies served from memory. Row 51, for
  // instance, sets TagDelete as its audit type, takes the change lock ahead of the check on its
  // two edit actions, and is offered on any server. One handler may serve several rows, as
  // addSensorExceptions does for 13 and 16. The numbers end up in registered_, so keep them
  // unique.
  static const std::vector<RouteRow> rows = {
    {1, "GET", "/info", "getTavrinInfo", {}, std::nullopt, Lock::None, When::Always, true},
    {2, "GET", "/diagnostic", "gatherDiagnostics", {"get_diagnostics"}, std::nullopt, Lock::None, When::Always},
    {3, "GET", "/timezones", "getTimezones", {}, std::nullopt, Lock::None, When::Always, true},
    {4, "GET", "/metrics/aggregate/queries", "getAggregateQueries", {"get_metrics"}, std::nullopt, Lock::None, When::MetricsStore},
    {5, "GET", "/metrics/aggregate/:name", "getAggregateMetrics", {"get_metrics"}, std::nullopt, Lock::None, When::MetricsStore},
    {6, "GET", "/metrics", "getMetrics", {"get_metrics"}, std::nullopt, Lock::None, When::Metrics},
    {7, "OPTIONS", "/sensor/instance/*", "httpForward", {"list_sensors", "list_files"}, std::nullopt, Lock::None, When::Always},
    {8, "OPTIONS", "/sensor/instance/:uid/api/configuration/exceptions", "httpForward", {"list_sensors", "list_files"}, std::nullopt, Lock::None, When::Always},
    {9, "OPTIONS", "/sensor/instance/:uid/api/configuration", "httpForward", {"list_sensors", "list_files"}, std::nullopt, Lock::None, When::Always},
    {10, "OPTIONS", "/sensor/instance/:uid/api/configuration/metadata", "httpForward", {"list_sensors", "list_files"}, std::nullopt, Lock::None, When::Always},
    {11, "GET", "/sensor/instance/:uid/api/configuration/sync-status", "checkSensorSyncStatusForAPI", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {12, "GET", "/sensor/instance/:uid/api/configuration/exceptions", "getSensorExceptions", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {13, "PUT", "/sensor/instance/:uid/api/configuration/exceptions", "addSensorExceptions", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::AfterGuard, When::Always},
    {14, "GET", "/sensor/instance/:uid/api/configuration/metadata", "httpForward", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {15, "GET", "/sensor/instance/:uid/api/configuration", "httpForward", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {16, "PUT", "/sensor/instance/:uid/api/configuration", "addSensorExceptions", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::AfterGuard, When::Always},
    {17, "POST", "/sensor/instance/:uid/api/desired-configuration", "forceUpdateSensorDesiredState", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None, When::Always},
    {18, "GET", "/sensor/instance/*", "httpForward", {"list_sensors", "list_files"}, std::nullopt, Lock::None, When::Always},
    {19, "PUT", "/sensor/instance/*", "httpForward", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},  // proxy changes take the change lock too
    {20, "POST", "/sensor/instance/*", "httpForward", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},  // proxy changes take the change lock too
    {21, "PATCH", "/sensor/instance/*", "httpForward", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},  // proxy changes take the change lock too
    {22, "DELETE", "/sensor/instance/*", "httpForward", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},  // proxy changes take the change lock too
    {23, "OPTIONS", "/class/*", "httpHandleInternalOptions", {}, std::nullopt, Lock::None, When::Always},
    {24, "GET", "/", "httpHandleInternalAPIList", {}, std::nullopt, Lock::None, When::Always},
    {25, "GET", "/sensor/metadata", "getSensorMetadata", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {26, "GET", "/sensor/desired-config-states", "getSensorDesiredConfigQueue", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {27, "GET", "/class/sensor/list", "listSensorsForAPI", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {28, "GET", "/exporter/filter/list", "getExporterFilters", {"list_exporter_filters"}, std::nullopt, Lock::None, When::Always},
    {29, "POST", "/exporter/filter", "addExporterFilter", {"edit_exporter_filters_shared", "edit_exporter_filters"}, ActionType::ExporterFilterCreate, Lock::None, When::Always},
    {30, "DELETE", "/exporter/filter/:id", "deleteExporterFilter", {"edit_exporter_filters_shared", "edit_exporter_filters"}, ActionType::ExporterFilterDelete, Lock::None, When::Always},
    {31, "DELETE", "/exporter/filter/list", "deleteExporterFilters", {"edit_exporter_filters_shared", "edit_exporter_filters"}, ActionType::ExporterFilterDelete, Lock::None, When::Always},
    {32, "PUT", "/exporter/filter/:id", "updateExporterFilter", {"edit_exporter_filters_shared", "edit_exporter_filters"}, ActionType::ExporterFilterUpdate, Lock::None, When::Always},
    {33, "GET", "/exporter/logs", "getExporterLogs", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {34, "GET", "/exporter/types/:type/icon", "getExporterIcon", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {35, "GET", "/secret", "getSecretKeys", {"list_secrets"}, std::nullopt, Lock::None, When::Always},
    {36, "GET", "/secret/predefined-keys", "getSecretPredefinedKeys", {}, std::nullopt, Lock::None, When::Always},
    {37, "POST", "/secret", "createSecret", {"edit_secrets_shared", "edit_secrets"}, ActionType::GlobalSettingsUpdate, Lock::None, When::Always},  // audited as a settings change
    {38, "PUT", "/secret/:key", "updateSecret", {"edit_secrets_shared", "edit_secrets"}, ActionType::GlobalSettingsUpdate, Lock::None, When::Always},  // audited as a settings change
    {39, "DELETE", "/secret/:key", "deleteSecret", {"edit_secrets_shared", "edit_secrets"}, ActionType::GlobalSettingsUpdate, Lock::None, When::Always},  // audited as a settings change
    {40, "GET", "/sensor/catalog", "getSensorCatalog", {"list_sensors", "list_sensors_none"}, std::nullopt, Lock::None, When::Always},
    {41, "GET", "/sensor/catalog/:uid", "getSensorCatalogInstance", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {42, "GET", "/sensor/catalog/:uid/services", "getSensorCatalogInstanceServices", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {43, "DELETE", "/sensor/catalog/:uid", "deleteSensorCatalogInstance", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {44, "DELETE", "/sensor/catalog/:uid/relationship", "deleteSensorCatalogInstanceRelationship", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {45, "PUT", "/sensor/catalog/:uid", "updateSensorCatalogInstance", {"transfer_sensor", "edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {46, "PUT", "/sensor/catalog", "updateSensorCatalogInstances", {"transfer_sensor", "edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {47, "PUT", "/sensor/catalog/:uid/pwcheck", "sensorPwCheck", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {48, "POST", "/sensor/catalog/:uid/validation", "postSensorValidation", {"edit_sensors_shared", "edit_sensors"}, ActionType::SensorCatalogValidate, Lock::None, When::Always},
    {49, "GET", "/sensor/tag/list", "getTags", {"list_tags"}, std::nullopt, Lock::None, When::Always},
    {50, "POST", "/sensor/tag", "addTag", {"edit_tags_shared", "edit_tags"}, ActionType::TagCreate, Lock::None, When::Always},
    {51, "DELETE", "/sensor/tag/:id", "deleteTag", {"edit_tags_shared", "edit_tags"}, ActionType::TagDelete, Lock::BeforeGuard, When::Always},
    {52, "PUT", "/sensor/tag/:id", "updateTag", {"edit_tags_shared", "edit_tags"}, ActionType::TagUpdate, Lock::BeforeGuard, When::Always},
    {53, "DELETE", "/sensor/tag/list", "deleteTags", {"edit_tags_shared", "edit_tags"}, ActionType::TagDelete, Lock::BeforeGuard, When::Always},
    {54, "POST", "/sensor/catalog/:uid/apply-changes", "applyChanges", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {55, "GET", "/sensor/catalog/:uid/apply-changes-status", "applyChangeStatus", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {56, "GET", "/sensor/bundle/:id", "getBundle", {"list_bundles"}, std::nullopt, Lock::None, When::Always},
    {57, "GET", "/sensor/bundle/:id/file", "getBundleFile", {"list_bundles"}, std::nullopt, Lock::None, When::Always},
    {58, "GET", "/sensor/bundle", "listBundles", {"list_bundles"}, std::nullopt, Lock::None, When::Always},
    {59, "DELETE", "/sensor/bundle/:id", "deleteBundle", {"edit_bundles_shared", "edit_bundles"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {60, "POST", "/sensor/bundle/:id/copy", "copyBundle", {"edit_bundles_shared", "edit_bundles"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {61, "PUT", "/sensor/bundle/:id", "updateBundle", {"edit_bundles_shared", "edit_bundles"}, ActionType::BundleUpdate, Lock::BeforeGuard, When::Always},
    {62, "PUT", "/sensor/bundle", "saveBundle", {"edit_bundles_shared", "edit_bundles"}, std::nullopt, Lock::BeforeGuard, When::Always},
    {63, "GET", "/sensor/group/list", "getSensorGroups", {"list_sensor_groups"}, std::nullopt, Lock::None, When::Always},
    {64, "GET", "/sensor/group/:id", "getSensorGroup", {"list_sensor_groups"}, std::nullopt, Lock::None, When::Always},
    {65, "GET", "/sensor/:uid/zpcap", "downloadZPCAPHandler", {"list_sensors", "list_files"}, std::nullopt, Lock::None, When::Always},
    {66, "POST", "/zorpapcap/validate-storage", "postZorpapcapValidateStorage", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None, When::Always},
    {67, "GET", "/sensor/policy/list", "getPolicies", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {68, "GET", "/sensor/policy/metadata", "getPolicyMetadata", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {69, "GET", "/sensor/policy/defaults", "getPolicyDefaults", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {70, "GET", "/sensor/policy/:id", "getPolicy", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {71, "GET", "/suricata/policies", "getSuricataPolicies", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {72, "GET", "/suricata/:id", "getSuricataPolicy", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {73, "GET", "/suricata/tenants/:id", "getSuricataTenant", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {74, "GET", "/suricata/defaults", "getSuricataPolicyDefaults", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {75, "GET", "/suricata/metadata", "getSuricataPolicyMetadata", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {76, "GET", "/suricata/tenants/bySensorPolicy/:id", "getSuricataTenantsBySensorPolicyID", {"list_policies"}, std::nullopt, Lock::None, When::Always},
    {77, "GET", "/suricata/:id/status", "getSuricataStatus", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {78, "GET", "/suricata/:id/rules/types", "getSuricataRulesTypes", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {79, "GET", "/suricata/:id/rules/:ruleId", "getSuricataRule", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {80, "GET", "/suricata/:id/rules", "getSuricataRules", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {81, "GET", "/suricata/:id/modifiers", "getSuricataRulesModifiers", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {82, "GET", "/suricata/:id/modifiers/download", "downloadSuricataRulesModifiers", {"list_suricata_policies"}, std::nullopt, Lock::None, When::Always},
    {83, "POST", "/suricata/validate/rules", "validateSuricataRules", {"list_suricata_policies"}, ActionType::SuricataRulesValidate, Lock::None, When::Always},
    {84, "POST", "/yara/rules", "addYaraRuleFiles", {"edit_yara_rulesets_shared", "edit_yara_rulesets"}, std::nullopt, Lock::None, When::Always},
    {85, "POST", "/sensor-update/trigger", "postSensorUpdateTrigger", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None, When::Always},
    {86, "DELETE", "/sensor-update/trigger", "deleteSensorUpdateTrigger", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None, When::Always},
    {87, "GET", "/sensor-update/updates/:uid", "getSensorUpdates", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {88, "GET", "/sensor-update/updating/:uid", "getSensorUpdating", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {89, "POST", "/sensor-update/clear-error", "resetUpdateError", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None, When::Always},  // changes: an editing action, not "list_sensors"
    {90, "GET", "/sensor-update/offline-update", "getOfflineUpdateStatus", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {91, "POST", "/sensor-update/resume-update", "resumeUpdate", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None, When::Always},  // changes: an editing action, not "list_sensors"
    {92, "GET", "/sensor-update/status", "getSensorUpdateStatus", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {93, "GET", "/sensor-update/status/:uid", "getSensorUpdateStatusByUID", {"list_sensors"}, std::nullopt, Lock::None, When::Always},
    {94, "PUT", "/sensor-update/update-config", "updateUpgradeManagerConfig", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None, When::Always},  // changes: an editing action, not "list_sensors"
    {95, "POST", "/sensor-update/reset-completed", "resetCompleted", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::None, When::Always},  // changes: an editing action, not "list_sensors"
    {96, "POST", "/sensor-update/schedule", "addScheduleWindow", {"edit_upgrade_schedule_policies_shared", "edit_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {97, "PUT", "/sensor-update/schedule/:id", "updateScheduleWindow", {"edit_upgrade_schedule_policies_shared", "edit_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {98, "DELETE", "/sensor-update/schedule/:id", "deleteScheduleWindow", {"edit_upgrade_schedule_policies_shared", "edit_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {99, "GET", "/sensor-update/schedule/:id", "getScheduleWindow", {"list_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {100, "GET", "/sensor-update/schedule", "getScheduleWindows", {"list_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {101, "GET", "/sensor-update/window-status", "getScheduleWindowStatus", {"list_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {102, "GET", "/sensor-update/schedule-update/schedule-status/:id", "getScheduleStatusByPolicyID", {"list_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {103, "GET", "/sensor-update/schedule-update/schedule-status", "getAllPoliciesScheduleStatus", {"list_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {104, "POST", "/sensor-update/schedule-update/:id/retry-failed", "retryFailedScheduleUpdates", {"edit_upgrade_schedule_policies_shared", "edit_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {105, "POST", "/sensor-update/schedule-update/:id/dismiss-failed", "dismissFailedScheduleUpdates", {"edit_upgrade_schedule_policies_shared", "edit_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {106, "POST", "/sensor-update/schedule-update/:id/dismiss-success", "dismissSuccessScheduleUpdates", {"edit_upgrade_schedule_policies_shared", "edit_upgrade_schedule_policies"}, std::nullopt, Lock::None, When::Always},
    {107, "POST", "/sensor/catalog", "addSensorCatalogInstance", {"create_sensor"}, std::nullopt, Lock::None, When::MultiSensor},
    {108, "DELETE", "/sensor/catalog/:uid/exceptions", "deleteSensorExceptions", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {109, "PUT", "/sensor/catalog/:uid/exceptions/acknowledged", "acknowledgeSensorExceptions", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {110, "DELETE", "/sensor/catalog/:uid/exceptions/acknowledged", "disavowSensorExceptions", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {111, "DELETE", "/sensor/exceptions", "bulkDeleteExceptions", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {112, "PUT", "/sensor/exceptions/acknowledged", "bulkAcknowledgeExceptions", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {113, "DELETE", "/sensor/exceptions/acknowledged", "bulkDisavowExceptions", {"edit_sensors_shared", "edit_sensors"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {114, "POST", "/sensor/group", "addSensorGroup", {"edit_sensor_group_shared", "edit_sensor_groups"}, std::nullopt, Lock::None, When::MultiSensor},
    {115, "PUT", "/sensor/group/:id", "updateSensorGroup", {"edit_sensor_group_shared", "edit_sensor_groups"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {116, "PUT", "/sensor/group/list", "updateSensorGroups", {"edit_sensor_group_shared", "edit_sensor_groups"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {117, "DELETE", "/sensor/group/:id", "deleteSensorGroup", {"edit_sensor_group_shared", "edit_sensor_groups"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {118, "DELETE", "/sensor/group/list", "deleteSensorGroups", {"edit_sensor_group_shared", "edit_sensor_groups"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {119, "GET", "/super-group", "getSuperGroup", {"list_global_group"}, std::nullopt, Lock::None, When::MultiSensor},
    {120, "PUT", "/super-group", "updateSuperGroup", {"edit_global_group"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {121, "PUT", "/sensor/policy/:id/pwcheck", "policyPwCheck", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {122, "POST", "/sensor/policy", "addPolicy", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {123, "PUT", "/sensor/policy/:id", "updatePolicy", {"edit_global_policy", "edit_policies_shared", "edit_policies"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {124, "PUT", "/sensor/policy/:id/config", "updatePolicyConfig", {"edit_global_policy", "edit_policies_shared", "edit_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {125, "DELETE", "/sensor/policy/:id", "deletePolicy", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {126, "DELETE", "/sensor/policy/list", "deletePolicies", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {127, "POST", "/sensor/policy/:id/validation", "postPolicyValidation", {"edit_policies_shared", "edit_policies"}, ActionType::PolicyValidate, Lock::None, When::MultiSensor},
    {128, "POST", "/sensor/policy/:id/copy", "copyPolicy", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {129, "POST", "/sensor/policy/from-sensor", "addPolicyFromSensor", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::BeforeGuard, When::MultiSensor},
    {130, "DELETE", "/suricata/policies", "deleteSuricataPolicies", {"edit_suricata_policies_shared", "edit_suricata_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {131, "POST", "/suricata", "createSuricataPolicy", {"edit_suricata_policies_shared", "edit_suricata_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {132, "PUT", "/suricata/:id", "updateSuricataPolicy", {"edit_suricata_policies_shared", "edit_suricata_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {133, "DELETE", "/suricata/:id", "deleteSuricataPolicy", {"edit_suricata_policies_shared", "edit_suricata_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {134, "POST", "/suricata/copy/:id", "copySuricataPolicy", {"edit_suricata_policies_shared", "edit_suricata_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {135, "POST", "/suricata/validateVLAN", "validateVLAN", {"edit_suricata_policies_shared", "edit_suricata_policies"}, ActionType::SuricataPolicyVlanValidate, Lock::None, When::MultiSensor},
    {136, "POST", "/suricata/tenants", "createSuricataTenant", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {137, "DELETE", "/suricata/tenants", "deleteSuricataTenants", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {138, "PUT", "/suricata/tenants/:id", "updateSuricataTenant", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {139, "DELETE", "/suricata/tenants/:id", "deleteSuricataTenant", {"edit_policies_shared", "edit_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {140, "PUT", "/suricata/:id/modifiers", "updateSuricataRuleModifiers", {"edit_suricata_policies_shared", "edit_suricata_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {141, "POST", "/suricata/:id/modifiers", "addSuricataRulesModifiers", {"edit_suricata_policies_shared", "edit_suricata_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {142, "DELETE", "/suricata/:id/modifiers", "deleteSuricataRuleModifiers", {"edit_suricata_policies_shared", "edit_suricata_policies"}, std::nullopt, Lock::None, When::MultiSensor},
    {143, "POST", "/suricata/validate/modifiers", "validateSuricataRuleModifiers", {"edit_suricata_policies_shared", "edit_suricata_policies"}, ActionType::SuricataRulesManagementRuleValidate, Lock::None, When::MultiSensor},
    {144, "POST", "/suricata/validate/options", "validateSuricataRuleOptions", {"edit_suricata_policies_shared", "edit_suricata_policies"}, ActionType::SuricataRulesManagementRuleValidate, Lock::None, When::MultiSensor},
    {145, "POST", "/suricata/validate/rule", "validateSuricataRule", {"edit_suricata_policies_shared", "edit_suricata_policies"}, ActionType::SuricataRulesManagementRuleValidate, Lock::None, When::MultiSensor},
    {146, "POST", "/suricata/validate/updates", "validateSuricataRuleUpdates", {"edit_suricata_policies_shared", "edit_suricata_policies"}, ActionType::SuricataRulesManagementRuleValidate, Lock::None, When::MultiSensor},
    {147, "OPTIONS", "/sensor-update/images", "HTTPHandleInternalOptions", {}, std::nullopt, Lock::None, When::ImageManager},
    {148, "OPTIONS", "/sensor-update/images/__name__", "HTTPHandleInternalOptions", {}, std::nullopt, Lock::None, When::ImageManager},
    {149, "GET", "/sensor-update/images/metadata", "getSensorImagesUpdateMetadata", {"list_offline_updates"}, std::nullopt, Lock::None, When::ImageManager},
    {150, "GET", "/sensor-update/images/:name", "getSensorUpdateImageByName", {"list_offline_updates"}, std::nullopt, Lock::None, When::ImageManager},
    {151, "PUT", "/sensor-update/images", "putSensorUpdateImage", {"edit_offline_updates"}, std::nullopt, Lock::None, When::ImageManager},
    {152, "PATCH", "/sensor-update/images/:name/activate", "activateSensorUpdateImage", {"edit_offline_updates"}, std::nullopt, Lock::None, When::ImageManager},
    {153, "DELETE", "/sensor-update/images/:name", "deleteSensorUpdateImageByName", {"edit_offline_updates"}, std::nullopt, Lock::None, When::ImageManager},
    {154, "GET", "/server/backup", "getServerBackup", {"edit_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {155, "HEAD", "/server/backup", "headServerBackup", {"list_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {156, "DELETE", "/server/backup", "deleteServerBackup", {"edit_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {157, "POST", "/server/backup", "postServerBackup", {"edit_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {158, "GET", "/server/backup/status", "getServerBackupStatus", {"list_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {159, "POST", "/server/backup/restore", "postServerBackupRestore", {"edit_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {160, "POST", "/server/backup/clone", "postServerBackupClone", {"edit_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {161, "GET", "/server/backup/schedule", "getServerBackupSchedule", {"list_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {162, "PUT", "/server/backup/schedule", "putServerBackupSchedule", {"edit_backups"}, std::nullopt, Lock::None, When::BackupManager},
    {163, "POST", "/files", "uploadFile", {"edit_files_shared", "edit_files"}, std::nullopt, Lock::None, When::Always},
    {164, "GET", "/audit/logs", "GETAuditLogs", {"get_audit_log"}, std::nullopt, Lock::None, When::Always},
    {165, "GET", "/swagger/*", "swagger", {}, std::nullopt, Lock::None, When::Documentation},
  };
  // The vector is const and static, so references to its rows stay valid while the program runs.
  return rows;
}

// Tells whether a row's condition is met by what RouteConditions found. The metrics cases test
// single_sensor here, while the backup and image flags already have that mode worked into them.
// With single_sensor, metrics and metrics_store all true, both metrics cases and MultiSensor give
// false, but Always still gives true.
bool Holds(When when, const Conditions& c) {
  switch (when) {
    case When::Always:
      return true;
    case When::Metrics:
      return !c.single_sensor && c.metrics;
    case When::MetricsStore:
      // Stricter than Metrics: the gatherer is needed as well as the store. With a store but no
      // gatherer the two aggregate routes stay out, and whenever this case holds the registry set
      // up in AddHandlers is there too.
      return !c.single_sensor && c.metrics && c.metrics_store;
    case When::MultiSensor:
      return !c.single_sensor;
    case When::ImageManager:
      return c.image_manager;
    case When::BackupManager:
      return c.backup_manager;
    case When::Documentation:
      return c.documentation;
  }
  // Reached only by a value outside the listed cases, for which the row is left out. With no
  // default label in the switch, a compiler can warn when a new When value is not handled.
  return false;
}

// Reads the named allowed list and returns its cache tag as hex, two characters for each byte, so
// the bytes 0x12 0x34 give "1234". AddHandlers encodes the forwarding list's tag in the same way
// for the content types. A list that can't be read gives its own error back, not an empty tag.
util::Result<std::string> readAllowedListTag(std::string_view name, bool index) {
  auto list = readAllowedList(name, index);
  if (!list) return util::Fail(list.error());
  return util::HexEncode(list->cacheControl);
}

namespace {

// Builds the server's own address for a sensor's proxied API from the configured scheme and host.
// The ":uid" in the path is the literal route placeholder, not a sensor's id. ForwardingBaseURL,
// ForwarderConfig and New all start from this function, so the text form and the structured form
// can't drift apart.
httpforwarder::BaseLocationURL BaseURLOf(const config::SensorsConfig& cfg) {
  httpforwarder::BaseLocationURL base;
  base.scheme = cfg.SelfScheme;
  base.host = cfg.SelfHostname;
  base.path = std::string(kForwardRoutePrefix) + "/:uid";
  return base;
}

}  // namespace

// Stores the text form of the base URL in the configuration and returns a copy of it. It takes the
// configuration by non-const reference because of that write. Whatever value was there before is
// replaced, and calling it again with the same scheme and host gives the same result.
std::string ForwardingBaseURL(config::SensorsConfig& cfg) {
  cfg.Forwarding.BaseLocationURL = BaseURLOf(cfg).String();
  return cfg.Forwarding.BaseLocationURL;
}

// Translates the sensors configuration into the forwarder's own settings. It also refreshes the
// stored base URL, so the configuration passed in is changed even though the result is a separate
// object.
httpforwarder::ServerConfig ForwarderConfig(config::SensorsConfig& cfg) {
  ForwardingBaseURL(cfg);
  httpforwarder::ServerConfig sc;
  sc.UseForwardingHeaders = cfg.Forwarding.HonorForwardingHeader;
  sc.UpdateForwardingHeaders = cfg.Forwarding.UpdateForwardingHeader;
  // Zero and negative limits select the forwarder's default. The sign is tested before the cast
  // because a negative number turns into a huge unsigned one: -1 would become
  // 18446744073709551615, in effect no limit. A positive limit such as 1048576 is passed on
  // unchanged.
  sc.MaxHTTPBody = cfg.Forwarding.MaxHTTPBody > 0 ? static_cast<uint64_t>(cfg.Forwarding.MaxHTTPBody)
                                                  : httpforwarder::DefaultMaxHTTPBody;
  sc.BaseLocationURL = BaseURLOf(cfg);
  return sc;
}

// Creates the forwarding server with the same base address that New uses for its rewriter. The
// caller owns the returned server.
std::unique_ptr<httpforwarder::Server> NewForwarder(config::SensorsConfig& cfg) {
  auto sc = ForwarderConfig(cfg);
  httpforwarder::URLRewriteOptions opts;
  opts.rewritePort = false;
  // The rewriter is built while sc still holds its base address. The next statement moves sc into
  // the server, so swapping the two would read a moved-from object.
  httpforwarder::URLRewrite rewrite(sc.BaseLocationURL, opts);
  return httpforwarder::NewServer(std::move(sc), std::move(rewrite));
}

// The link between the settings hooks and the configuration manager. The API object and each hook
// hold it through a shared_ptr, so it lives until the last of them lets go, even after the API is
// destroyed. The slot doesn't own the applier; it only points to it.
struct SensorAPI::ApplierSlot {
  // Hooks lock it shared, so several can apply configuration at once. Detaching locks it
  // exclusively.
  std::shared_mutex mu;
  domain::ConfigurationManagerApplier* applier = nullptr;  // none once detached
};

// Cuts the settings hooks off from the manager and has to be called before the manager is
// destroyed. On return no hook is still inside the manager, and a hook that fires later finds a
// null pointer and does nothing. Only the hooks are cut off: services_.ConfigManager keeps its
// value. Never call this from within a hook, because that thread already holds the lock shared and
// can't take it exclusively as well.
void SensorAPI::DetachConfigManager() {
  // No slot exists when New was given no configuration manager, so there is nothing to detach.
  // Calling this a second time is harmless and just stores null again.
  if (!applier_slot_) return;
  std::unique_lock held(applier_slot_->mu);  // waits for a hook still applying
  applier_slot_->applier = nullptr;
}

// Impl gets a reference to this object and reads the services through it, so the two can't be
// separated. The constructor binds no handlers and sets no hooks; New does both once its checks
// have passed.
SensorAPI::SensorAPI(Services services) : services_(std::move(services)), impl_(std::make_unique<Impl>(*this)) {}
// The waiting is done in the destructor's body because members are destroyed only after it ends,
// so services_ and impl_ still exist while the threads finish. Either helper may be absent, hence
// the tests.
SensorAPI::~SensorAPI() {
  // Their threads call into this object's services.
  if (processors_) processors_->Stop();
  if (updater_) updater_->Join();
}

// Creates the API and leaves it ready for AddHandlers, without adding a route itself. Each step
// that can return an error comes before the first hook is registered. That order matters because
// the settings never drop a hook: a failure after registration would leave hooks behind for an API
// that nobody received.
util::Result<std::shared_ptr<SensorAPI>> SensorAPI::New(Services services) {
  // This is the check that later code leans on: New and RouteConditions both dereference Config
  // without testing it again. The other services that are tested in this file are optional, and
  // their absence only takes away hooks or routes.
  if (!services.Config || !services.DB) return util::Fail("sensor API: the sensors block and the database are required");
  // A problem with the timezone resource stops the start-up here and doesn't wait for the first
  // request to show it.
  if (auto st = checkTimezonesResource(); !st) return util::Fail(st.error());
  std::shared_ptr<SensorAPI> api(new SensorAPI(std::move(services)));
  // A reference to the configuration behind the services, not a copy, so the base URL written next
  // is seen by whoever else uses the same configuration object.
  auto& cfg = *api->services_.Config;

  // The server's own URL of a sensor's API through the proxy.
  ForwardingBaseURL(cfg);
  // The structured form is built anew because ForwardingBaseURL returns only text.
  const httpforwarder::BaseLocationURL base = BaseURLOf(cfg);
  httpforwarder::URLRewriteOptions opts;
  opts.rewritePort = false;
  api->impl_->urlRewrite = httpforwarder::URLRewrite(base, opts);
  // The second rewriter gets the same scheme and host but no path. Its addresses therefore point
  // at this server without the forwarding prefix and ":uid" that the first one carries.
  httpforwarder::BaseLocationURL local;
  local.scheme = base.scheme;
  local.host = base.host;
  api->impl_->urlRewriteLocal = httpforwarder::URLRewrite(local, opts);

  // A change of the settings that sensors carry re-applies configuration
  // to every sensor; the hooks run on the settings' own background tasks.
  // The settings keep their hooks for ever, so each reaches the manager
  // through a slot that DetachConfigManager empties before the manager goes.
  if (auto* manager = api->services_.ConfigManager) {
    // Created only when there is a manager. Without one no hook is registered at all, and a change
    // of settings starts no re-application from here.
    api->applier_slot_ = std::make_shared<ApplierSlot>();
    api->applier_slot_->applier = manager;
    // Makes one hook for each event name. It captures the slot and not the API object, since the
    // hook may run after that object is gone. The name is kept as a string_view, so it must point
    // to text that lives as long as the hook; the string literals passed below do.
    auto hook = [slot = api->applier_slot_](std::string_view name) {
      return [slot, name](std::shared_ptr<const apidclient::RemoteUserContext> user) {
        // Applying needs the user on whose behalf the change is made, and the pointer is
        // dereferenced below. A change that arrives without a user is therefore skipped, with no
        // log line.
        if (!user) return;
        // Held until the apply call has returned, not just for the pointer test. If it were
        // released earlier, DetachConfigManager could return and the manager be destroyed in the
        // middle of the call.
        std::shared_lock held(slot->mu);
        if (!slot->applier) return;
        // A failure ends up in the log as a warning under the event's name. The hook returns
        // nothing, so the setting stays changed and no retry is started here.
        if (auto st = slot->applier->ApplyConfigurationToAllSensors(*user); !st)
          logctl::Warnf("%s: %v", name, st.error());
      };
    };
    // Hooks go to the settings object that was handed in or, without one, to the serversettings
    // functions of the same names. Only one of the two gets them, so a single change doesn't apply
    // the configuration twice.
    if (auto* s = api->services_.Settings) {
      s->OnSensorSettingsChange(hook("OnSensorSettingsChange"));
      s->OnTriggerSyncSettingsChange(hook("OnTriggerSyncSettingsChange"));
    } else {
      serversettings::OnSensorSettingsChange(hook("OnSensorSettingsChange"));
      serversettings::OnTriggerSyncSettingsChange(hook("OnTriggerSyncSettingsChange"));
    }
  }
  // The capture kit's lines go through the server's log at their own
  // levels from now on (without the sink its messages reached the log as
  // errors).
  domain::SetupZPCAPLogger();
  // HandlerFor finds nothing before this call. It depends on the services that were passed in,
  // because some names are bound only if the service behind them exists.
  api->impl_->BindHandlers();
  return api;
}

// Takes a snapshot of what this server can offer at the moment of the call. AddHandlers asks once
// and uses the answer for the whole table, so a backup or image manager has to be in place before
// that; setting one later doesn't add its routes.
Conditions SensorAPI::RouteConditions() const {
  Conditions c;
  c.single_sensor = services_.SingleSensorMode;
  // These two flags report only that the service exists. They can be true on a single-sensor
  // server, where Holds is what keeps the metrics rows out.
  c.metrics = services_.MetricsGatherer != nullptr;
  c.metrics_store = services_.TSDB != nullptr;
  // Either setting is enough. The swagger row also needs a DocumentationPage, because otherwise no
  // handler is bound under its name.
  c.documentation = services_.Config->DevelopmentMode || services_.Config->ExposeSwagger;
  // Single-sensor servers have no backups or offline images: the rows stay
  // absent whatever was handed over.
  c.backup_manager = backup_mgr_ && !services_.SingleSensorMode;
  c.image_manager = image_mgr_ && !services_.SingleSensorMode;
  return c;
}

// Returns a copy of the handler bound under the name, or an empty one if there is none. Callers
// have to test the result before using it, as AddHandlers does. Looking a name up never adds an
// entry to the map.
webctx::Handler SensorAPI::HandlerFor(std::string_view name) {
  auto it = impl_->handlers.find(name);
  return it == impl_->handlers.end() ? webctx::Handler() : it->second;
}

namespace {

// The secret's value never reaches the audit log; the record names the key.
webctx::Middleware RedactSecretAudit() {
  return [](webctx::Handler next) -> webctx::Handler {
    // The outer function runs once, when the route is built, and keeps the next handler; this
    // inner one runs for each request. The record is changed before next is called, so the masking
    // doesn't depend on how the handler ends.
    return [next = std::move(next)](webctx::Context& c) {
      // A request without an audit record has nothing to mask and goes straight on to the next
      // handler.
      if (auto* b = audit::RecordBuilderOf(c)) {
        auto& body = b->record().Action.Body;
        // Updates and deletions name the key in the path, while creation has it only in the body.
        // For a POST with {"key": " db ", "value": "x"} the path gives nothing, so the key is read
        // from the body and trimmed to "db". For PUT /secret/db it is already "db".
        std::string key = c.Param("key");
        if (body) {
          if (const auto* o = body->object_if()) {
            // The masking is done on a copy, which then replaces the recorded body through
            // RequestBodyObj. The object found in the record isn't edited in place.
            vxjson::JSONObject copy = *o;
            // The test keeps the record true to the request: a body that had no "value" doesn't
            // gain a masked one.
            if (copy.Contains("value")) copy.Set("value", vxjson::JSONValue("**REDACTED**"));
            // The key is read before the copy is moved into the record below; after the move the
            // copy can't be relied on to hold it.
            if (key.empty()) key = copy.AsString("key");
            key = std::string(util::TrimSpace(key));
            b->RequestBodyObj(std::move(copy));
          }
        }
        // Added whether or not there was a body, so a deletion also records which key it was
        // about.
        b->AddDetail("key", vxjson::JSONValue(key));
      }
      return next(c);
    };
  };
}

// These are the handler names of rows 37 to 39, compared as exact text. A new route that accepts a
// secret's value has to be added here, and so does a renamed handler, or its audit record gets no
// masking step.
bool IsSecretChange(std::string_view handler) {
  return handler == "createSecret" || handler == "updateSecret" || handler == "deleteSecret";
}

}  // namespace

// Registers the rows this server offers on the group. It returns nothing, so a failure to load the
// endpoint lists is thrown as a runtime_error, unlike in New, which returns its errors. The lists
// come first because their tag goes into the reply content types, and both are settled before the
// first route is added.
void SensorAPI::AddHandlers(web::App& e, web::Group& group) {
  (void)e;
  // The endpoint lists and their tags; the forwarding list's names the
  // reply types.
  if (auto st = impl_->proxy->Load(); !st) throw std::runtime_error(st.error().Message());
  // The tag is kept in Impl as well, so handlers can use the same text that goes into the content
  // types.
  const std::string tag = util::HexEncode(impl_->proxy->forwarding.cacheControl);
  impl_->forwardingTag = tag;
  // Sets one type for single objects and one for collections, both ending in the list's tag. With
  // the tag "12ab" the first reads "application/json; schema=object; version=1; cache=12ab", so a
  // changed list also changes the content type that clients see.
  ctx::SetJSONContentTypes(util::Sprintf("application/json; schema=object; version=1; cache=%s", tag),
                           util::Sprintf("application/json; schema=collection; version=1; cache=%s", tag));

  impl_->PrepareInfo();
  const Conditions cond = RouteConditions();
  // The condition covers the pointer too: it holds only when MetricsGatherer is not null. On a
  // single-sensor server the registry is left alone, and the metrics rows are left out as well.
  if (Holds(When::Metrics, cond)) impl_->registry = services_.MetricsGatherer->Registry();

  // Makes registered_ describe this call only. It clears the record of row numbers, not the routes
  // that an earlier call put into a group.
  registered_.clear();
  for (const auto& row : RouteTable()) {
    // First of two ways for a row to stay out: the server's mode or its services rule it out.
    if (!Holds(row.Condition, cond)) continue;
    webctx::Handler h = HandlerFor(row.Handler);
    // Second way: the condition holds but nothing is bound under the name. On a multi-sensor
    // server without a job queue, row 123 passes the condition, yet updatePolicy was never bound,
    // so PUT /sensor/policy/:id is not registered. The skip isn't logged; registered_ is where it
    // shows.
    if (!h) continue;
    // The order in which steps are pushed is part of each route's behaviour: audit type first,
    // then masking of the audit record, then the lock and the permission check in the order the
    // row asks for. Row 51 gets action type, lock, permission.
    std::vector<webctx::Middleware> mw;
    // Many rows carry no action type, and for those this function adds no step that sets one.
    if (row.Setter) mw.push_back(audit::SetActionType(*row.Setter));
    if (IsSecretChange(row.Handler)) mw.push_back(RedactSecretAudit());
    if (row.Handler == "postZorpapcapValidateStorage") mw.push_back(RedactStorageAudit());
    // The row belongs to the shared constant table, so its actions are copied into a vector of
    // their own for the middleware.
    std::vector<std::string> guard(row.Guard.begin(), row.Guard.end());
    // Puts the serialising step ahead of the permission check in the list, while the test two
    // lines below puts it behind. Row 19 therefore gets lock then permission, and row 13
    // permission then lock. LockAt holds one value, so a row never gets the step twice.
    if (row.LockAt == Lock::BeforeGuard) mw.push_back(security::commoncriteria::SerializedMiddleware());
    // A row with an empty action list gets no permission step at all, as with /timezones. Whoever
    // adds a row that needs one has to fill in that column.
    if (!guard.empty()) mw.push_back(security::permission::RequirePermissionAction(guard));
    if (row.LockAt == Lock::AfterGuard) mw.push_back(security::commoncriteria::SerializedMiddleware());
    // The never-blocking form is used only if the row asks for it and no middleware was collected,
    // since a lock or a check might have to wait. Rows 1 and 3 qualify today. Giving one of them a
    // permission or an audit type would move it to the ordinary form without any message.
    if (row.FromMemory && mw.empty())
      group.AddNeverBlocking(row.Method, row.Path, std::move(h), std::move(mw));
    else
      group.Add(row.Method, row.Path, std::move(h), std::move(mw));
    // Reached only for rows that were really added, so the list leaves out those skipped above.
    registered_.push_back(row.No);
  }
}

// Fills the map from handler name to method that HandlerFor reads. Binding a name doesn't publish
// a route: the table row and its condition decide that, so many names are bound even on servers
// that never offer them. The names must be spelled exactly as in RouteTable. Binding a name twice
// keeps the later handler.
void SensorAPI::Impl::BindHandlers() {
  // Wraps a member function as a plain handler. The wrapper holds a bare pointer to this Impl, and
  // AddHandlers passes copies of it to the web group, so the API object has to outlive any request
  // the router may still serve.
  auto bind = [this](std::string name, util::Status (Impl::*f)(webctx::Context&)) {
    handlers[std::move(name)] = [this, f](webctx::Context& c) { return (this->*f)(c); };
  };
  bind("getTavrinInfo", &Impl::getTavrinInfo);
  bind("gatherDiagnostics", &Impl::gatherDiagnostics);
  // The backup and image names are bound in methods of their own. Their rows also need
  // RouteConditions to report the manager, so a bound name alone doesn't bring the route up.
  BindBackupHandlers();
  BindImageHandlers();
  bind("getMetrics", &Impl::getMetrics);
  bind("getAggregateQueries", &Impl::getAggregateQueries);
  bind("getAggregateMetrics", &Impl::getAggregateMetrics);
  bind("getTags", &Impl::getTags);
  bind("addTag", &Impl::addTag);
  bind("updateTag", &Impl::updateTag);
  bind("deleteTag", &Impl::deleteTag);
  bind("deleteTags", &Impl::deleteTags);
  bind("getSensorCatalog", &Impl::getSensorCatalog);
  bind("listSensorsForAPI", &Impl::listSensorsForAPI);
  bind("getSensorCatalogInstance", &Impl::getSensorCatalogInstance);
  bind("getSensorCatalogInstanceServices", &Impl::getSensorCatalogInstanceServices);
  // Bound on every server, though its row is marked MultiSensor. On a single-sensor server the
  // handler sits in the map and no route leads to it.
  bind("addSensorCatalogInstance", &Impl::addSensorCatalogInstance);
  bind("deleteSensorCatalogInstance", &Impl::deleteSensorCatalogInstance);
  bind("deleteSensorCatalogInstanceRelationship", &Impl::deleteSensorCatalogInstanceRelationship);
  bind("updateSensorCatalogInstance", &Impl::updateSensorCatalogInstance);
  // Each sensor's change is applied through the job queue, or without one
  // (beside one sensor) at once through the configuration manager.
  if (api.services_.Queue || api.services_.ConfigManager)
    bind("updateSensorCatalogInstances", &Impl::updateSensorCatalogInstances);
  bind("getExporterFilters", &Impl::getExporterFilters);
  bind("addExporterFilter", &Impl::addExporterFilter);
  bind("updateExporterFilter", &Impl::updateExporterFilter);
  bind("deleteExporterFilter", &Impl::deleteExporterFilter);
  bind("deleteExporterFilters", &Impl::deleteExporterFilters);
  bind("getExporterLogs", &Impl::getExporterLogs);
  bind("getExporterIcon", &Impl::getExporterIcon);
  // The table marks the /secret rows as Always, so this test is what removes them. Without the
  // service none of the five names is bound, and AddHandlers skips rows 35 to 39.
  if (api.services_.SecretService) {
    bind("getSecretKeys", &Impl::getSecretKeys);
    bind("getSecretPredefinedKeys", &Impl::getSecretPredefinedKeys);
    bind("createSecret", &Impl::createSecret);
    bind("updateSecret", &Impl::updateSecret);
    bind("deleteSecret", &Impl::deleteSecret);
  }
  // The tenant handlers are bound together, but their rows differ: the two that read are offered
  // everywhere, while creating, updating and deleting need a multi-sensor server.
  bind("getSuricataTenant", &Impl::getSuricataTenant);
  bind("getSuricataTenantsBySensorPolicyID", &Impl::getSuricataTenantsBySensorPolicyID);
  bind("createSuricataTenant", &Impl::createSuricataTenant);
  bind("updateSuricataTenant", &Impl::updateSuricataTenant);
  bind("deleteSuricataTenant", &Impl::deleteSuricataTenant);
  bind("deleteSuricataTenants", &Impl::deleteSuricataTenants);
  bind("validateVLAN", &Impl::validateVLAN);
  bind("addYaraRuleFiles", &Impl::addYaraRuleFiles);
  bind("downloadZPCAPHandler", &Impl::downloadZPCAPHandler);
  bind("postZorpapcapValidateStorage", &Impl::postZorpapcapValidateStorage);
  bind("getSuricataPolicies", &Impl::getSuricataPolicies);
  bind("getSuricataPolicy", &Impl::getSuricataPolicy);
  bind("getSuricataPolicyDefaults", &Impl::getSuricataPolicyDefaults);
  bind("getSuricataPolicyMetadata", &Impl::getSuricataPolicyMetadata);
  bind("createSuricataPolicy", &Impl::createSuricataPolicy);
  bind("updateSuricataPolicy", &Impl::updateSuricataPolicy);
  bind("deleteSuricataPolicy", &Impl::deleteSuricataPolicy);
  bind("deleteSuricataPolicies", &Impl::deleteSuricataPolicies);
  bind("copySuricataPolicy", &Impl::copySuricataPolicy);
  bind("getSuricataStatus", &Impl::getSuricataStatus);
  bind("getSuricataRulesTypes", &Impl::getSuricataRulesTypes);
  bind("getSuricataRule", &Impl::getSuricataRule);
  bind("getSuricataRules", &Impl::getSuricataRules);
  bind("getSuricataRulesModifiers", &Impl::getSuricataRulesModifiers);
  bind("downloadSuricataRulesModifiers", &Impl::downloadSuricataRulesModifiers);
  // Spelling matters here: the table has "RulesModifiers" for adding and "RuleModifiers" for
  // updating and deleting. Evening the names out on one side only would make the route disappear.
  bind("addSuricataRulesModifiers", &Impl::addSuricataRulesModifiers);
  bind("updateSuricataRuleModifiers", &Impl::updateSuricataRuleModifiers);
  bind("deleteSuricataRuleModifiers", &Impl::deleteSuricataRuleModifiers);
  // This name and the next differ by one letter but belong to different rows. The plural is row
  // 83, which is offered on any server and asks for a list permission; the singular is row 145,
  // which needs a multi-sensor server and the edit permissions.
  bind("validateSuricataRules", &Impl::validateSuricataRules);
  bind("validateSuricataRule", &Impl::validateSuricataRule);
  bind("validateSuricataRuleOptions", &Impl::validateSuricataRuleOptions);
  bind("validateSuricataRuleModifiers", &Impl::validateSuricataRuleModifiers);
  bind("validateSuricataRuleUpdates", &Impl::validateSuricataRuleUpdates);
  // Policy reading, creation, copying and deletion are bound without asking for the job queue.
  // Only the two policy updates further down depend on it, so a server without a queue still
  // offers the rest of the policy routes that its mode allows.
  bind("getPolicies", &Impl::getPolicies);
  bind("getPolicy", &Impl::getPolicy);
  bind("getPolicyMetadata", &Impl::getPolicyMetadata);
  bind("getPolicyDefaults", &Impl::getPolicyDefaults);
  bind("addPolicy", &Impl::addPolicy);
  bind("copyPolicy", &Impl::copyPolicy);
  bind("addPolicyFromSensor", &Impl::addPolicyFromSensor);
  bind("deletePolicy", &Impl::deletePolicy);
  bind("deletePolicies", &Impl::deletePolicies);
  bind("policyPwCheck", &Impl::policyPwCheck);
  bind("postPolicyValidation", &Impl::postPolicyValidation);
  bind("getSensorGroups", &Impl::getSensorGroups);
  bind("getSensorGroup", &Impl::getSensorGroup);
  bind("addSensorGroup", &Impl::addSensorGroup);
  bind("deleteSensorGroup", &Impl::deleteSensorGroup);
  bind("deleteSensorGroups", &Impl::deleteSensorGroups);
  bind("getSuperGroup", &Impl::getSuperGroup);
  // Policy and global-group changes reach the sensors through the job
  // queue, group changes through the configuration manager: without them
  // a change could be stored but never applied, so the rows stay absent.
  if (api.services_.Queue) {
    // All three rows are also marked MultiSensor, so they need both a queue and that mode.
    bind("updatePolicy", &Impl::updatePolicy);
    bind("updatePolicyConfig", &Impl::updatePolicyConfig);
    bind("updateSuperGroup", &Impl::updateSuperGroup);
  }
  if (api.services_.ConfigManager) {
    // Tested apart from the queue, because one service can be there without the other. With a
    // manager but no queue, group updates are offered while updates of the global group are not.
    bind("updateSensorGroup", &Impl::updateSensorGroup);
    bind("updateSensorGroups", &Impl::updateSensorGroups);
  }
  // Captures the viewer's pointer and not this object, so the viewer has to live as long as the
  // handler is in use. Without a viewer /audit/logs isn't registered, although its row is marked
  // Always.
  if (auto* viewer = api.services_.AuditViewer)
    handlers["GETAuditLogs"] = [viewer](webctx::Context& c) { return viewer->GETAuditLogs(c); };
  // The page is already a handler and is stored as it is. An empty one is not stored, and the
  // swagger row is then skipped even when documentation is switched on.
  if (api.services_.DocumentationPage) handlers["swagger"] = api.services_.DocumentationPage;
  // The remaining groups add to the same map. A name in the table that isn't bound above, such as
  // httpForward, reaches the router only if one of the group binders supplies it. Since they run
  // last, a name they share with the list above would replace the earlier entry.
  BindProxyHandlers();
  BindUpdateHandlers();
  BindSensorWriteHandlers();
}

}  // namespace tavrin::sensorapi::app
