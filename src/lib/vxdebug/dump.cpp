/*
 * Writes a diagnostic text about the running process when SIGUSR1 or SIGUSR2 arrives.
 * RegisterDebugHandler blocks both signals and starts one detached thread, which takes them with
 * sigwait, builds the text with DebugDump and writes it to the descriptor. Because this happens on
 * an ordinary thread and not in a signal handler, the sections may allocate memory and read files.
 * The only shared state is the counter of dumps and the flag that limits registration to one run.
 */
#include "lib/vxdebug/dump.h"

#include <dirent.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::vxdebug {

namespace {

std::atomic<uint64_t> dumps_written{0};
std::once_flag registered;

std::string Separator() {
  std::string line(77, '=');
  return "\n\n" + line + "\n" + line + "\n";
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(signo);
  }
}

// Reads to the end of the stream without asking for a size, as files under /proc report a size of
// 0. A file that cannot be opened gives an empty text.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line per thread of the process: id, name and scheduler state, read from
// /proc/self/task/<tid>/stat.
std::string ThreadList() {
  struct Row {
    long tid;
    std::string name;
    std::string state;
  };
  std::vector<Row> rows;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      // Skips "." and "..", which are not wholly numeric.
      if (end == e->d_name || *end != '\0') continue;
      std::string stat = ReadSmallFile("/proc/self/task/" + std::string(e->d_name) + "/stat");
      // "<tid> (<comm>) <state> ...": the name may hold spaces and ")".
      auto open = stat.find('(');
      auto close = stat.rfind(')');
      // A thread may end between the directory listing and the read; its text is then empty and it
      // gets no row.
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      // For "7 (a) b) S 1", open is 2 and close is 7, so the name is "a) b" and the state is the
      // character at 9, "S".
      std::string state = close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
      rows.push_back({tid, stat.substr(open + 1, close - open - 1), state});
    }
    closedir(d);
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.tid < b.tid; });
  std::string out = util::Sprintf("thread list: total %d\n", rows.size());
  for (const auto& r : rows) out += util::Sprintf("%d %q %s\n", r.tid, r.name, r.state);
  return out;
}

std::string Backtrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out = util::Sprintf("backtrace of the dumping thread %d: %d frames\n", gettid(), n);
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the bare addresses are printed then.
    out += names != nullptr ? names[i] : util::Sprintf("%p", static_cast<const void*>(frames[i]));
    out += "\n";
  }
  // The names share one block with the array, so a single free releases them all.
  std::free(names);
  return out;
}

std::string HeapStatistics() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  if (mem == nullptr) return "heap statistics: unavailable\n";
  std::string out = "heap statistics (malloc_info):\n";
  if (malloc_info(0, mem) != 0) {
    std::fclose(mem);
    std::free(buf);
    return out + "unavailable\n";
  }
  // Closing the stream brings buf and len up to date, so it must come before they are read. The
  // buffer then belongs to this function, which frees it.
  std::fclose(mem);
  out.append(buf, len);
  std::free(buf);
  return out;
}

void WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    // A write may be interrupted or take only part of the text; the loop resumes at off. On
    // another error, or when nothing is written, the rest of the dump is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

sigset_t DumpSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

std::string DebugDump(int signo) {
  std::string out = util::Sprintf("Recv signal %v\n", SignalName(signo));
  out += Separator() + ThreadList();
  out += Separator() + Backtrace();
  if (signo == SIGUSR2) out += Separator() + HeapStatistics();
  return out;
}

uint64_t DebugDumpsWritten() { return dumps_written.load(); }

void RegisterDebugHandler(int fd) {
  std::call_once(registered, [fd] {
    sigset_t set = DumpSignals();
    // Must precede the thread's start: the new thread inherits the mask, and sigwait needs the
    // signals blocked. After a failure the function returns normally, so call_once counts as done
    // and later calls do not try again.
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      logctl::Errorf("debug dumps disabled: blocking SIGUSR1/SIGUSR2 failed: %v", rc);
      return;
    }
    // Captures by value, since the detached thread outlives this call.
    std::thread([fd, set] {
      pthread_setname_np(pthread_self(), "debug-dump");
      for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        WriteAll(fd, DebugDump(signo));
        // Counted after the write, so whoever sees the new count can already read what was
        // written.
        dumps_written.fetch_add(1);
      }
    }).detach();
  });
}

}  // namespace tavrin::vxdebug
