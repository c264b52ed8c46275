// The server's side of both sensor links on loopback TLS, for tests and
// benchmarks: one web server with the appliance route (identity by "X-Uid")
// and the software-sensor route, an appliance driver made for every
// authenticated connection once its API answers, and a software-sensor
// driver for every accepted websocket. Pairing tokens live in a fake store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "domain/fake/fake.h"
#include "lib/messaging/config.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/tlsfiles.h"

namespace tavrin::vxsync {
class IoPool;
class BlockingPool;
}  // namespace tavrin::vxsync
namespace tavrin::web {
class App;
class Server;
class TLSContext;
}  // namespace tavrin::web
namespace tavrin::messaging {
class Messenger;
}
namespace tavrin::messaging::imp {
class AppMessenger;
}
namespace tavrin::sensorapi::configuration::sensordriver {
class Messenger;
}
namespace tavrin::sensorapi::configuration::sensordriver::softsensor {
class SoftMessenger;
}

namespace tavrin::testing::sensorsim {

using sensorapi::configuration::sensordriver::SensorDriverPtr;

inline constexpr std::string_view kCommunity = "community-secret";
inline constexpr std::string_view kSoftPassword = "soft-api-password";
// The level the simulated sensors compress their replies at. Thousands of
// them run in one process beside the server; zlib's fastest level costs a
// fraction of the CPU of the websocket default (8) and, within the link's
// small windows, writes nearly as few bytes.
inline constexpr int kSimulatorCompressionLevel = 1;

class LinkServer {
 public:
  LinkServer(vxsync::IoPool& io, vxsync::BlockingPool& handlers, std::filesystem::path dir,
             int64_t conn_requests_per_second = 200);
  ~LinkServer();

  // Routes added to the link's web app at Start, beside the two links'
  // (the server's content endpoint, say).
  void AddRoutes(std::function<void(web::App&)> routes) { routes_ = std::move(routes); }
  // How long both links wait for a sensor's reply (before Start; the
  // link's default otherwise).
  void SetReplyTimeout(std::chrono::milliseconds t) { reply_timeout_ = t; }
  util::Status Start();
  void Stop();

  // The messaging block of the simulated appliances.
  messaging::Config ApplianceLink() const;
  // "wss://127.0.0.1:<port>/tavrin/v1/internal/softsensor/websocket".
  std::string SoftURL() const;
  std::shared_ptr<web::TLSContext> ClientTLS() const { return client_tls_; }
  void Pair(std::string token, std::string uid);
  // Pairs software sensors 0 to n-1 ("tok<i>" for "soft-<i>"), and the dial
  // of sensor i (instance "i<i>").
  void PairSoftSensors(int n);
  SoftDial SoftDialFor(int i) const;

  // Both links' messengers (after Start), for a configuration manager to
  // take their connects and disconnects over as the server wires them; the
  // driver list below then stays empty.
  messaging::Messenger& ApplianceMessenger();
  sensorapi::configuration::sensordriver::Messenger& SoftMessenger();

  size_t Connected() const;
  bool WaitConnected(size_t n, std::chrono::seconds timeout);
  std::vector<SensorDriverPtr> Drivers() const;

 private:
  void Add(const SensorDriverPtr& d);
  void Remove(const SensorDriverPtr& d);

  vxsync::IoPool& io_;
  vxsync::BlockingPool& handlers_;
  std::filesystem::path dir_;
  int64_t rate_;
  std::chrono::milliseconds reply_timeout_{0};
  CertKey ca_, server_cert_;
  std::string address_;
  std::shared_ptr<web::TLSContext> client_tls_;
  domain::fake::FakeStore store_;
  std::function<void(web::App&)> routes_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<messaging::imp::AppMessenger> appliances_;
  std::unique_ptr<sensorapi::configuration::sensordriver::softsensor::SoftMessenger> soft_;
  std::unique_ptr<web::Server> web_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SensorDriverPtr> drivers_;
};

class ApplianceAgent;

// Dials appliances "app-<i>" for i in [apps.first, apps.second) through the
// agent and software sensors "soft-<i>" for i in [softs.first,
// softs.second) by SoftDialFor(i), from `threads` dialling threads, each
// answering from `api(uid)`; the software peers are added to `peers`. The
// number of dials that failed.
int DialSensors(LinkServer& server, ApplianceAgent& agent, vxsync::IoPool& io, std::pair<int, int> apps,
                std::pair<int, int> softs,
                const std::function<std::shared_ptr<FakeSensorAPI>(const std::string& uid)>& api,
                std::vector<std::shared_ptr<SoftSensorPeer>>& peers, int threads = 4);

// Threads of this process (from /proc/self/status).
int ThreadCount();
// Raises the soft limit of open files to the hard limit.
void RaiseFileLimit();
// The resident set size in KiB.
int64_t ResidentKiB();

}  // namespace tavrin::testing::sensorsim
