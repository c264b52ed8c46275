// Saving a large content stream into the content-addressed file store:
// throughput (MB/s of content) and the process's peak resident memory above
// its start, which must stay flat (a few MiB of buffers) whatever the size.
// The stream is generated in memory, so the figure is hashing plus writing.
// bench-deps: tavrin_lib_filemgr
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/filemgr/filemgr.h"
#include "memory_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using bench::StatusMB;

struct Scratch {
  fs::path dir;
  Scratch() {
    const char* t = std::getenv("TMPDIR");
    dir = fs::path(t && *t ? t : "/tmp") / ("tavrin-filemgr-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// `size` bytes of a repeating pattern; each block differs in its first
// bytes so the content is not one repeated block.
class GeneratedStream : public fileapi::Reader {
 public:
  explicit GeneratedStream(int64_t size) : size_(size), block_(1 << 20, '\0') {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 131 % 251);
  }
  util::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min<int64_t>(buf.size(), size_ - pos_);
    size_t done = 0;
    while (done < n) {
      size_t off = (pos_ + done) % block_.size();
      size_t take = std::min(n - done, block_.size() - off);
      std::memcpy(buf.data() + done, block_.data() + off, take);
      done += take;
    }
    int64_t counter = pos_;
    std::memcpy(buf.data(), &counter, std::min(n, sizeof(counter)));
    pos_ += n;
    return n;
  }

 private:
  int64_t size_, pos_ = 0;
  std::string block_;
};

void BM_SaveLargeStream(benchmark::State& state) {
  const int64_t size = state.range(0) << 20;
  Scratch scratch;
  double peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    double start = StatusMB("VmRSS");
    GeneratedStream in(size);
    state.ResumeTiming();
    auto saved = filemgr::SaveFileIfNotExist(scratch.dir.string(), in);
    state.PauseTiming();
    if (!saved || saved->content.SizeBytes != size) {
      state.SkipWithError(saved ? "wrong size" : saved.error().Message().c_str());
      break;
    }
    if (reset) peak_growth = std::max(peak_growth, StatusMB("VmHWM") - start);
    fs::remove(scratch.dir / saved->content.Hash);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(size) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_growth_MB"] = peak_growth;
}
BENCHMARK(BM_SaveLargeStream)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
