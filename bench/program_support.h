// What the benchmarks that start the built server program share: the
// program beside the benchmark's build directory, its start on the
// processors TAVRIN_BENCH_CPUS names (taskset; "0,1" unless set, empty for
// no pinning), the wait for its first "/ping", and the percentiles they
// report.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/vxsync/pool.h"
#include "lib/util/gofmt.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"

namespace tavrin::bench {

inline std::filesystem::path BuiltProgram() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
         "src/cmd/vantrel-tavrind/vantrel-tavrind";
}

// "service-process-exec" with the configuration file, pinned.
inline testing::ChildProcess StartProgram(const std::string& conf) {
  std::vector<std::string> args;
  const char* cpus = std::getenv("TAVRIN_BENCH_CPUS");
  const std::string pin = cpus ? cpus : "0,1";
  if (!pin.empty()) args = {"taskset", "-c", pin};
  for (std::string a : {BuiltProgram().string(), std::string("-c"), conf, std::string("service-process-exec")})
    args.push_back(std::move(a));
  return testing::ChildProcess({.args = std::move(args)});
}

// Seconds from `t0` until "/ping" of `origin` first answers 200 (asked
// every 10 ms); negative when it does not within `limit` or the program
// ends first.
inline double WaitForFirstPing(vxsync::IoPool& io, testing::ChildProcess& p, const std::string& origin,
                               const web::ClientOptions& opts, std::chrono::steady_clock::time_point t0,
                               std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  while (Clock::now() - t0 < limit && p.Running()) {
    auto r = web::Fetch(io, "GET", origin + "/ping", opts);
    if (r && r->status == 200) return std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// A data directory with test certificates and a configuration file on
// free loopback ports: the web listener with a self-signed certificate and
// the sensor link with a server certificate of a test authority. Write the
// configuration with WriteConf, whose `messaging` and `link` texts are
// further members of the "messaging" and "http-options" objects (each
// ending with a comma when given).
struct ProgramSite {
  testing::TempDir dir;
  testing::CertKey web, ca, link;
  int port = testing::FreePort(), link_port = testing::FreePort();
  std::string data = (dir / "data").string(), conf;

  ProgramSite() {
    web = testing::MakeSelfSignedCert(dir / "tls", "web");
    ca = testing::MakeCA(dir / "tls", "ca");
    link = testing::MakeSignedCert(dir / "tls", "link", ca, "localhost", testing::CertUse::Server);
  }

  void WriteConf(std::string_view messaging = "", std::string_view link_options = "") {
    conf = dir.Write("vantrel-tavrind.conf",
                     util::Sprintf(R"({"data-path": %q, "bind-address": "127.0.0.1:%d", "ssl-certificate-path": %q,
                         "ssl-key-path": %q, "metrics-config": {"storage-disabled": true},
                         "messaging": {"community-string": "s3cret", %s
                           "http-options": {%s "bind-address": "127.0.0.1:%d", "ca-certificate-path": %q,
                             "certificate-path": %q, "key-path": %q}}})",
                                   data, port, web.cert.string(), web.key.string(), messaging, link_options,
                                   link_port, ca.cert.string(), link.cert.string(), link.key.string()))
               .string();
    ::chmod(conf.c_str(), 0600);
  }

  // A client of the web listener, `timeout` a request.
  web::ClientOptions WebClient(std::chrono::seconds timeout) const {
    web::TLSClientOptions t;
    t.ca_files = {web.cert.string()};
    auto tls = web::NewClientTLS(t);
    if (!tls) std::abort();
    return {.tls = *tls, .timeout = timeout};
  }
  std::string WebOrigin() const { return util::Sprintf("https://127.0.0.1:%d", port); }
};

// A first start makes the program's stores, then it is stopped (so that a
// benchmark fills them with the program down): false with `why` when it
// does not answer "/ping" within `limit` or does not stop cleanly.
inline bool StartOnceAndStop(testing::ChildProcess p, vxsync::IoPool& io, const std::string& origin,
                             const web::ClientOptions& opts, std::chrono::steady_clock::duration limit,
                             std::string& why) {
  if (WaitForFirstPing(io, p, origin, opts, std::chrono::steady_clock::now(), limit) < 0) {
    why = "first start failed: " + p.Describe();
    return false;
  }
  ::kill(p.pid(), SIGTERM);
  if (p.Wait() != 0) {
    why = "first stop failed: " + p.Describe();
    return false;
  }
  return true;
}

// The value below which the share `p` of the values lie (the largest for
// 1); 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// GET "/ping" of `origin` every 10 ms on one kept-alive connection (dialled
// again when it closes) from construction to Stop, each answer's time kept;
// Report writes the counters ping_p50_ms, ping_p99_ms, ping_max_ms,
// ping_n and ping_failed.
class Pinger {
 public:
  Pinger(vxsync::IoPool& io, std::string origin, web::ClientOptions opts)
      : thread_([this, &io, origin = std::move(origin), opts = std::move(opts)] {
          using Clock = std::chrono::steady_clock;
          auto conn = web::ClientConn::Dial(io, origin, opts);
          while (running_) {
            if (!conn || !(*conn)->Open()) conn = web::ClientConn::Dial(io, origin, opts);
            const auto t0 = Clock::now();
            util::Result<web::ClientResponse> r = util::Fail("not connected");
            if (conn) r = (*conn)->Do({.target = "/ping"});
            if (r && r->status == 200)
              ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            else
              ++failed_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Pinger() { Stop(); }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  template <class Counters>
  void Report(Counters& counters) const {
    counters["ping_p50_ms"] = Percentile(ms_, 0.50);
    counters["ping_p99_ms"] = Percentile(ms_, 0.99);
    counters["ping_max_ms"] = Percentile(ms_, 1.0);
    counters["ping_n"] = static_cast<double>(ms_.size());
    counters["ping_failed"] = failed_;
  }

 private:
  std::atomic<bool> running_{true};
  std::vector<double> ms_;
  int failed_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::bench
