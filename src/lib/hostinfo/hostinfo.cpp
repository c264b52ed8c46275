/*
 * Gathers facts about the machine, the process and the build into JSON objects. Build text is
 * stored under a mutex and parsed again on each request, so a later text replaces an earlier one,
 * and with none set the result has no entries. Memory and disk figures are read per call, while
 * processor count and architecture stay fixed.
 */
#include "lib/hostinfo/hostinfo.h"

#include <malloc.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/logctl/logger.h"
#include "lib/util/text.h"

namespace tavrin::hostinfo {

namespace {

std::mutex build_mu;
// Callers hold build_mu for as long as they use the reference.
std::string& BuildText() {
  static std::string text;
  return text;
}

// The processor count as it was when the process started.
const int64_t kNumCPU = [] {
  // hardware_concurrency returns 0 when the count is unknown, which is reported as 1.
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int64_t>(n == 0 ? 1 : n);
}();

constexpr std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

void SetBuildInfoText(std::string text) {
  std::lock_guard g(build_mu);
  BuildText() = std::move(text);
}

vxjson::JSONObject ParseBuildInfo(std::string_view text) {
  vxjson::JSONObject out = vxjson::JSONObject::New();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The first colon splits the line, so "a: b:c" gives a the value "b:c"; a line without a colon
    // is skipped.
    if (size_t colon = line.find(':'); colon != std::string_view::npos)
      out.Set(std::string(line.substr(0, colon)), std::string(util::TrimSpace(line.substr(colon + 1))));
    // Without a newline nl is npos, and npos + 1 wraps to 0: nothing would be removed and the loop
    // would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

vxjson::JSONObject BuildInfo() {
  std::lock_guard g(build_mu);
  return ParseBuildInfo(BuildText());
}

vxjson::JSONObject GetHostInfo() { return GetHostInfoFor("/"); }

vxjson::JSONObject GetHostInfoFor(const std::string& root) {
  // glibc's allocator: bytes in live allocations, bytes of the main heap,
  // and everything reserved from the system (heap plus mapped blocks).
  struct mallinfo2 mi = mallinfo2();
  int64_t free_bytes = 0, used = 0, total = 0;
  struct statfs fs {};
  // On failure the three disk values stay 0 and the rest is still returned. With 4096-byte blocks,
  // 1000 in all and 250 free, free is 1024000 and used 3072000.
  if (::statfs(root.c_str(), &fs) == 0) {
    auto bs = static_cast<int64_t>(fs.f_bsize);
    free_bytes = static_cast<int64_t>(fs.f_bfree) * bs;
    used = static_cast<int64_t>(fs.f_blocks - fs.f_bfree) * bs;
    total = static_cast<int64_t>(fs.f_blocks) * bs;
  } else {
    logctl::Warnf("Error getting disk space: %v", "statfs " + root + ": " + std::strerror(errno));
  }
  return vxjson::JSONObject{
      {"memoryAllocated", static_cast<int64_t>(mi.uordblks + mi.hblkhd)},
      {"memoryHeap", static_cast<int64_t>(mi.arena)},
      {"memoryTotal", static_cast<int64_t>(mi.arena + mi.hblkhd)},
      {"numCPU", kNumCPU},
      {"diskFree", free_bytes},
      {"diskUsed", used},
      {"diskTotal", total},
      {"os", "linux"},
      {"arch", std::string(Arch())},
  };
}

}  // namespace tavrin::hostinfo
