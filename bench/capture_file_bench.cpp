// The capture-file kinds with generated pcap records: 1 GiB written through
// each kind (MB/s and CPU seconds; goals: "s2" 300 MB/s or more on one core
// in Release, the dio kinds 80% or more of `dd oflag=direct` on the same
// filesystem, measured beside them), then random 4 KiB reads through the
// index of the S2 files (p50 and p99; goal: p50 under 1 ms). The files go
// to TAVRIN_CAPTURE_BENCH_DIR, or the current directory (the build tree:
// tmpfs refuses O_DIRECT); TAVRIN_CAPTURE_BENCH_MB sets another size.
// bench-deps: tavrin_zpcapkit_vfs tavrin_lib_fileapi
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zpcapkit/vfs/vfs.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::zpcapkit;

int64_t TotalBytes() {
  const char* mb = std::getenv("TAVRIN_CAPTURE_BENCH_MB");
  return (mb && *mb ? std::atoll(mb) : 1024) << 20;
}

fs::path Dir() {
  const char* d = std::getenv("TAVRIN_CAPTURE_BENCH_DIR");
  return d && *d ? fs::path(d) : fs::current_path();
}

// 64 MiB of pcap records, written again and again: packets of 60 to 1514
// bytes with headers that vary a little, HTTP-like text and some random
// payload (a tenth of the packets), so that S2 has work to do.
struct Records {
  std::string bytes;
  std::vector<size_t> ends;  // where each record ends: one Write per packet

  Records() {
    std::mt19937_64 rng(1);
    bytes.reserve(64 << 20);
    uint32_t ts = 1700000000, seq = 1;
    while (bytes.size() < (64u << 20)) {
      std::string payload;
      if (rng() % 10 == 0) {
        const size_t n = 100 + rng() % 1300;
        payload.reserve(n);
        for (size_t i = 0; i < n; ++i) payload.push_back(static_cast<char>(rng()));
      } else {
        payload = "GET /api/v1/items/" + std::to_string(rng() % 5000) + " HTTP/1.1\r\nHost: sensor-" +
                  std::to_string(rng() % 40) + ".example\r\nUser-Agent: probe/1." + std::to_string(rng() % 9) +
                  "\r\nAccept: */*\r\n\r\n";
      }
      char hdr[16 + 54] = {};
      const auto caplen = static_cast<uint32_t>(54 + payload.size());
      ts += static_cast<uint32_t>(rng() % 2);
      const uint32_t usec = static_cast<uint32_t>(rng() % 1000000);
      std::memcpy(hdr, &ts, 4);
      std::memcpy(hdr + 4, &usec, 4);
      std::memcpy(hdr + 8, &caplen, 4);
      std::memcpy(hdr + 12, &caplen, 4);
      for (int i = 0; i < 12; ++i) hdr[16 + i] = static_cast<char>(0x10 + i);
      hdr[28] = 0x08;
      hdr[30] = 0x45;
      hdr[16 + 29] = static_cast<char>(rng() % 16);
      std::memcpy(hdr + 16 + 38, &seq, 4);
      seq += static_cast<uint32_t>(payload.size());
      bytes.append(hdr, sizeof hdr);
      bytes += payload;
      ends.push_back(bytes.size());
    }
  }
};

const Records& Data() {
  static const Records r;
  return r;
}

std::string PathOf(std::string_view kind) {
  return (Dir() / ("capture-bench-" + std::string(kind) + std::string(vfs::Lookup(kind)->Extension()))).string();
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// TotalBytes of records, one Write per packet, into a new file of the kind.
void BM_Write(benchmark::State& state, std::string_view kind) {
  const Records& data = Data();
  const std::string path = PathOf(kind);
  const int64_t total = TotalBytes();
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    fs::remove(path);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto w = vfs::Lookup(kind)->Create(path, 1 << 20);
    if (!w) {
      state.SkipWithError(w.error().Message().c_str());
      return;
    }
    int64_t written = 0;
    while (written < total) {
      size_t start = 0;
      for (size_t end : data.ends) {
        if (!(*w)->Write(std::string_view(data.bytes).substr(start, end - start))) {
          state.SkipWithError("write failed");
          return;
        }
        written += static_cast<int64_t>(end - start);
        start = end;
        if (written >= total) break;
      }
    }
    if (auto st = (*w)->Close(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = mb / wall;
  state.counters["CPU_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["MB/s_per_CPU_s"] = mb / cpu;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

// dd writing the same amount with O_DIRECT into the same directory.
void BM_DdDirect(benchmark::State& state) {
  const std::string path = (Dir() / "capture-bench-dd").string();
  const int64_t mb = TotalBytes() >> 20;
  double wall = 0;
  for (auto _ : state) {
    fs::remove(path);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "dd if=/dev/zero of='" + path + "' bs=1M count=" + std::to_string(mb) +
                            " oflag=direct status=none";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wall += s;
    state.SetIterationTime(s);
  }
  state.counters["MB/s"] = static_cast<double>(TotalBytes()) * static_cast<double>(state.iterations()) / 1e6 / wall;
  fs::remove(path);
}

// Random 4 KiB reads through the index of the file BM_Write made.
void BM_RandomRead(benchmark::State& state, std::string_view kind) {
  const std::string path = PathOf(kind);
  auto r = vfs::Lookup(kind)->Open(path);
  if (!r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  auto end = (*r)->Seek(0, fileapi::Whence::End);
  if (!end || *end < 4096) {
    state.SkipWithError("no file to read: run the write benchmark of the kind first");
    return;
  }
  std::mt19937_64 rng(7);
  std::vector<double> micros;
  char buf[4096];
  for (auto _ : state) {
    const auto off = static_cast<int64_t>(rng() % static_cast<uint64_t>(*end - 4096));
    const auto t0 = std::chrono::steady_clock::now();
    if (!(*r)->Seek(off, fileapi::Whence::Start) || !fileapi::ReadFull(**r, buf)) {
      state.SkipWithError("read failed");
      return;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void Cleanup(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (auto kind : vfs::Names()) fs::remove(PathOf(kind));
}

BENCHMARK_CAPTURE(BM_Write, direct, "direct")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, dio_direct, "dio_direct")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, s2, "s2")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, dio_s2, "dio_s2")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RandomRead, s2, "s2")->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RandomRead, dio_s2, "dio_s2")->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Cleanup)->Iterations(1);

}  // namespace
