/*
 * Runs the server end of both sensor links in one process on loopback TLS, and dials simulated
 * sensors at it in bulk. Start builds in dependency order: certificates, the appliance messenger,
 * the soft messenger from that one's config, one web app carrying both routes, then the listener
 * whose port the dial helpers hand out. Connects and disconnects of both links feed one driver
 * list guarded by mu_, with cv_ waking those who wait on its size.
 */
#include "testing/sensorsim/linkserver.h"

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/appliance.h"
#include "sensorapi/configuration/sensordriver/classicsensor/classicsensor.h"
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::testing::sensorsim {

namespace classicsensor = sensorapi::configuration::sensordriver::classicsensor;
namespace softsensor = sensorapi::configuration::sensordriver::softsensor;

// Both pools are kept by reference and must outlive the server.
LinkServer::LinkServer(vxsync::IoPool& io, vxsync::BlockingPool& handlers, std::filesystem::path dir,
                       int64_t conn_requests_per_second)
    : io_(io), handlers_(handlers), dir_(std::move(dir)), rate_(conn_requests_per_second) {}

// mu_, cv_ and drivers_ are declared last and so destroyed first; the messengers' callbacks use
// them, hence the stop before any member goes.
LinkServer::~LinkServer() { Stop(); }

util::Status LinkServer::Start() {
  ca_ = MakeCA(dir_);
  server_cert_ = MakeSignedCert(dir_, "server", ca_, "localhost", CertUse::Server);
  messaging::Config c;
  c.CommunityString = std::string(kCommunity);
  c.SoftSensorAPIPassword = std::string(kSoftPassword);
  c.ConcurrentConnRequests = rate_;
  // Zero means no timeout was set, and the config's own default stands.
  if (reply_timeout_.count() > 0) c.ReplyTimeout = reply_timeout_.count();
  c.HTTPOptions.BindAddress = "127.0.0.1:0";
  c.HTTPOptions.CaCertificatePath = ca_.cert.string();
  c.HTTPOptions.CertificatePath = server_cert_.cert.string();
  c.HTTPOptions.KeyPath = server_cert_.key.string();
  c.HTTPOptions.AllowUIDHeader = true;
  auto m = messaging::imp::NewMessenger(c, true, io_, handlers_);
  if (!m) return std::unexpected(m.error());
  appliances_ = std::move(*m);
  // The inner callback holds d, keeping the driver alive until its services answer; a driver whose
  // wait fails is not listed.
  appliances_->SetOnConnect([this](const messaging::ConnectionPtr& conn) {
    auto d = classicsensor::ClassicSensor::New(nullptr, conn, io_);
    d->AsyncWaitForServices([this, d](util::Status st) {
      if (st) Add(d);
    });
  });
  appliances_->SetOnDisconnect([this](const messaging::ConnectionPtr& conn) {
    if (auto d = classicsensor::ClassicSensor::GetDriver(conn)) Remove(d);
  });
  // Read back from the messenger, so both links run on the same timeout and request limit.
  const auto& cfg = appliances_->GetConfig();
  auto soft = softsensor::NewMessenger(cfg.HTTPOptions.SoftSensorURLPath, softsensor::SoftMessenger::APIPassword(cfg),
                                       cfg.ReplyTimeout, cfg.ConcurrentConnRequests, &store_, handlers_);
  if (!soft) return std::unexpected(soft.error());
  soft_ = std::move(*soft);
  soft_->SetOnConnect([this](const SensorDriverPtr& d) { Add(d); });
  soft_->SetOnDisconnect([this](const SensorDriverPtr& d) { Remove(d); });

  app_ = std::make_unique<web::App>();
  appliances_->ConfigureServerHandler(*app_);
  soft_->ConfigureServerHandler(app_.get());
  // Called once, here: routes handed to AddRoutes after Start are not picked up.
  if (routes_) routes_(*app_);
  auto l = messaging::wshttp::BuildServerNetListener(cfg.HTTPOptions);
  if (!l) return std::unexpected(l.error());
  web::ServerOptions so;
  so.handler_pool = &handlers_;
  web_ = std::make_unique<web::Server>(io_, app_->AsHandler(), so);
  auto tcp = web_->ListenTCP("127.0.0.1:0", l->tls);
  if (!tcp) return std::unexpected(tcp.error());
  // Port 0 lets the system choose a free port, so the address is known only now.
  address_ = tcp->Address();
  web::TLSClientOptions co;
  co.ca_files = {ca_.cert.string()};
  co.server_name = "localhost";
  auto ctls = web::NewClientTLS(co);
  if (!ctls) return std::unexpected(ctls.error());
  client_tls_ = std::move(*ctls);
  return util::Ok();
}

// The null checks let this run after a Start that failed halfway. The pointers stay set, so
// messenger references outlast a Stop.
void LinkServer::Stop() {
  if (soft_) soft_->Stop();
  if (appliances_) appliances_->Stop();
  if (web_) web_->Close();
}

messaging::Messenger& LinkServer::ApplianceMessenger() { return *appliances_; }

sensorapi::configuration::sensordriver::Messenger& LinkServer::SoftMessenger() { return *soft_; }

messaging::Config LinkServer::ApplianceLink() const {
  return ApplianceDial(address_, ca_, std::string(kCommunity));
}

std::string LinkServer::SoftURL() const {
  return "wss://" + address_ + std::string(messaging::wshttp::kDefaultSoftSensorURLPath);
}

// The token is the store's key, so pairing it again replaces the earlier sensor.
void LinkServer::Pair(std::string token, std::string uid) {
  store_.With([&](auto& s) {
    domain::SensorCatalogItem item;
    item.UID = uid;
    item.Name = "sensor " + uid;
    item.TetheringToken = token;
    s.paired_sensors[token] = std::move(item);
  });
}

void LinkServer::PairSoftSensors(int n) {
  for (int i = 0; i < n; ++i) Pair("tok" + std::to_string(i), "soft-" + std::to_string(i));
}

// The token must keep the form PairSoftSensors stores; client_tls_ is set at the end of Start.
SoftDial LinkServer::SoftDialFor(int i) const {
  SoftDial d;
  d.url = SoftURL();
  d.tls = client_tls_;
  d.token = "tok" + std::to_string(i);
  d.instance_id = "i" + std::to_string(i);
  return d;
}

void LinkServer::Add(const SensorDriverPtr& d) {
  std::lock_guard g(mu_);
  drivers_.push_back(d);
  cv_.notify_all();
}

// Erasing a driver that was never added changes nothing.
void LinkServer::Remove(const SensorDriverPtr& d) {
  std::lock_guard g(mu_);
  std::erase(drivers_, d);
  cv_.notify_all();
}

size_t LinkServer::Connected() const {
  std::lock_guard g(mu_);
  return drivers_.size();
}

// Counts both links together and returns at once if n are already there; false means the timeout
// passed with fewer.
bool LinkServer::WaitConnected(size_t n, std::chrono::seconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return drivers_.size() >= n; });
}

std::vector<SensorDriverPtr> LinkServer::Drivers() const {
  std::lock_guard g(mu_);
  return drivers_;
}

int DialSensors(LinkServer& server, ApplianceAgent& agent, vxsync::IoPool& io, std::pair<int, int> apps,
                std::pair<int, int> softs,
                const std::function<std::shared_ptr<FakeSensorAPI>(const std::string& uid)>& api,
                std::vector<std::shared_ptr<SoftSensorPeer>>& peers, int threads) {
  // Shared counters hand each index to one thread: with apps {0, 3} and four threads, three get 0,
  // 1 and 2, the fourth gets 3 and moves on to the software sensors. api is called from several
  // threads at once.
  std::atomic<int> next_a{apps.first}, next_s{softs.first}, failures{0};
  std::mutex mu;
  std::vector<std::thread> dialers;
  for (int t = 0; t < threads; ++t) {
    dialers.emplace_back([&] {
      for (int i; (i = next_a++) < apps.second;) {
        const std::string uid = "app-" + std::to_string(i);
        if (!agent.Connect(uid, api(uid))) ++failures;
      }
      for (int i; (i = next_s++) < softs.second;) {
        auto p = DialSoftSensor(io, server.SoftDialFor(i), api("soft-" + std::to_string(i)));
        if (!p) {
          ++failures;
          continue;
        }
        // Taken after the dial, so dials run in parallel; peers end up in order of completion, not
        // of index.
        std::lock_guard g(mu);
        peers.push_back(*p);
      }
    });
  }
  for (auto& t : dialers) t.join();
  return failures.load();
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // "Threads:" is 8 characters; stoi skips the blanks after it.
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // stoll stops at the unit: "VmRSS:  5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}

void RaiseFileLimit() {
  rlimit r{};
  // Raising the soft limit up to the hard one needs no privilege; a failure leaves the old limit
  // in force.
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace tavrin::testing::sensorsim
