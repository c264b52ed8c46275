// bench-deps: tavrin_testing_sensorsim tavrin_testing
//
// Both sensor links at scale in one process over loopback TLS: N simulated
// sensors (1,000 / 5,000 / 10,000; appliances, or software sensors admitted
// at "concurrent-conn-requests" 200 a second) connect to the server's side,
// then GET "/api/version" goes through every driver (up to 2,000 of them).
// Reported: resident memory (MiB) and threads with all connected, the time
// until all were connected (s) and the p99 of one sensor's dial (ms), and
// the round trip through a driver (p50, p99 in ms). Built only with tests
// on (the simulators are test support).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/vxsync/pool.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

namespace {

using namespace tavrin;
using namespace tavrin::testing::sensorsim;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
void OnThreads(F f) {
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) ts.emplace_back([&] { f(); });
  for (auto& t : ts) t.join();
}

void BM_SensorLinkScale(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool soft = state.range(1) == 1;
  RaiseFileLimit();
  for (auto _ : state) {
    tavrin::testing::TempDir dir;
    vxsync::IoPool io{4};
    io.Start();
    vxsync::BlockingPool handlers{32, 1 << 17};
    LinkServer server(io, handlers, dir.path(), 200);
    if (auto st = server.Start(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    auto api = std::make_shared<FakeSensorAPI>();
    if (soft) api->SetPassword(std::string(kSoftPassword));
    if (soft) server.PairSoftSensors(n);
    ApplianceAgent agent(server.ApplianceLink(), io, handlers);
    std::vector<std::shared_ptr<SoftSensorPeer>> peers;
    std::mutex mu;
    std::vector<double> dial_ms;
    std::atomic<int> next{0}, failed{0};

    const auto start = Clock::now();
    OnThreads([&] {
      for (int i; (i = next++) < n;) {
        const auto t0 = Clock::now();
        bool ok = true;
        if (soft) {
          auto p = DialSoftSensor(io, server.SoftDialFor(i), api);
          ok = p.has_value();
          if (ok) {
            std::lock_guard g(mu);
            peers.push_back(*p);
          }
        } else {
          ok = agent.Connect("app-" + std::to_string(i), api).has_value();
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard g(mu);
        dial_ms.push_back(ms);
        if (!ok) ++failed;
      }
    });
    const bool all = server.WaitConnected(static_cast<size_t>(n - failed.load()), std::chrono::seconds(1800));
    const double connect_s = std::chrono::duration<double>(Clock::now() - start).count();

    auto drivers = server.Drivers();
    if (drivers.size() > 2000) drivers.resize(2000);
    std::vector<double> rtt_ms;
    std::atomic<size_t> idx{0};
    std::atomic<int> bad{0};
    OnThreads([&] {
      for (size_t i; (i = idx++) < drivers.size();) {
        const auto t0 = Clock::now();
        auto r = drivers[i]->GetURL(nullptr, sensorapi::configuration::sensordriver::URL{"/api/version", ""}, nullptr,
                                    sensorapi::configuration::sensordriver::Into());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r.error || !r.response || r.response->StatusCode != 200) ++bad;
        std::lock_guard g(mu);
        rtt_ms.push_back(ms);
      }
    });

    state.counters["connected"] = static_cast<double>(server.Connected());
    state.counters["failed_dials"] = failed.load();
    state.counters["failed_calls"] = bad.load();
    state.counters["all_connected"] = all ? 1 : 0;
    state.counters["rss_MiB"] = static_cast<double>(ResidentKiB()) / 1024.0;
    state.counters["threads"] = ThreadCount();
    state.counters["connect_total_s"] = connect_s;
    state.counters["connect_p99_ms"] = Percentile(dial_ms, 0.99);
    state.counters["rtt_p50_ms"] = Percentile(rtt_ms, 0.50);
    state.counters["rtt_p99_ms"] = Percentile(rtt_ms, 0.99);

    for (auto& p : peers) p->Close();
    agent.Stop();
    server.Stop();
    for (int i = 0; i < 6000 && server.Connected() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handlers.Stop();
    io.Stop();
    io.Join();
  }
}

BENCHMARK(BM_SensorLinkScale)
    ->ArgNames({"sensors", "soft"})
    ->ArgsProduct({{1000, 5000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
