// bench-deps: tavrin_domain
//
// One configuration-filter call on the appliance's whole 957-value default
// configuration against the release metadata: the read-back form (every key,
// passwords hidden) and a change of every key checked as a sensor change.
// Reported per call (microseconds).
#include <benchmark/benchmark.h>

#include "domain/configfilter.h"
#include "domain/defaultmeta.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"

namespace {

using namespace tavrin;

struct Inputs {
  vxjson::JSONObject config;
  metadata::ConfigMetadataPtr md;
};

const Inputs& Load() {
  static const Inputs in = [] {
    if (auto st = domain::InitDefaultMeta(); !st) std::abort();
    Inputs i;
    i.config = vxjson::JSONObject::New();
    if (!vxjson::Decode(*util::resources::Get("resources/sensorapi/defaultsensorconfig.json"), i.config)) std::abort();
    i.md = domain::CurrentReleaseMetadata();
    return i;
  }();
  return in;
}

void BM_FilterFetchConfig(benchmark::State& state) {
  const Inputs& in = Load();
  for (auto _ : state) benchmark::DoNotOptimize(domain::FilterFetchConfig(nullptr, &in.config, *in.md, nullptr));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.config.size()));
}
BENCHMARK(BM_FilterFetchConfig)->Unit(benchmark::kMicrosecond);

void BM_FilterSensorChange(benchmark::State& state) {
  const Inputs& in = Load();
  for (auto _ : state)
    benchmark::DoNotOptimize(domain::filterConfig(&in.config, &in.config, *in.md, nullptr, true, false));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.config.size()));
}
BENCHMARK(BM_FilterSensorChange)->Unit(benchmark::kMicrosecond);

}  // namespace
