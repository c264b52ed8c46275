// bench-deps: tavrin_sensorgraph tavrin_lib_graphql tavrin_testing
// The check of a YARA rule file as validateYaraFile runs it, 10 MiB (and
// 1 MiB, to show the time grows with the size alone): held in memory
// (copied into a temporary file first) and spooled to disk by the transport
// (checked in place). Reported: the time per check and the bytes checked per
// second.
#include <benchmark/benchmark.h>

#include <fstream>

#include "lib/graphql/scalars.h"
#include "sensorgraph/yara_sources.h"
#include "testing/testing.h"

namespace {

// Rules of the usual shape, one after another, up to `mib` MiB.
std::string RulesOf(int64_t mib) {
  const size_t size = static_cast<size_t>(mib) << 20;
  std::string out;
  out.reserve(size + 256);
  for (int i = 0; out.size() < size; ++i)
    out += "rule r" + std::to_string(i) + " {\n  meta:\n    author = \"bench\"\n  strings:\n    $a = \"marker-" +
           std::to_string(i) + "\" nocase\n    $b = { 4D 5A ?? 00 }\n  condition:\n    $a and ($b or filesize < 1MB)\n}\n";
  return out;
}

void Check(benchmark::State& state, const tavrin::graphql::Upload& u) {
  for (auto _ : state)
    if (auto why = tavrin::sensorgraph::ValidateYaraUpload(u)) return state.SkipWithError(why->c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(u.size));
}

void BM_ValidateYaraFileInMemory(benchmark::State& state) {
  tavrin::graphql::Upload u;
  u.filename = "big.yar";
  u.data = RulesOf(state.range(0));
  u.size = u.data.size();
  Check(state, u);
}
BENCHMARK(BM_ValidateYaraFileInMemory)->ArgName("MiB")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidateYaraFileSpooled(benchmark::State& state) {
  tavrin::testing::TempDir dir;
  tavrin::graphql::Upload u;
  u.filename = "big.yar";
  u.path = dir.path() / "spooled";
  const std::string rules = RulesOf(state.range(0));
  std::ofstream(u.path, std::ios::binary) << rules;
  u.size = rules.size();
  Check(state, u);
}
BENCHMARK(BM_ValidateYaraFileSpooled)->ArgName("MiB")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
