// bench-deps: tavrin_sensorapi_configuration tavrin_sensorapi_configuration_testsupport tavrin_testing_sensorsim tavrin_sensordb_testsupport tavrin_testing
//
// The configuration manager at scale: N sensors (1,000 / 5,000 / 10,000,
// half appliances and half software sensors admitted at
// "concurrent-conn-requests" 200 a second) simulated in a child process
// dial the server's side of both links over loopback TLS in this process,
// where the manager takes their connects as the server wires it ("threads"
// 20, polling every 20 s, a real sensor database). Each simulated sensor
// runs the 957-key configuration of the usual size. Once every first cycle
// has ended, one value of every sensor's desired state changes and one
// apply request goes to all of them; the benchmark waits until each has
// ended a cycle in "success" holding the new value.
//
// Reported: connect_to_first_cycles_s (first dial to the last first cycle),
// desired_write_s (the change written for every sensor), fanout_s (apply
// request to the last "success" with the new value), cycle_p50_ms and
// cycle_p99_ms (one poll, queue wait excluded), rss_MiB and threads of the
// server's process with all connected, puts_per_sensor (configuration
// updates the sensors saw after the change, from the child).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/apidclient/usercontext.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/testsupport/shutdown.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "web/server.h"

namespace {

using namespace tavrin;
using namespace tavrin::testing::sensorsim;
using sensorapi::configuration::Manager;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "zeek.tuning.param_0003";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string Uid(int i) { return i % 2 ? "soft-" + std::to_string(i / 2) : "app-" + std::to_string(i / 2); }

// The child: dials sensors 0..n-1 to the server at `address` trusting the
// CA, serves them until its command pipe closes, then writes the number of
// configuration updates its sensors saw since "clear" to `out`.
[[noreturn]] void RunSensors(int n, int in, int out) {
  char buf[4096];
  std::string line;
  for (ssize_t got; line.find('\n') == std::string::npos && (got = ::read(in, buf, sizeof buf)) > 0;)
    line.append(buf, static_cast<size_t>(got));
  const std::string address = line.substr(0, line.find(' '));
  const std::string ca = line.substr(line.find(' ') + 1, line.find('\n') - line.find(' ') - 1);
  RaiseFileLimit();
  vxsync::IoPool io{4};
  io.Start();
  vxsync::BlockingPool handlers{32, 1 << 17};
  ApplianceAgent agent(ApplianceDial(address, tavrin::testing::CertKey{ca, {}}, std::string(kCommunity)), io, handlers);
  web::TLSClientOptions co;
  co.ca_files = {ca};
  co.server_name = "localhost";
  auto tls = web::NewClientTLS(co);
  if (!tls) std::_Exit(2);
  std::vector<std::shared_ptr<FakeSensorAPI>> apis(static_cast<size_t>(n));
  std::vector<std::shared_ptr<SoftSensorPeer>> peers;
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<std::thread> dialers;
  for (int t = 0; t < 8; ++t)
    dialers.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        auto api = std::make_shared<FakeSensorAPI>();
        auto model = SensorModel::Typical(957, 1605);
        model.inputs = "[]";
        api->UseModel(std::move(model));
        api->KeepBodies(false);
        apis[static_cast<size_t>(i)] = api;
        if (i % 2 == 0) {
          (void)agent.Connect(Uid(i), api);
          continue;
        }
        api->SetPassword(std::string(kSoftPassword));
        SoftDial d;
        d.url = "wss://" + address + "/tavrin/v1/internal/softsensor/websocket";
        d.tls = *tls;
        d.token = "tok" + std::to_string(i / 2);
        d.instance_id = "i" + std::to_string(i / 2);
        auto p = DialSoftSensor(io, d, api);
        if (!p) continue;
        std::lock_guard g(mu);
        peers.push_back(*p);
      }
    });
  for (auto& t : dialers) t.join();
  // "clear\n" after the first cycles; then the pipe closes at the end.
  line.clear();
  for (ssize_t got; (got = ::read(in, buf, sizeof buf)) > 0;) {
    line.append(buf, static_cast<size_t>(got));
    if (line.find("clear\n") != std::string::npos) {
      for (auto& a : apis)
        if (a) a->ClearRequests();
      line.clear();
    }
  }
  size_t puts = 0;
  for (auto& a : apis)
    if (a) puts += a->Count("PUT", "/api/configuration") + a->Count("POST", "/api/configuration/");
  const std::string report = std::to_string(puts) + "\n";
  (void)!::write(out, report.data(), report.size());
  for (auto& p : peers) p->Close();
  agent.Stop();
  std::_Exit(0);
}

// A connection whose lock a cycle holds is not idle: waiting for it would
// make the watcher, not the manager, the slow part.
bool Idle(Manager& m, const std::string& uid) {
  auto p = m.GetConnectionProperties(uid);
  if (!p) return false;
  std::shared_lock lock(p->Lock, std::try_to_lock);
  return lock.owns_lock() && !p->updateInProgress && !p->configurationApplyRequested;
}

// Until each uid has been seen passing `done` once (all of them are never
// idle at one moment while they tick).
template <class F>
bool EachOnce(const std::vector<std::string>& uids, F done, std::chrono::seconds limit) {
  std::set<std::string> left(uids.begin(), uids.end());
  const auto end = Clock::now() + limit;
  while (!left.empty() && Clock::now() < end) {
    std::erase_if(left, [&](const std::string& uid) { return done(uid); });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return left.empty();
}

void BM_ConfigurationManagerScale(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RaiseFileLimit();
  for (auto _ : state) {
    // The child is made before this process starts a thread.
    int cmd[2], res[2];
    if (::pipe(cmd) != 0 || ::pipe(res) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(cmd[1]);
      ::close(res[0]);
      RunSensors(n, cmd[0], res[1]);
    }
    ::close(cmd[0]);
    ::close(res[1]);

    tavrin::testing::TempDir dir;
    vxsync::IoPool io{4};
    io.Start();
    vxsync::BlockingPool handlers{32, 1 << 17};
    LinkServer server(io, handlers, dir.path() / "link", 200);
    auto db = sensordb::testsupport::OpenFreshStore(dir, sensordb::testsupport::StoreConfig(dir),
                                                    sensordb::testsupport::StoreOptions());
    std::mutex mu;
    std::vector<double> cycle_ms;
    sensorapi::configuration::ManagerOptions o;
    o.sensorQueryInterval = std::chrono::seconds(20);
    o.threads = 20;
    o.onSensorQueryIntervalFunc = [&](Manager& m, const sensorapi::configuration::SensorDriverPtr& d) {
      const auto t0 = Clock::now();
      m.onSensorQueryInterval(d);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::lock_guard g(mu);
      cycle_ms.push_back(ms);
    };
    auto mgr = std::make_unique<Manager>(*db, nullptr, io, handlers, std::move(o));
    std::string failure;
    if (auto st = server.Start(); !st) failure = st.error().Message();
    std::vector<std::string> uids;
    for (int i = 0; i < n; ++i) uids.push_back(Uid(i));
    double connect_s = 0, write_s = 0, fanout_s = 0;
    int threads = 0;
    double rss = 0;
    if (failure.empty()) {
      mgr->SetupClassicSensors(server.ApplianceMessenger());
      mgr->SetupSoftSensors(server.SoftMessenger());
      server.PairSoftSensors((n + 1) / 2);
      const auto start = Clock::now();
      const std::string hello =
          server.ApplianceLink().HTTPOptions.BindAddress + " " + server.ApplianceLink().HTTPOptions.CaCertificatePath + "\n";
      (void)!::write(cmd[1], hello.data(), hello.size());
      if (!EachOnce(uids, [&](const std::string& uid) { return Idle(*mgr, uid); }, std::chrono::seconds(7200)))
        failure = "not every sensor ended its first cycle";
      connect_s = std::chrono::duration<double>(Clock::now() - start).count();
      threads = ThreadCount();
      rss = static_cast<double>(ResidentKiB()) / 1024.0;
    }
    if (failure.empty()) {
      (void)!::write(cmd[1], "clear\n", 6);
      {
        std::lock_guard g(mu);
        cycle_ms.clear();
      }
      const auto t0 = Clock::now();
      for (const auto& uid : uids) {
        auto p = mgr->GetConnectionProperties(uid);
        auto desired = p ? sensorapi::configuration::getDesiredStateForSensor(*db, p->SensorDatabaseID) : std::nullopt;
        if (!desired) continue;
        auto next = desired->Copy();
        next.Set(kKey, vxjson::JSONValue("scaled"));
        (void)db->ReplaceDesiredConfig(uid, next);
      }
      write_s = std::chrono::duration<double>(Clock::now() - t0).count();
      const auto t1 = Clock::now();
      auto user = apidclient::SimpleRemoteUserContext("", "local", "", "req-bench", "alice");
      (void)mgr->ApplyToAllSensors(user);
      auto done = [&](const std::string& uid) {
        auto p = mgr->GetConnectionProperties(uid);
        if (!p) return false;
        std::shared_lock lock(p->Lock, std::try_to_lock);
        return lock.owns_lock() && !p->updateInProgress && !p->configurationApplyRequested && p->ApplyStatusProperties &&
               p->ApplyStatusProperties->Succeeded() && p->LiveConfiguration.AsString(kKey) == "scaled";
      };
      if (!EachOnce(uids, done, std::chrono::seconds(7200))) failure = "not every sensor reached success";
      fanout_s = std::chrono::duration<double>(Clock::now() - t1).count();
    }
    ::close(cmd[1]);
    std::string report;
    char buf[64];
    for (ssize_t got; (got = ::read(res[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(got));
    ::close(res[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    state.counters["connect_to_first_cycles_s"] = connect_s;
    state.counters["desired_write_s"] = write_s;
    state.counters["fanout_s"] = fanout_s;
    {
      std::lock_guard g(mu);
      state.counters["cycle_p50_ms"] = Percentile(cycle_ms, 0.50);
      state.counters["cycle_p99_ms"] = Percentile(cycle_ms, 0.99);
    }
    state.counters["threads"] = threads;
    state.counters["rss_MiB"] = rss;
    state.counters["puts_per_sensor"] = report.empty() ? 0 : std::stod(report) / n;

    server.Stop();
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until &&
           std::any_of(uids.begin(), uids.end(), [&](const std::string& uid) { return mgr->IsConnected(uid); }))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sensorapi::configuration::testsupport::StopManagerAndPools(mgr, handlers, io, db.get());
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
}

BENCHMARK(BM_ConfigurationManagerScale)
    ->ArgName("sensors")
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
