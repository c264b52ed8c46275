// bench-deps: tavrin_offlineupdates tavrin_offlineupdates_imp tavrin_offlineupdates_testsupport tavrin_sensorapi_configuration tavrin_sensordb tavrin_testing_sensorsim tavrin_testing tavrin_web tavrin_lib_netstream
//
// Offline images under load:
// - 100 and 500 sensors pulling files at once from a 1 GB image of 10,000
//   files through the content endpoint on the sensor-link server (loopback
//   TLS, in this process, with the running program's link pools: 2 I/O
//   threads, 16 handler threads): files opened per second, MB/s, p50 and p99
//   of the first body byte; meanwhile a software sensor dials the same
//   server and its time to connect is reported (it has to stay under 5 s);
// - the offline update status refresh over 5,000 stored sensors, once with
//   every sensor's target changing (each sensor written) and once with
//   nothing to change (the read and the decisions alone).
// The image is made once with xorriso (1 GB under the temporary directory,
// plus as much again while it is made) and removed at exit.
// Built only with tests on (the simulators and fixture images are test
// support).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <benchmark/benchmark.h>

#include "lib/vxsync/pool.h"
#include "offlineupdates/endpoint.h"
#include "offlineupdates/imp/mgr.h"
#include "offlineupdates/testsupport/images.h"
#include "sensorapi/configuration/offlineimages.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "web/router.h"

#include "sensordb_support.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr size_t kFileSize = (size_t{1} << 30) / kFiles;  // 1 GiB in all
constexpr auto kPullFor = 10s;

std::string FilePath(int i) { return "/v1/repository/f" + std::to_string(i) + ".der"; }

// The image, its record in a sensor store and the manager over it, made on
// first use and removed at exit.
struct ImageFixture {
  fs::path dir;
  std::unique_ptr<bench::EmptySensorStore> store;
  std::shared_ptr<offlineupdates::imp::Mgr> mgr;
  std::string failure;

  ImageFixture() {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-bench-offline-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    const fs::path src = dir / "src";
    std::mt19937_64 rng(42);
    std::string content(kFileSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
      for (size_t k = 0; k + 8 <= content.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(content.data() + k, &v, 8);
      }
      const fs::path p = src / offlineupdates::TransformPath(FilePath(i));
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::ofstream(src / offlineupdates::kMetadataFile) << offlineupdates::testsupport::Metadata();
    fs::create_directories(dir / "data");
    failure = offlineupdates::testsupport::MakeImageFromDir(src, dir / "image.iso");
    fs::remove_all(src);
    if (!failure.empty()) return;
    auto m = offlineupdates::imp::Mgr::New({.DataPath = (dir / "data").string()});
    if (!m) {
      failure = m.error().Message();
      return;
    }
    mgr = *m;
    fs::rename(dir / "image.iso", fs::path(mgr->Dir()) / "bench.iso");
    store = std::make_unique<bench::EmptySensorStore>("tavrin-bench-offline-db");
    domain::ImageMetadata meta;
    meta.Name = "bench.iso";
    meta.OSName = "sensor-os";
    meta.OSVersion = "4.2";
    if (auto st = store->db->CreateOfflineImage(meta); !st) failure = st.error().Message();
    if (auto st = store->db->EnableOfflineImage(meta.Name); !st) failure = st.error().Message();
    offlineupdates::SetProcessImageMgr(mgr);
  }
  ~ImageFixture() {
    offlineupdates::SetProcessImageMgr(nullptr);
    mgr.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

ImageFixture& Image() {
  static ImageFixture f;
  return f;
}

struct PullTotals {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> files{0}, bytes{0}, errors{0};
  std::mutex mu;
  std::vector<double> firstByteMs;
  std::string firstError;
};

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// One sensor: a kept-alive TLS connection fetching file after file until
// told to stop, reading each body as it comes.
asio::awaitable<void> Pull(asio::ssl::context& tls, asio::ip::tcp::endpoint ep, int id, PullTotals& t) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<double> latencies;
  auto fail = [&](const std::string& what) {
    ++t.errors;
    std::lock_guard lk(t.mu);
    if (t.firstError.empty()) t.firstError = what;
  };
  try {
    TlsStream s(ex, tls);
    co_await s.next_layer().async_connect(ep, asio::use_awaitable);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    beast::flat_buffer buf;
    std::vector<char> chunk(64 * 1024);
    uint64_t k = static_cast<uint64_t>(id) * 7919;
    while (!t.stop) {
      const int file = static_cast<int>((k += 104729) % kFiles);
      http::request<http::empty_body> req(http::verb::get, "/v1/repository/f" + std::to_string(file), 11);
      req.set(http::field::host, "localhost");
      const auto sent = Clock::now();
      co_await http::async_write(s, req, asio::use_awaitable);
      http::response_parser<http::buffer_body> p;
      p.body_limit(boost::none);
      co_await http::async_read_header(s, buf, p, asio::use_awaitable);
      if (p.get().result_int() != 200) {
        fail("status " + std::to_string(p.get().result_int()));
        break;
      }
      bool first = true;
      int64_t got = 0;
      while (!p.is_done()) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        boost::system::error_code ec;
        co_await http::async_read_some(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
        const auto n = static_cast<int64_t>(chunk.size() - p.get().body().size);
        if (first && n > 0) {
          latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          first = false;
        }
        got += n;
      }
      if (got != static_cast<int64_t>(kFileSize)) {
        fail("short body of " + std::to_string(got) + " bytes");
        break;
      }
      ++t.files;
      t.bytes += got;
    }
    boost::system::error_code ignored;
    s.next_layer().close(ignored);
  } catch (const std::exception& e) {
    if (!t.stop) fail(e.what());
  }
  std::lock_guard lk(t.mu);
  t.firstByteMs.insert(t.firstByteMs.end(), latencies.begin(), latencies.end());
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_SensorsPullFromOneImage(benchmark::State& state) {
  const int sensors = static_cast<int>(state.range(0));
  auto& image = Image();
  if (!image.failure.empty()) {
    state.SkipWithError(image.failure.c_str());
    return;
  }
  tavrin::testing::sensorsim::RaiseFileLimit();
  for (auto _ : state) {
    fs::path linkDir = image.dir / ("link-" + std::to_string(sensors));
    fs::create_directories(linkDir);
    vxsync::IoPool io{2, "link-io"};
    vxsync::BlockingPool handlers{16, 1 << 14, "link-handlers"};
    vxsync::IoPool peerIo{1, "soft-sensor"};  // the software sensor's own side
    io.Start();
    peerIo.Start();
    tavrin::testing::sensorsim::LinkServer server(io, handlers, linkDir);
    server.AddRoutes([&](web::App& app) { offlineupdates::RegisterQvsEndpoints(app, *image.store->db, false); });
    if (auto st = server.Start(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    server.PairSoftSensors(1);
    const std::string url = server.SoftURL();  // "wss://127.0.0.1:<port>/..."
    const auto hostPort = url.substr(6, url.find('/', 6) - 6);
    const auto colon = hostPort.rfind(':');
    asio::ip::tcp::endpoint ep(asio::ip::make_address(hostPort.substr(0, colon)),
                               static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));

    // The sensors' side: its own threads, no certificate checks (loopback).
    asio::io_context clients;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    PullTotals totals;
    for (int i = 0; i < sensors; ++i) asio::co_spawn(clients, Pull(tls, ep, i, totals), asio::detached);
    std::vector<std::jthread> clientThreads;
    for (int i = 0; i < 4; ++i) clientThreads.emplace_back([&clients] { clients.run(); });

    const auto start = Clock::now();
    std::this_thread::sleep_for(2s);
    // A software sensor dials while the downloads run.
    auto api = std::make_shared<tavrin::testing::sensorsim::FakeSensorAPI>();
    api->SetPassword(std::string(tavrin::testing::sensorsim::kSoftPassword));
    const auto dialed = Clock::now();
    auto peer = tavrin::testing::sensorsim::DialSoftSensor(peerIo, server.SoftDialFor(0), api);
    const bool connected = peer && server.WaitConnected(1, std::chrono::seconds(60));
    const double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - dialed).count();
    std::this_thread::sleep_until(start + kPullFor);
    totals.stop = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    clientThreads.clear();  // each puller ends after its file
    if (peer) (*peer)->Close();
    server.Stop();
    handlers.Stop();
    io.Stop();
    io.Join();
    peerIo.Stop();
    peerIo.Join();

    state.counters["opens_per_s"] = static_cast<double>(totals.files) / seconds;
    state.counters["MB_per_s"] = static_cast<double>(totals.bytes) / 1e6 / seconds;
    state.counters["first_byte_p50_ms"] = Percentile(totals.firstByteMs, 0.50);
    state.counters["first_byte_p99_ms"] = Percentile(totals.firstByteMs, 0.99);
    state.counters["soft_connect_ms"] = connectMs;
    state.counters["errors"] = static_cast<double>(totals.errors);
    if (!connected)
      state.SkipWithError(("the software sensor did not connect: " + (peer ? std::string("no driver")
                                                                            : peer.error().Message()))
                              .c_str());
    else if (connectMs > 5000)
      state.SkipWithError("the software sensor took more than 5 s to connect");
    else if (totals.errors > 0)
      state.SkipWithError(("a pull failed: " + totals.firstError).c_str());
    std::error_code ec;
    fs::remove_all(linkDir, ec);
  }
}
BENCHMARK(BM_SensorsPullFromOneImage)->Arg(100)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The refresh over 5,000 driven sensors on 4.0 and 4.1: `changing` swaps
// the enabled image's version between 4.2 and 4.3 each time, so every
// sensor's target changes; otherwise the same image again changes nothing.
void BM_RefreshOverSensors(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool changing = state.range(1) != 0;
  bench::EmptySensorStore store("tavrin-bench-offline-refresh");
  auto& db = *store.db;
  db.Exec("INSERT OR IGNORE INTO SensorGroup (ID, Name) VALUES (0, 'bench-root')");
  db.Exec("BEGIN");
  for (int64_t i = 1; i <= n; ++i) {
    const std::string info = i % 2 ? R"({"os.name":"sensor-os","os.version":"4.0"})"
                                   : R"({"os.name":"sensor-os","os.version":"4.1"})";
    db.Exec("INSERT INTO Sensor (ID, UID, GroupID, Information, UpdatesViaTavrin) VALUES (?, ?, 0, ?, 1)",
            {i, "s" + std::to_string(i), info});
    db.Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', ?, 't1')",
            {std::to_string(i)});
  }
  db.Exec("COMMIT");
  sensorapi::configuration::RecordLocks locks;
  sensorapi::configuration::OfflineImages ops(db, locks);
  auto image = [](std::string version) {
    domain::ImageMetadata m;
    m.Name = "bench.iso";
    m.OSName = "sensor-os";
    m.OSVersion = std::move(version);
    m.SupportedVersions = {"4.0", "4.1"};
    return m;
  };
  ops.Refresh(image("4.2"));
  int round = 0;
  for (auto _ : state) {
    const std::string version = changing && ++round % 2 ? "4.3" : "4.2";
    ops.Refresh(image(version));
    state.PauseTiming();
    auto rows = db.QueryRow("SELECT COUNT(*) FROM Sensor WHERE ImageUpdateVersion = ?", {version});
    int64_t count = 0;
    if (!rows.Scan(count) || count != n) {
      state.SkipWithError("the refresh did not reach every sensor");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["sensors_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RefreshOverSensors)
    ->Args({5000, 1})
    ->Args({5000, 0})
    ->ArgNames({"sensors", "changing"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5);

}  // namespace
