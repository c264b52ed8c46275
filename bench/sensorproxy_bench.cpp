// bench-deps: tavrin_sensorapi_configuration tavrin_sensorapi_app tavrin_testing_sensorsim tavrin_testing tavrin_lib_libc tavrin_lib_webctx_testsupport tavrin_lib_httpforwarder tavrin_sensorapi_app_testsupport tavrin_domain
//
// What the sensor proxy adds to a sensor call: GET "/api/version" of one
// linked sensor of each kind (loopback TLS, in this process), called
// - straight through the sensor's driver, and
// - forwarded as the proxy forwards it: through the configuration manager's
//   forward and the request forwarder (headers filtered both ways, the
//   reply rewritten by the forwarding list's definition) into an in-memory
//   request context.
// Each reports the p50 and p99 of one call in µs; the web server, session
// and route guard in front of the proxy are not part of these two.
//
// BM_ProxyUnderLoad puts them in: 1,000 simulated appliances (one
// appliance agent for all of them, so no thread per sensor) linked over
// loopback TLS to the real configuration manager, behind the REST API on a
// loopback web server with a live session. Kept-alive clients on their own
// threads call, round robin over the sensors, one of: GET "/api/version"
// straight through the drivers (the baseline), the proxied GET
// ".../api/version", the sync-status GET, the ".../api" index, an OPTIONS.
// Reported: requests/s, p50 and p99 of one request (ms), the size of the
// web server's handler pool (a proxied call holds one of its threads until
// the sensor answers, so more clients than threads queue), the process's
// threads once all are connected and the most seen during the load
// (clients' own threads included, counted apart). Built only with tests on
// (the simulators are test support).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "domain/defaultmeta.h"
#include "lib/apidclient/usercontext.h"
#include "lib/httpforwarder/forwarder.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/configuration/manager.h"

#include "sensorlink_support.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

const apidclient::SimpleRemoteUserContext kCaller{"", "local", "127.0.0.1:40000", "bench-1", "bench"};

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One linked sensor known to a configuration manager that does not poll it.
struct Proxied : bench::LinkedSensor {
  explicit Proxied(bool soft) : LinkedSensor(soft, "tavrin-sensorproxy", 8) {
    if (!failure.empty()) return;
    sensorapi::configuration::ManagerOptions o;
    o.sensorQueryInterval = std::chrono::milliseconds(0);
    o.onSensorQueryIntervalFunc = [](sensorapi::configuration::Manager&,
                                     const sensorapi::configuration::SensorDriverPtr&) {};
    manager = std::make_unique<sensorapi::configuration::Manager>(*store.db, nullptr, io, handlers, std::move(o));
    httpforwarder::ServerConfig sc;
    sc.BaseLocationURL = {"https", "tavrin.example", "/tavrin/v1/sensor/instance/:uid"};
    forwarder = httpforwarder::NewServer(std::move(sc));
    manager->SetForwarder(forwarder.get());
    manager->OnSensorConnect(driver);
    auto list = sensorapi::app::readAllowedList("allowed_endpoints.json", true);
    if (!list) {
      failure = list.error().Message();
      return;
    }
    definition = sensorapi::app::findCommandDefinition(*list, "GET", "/api/version");
  }
  ~Proxied() {
    if (manager) manager->Stop();
  }
  std::unique_ptr<sensorapi::configuration::Manager> manager;
  std::unique_ptr<httpforwarder::Server> forwarder;
  std::optional<metadata::MorskApidCommand> definition;
};

void BM_DirectDriverCall(benchmark::State& state) {
  Proxied p(state.range(0) != 0);
  if (!p.failure.empty()) return state.SkipWithError(p.failure.c_str());
  std::vector<double> us;
  for (auto _ : state) {
    httpforwarder::HTTPRequest req{"/api/version", "GET", "", {}, ""};
    const auto t0 = Clock::now();
    auto r = p.driver->Forward(kCaller, req);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.error || !r.response || r.response->StatusCode != 200) return state.SkipWithError("the sensor did not answer");
  }
  Percentiles(state, us);
}

void BM_ProxiedCall(benchmark::State& state) {
  Proxied p(state.range(0) != 0);
  if (!p.failure.empty()) return state.SkipWithError(p.failure.c_str());
  const std::string uid = p.driver->RemoteIdentity();
  std::vector<double> us;
  for (auto _ : state) {
    webctx::testsupport::MemoryContext c({.method = "GET",
                                          .target = "/tavrin/v1/sensor/instance/" + uid + "/api/version",
                                          .headers = {{"Authorization", "Bearer not-for-the-sensor"},
                                                      {"Accept", "application/json"}}});
    const auto t0 = Clock::now();
    auto st = p.manager->HandleForward(uid, "/api/version", c, kCaller, "read",
                                       p.definition ? &*p.definition : nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!st || c.ResponseStatus() != 200) return state.SkipWithError("the proxied call failed");
  }
  Percentiles(state, us);
}

BENCHMARK(BM_DirectDriverCall)->ArgName("soft")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProxiedCall)->ArgName("soft")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace sim = tavrin::testing::sensorsim;
namespace cfg = sensorapi::configuration;

constexpr int kSensors = 1000;
constexpr int kClientIoThreads = 2;
constexpr auto kLoad = std::chrono::seconds(3);

// The linked appliances behind the REST API, made once for every load run
// (connecting a thousand takes a while) and stopped before the program
// ends.
struct Site {
  Site() {
    sim::RaiseFileLimit();
    if (auto st = domain::InitDefaultMeta(); !st) {
      failure = st.error().Message();
      return;
    }
    io.Start();
    clients.Start();
    if (auto st = link.Start(); !st) {
      failure = st.error().Message();
      return;
    }
    s = std::make_unique<sensorapi::app::testsupport::APIServer>([this](sensorapi::app::Services& sv) {
      auto* db = dynamic_cast<sensordb::SensorDB*>(sv.DB);
      cfg::ManagerOptions o;
      // Connected and known, never polled: the load is the proxy's alone.
      o.sensorQueryInterval = std::chrono::milliseconds(0);
      o.onSensorQueryIntervalFunc = [](cfg::Manager&, const cfg::SensorDriverPtr&) {};
      o.threads = 2;
      mgr = std::make_unique<cfg::Manager>(*db, nullptr, io, handlers, std::move(o));
      fwd = sensorapi::app::NewForwarder(*sv.Config);
      mgr->SetForwarder(fwd.get());
      sv.Manager = mgr.get();
      sv.ConfigManager = mgr.get();
      sv.Connections = &mgr->Connected();
    });
    for (int i = 0; i < kSensors; ++i) {
      domain::SensorCatalogItem item;
      item.UID = item.Name = "app-" + std::to_string(i);
      item.TenantID = "org1";
      item.TetheredAPIVersion = "1";
      item.CreatedBy = item.UpdatedBy = "bench";
      if (auto st = s->DB().CreateSensor(item); !st) {
        failure = st.error().Message();
        return;
      }
    }
    agent = std::make_unique<sim::ApplianceAgent>(link.ApplianceLink(), io, handlers);
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> dialers;
    for (int t = 0; t < 8; ++t)
      dialers.emplace_back([&] {
        for (int i; (i = next++) < kSensors;)
          if (!agent->Connect("app-" + std::to_string(i), api)) ++failed;
      });
    for (auto& t : dialers) t.join();
    if (failed > 0 || !link.WaitConnected(kSensors, std::chrono::seconds(1800))) {
      failure = std::to_string(link.Connected()) + " of the appliances connected";
      return;
    }
    drivers = link.Drivers();
    for (const auto& d : drivers) mgr->OnSensorConnect(d);
    token = s->Mint({.actions = "list_sensors", .tenant = "org1"});
    origin = s->Base().substr(0, s->Base().find("/tavrin/v1"));
  }
  ~Site() {
    if (s) s->API().DetachConfigManager();
    if (mgr) mgr->Stop();
    if (agent) agent->Stop();
    link.Stop();
    for (int i = 0; i < 6000 && link.Connected() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.reset();
    drivers.clear();
    mgr.reset();
    fwd.reset();
    handlers.Stop();
    clients.Stop();
    clients.Join();
    io.Stop();
    io.Join();
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  tavrin::testing::TempDir dir;
  vxsync::IoPool io{4};
  vxsync::IoPool clients{kClientIoThreads, "bench-clients"};
  vxsync::BlockingPool handlers{16, 1 << 17};
  sim::LinkServer link{io, handlers, dir / "link"};
  std::unique_ptr<sim::ApplianceAgent> agent;
  std::shared_ptr<sim::FakeSensorAPI> api = std::make_shared<sim::FakeSensorAPI>();
  std::unique_ptr<cfg::Manager> mgr;
  std::unique_ptr<httpforwarder::Server> fwd;
  std::unique_ptr<sensorapi::app::testsupport::APIServer> s;
  std::vector<cfg::SensorDriverPtr> drivers;
  std::string token, origin, failure;
};
std::unique_ptr<Site> g_site;

struct LoadRoute {
  const char* label;
  const char* method;  // empty: through the driver, no web server
  const char* path;    // the sensor's path
};
const LoadRoute kLoadRoutes[] = {
    {"direct driver GET /api/version", "", "/api/version"},
    {"proxied GET /api/version", "GET", "/api/version"},
    {"sync-status GET", "GET", "/api/configuration/sync-status"},
    {"index GET /api", "GET", "/api"},
    {"OPTIONS /api/version", "OPTIONS", "/api/version"},
};

void BM_ProxyUnderLoad(benchmark::State& state) {
  const LoadRoute& route = kLoadRoutes[state.range(0)];
  const int nclients = static_cast<int>(state.range(1));
  if (!g_site) g_site = std::make_unique<Site>();
  Site& site = *g_site;
  if (!site.failure.empty()) return state.SkipWithError(site.failure.c_str());
  state.SetLabel(route.label);
  const bool direct = route.method[0] == '\0';

  for (auto _ : state) {
    const int threads_idle = sim::ThreadCount();
    std::vector<std::vector<double>> ms(nclients);
    std::atomic<int> ready{0}, first_status{0};
    std::atomic<int64_t> errors{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> ts;
    for (int c = 0; c < nclients; ++c)
      ts.emplace_back([&, c] {
        std::unique_ptr<web::ClientConn> conn;
        if (!direct) {
          auto d = web::ClientConn::Dial(site.clients, site.origin);
          if (d) conn = std::move(*d);
        }
        ++ready;
        while (!go) std::this_thread::yield();
        if (!direct && !conn) {
          ++errors;
          return;
        }
        web::ClientRequest req{.method = route.method};
        req.headers.Set("Authorization", "Bearer " + site.token);
        for (size_t k = static_cast<size_t>(c); !stop; k += static_cast<size_t>(nclients)) {
          const auto& d = site.drivers[k % site.drivers.size()];
          int status = 0;
          const auto t0 = Clock::now();
          if (direct) {
            httpforwarder::HTTPRequest fr{route.path, "GET", "", {}, ""};
            auto r = d->Forward(kCaller, fr);
            if (!r.error && r.response) status = r.response->StatusCode;
          } else {
            req.target = "/tavrin/v1/sensor/instance/" + d->RemoteIdentity() + route.path;
            auto r = conn->Do(req);
            if (r) status = r->status;
          }
          ms[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          int none = 0;
          first_status.compare_exchange_strong(none, status);
          if (status < 200 || status >= 300) ++errors;
        }
      });
    while (ready < nclients) std::this_thread::yield();
    const auto t0 = Clock::now();
    go = true;
    int threads_during = 0;
    while (Clock::now() - t0 < kLoad) {
      threads_during = std::max(threads_during, sim::ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& t : ts) t.join();
    const double elapsed_s = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<double> all;
    for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    state.counters["requests_per_s"] = static_cast<double>(all.size()) / elapsed_s;
    if (!all.empty()) {
      state.counters["p50_ms"] = all[all.size() / 2];
      state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["status"] = first_status.load();
    state.counters["sensors"] = static_cast<double>(site.link.Connected());
    // The API's server is made without a pool of its own, as the program's
    // is, so it runs handlers on one of this many threads.
    state.counters["handler_pool"] = static_cast<double>(web::ServerOptions{}.handler_threads);
    state.counters["threads_idle"] = threads_idle;
    state.counters["threads_during"] = threads_during;
    state.counters["client_threads"] = nclients;
  }
}

// Fewer clients than handler threads, then more.
BENCHMARK(BM_ProxyUnderLoad)
    ->ArgNames({"route", "clients"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {16, 64}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The site stops before the program ends, with every benchmark done.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_site.reset();
  benchmark::Shutdown();
  return 0;
}
