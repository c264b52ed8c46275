/*
 * Keeps returned record buffers on one mutex-guarded list for the process; Take draws on it before
 * the heap, and an atomic counter tracks what is out.
 */
#include "lib/netstream/recordpool.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace tavrin::netstream::detail {

namespace {

struct Shared {
  std::mutex mu;
  std::vector<char*> idle;
  std::atomic<size_t> in_use{0};
  // Room for the full list up front, so push_back in the noexcept Give never allocates.
  Shared() { idle.reserve(RecordPool::kKept); }
  ~Shared() {
    for (char* p : idle) ::operator delete(p);
  }
};

Shared& Pool() {
  static Shared s;
  return s;
}

}  // namespace

char* RecordPool::Take() noexcept {
  Shared& s = Pool();
  char* p = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (!s.idle.empty()) {
      p = s.idle.back();
      s.idle.pop_back();
    }
  }
  if (!p) p = static_cast<char*>(::operator new(kSize, std::nothrow));
  // A failed allocation isn't counted, matching Give, which ignores null.
  if (p) s.in_use.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void RecordPool::Give(char* p) noexcept {
  if (!p) return;
  Shared& s = Pool();
  s.in_use.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(s.mu);
    // With 256 idle, the next is freed below, outside the lock.
    if (s.idle.size() < kKept) {
      s.idle.push_back(p);
      return;
    }
  }
  ::operator delete(p);
}

size_t RecordPool::InUse() noexcept { return Pool().in_use.load(std::memory_order_relaxed); }

}  // namespace tavrin::netstream::detail
