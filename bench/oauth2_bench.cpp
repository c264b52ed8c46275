// bench-deps: tavrin_security_datastore_oauth2 tavrin_security_session
// The OAuth2 token store with 100,000 live grants (access and refresh
// tokens as the server makes them, the five extension values of a typical
// session): the memory they hold (goal <= 150 MB), one trim pass over them
// (nothing expired, and everything expired), and the bearer look-up the
// session cache makes per request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "memory_probe.h"
#include "security/datastore/oauth2/tokenstore.h"
#include "security/session/token.h"

namespace {

using namespace std::chrono_literals;
using tavrin::security::datastore::oauth2::Clock;
using tavrin::security::datastore::oauth2::TokenInfo;
using tavrin::security::datastore::oauth2::TokenStore;

constexpr int kGrants = 100'000;

struct Filled {
  Clock::time_point now = Clock::now();
  std::unique_ptr<TokenStore> store;
  std::vector<std::string> access;
};

// A store of `n` grants on a clock the caller moves.
void Fill(Filled& f, int n) {
  f.store = std::make_unique<TokenStore>(
      tavrin::security::datastore::oauth2::TokenStoreOptions{.now = [&f] { return f.now; }, .trim_task = false});
  tavrin::security::session::JWTAccessGenerate gen{2h, 336h};
  f.access.clear();
  for (int i = 0; i < n; ++i) {
    auto t = gen.Token("6f1c2d4e-8a9b-4c3d-9e8f-" + std::to_string(100000000000 + i % 50), true).value();
    TokenInfo info;
    info.ClientID = "6f1c2d4e-8a9b-4c3d-9e8f-" + std::to_string(100000000000 + i % 50);
    info.UserID = "user-" + std::to_string(i % 1000);
    info.RedirectURI = "https://app.example.com/callback";
    info.Scope = "all";
    info.Grant = std::to_string(i);
    info.Access = t.access;
    info.AccessExpiresAt = f.now + 2h;
    info.Refresh = t.refresh;
    info.RefreshExpiresAt = f.now + 336h;
    info.Extension = {.set = true,
                      .username = "user" + std::to_string(i % 1000),
                      .tenant_id = "acme",
                      .available_tenants = "acme,shared",
                      .permission_actions = "get_user_myself,list_user_roles,list_all_users,list_tags,get_audit_log",
                      .global_permission_level = "custom"};
    if (!f.store->Create(info)) std::abort();
    f.access.push_back(std::move(t.access));
  }
}

void BM_Memory100kGrants(benchmark::State& state) {
  for (auto _ : state) {
    Filled f;
    f.access.reserve(kGrants);
    tavrin::bench::MemoryProbe probe;
    Fill(f, kGrants);
    // The access tokens the benchmark keeps to look up are the clients' to
    // hold, not the store's: their bytes are left out of the store's share.
    double kept = 0;
    for (const auto& a : f.access) kept += static_cast<double>(a.capacity() + 1);
    state.counters["store_heap_MB"] = probe.HeapMB() - kept / 1048576.0;
    state.counters["rss_growth_MB"] = probe.GrowthMB();
    state.counters["live"] = static_cast<double>(f.store->Size());
  }
}
BENCHMARK(BM_Memory100kGrants)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TrimPass(benchmark::State& state) {
  const bool expired = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    Filled f;
    Fill(f, kGrants);
    if (expired) f.now += 337h;
    state.ResumeTiming();
    const size_t removed = f.store->Trim();
    benchmark::DoNotOptimize(removed);
    state.PauseTiming();
    if (expired != (removed == static_cast<size_t>(kGrants))) std::abort();
    f.store.reset();
    state.ResumeTiming();
  }
  state.SetLabel(expired ? "all 100k expired" : "100k live");
}
BENCHMARK(BM_TrimPass)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BearerLookup(benchmark::State& state) {
  static Filled f;
  if (!f.store) Fill(f, kGrants);
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.store->GetByAccess(f.access[i++ % f.access.size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BearerLookup)->Threads(1)->Threads(2);

}  // namespace
