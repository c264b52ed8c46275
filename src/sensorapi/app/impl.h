// The sensor API object's inside: the handlers of its own rows and what
// they share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/httpforwarder/urlrewrite.h"
#include "lib/httputil/httputil.h"
#include "lib/validate/validate.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"
#include "sensorapi/app/app.h"
#include "sensorapi/app/keyedlock.h"
#include "sensorapi/tavrin_info/tavrin_info.h"

namespace tavrin::metrics {
class Registry;
}
namespace tavrin::apidclient {
class RemoteUserContext;
}
namespace tavrin::domain {
struct SensorCatalogItem;
struct SensorFileInfo;
struct FileInfo;
}
namespace tavrin::metadata {
class ConfigMetadata;
class ExporterMetadata;
}
namespace tavrin::sensorapi::configuration {
class ConnectionProperties;
struct HealthSettings;
}
namespace tavrin::domain {
struct SuricataPolicy;
struct SuricataSource;
struct ResourceInUseError;
}  // namespace tavrin::domain

namespace tavrin::backupmgr {
struct Metadata;
}

namespace tavrin::sensorapi::app {

// The rows of BodyTable, which the handlers' files add as the program loads.
vxjson::BodyDocs& Bodies();

class KeptReplies;

// "File-Name", "Backup-Size" and "Creation-Date" (RFC 3339 in UTC, up to
// nine fractional digits, trailing zeros dropped) of an archive on the
// reply.
void addBackupFileHeaders(webctx::Context& c, const backupmgr::Metadata& md);

// The path parameter as a name of one file: trimmed, "missing" when empty,
// decoded as a query component ("+" a space), and "cannot" when that fails
// or the name is "", ".", "..", holds "/" or a control character.
util::Result<std::string> getUnescapedURLParam(const webctx::Context& c, std::string_view param,
                                               std::string_view missing, std::string_view cannot);
// None when the query's "force" is true or no sensor is updating from an
// offline image or queued for one; else the refusal to answer.
std::optional<webctx::HTTPError> checkUsageAndForceMode(const webctx::Context& c, domain::DBRepo& db);

// The cache tag of an endpoint list: 16 bytes of MD5 over a fresh random
// UUID's text, the list's bytes and, for the forwarding list, the index
// entry's bytes; decoding failures stop start-up.
util::Result<std::string> readAllowedListTag(std::string_view name, bool index);

// Whether the compiled-in time-zone list reads and encodes ("tzinfo.json
// unreadable: ..."); the object is not made without it.
util::Status checkTimezonesResource();

// The answer while a sensor's first poll has not completed.
inline constexpr std::string_view kInitialQuery =
    "The initial query for the sensor state is incomplete. Please try again later.";

// The request validator of the route table: every request record a handler
// binds is checked with its rules (validate::Struct) before anything is
// stored or applied.
class CustomValidator {
 public:
  template <class T>
  util::Status Validate(const T& record, const validate::Options& opts = {}) const {
    return validate::Struct(record, opts);
  }
};

// The outcome of a reconciliation of filter references: the rejected
// entries with a reason each; an error only for a failed read.
struct ReconcileResult {
  vxjson::JSONObject rejected = vxjson::JSONObject::New();
  std::map<std::string, std::string> reasons;
  std::optional<util::Error> error;
};

struct SensorAPI::Impl {
  explicit Impl(SensorAPI& api) : api(api) {}

  SensorAPI& api;
  httpforwarder::URLRewrite urlRewrite;       // links through the sensor proxy
  httpforwarder::URLRewrite urlRewriteLocal;  // links to the server's own endpoints
  tavrin_info::tavrinInfo info;               // made once at registration
  uint64_t infoGeneration = 0;                // of `info`: each preparation its own, process-wide
  std::optional<httpforwarder::PreparedRewrite> tetheringRewrite;  // when the URL is rewritten
  std::shared_ptr<metrics::Registry> registry;  // what "/metrics" exposes
  std::string forwardingTag;                    // 32 hex digits
  std::map<std::string, webctx::Handler, std::less<>> handlers;
  // The one request validator every handler checks its records with.
  CustomValidator validator;

  // The record checked by the validator (as opts say), or false with the
  // refusal (httputil::InvalidRequestData) in `reply`.
  template <class T>
  bool validRequest(webctx::Context& c, const T& record, util::Status& reply,
                    const validate::Options& opts = {}) const {
    auto st = validator.Validate(record, opts);
    if (st) return true;
    reply = httputil::InvalidRequestData(c, st.error());
    return false;
  }

  void BindHandlers();
  // The slot `name` calls the member handler.
  void bindHandler(std::string name, util::Status (Impl::*f)(webctx::Context&));
  void PrepareInfo();

  // The sensor proxy, the endpoint descriptions, the SSH export key and the
  // sync status (proxy.h).
  struct Proxy;
  std::shared_ptr<Proxy> proxy;
  void BindProxyHandlers();

  // Information, diagnostics and metrics.
  util::Status getTavrinInfo(webctx::Context& c);
  util::Status gatherDiagnostics(webctx::Context& c);
  util::Status getMetrics(webctx::Context& c);
  util::Status getAggregateQueries(webctx::Context& c);
  util::Status getAggregateMetrics(webctx::Context& c);

  // Tags.
  util::Status getTags(webctx::Context& c);
  util::Status addTag(webctx::Context& c);
  util::Status updateTag(webctx::Context& c);
  util::Status deleteTag(webctx::Context& c);
  util::Status deleteTags(webctx::Context& c);

  // The sensor catalogue (catalog.cpp, sensors.cpp, files.cpp).
  util::Status getSensorCatalog(webctx::Context& c);
  util::Status listSensorsForAPI(webctx::Context& c);
  util::Status getSensorCatalogInstance(webctx::Context& c);
  util::Status getSensorCatalogInstanceServices(webctx::Context& c);
  util::Status addSensorCatalogInstance(webctx::Context& c);
  util::Status deleteSensorCatalogInstance(webctx::Context& c);
  util::Status deleteSensorCatalogInstanceRelationship(webctx::Context& c);
  util::Status updateSensorCatalogInstance(webctx::Context& c);
  util::Status updateSensorCatalogInstances(webctx::Context& c);
  // Completes a stored item with the in-memory state of its sensor; the
  // sensor's connection record when it is connected.
  std::shared_ptr<configuration::ConnectionProperties> fillInMemoryCatalogInstanceProperties(
      domain::SensorCatalogItem& item);
  // The same for a list of items, each kind of stored state read once for
  // all of them: the statements do not grow with the list.
  void fillInMemoryCatalogProperties(std::vector<domain::SensorCatalogItem>& items);
  struct CatalogReads;
  std::shared_ptr<configuration::ConnectionProperties> completeCatalogItem(domain::SensorCatalogItem& item,
                                                                           const CatalogReads& reads);
  // The metric limits as the configuration manager judges them; none (and
  // logged) when the block's limits do not validate.
  std::optional<configuration::HealthSettings> healthSettings() const;
  std::shared_ptr<configuration::ConnectionProperties> connectionOf(std::string_view uid) const;
  bool isConnected(std::string_view uid) const;
  // A sensor's parameter and exporter metadata (the second may be none), or
  // false after answering: 503 with `initial` while its first poll is
  // incomplete, 500 on another failure.
  struct SensorMeta {
    std::shared_ptr<metadata::ConfigMetadata> md;
    std::shared_ptr<metadata::ExporterMetadata> em;
  };
  bool readSensorMeta(webctx::Context& c, const std::string& uid, std::string_view initial, SensorMeta& out,
                      util::Status& reply);
  // What the detail shows of a stored file, with its deployment when the
  // entry is of the same file; none for id 0 or an unreadable file.
  std::optional<domain::FileInfo> newSensorFileInfo(int64_t file_id, const domain::SensorFileInfo* deployed);
  // The path's uid; "local" in single-sensor mode.
  std::string sensorUID(webctx::Context& c) const;
  // A sensor's link credential (its pairing token) is a secret: only the
  // answer to the sensor's creation carries it; every other answer shows it
  // empty, whoever asks.
  static void hideLinkCredential(domain::SensorCatalogItem& item);
  // Asks the configuration manager to apply the sensor's desired state;
  // false after answering the failure (its outcome in `reply`).
  bool applyToSensor(webctx::Context& c, const std::string& uid, util::Status& reply);
  // Inline file contents: the checks of the keys and their texts, the text's
  // check for its store, and storing them as files whose ids the keys take.
  std::optional<util::Error> validateFiles(const std::string& uid, std::map<std::string, std::string>& contents,
                                           const vxjson::JSONObject& config, bool strict);
  util::Result<std::string> validateFileContent(const std::string& store, const std::string& uid,
                                                std::string content);
  util::Status persistFileContents(const std::string& user, const std::string& tenant,
                                   const std::map<std::string, std::string>& contents, vxjson::JSONObject& config);

  // One sensor's own values against its policy, and the checks before
  // saving (exceptions.cpp); bound by BindSensorWriteHandlers after the
  // proxy, whose intercepts it fills.
  void BindSensorWriteHandlers();
  util::Status addSensorExceptions(webctx::Context& c);
  util::Status getSensorExceptions(webctx::Context& c);
  util::Status forceUpdateSensorDesiredState(webctx::Context& c);
  // Delete, acknowledge or disavow (`op`) for the path's sensor, or in bulk.
  util::Status sensorExceptionsOp(webctx::Context& c, int op);
  util::Status bulkExceptionsOp(webctx::Context& c, int op);
  util::Status updateSensorPackageExceptions(webctx::Context& c, domain::SensorCatalogItem& sensor);
  util::Status sensorPwCheck(webctx::Context& c);
  util::Status postSensorValidation(webctx::Context& c);
  // Asks the configuration manager to apply the sensor's desired state; its
  // apply status ("inprogress" for a connected sensor, "pending" for one
  // that is not), or none after answering the failure (in `reply`).
  std::optional<std::string> applyForStatus(webctx::Context& c, const std::string& uid, util::Status& reply);

  // Zeek package bundles, a sensor's direct bundle and the input-file
  // upload (bundles.cpp).
  void BindBundleHandlers();
  util::Status listBundles(webctx::Context& c);
  util::Status getBundle(webctx::Context& c);
  util::Status getBundleFile(webctx::Context& c);
  util::Status saveBundle(webctx::Context& c);
  util::Status updateBundle(webctx::Context& c);
  util::Status copyBundle(webctx::Context& c);
  util::Status deleteBundle(webctx::Context& c);
  util::Status uploadFile(webctx::Context& c);
  util::Status putSensorBundle(webctx::Context& c, domain::SensorCatalogItem& sensor);
  util::Status deleteSensorBundle(webctx::Context& c, domain::SensorCatalogItem& sensor);
  bool parseBundleID(webctx::Context& c, std::string_view log, std::string_view text, int64_t& id, util::Status& reply);
  // Whether the session may read the bundle; false after the tenant
  // check's refusal (in `reply`).
  bool readableBundle(webctx::Context& c, int64_t id, util::Status& reply);
  // Applies to the sensor and answers as its own bundle API does: 202
  // {"message": "pending"} with "Location" while a connected sensor takes
  // it, else 200 {"message": "success"}.
  util::Status answerSensorApply(webctx::Context& c, const std::string& uid);
  // What both direct-bundle changes check first: the audit type and the
  // sensor, the tenant (its tenant into `tenant`), no policy over the
  // sensor; the refusal's reply, or none.
  std::optional<util::Status> sensorBundleChecks(webctx::Context& c, const domain::SensorCatalogItem& sensor,
                                                 security::audit::ActionType type, std::string& tenant);
  // A sensor's direct-bundle changes run one at a time.
  KeyedMutex sensorBundleWrites;

  // A sensor's file-valued properties through the proxy (sensorfiles.cpp).
  void BindSensorFileHandlers();
  // A check run after the tenant check; the refusal's reply, or none.
  using FileGate = std::function<std::optional<util::Status>(webctx::Context&)>;
  util::Status uploadSensorFile(webctx::Context& c, domain::SensorCatalogItem& sensor, const std::string& property,
                                std::string_view field, std::string_view nameParam, const FileGate& gate);
  util::Status deleteSensorFile(webctx::Context& c, domain::SensorCatalogItem& sensor, const std::string& property,
                                const FileGate& gate);
  // The property's new value stored for the sensor and applied: 202 with
  // "Location" for a connected sensor (its pending data cleared), else 200.
  util::Status finishSensorFileChange(webctx::Context& c, const std::string& uid, const std::string& property,
                                      const std::string& value, int64_t fileID);
  // Packet capture (or YARA) reported enabled by the connected sensor; the
  // refusal otherwise (502 not connected, 503 not enabled).
  std::optional<util::Status> featureGate(webctx::Context& c, const std::string& uid, bool yara);

  // Exporter filters (exporters.cpp).
  util::Status getExporterFilters(webctx::Context& c);
  util::Status addExporterFilter(webctx::Context& c);
  util::Status updateExporterFilter(webctx::Context& c);
  util::Status deleteExporterFilter(webctx::Context& c);
  util::Status deleteExporterFilters(webctx::Context& c);
  util::Status getExporterLogs(webctx::Context& c);
  util::Status getExporterIcon(webctx::Context& c);
  // Writes the text of each referenced filter into the configuration (a
  // policy's configuration and filter map, or a sensor's exceptions and
  // filter exceptions), the references resolved against the tenant's and
  // the shared filters, exporter types against `base` under `config`.
  ReconcileResult reconcileExporterFilters(vxjson::JSONObject& config, vxjson::JSONObject& filters,
                                           const std::optional<std::string>& tenant, const vxjson::JSONObject& base,
                                           const metadata::ConfigMetadata& md, const metadata::ExporterMetadata* em);

  // Secrets.
  util::Status getSecretKeys(webctx::Context& c);
  util::Status getSecretPredefinedKeys(webctx::Context& c);
  util::Status createSecret(webctx::Context& c);
  util::Status updateSecret(webctx::Context& c);
  util::Status deleteSecret(webctx::Context& c);

  // Suricata VLAN tenants (suricata_tenant.cpp).
  util::Status getSuricataTenant(webctx::Context& c);
  util::Status getSuricataTenantsBySensorPolicyID(webctx::Context& c);
  util::Status createSuricataTenant(webctx::Context& c);
  util::Status updateSuricataTenant(webctx::Context& c);
  util::Status deleteSuricataTenant(webctx::Context& c);
  util::Status deleteSuricataTenants(webctx::Context& c);
  util::Status validateVLAN(webctx::Context& c);
  // Each distinct sensor policy once, in the order given, through the
  // configuration manager; failures are only logged.
  void applyTenantPolicies(const apidclient::RemoteUserContext& user, const std::vector<int64_t>& policy_ids);

  // The YARA rule-file upload (yara_upload.cpp).
  util::Status addYaraRuleFiles(webctx::Context& c);
  // Offline images (offline_images.cpp).
  void BindImageHandlers();
  util::Status getSensorImagesUpdateMetadata(webctx::Context& c);
  util::Status getSensorUpdateImageByName(webctx::Context& c);
  util::Status putSensorUpdateImage(webctx::Context& c);
  util::Status activateSensorUpdateImage(webctx::Context& c);
  util::Status deleteSensorUpdateImageByName(webctx::Context& c);
  // Server backups (server_backup.cpp).
  void BindBackupHandlers();
  util::Status getServerBackup(webctx::Context& c);
  util::Status headServerBackup(webctx::Context& c);
  util::Status deleteServerBackup(webctx::Context& c);
  util::Status postServerBackup(webctx::Context& c);
  util::Status getServerBackupStatus(webctx::Context& c);
  util::Status postServerBackupRestore(webctx::Context& c);
  util::Status postServerBackupClone(webctx::Context& c);
  util::Status getServerBackupSchedule(webctx::Context& c);
  util::Status putServerBackupSchedule(webctx::Context& c);
  // The restore and clone upload: the form's "file" part streamed to the
  // manager operation the path names.
  util::Status uploadBackupImage(webctx::Context& c);
  // Packet capture (zpcap.cpp).
  util::Status downloadZPCAPHandler(webctx::Context& c);
  util::Status postZorpapcapValidateStorage(webctx::Context& c);
  // Suricata policies (suricata_policy.cpp).
  util::Status getSuricataPolicies(webctx::Context& c);
  util::Status getSuricataPolicy(webctx::Context& c);
  util::Status getSuricataPolicyDefaults(webctx::Context& c);
  util::Status getSuricataPolicyMetadata(webctx::Context& c);
  util::Status createSuricataPolicy(webctx::Context& c);
  util::Status updateSuricataPolicy(webctx::Context& c);
  util::Status deleteSuricataPolicy(webctx::Context& c);
  util::Status deleteSuricataPolicies(webctx::Context& c);
  util::Status copySuricataPolicy(webctx::Context& c);
  // Hands the policy's updater input to the updater: Set when it has
  // sources (a zero interval takes "suricata-update-interval"), else Remove.
  // Fails without an updater.
  util::Status updateUpdaterPolicy(int64_t id);
  // Remove, a failure (or no updater) only logged.
  void removeFromUpdater(int64_t id);
  // The first failure of the sources' checks; fills mirror URLs.
  util::Status validateSuricataSources(std::vector<domain::SuricataSource>& sources);
  // The text of the refusal to delete a policy in use.
  std::string handleSuricataPolicyConflict(const domain::ResourceInUseError& err);
  // The forms of the policy's tenant check: reading (a policy without
  // tenant record passes, or with ReadKnown is refused 404), changing (such
  // a policy refused) and lenient changing (it passes).
  enum class SuricataCheck { Read, ReadKnown, Change, LenientChange };
  // The refusal's reply, or none when the check passes.
  std::optional<util::Status> checkSuricataPolicyTenant(webctx::Context& c, int64_t id, SuricataCheck form);
  // ":id" as a policy id, or false after the reply 400 `text`.
  bool parseSuricataPolicyID(webctx::Context& c, std::string_view text, int64_t& id, util::Status& reply);
  // The create and update checks of a policy body, in order; the refusal.
  std::optional<util::Status> checkSuricataPolicyBody(webctx::Context& c, domain::SuricataPolicy& p, bool create);
  // The policy with its file information and usage, secrets redacted.
  vxjson::JSONValue suricataPolicyResponse(const domain::SuricataPolicy& p);

  // Suricata rules and modifiers of one policy (suricata_rules.cpp).
  util::Status getSuricataStatus(webctx::Context& c);
  util::Status getSuricataRulesTypes(webctx::Context& c);
  util::Status getSuricataRule(webctx::Context& c);
  util::Status getSuricataRules(webctx::Context& c);
  util::Status getSuricataRulesModifiers(webctx::Context& c);
  util::Status downloadSuricataRulesModifiers(webctx::Context& c);
  util::Status addSuricataRulesModifiers(webctx::Context& c);
  util::Status updateSuricataRuleModifiers(webctx::Context& c);
  util::Status deleteSuricataRuleModifiers(webctx::Context& c);
  // Suricata rule checks that store nothing (suricata_validate.cpp).
  util::Status validateSuricataRules(webctx::Context& c);
  util::Status validateSuricataRule(webctx::Context& c);
  util::Status validateSuricataRuleOptions(webctx::Context& c);
  util::Status validateSuricataRuleModifiers(webctx::Context& c);
  util::Status validateSuricataRuleUpdates(webctx::Context& c);
  // Policies (policies.cpp, policychanges.cpp) and sensor groups with the
  // global group (groups.cpp).
  util::Status getPolicies(webctx::Context& c);
  util::Status getPolicy(webctx::Context& c);
  util::Status getPolicyMetadata(webctx::Context& c);
  util::Status getPolicyDefaults(webctx::Context& c);
  util::Status addPolicy(webctx::Context& c);
  util::Status copyPolicy(webctx::Context& c);
  util::Status addPolicyFromSensor(webctx::Context& c);
  util::Status updatePolicy(webctx::Context& c);
  util::Status updatePolicyConfig(webctx::Context& c);
  util::Status deletePolicy(webctx::Context& c);
  util::Status deletePolicies(webctx::Context& c);
  util::Status policyPwCheck(webctx::Context& c);
  util::Status postPolicyValidation(webctx::Context& c);
  util::Status getSensorGroups(webctx::Context& c);
  util::Status getSensorGroup(webctx::Context& c);
  util::Status addSensorGroup(webctx::Context& c);
  util::Status updateSensorGroup(webctx::Context& c);
  util::Status updateSensorGroups(webctx::Context& c);
  util::Status deleteSensorGroup(webctx::Context& c);
  util::Status deleteSensorGroups(webctx::Context& c);
  util::Status getSuperGroup(webctx::Context& c);
  util::Status updateSuperGroup(webctx::Context& c);
  // Sensor software updates (sensor_update.cpp), upgrade schedules
  // (upgrade_schedule.cpp) and the time-zone list (timezones.cpp).
  util::Status postSensorUpdateTrigger(webctx::Context& c);
  util::Status deleteSensorUpdateTrigger(webctx::Context& c);
  util::Status getSensorUpdates(webctx::Context& c);
  util::Status getSensorUpdating(webctx::Context& c);
  util::Status resetUpdateError(webctx::Context& c);
  util::Status getOfflineUpdateStatus(webctx::Context& c);
  util::Status resumeUpdate(webctx::Context& c);
  util::Status getSensorUpdateStatus(webctx::Context& c);
  util::Status getSensorUpdateStatusByUID(webctx::Context& c);
  util::Status updateUpgradeManagerConfig(webctx::Context& c);
  util::Status resetCompleted(webctx::Context& c);
  util::Status addScheduleWindow(webctx::Context& c);
  util::Status updateScheduleWindow(webctx::Context& c);
  util::Status deleteScheduleWindow(webctx::Context& c);
  util::Status getScheduleWindow(webctx::Context& c);
  util::Status getScheduleWindows(webctx::Context& c);
  util::Status getScheduleWindowStatus(webctx::Context& c);
  util::Status getScheduleStatusByPolicyID(webctx::Context& c);
  util::Status getAllPoliciesScheduleStatus(webctx::Context& c);
  util::Status retryFailedScheduleUpdates(webctx::Context& c);
  util::Status dismissFailedScheduleUpdates(webctx::Context& c);
  util::Status dismissSuccessScheduleUpdates(webctx::Context& c);
  util::Status getTimezones(webctx::Context& c);
  void BindUpdateHandlers();
  // The status list's encoded replies, kept for the state of the store
  // they were read from (kept_replies.h).
  std::shared_ptr<KeptReplies> statusLists;

  // Changes of one policy run one at a time, from their read of the stored
  // policy to their publish, so that neither undoes the other's fields.
  KeyedMutex policyWrites;

  // The policy read (into `out` when given): none when it exists, else the
  // reply (404 `not_found` or 500).
  std::optional<util::Status> readSuricataPolicy(webctx::Context& c, int64_t id, std::string_view not_found,
                                                 domain::SuricataPolicy* out = nullptr);
};

}  // namespace tavrin::sensorapi::app
