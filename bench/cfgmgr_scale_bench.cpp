// bench-deps: tavrin_sensorapi_configuration tavrin_sensorapi_configuration_testsupport tavrin_testing_sensorsim tavrin_sensordb_testsupport tavrin_testing tavrin_pkg_queue tavrin_lib_libc
//
// The configuration manager at scale: N sensors (500 / 1,000 / 2,000 /
// 5,000 / 10,000, half appliances and half software sensors admitted at
// "concurrent-conn-requests" 200 a second) simulated in a child process
// dial the server's side of both links over loopback TLS in this process,
// where the manager takes their connects as the server wires it ("threads"
// 20, polling every 20 s, a real sensor database with its own crypter;
// TAVRIN_BENCH_CYCLE_THREADS and TAVRIN_BENCH_POLL_INTERVAL_S, in seconds,
// change the two).
// Every sensor runs a 957-key configuration of which 3 are passwords (each
// sensor holds its own salted hash of them) and is a member of one group
// whose policy holds those 957 values, the passwords in clear.
//
// Once every first cycle has ended, one value of the policy changes and a
// policy-update event goes through the job queue (the embedded broker,
// the "POLICY_EVENTS" consumer), whose processing recomputes every
// member's desired state and asks the manager to apply each; the benchmark
// waits until every sensor has ended a cycle in "success" holding the new
// value, then measures 40 s of steady polling.
//
// Reported: connect_to_first_cycles_s (first dial to the last first
// cycle), recompute_s (the event's recompute of all members, without the
// apply requests the job makes as each batch is stored), requests_s
// (publish to the last apply request answered), fanout_s (publish to the
// last "success" with the new value), publish_queued_polls (polls and
// cycles waiting for a cycle thread at the publish), recomputes (how often
// the event was processed: more than 1 is a redelivery), puts_per_sensor and
// sensors_not_one_put (configuration updates the sensors saw after the
// change, from the child), for the fan-out and for the steady window
// cycle_p50_ms / cycle_p99_ms (one poll, queue wait excluded),
// slot_wait_p99_ms (a poll's wait for a cycle thread), crypt_per_cycle
// (password hash runs per cycle, polls and applies), write_holds (every
// writer's), write_holds_per_poll and write_holds_per_apply (those a cycle
// of each kind took on its own thread), write_hold_max_ms (the longest hold
// of the store's write lock), poll_* and apply_* (cycles of each kind, their
// mean wall and CPU time and write-lock wait; the table on stderr splits
// them by step and pass), and rss_MiB and threads of this process with
// all connected and at the end; memory per connected sensor of this
// process (connected_KiB_per_sensor, beside the heap's bytes in use) and
// of the simulators' child (sim_KiB_per_sensor, sim_*_rss_MiB), and the
// bytes on the wire: the TCP payload the child sent and received over the
// run (sim_sent_MiB, sim_received_MiB), and the child's CPU (sim_cpu_s).
// For the fan-out, where its wall time goes besides the manager's own
// work: requests_during_cycle (apply requests that found their
// connection's cycle running, which then waits the re-apply wait); each
// thread group's CPU in both processes (fanout_srv_*, fanout_sim_*: CPU
// seconds, the busiest thread's share of a CPU, the share of time its
// threads were ready to run but had no CPU); how long work posted to the
// link's I/O and handler pools, and to the simulators', waited for a
// thread (*_lag_p50_ms, _p99, _max); and the simulators' own time with
// each answer (fanout_sim_service_ms from a request's arrival to its answer
// handed to the link, fanout_sim_write_ms from then to written); and the
// machine's CPU time meanwhile (fanout_machine_busy, _idle, _iowait,
// _steal: shares of all CPUs, steal what a virtual machine's host took). The
// link's pools are the server's (wshttp::ServerLinkThreads).
//
// BM_OnePoll: one sensor of each kind alone (its simulator in this process
// on its own I/O threads), polled back to back: what one poll costs when
// nothing queues, as wall time (poll_p50_ms, poll_p99_ms), as CPU time of
// the cycle's own thread (cycle_cpu_ms) and of the whole process, both
// sides of the link, per poll (process_cpu_ms).
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "lib/apidclient/usercontext.h"
#include "lib/libc/crypt.h"
#include "lib/libc/crypthook.h"
#include "lib/util/gofmt.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/vxsync/pool.h"
#include "pkg/queue/events.h"
#include "pkg/queue/nats.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/testsupport/shutdown.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "fleet_model.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/replytimes.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "web/server.h"

namespace {

using namespace tavrin;
using namespace tavrin::testing::sensorsim;
using sensorapi::configuration::Manager;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = bench::kFleetKey;
// A phase that takes longer has failed.
constexpr std::chrono::seconds kPhaseLimit{1800};

std::string Uid(int i) { return i % 2 ? "soft-" + std::to_string(i / 2) : "app-" + std::to_string(i / 2); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each thread of process `pid` by thread id, read from /proc: its name
// ("io-3"), its CPU ticks, and from the scheduler's statistics the time it
// ran and the time it was ready to run but waited for a CPU (a machine
// short of CPUs shows there, not in the thread's own waits).
struct ThreadTimes {
  struct Thread {
    std::string name;
    uint64_t ticks = 0;
    uint64_t run_ns = 0, ready_ns = 0;
  };
  Clock::time_point at;
  std::map<long, Thread> threads;
};
ThreadTimes ReadThreadTimes(pid_t pid) {
  ThreadTimes t;
  t.at = Clock::now();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // After the name: state, then fields 4..; utime and stime are 14 and 15.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    const long tid = std::atol(e.path().filename().c_str());
    ThreadTimes::Thread th;
    // The main thread carries the program's name.
    th.name = tid == pid ? "main" : stat.substr(open + 1, close - open - 1);
    th.ticks = utime + stime;
    std::ifstream sched(e.path() / "schedstat");
    sched >> th.run_ns >> th.ready_ns;
    t.threads[tid] = std::move(th);
  }
  return t;
}

// The CPU the threads of one process used between two readings, by the
// threads' name without its number ("io-3" counts as "io"): seconds in all,
// the busiest thread's share of the time between (1 = a whole CPU), and the
// share of the group's time its threads were ready but had no CPU, printed
// and as counters `<prefix><who>_<name>_cpu_s`, `..._busiest` and
// `..._ready`. A pool whose busiest thread is near 1 is the limit of
// whatever waits on it; a thread's time neither running nor ready is its
// own waiting (for replies, locks, work).
void ReportThreadCPU(benchmark::State& state, const std::string& prefix, const std::string& who,
                     const ThreadTimes& before, const ThreadTimes& after) {
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double wall = std::max(1e-9, Seconds(after.at - before.at));
  struct Group {
    int threads = 0;
    double cpu = 0, busiest = 0, ready = 0;
  };
  std::map<std::string, Group> groups;
  double all = 0;
  for (const auto& [tid, th] : after.threads) {
    auto was = before.threads.find(tid);
    const ThreadTimes::Thread zero;
    const ThreadTimes::Thread& b = was == before.threads.end() ? zero : was->second;
    const double cpu = static_cast<double>(th.ticks - b.ticks) * tick;
    std::string group = th.name;
    if (auto dash = group.find_last_of('-');
        dash != std::string::npos && dash + 1 < group.size() &&
        group.find_first_not_of("0123456789", dash + 1) == std::string::npos)
      group.resize(dash);
    auto& g = groups[group];
    ++g.threads;
    g.cpu += cpu;
    g.busiest = std::max(g.busiest, cpu / wall);
    g.ready += static_cast<double>(th.ready_ns - b.ready_ns) / 1e9;
    all += cpu;
  }
  std::fprintf(stderr, "%s%s threads' CPU over %.1f s: %.1f s (%.2f CPUs)\n", prefix.c_str(), who.c_str(), wall, all,
               all / wall);
  std::fprintf(stderr, "  %-16s %7s %9s %8s %8s %8s\n", "threads", "count", "cpu_s", "cpus", "busiest", "ready");
  for (const auto& [name, g] : groups) {
    if (g.cpu == 0) continue;
    const double ready = g.ready / (wall * g.threads);
    std::fprintf(stderr, "  %-16s %7d %9.1f %8.2f %8.2f %8.3f\n", name.c_str(), g.threads, g.cpu, g.cpu / wall,
                 g.busiest, ready);
    state.counters[prefix + who + "_" + name + "_cpu_s"] = g.cpu;
    state.counters[prefix + who + "_" + name + "_busiest"] = g.busiest;
    state.counters[prefix + who + "_" + name + "_ready"] = ready;
  }
  state.counters[prefix + who + "_cpus"] = all / wall;
}

// The machine's CPU time by kind from /proc/stat (ticks over all CPUs):
// what this run got of it depends on what else runs, and on a virtual
// machine on what the host takes ("steal").
struct MachineTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};
MachineTimes ReadMachineTimes() {
  MachineTimes m;
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu >> m.user >> m.nice >> m.system >> m.idle >> m.iowait >> m.irq >> m.softirq >> m.steal;
  return m;
}

// Shares of the machine's CPU time between two readings: busy (this run
// and everything else), idle, waiting for the disk, and taken by the host.
void ReportMachine(benchmark::State& state, const std::string& prefix, const MachineTimes& a, const MachineTimes& b) {
  const double total = std::max<double>(1, static_cast<double>(b.Total() - a.Total()));
  auto share = [&](uint64_t MachineTimes::*f) { return static_cast<double>(b.*f - a.*f) / total; };
  const double busy = share(&MachineTimes::user) + share(&MachineTimes::nice) + share(&MachineTimes::system) +
                      share(&MachineTimes::irq) + share(&MachineTimes::softirq);
  const double idle = share(&MachineTimes::idle), iowait = share(&MachineTimes::iowait),
               steal = share(&MachineTimes::steal);
  std::fprintf(stderr, "%smachine: %.0f %% busy, %.0f %% idle, %.0f %% waiting for the disk, %.0f %% taken by the host\n",
               prefix.c_str(), busy * 100, idle * 100, iowait * 100, steal * 100);
  state.counters[prefix + "machine_busy"] = busy;
  state.counters[prefix + "machine_idle"] = idle;
  state.counters[prefix + "machine_iowait"] = iowait;
  state.counters[prefix + "machine_steal"] = steal;
}

// How long work posted to a pool waits before a thread runs it: a stamp
// posted every 20 ms, its wait noted when it runs. A pool whose threads
// keep up runs it at once; a saturated one only after its queue.
class LagProbe {
 public:
  explicit LagProbe(vxsync::Executor& pool)
      : state_(std::make_shared<State>()), thread_([this, &pool](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto posted = Clock::now();
            (void)pool.Post([state = state_, posted] {
              const double ms = Ms(Clock::now() - posted);
              std::lock_guard g(state->mu);
              state->ms.push_back(ms);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~LagProbe() { thread_.request_stop(); }
  // The waits noted since the last call.
  std::vector<double> Take() {
    std::lock_guard g(state_->mu);
    return std::exchange(state_->ms, {});
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<double> ms;
  };
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// "p50 p99 max" of a probe's waits.
std::string LagFigures(std::vector<double> ms) {
  const double max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  return util::Sprintf("%.3f %.3f %.3f", Percentile(ms, 0.50), Percentile(ms, 0.99), max);
}

void ReportLag(benchmark::State& state, const std::string& name, const std::string& figures) {
  double p50 = 0, p99 = 0, max = 0;
  if (std::sscanf(figures.c_str(), "%lf %lf %lf", &p50, &p99, &max) != 3) return;
  std::fprintf(stderr, "  %-28s lag p50 %8.3f ms, p99 %8.3f ms, max %8.3f ms\n", name.c_str(), p50, p99, max);
  state.counters[name + "_lag_p50_ms"] = p50;
  state.counters[name + "_lag_p99_ms"] = p99;
  state.counters[name + "_lag_max_ms"] = max;
}

// The child: dials sensors 0..n-1 to the server at `address` trusting the
// CA, serves them until its command pipe closes, then writes the number of
// configuration updates its sensors saw since "clear" and how many sensors
// saw other than one to `out`.
// The TCP payload this process's sockets have sent (and had acknowledged)
// and received so far.
std::pair<uint64_t, uint64_t> SocketBytes() {
  uint64_t sent = 0, received = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    struct tcp_info ti {};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
      continue;
    sent += ti.tcpi_bytes_acked;
    received += ti.tcpi_bytes_received;
  }
  return {sent, received};
}

// The simulators' threads: every connection's TLS, compression and the
// software sensors' answers on the I/O threads, the appliances' answers on
// the handlers.
constexpr size_t kSimIOThreads = 4;
constexpr size_t kSimHandlerThreads = 32;

[[noreturn]] void RunSensors(int n, int in, int out) {
  char buf[4096];
  std::string line;
  for (ssize_t got; line.find('\n') == std::string::npos && (got = ::read(in, buf, sizeof buf)) > 0;)
    line.append(buf, static_cast<size_t>(got));
  const std::string address = line.substr(0, line.find(' '));
  const std::string ca = line.substr(line.find(' ') + 1, line.find('\n') - line.find(' ') - 1);
  RaiseFileLimit();
  vxsync::IoPool io{kSimIOThreads, "sim-io"};
  io.Start();
  vxsync::BlockingPool handlers{kSimHandlerThreads, 1 << 17, "sim-handlers"};
  LagProbe ioLag(io), handlerLag(handlers);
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
        auto model = bench::FleetSensor();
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
  // "clear\n" after the first cycles, when the change is published;
  // "mark\n" when the fan-out has ended; then the pipe closes at the end.
  line.clear();
  int64_t connectedKiB = 0;
  ReplyTimes atClear, fanout;
  std::string lags = "0 0 0 0 0 0";
  for (ssize_t got; (got = ::read(in, buf, sizeof buf)) > 0;) {
    line.append(buf, static_cast<size_t>(got));
    if (line.find("clear\n") != std::string::npos) {
      connectedKiB = ResidentKiB();
      for (auto& a : apis)
        if (a) a->ClearRequests();
      ResetReplyTimeMaxima();
      atClear = TakeReplyTimes();
      (void)ioLag.Take();
      (void)handlerLag.Take();
      line.clear();
    }
    if (line.find("mark\n") != std::string::npos) {
      fanout = TakeReplyTimes().Since(atClear);
      lags = LagFigures(ioLag.Take()) + " " + LagFigures(handlerLag.Take());
      line.clear();
    }
  }
  size_t puts = 0, not_one = 0;
  for (auto& a : apis) {
    const size_t mine = a ? a->Count("PUT", "/api/configuration") + a->Count("POST", "/api/configuration/") : 0;
    puts += mine;
    if (mine != 1) ++not_one;
  }
  const auto [sent, received] = SocketBytes();
  const std::string report = std::to_string(puts) + " " + std::to_string(not_one) + " " +
                             std::to_string(connectedKiB) + " " + std::to_string(ResidentKiB()) + " " +
                             std::to_string(sent) + " " + std::to_string(received) + " " +
                             std::to_string(fanout.replies) + " " + std::to_string(fanout.service_ns) + " " +
                             std::to_string(fanout.write_ns) + " " + std::to_string(fanout.service_max_ns) + " " +
                             std::to_string(fanout.write_max_ns) + " " + std::to_string(fanout.over_10ms) + " " +
                             std::to_string(fanout.over_100ms) + " " + lags + "\n";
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
// The number of uids never seen so within the limit. A look at 10,000
// connections takes longer than the 50 ms pause, and a watcher looking all
// the time was the busiest thread of the process, taking the connection
// table's lock beside the cycles it measures: it rests at least four times
// as long as it looked, so it takes at most a fifth of one processor.
template <class F>
size_t EachOnce(const std::vector<std::string>& uids, F done, std::chrono::seconds limit) {
  std::set<std::string> left(uids.begin(), uids.end());
  const auto end = Clock::now() + limit;
  while (!left.empty() && Clock::now() < end) {
    const auto looked = Clock::now();
    std::erase_if(left, [&](const std::string& uid) { return done(uid); });
    if (!left.empty())
      std::this_thread::sleep_for(std::max<Clock::duration>(std::chrono::milliseconds(50), 4 * (Clock::now() - looked)));
  }
  return left.size();
}

// The store as the event's processing sees it, timing its recompute.
class TimedRepo final : public domain::QueueEventRepo {
 public:
  explicit TimedRepo(sensordb::SensorDB& db) : db_(db) {}
  util::Result<domain::UIDList> GetSensorUIDsForGlobalGroup() override { return db_.GetSensorUIDsForGlobalGroup(); }
  util::Result<domain::UIDList> GetSensorUIDsByPolicyID(int64_t id) override { return db_.GetSensorUIDsByPolicyID(id); }
  util::Status UpdateSensorDesiredState(const std::string& uid, const std::string& user) override {
    return db_.UpdateSensorDesiredState(uid, user);
  }
  std::vector<util::Status> UpdateSensorsDesiredState(const std::vector<std::string>& uids,
                                                      const std::string& user) override {
    const auto t0 = Clock::now();
    auto out = db_.UpdateSensorsDesiredState(uids, user);
    std::lock_guard g(mu);
    took += Clock::now() - t0;
    ++calls;
    for (const auto& st : out)
      if (!st) ++failed;
    return out;
  }
  // The job asks the applies from here as each batch is stored: the time
  // handed to it is not the recompute's.
  void UpdateSensorsDesiredStateEach(const std::vector<std::string>& uids, const std::string& user,
                                     const StoredFn& stored) override {
    const auto t0 = Clock::now();
    Clock::duration handed{};
    int failures = 0;
    db_.UpdateSensorsDesiredStateEach(uids, user, [&](size_t i, const util::Status& st) {
      if (!st) ++failures;
      const auto h0 = Clock::now();
      stored(i, st);
      handed += Clock::now() - h0;
    });
    std::lock_guard g(mu);
    took += Clock::now() - t0 - handed;
    ++calls;
    failed += failures;
  }
  std::mutex mu;
  Clock::duration took{};
  int calls = 0;
  int failed = 0;

 private:
  sensordb::SensorDB& db_;
};

// The manager as the event's processing sees it, noting when the last
// apply request was answered.
class TimedApplier final : public domain::ConfigurationManagerApplier {
 public:
  explicit TimedApplier(Manager& m) : m_(m) {}
  using User = apidclient::RemoteUserContext;
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(const User& u) override {
    return m_.ApplyConfigurationToAllSensors(u);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(const User& u,
                                                                                    int64_t id) override {
    return m_.ApplyConfigurationToExporterFilter(u, id);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const User& u, int64_t id) override {
    return m_.ApplyConfigurationToGroup(u, id);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const User& u, int64_t id) override {
    return m_.ApplyConfigurationToPolicy(u, id);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const User& u,
                                                                            const std::string& uid) override {
    // A request that finds its connection's cycle running is taken by that
    // cycle, which then waits the re-apply wait before its next pass.
    bool running = false;
    if (auto p = m_.GetConnectionProperties(uid)) {
      std::shared_lock lock(p->Lock, std::try_to_lock);
      running = !lock.owns_lock() || p->updateInProgress;
    }
    const auto t0 = Clock::now();
    auto r = m_.ApplyConfigurationToSensor(u, uid);
    const auto t1 = Clock::now();
    std::lock_guard g(mu);
    last = t1;
    longest = std::max(longest, t1 - t0);
    ++requests;
    if (running) ++during_cycle;
    return r;
  }
  std::mutex mu;
  Clock::time_point last{};
  Clock::duration longest{};
  int requests = 0;
  int during_cycle = 0;  // requests that found their connection's cycle running

 private:
  Manager& m_;
};

// Poll figures of one window.
struct Window {
  std::mutex mu;
  std::vector<double> cycle_ms, wait_ms;
  uint64_t crypt0 = 0, writes0 = 0;
  sensorapi::configuration::CycleStepTotals::Snapshot steps0;
  void Reset(sensordb::SensorDB& db, const Manager& m) {
    std::lock_guard g(mu);
    cycle_ms.clear();
    wait_ms.clear();
    crypt0 = libc::CryptCalls();
    writes0 = db.DataConsistencyMutex().WritesEnded();
    steps0 = m.StepTotals().Take();
  }
  // The cycles' steps in the window: per cycle of each kind, the wall and
  // CPU milliseconds, write holds and write-lock wait of each step, first
  // pass and passes after an apply apart, printed as a table; the apply
  // cycles' totals and the write holds per cycle of each kind as counters.
  void ReportSteps(benchmark::State& state, const std::string& prefix, const Manager& m) {
    using namespace sensorapi::configuration;
    const auto d = m.StepTotals().Take().Since(steps0);
    static constexpr std::array<const char*, kCycleKinds> kinds{"poll", "apply"};
    static constexpr std::array<const char*, kPassKinds> passes{"first pass", "after apply"};
    for (size_t k = 0; k < kCycleKinds; ++k) {
      const double n = static_cast<double>(d.cycles[k]);
      if (n == 0) continue;
      std::fprintf(stderr, "%s%s cycles: %.0f, passes %.2f + %.2f after an apply per cycle\n", prefix.c_str(),
                   kinds[k], n, static_cast<double>(d.passes[k][0]) / n, static_cast<double>(d.passes[k][1]) / n);
      std::fprintf(stderr, "  %-12s %-11s %9s %9s %7s %11s\n", "step", "pass", "wall_ms", "cpu_ms", "writes",
                   "wwait_ms");
      double wall = 0, cpu = 0, holds = 0, wwait = 0;
      for (size_t p = 0; p < kPassKinds; ++p)
        for (size_t i = 0; i < kCycleSteps; ++i) {
          const auto& f = d.steps[k][p][i];
          wall += static_cast<double>(f.wall_ns);
          cpu += static_cast<double>(f.cpu_ns);
          holds += static_cast<double>(f.write_holds);
          wwait += static_cast<double>(f.write_wait_ns);
          if (f.wall_ns == 0) continue;
          std::fprintf(stderr, "  %-12s %-11s %9.2f %9.2f %7.2f %11.2f\n",
                       std::string(CycleStepName(static_cast<CycleStep>(i))).c_str(), passes[p],
                       static_cast<double>(f.wall_ns) / 1e6 / n, static_cast<double>(f.cpu_ns) / 1e6 / n,
                       static_cast<double>(f.write_holds) / n, static_cast<double>(f.write_wait_ns) / 1e6 / n);
        }
      const std::string kind = kinds[k];
      state.counters[prefix + kind + "_cycles"] = n;
      state.counters[prefix + kind + "_cycle_ms"] = wall / 1e6 / n;
      state.counters[prefix + kind + "_cpu_ms"] = cpu / 1e6 / n;
      state.counters[prefix + "write_holds_per_" + kind] = holds / n;
      state.counters[prefix + kind + "_write_wait_ms"] = wwait / 1e6 / n;
    }
  }
  void Report(benchmark::State& state, const std::string& prefix, sensordb::SensorDB& db, const Manager& m) {
    ReportSteps(state, prefix, m);
    std::lock_guard g(mu);
    state.counters[prefix + "cycle_p50_ms"] = Percentile(cycle_ms, 0.50);
    state.counters[prefix + "cycle_p99_ms"] = Percentile(cycle_ms, 0.99);
    state.counters[prefix + "slot_wait_p99_ms"] = Percentile(wait_ms, 0.99);
    state.counters[prefix + "polls"] = static_cast<double>(cycle_ms.size());
    const auto cycles = m.StepTotals().Take().Since(steps0).cycles;
    const double ran = static_cast<double>(cycles[0] + cycles[1]);
    state.counters[prefix + "crypt_per_cycle"] = ran == 0 ? 0 : static_cast<double>(libc::CryptCalls() - crypt0) / ran;
    // Every writer's holds in the window (the recompute's and the ticks'
    // record updates too); per cycle they are counted above, on the cycle's
    // own thread.
    state.counters[prefix + "write_holds"] = static_cast<double>(db.DataConsistencyMutex().WritesEnded() - writes0);
    state.counters[prefix + "write_hold_max_ms"] =
        std::chrono::duration<double, std::milli>(db.DataConsistencyMutex().TakeLongestWriteHold()).count();
  }
};

void BM_ConfigurationManagerScale(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RaiseFileLimit();
  if (pkg::queue::FindBrokerProgram().empty()) {
    state.SkipWithError("nats-server not installed");
    return;
  }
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

    libc::InstallCryptComparison();
    tavrin::testing::TempDir dir;
    // The sensor links' threads as the server gives them.
    const auto linkThreads = messaging::wshttp::ServerLinkThreads();
    vxsync::IoPool io{linkThreads.io, "link-io", linkThreads.io_layout};
    io.Start();
    vxsync::BlockingPool handlers{linkThreads.handlers, linkThreads.handler_queue, "link-handlers"};
    LagProbe ioLag(io), handlerLag(handlers);
    LinkServer server(io, handlers, dir.path() / "link", 200);
    auto options = sensordb::testsupport::StoreOptions();
    options.crypter_factory = nullptr;  // the stored-secret crypter
    options.policy_defaults = &bench::FleetDefaults;
    auto db = sensordb::testsupport::OpenFreshStore(dir, sensordb::testsupport::StoreConfig(dir), std::move(options));
    std::string failure;
    if (!db) failure = "the store did not open";

    // One policy holding the sensors' configuration with the passwords in
    // clear (sealed by the store), one group, every sensor its member.
    int64_t policy_id = 0;
    std::vector<std::string> uids;
    for (int i = 0; i < n; ++i) uids.push_back(Uid(i));
    if (failure.empty()) {
      auto made = bench::AddFleetPolicyAndGroup(*db);
      if (!made) failure = made.error().Message();
      if (made) policy_id = made->first;
      const auto gid = made ? made->second : 0;
      for (size_t i = 0; failure.empty() && i < uids.size(); ++i) {
        domain::SensorCatalogItem s;
        s.UID = uids[i];
        s.CreatedBy = s.UpdatedBy = "SYSTEM";
        s.TenantID = std::string();
        s.GroupID = gid;
        if (auto st = db->CreateSensor(s); !st) failure = "sensor: " + st.error().Message();
      }
    }

    Window window;
    sensorapi::configuration::ManagerOptions o;
    o.sensorQueryInterval =
        std::chrono::seconds(std::max<int64_t>(1, bench::EnvOr("TAVRIN_BENCH_POLL_INTERVAL_S", 20)));
    o.threads = static_cast<size_t>(std::max<int64_t>(1, bench::EnvOr("TAVRIN_BENCH_CYCLE_THREADS", 20)));
    o.onSensorQueryIntervalFunc = [&](Manager& m, const sensorapi::configuration::SensorDriverPtr& d) {
      const auto t0 = Clock::now();
      m.onSensorQueryInterval(d);
      const double ms = Ms(Clock::now() - t0);
      std::lock_guard g(window.mu);
      window.cycle_ms.push_back(ms);
    };
    o.onSlotWait = [&](std::chrono::nanoseconds w) {
      std::lock_guard g(window.mu);
      window.wait_ms.push_back(std::chrono::duration<double, std::milli>(w).count());
    };
    std::unique_ptr<Manager> mgr;
    if (db) mgr = std::make_unique<Manager>(*db, nullptr, io, handlers, std::move(o));
    if (failure.empty())
      if (auto st = server.Start(); !st) failure = st.error().Message();

    // The job queue as start-up wires it, the manager its applier.
    auto repo = db ? std::make_shared<TimedRepo>(*db) : nullptr;
    auto applier = mgr ? std::make_shared<TimedApplier>(*mgr) : nullptr;
    std::unique_ptr<pkg::queue::NatsClient> queue;
    if (failure.empty()) {
      pkg::queue::NatsServiceConfig qc;
      qc.Logging = false;
      if (auto st = qc.Validate(dir.path().string()); !st) failure = st.error().Message();
      auto q = failure.empty()
                   ? pkg::queue::NatsClient::NewNatsClientWithEmbededServer(qc, nullptr, repo, applier, nullptr)
                   : util::Fail("skipped");
      if (!q) {
        failure = "queue: " + q.error().Message();
      } else {
        queue = std::move(*q);
        if (auto st = queue->Subscribe(); !st) failure = "subscribe: " + st.error().Message();
      }
    }

    if (failure.empty()) {
      mgr->SetupClassicSensors(server.ApplianceMessenger());
      mgr->SetupSoftSensors(server.SoftMessenger());
      server.PairSoftSensors((n + 1) / 2);
      window.Reset(*db, *mgr);
      (void)db->DataConsistencyMutex().TakeLongestWriteHold();
      const auto start = Clock::now();
      const std::string hello =
          server.ApplianceLink().HTTPOptions.BindAddress + " " + server.ApplianceLink().HTTPOptions.CaCertificatePath + "\n";
      (void)!::write(cmd[1], hello.data(), hello.size());
      if (size_t left = EachOnce(uids, [&](const std::string& uid) { return Idle(*mgr, uid); }, kPhaseLimit))
        failure = util::Sprintf("%d sensors did not end their first cycle", left);
      state.counters["connect_to_first_cycles_s"] = Seconds(Clock::now() - start);
      state.counters["connected_threads"] = ThreadCount();
      state.counters["connected_rss_MiB"] = static_cast<double>(ResidentKiB()) / 1024.0;
      state.counters["connected_KiB_per_sensor"] = static_cast<double>(ResidentKiB()) / n;
      // The heap's bytes in use beside the resident size: what the rest
      // is, allocator arenas and free pages not given back.
      const struct mallinfo2 heap = ::mallinfo2();
      state.counters["connected_heap_in_use_MiB"] =
          static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
      window.Report(state, "first_", *db, *mgr);
    }
    if (failure.empty()) {
      (void)!::write(cmd[1], "clear\n", 6);
      window.Reset(*db, *mgr);
      domain::Policy change;
      change.UpdatedBy = "alice";
      change.Configuration = vxjson::JSONObject{{kKey, "scaled"}};
      if (auto st = db->UpdatePolicyByID(policy_id, change); !st) failure = "policy change: " + st.error().Message();
      auto user = apidclient::SimpleRemoteUserContext("", "local", "", "req-bench", "alice");
      const auto t1 = Clock::now();
      // Polls waiting for a cycle thread when the change comes: the fan-out
      // of a server that cannot poll every sensor each interval pays one
      // turn of this queue, whatever the moment of the change.
      state.counters["publish_queued_polls"] = static_cast<double>(mgr->QueuedPolls());
      std::fprintf(stderr, "fan-out: publishing the policy change\n");
      (void)ioLag.Take();
      (void)handlerLag.Take();
      const ThreadTimes serverAtPublish = ReadThreadTimes(::getpid()), simAtPublish = ReadThreadTimes(child);
      const MachineTimes machineAtPublish = ReadMachineTimes();
      if (failure.empty())
        if (auto st = queue->Publish(*pkg::queue::NewPolicyUpdateEvent({policy_id}, user), true); !st)
          failure = "publish: " + st.error().Message();
      auto done = [&](const std::string& uid) {
        auto p = mgr->GetConnectionProperties(uid);
        if (!p) return false;
        std::shared_lock lock(p->Lock, std::try_to_lock);
        return lock.owns_lock() && !p->updateInProgress && !p->configurationApplyRequested && p->ApplyStatusProperties &&
               p->ApplyStatusProperties->Succeeded() && p->Live().AsString(kKey) == "scaled";
      };
      if (size_t left = failure.empty() ? EachOnce(uids, done, kPhaseLimit) : 0)
        failure = util::Sprintf("%d sensors did not reach success with the new value", left);
      state.counters["fanout_s"] = Seconds(Clock::now() - t1);
      (void)!::write(cmd[1], "mark\n", 5);
      ReportMachine(state, "fanout_", machineAtPublish, ReadMachineTimes());
      ReportThreadCPU(state, "fanout_", "srv", serverAtPublish, ReadThreadTimes(::getpid()));
      ReportThreadCPU(state, "fanout_", "sim", simAtPublish, ReadThreadTimes(child));
      std::fprintf(stderr, "fan-out: the pools' waits for a thread\n");
      ReportLag(state, "fanout_srv_link_io", LagFigures(ioLag.Take()));
      ReportLag(state, "fanout_srv_link_handlers", LagFigures(handlerLag.Take()));
      {
        std::lock_guard g(repo->mu);
        state.counters["recompute_s"] = Seconds(repo->took);
        state.counters["recomputes"] = repo->calls;
        state.counters["recompute_failures"] = repo->failed;
      }
      {
        std::lock_guard g(applier->mu);
        state.counters["requests_s"] = applier->requests ? Seconds(applier->last - t1) : 0;
        state.counters["request_max_ms"] = Ms(applier->longest);
        state.counters["requests"] = applier->requests;
        state.counters["requests_during_cycle"] = applier->during_cycle;
      }
      std::fprintf(stderr, "fan-out: every sensor holds the change\n");
      window.Report(state, "fanout_", *db, *mgr);
    }
    if (failure.empty()) {
      // Two intervals of steady polling with the new desired states.
      window.Reset(*db, *mgr);
      std::this_thread::sleep_for(std::chrono::seconds(40));
      window.Report(state, "steady_", *db, *mgr);
      state.counters["threads"] = ThreadCount();
      state.counters["rss_MiB"] = static_cast<double>(ResidentKiB()) / 1024.0;
    }
    ::close(cmd[1]);
    std::string report;
    char buf[64];
    for (ssize_t got; (got = ::read(res[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(got));
    ::close(res[0]);
    int status = 0;
    struct rusage used {};
    ::wait4(child, &status, 0, &used);
    // The simulators' CPU over the run, user and system.
    state.counters["sim_cpu_s"] = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                                  static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    {
      double puts = 0, notOne = 0, connectedKiB = 0, endKiB = 0, sent = 0, received = 0;
      std::istringstream fields(report);
      if (fields >> puts >> notOne >> connectedKiB >> endKiB >> sent >> received) {
        // The simulators' TCP payload both ways over the whole run: the
        // replies' and requests' websocket frames with their TLS records.
        state.counters["sim_sent_MiB"] = sent / (1 << 20);
        state.counters["sim_received_MiB"] = received / (1 << 20);
        state.counters["puts_per_sensor"] = puts / n;
        state.counters["sensors_not_one_put"] = notOne;
        state.counters["sim_connected_rss_MiB"] = connectedKiB / 1024.0;
        state.counters["sim_rss_MiB"] = endKiB / 1024.0;
        state.counters["sim_KiB_per_sensor"] = connectedKiB / n;
      }
      // The simulators' own time with each answer in the fan-out, and
      // their pools' waits for a thread.
      double replies = 0, serviceNs = 0, writeNs = 0, serviceMaxNs = 0, writeMaxNs = 0, over10 = 0, over100 = 0;
      std::string ioLags[3], handlerLags[3];
      if (fields >> replies >> serviceNs >> writeNs >> serviceMaxNs >> writeMaxNs >> over10 >> over100 >>
          ioLags[0] >> ioLags[1] >> ioLags[2] >> handlerLags[0] >> handlerLags[1] >> handlerLags[2]) {
        const double r = std::max(1.0, replies);
        state.counters["fanout_sim_replies"] = replies;
        state.counters["fanout_sim_service_ms"] = serviceNs / 1e6 / r;
        state.counters["fanout_sim_write_ms"] = writeNs / 1e6 / r;
        state.counters["fanout_sim_service_max_ms"] = serviceMaxNs / 1e6;
        state.counters["fanout_sim_write_max_ms"] = writeMaxNs / 1e6;
        state.counters["fanout_sim_replies_over_10ms"] = over10;
        state.counters["fanout_sim_replies_over_100ms"] = over100;
        std::fprintf(stderr,
                     "fan-out: the simulators kept %.0f answers %.3f ms each (%.3f ms from arrival to the answer, "
                     "%.3f ms to written; longest %.1f and %.1f ms; %.0f over 10 ms, %.0f over 100 ms)\n",
                     replies, (serviceNs + writeNs) / 1e6 / r, serviceNs / 1e6 / r, writeNs / 1e6 / r,
                     serviceMaxNs / 1e6, writeMaxNs / 1e6, over10, over100);
        ReportLag(state, "fanout_sim_io", ioLags[0] + " " + ioLags[1] + " " + ioLags[2]);
        ReportLag(state, "fanout_sim_handlers", handlerLags[0] + " " + handlerLags[1] + " " + handlerLags[2]);
      }
    }

    server.Stop();
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (mgr && Clock::now() < until &&
           std::any_of(uids.begin(), uids.end(), [&](const std::string& uid) { return mgr->IsConnected(uid); }))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (mgr) mgr->Stop();
    if (queue) queue->Close();
    sensorapi::configuration::testsupport::StopManagerAndPools(mgr, handlers, io, db.get());
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
}

double CPUms(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_OnePoll(benchmark::State& state) {
  const bool soft = state.range(0) == 1;
  constexpr int kPolls = 60;
  RaiseFileLimit();
  for (auto _ : state) {
    tavrin::testing::TempDir dir;
    vxsync::IoPool io{2}, sensorIO{2};
    io.Start();
    sensorIO.Start();
    vxsync::BlockingPool handlers{8, 1 << 12}, sensorHandlers{8, 1 << 12};
    LinkServer server(io, handlers, dir.path() / "link");
    auto db = sensordb::testsupport::OpenFreshStore(dir, sensordb::testsupport::StoreConfig(dir),
                                                    sensordb::testsupport::StoreOptions());
    std::string failure;
    if (!db) failure = "the store did not open";
    std::mutex mu;
    std::vector<double> wall, cpu;
    sensorapi::configuration::ManagerOptions o;
    o.sensorQueryInterval = std::chrono::milliseconds(1);
    o.threads = 1;  // one poll at a time: a tick never finds the last still running
    o.onSensorQueryIntervalFunc = [&](Manager& m, const sensorapi::configuration::SensorDriverPtr& d) {
      const auto t0 = Clock::now();
      const double c0 = CPUms(CLOCK_THREAD_CPUTIME_ID);
      m.onSensorQueryInterval(d);
      const double c = CPUms(CLOCK_THREAD_CPUTIME_ID) - c0;
      std::lock_guard g(mu);
      wall.push_back(Ms(Clock::now() - t0));
      cpu.push_back(c);
    };
    std::unique_ptr<Manager> mgr;
    if (db) mgr = std::make_unique<Manager>(*db, nullptr, io, handlers, std::move(o));
    if (failure.empty())
      if (auto st = server.Start(); !st) failure = st.error().Message();
    auto api = std::make_shared<FakeSensorAPI>();
    auto model = bench::FleetModel([](int p) { return libc::Sha512Crypt(bench::FleetPassword(p)).value_or(""); });
    model.inputs = "[]";
    api->UseModel(std::move(model));
    api->KeepBodies(false);
    std::unique_ptr<ApplianceAgent> agent;
    std::shared_ptr<SoftSensorPeer> peer;
    double cpu0 = 0;
    size_t first = 0;
    if (failure.empty()) {
      mgr->SetupClassicSensors(server.ApplianceMessenger());
      mgr->SetupSoftSensors(server.SoftMessenger());
      if (soft) {
        server.PairSoftSensors(1);
        api->SetPassword(std::string(kSoftPassword));
        auto p = DialSoftSensor(sensorIO, server.SoftDialFor(0), api);
        if (!p) failure = p.error().Message();
        if (p) peer = *p;
      } else {
        agent = std::make_unique<ApplianceAgent>(server.ApplianceLink(), sensorIO, sensorHandlers);
        if (auto st = agent->Connect("app-0", api); !st) failure = st.error().Message();
      }
    }
    // The first poll (schema and all) is not a steady one.
    const auto until = Clock::now() + std::chrono::seconds(300);
    auto polls = [&] {
      std::lock_guard g(mu);
      return wall.size();
    };
    while (failure.empty() && polls() < 2 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard g(mu);
      first = wall.size();
      cpu0 = CPUms(CLOCK_PROCESS_CPUTIME_ID);
    }
    while (failure.empty() && polls() < first + kPolls && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard g(mu);
      if (failure.empty() && wall.size() < first + kPolls) failure = "the sensor was not polled often enough";
      const double took = CPUms(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
      const auto steadyWall = std::vector<double>(wall.begin() + static_cast<ptrdiff_t>(first), wall.end());
      const auto steadyCPU = std::vector<double>(cpu.begin() + static_cast<ptrdiff_t>(first), cpu.end());
      state.counters["poll_p50_ms"] = Percentile(steadyWall, 0.50);
      state.counters["poll_p99_ms"] = Percentile(steadyWall, 0.99);
      state.counters["cycle_cpu_ms"] = Percentile(steadyCPU, 0.50);
      state.counters["process_cpu_ms"] = steadyWall.empty() ? 0 : took / static_cast<double>(steadyWall.size());
      state.counters["requests_per_poll"] =
          steadyWall.empty() ? 0 : static_cast<double>(api->Requests().size()) / static_cast<double>(wall.size());
    }
    if (peer) peer->Close();
    if (agent) agent->Stop();
    server.Stop();
    sensorHandlers.Stop();
    sensorIO.Stop();
    sensorIO.Join();
    sensorapi::configuration::testsupport::StopManagerAndPools(mgr, handlers, io, db.get());
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
}

BENCHMARK(BM_OnePoll)->ArgName("soft")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ConfigurationManagerScale)
    ->ArgName("sensors")
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
