// bench-deps: tavrin_lib_vxsync
#include <benchmark/benchmark.h>

#include <shared_mutex>
#include <string>

#include "lib/vxsync/reentrant.h"
#include "lib/vxsync/timedmap.h"

namespace {

using namespace std::chrono_literals;
using tavrin::vxsync::NewLocker;

// The baseline for the benchmark below: one uncontended shared lock and unlock of the bare mutex
// per iteration.
void BM_PlainSharedLock(benchmark::State& state) {
  std::shared_mutex mu;
  for (auto _ : state) {
    mu.lock_shared();
    mu.unlock_shared();
  }
}
BENCHMARK(BM_PlainSharedLock);

void BM_ReentrantLockShared(benchmark::State& state) {
  std::shared_mutex mu;
  for (auto _ : state) {
    // Made anew in each iteration, so the time covers creating and destroying the locker as well
    // as the lock and unlock.
    auto h = NewLocker(mu, "settingsByTypeMetadata");
    h.LockShared();
    h.Unlock();
  }
}
BENCHMARK(BM_ReentrantLockShared);

void BM_TimedMapLoad(benchmark::State& state) {
  auto m = *tavrin::vxsync::NewTimedMapWithUnlimitedLifetime<int, std::string>(1h, true, "bench");
  for (int i = 0; i < state.range(0); ++i) m->Store(i, "session");
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->Load(k));
    // Wraps within the stored keys, so each load asks for a key stored above: with 10 entries k
    // runs 0 to 9, then 0 again. The argument must not be 0, which would divide by zero here.
    k = (k + 1) % static_cast<int>(state.range(0));
  }
}
BENCHMARK(BM_TimedMapLoad)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
