// bench-deps: tavrin_sensordb tavrin_testing_sensorsim tavrin_testing tavrin_web tavrin_lib_libc tavrin_lib_sql
//
// The built server program (vantrel-tavrind, beside this benchmark's build
// directory) under a fleet of software sensors (bench/fleet_model.h) that
// this process simulates, over a store that pairs 10,000 of them
// (TAVRIN_BENCH_FLEET others):
// - BM_IdleServer: the program started, nothing connected: its threads
//   (in all and by pool, the name without its number) and resident memory
//   once "/ping" answers and the start-up's own tasks have settled.
// - BM_ReconnectStorm/sensors:N: N sensors already known to the store from a
//   first contact, made once while preparing, dial the freshly started
//   program at once (kDialThreads dialling threads; a refused dial is tried
//   again a second later, as a sensor's reconnect loop would), while one
//   kept-alive connection asks "/ping" every 10 ms. The program admits
//   them at the highest rate "concurrent-conn-requests" allows, 200 a
//   second, so admitting N takes at least (N - 1) / 200 s by design
//   (admission_floor_s). Reported: storm_s (the first dial to the moment
//   every sensor is connected and through its first cycle, which the store
//   shows as its ping time after the start), connected_s (every sensor
//   admitted and connected), after_admission_s (storm_s less connected_s:
//   the first cycles still running once the last sensor was admitted),
//   refused_dials, the "/ping" p50,
//   p99 and longest time (ms) over the storm, the program's threads before,
//   at most during and after, its resident memory connected (MiB; KiB a
//   connected sensor, in all and grown over the storm), its CPU seconds over the storm, and the first
//   contact's own storm_s (first_contact_s).
// The program runs on the processors TAVRIN_BENCH_CPUS names and this
// process on those of TAVRIN_BENCH_SIM_CPUS (taskset lists; empty for no
// pinning); unless set, the program gets the first two thirds of the
// processors this process may use and the simulators the rest. Built only
// with tests on (the simulators are test support).
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fleet_model.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "memory_probe.h"
#include "program_support.h"
#include "sensordb/sensordb.h"
#include "sensordb_support.h"
#include "testing/process.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tt = tavrin::testing;
namespace sim = tavrin::testing::sensorsim;
using Clock = std::chrono::steady_clock;

// The sensors paired in the store: TAVRIN_BENCH_FLEET (10,000 unless set).
int FleetSize() {
  static const int n = [] {
    const char* v = std::getenv("TAVRIN_BENCH_FLEET");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 10000;
  }();
  return n;
}
constexpr int kDialThreads = 256;
constexpr auto kRetryAfter = 1s;
constexpr auto kStartLimit = 180s;
constexpr auto kStormLimit = 900s;
constexpr const char* kSoftPassword = "fleet-api-password";
constexpr int kAdmissionsPerSecond = 200;  // the highest the setting takes

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double ProcStatus(pid_t pid, std::string_view field) { return bench::StatusValue(field, std::to_string(pid)); }

// The CPU seconds (user and system) the process has used so far.
double ProcessCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process's threads by name with a trailing "-<number>" dropped.
std::map<std::string, int> ThreadGroups(pid_t pid) {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (auto dash = name.find_last_of('-');
        dash != std::string::npos && dash + 1 < name.size() &&
        name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
      name.resize(dash);
    ++out[name];
  }
  return out;
}

// The taskset lists of the program and of this process.
std::pair<std::string, std::string> Pinning() {
  const char* server = std::getenv("TAVRIN_BENCH_CPUS");
  const char* sims = std::getenv("TAVRIN_BENCH_SIM_CPUS");
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  const size_t split = std::max<size_t>(1, cpus.size() * 2 / 3);
  auto list = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < cpus.size(); ++i) out += (out.empty() ? "" : ",") + std::to_string(cpus[i]);
    return out;
  };
  return {server ? server : list(0, split), sims ? sims : list(split, cpus.size())};
}

// Pins this process (every thread made afterwards) to a taskset list.
void PinSelf(const std::string& list) {
  if (list.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const int a = std::atoi(part.substr(0, dash).c_str());
    const int b = dash == std::string::npos ? a : std::atoi(part.substr(dash + 1).c_str());
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::abort();
}

struct Site : bench::ProgramSite {
  std::string server_cpus;
  bool ready = false;
  double first_contact_s = 0;
  std::vector<std::shared_ptr<sim::FakeSensorAPI>> apis;

  Site() {
    // The admissions at their highest allowed rate.
    WriteConf(util::Sprintf(R"("concurrent-conn-requests": %d, "soft-sensor-api-password": %q,)", kAdmissionsPerSecond,
                            kSoftPassword));
  }

  std::string DatabasePath() const { return data + "/sensor-catalog"; }

  web::ClientOptions Client() const { return WebClient(10s); }
  std::string Origin() const { return WebOrigin(); }

  tt::ChildProcess Start() const {
    std::vector<std::string> args;
    if (!server_cpus.empty()) args = {"taskset", "-c", server_cpus};
    for (std::string a : {bench::BuiltProgram().string(), std::string("-c"), conf, std::string("service-process-exec")})
      args.push_back(std::move(a));
    return tt::ChildProcess({.args = std::move(args)});
  }

  double WaitForPing(vxsync::IoPool& io, tt::ChildProcess& p, Clock::time_point t0) const {
    return bench::WaitForFirstPing(io, p, Origin(), Client(), t0, kStartLimit);
  }

  sim::SoftDial Dial(int i, const std::shared_ptr<web::TLSContext>& tls) const {
    sim::SoftDial d;
    d.url = util::Sprintf("wss://127.0.0.1:%d/tavrin/v1/internal/softsensor/websocket", link_port);
    d.tls = tls;
    d.token = util::Sprintf("tok%d", i);
    d.instance_id = util::Sprintf("i%d", i);
    return d;
  }

  bool Prepare(vxsync::IoPool& io, std::string& why);
};

// What one storm saw.
struct Storm {
  double connected_s = -1, cycled_s = -1;
  int refused = 0;
  std::string first_error;
  std::vector<double> ping_ms;
  int ping_failed = 0;
  double threads_before = 0, threads_max = 0, threads_after = 0;
  double rss_before_kib = 0, rss_connected_kib = 0;
  double cpu_s = 0;
};

// Every sensor of `apis` dials the running program at once; returns when
// each is connected and the store shows a ping time after `mark` for each,
// or when the limit passes. The connections stay open in `peers`.
Storm RunStorm(const Site& site, vxsync::IoPool& io, pid_t pid, int n,
               std::vector<std::shared_ptr<sim::SoftSensorPeer>>& peers) {
  Storm out;
  out.threads_before = out.threads_max = ProcStatus(pid, "Threads");
  out.rss_before_kib = ProcStatus(pid, "VmRSS");
  const double cpu0 = ProcessCPU(pid);

  sql::SQLiteOptions ro;
  ro.read_only = true;
  ro.max_readers = 0;
  auto store = sql::OpenSQLite(site.DatabasePath(), ro);
  if (!store) {
    out.first_error = "store: " + store.error().Message();
    return out;
  }
  const util::TimePoint mark = std::chrono::system_clock::now();

  web::TLSClientOptions co;
  co.ca_files = {site.ca.cert.string()};
  co.server_name = "localhost";
  auto tls = web::NewClientTLS(co);
  if (!tls) std::abort();

  std::atomic<bool> storming{true};
  std::thread pinger([&] {
    auto conn = web::ClientConn::Dial(io, site.Origin(), site.Client());
    for (int i = 0; storming; ++i) {
      if (!conn || !(*conn)->Open()) conn = web::ClientConn::Dial(io, site.Origin(), site.Client());
      const auto t0 = Clock::now();
      util::Result<web::ClientResponse> r = util::Fail("not connected");
      if (conn) r = (*conn)->Do({.target = "/ping"});
      if (r && r->status == 200)
        out.ping_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      else
        ++out.ping_failed;
      if (i % 10 == 0) out.threads_max = std::max(out.threads_max, ProcStatus(pid, "Threads"));
      std::this_thread::sleep_for(10ms);
    }
  });

  peers.assign(static_cast<size_t>(n), nullptr);
  std::mutex mu;
  std::atomic<int> next{0}, up{0};
  const auto start = Clock::now();
  std::vector<std::jthread> dialers;
  for (int t = 0; t < kDialThreads; ++t)
    dialers.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        while (Clock::now() - start < kStormLimit) {
          auto peer = sim::DialSoftSensor(io, site.Dial(i, *tls), site.apis[static_cast<size_t>(i)]);
          if (peer) {
            std::lock_guard g(mu);
            peers[static_cast<size_t>(i)] = *peer;
            ++up;
            break;
          }
          {
            std::lock_guard g(mu);
            if (++out.refused == 1) out.first_error = peer.error().Message();
          }
          std::this_thread::sleep_for(kRetryAfter);
        }
      }
    });
  while (Clock::now() - start < kStormLimit) {
    if (out.connected_s < 0 && up.load() == n) out.connected_s = Since(start);
    int64_t cycled = 0;
    if (auto c = sql::QueryInteger(**store, "SELECT COUNT(*) FROM Sensor WHERE LastPingAt >= ?", {mark})) cycled = *c;
    if (cycled >= n && out.connected_s >= 0) {
      out.cycled_s = Since(start);
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  out.cpu_s = ProcessCPU(pid) - cpu0;
  out.rss_connected_kib = ProcStatus(pid, "VmRSS");
  storming = false;
  pinger.join();
  dialers.clear();
  // Held a while with everything connected: the count stays flat after.
  std::this_thread::sleep_for(5s);
  out.threads_after = ProcStatus(pid, "Threads");
  (*store)->Close();
  return out;
}

bool Site::Prepare(vxsync::IoPool& io, std::string& why) {
  if (ready) return true;
  const auto [server, sims] = Pinning();
  server_cpus = server;
  PinSelf(sims);
  if (!bench::StartOnceAndStop(Start(), io, Origin(), Client(), kStartLimit, why)) return false;
  {
    domain::LocalFileStoreConfig c;
    c.DataPath = data;
    c.DatabasePath = DatabasePath();
    c.SecretsPath = data + "/secrets";
    auto options = bench::EmptySensorStore::Options();
    options.policy_defaults = &bench::FleetDefaults;
    auto db = sensordb::OpenDatabase(c, std::move(options));
    if (!db) {
      why = db.error().Message();
      return false;
    }
    auto made = bench::AddFleetPolicyAndGroup(**db);
    if (!made) {
      why = made.error().Message();
      return false;
    }
    for (int i = 0; i < FleetSize(); ++i) {
      domain::SensorCatalogItem s;
      s.UID = util::Sprintf("soft-%d", i);
      s.Name = s.UID;
      s.CreatedBy = s.UpdatedBy = "SYSTEM";
      s.TenantID = std::string();
      s.GroupID = made->second;
      s.TetheringToken = util::Sprintf("tok%d", i);
      if (auto st = (*db)->CreateSensor(s); !st) {
        why = "sensor: " + st.error().Message();
        return false;
      }
    }
    (*db)->StopBackgroundTasks();
    (*db)->Close();
  }
  // The simulators, each with its own salted hashes (made on every
  // processor of this process).
  apis.resize(FleetSize());
  {
    std::atomic<int> next{0};
    std::vector<std::jthread> makers;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      makers.emplace_back([&] {
        for (int i; (i = next++) < FleetSize();) {
          auto api = std::make_shared<sim::FakeSensorAPI>();
          api->UseModel(bench::FleetSensor());
          api->KeepBodies(false);
          api->SetPassword(kSoftPassword);
          apis[static_cast<size_t>(i)] = std::move(api);
        }
      });
  }
  // The first contact of every sensor: its schema, reported state and
  // desired state stored, as a fleet that ran before the restart left them.
  auto p = Start();
  if (WaitForPing(io, p, Clock::now()) < 0) {
    why = "start failed: " + p.Describe();
    return false;
  }
  std::vector<std::shared_ptr<sim::SoftSensorPeer>> peers;
  const Storm first = RunStorm(*this, io, p.pid(), FleetSize(), peers);
  for (auto& peer : peers)
    if (peer) peer->Close();
  ::kill(p.pid(), SIGTERM);
  const int status = p.Wait();
  if (first.cycled_s < 0 || status != 0) {
    why = "first contact failed (" + first.first_error + "): " + p.Describe();
    return false;
  }
  first_contact_s = first.cycled_s;
  ready = true;
  return true;
}

Site* Prepared(benchmark::State& state, vxsync::IoPool& io) {
  sim::RaiseFileLimit();
  static Site site;
  std::string why;
  if (site.Prepare(io, why)) return &site;
  state.SkipWithError(why.c_str());
  return nullptr;
}

// The simulators' pool: their TLS, compression and answers.
size_t SimThreads() { return vxsync::UsableCPUs(); }

void BM_IdleServer(benchmark::State& state) {
  vxsync::IoPool io{2};
  io.Start();
  Site* site = Prepared(state, io);
  for (auto _ : state) {
    if (!site) break;
    const auto t0 = Clock::now();
    auto p = site->Start();
    const double s = site->WaitForPing(io, p, t0);
    if (s < 0) {
      state.SkipWithError(("no 200 from /ping: " + p.Describe()).c_str());
      break;
    }
    std::this_thread::sleep_for(5s);  // the start-up's own tasks settle
    state.SetIterationTime(s);
    state.counters["threads"] = ProcStatus(p.pid(), "Threads");
    state.counters["rss_MiB"] = ProcStatus(p.pid(), "VmRSS") / 1024.0;
    std::string groups;
    for (const auto& [name, count] : ThreadGroups(p.pid())) groups += util::Sprintf(" %s=%d", name, count);
    state.SetLabel("threads:" + groups);
    ::kill(p.pid(), SIGTERM);
    state.counters["exit_status"] = p.Wait();
  }
  io.Stop();
  io.Join();
}
BENCHMARK(BM_IdleServer)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_ReconnectStorm(benchmark::State& state) {
  const int n = static_cast<int>(std::min<int64_t>(state.range(0), FleetSize()));
  vxsync::IoPool io{SimThreads(), "sim-io"};
  io.Start();
  Site* site = Prepared(state, io);
  for (auto _ : state) {
    if (!site) break;
    auto p = site->Start();
    if (site->WaitForPing(io, p, Clock::now()) < 0) {
      state.SkipWithError(("no 200 from /ping: " + p.Describe()).c_str());
      break;
    }
    std::this_thread::sleep_for(2s);  // the start-up's own tasks settle
    std::vector<std::shared_ptr<sim::SoftSensorPeer>> peers;
    const Storm s = RunStorm(*site, io, p.pid(), n, peers);
    state.SetIterationTime(s.cycled_s < 0 ? Since(Clock::now()) : s.cycled_s);
    state.counters["storm_s"] = s.cycled_s;
    state.counters["connected_s"] = s.connected_s;
    state.counters["admission_floor_s"] = static_cast<double>(n - 1) / kAdmissionsPerSecond;
    state.counters["after_admission_s"] = s.cycled_s < 0 || s.connected_s < 0 ? -1 : s.cycled_s - s.connected_s;
    state.counters["first_contact_s"] = site->first_contact_s;
    state.counters["refused_dials"] = s.refused;
    state.counters["ping_n"] = static_cast<double>(s.ping_ms.size());
    state.counters["ping_failed"] = s.ping_failed;
    state.counters["ping_p50_ms"] = bench::Percentile(s.ping_ms, 0.50);
    state.counters["ping_p99_ms"] = bench::Percentile(s.ping_ms, 0.99);
    state.counters["ping_max_ms"] = bench::Percentile(s.ping_ms, 1.0);
    state.counters["threads_before"] = s.threads_before;
    state.counters["threads_max"] = s.threads_max;
    state.counters["threads_after"] = s.threads_after;
    state.counters["rss_before_MiB"] = s.rss_before_kib / 1024.0;
    state.counters["rss_connected_MiB"] = s.rss_connected_kib / 1024.0;
    state.counters["connected_KiB_per_sensor"] = s.rss_connected_kib / n;
    state.counters["growth_KiB_per_sensor"] = (s.rss_connected_kib - s.rss_before_kib) / n;
    state.counters["server_cpu_s"] = s.cpu_s;
    if (!s.first_error.empty()) state.SetLabel("first refusal: " + s.first_error);
    if (s.cycled_s < 0) state.SkipWithError("not every sensor was through its first cycle in time");
    for (auto& peer : peers)
      if (peer) peer->Close();
    ::kill(p.pid(), SIGTERM);
    state.counters["exit_status"] = p.Wait();
  }
  io.Stop();
  io.Join();
}
BENCHMARK(BM_ReconnectStorm)
    ->ArgName("sensors")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
