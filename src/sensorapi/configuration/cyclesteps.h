// Where the manager's cycles spend their time: totals, since the manager
// started, of the wall time, the cycle thread's CPU time, the store's write
// holds and the waits for them of each step of a cycle, kept apart for the
// cycles that pushed something to their sensor (applies) and those that did
// not (polls), and within them for the first pass and for the passes that
// follow an apply. Wall time minus CPU time of the fetch and the apply is
// mostly the wait for the sensor's replies.
//
// A cycle keeps its own sample (one thread at a time touches it) and adds
// it to the totals once, at its end; the totals are atomics, so reading
// them never stops a cycle.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::sensorapi::configuration {

enum class CycleStep : uint8_t {
  lockWait,     // waiting for the connection's lock
  dbRead,       // the sensor record read before the fetch
  fetch,        // every GET of the fetch and their decoding
  record,       // the digest and the fetch record
  health,       // the health evaluation
  files,        // pending file properties, capture schema, file records, tenant bag
  sync,         // the desired-state synchronisation
  delta,        // invocation check, the delta, bundle import, pending changes
  apply,        // the pushes to the sensor
  reapplyWait,  // parked for the re-apply wait and queued again
  endWrites,    // the end of the passes: last known state, desired-state flag
  finish,       // audits, health and status of the finishing steps
};
inline constexpr size_t kCycleSteps = 12;
std::string_view CycleStepName(CycleStep s);

// The first pass of a cycle, or a pass that follows an apply.
inline constexpr size_t kPassKinds = 2;
// A poll (nothing pushed) or an apply (something pushed).
inline constexpr size_t kCycleKinds = 2;

struct StepFigures {
  uint64_t wall_ns = 0;
  uint64_t cpu_ns = 0;
  uint64_t write_holds = 0;
  uint64_t write_wait_ns = 0;
};

// One cycle's figures, step by step: the time between two Enter calls (or
// Enter and Close) goes to the step entered first.
class CycleStepSample {
 public:
  // Starts the clock with `s` as the current step.
  void Start(CycleStep s);
  // Ends the current step and makes `s` current.
  void Enter(CycleStep s);
  // The passes after this call are passes after an apply.
  void AfterApply() { pass_ = 1; }
  void CountPass() { ++passes_[pass_]; }
  // Ends the current step; the sample then stays as it is.
  void Close();
  bool Started() const { return started_; }
  const StepFigures& Of(size_t pass, CycleStep s) const { return f_[pass][static_cast<size_t>(s)]; }
  uint64_t Passes(size_t pass) const { return passes_[pass]; }

 private:
  void lap();
  std::array<std::array<StepFigures, kCycleSteps>, kPassKinds> f_{};
  std::array<uint64_t, kPassKinds> passes_{};
  size_t pass_ = 0;
  CycleStep current_ = CycleStep::lockWait;
  bool started_ = false;
  std::chrono::steady_clock::time_point wall_{};
  uint64_t cpu_ = 0, holds_ = 0, waited_ = 0;
};

class CycleStepTotals {
 public:
  static constexpr size_t kPoll = 0, kApply = 1;
  void Add(const CycleStepSample& s, size_t cycleKind);

  struct Snapshot {
    std::array<uint64_t, kCycleKinds> cycles{};
    std::array<std::array<uint64_t, kPassKinds>, kCycleKinds> passes{};
    std::array<std::array<std::array<StepFigures, kCycleSteps>, kPassKinds>, kCycleKinds> steps{};
    // What happened between `earlier` and this one.
    Snapshot Since(const Snapshot& earlier) const;
  };
  Snapshot Take() const;

 private:
  struct Figures {
    std::atomic<uint64_t> wall_ns{0}, cpu_ns{0}, write_holds{0}, write_wait_ns{0};
  };
  std::array<std::atomic<uint64_t>, kCycleKinds> cycles_{};
  std::array<std::array<std::atomic<uint64_t>, kPassKinds>, kCycleKinds> passes_{};
  std::array<std::array<std::array<Figures, kCycleSteps>, kPassKinds>, kCycleKinds> steps_{};
};

}  // namespace tavrin::sensorapi::configuration
