// bench-deps: tavrin_sensorapi_configuration tavrin_sensorapi_app tavrin_testing_sensorsim tavrin_testing tavrin_lib_libc tavrin_lib_webctx_testsupport tavrin_lib_httpforwarder
//
// What the sensor proxy adds to a sensor call: GET "/api/version" of one
// linked sensor of each kind (loopback TLS, in this process), called
// - straight through the sensor's driver, and
// - forwarded as the proxy forwards it: through the configuration manager's
//   forward and the request forwarder (headers filtered both ways, the
//   reply rewritten by the forwarding list's definition) into an in-memory
//   request context.
// Each reports the p50 and p99 of one call in µs. The web server, session
// and route guard in front of the proxy are not part of it (the load
// script measures the running program). Built only with tests on (the
// simulators are test support).
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/apidclient/usercontext.h"
#include "lib/httpforwarder/forwarder.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "sensorapi/app/proxy.h"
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

}  // namespace
