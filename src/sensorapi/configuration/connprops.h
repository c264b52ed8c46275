// Everything the server knows of one connected sensor instance
// (ConnectionProperties), the outcome of one configuration apply
// (ApplyStatusProps) and the body of a sensor's error reply
// (SensorErrorResponse).
//
// A record is made when an instance connects, attached to its driver and
// read and changed by that instance's one fetch-and-apply task and by
// request handlers. `Lock` guards it; it is taken through
// vxsync::ReentrantLocker handles with the record as their context, locked
// and unlocked on one thread, and never held across a call to the sensor.
// All of this runs on blocking threads (the drivers block), never on an I/O
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.h"
#include "domain/records.h"
#include "lib/apidclient/usercontext.h"
#include "lib/metadata/apirecords.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/timeapi/clock.h"
#include "lib/util/error.h"
#include "lib/vxjson/packed.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"
#include "lib/vxsync/channel.h"
#include "lib/vxsync/flags.h"
#include "sensorapi/configuration/filerecords.h"
#include "sensorapi/configuration/keptmetrics.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"

namespace tavrin::vxjson {
class Schema;
}

namespace tavrin::sensorapi::configuration {

using apidclient::RemoteUserContext;
using sensordriver::SensorDriver;
using sensordriver::SensorDriverPtr;
using vxjson::BoolMap;
using vxjson::JSONObject;

// The states of an apply.
inline constexpr std::string_view ApplyStatusUnknown = "unknown";
inline constexpr std::string_view ApplyStatusInProgress = "inprogress";
inline constexpr std::string_view ApplyStatusSuccess = "success";
inline constexpr std::string_view ApplyStatusFailed = "failed";
inline constexpr std::string_view ApplyStatusPending = "pending";
inline constexpr std::string_view ApplyStatusMigrating = "migrating";

// The JSON body of a sensor's error reply; every field left out when empty.
struct SensorErrorResponse {
  std::string Title;
  std::string Description;
  std::string Diagnostics;
  std::map<std::string, std::string> Fields;

  template <class R = SensorErrorResponse>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("title", &R::Title, OmitEmpty), Field("description", &R::Description, OmitEmpty),
                          Field("diagnostics", &R::Diagnostics, OmitEmpty), Field("fields", &R::Fields, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SensorErrorResponse);

// The text form of an error reply in messages: "nil" for none; else the
// non-empty title, description and diagnostics and, with fields,
// "fields:map[\"k\":\"v\" ...]", joined with " - ".
std::string String(const SensorErrorResponse* r);
// The plain record form: "{title description diagnostics map[k:v ...]}"
// (an empty reply: "{   map[]}").
std::string PlainForm(const SensorErrorResponse& r);

// The outcome of one apply, shown by the sync-status resource.
class ApplyStatusProps {
 public:
  std::string ConfigurationApplyStatus = std::string(ApplyStatusUnknown);
  std::string ConfigurationErrorMessage;
  std::string ConfigurationDiagnostics;

  // Appends the names and sorts the list.
  void AddFailedFields(const std::map<std::string, std::string>& fields);
  void AddFailedFieldNames(const std::vector<std::string>& names);
  const std::vector<std::string>& GetFailedFields() const { return failedFields; }
  // "apply status:<status>", then " - <message>", " - <diagnostics>" and
  // " - fields:[\"a\" \"b\"]" for those that are not empty.
  std::string String() const;
  // Failed with the message and no diagnostics.
  void setFailed(std::string message);
  // Failed with the message; with an error body that has a title and a
  // description the message is "<prefix>: <title>. <description>.", with
  // one of them "<prefix>: <it>.", and the diagnostics are the body's.
  void setFailedWithResponse(const SensorErrorResponse* r, std::string_view prefix, std::string message);
  bool Succeeded() const { return ConfigurationApplyStatus == ApplyStatusSuccess; }

  // The audit record's "apply_context": the three exported texts.
  template <class R = ApplyStatusProps>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("ConfigurationApplyStatus", &R::ConfigurationApplyStatus),
                          Field("ConfigurationErrorMessage", &R::ConfigurationErrorMessage),
                          Field("ConfigurationDiagnostics", &R::ConfigurationDiagnostics));
  }

 private:
  std::vector<std::string> failedFields;
};
VXJSON_OUT_OF_LINE_CODEC(ApplyStatusProps);

using ConfigMetadataPtr = std::shared_ptr<metadata::ConfigMetadata>;
using ExporterMetadataPtr = std::shared_ptr<metadata::ExporterMetadata>;

class ConnectionProperties {
 public:
  // Use NewConnectionProps.
  ConnectionProperties() = default;
  ConnectionProperties(const ConnectionProperties&) = delete;
  ConnectionProperties& operator=(const ConnectionProperties&) = delete;

  // ---- identity and link
  std::string RemoteIdentity;
  int64_t SensorDatabaseID = 0;
  std::string InvocationID;

  // ---- live configuration
  bool LiveConfigurationQueryStatus = false;
  JSONObject RawLiveConfiguration;
  // The sensor's configuration as a cycle works on it from its record step
  // on. Between cycles it is absent and kept packed (keptLive): at a
  // thousand keys its tree is most of what a connected sensor costs, and
  // thousands are connected. Readers outside a cycle take it through Live().
  JSONObject LiveConfiguration;
  vxjson::PackedObject keptLive;
  std::optional<BoolMap> APIPaths;  // absent while unknown: every path counts as available

  // ---- what the poll reads
  bool LoginBannerQueryStatus = false;
  std::string LoginBannerText;
  bool CapabilitiesQueryStatus = false;
  domain::SensorCapabilities Capabilities;
  std::shared_ptr<domain::SensorServicesHealth> ServicesStatus;
  domain::SensorHealth NonServiceHealth;
  bool InformationQueryStatus = false;
  JSONObject Information;
  bool BroInputsQueryStatus = false;
  std::vector<metadata::BroInput> BroInputs;
  bool ResourceServiceQueryStatus = false;
  sensordriver::ResourceFileInfoResponse ResourceServices;
  bool LivePackagesQueryStatus = false;
  // Absent when the sensor never reported a list; it may be empty.
  std::optional<std::vector<metadata::MorskApidPackageInfo>> LivePkgInfo;
  BoolMap livePkgs;
  bool MetricsQueryStatus = false;
  KeptMetrics Metrics;
  bool exporterMetaNeeded = false;
  ExporterMetadataPtr exporterMeta;
  bool metadataNeeded = false;
  ConfigMetadataPtr rawMetadata;
  ConfigMetadataPtr metadata;
  // The file-valued parameters of `fileParamsOf` (the schema held when
  // they were listed), in key order: a poll's file reads walk these twice,
  // not the thousand-odd parameters. Only the fetch touches them.
  ConfigMetadataPtr fileParamsOf;
  std::vector<std::string> fileParams;
  bool reconcileMetadata = false;
  bool packagesMetaNeeded = false;
  metadata::PackagesMeta packagesMeta;
  bool ZpcapEnabled = false;
  bool zpcapSchemaNeeded = false;
  std::shared_ptr<const vxjson::Schema> zpcapSchema;
  // Absent while not known; asked until known, then kept for the record.
  std::optional<std::vector<metadata::MorskApidCommand>> ZpcapConfigOptions;
  bool zpcapGCSKeyDetected = false;
  bool zpcapGCSKeySupported = false;
  bool YaraEnabled = false;
  bool suricataEnabled = false;
  // Whether the sensor's live configuration has the feature on, as the
  // last fetch recorded it: additions of "yara-file-id" and of "suricata"
  // keys wait for it.
  bool yaraIsRunning = false;
  bool suricataIsRunning = false;
  bool suricataTenantsSupported = false;
  bool suricataTenantsQueryStatus = false;
  std::string suricataTenantsGenID;
  std::vector<std::string> suricataTenantsRuleFiles;
  std::vector<std::string> FailedMetrics, WarningMetrics, UnknownMetrics;
  std::optional<std::vector<metadata::MorskApidCommand>> OptionsMetrics;
  bool AutoScalingMode = false;
  bool MorskServerSettingsLoaded = false;
  std::chrono::system_clock::time_point LastPolled{};

  // ---- the desired configuration as this pass read it (DesiredConfigOf)
  // The store's count of ended writes; none: every read goes to the store.
  std::function<uint64_t()> storeWrites;
  // Whether the writes that ended after the `after`-th and at or before the
  // `upto`-th changed only other sensors' own rows, not this sensor's desired
  // state; none: any ended write counts as a change.
  std::function<bool(uint64_t after, uint64_t upto, int64_t sensorID)> storeOnlyOthersWrote;
  struct DesiredRead {
    uint64_t writes = 0;  // the count before the read
    int64_t sensorID = 0;
    JSONObject value;
    // The last-known configuration and the stored desired values the value
    // was made from, when the read brought them (LastKnownConfigOf, the
    // sync's write and the end write compare with them).
    std::optional<JSONObject> lastKnown, stored;
  };
  std::optional<DesiredRead> desiredRead;  // the pass's own: cleared at its start and end
  // ---- the sensor record as the running cycle last read it (SensorRecordOf)
  // Only the running cycle's thread touches it; it goes at the cycle's end
  // and before a park.
  struct SensorRead {
    uint64_t writes = 0;  // the count before the read
    domain::SensorCatalogItem record;
  };
  std::optional<SensorRead> sensorRead;
  bool SupportsYara = false;

  // ---- cycle and apply state
  mutable std::shared_mutex Lock;
  bool updateInProgress = false;
  vxsync::Channel<bool> polledCh{1};
  std::once_flag closePolledChOnce;
  std::shared_ptr<ApplyStatusProps> ApplyStatusProperties;
  std::vector<util::Error> sensorAPIErrors;
  std::atomic<bool> configurationApplyRequested{false};
  JSONObject PendingConfigurationDeltaToApply;
  // The link of this instance; the driver owns the record, so the record
  // only points back.
  SensorDriver* driver = nullptr;
  // The manager's polling of this connection (its interval timer).
  std::shared_ptr<void> poll;
  // What the cycle's waits (the Suricata restart repetitions) sleep on, and
  // the manager's stop, which ends such a wait at once.
  std::shared_ptr<timeapi::Clock> clock;
  std::stop_token stop;
  int64_t serverConnectionSeqNum = 0;
  JSONObject RequestDataExceptions;
  std::shared_ptr<vxsync::Flags> PendingPropertyChangeLocks = std::make_shared<vxsync::Flags>();
  // The manager's cycle running on this connection, while one runs.
  std::shared_ptr<void> runningCycle;
  BoolMap PendingFileProps;

  // ---- files (the file-valued keys)
  // What the latest poll found on the sensor, by key; rebuilt by every poll.
  std::map<std::string, std::shared_ptr<FilePollData>> Files;
  // Uploads recorded by the handlers and sent by their PushFile; only the
  // applying task touches them, so they need no lock.
  std::map<std::string, std::shared_ptr<FilePushInfo>> PendingFileUploads;
  // The Suricata configuration files of one combined upload.
  std::map<std::string, std::shared_ptr<FilePushInfo>> PendingSuricataUploads;
  // The failure of the latest combined Suricata upload; cleared before
  // every push pass.
  std::optional<util::Error> SuricataTarBallErr;

  // Records (replacing an earlier one) the upload of a stored file for the key.
  void RecordFileUpload(const std::string& key, FileMetadata meta, domain::SensorFilesRepo* db,
                        domain::FileMgrID id);
  void RecordSuricataUpload(const std::string& key, FileMetadata meta, domain::SensorFilesRepo* db,
                            domain::FileMgrID id);

  // The live configuration for a reader holding the lock (shared or not):
  // the cycle's tree while one is held, else the packed one unpacked.
  JSONObject Live() const;
  // The exclusive lock held: the tree made from the packed form (unless a
  // tree is held) when a cycle keeps working on the last one known (the
  // sensor's configuration could not be read; a cycle that read it works
  // on that, and the packed one is dropped unread); at a cycle's end the
  // tree packed again.
  void TakeLive();
  void PackLive();

  // RemoteIdentity: records are named by it in messages and lock reports.
  std::string String() const { return RemoteIdentity; }
  void SetAllMetadataNeeded();
  // The information value of the key as text: the default when absent and
  // one is given, else "NULL" for a missing value.
  std::string infoString(std::string_view key, std::optional<std::string> def = std::nullopt) const;
  // One GET of a sensor endpoint into an object: an empty object on a 2xx
  // reply is the error "Empty JSON object"; another status an error with
  // the reply's text.
  util::Result<JSONObject> loadJSONFromConnection(const RemoteUserContext* ctx, const sensordriver::URL& url,
                                                  const sensordriver::HeaderMap* headers = nullptr) const;
  // The same read started: the reply is taken in by Wait.
  sensordriver::Pending<util::Result<JSONObject>> startLoadJSON(const RemoteUserContext* ctx,
                                                                const sensordriver::URL& url,
                                                                const sensordriver::HeaderMap* headers = nullptr) const;
  // livePkgs from LivePkgInfo after a successful package read.
  void computeLivePkgs();
  const BoolMap& LivePkgs() const { return livePkgs; }
};

using ConnectionPropertiesPtr = std::shared_ptr<ConnectionProperties>;

// A new record for the driver: identity and link from it, the next
// sequence number, empty maps and lists, "unknown" health and status, and
// every "needed" flag set.
ConnectionPropertiesPtr NewConnectionProps(SensorDriver* driver);

// The record attached to the driver, or none; another kind of value is
// logged as an error and counts as none.
ConnectionPropertiesPtr GetConnProps(const SensorDriver* driver);

// Whether the sensor runs release 18 or later: "os.version" compared as
// dot-separated numbers against 18, or against 1.15 on the development
// build; a version that is not a number fails.
bool isV18OrLater(const ConnectionProperties& c);

// The sensor's desired configuration (GetSensorDesiredConfig of `db`),
// read again only when a write has ended in the store since this pass read
// it, unless every such write changed only other sensors' own rows: a pass
// asks for it at several steps and each read decodes both configuration
// tables of the sensor, while the other cycles' writes end all the time.
// The count is taken before the read, so a write ending during the read
// makes the next call read anew (or ask whose rows it changed). Called with
// the connection's lock held.
//
// DesiredReadHolds answers whether the kept read is still current (and then
// brings its count up to now) without reading.
//
// KeptReadHolds is the check both kept reads share: whether no write has
// ended since `kept_writes`, or every one since changed only other sensors'
// own rows; `kept_writes` is then brought up to now (still what the store
// holds at that count). Requires `storeWrites`.
inline bool KeptReadHolds(ConnectionProperties& c, uint64_t& kept_writes) {
  const uint64_t writes = c.storeWrites();
  if (kept_writes == writes) return true;
  if (c.storeOnlyOthersWrote && c.storeOnlyOthersWrote(kept_writes, writes, c.SensorDatabaseID)) {
    kept_writes = writes;
    return true;
  }
  return false;
}

inline bool DesiredReadHolds(ConnectionProperties& c) {
  if (!c.storeWrites || !c.desiredRead || c.desiredRead->sensorID != c.SensorDatabaseID) return false;
  return KeptReadHolds(c, c.desiredRead->writes);
}

template <class Repo>
util::Result<JSONObject> DesiredConfigOf(ConnectionProperties& c, Repo& db) {
  if (!c.storeWrites) return db.GetSensorDesiredConfig(c.SensorDatabaseID);
  const uint64_t writes = c.storeWrites();
  if (DesiredReadHolds(c)) return c.desiredRead->value;
  if constexpr (requires(JSONObject& o) { db.GetSensorDesiredAndLastKnownConfig(c.SensorDatabaseID, o, o, o); }) {
    JSONObject desired, known, stored;
    if (auto st = db.GetSensorDesiredAndLastKnownConfig(c.SensorDatabaseID, desired, known, stored); !st) {
      c.desiredRead.reset();
      return util::Fail(st.error());
    }
    c.desiredRead =
        ConnectionProperties::DesiredRead{writes, c.SensorDatabaseID, desired, std::move(known), std::move(stored)};
    return desired;
  } else {
    auto got = db.GetSensorDesiredConfig(c.SensorDatabaseID);
    if (got) {
      c.desiredRead = ConnectionProperties::DesiredRead{writes, c.SensorDatabaseID, *got, std::nullopt, std::nullopt};
    } else {
      c.desiredRead.reset();
    }
    return got;
  }
}

// The sensor's record as `read` reads it, read again only when a write has
// ended in the store since the cycle's last read of it, unless every such
// write changed only other sensors' own rows (as DesiredConfigOf): a pass
// asks for it before its fetch and again in its update check, and the tick
// that began the cycle read it just before. What a ping-time write changes
// of the record (its last ping) is nothing a cycle reads. Called on the
// running cycle's thread.
template <class Read>
util::Result<domain::SensorCatalogItem> SensorRecordOf(ConnectionProperties& c, Read&& read) {
  if (!c.storeWrites) return read();
  const uint64_t writes = c.storeWrites();
  if (auto& kept = c.sensorRead;
      kept && kept->record.ID == c.SensorDatabaseID && kept->record.UID == c.RemoteIdentity &&
      KeptReadHolds(c, kept->writes))
    return kept->record;
  auto got = read();
  if (got) {
    c.sensorRead = ConnectionProperties::SensorRead{writes, *got};
  } else {
    c.sensorRead.reset();
  }
  return got;
}

// The sensor's last-known configuration (GetSensorConfigurationBySensorID
// of `db`): the one the desired configuration DesiredConfigOf answers was
// made from, while that read holds, else read. The sync needs both in
// every pass, and reading them apart decoded the reported rows twice.
template <class Repo>
util::Result<JSONObject> LastKnownConfigOf(ConnectionProperties& c, Repo& db) {
  if (auto desired = DesiredConfigOf(c, db); !desired) return util::Fail(desired.error());
  if (c.desiredRead && c.desiredRead->sensorID == c.SensorDatabaseID && c.desiredRead->lastKnown)
    return *c.desiredRead->lastKnown;
  return db.GetSensorConfigurationBySensorID(c.SensorDatabaseID);
}

}  // namespace tavrin::sensorapi::configuration
