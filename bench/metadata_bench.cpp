// bench-deps: tavrin_lib_metadata
//
// The per-fetch metadata pipeline on the embedded 957-parameter document:
// decode, rename to the new keys, inject the virtual parameters, apply the
// built-in corrections, and filter a full default configuration by the
// enabling rules; each step on its own and the whole chain.
#include <benchmark/benchmark.h>

#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/metadata/tables.h"
#include "lib/vxjson/codec.h"

namespace {

using namespace tavrin;
using metadata::ConfigMetadata;

std::string_view Document() { return *metadata::tables::SensorAPIResource("configuration-metadata-tavrin.json"); }

metadata::ConfigMetadataPtr Decoded() { return *ConfigMetadata::Decode(Document()); }

vxjson::JSONObject DefaultConfig() {
  vxjson::JSONObject cfg;
  (void)vxjson::Decode(*metadata::tables::SensorAPIResource("defaultsensorconfig.json"), cfg);
  return cfg;
}

void BM_Decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ConfigMetadata::Decode(Document()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

void BM_Clone(benchmark::State& state) {
  auto md = Decoded();
  for (auto _ : state) benchmark::DoNotOptimize(md->Clone());
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMicrosecond);

void BM_ToNewNames(benchmark::State& state) {
  auto md = Decoded();
  for (auto _ : state) benchmark::DoNotOptimize(metadata::ToNewNames(md.get()));
}
BENCHMARK(BM_ToNewNames)->Unit(benchmark::kMicrosecond);

void BM_InjectVirtualProps(benchmark::State& state) {
  auto md = Decoded();
  for (auto _ : state) benchmark::DoNotOptimize(md->InjectVirtualProps());
}
BENCHMARK(BM_InjectVirtualProps)->Unit(benchmark::kMicrosecond);

void BM_ApplyMutations(benchmark::State& state) {
  auto md = Decoded();
  for (auto _ : state) benchmark::DoNotOptimize(md->ApplyMutations());
}
BENCHMARK(BM_ApplyMutations)->Unit(benchmark::kMicrosecond);

void BM_FilterByControllers(benchmark::State& state) {
  auto md = Decoded()->InjectVirtualProps();
  auto cfg = DefaultConfig();
  for (auto _ : state) benchmark::DoNotOptimize(metadata::FilterByControllers(*md, nullptr, cfg, {}));
}
BENCHMARK(BM_FilterByControllers)->Unit(benchmark::kMicrosecond);

// What the configuration manager does with each fetched document.
void BM_FetchPipeline(benchmark::State& state) {
  auto fetched = Decoded();
  auto cfg = DefaultConfig();
  for (auto _ : state) {
    auto md = metadata::ToNewNames(fetched.get())->InjectVirtualProps()->ApplyMutations();
    benchmark::DoNotOptimize(metadata::FilterByControllers(*md, nullptr, cfg, {}));
  }
}
BENCHMARK(BM_FetchPipeline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
