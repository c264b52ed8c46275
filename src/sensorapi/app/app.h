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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"
#include "security/audit/actiontype.h"

namespace tavrin::config {
struct SensorsConfig;
}
namespace tavrin::domain {
class DBRepo;
class ConfigManagerRepo;
class TavrinSecretRepo;
class ConfigurationManagerApplier;
class Queue;
}  // namespace tavrin::domain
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
namespace tavrin::sensorapi::configuration {
class ConnectedSensors;
}
namespace tavrin::serversettings {
class ServerSettings;
}
namespace tavrin::web {
class App;
class Group;
}  // namespace tavrin::web

namespace tavrin::sensorapi::app {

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
};

// Every row, in registration order.
const std::vector<RouteRow>& RouteTable();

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
  // The store as the delta previews read it; none: no pending delta shown.
  domain::ConfigManagerRepo* ConfigRepo = nullptr;
  // The job queue the bulk catalogue change publishes its applies to; none:
  // no bulk change.
  domain::Queue* JobQueue = nullptr;
  security::audit::Endpoints* AuditViewer = nullptr;
  // The settings whose change hooks re-apply configuration; none: the
  // process-wide settings.
  serversettings::ServerSettings* Settings = nullptr;
  bool SingleSensorMode = false;
  ServerInfo Info;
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

class SensorAPI {
 public:
  // Builds the forwarding base URL into the block, fills the fields and,
  // when a configuration manager is given, registers the two settings hooks.
  static util::Result<std::shared_ptr<SensorAPI>> New(Services services);
  ~SensorAPI();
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

  struct Impl;

 private:
  explicit SensorAPI(Services services);

  Services services_;
  std::unique_ptr<Impl> impl_;
  std::vector<int> registered_;
};

}  // namespace tavrin::sensorapi::app
