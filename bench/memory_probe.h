// The memory of a process as the benchmarks report it: lines of
// /proc/<pid>/status, and a probe of one measured stretch.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tavrin::bench {

// The number of a line of /proc/<process>/status ("VmRSS" in kB,
// "Threads" a count), or -1 when the line or the process is not there.
inline double StatusValue(std::string_view key, const std::string& process = "self") {
  std::ifstream f("/proc/" + process + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtod(line.c_str() + key.size() + 1, nullptr);
  return -1;
}

// A "Vm...:  N kB" line of /proc/self/status in MB, or -1.
inline double StatusMB(std::string_view key) {
  const double kb = StatusValue(key);
  return kb < 0 ? -1 : kb / 1024.0;
}

// Memory of one measured stretch: the peak resident size of the process
// during it (the kernel's high-water mark, reset at the start; without that
// reset the lifetime peak from getrusage), how far that peak rose above the
// resident size at the start, and the heap bytes still in use at the end.
class MemoryProbe {
 public:
  MemoryProbe() {
    ::malloc_trim(0);  // hand back what earlier runs freed, so growth is real
    reset_ = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    start_rss_ = StatusMB("VmRSS");
    start_heap_ = Heap();
  }
  double PeakMB() const {
    if (reset_) return StatusMB("VmHWM");
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
  }
  double GrowthMB() const { return PeakMB() - start_rss_; }
  double HeapMB() const { return static_cast<double>(Heap() - start_heap_) / 1048576.0; }

 private:
  // Signed, so that a heap ending smaller than it started gives a negative
  // growth rather than a wrapped-around count of 16 EiB.
  static int64_t Heap() {
    struct mallinfo2 mi = ::mallinfo2();
    return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  }
  bool reset_ = false;
  double start_rss_ = 0;
  int64_t start_heap_ = 0;
};

}  // namespace tavrin::bench
