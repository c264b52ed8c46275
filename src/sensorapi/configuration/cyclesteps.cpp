/*
 * Splits the time of one cycle over its steps and sums finished cycles into shared totals. A
 * sample holds the clock, CPU and store-write readings of the last step change; Enter and Close
 * charge the growth since then to the step that ends. Add folds a sample into atomic counters,
 * Take copies these, and Since subtracts two copies to give the figures of an interval.
 */
#include "sensorapi/configuration/cyclesteps.h"

#include <time.h>

#include "sensordb/storelock.h"

namespace tavrin::sensorapi::configuration {

namespace {

uint64_t threadCPUns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

// The names stand in enum order and the value is the index, unchecked. A new step needs its name
// at the same place and a larger kCycleSteps; a name left out at the end would read as empty text.
std::string_view CycleStepName(CycleStep s) {
  static constexpr std::array<std::string_view, kCycleSteps> names{
      "lock_wait", "db_read", "fetch", "record", "health", "files",
      "sync", "delta", "apply", "reapply_wait", "end_writes", "finish"};
  return names[static_cast<size_t>(s)];
}

// Sets only the readings to measure from. Figures, pass counts and the pass kind stay, so a start
// after Close adds to what the sample already holds.
void CycleStepSample::Start(CycleStep s) {
  started_ = true;
  current_ = s;
  wall_ = std::chrono::steady_clock::now();
  cpu_ = threadCPUns();
  const auto w = sensordb::StoreLock::OfThisThread();
  holds_ = w.holds;
  waited_ = static_cast<uint64_t>(w.waited.count());
}

// A parked cycle resumes on another thread: the CPU time and the write
// counts are per thread, so each step is measured on the thread it ran on
// (a step that spans the hand-over, the re-apply wait, counts wall time only).
void CycleStepSample::lap() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t cpu = threadCPUns();
  const auto w = sensordb::StoreLock::OfThisThread();
  const auto waited = static_cast<uint64_t>(w.waited.count());
  auto& f = f_[pass_][static_cast<size_t>(current_)];
  f.wall_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - wall_).count());
  // The counters are unsigned: going from 900 on one thread to 200 on another would add a huge
  // wrapped number. One lower counter drops all three figures of the step. The re-apply wait is
  // named as well, because the new thread's counters may just as well be higher.
  if (current_ != CycleStep::reapplyWait && cpu >= cpu_ && w.holds >= holds_ && waited >= waited_) {
    f.cpu_ns += cpu - cpu_;
    f.write_holds += w.holds - holds_;
    f.write_wait_ns += waited - waited_;
  }
  // The readings move on even when the figures were dropped, so the next step is measured against
  // the thread that now runs.
  wall_ = now;
  cpu_ = cpu;
  holds_ = w.holds;
  waited_ = waited;
}

void CycleStepSample::Enter(CycleStep s) {
  if (!started_) return Start(s);
  lap();
  current_ = s;
}

void CycleStepSample::Close() {
  if (!started_) return;
  lap();
  started_ = false;
}

// Call it after Close, as the time of a step still running is not in the sample yet. `cycleKind`
// is an unchecked index: kPoll or kApply.
void CycleStepTotals::Add(const CycleStepSample& s, size_t cycleKind) {
  cycles_[cycleKind].fetch_add(1, std::memory_order_relaxed);
  for (size_t p = 0; p < kPassKinds; ++p) {
    passes_[cycleKind][p].fetch_add(s.Passes(p), std::memory_order_relaxed);
    for (size_t i = 0; i < kCycleSteps; ++i) {
      const auto& f = s.Of(p, static_cast<CycleStep>(i));
      auto& t = steps_[cycleKind][p][i];
      t.wall_ns.fetch_add(f.wall_ns, std::memory_order_relaxed);
      t.cpu_ns.fetch_add(f.cpu_ns, std::memory_order_relaxed);
      t.write_holds.fetch_add(f.write_holds, std::memory_order_relaxed);
      t.write_wait_ns.fetch_add(f.write_wait_ns, std::memory_order_relaxed);
    }
  }
}

// Each counter is loaded by itself, so a copy taken during an Add may count a cycle whose steps
// are not all in it.
CycleStepTotals::Snapshot CycleStepTotals::Take() const {
  Snapshot out;
  for (size_t k = 0; k < kCycleKinds; ++k) {
    out.cycles[k] = cycles_[k].load(std::memory_order_relaxed);
    for (size_t p = 0; p < kPassKinds; ++p) {
      out.passes[k][p] = passes_[k][p].load(std::memory_order_relaxed);
      for (size_t i = 0; i < kCycleSteps; ++i) {
        const auto& t = steps_[k][p][i];
        out.steps[k][p][i] = {t.wall_ns.load(std::memory_order_relaxed), t.cpu_ns.load(std::memory_order_relaxed),
                              t.write_holds.load(std::memory_order_relaxed),
                              t.write_wait_ns.load(std::memory_order_relaxed)};
      }
    }
  }
  return out;
}

// `e` must be the older copy of the same totals: 12 cycles now and 10 then give 2, while the
// reverse order would wrap around.
CycleStepTotals::Snapshot CycleStepTotals::Snapshot::Since(const Snapshot& e) const {
  Snapshot out;
  for (size_t k = 0; k < kCycleKinds; ++k) {
    out.cycles[k] = cycles[k] - e.cycles[k];
    for (size_t p = 0; p < kPassKinds; ++p) {
      out.passes[k][p] = passes[k][p] - e.passes[k][p];
      for (size_t i = 0; i < kCycleSteps; ++i) {
        const auto& a = steps[k][p][i];
        const auto& b = e.steps[k][p][i];
        out.steps[k][p][i] = {a.wall_ns - b.wall_ns, a.cpu_ns - b.cpu_ns, a.write_holds - b.write_holds,
                              a.write_wait_ns - b.write_wait_ns};
      }
    }
  }
  return out;
}

}  // namespace tavrin::sensorapi::configuration
