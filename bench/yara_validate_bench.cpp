// bench-deps: tavrin_sensorgraph tavrin_lib_graphql tavrin_testing
// The check of a 10 MiB YARA rule file as validateYaraFile runs it: held in
// memory (copied into a temporary file first) and spooled to disk by the
// transport (checked in place). Reported: the time per check and the bytes
// checked per second.
#include <benchmark/benchmark.h>

#include <fstream>

#include "lib/graphql/scalars.h"
#include "sensorgraph/yara_sources.h"
#include "testing/testing.h"

namespace {

constexpr size_t kTenMiB = size_t{10} << 20;

// Rules of the usual shape, one after another, up to 10 MiB.
std::string TenMiBOfRules() {
  std::string out;
  out.reserve(kTenMiB + 256);
  for (int i = 0; out.size() < kTenMiB; ++i)
    out += "rule r" + std::to_string(i) + " {\n  meta:\n    author = \"bench\"\n  strings:\n    $a = \"marker-" +
           std::to_string(i) + "\" nocase\n    $b = { 4D 5A ?? 00 }\n  condition:\n    $a and ($b or filesize < 1MB)\n}\n";
  return out;
}

void Check(benchmark::State& state, const tavrin::graphql::Upload& u) {
  for (auto _ : state)
    if (auto why = tavrin::sensorgraph::ValidateYaraUpload(u)) return state.SkipWithError(why->c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(u.size));
}

void BM_ValidateYaraFile10MiBInMemory(benchmark::State& state) {
  tavrin::graphql::Upload u;
  u.filename = "big.yar";
  u.data = TenMiBOfRules();
  u.size = u.data.size();
  Check(state, u);
}
BENCHMARK(BM_ValidateYaraFile10MiBInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidateYaraFile10MiBSpooled(benchmark::State& state) {
  tavrin::testing::TempDir dir;
  tavrin::graphql::Upload u;
  u.filename = "big.yar";
  u.path = dir.path() / "spooled";
  const std::string rules = TenMiBOfRules();
  std::ofstream(u.path, std::ios::binary) << rules;
  u.size = rules.size();
  Check(state, u);
}
BENCHMARK(BM_ValidateYaraFile10MiBSpooled)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
