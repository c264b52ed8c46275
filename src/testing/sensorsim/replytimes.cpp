/*
 * Sums the times of written answers in one process-wide set of atomics and hands out plain copies
 * of them. A benchmark takes a copy before and after its run and subtracts the two with Since;
 * maxima cannot be subtracted, so they are cleared before the run instead. The relaxed operations
 * keep each counter exact but do not tie the counters together, so a copy taken during
 * AddReplyTime may hold an answer's count without its times.
 */
#include "testing/sensorsim/replytimes.h"

#include <atomic>

namespace tavrin::testing::sensorsim {

namespace {

struct Totals {
  std::atomic<uint64_t> replies{0}, service_ns{0}, write_ns{0}, service_max_ns{0}, write_max_ns{0}, over_10ms{0},
      over_100ms{0};
};
Totals& Global() {
  static Totals t;
  return t;
}

// A failed exchange reloads `seen`, so the loop ends once v is stored or a value at least as large
// is there. With max 5 and v 8, if another thread stores 9 first, the exchange fails, 8 > 9 is
// false and 9 stays.
void Raise(std::atomic<uint64_t>& max, uint64_t v) {
  for (uint64_t seen = max.load(std::memory_order_relaxed);
       v > seen && !max.compare_exchange_weak(seen, v, std::memory_order_relaxed);) {
  }
}

// A negative duration becomes 0; cast to unsigned it would turn into a huge number and spoil the
// sums and maxima.
uint64_t Nanos(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

ReplyTimes ReplyTimes::Since(const ReplyTimes& earlier) const {
  // Starting from a copy carries the maxima over. `earlier` must be the older copy, or the
  // unsigned differences wrap.
  ReplyTimes d = *this;
  d.replies -= earlier.replies;
  d.service_ns -= earlier.service_ns;
  d.write_ns -= earlier.write_ns;
  d.over_10ms -= earlier.over_10ms;
  d.over_100ms -= earlier.over_100ms;
  return d;
}

void AddReplyTime(std::chrono::steady_clock::duration service, std::chrono::steady_clock::duration write) {
  auto& t = Global();
  const uint64_t s = Nanos(service), w = Nanos(write);
  t.replies.fetch_add(1, std::memory_order_relaxed);
  t.service_ns.fetch_add(s, std::memory_order_relaxed);
  t.write_ns.fetch_add(w, std::memory_order_relaxed);
  Raise(t.service_max_ns, s);
  Raise(t.write_max_ns, w);
  // The limits apply to the sum and are strict: 60 ms of service and 50 ms of write count in both,
  // exactly 10 ms in neither.
  if (s + w > 10'000'000) t.over_10ms.fetch_add(1, std::memory_order_relaxed);
  if (s + w > 100'000'000) t.over_100ms.fetch_add(1, std::memory_order_relaxed);
}

ReplyTimes TakeReplyTimes() {
  auto& t = Global();
  ReplyTimes r;
  r.replies = t.replies.load(std::memory_order_relaxed);
  r.service_ns = t.service_ns.load(std::memory_order_relaxed);
  r.write_ns = t.write_ns.load(std::memory_order_relaxed);
  r.service_max_ns = t.service_max_ns.load(std::memory_order_relaxed);
  r.write_max_ns = t.write_max_ns.load(std::memory_order_relaxed);
  r.over_10ms = t.over_10ms.load(std::memory_order_relaxed);
  r.over_100ms = t.over_100ms.load(std::memory_order_relaxed);
  return r;
}

void ResetReplyTimeMaxima() {
  Global().service_max_ns.store(0, std::memory_order_relaxed);
  Global().write_max_ns.store(0, std::memory_order_relaxed);
}

}  // namespace tavrin::testing::sensorsim
