// bench-deps: tavrin_sensorapi_app
// A burst of collection changes through the collection-sync debouncer: every
// one of 10,000 collections scheduled once, as a storm of file-source
// fetches finishing together would. Reported: the schedule call's p99 (it
// must never wait for more than the debouncer's lock), that each collection
// is synced exactly once, and that the process's thread count does not grow
// with the number of pending collections.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "memory_probe.h"
#include "sensorapi/app/processors.h"

namespace {

using namespace std::chrono_literals;
using tavrin::sensorapi::app::CollectionSyncDebouncer;

constexpr int kCollections = 10000;

void BM_CollectionSyncBurst(benchmark::State& state) {
  std::vector<std::atomic<int>> syncs(kCollections);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> done{0};
  double p99_us = 0, threads_before = 0, threads_pending = 0, once = 1;
  for (auto _ : state) {
    for (auto& s : syncs) s = 0;
    done = 0;
    CollectionSyncDebouncer d(500ms, [&](int64_t id) {
      syncs[static_cast<size_t>(id)].fetch_add(1);
      if (done.fetch_add(1) + 1 == kCollections) {
        std::lock_guard g(mu);
        cv.notify_all();
      }
    });
    threads_before = tavrin::bench::StatusValue("Threads");
    std::vector<double> calls;
    calls.reserve(kCollections);
    for (int64_t id = 0; id < kCollections; ++id) {
      const auto t = std::chrono::steady_clock::now();
      d.ScheduleCollectionSync({id});
      calls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
    threads_pending = tavrin::bench::StatusValue("Threads");
    {
      std::unique_lock l(mu);
      cv.wait_for(l, 60s, [&] { return done.load() >= kCollections; });
    }
    std::sort(calls.begin(), calls.end());
    p99_us = calls[calls.size() * 99 / 100];
    for (auto& s : syncs)
      if (s.load() != 1) once = 0;
  }
  state.counters["schedule_p99_us"] = p99_us;
  state.counters["each_synced_once"] = once;
  state.counters["threads_before"] = threads_before;
  state.counters["threads_with_10000_pending"] = threads_pending;
}
BENCHMARK(BM_CollectionSyncBurst)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
