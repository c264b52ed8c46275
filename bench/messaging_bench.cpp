// bench-deps: tavrin_lib_messaging tavrin_lib_messaging_imp tavrin_lib_messaging_wshttp tavrin_web tavrin_lib_vxsync
//
// The appliance sensor link: frame encoding and decoding in MB/s for 1 KiB
// and 1 MiB bodies, and request/reply round trips over a real TLS websocket
// on loopback with 64 concurrent callers (calls per second, p50 and p99 in
// microseconds). The certificates are made with the openssl command in a
// temporary directory.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/message.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/vxsync/pool.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using namespace tavrin;
using namespace tavrin::messaging;

void BM_EncodeFrame(benchmark::State& state) {
  Message m;
  m.MessageID = 42;
  m.Topic = "__1/vantrel/http";
  m.Body.assign(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    auto frame = EncodeMessagePayload(m);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(1 << 10)->Arg(1 << 20);

void BM_DecodeFrame(benchmark::State& state) {
  Message m;
  m.MessageID = 42;
  m.ReplyingTo = 41;
  m.Body.assign(static_cast<size_t>(state.range(0)), 'b');
  const std::string frame = EncodeMessagePayload(m);
  for (auto _ : state) {
    auto got = DecodeMessagePayload(frame);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->Body);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeFrame)->Arg(1 << 10)->Arg(1 << 20);

// ---- round trips over loopback TLS ----

// A CA, the server's certificate for localhost and a sensor's device
// certificate, made with the openssl command.
struct Certs {
  std::filesystem::path dir;
  bool ok = false;
  Certs() {
    char tmpl[] = "/tmp/tavrin-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string d = dir.string();
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=bench-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile san.ext"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout device.key -out device.csr"
        " -subj /CN=s1.appliance.devices.vantrel.net"
        " && openssl x509 -req -in device.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out device.pem -days 2"
        " && chmod 600 *.key) >/dev/null 2>&1";
    ok = std::system(("(" + cmd).c_str()) == 0;
  }
  ~Certs() { std::filesystem::remove_all(dir); }
  std::string operator()(const char* name) const { return (dir / name).string(); }
};

struct Usage {
  double cpu_us = 0;
  double switches = 0;
};
Usage ProcessUsage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(ru.ru_utime) + us(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

void BM_RoundTripTLS(benchmark::State& state) {
  constexpr int kCallers = 64;
  constexpr int kCallsEach = 50;
  Certs certs;
  if (!certs.ok) {
    state.SkipWithError("openssl could not make the test certificates");
    return;
  }
  // Both ends on the server's own link pools.
  const auto threads = wshttp::ServerLinkThreads();
  vxsync::IoPool io(threads.io, "io", threads.io_layout);
  io.Start();
  vxsync::BlockingPool pool(threads.handlers, threads.handler_queue);

  Config sc;
  sc.CommunityString = "bench";
  sc.HTTPOptions.BindAddress = "127.0.0.1:0";
  sc.HTTPOptions.CaCertificatePath = certs("ca.pem");
  sc.HTTPOptions.CertificatePath = certs("server.pem");
  sc.HTTPOptions.KeyPath = certs("server.key");
  auto server = imp::NewMessenger(sc, false, io, pool);
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  std::promise<void> connected;
  (*server)->SetOnConnect([&](const ConnectionPtr&) { connected.set_value(); });
  web::App app;
  (*server)->ConfigureServerHandler(app);
  auto listener = wshttp::BuildServerNetListener((*server)->GetConfig().HTTPOptions);
  if (!listener) {
    state.SkipWithError(listener.error().Message().c_str());
    return;
  }
  web::Server web_server(io, app.AsHandler());
  auto l = web_server.ListenTCP("127.0.0.1:0", listener->tls);
  if (!l) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }

  Config cc = sc;
  cc.HTTPOptions.BindAddress = l->Address();
  cc.HTTPOptions.CertificatePath = certs("device.pem");
  cc.HTTPOptions.KeyPath = certs("device.key");
  cc.HTTPOptions.SSLHostName = "localhost";
  auto sensor = imp::NewMessenger(cc, false, io, pool);
  if (!sensor) {
    state.SkipWithError(sensor.error().Message().c_str());
    return;
  }
  // The sensor answers as the simulated appliance does: it hands the reply
  // to the link and does not wait for it to be written.
  (*sensor)->AddTopicHandler("/echo", [](const ConnectionPtr& c, Message m) {
    Message r;
    r.ReplyingTo = m.MessageID;
    r.Body = std::move(m.Body);
    c->AsyncSendMessage(std::move(r), [](util::Status) {});
  });
  auto run = std::async(std::launch::async, [&] { (void)(*sensor)->ListenToServer("server"); });
  if (connected.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    state.SkipWithError("the sensor did not connect");
    (*sensor)->Stop();
    return;
  }

  std::vector<double> micros;
  int64_t calls = 0;
  double seconds = 0;
  // The whole process's CPU time and context switches over the calls (both
  // ends of the link are in it): steadier on a shared machine than the
  // wall-clock figures, and what the latency at a given load comes from.
  const Usage before = ProcessUsage();
  for (auto _ : state) {
    std::vector<std::future<std::vector<double>>> callers;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallers; ++i)
      callers.push_back(std::async(std::launch::async, [&] {
        std::vector<double> mine;
        for (int k = 0; k < kCallsEach; ++k) {
          Message m;
          m.Topic = "/echo";
          m.Body = R"({"path":"/api/status","method":"GET"})";
          auto t0 = std::chrono::steady_clock::now();
          auto r = (*server)->SendMessageWithReply("s1", m);
          auto t1 = std::chrono::steady_clock::now();
          if (!r) break;
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        return mine;
      }));
    for (auto& f : callers) {
      auto v = f.get();
      calls += static_cast<int64_t>(v.size());
      micros.insert(micros.end(), v.begin(), v.end());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (calls < int64_t{kCallers} * kCallsEach * state.iterations()) state.SkipWithError("calls failed");
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(p * (micros.size() - 1))]; };
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(calls) / seconds : 0;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  const Usage after = ProcessUsage();
  if (calls > 0) {
    state.counters["cpu_us_per_call"] = (after.cpu_us - before.cpu_us) / static_cast<double>(calls);
    state.counters["switches_per_call"] = (after.switches - before.switches) / static_cast<double>(calls);
  }
  (*sensor)->Stop();
  run.wait();
  (*server)->Stop();
  web_server.Close();
  pool.Stop();
}
BENCHMARK(BM_RoundTripTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
