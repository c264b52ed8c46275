// bench-deps: tavrin_sensordb tavrin_updater_suricata tavrin_testing_sensorsim tavrin_testing tavrin_web
//
// The built server program (vantrel-tavrind, beside this benchmark's build
// directory) on loopback ports, over a sensor database of 5,000 sensors
// (each paired by token, as software sensors are) and 500 Suricata policies
// of 100 parsed rules each:
// - BM_StartupToFirstPing: from starting the program to the first 200 of
//   GET "/ping" on its HTTPS listener (s); the counters give its threads
//   and resident memory then.
// - BM_SensorStorm/appliances/soft: that many appliance simulators (client
//   certificate over TLS, the sensor named by "X-Uid") and software sensors
//   (their pairing tokens, on the default websocket path) dial the running
//   program from this process (8 dialling threads, all simulators on one
//   I/O pool), while one kept-alive connection asks "/ping" every 10 ms.
//   Reported: the simulators connected, the time until all were (s), the
//   program's thread count before, at most during and after the storm, its
//   resident memory before, after and at its peak (MiB), and the "/ping" p50, p99 and
//   longest time (ms) during the storm.
// The program runs on the processors TAVRIN_BENCH_CPUS names (taskset;
// "0,1" unless set, empty for no pinning). Built only with tests on (the
// simulators are test support).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/messaging/config.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "memory_probe.h"
#include "program_support.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"
#include "suricata_corpus.h"
#include "testing/process.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "updater/suricata/parser.h"
#include "web/client.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;
using Clock = std::chrono::steady_clock;

constexpr int kSensors = 5000;
constexpr int kSuricataPolicies = 500;
constexpr int kRulesPerPolicy = 100;
constexpr int kDialThreads = 8;
constexpr auto kStartLimit = 180s;
constexpr auto kStormLimit = 900s;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// "Threads" and "VmRSS" (kB) of the program; -1 once it has gone.
double ProcStatus(pid_t pid, std::string_view field) { return bench::StatusValue(field, std::to_string(pid)); }

// A data directory with test certificates, a configuration on free
// loopback ports (the sensor link with client certificates from one
// authority) and the filled sensor database. Made once for every
// benchmark; it goes with the process.
struct Site : bench::ProgramSite {
  tt::CertKey device;
  bool ready = false;
  std::vector<std::pair<std::string, double>> stored;

  Site() {
    device = tt::MakeSignedCert(dir / "tls", "device", ca, "s1.appliance.devices.vantrel.net",
                                     tt::CertUse::Client);
    // Every appliance shows the one device certificate and names itself by
    // "X-Uid" (thousands of certificates would be made for nothing); the
    // admissions run at their highest allowed rate.
    WriteConf(R"("concurrent-conn-requests": 200,)", R"("allow-uid-header": true,)");
  }

  web::ClientOptions Client() const { return WebClient(10s); }
  std::string Origin() const { return WebOrigin(); }

  tt::ChildProcess Start() const { return bench::StartProgram(conf); }

  // Seconds until "/ping" first answers 200; negative when it does not
  // within the limit or the program ends first.
  double WaitForPing(vxsync::IoPool& io, tt::ChildProcess& p, Clock::time_point t0) const {
    return bench::WaitForFirstPing(io, p, Origin(), Client(), t0, kStartLimit);
  }

  // A first start makes the database; then it is filled with the program
  // stopped.
  bool Prepare(vxsync::IoPool& io, std::string& why) {
    if (ready) return true;
    if (!bench::StartOnceAndStop(Start(), io, Origin(), Client(), kStartLimit, why)) return false;
    domain::LocalFileStoreConfig c;
    c.DataPath = data;
    c.DatabasePath = data + "/sensor-catalog";
    c.SecretsPath = data + "/secrets";
    auto db = sensordb::OpenDatabase(c, bench::EmptySensorStore::Options());
    if (!db) {
      why = db.error().Message();
      return false;
    }
    std::vector<std::unique_ptr<fileapi::FsFile>> files;
    files.push_back(updater::suricata::RuleText("generated.rules", bench::GenerateRules(kRulesPerPolicy)));
    auto parsed = updater::suricata::Parse(std::move(files));
    if (parsed.error || !parsed.rules) std::abort();
    auto st = sql::RunInTx((*db)->DB(), [&](sql::SmarterTx& tx) {
      sql::Stmt sensor =
          tx.Prepare("INSERT INTO Sensor (UID, Name, TetheringToken, GroupID) SELECT ?, ?, ?, MIN(ID) FROM SensorGroup");
      sql::Stmt tenant = tx.Prepare(
          "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'sensor', CAST(ID AS TEXT), 'shared' "
          "FROM Sensor WHERE UID = ?");
      for (int i = 0; i < kSensors; ++i) {
        const std::string uid = "soft-" + std::to_string(i);
        if (!sensor.Exec({uid, uid, "tok" + std::to_string(i)}) || !tenant.Exec({uid})) std::abort();
      }
      sql::Stmt policy = tx.Prepare("INSERT INTO SuricataPolicies (ID, Name) VALUES (?, ?)");
      for (int i = 1; i <= kSuricataPolicies; ++i)
        if (!policy.Exec({i, "policy " + std::to_string(i)})) std::abort();
      tx.Commit();
      return util::Ok();
    });
    if (!st) std::abort();
    for (int i = 1; i <= kSuricataPolicies; ++i)
      if (!(*db)->ReplaceSuricataRules(i, parsed.rules->List)) std::abort();
    // What is stored, as counted back from the store.
    auto counted = [&](std::string_view table) {
      auto row = (*db)->DB().QueryRow("SELECT COUNT(*) FROM " + std::string(table), {});
      int64_t n = -1;
      if (!row.Scan(n)) std::abort();
      return static_cast<double>(n);
    };
    stored = {{"sensors", counted("Sensor")},
              {"suricata_policies", counted("SuricataPolicies")},
              {"suricata_rules", counted("SuricataRules")}};
    (*db)->StopBackgroundTasks();
    (*db)->Close();
    ready = true;
    return true;
  }

  tt::sensorsim::SoftDial SoftDial(int i) const {
    web::TLSClientOptions o;
    o.ca_files = {ca.cert.string()};
    o.server_name = "localhost";
    auto tls = web::NewClientTLS(o);
    if (!tls) std::abort();
    tt::sensorsim::SoftDial d;
    d.url = util::Sprintf("wss://127.0.0.1:%d/tavrin/v1/internal/softsensor/websocket", link_port);
    d.tls = *tls;
    d.token = "tok" + std::to_string(i);
    d.instance_id = "i" + std::to_string(i);
    return d;
  }
  messaging::Config Appliance() const {
    return tt::sensorsim::ApplianceDial(util::Sprintf("127.0.0.1:%d", link_port), ca, "s3cret", &device);
  }
};

// The shared site, prepared on first use; null, with the benchmark
// skipped (its loop does not run), when that fails.
Site* Prepared(benchmark::State& state, vxsync::IoPool& io) {
  tt::sensorsim::RaiseFileLimit();
  static Site site;
  std::string why;
  if (site.Prepare(io, why)) return &site;
  state.SkipWithError(why.c_str());
  return nullptr;
}

void BM_StartupToFirstPing(benchmark::State& state) {
  vxsync::IoPool io{2};
  io.Start();
  Site* site = Prepared(state, io);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto p = site->Start();
    const double s = site->WaitForPing(io, p, t0);
    if (s < 0) {
      state.SkipWithError(("no 200 from /ping: " + p.Describe()).c_str());
      break;
    }
    state.SetIterationTime(s);
    state.counters["threads"] = ProcStatus(p.pid(), "Threads");
    state.counters["rss_MiB"] = ProcStatus(p.pid(), "VmRSS") / 1024.0;
    ::kill(p.pid(), SIGTERM);
    state.counters["exit_status"] = p.Wait();
  }
  if (site)
    for (const auto& [what, n] : site->stored) state.counters[what] = n;
  io.Stop();
  io.Join();
}
BENCHMARK(BM_StartupToFirstPing)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

void BM_SensorStorm(benchmark::State& state) {
  const int appliances = static_cast<int>(state.range(0));
  const int soft = static_cast<int>(std::min<int64_t>(state.range(1), kSensors));
  vxsync::IoPool io{4};
  io.Start();
  vxsync::BlockingPool handlers{32, 1 << 17};
  Site* site = Prepared(state, io);
  for (auto _ : state) {
    auto p = site->Start();
    if (site->WaitForPing(io, p, Clock::now()) < 0) {
      state.SkipWithError(("no 200 from /ping: " + p.Describe()).c_str());
      break;
    }
    std::this_thread::sleep_for(2s);  // let the start-up's own tasks settle
    const pid_t pid = p.pid();
    const double threads_before = ProcStatus(pid, "Threads");
    const double rss_before = ProcStatus(pid, "VmRSS");

    // "/ping" and the thread count through the storm.
    std::atomic<bool> storming{true};
    std::vector<double> ping_ms;
    std::atomic<int> ping_failed{0};
    std::atomic<double> threads_max{threads_before};
    std::thread pinger([&] {
      auto conn = web::ClientConn::Dial(io, site->Origin(), site->Client());
      const auto limit = Clock::now() + kStormLimit + 60s;
      for (int i = 0; storming && Clock::now() < limit; ++i) {
        if (!conn || !(*conn)->Open()) conn = web::ClientConn::Dial(io, site->Origin(), site->Client());
        const auto t0 = Clock::now();
        util::Result<web::ClientResponse> r = util::Fail("not connected");
        if (conn) r = (*conn)->Do({.target = "/ping"});
        if (r && r->status == 200)
          ping_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        else
          ++ping_failed;
        if (i % 10 == 0) threads_max = std::max(threads_max.load(), ProcStatus(pid, "Threads"));
        std::this_thread::sleep_for(10ms);
      }
    });

    auto api = std::make_shared<tt::sensorsim::FakeSensorAPI>();
    tt::sensorsim::ApplianceAgent agent(site->Appliance(), io, handlers);
    std::mutex mu;
    std::vector<std::shared_ptr<tt::sensorsim::SoftSensorPeer>> peers;
    // The two kinds interleave while both last.
    std::vector<std::pair<bool, int>> order;  // (software sensor, index)
    for (int i = 0; i < std::max(appliances, soft); ++i) {
      if (i < appliances) order.emplace_back(false, i);
      if (i < soft) order.emplace_back(true, i);
    }
    std::atomic<size_t> next{0};
    std::atomic<int> appliance_failed{0}, soft_failed{0};
    const auto start = Clock::now();
    std::string first_error;
    {
      std::vector<std::jthread> dialers;
      for (int t = 0; t < kDialThreads; ++t)
        dialers.emplace_back([&] {
          for (size_t i; (i = next++) < order.size() && Clock::now() - start < kStormLimit;) {
            const auto [is_soft, k] = order[i];
            if (is_soft) {
              auto peer = tt::sensorsim::DialSoftSensor(io, site->SoftDial(k), api);
              std::lock_guard g(mu);
              if (peer)
                peers.push_back(*peer);
              else if (++soft_failed == 1)
                first_error = peer.error().Message();
            } else if (auto st = agent.Connect("app-" + std::to_string(k), api); !st) {
              std::lock_guard g(mu);
              if (++appliance_failed == 1) first_error = st.error().Message();
            }
          }
        });
    }
    const size_t want = static_cast<size_t>(appliances - appliance_failed.load());
    while (agent.Authenticated() < want && Clock::now() - start < kStormLimit) std::this_thread::sleep_for(50ms);
    const double connect_s = Since(start);
    size_t soft_up = 0;
    {
      std::lock_guard g(mu);
      for (const auto& peer : peers) soft_up += peer->Ended() ? 0 : 1;
    }
    // Held a while with everything connected: the count stays flat after.
    std::this_thread::sleep_for(5s);
    storming = false;
    pinger.join();

    state.SetIterationTime(connect_s);
    state.counters["appliances_connected"] = static_cast<double>(agent.Authenticated());
    state.counters["soft_connected"] = static_cast<double>(soft_up);
    state.counters["failed_dials"] = appliance_failed.load() + soft_failed.load();
    state.counters["connect_total_s"] = connect_s;
    state.counters["threads_before"] = threads_before;
    state.counters["threads_max"] = threads_max.load();
    state.counters["threads_after"] = ProcStatus(pid, "Threads");
    state.counters["rss_before_MiB"] = rss_before / 1024.0;
    state.counters["rss_after_MiB"] = ProcStatus(pid, "VmRSS") / 1024.0;
    state.counters["rss_peak_MiB"] = ProcStatus(pid, "VmHWM") / 1024.0;
    state.counters["ping_n"] = static_cast<double>(ping_ms.size());
    state.counters["ping_failed"] = ping_failed.load();
    state.counters["ping_p50_ms"] = bench::Percentile(ping_ms, 0.50);
    state.counters["ping_p99_ms"] = bench::Percentile(ping_ms, 0.99);
    state.counters["ping_max_ms"] = bench::Percentile(ping_ms, 1.0);
    if (!first_error.empty()) state.SetLabel("first failure: " + first_error);

    for (auto& peer : peers) peer->Close();
    agent.Stop();
    ::kill(pid, SIGTERM);
    state.counters["exit_status"] = p.Wait();
  }
  handlers.Stop();
  io.Stop();
  io.Join();
}
BENCHMARK(BM_SensorStorm)
    ->ArgNames({"appliances", "soft"})
    ->Args({1000, 1000})
    ->Args({5000, 5000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
