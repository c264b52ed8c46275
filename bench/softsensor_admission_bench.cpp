// bench-deps: tavrin_testing_sensorsim tavrin_testing tavrin_web tavrin_lib_sql
//
// The built server program (vantrel-tavrind, beside this benchmark's build
// directory) on loopback ports with one paired software sensor, and `bogus`
// clients, each on a kept-alive TLS connection of the sensor link:
// - BM_BogusAdmissions/bogus:N: 10 rounds, 500 ms apart; in each, every
//   bogus client asks once for a software-sensor admission with a made-up
//   token, all at the same moment, and the real sensor sends its
//   connection request (TLS, its admission, the websocket handshake) with
//   them; GET "/ping" of the HTTPS listener every 10 ms on a kept-alive
//   connection throughout. Reported: the real sensor's connection time
//   (p50, p99, longest; ms) and failures, a round's time until every bogus
//   request was answered, "/ping" (p50, p99, longest; ms), and the bogus
//   answers (refused: 403, other). N = 0 is the quiet peer of the same run;
//   unrouted:1 the peer whose bogus clients ask for a path no route serves
//   (answered 404), which is what the link server's own work costs.
// The program runs on the processors TAVRIN_BENCH_CPUS names (taskset;
// "0,1" unless set, empty for no pinning). Built only with tests on (the
// simulators are test support).
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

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

constexpr int kRounds = 10;
constexpr auto kStartLimit = 180s;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A data directory with test certificates and a configuration on free
// loopback ports: the sensor link over TLS with client certificates of one
// authority asked for, software sensors at the default admission rate.
struct AdmissionSite : bench::ProgramSite {
  AdmissionSite() { WriteConf(); }

  tt::ChildProcess Start() const { return bench::StartProgram(conf); }
  web::ClientOptions LinkClient() const { return bench::LinkClient(*this); }
  std::string LinkOrigin() const { return util::Sprintf("https://127.0.0.1:%d", link_port); }
};

void BM_BogusAdmissions(benchmark::State& state) {
  const int bogus = static_cast<int>(state.range(0));
  const bool unrouted = state.range(1) != 0;
  tt::sensorsim::RaiseFileLimit();
  // The bogus clients' I/O apart from the measured requests', so that what
  // is measured waits only for the server.
  vxsync::IoPool io{2}, storm_io{4};
  io.Start();
  storm_io.Start();
  AdmissionSite site;
  for (auto _ : state) {
    auto p = site.Start();
    if (auto failed = bench::AwaitStartAndPair(io, site, p, kStartLimit); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }

    // The bogus clients dial and hold their connections first; in each
    // round all of them ask once, at the same moment, and the real sensor
    // dials with them.
    std::atomic<bool> done{false};
    std::atomic<int64_t> refused{0}, other{0};
    std::barrier round_start(bogus + 1), round_end(bogus + 1);
    std::vector<std::jthread> clients;
    const auto link_client = site.LinkClient();
    for (int i = 0; i < bogus; ++i)
      clients.emplace_back([&, i] {
        auto conn = web::ClientConn::Dial(storm_io, site.LinkOrigin(), link_client);
        web::ClientRequest req;
        req.target = unrouted ? util::Sprintf("/nothing/b%d", i)
                              : util::Sprintf(
                                    "/tavrin/v1/internal/softsensor/websocket?token=bogus%d&id=b%d&apiVersion=2", i, i);
        for (;;) {
          round_start.arrive_and_wait();
          if (done) return;
          if (!conn || !(*conn)->Open()) conn = web::ClientConn::Dial(storm_io, site.LinkOrigin(), link_client);
          util::Result<web::ClientResponse> r = util::Fail("not connected");
          if (conn) r = (*conn)->Do(req);
          if (r && r->status == (unrouted ? 404 : 403))
            ++refused;
          else
            ++other;
          round_end.arrive_and_wait();
        }
      });

    bench::Pinger pinger(io, site.WebOrigin(), site.WebClient(30s));
    std::vector<double> admit_ms, storm_ms;
    int admit_failed = 0;
    std::string first_error;
    auto api = std::make_shared<tt::sensorsim::FakeSensorAPI>();
    const auto start = Clock::now();
    for (int k = 0; k < kRounds; ++k) {
      round_start.arrive_and_wait();
      const auto t0 = Clock::now();
      auto peer = tt::sensorsim::DialSoftSensor(io, bench::RealSensor(site, k), api);
      if (peer) {
        admit_ms.push_back(Millis(Clock::now() - t0));
        (*peer)->Close();
      } else if (++admit_failed == 1) {
        first_error = peer.error().Message();
      }
      round_end.arrive_and_wait();
      storm_ms.push_back(Millis(Clock::now() - t0));
      std::this_thread::sleep_for(500ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pinger.Stop();
    done = true;
    round_start.arrive_and_wait();
    clients.clear();

    state.SetIterationTime(seconds);
    state.counters["sensor_p50_ms"] = bench::Percentile(admit_ms, 0.50);
    state.counters["sensor_p99_ms"] = bench::Percentile(admit_ms, 0.99);
    state.counters["sensor_max_ms"] = bench::Percentile(admit_ms, 1.0);
    state.counters["sensor_failed"] = admit_failed;
    state.counters["round_p50_ms"] = bench::Percentile(storm_ms, 0.50);
    state.counters["round_max_ms"] = bench::Percentile(storm_ms, 1.0);
    pinger.Report(state.counters);
    state.counters["bogus_refused"] = static_cast<double>(refused.load());
    state.counters["bogus_other"] = static_cast<double>(other.load());
    if (!first_error.empty()) state.SetLabel("first failure: " + first_error);

    ::kill(p.pid(), SIGTERM);
    state.counters["exit_status"] = p.Wait();
  }
  storm_io.Stop();
  storm_io.Join();
  io.Stop();
  io.Join();
}
BENCHMARK(BM_BogusAdmissions)
    ->ArgNames({"bogus", "unrouted"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
