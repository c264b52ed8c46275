// bench-deps: tavrin_serversettings
// Reading the current server settings (one shared-lock read of a reference,
// then plain field reads) against publishing a change (one record copy plus
// the framework's conversions), and the admin listing.
#include <benchmark/benchmark.h>

#include "serversettings/serversettings.h"

namespace {

using namespace tavrin::serversettings;

void BM_GetAndRead(benchmark::State& state) {
  ServerSettings s;
  for (auto _ : state) {
    auto rec = s.Get();
    benchmark::DoNotOptimize(rec->LoginAutoLogoutTimeout.Value());
  }
}
BENCHMARK(BM_GetAndRead)->ThreadRange(1, 4);

void BM_Merge(benchmark::State& state) {
  ServerSettings s;
  PropertySet p = NewPropertySet();
  int64_t i = 0;
  for (auto _ : state) {
    p.StrictPwMinLength.SetValue(6 + (i++ % 50));
    s.Merge(nullptr, p, false);
  }
}
BENCHMARK(BM_Merge);

void BM_GetPropertiesAdmin(benchmark::State& state) {
  ServerSettings s;
  for (auto _ : state) benchmark::DoNotOptimize(s.GetProperties("admin"));
}
BENCHMARK(BM_GetPropertiesAdmin);

}  // namespace
