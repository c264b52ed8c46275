// What start-up has made so far. `serverMain` holds one `Parts` and hands
// it by reference to each step in turn (the step groups, start_*.h): a step
// reads the parts made before it and adds its own; what only one step uses
// stays inside it. The members are declared in the order their steps make
// them, so a start that unwinds destroys them newest first, before the
// releases run; an orderly stop destroys them after the releases.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "lib/logctl/logger.h"
#include "lib/vxsync/eventbus.h"
#include "lib/vxsync/pool.h"
#include "lib/vxsync/signals.h"
#include "updater/logger/logger.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin {
namespace sensordb {
class SensorDB;
}
namespace messaging::imp {
class AppMessenger;
}
namespace messaging::wshttp {
struct LinkThreads;
struct ServerListener;
}  // namespace messaging::wshttp
namespace sensorapi::configuration {
class Manager;
}
namespace sensorapi::configuration::sensordriver::softsensor {
class SoftMessenger;
}
namespace sensorapi::upgrademanager {
class Manager;
}
namespace sensorapi::brobundle {
class Manager;
}
namespace sensorapi::app {
class SensorAPI;
}
namespace httpforwarder {
class Server;
}
namespace httpclient {
class Transport;
}
namespace pkg::queue {
class NatsClient;
}
namespace security::datastore::userdb {
class UserRepository;
}
namespace security::datastore::oauth2 {
class TokenStore;
class Manager;
}  // namespace security::datastore::oauth2
namespace security::session {
class Cache;
}
namespace security::audit {
class Endpoints;
}
namespace security::providers::ldapprovider {
class Authenticator;
}
namespace security::providers::radiusprovider {
class Authenticator;
}
namespace security::providers::samlprovider {
class Authenticator;
}
namespace metrics {
class Gatherer;
class DiskStore;
}  // namespace metrics
namespace sensorgraph {
class Runtime;
struct YaraRoot;
}  // namespace sensorgraph
namespace sensorgraph::privateschema {
struct PrivateSchema;
}
namespace updater {
class UpdateManager;
}
namespace monitoring {
class Monitor;
}
namespace notifier {
class Manager;
}
namespace rest {
class API;
}
namespace webshell {
struct Config;
}
}  // namespace tavrin

namespace tavrin::cmd::vantrel_tavrind {

// ---- the two ways a step fails

// A line at fatal level: written, then the process ends with status 1 and
// nothing is released.
template <class... A>
[[noreturn]] void Fatalf(logctl::FormatAt f, const A&... a) {
  logctl::Errorf(f, a...);
  std::fflush(nullptr);
  ::_exit(1);
}

// Start-up stops: what was made so far is destroyed and released, then the
// command's failure catch logs "PROCESS IS EXITING".
[[noreturn]] inline void Raise(const std::string& text) { throw std::runtime_error(text); }

// ---- parts with a lifetime of their own

// Background work that has no release of its own: one stop token ends it
// all, and each part is joined, newest first, before the first release
// runs, so none of it writes into a store already closed.
class BackgroundWork {
 public:
  BackgroundWork() = default;
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  std::stop_token Token() const { return stop_.get_token(); }
  void Add(std::string name, std::function<void()> join);
  void StopAndJoin();

 private:
  std::stop_source stop_;
  std::vector<std::pair<std::string, std::function<void()>>> joins_;
};

// A listener's task: it reports the end of its server's serving. Leaving
// early closes the server first, so the task ends before the server goes.
class ServingTask {
 public:
  ServingTask(web::Server& s, std::function<void(const util::Error&)> ended);
  ~ServingTask();
  ServingTask(const ServingTask&) = delete;
  ServingTask& operator=(const ServingTask&) = delete;
  void Join();

 private:
  web::Server& server_;
  std::thread thread_;
};
using ServingTasks = std::vector<std::unique_ptr<ServingTask>>;

// Both sensor links: their connections on I/O threads of their own and
// their messages on handlers of their own, so that a storm of sensors never
// takes the operators' threads. Ending them closes every connection and
// stops both pools before the messengers go: a connection's last callback
// then never meets a messenger already destroyed.
struct SensorLinks {
  vxsync::IoPool io;
  vxsync::BlockingPool handlers;
  std::unique_ptr<messaging::imp::AppMessenger> appliances;
  std::unique_ptr<sensorapi::configuration::sensordriver::softsensor::SoftMessenger> soft_sensors;
  // The sensor proxy's request forwarder, which the manager forwards
  // through: it outlives the manager.
  std::unique_ptr<httpforwarder::Server> forwarder;
  // The Zeek bundle store the manager reads through: it outlives the
  // manager, also when a failed start unwinds the parts before the links
  // stop.
  std::shared_ptr<sensorapi::brobundle::Manager> bundles;
  // The connected sensors' manager: it stops after the messengers (no
  // connect reaches it any more) and before the pools its timers and
  // handlers use, so no poll writes into a store being closed.
  std::unique_ptr<sensorapi::configuration::Manager> manager;

  // The job queue that applies through the manager: closed (again) before
  // the manager goes, also when a failed start unwinds past its release.
  std::shared_ptr<pkg::queue::NatsClient> queue;
  // The upgrade facade, which reaches the manager: stopped (again) before
  // the manager goes, also when a failed start unwinds past its release.
  std::shared_ptr<sensorapi::upgrademanager::Manager> upgrades;

  // Start the link's I/O threads: the server's own counts, or those given.
  SensorLinks();
  explicit SensorLinks(const messaging::wshttp::LinkThreads& threads);
  ~SensorLinks();
  SensorLinks(const SensorLinks&) = delete;
  SensorLinks& operator=(const SensorLinks&) = delete;
  void Stop();
};

// Detaches the configuration manager from the sensor API object when it
// goes: declared after the sensor links, so it runs before the manager
// goes, whether the start ends in order or unwinds.
struct DetachManager {
  std::shared_ptr<sensorapi::app::SensorAPI> api;
  DetachManager() = default;
  ~DetachManager();
  DetachManager(const DetachManager&) = delete;
  DetachManager& operator=(const DetachManager&) = delete;
};

// ---- the parts, in the order of their steps

struct Parts {
  Parts();
  ~Parts();
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  // 1. The build record's "Build", the version the settings default to.
  std::string build_version;
  // 2. The configuration, read once; 3. its single-sensor decision.
  config::Config cfg;
  bool single = false;
  // 5. The start-up lock, released again at step 40.
  std::shared_ptr<config::FileLock> startup_lock;
  // 6.
  std::shared_ptr<sensordb::SensorDB> db;
  // 33. The TLS handshakes' I/O threads (made with the web's), a pool for
  // each TLS listener (the web port's, the sensor link's), so that a flood
  // of new connections on one does not delay the other's handshakes:
  // declared before the links and servers, so that they go after all of
  // them and no handshake cut short by a stop outlives its thread.
  std::unique_ptr<vxsync::IoPool> web_tls_io, link_tls_io;
  // 7 and 8. The link's settings with their defaults, as the appliance
  // messenger checked them.
  std::unique_ptr<SensorLinks> link;
  messaging::Config link_cfg;
  // 9 to 11.
  std::shared_ptr<security::datastore::userdb::UserRepository> users;
  std::shared_ptr<security::datastore::oauth2::TokenStore> oauth2_tokens;
  std::shared_ptr<security::session::Cache> sessions;
  // 14 and 15. The metrics store signals its own bus after each raw or
  // aggregate save that wrote points; the raw saves' subscribers are the
  // configuration manager's applying-time gauge, the job queue's counters
  // and the upgrade metrics.
  std::unique_ptr<vxsync::MultiSubsEventBus> bus;
  std::shared_ptr<metrics::Gatherer> gatherer;
  std::shared_ptr<metrics::DiskStore> tsdb;
  // Shared with the metrics store's release, which closes the store before
  // they go (a failed start unwinds the parts before the releases run).
  std::shared_ptr<vxsync::MultiSubsEventBus> raw_saved;
  std::shared_ptr<vxsync::MultiSubsEventBus> aggregate_saved;
  std::shared_ptr<vxsync::Channel<bool>> applying_time_reset;
  std::shared_ptr<vxsync::Channel<bool>> queue_counts_reset;
  std::shared_ptr<vxsync::Channel<bool>> upgrade_metrics_reset;
  // 16. The Zeek bundle store; the manager itself is the link's.
  std::shared_ptr<sensorapi::brobundle::Manager> bundles;
  // 18. The sensor API object and what it is made over.
  std::shared_ptr<sensorapi::upgrademanager::Manager> upgrades;
  std::shared_ptr<sensorgraph::Runtime> connector_runtime;
  std::shared_ptr<security::audit::Endpoints> audit_viewer;
  std::shared_ptr<sensorapi::app::SensorAPI> sensor_api;
  DetachManager detach_manager;
  // 22. None without a TLS key.
  std::shared_ptr<web::TLSContext> web_tls;
  // 23 and 24.
  updater::logger::Logger update_log;
  std::shared_ptr<BackgroundWork> background;
  updater::UpdateManager* rule_updater = nullptr;
  // 26 to 31.
  std::shared_ptr<monitoring::Monitor> monitor;
  std::shared_ptr<httpclient::Transport> slack_transport;
  std::shared_ptr<notifier::Manager> notifications;
  std::shared_ptr<rest::API> rest_api;
  std::shared_ptr<security::providers::ldapprovider::Authenticator> ldap;
  std::shared_ptr<security::providers::radiusprovider::Authenticator> radius;
  std::shared_ptr<security::datastore::oauth2::Manager> oauth2;
  // 32 to 36. The SAML provider outlives the framework instance whose
  // routes call it.
  std::shared_ptr<security::providers::samlprovider::Authenticator> saml;
  std::shared_ptr<webshell::Config> shell;
  std::shared_ptr<web::App> app;
  std::unique_ptr<vxsync::IoPool> web_io;
  // The private directory of request bodies past 1 MiB.
  std::string spool;
  std::unique_ptr<web::Server> server;
  // Taken before the first port opens.
  std::shared_ptr<vxsync::Channel<int>> stop;
  // 38 and 39. The other listeners' servers, made at step 50, are declared
  // here so that every serving task ends before any server goes.
  std::unique_ptr<messaging::wshttp::ServerListener> link_listener;
  std::unique_ptr<web::App> link_app;
  std::unique_ptr<web::Server> link_server;
  std::unique_ptr<web::App> unix_app, pprof_app;
  std::unique_ptr<web::Server> unix_server, pprof_server;
  ServingTasks tasks;
  // 43. The private schema, built beside the public one and served by no
  // route, and what the YARA resolvers reach.
  std::unique_ptr<sensorgraph::privateschema::PrivateSchema> private_graph;
  std::unique_ptr<sensorgraph::YaraRoot> yara_root;
};

}  // namespace tavrin::cmd::vantrel_tavrind
