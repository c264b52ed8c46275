// The REST API of the group "/tavrin/v1": the one sensor API object that
// carries its handlers, and the route table that places each handler behind
// its audit action-type setter, change lock and permission guard.
//
// The table is data (RouteTable): every row names its method, path, handler
// slot, guard actions in order, setter, lock position and the condition
// under which it exists. AddHandlers registers a row when its condition
// holds for this server and its handler slot is bound; the slots of handlers
// that are not built yet stay unbound, so those rows are simply absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/services.h"
#include "lib/util/error.h"
#include "lib/vxjson/describer.h"
#include "lib/webctx/webctx.h"
#include "security/audit/actiontype.h"

namespace tavrin::backupmgr {
class Manager;
}
namespace tavrin::offlineupdates {
class ImageMgr;
}
namespace tavrin::config {
struct SensorsConfig;
}
namespace tavrin::domain {
class DBRepo;
class ConfigManagerRepo;
class TavrinSecretRepo;
class ConfigurationManagerApplier;
class ConnectorRepo;
class Consumer;
class FileSourceConnectorInvoker;
class FileSourceDBService;
class Queue;
}  // namespace tavrin::domain
namespace tavrin::pkg::processor {
class FileSourceConsumer;
}
namespace tavrin::updater {
class Manager;
}
namespace tavrin::httpforwarder {
class Server;
struct ServerConfig;
}  // namespace tavrin::httpforwarder
namespace tavrin::metrics {
class DiskStore;
class Gatherer;
}  // namespace tavrin::metrics
namespace tavrin::security::audit {
class Endpoints;
}
namespace tavrin::sensorapi::brobundle {
class Manager;
}
namespace tavrin::sensorapi::configuration {
class ConnectedSensors;
class Manager;
}
namespace tavrin::sensorapi::brobundle {
class Manager;
}
namespace tavrin::sensorapi::upgrademanager {
class SensorUpdateManager;
}
namespace tavrin::serversettings {
class ServerSettings;
}
namespace tavrin::web {
class App;
class Group;
}  // namespace tavrin::web

namespace tavrin::sensorapi::app {

class ContentProcessors;
class UpdaterLoop;

// Where the change lock stands among a row's wrappers.
enum class Lock { None, BeforeGuard, AfterGuard };

// When a row exists.
enum class When {
  Always,
  Metrics,        // not single-sensor, and a metrics gatherer exists
  MetricsStore,   // Metrics, and the time-series store exists
  MultiSensor,    // not single-sensor
  ImageManager,   // an offline-image manager exists
  BackupManager,  // a backup manager exists
  Documentation,  // "development-mode" or "expose-swagger"
};

struct RouteRow {
  int No = 0;  // the order of registration
  std::string_view Method;
  std::string_view Path;     // inside the group
  std::string_view Handler;  // the handler slot's name
  std::vector<std::string_view> Guard;  // permission actions, strongest first; empty: none
  std::optional<security::audit::ActionType> Setter;
  Lock LockAt = Lock::None;
  When Condition = When::Always;
  // A reply from memory, its guard and middleware too: the route is added
  // as never blocking (web::Group::AddNeverBlocking).
  bool FromMemory = false;
};

// Every row, in registration order.
const std::vector<RouteRow>& RouteTable();

// What the handlers of the table read and answer, by handler name, for the
// API document (lib/vxjson/describer.h).
const std::vector<vxjson::BodyDoc>& BodyTable();

// What decides the conditions of the rows.
struct Conditions {
  bool single_sensor = false;
  bool metrics = false;  // a metrics gatherer
  bool metrics_store = false;
  bool image_manager = false;
  bool backup_manager = false;
  bool documentation = false;
};
bool Holds(When when, const Conditions& c);

// The "/info" values that come from the server configuration rather than
// the sensors block.
struct ServerInfo {
  std::string VantrelCloudEnv;  // "prod" when empty
  bool SuricataRulesMgmtEnable = false;
  bool SuricataVLANEnable = false;
  // The main listener's certificate file (PEM); empty without TLS.
  std::string CertificatePath;
};

// What New builds the object from; the object owns none of it, and all of
// it outlives the object.
struct Services {
  config::SensorsConfig* Config = nullptr;  // required
  domain::DBRepo* DB = nullptr;             // required
  domain::TavrinSecretRepo* SecretService = nullptr;
  // The time-series store of aggregated metrics; none in single-sensor mode
  // or with storage disabled.
  metrics::DiskStore* TSDB = nullptr;
  // The metrics gatherer whose registry "/metrics" serves; the same one the
  // configuration manager polls with.
  metrics::Gatherer* MetricsGatherer = nullptr;
  // The configuration manager as the settings hooks see it; none: no hooks.
  domain::ConfigurationManagerApplier* ConfigManager = nullptr;
  // The configuration manager's connected sensors; none: every sensor reads
  // as not connected.
  const sensorapi::configuration::ConnectedSensors* Connections = nullptr;
  // The configuration manager itself: the sensor proxy forwards through it
  // and the apply-changes preview computes with it; none: proxied calls
  // answer 502 and apply-changes "Not connected to server".
  sensorapi::configuration::Manager* Manager = nullptr;
  // The time of the proxy's per-session follow-up definitions (120 s) and
  // of the SSH-key reset codes (5 minutes); none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> ProxyClock;
  // The upgrade facade: the offline update queue, the update records and
  // the schedule manager behind it; none (single-sensor mode): the
  // sensor-update rows that reach it and the upgrade-schedule rows stay
  // absent.
  sensorapi::upgrademanager::SensorUpdateManager* Updates = nullptr;
  // The store as the delta previews read it; none: no pending delta shown.
  domain::ConfigManagerRepo* ConfigRepo = nullptr;
  security::audit::Endpoints* AuditViewer = nullptr;
  // The settings whose change hooks re-apply configuration; none: the
  // process-wide settings.
  serversettings::ServerSettings* Settings = nullptr;
  bool SingleSensorMode = false;
  // "web-req-size-limit": the most file bytes one YARA rule-file upload may
  // carry; 0: the multipart reader's own limit.
  int64_t RequestSizeLimit = 0;
  ServerInfo Info;
  // The handler of the documentation page's row ("/swagger/*"); none: the
  // row stays absent.
  webctx::Handler DocumentationPage;
  // The job queue; none in single-sensor mode (policy updates of the
  // content processors are then only logged as failed, and the bulk
  // catalogue change is not served).
  domain::Queue* Queue = nullptr;
  // What the content processors need besides DB: the file-source listing
  // of the scheduler and the connector instances; both required by
  // StartProcessors.
  domain::FileSourceDBService* FileSourceDB = nullptr;
  domain::ConnectorRepo* ConnectorDB = nullptr;
  // The connector fetch of a file source; none: no connector runtime.
  std::shared_ptr<domain::FileSourceConnectorInvoker> ConnectorInvoker;
  // The Zeek bundle store: the bundles a policy may name, the packages a
  // sensor's detail shows as "packages.current", and where a policy made
  // from a sensor keeps the sensor's own bundle; none: no bundles are
  // listed, "packages.current" stays empty and such a policy cannot take
  // one over.
  sensorapi::brobundle::Manager* Bundles = nullptr;
  // Collection changes the content processors carry to their policies at
  // once ("thread-pools"."collection-sync"); 0: 4.
  size_t CollectionSyncThreads = 0;
};

// What the configuration manager's set-up takes from here: the server's
// own URL of a sensor's API through the proxy
// ("<self-scheme>://<self-hostname>/tavrin/v1/sensor/instance/:uid"),
// written into the block's forwarding settings; and the request forwarder
// built from those settings ("max-http-body" 0 or absent: the forwarder's
// default limit).
std::string ForwardingBaseURL(config::SensorsConfig& cfg);
httpforwarder::ServerConfig ForwarderConfig(config::SensorsConfig& cfg);
std::unique_ptr<httpforwarder::Server> NewForwarder(config::SensorsConfig& cfg);

// It is also what the file-source processor needs of it, so a connector's
// finished file reaches the sensors, and what the GraphQL layer needs of it
// (a single-sensor server, with no job queue, applies policy updates
// through it).
class SensorAPI final : public domain::FileSourceProcessorApplier, public domain::APIInterface {
 public:
  // Builds the forwarding base URL into the block, fills the fields and,
  // when a configuration manager is given, registers the two settings hooks.
  static util::Result<std::shared_ptr<SensorAPI>> New(Services services);
  ~SensorAPI() override;
  SensorAPI(const SensorAPI&) = delete;
  SensorAPI& operator=(const SensorAPI&) = delete;

  // Registers the table's rows on `group` (the "/tavrin/v1" group with its
  // session chain already installed). Once, before serving.
  void AddHandlers(web::App& e, web::Group& group);

  // The conditions as this object sees them (after AddHandlers).
  Conditions RouteConditions() const;
  // The handler of a slot, or an empty function when the slot is unbound.
  webctx::Handler HandlerFor(std::string_view name);
  // The rows AddHandlers registered, in order.
  const std::vector<int>& RegisteredRows() const { return registered_; }

  domain::DBRepo& Database() const { return *services_.DB; }

  // Ends the settings hooks' use of the configuration manager (waiting for a
  // hook still applying): called before the manager goes, since the
  // process-wide settings keep their hooks for ever.
  void DetachConfigManager();

  // ---- the content processors (processors.cpp)

  // Creates and starts the YARA consumer with its result loop, the
  // collection-sync debouncer, the file-source consumer and its scheduler.
  // A failure ("unable to create yara factory: ...", "unable to create file
  // source scheduler: ...") leaves none running. Once.
  util::Status StartProcessors();
  // Stops them in the order file-source consumer, YARA consumer, scheduler,
  // debouncer, and waits for each. Idempotent.
  void StopProcessors();
  // None before StartProcessors.
  std::shared_ptr<domain::Consumer> GetYaraRulesetConsumer() override;
  std::shared_ptr<pkg::processor::FileSourceConsumer> GetFileSourceConsumer() override;
  std::string GetFileContentPath() override;
  bool GetYaraEnforceCheck() override;
  // Hands the ids to the debouncer; without one a non-empty list is logged
  // and dropped.
  void ScheduleCollectionSync(const std::vector<int64_t>& collection_ids) override;
  // One policy update, as the user "SYSTEM" (not `user`), for the policies
  // that use the file source ("getting policy ids for file source %d:
  // %w"): published on the job queue, or without one applied at once. A
  // source no policy uses is logged and passes; a failed publish or apply
  // is logged and returned.
  util::Status ApplyConfigurationToFileSource(const apidclient::RemoteUserContext& user,
                                              int64_t file_source_id) override;
  // One policy update as the user "SYSTEM" (see SendPolicyUpdate).
  util::Status SendSystemPolicyUpdate(const std::vector<int64_t>& policy_ids);
  // Applies configuration to the sensors of each policy in turn through the
  // configuration manager, on `user`'s behalf; a failure is logged and the
  // next is still done. Without a manager a non-empty list is logged.
  void ApplyConfigurationToSensorPolicies(const apidclient::RemoteUserContext& user,
                                          const std::vector<int64_t>& policy_ids) override;
  // The same on nobody's behalf (the content processors' own updates).
  void ApplyConfigurationToSensorPolicies(const std::vector<int64_t>& policy_ids);

  // ---- the server backup routes (server_backup.cpp)

  // The backup manager the routes adapt; none: the rows stay absent. It
  // outlives the object's serving. Set before AddHandlers.
  void SetBackupMgr(backupmgr::Manager* m);
  backupmgr::Manager* BackupMgr() const;

  // ---- the offline image routes (offline_images.cpp)

  // The image manager the routes serve the files of, also handed to the
  // configuration manager; none: the rows stay absent. Set before
  // AddHandlers.
  void SetOfflineUpdateImageMgr(std::shared_ptr<offlineupdates::ImageMgr> m);
  std::shared_ptr<offlineupdates::ImageMgr> OfflineUpdateImageMgr() const;

  // ---- the Suricata rule updater (updaterloop.cpp)

  // The updater outlives the object's use of it: the server joins
  // JoinUpdateManager before the updater goes.
  void SetUpdateManager(updater::Manager* m);
  updater::Manager* getUpdateManager();
  // Starts the updater's run and the output loop, then hands every stored
  // Suricata policy with sources to the updater. Once.
  util::Status RunUpdateManager();
  // Waits until the updater's run has ended (its context must end) and
  // every build result taken has been handled.
  void JoinUpdateManager();

  struct Impl;

 private:
  explicit SensorAPI(Services services);

  struct ApplierSlot;
  // The job queue's policy update done here: the policies' sensors
  // recomputed and applied on `user`'s behalf; the first failure returned
  // after every sensor was tried.
  util::Status applyPolicyUpdate(const apidclient::RemoteUserContext& user, const std::vector<int64_t>& policy_ids);
  // applyPolicyUpdate as the user "SYSTEM" with a fresh request id: how
  // background work applies its updates without a job queue.
  std::function<util::Status(const std::vector<int64_t>&)> systemDirectUpdate();

  Services services_;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<ApplierSlot> applier_slot_;
  std::unique_ptr<ContentProcessors> processors_;
  std::unique_ptr<UpdaterLoop> updater_;
  std::vector<int> registered_;
  backupmgr::Manager* backup_mgr_ = nullptr;
  std::shared_ptr<offlineupdates::ImageMgr> image_mgr_;
};

}  // namespace tavrin::sensorapi::app
