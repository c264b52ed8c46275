// bench-deps: tavrin_security_session tavrin_lib_webctx_testsupport
// The session cache's hot path: resolving a request's token (signature check
// and map look-up) with 1k, 10k and 100k live sessions on 1 and 16 threads
// (ns per look-up, p99 of sampled look-ups), and making and verifying one
// token.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/webctx/testsupport/memorycontext.h"
#include "security/session/session.h"
#include "security/session/token.h"

namespace {

using namespace std::chrono_literals;
using tavrin::security::session::Cache;
using tavrin::security::session::Session;

// Looks up session tokens against caches of different sizes. CacheOf registers n sessions through
// the cache's own RegisterSession and keeps the returned tokens, so the look-ups present tokens
// that this same cache issued. The benchmark threads then share one Filled and read its token list
// without a lock, which holds because the list does not change after the fill. BM_TokenMake
// borrows the 1,000-session cache, while BM_TokenVerify needs no cache at all.
struct Filled {
  std::shared_ptr<Cache> cache;
  std::vector<std::string> tokens;
};

// One cache per size, filled once and shared by the threads.
Filled& CacheOf(int64_t n) {
  static std::mutex mu;
  static std::map<int64_t, Filled> caches;
  // Held through the whole fill, so threads asking for the same size wait until the cache is
  // complete.
  std::lock_guard g(mu);
  // A null cache marks an entry just made by operator[]. References into a std::map survive later
  // inserts, so the one returned stays valid when other sizes are added.
  auto& f = caches[n];
  if (!f.cache) {
    f.cache = Cache::newCache(12h, 1h, nullptr, {.trim_task = false}).value();
    for (int64_t i = 0; i < n; ++i) {
      auto s = std::make_shared<Session>();
      s->ID = "user-" + std::to_string(i);
      s->Username = s->ID;
      s->HasPassed2FA = true;
      tavrin::webctx::testsupport::MemoryContext c("POST", "/tavrin/v1/login");
      f.tokens.push_back(f.cache->RegisterSession(c, s, -1ns).value());
    }
  }
  return f;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The rank is truncated, then capped at the last element: 150 samples at 0.99 give index 148,
  // and p = 1.0 gives the longest.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_TokenLookup(benchmark::State& state) {
  Filled& f = CacheOf(state.range(0));
  std::vector<double> sampled_ns;
  // Threads start at different tokens: with 1,000 tokens, thread 1 begins at index 919 and thread
  // 2 at 838.
  size_t k = static_cast<size_t>(state.thread_index()) * 7919;
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string& t = f.tokens[k++ % f.tokens.size()];
    // Only one look-up in 64 is timed by itself, which keeps the clock reads from weighing on the
    // mean.
    if (++n % 64 == 0) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(f.cache->Lookup(t));
      sampled_ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    } else {
      benchmark::DoNotOptimize(f.cache->Lookup(t));
    }
  }
  // Averages the threads' own p99 values; it is not the p99 of all samples pooled.
  state.counters["p99_ns"] = benchmark::Counter(Percentile(sampled_ns, 0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_TokenLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Threads(1)->Threads(16)->UseRealTime();

void BM_TokenMake(benchmark::State& state) {
  Filled& f = CacheOf(1000);
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->generateNewSessionID(-1ns));
}
BENCHMARK(BM_TokenMake);

void BM_TokenVerify(benchmark::State& state) {
  const std::string t =
      tavrin::security::session::GenJWTToken(std::string(88, 'A'), tavrin::security::session::kWebSessionKind, 1h)
          .value();
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::security::session::ParseToken(t));
}
BENCHMARK(BM_TokenVerify);

}  // namespace
