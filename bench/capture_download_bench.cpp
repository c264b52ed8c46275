// A capture download end to end: zstd pieces in segment objects on the S3
// peer over loopback TLS, found through their day index, assembled and
// served by Retrieve on a loopback web server, fetched by curl.
//  - Download: MB/s, time to first byte, peak RSS growth (resident set
//    sampled while it runs), most open FDs and most bytes in the assembly's
//    temporary directory; beside it, in the same run, curl reading the same
//    segment objects straight from the peer through signed URLs, and the
//    ratio of the two (goal: 70% of that or more; RSS growth under 64 MiB;
//    temporary bytes at most the download window).
//  - Local: the same pieces from a local directory through the capture
//    reader alone (Retrieve serves the cloud stores only).
//  - Left mid-stream: a client that stops reading after 8 MiB; the time
//    until the assembly has ended and its directory is gone (goal: 3 s).
// TAVRIN_CAPTURE_DOWNLOAD_PIECES (default 4,000) pieces of 1 MiB and a
// little more: 4 GiB of capture. The day is written one piece at a time;
// the peer keeps its objects (about 2.2 GiB at 4,000 pieces) in memory, and
// the local copy of the day directory takes as much disk.
// bench-deps: tavrin_zpcapkit_adapter tavrin_zpcapkit_pcap tavrin_zpcapkit_objectstore tavrin_testing_capturefixture tavrin_testing tavrin_web tavrin_lib_vxsync
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "testing/capturefixture/capturefixture.h"
#include "testing/testing.h"
#include "web/router.h"
#include "web/server.h"
#include "zpcapkit/adapter/adapter.h"

namespace {

using namespace tavrin;
using namespace tavrin::zpcapkit;
namespace cf = tavrin::testing::capturefixture;
namespace fs = std::filesystem;

// 709 Ethernet frames of 1,500 bytes (1,074,868 bytes of pcap, so 4,000
// pieces make 4 GiB): a random half and a repeated half, so that zstd finds
// what it finds in real traffic.
constexpr int kPiecePackets = 709;
std::vector<cf::Packet> PiecePackets(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<cf::Packet> out;
  for (int i = 0; i < kPiecePackets; ++i) {
    cf::Packet p{1714557600u + seed, static_cast<uint32_t>(i * 1000), std::string(1500, '\0')};
    for (size_t k = 0; k < 748; k += 4) {
      const uint32_t r = rng();
      std::memcpy(p.data.data() + k, &r, 4);
    }
    for (size_t k = 750; k < 1500; ++k) p.data[k] = static_cast<char>(k % 61);
    out.push_back(std::move(p));
  }
  return out;
}

// The resident set now (VmRSS), in KiB: the peak of the process would hold
// the writing of the day before the download.
int64_t RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return 0;
}
int OpenFDs() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
int64_t TreeBytes(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) n += static_cast<int64_t>(it->file_size(ec));
  return n;
}
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

struct World {
  tavrin::testing::TempDir dir;
  cf::StoreService service{"s3", dir.path()};
  // One string for the store and the requests: assigning the literal to the
  // request drew a false -Wstringop-overflow from g++ 12 in an optimized build.
  const std::string bucket = "b";
  std::unique_ptr<objectstore::ObjectStore> store = service.Store(bucket);
  std::vector<std::string> segments;
  int64_t capture_bytes = 0;
  int64_t piece_bytes = 0;
  int64_t stored_bytes = 0;  // the segment objects' sizes
  vxsync::IoPool io{2, "bench"};
  web::App app;
  std::unique_ptr<web::Server> server;
  std::string url;
  adapter::Request req;
  std::unique_ptr<cf::RetrievalSeams> seams;

  World() {
    const int64_t pieces = tavrin::bench::EnvOr("TAVRIN_CAPTURE_DOWNLOAD_PIECES", 4000);
    auto day = cf::DayWriter::Open(*store, dir / "w", "caps/2024-05-01");
    if (!day) throw std::runtime_error(day.error().Message());
    capture_bytes = 24;
    for (int64_t i = 0; i < pieces; ++i) {
      auto p = (*day)->Add({"CBENCH", util::Sprintf("seg-%04d", i / 16), PiecePackets(static_cast<uint32_t>(i)),
                            cf::Codec::kZstd});
      if (!p) throw std::runtime_error(p.error().Message());
      piece_bytes = static_cast<int64_t>(p->pcap.size());
      stored_bytes += p->location.CompressedLength;
      capture_bytes += piece_bytes - 24;
    }
    if (auto st = (*day)->Finish(); !st) throw std::runtime_error(st.error().Message());
    for (int64_t s = 0; s <= (pieces - 1) / 16; ++s) segments.push_back(util::Sprintf("caps/2024-05-01/seg-%04d", s));

    seams = std::make_unique<cf::RetrievalSeams>(service);
    fs::create_directories(dir / "tmp");
    adapter::seams().finderOptions.assembly.temp_root = dir / "tmp";
    auto s = service.ClientSettings();
    req.Provider = "s3";
    req.Path = "caps";
    req.Endpoint = s.endpoint;
    req.Region = s.region;
    req.Key = s.key;
    req.Secret = s.secret;
    req.Bucket = bucket;
    req.Uid = "CBENCH";
    app.GET("/zpcap", [this](webctx::Context& c) {
      (void)adapter::Retrieve(c, req);
      return util::Ok();
    });
    io.Start();
    server = std::make_unique<web::Server>(io, app.AsHandler());
    auto l = server->ListenTCP("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    url = util::Sprintf("http://127.0.0.1:%d/zpcap", l->Port());
  }
  ~World() {
    server->Shutdown(std::chrono::seconds(10));
    io.Stop();
    io.Join();
  }
};

World& TheWorld() {
  static World w;
  return w;
}

// Samples what the download holds while it runs.
struct Sampler {
  std::atomic<bool> stop{false};
  int max_fds = 0;
  int64_t max_tmp = 0;
  int64_t max_rss = 0;
  std::thread t;
  explicit Sampler(const fs::path& tmp) {
    t = std::thread([this, tmp] {
      while (!stop) {
        max_fds = std::max(max_fds, OpenFDs());
        max_tmp = std::max(max_tmp, TreeBytes(tmp));
        max_rss = std::max(max_rss, RSSKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void Finish() {
    stop = true;
    if (t.joinable()) t.join();
  }
  ~Sampler() { Finish(); }
};

void BM_DownloadThroughTheRoute(benchmark::State& state) {
  auto& w = TheWorld();
  const int fds_before = OpenFDs();
  const int64_t rss_before = RSSKiB();
  double seconds = 0, ttfb = 0, bytes = 0;
  int max_fds = 0;
  int64_t max_tmp = 0, max_rss = rss_before;
  for (auto _ : state) {
    Sampler s(w.dir / "tmp");
    auto out = Output("curl -s -o /dev/null -w '%{size_download} %{time_starttransfer} %{time_total}' " + w.url);
    double b = 0, f = 0, t = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf", &b, &f, &t) != 3 || b != static_cast<double>(w.capture_bytes))
      state.SkipWithError(("download failed: " + out).c_str());
    bytes += b;
    ttfb += f;
    seconds += t;
    s.Finish();
    max_fds = std::max(max_fds, s.max_fds);
    max_tmp = std::max(max_tmp, s.max_tmp);
    max_rss = std::max(max_rss, s.max_rss);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["ttfb_ms"] = ttfb / n * 1000;
  state.counters["rss_growth_MiB"] = static_cast<double>(max_rss - rss_before) / 1024;
  state.counters["extra_fds"] = max_fds - fds_before;
  state.counters["peak_tmp_MiB"] = static_cast<double>(max_tmp) / (1 << 20);
  state.counters["window_MiB"] = static_cast<double>(w.piece_bytes) * 32 / (1 << 20);
  state.counters["capture_GiB"] = static_cast<double>(w.capture_bytes) / (1 << 30);

  // curl straight from the peer, the same objects through signed URLs, one
  // process reusing its connection; the URLs go through a config file (a
  // command line of 250 signed URLs is past the kernel's limit for one
  // argument).
  std::string config;
  for (const auto& seg : w.segments) {
    auto u = w.store->SignedUrl({}, seg, std::chrono::hours(1));
    if (!u) return state.SkipWithError("signing failed");
    config += "url = \"" + *u + "\"\noutput = \"/dev/null\"\n";
  }
  const auto list = w.dir.Write("direct.curl", config);
  const std::string cmd = "curl -s --cacert " + w.service.peer().ca_file() +
                          " -w '%{size_download} %{time_total}\\n' -K " + list.string();
  const auto t0 = std::chrono::steady_clock::now();
  auto out = Output(cmd);
  const double direct_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double direct_bytes = 0;
  for (size_t pos = 0; pos < out.size();) {
    double b = 0, t = 0;
    if (std::sscanf(out.c_str() + pos, "%lf %lf", &b, &t) == 2) direct_bytes += b;
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (direct_bytes != static_cast<double>(w.stored_bytes))
    return state.SkipWithError(("direct curl read another size: " + out.substr(0, 200)).c_str());
  state.counters["curl_direct_MB_per_s"] = direct_bytes / direct_s / 1e6;
  state.counters["ratio_to_direct"] = (bytes / seconds) / (direct_bytes / direct_s);
  std::printf("capture %.2f GiB: route %.1f MB/s, curl on the segment objects %.1f MB/s, ratio %.2f\n",
              static_cast<double>(w.capture_bytes) / (1 << 30), bytes / seconds / 1e6, direct_bytes / direct_s / 1e6,
              (bytes / seconds) / (direct_bytes / direct_s));
}
BENCHMARK(BM_DownloadThroughTheRoute)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalDirectoryReader(benchmark::State& state) {
  auto& w = TheWorld();
  auto local = objectstore::New("local", {objectstore::WithBucket((w.dir / "w").string())});
  if (!local) return state.SkipWithError("no local store");
  std::shared_ptr<objectstore::ObjectStore> store = std::move(*local);
  finder::DirectFinder f(store, "caps", nullptr);
  if (!f.UpdateIndexes()) return state.SkipWithError("no index");
  auto r = f.GetFile("CBENCH");
  if (!r || !*r) return state.SkipWithError("nothing found");
  double bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto s = (*r)->Open();
    if (!s) return state.SkipWithError("open failed");
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = (*s)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return state.SkipWithError(n.error().Message().c_str());
      if (*n == 0) break;
      bytes += static_cast<double>(*n);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["MB_per_s"] = bytes / secs / 1e6;
}
BENCHMARK(BM_LocalDirectoryReader)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientLeavesMidStream(benchmark::State& state) {
  auto& w = TheWorld();
  double ms = 0;
  for (auto _ : state) {
    (void)Output("curl -s " + w.url + " | head -c 8388608 > /dev/null");
    const auto t0 = std::chrono::steady_clock::now();
    while (pcap::RunningAssemblies() > 0 || !fs::is_empty(w.dir / "tmp")) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(30)) return state.SkipWithError("not freed");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["freed_after_ms"] = ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClientLeavesMidStream)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
