// bench-deps: tavrin_testing_sensorsim tavrin_testing tavrin_web tavrin_lib_sql OpenSSL::SSL
//
// The built server program (vantrel-tavrind, beside this benchmark's build
// directory) on loopback ports with one paired software sensor, under a
// flood of new TLS connections: `clients` flooding clients each open a new
// connection every 500 ms (a full handshake, no session resumed), ask for a
// path no route serves and reset the connection, on the web port (port:0)
// or the sensor link (port:1), from `addresses` loopback addresses
// (127.1.0.1 and on) none of which is the measured clients' 127.0.0.1.
// Meanwhile, for 10 s: GET "/ping" of the HTTPS listener every 10 ms on one
// kept-alive connection, and every 500 ms the real sensor's connection
// request (TCP, TLS, its admission, the websocket handshake) on the link.
// Reported: "/ping" (p50, p99, longest; ms), the sensor's connection time
// (p50, p99, longest; ms) and failures, and the flood's handshakes done
// and connections refused or failed, per second. bounded:1 runs with the
// default "tls-handshakes" bounds, bounded:0 with bounds too high to
// matter (what the program did before it bounded them). Goal under the
// flood: "/ping" p99 under 100 ms, the sensor connected in under 500 ms.
// The program runs on the processors TAVRIN_BENCH_CPUS names (taskset;
// "0,1" unless set, empty for no pinning); the flooding and measuring
// clients, which stand for other machines, on the processors this
// benchmark may use outside those (when there are any), so that a thousand
// client threads do not take the program's processors from it. The
// flooding clients run in a child process of their own: in one process
// with the measuring clients, a thousand low-priority threads shared the
// TLS library's locks with them, and a measuring client's handshake waited
// for a lock whose holder waited behind the flood for a processor (its
// client hello sent up to 76 s after its connection was made). Built only
// with tests on (the simulators are test support).
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "testing/process.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"

#include "paired_sensor.h"
#include "program_support.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
namespace tt = tavrin::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kMeasured = 10s;
constexpr auto kStartLimit = 180s;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct FloodSite : bench::ProgramSite {
  explicit FloodSite(bool bounded) {
    WriteConf();
    if (!bounded) {
      // The same file with bounds no flood reaches.
      auto text = tt::ReadFile(conf);
      text.insert(1, R"("tls-handshakes": {"per-listener": 1000000, "per-address": 1000000}, )");
      conf = dir.Write("vantrel-tavrind.conf", text).string();
      ::chmod(conf.c_str(), 0600);
    }
  }
  tt::ChildProcess Start() const { return bench::StartProgram(conf); }
};

// The processors this benchmark's threads run on: off those the program
// is pinned to, the measuring clients (the calling thread, and the threads
// it starts later) on the first of the others this process may use, the
// flooding clients on the rest (or with the measuring ones when there is
// no rest: a thousand flooding threads, even at the lowest priority, would
// otherwise take a measuring client's processor from it). Nothing when no
// processor is left beside the program's.
struct ClientCPUs {
  cpu_set_t flood;
  bool pinned = false;
};
ClientCPUs KeepOffProgramCPUs() {
  ClientCPUs out;
  const char* env = std::getenv("TAVRIN_BENCH_CPUS");
  const std::string list = env ? env : "0,1";
  cpu_set_t rest;
  if (list.empty() || ::sched_getaffinity(0, sizeof rest, &rest) != 0) return out;
  // "11,12" or "11-12" or both, as taskset reads them.
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const size_t dash = item.find('-');
    const int lo = std::atoi(item.substr(0, dash).c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(item.substr(dash + 1).c_str());
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_CLR(c, &rest);
    at = end + 1;
  }
  if (CPU_COUNT(&rest) == 0) return out;
  out.flood = rest;
  cpu_set_t measure;
  CPU_ZERO(&measure);
  if (CPU_COUNT(&rest) > 1)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &rest)) {
        CPU_SET(c, &measure);
        CPU_CLR(c, &out.flood);
        break;
      }
  ::sched_setaffinity(0, sizeof(cpu_set_t), CPU_COUNT(&measure) > 0 ? &measure : &rest);
  out.pinned = true;
  return out;
}

struct FloodCounts {
  std::atomic<int64_t> handshakes{0}, refused{0};
};
struct FloodTotals {
  int64_t handshakes = -1, refused = -1;  // -1: the flooding process did not answer
};

// One flooding client: from `from`, a new connection to `port` every
// 500 ms (the first after `offset`), blocking calls on its own thread; a
// connection the server closes before or during the handshake counts as
// refused.
void Flood(SSL_CTX* ctx, in_addr from, int port, Clock::duration offset, const std::atomic<bool>& stop,
           FloodCounts& n, const ClientCPUs& cpus) {
  if (cpus.pinned) ::sched_setaffinity(0, sizeof cpus.flood, &cpus.flood);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::this_thread::sleep_for(offset);
  sockaddr_in src{}, dst{};
  src.sin_family = AF_INET;
  src.sin_addr = from;
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const std::string kRequest = "GET /nothing HTTP/1.1\r\nHost: flood\r\n\r\n";
  auto next = Clock::now();
  while (!stop) {
    next += 500ms;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A reset at the end: no TIME_WAIT left to run out of ports with.
    linger lg{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    bool done = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        done = true;
        SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size()));
        char buf[4096];
        (void)SSL_read(ssl, buf, sizeof buf);
      }
      SSL_free(ssl);
    }
    ::close(fd);
    ++(done ? n.handshakes : n.refused);
    std::this_thread::sleep_until(next);
  }
}

// The flooding clients' process: `clients` threads running Flood from
// `addresses` addresses. It reads one command a line: "start PORT" starts
// the flood on PORT, "count" answers the totals so far ("H R"), "stop" (or
// the end of its input) stops the flood, answers the totals and ends it.
[[noreturn]] void RunFlood(int clients, int addresses, const ClientCPUs& cpus, int in, int out) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (cpus.pinned) ::sched_setaffinity(0, sizeof cpus.flood, &cpus.flood);
  FILE* cmd = ::fdopen(in, "r");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  std::atomic<bool> stop{false};
  FloodCounts counts;
  std::vector<std::jthread> flood;
  auto answer = [&] {
    const std::string line = util::Sprintf("%d %d\n", counts.handshakes.load(), counts.refused.load());
    (void)!::write(out, line.data(), line.size());
  };
  char buf[128];
  while (cmd && std::fgets(buf, sizeof buf, cmd)) {
    const std::string line(buf);
    if (line.starts_with("start ") && flood.empty()) {
      const int port = std::atoi(line.c_str() + 6);
      for (int i = 0; i < clients; ++i) {
        const int a = i % addresses;
        in_addr from{};
        from.s_addr = htonl((127u << 24) | (1u << 16) | (static_cast<uint32_t>(a / 250) << 8) |
                            static_cast<uint32_t>(a % 250 + 1));
        flood.emplace_back(Flood, ctx, from, port,
                           std::chrono::duration_cast<Clock::duration>(500ms) * i / std::max(clients, 1),
                           std::cref(stop), std::ref(counts), std::cref(cpus));
      }
    } else if (line.starts_with("count")) {
      answer();
    } else if (line.starts_with("stop")) {
      break;
    }
  }
  stop = true;
  flood.clear();
  answer();
  std::_Exit(0);
}

// The parent's side of RunFlood's process, made before the parent starts a
// thread (its child then has one thread to copy, and no lock held by
// another).
class FloodProcess {
 public:
  FloodProcess(int clients, int addresses, const ClientCPUs& cpus) {
    int cmd[2], res[2];
    if (::pipe(cmd) != 0) return;
    if (::pipe(res) != 0) {
      ::close(cmd[0]);
      ::close(cmd[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(cmd[1]);
      ::close(res[0]);
      RunFlood(clients, addresses, cpus, cmd[0], res[1]);
    }
    ::close(cmd[0]);
    ::close(res[1]);
    if (pid_ < 0) {
      ::close(cmd[1]);
      ::close(res[0]);
      return;
    }
    to_ = cmd[1];
    from_ = ::fdopen(res[0], "r");
  }
  FloodProcess(const FloodProcess&) = delete;
  FloodProcess& operator=(const FloodProcess&) = delete;
  ~FloodProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_) std::fclose(from_);
  }
  bool Running() const { return pid_ > 0 && from_; }

  void Start(int port) { Send(util::Sprintf("start %d\n", port)); }
  FloodTotals Count() {
    Send("count\n");
    return Read();
  }
  // Stops the flood, its totals the last answer.
  FloodTotals Stop() {
    Send("stop\n");
    auto t = Read();
    if (pid_ > 0 && ::waitpid(pid_, nullptr, 0) == pid_) pid_ = -1;
    return t;
  }

 private:
  void Send(const std::string& line) {
    if (to_ >= 0) (void)!::write(to_, line.data(), line.size());
  }
  FloodTotals Read() {
    FloodTotals t;
    long long h = 0, r = 0;
    if (from_ && std::fscanf(from_, "%lld %lld", &h, &r) == 2) t = {h, r};
    return t;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

void BM_HandshakeFlood(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool on_link = state.range(1) != 0;
  const int addresses = static_cast<int>(std::max<int64_t>(1, state.range(2)));
  const bool bounded = state.range(3) != 0;
  tt::sensorsim::RaiseFileLimit();
  // A flooding client writes with write(2) to connections the server may
  // have closed already.
  ::signal(SIGPIPE, SIG_IGN);
  const ClientCPUs cpus = KeepOffProgramCPUs();
  // Before the first thread of this process (one iteration: the flood runs
  // once).
  FloodProcess flooder(clients, addresses, cpus);
  if (!flooder.Running()) {
    state.SkipWithError("the flooding process could not be started");
    return;
  }
  vxsync::IoPool io{2};
  io.Start();
  FloodSite site(bounded);
  for (auto _ : state) {
    auto p = site.Start();
    if (auto failed = bench::AwaitStartAndPair(io, site, p, kStartLimit); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }

    if (clients > 0) flooder.Start(on_link ? site.link_port : site.port);
    std::this_thread::sleep_for(clients > 0 ? 2s : 0s);  // the flood at its pace
    const FloodTotals before = flooder.Count();

    bench::Pinger pinger(io, site.WebOrigin(), site.WebClient(30s));
    std::vector<double> connect_ms;
    int connect_failed = 0;
    std::string first_error;
    auto api = std::make_shared<tt::sensorsim::FakeSensorAPI>();
    const auto start = Clock::now();
    for (int k = 0; Clock::now() - start < kMeasured; ++k) {
      const auto t0 = Clock::now();
      auto peer = tt::sensorsim::DialSoftSensor(io, bench::RealSensor(site, k), api);
      if (peer) {
        connect_ms.push_back(Millis(Clock::now() - t0));
        (*peer)->Close();
      } else if (++connect_failed == 1) {
        first_error = peer.error().Message();
      }
      std::this_thread::sleep_until(t0 + 500ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pinger.Stop();
    const FloodTotals after = flooder.Stop();
    const double flood_handshakes = static_cast<double>(after.handshakes - before.handshakes) / seconds;
    const double flood_refused = static_cast<double>(after.refused - before.refused) / seconds;

    state.SetIterationTime(seconds);
    pinger.Report(state.counters);
    state.counters["sensor_p50_ms"] = bench::Percentile(connect_ms, 0.50);
    state.counters["sensor_p99_ms"] = bench::Percentile(connect_ms, 0.99);
    state.counters["sensor_max_ms"] = bench::Percentile(connect_ms, 1.0);
    state.counters["sensor_failed"] = connect_failed;
    state.counters["flood_handshakes_per_s"] = flood_handshakes;
    state.counters["flood_refused_per_s"] = flood_refused;
    if (!first_error.empty()) state.SetLabel("first failure: " + first_error);

    ::kill(p.pid(), SIGTERM);
    state.counters["exit_status"] = p.Wait();
  }
  io.Stop();
  io.Join();
}
BENCHMARK(BM_HandshakeFlood)
    ->ArgNames({"clients", "port", "addresses", "bounded"})
    ->Args({0, 0, 1, 1})
    ->Args({1000, 0, 1, 1})
    ->Args({1000, 1, 1, 1})
    ->Args({1000, 0, 1000, 1})
    ->Args({1000, 1, 1000, 1})
    ->Args({1000, 0, 1, 0})
    ->Args({1000, 1, 1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
