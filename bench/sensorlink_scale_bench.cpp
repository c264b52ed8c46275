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
//
// With "--fleet URL CA TOKENS" it is instead a fleet of software sensors
// for a running server (bench/sensorapi_load.sh): one per pairing token in
// the file TOKENS (a line each), dialled to the link's websocket URL
// trusting the CA file, each of the usual small size with the text
// parameters the load script's policies set; a refused dial is tried
// again up to four times. It writes the tokens that connected to
// TOKENS.connected, prints "connected N failed M", then answers lines on standard input until it closes:
// "wait KEY VALUE N SECONDS" prints "held H" once N sensors hold KEY =
// VALUE in their configuration, or when SECONDS passed.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/vxsync/pool.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "web/client.h"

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

// The fleet mode (see the top): dials, reports, answers until stdin closes.
int RunFleet(const std::string& url, const std::string& ca, const std::string& tokens_file) {
  RaiseFileLimit();
  std::vector<std::string> tokens;
  std::ifstream in(tokens_file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) tokens.push_back(line);
  web::TLSClientOptions co;
  co.ca_files = {ca};
  auto tls = web::NewClientTLS(co);
  if (!tls) {
    std::cerr << tls.error().Message() << "\n";
    return 1;
  }
  vxsync::IoPool io{4};
  io.Start();
  auto model = SensorModel::Typical(20, 5);
  model.AddTextParameters({"bro.notice.email", "saml.idp1.name", "authentication.ldap.bind_password"});
  std::vector<std::shared_ptr<FakeSensorAPI>> apis(tokens.size());
  std::vector<std::shared_ptr<SoftSensorPeer>> peers;
  std::vector<bool> connected(tokens.size());
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  OnThreads([&] {
    for (size_t i; (i = next++) < tokens.size();) {
      auto api = std::make_shared<FakeSensorAPI>();
      api->UseModel(model);
      api->KeepBodies(false);
      apis[i] = api;
      SoftDial d;
      d.url = url;
      d.tls = *tls;
      d.token = tokens[i];
      d.instance_id = "fleet-" + std::to_string(i);
      // A loaded server may refuse a dial beyond its admission rate.
      auto p = DialSoftSensor(io, d, api);
      for (int attempt = 1; !p && attempt < 5; ++attempt) {
        std::this_thread::sleep_for(std::chrono::seconds(attempt));
        p = DialSoftSensor(io, d, api);
      }
      if (!p) {
        if (failed++ == 0) std::cerr << "dial: " << p.error().Message() << "\n";
        continue;
      }
      std::lock_guard g(mu);
      peers.push_back(*p);
      connected[i] = true;
    }
  });
  {
    std::ofstream out(tokens_file + ".connected");
    for (size_t i = 0; i < tokens.size(); ++i)
      if (connected[i]) out << tokens[i] << "\n";
  }
  std::cout << "connected " << peers.size() << " failed " << failed.load() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string verb, key, value;
    size_t want = 0;
    int seconds = 0;
    if (!(words >> verb >> key >> value >> want >> seconds) || verb != "wait") {
      std::cout << "unknown command" << std::endl;
      continue;
    }
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    size_t held = 0;
    for (;;) {
      held = static_cast<size_t>(std::count_if(apis.begin(), apis.end(), [&](const auto& a) {
        return a && a->Configuration().AsString(key) == value;
      }));
      if (held >= want || Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cout << "held " << held << std::endl;
  }
  for (auto& p : peers) p->Close();
  io.Stop();
  io.Join();
  return 0;
}

BENCHMARK(BM_SensorLinkScale)
    ->ArgNames({"sensors", "soft"})
    ->ArgsProduct({{1000, 5000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == "--fleet") return RunFleet(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
