// The start-up preload of every linked connector: each describes itself
// once, all at once on the preload's own pool (the start waits for the
// slowest). Budget: 50 ms.
// bench-deps: tavrin_sensorgraph tavrin_connectors_registry tavrin_lib_logctl
#include <benchmark/benchmark.h>

#include "connectors/registry/registry.h"
#include "lib/logctl/logger.h"
#include "sensorgraph/registry.h"

namespace {

using namespace tavrin;

void BM_PreloadLinkedConnectors(benchmark::State& state) {
  logctl::SetLevel(logctl::Level::ERROR);  // two information lines per connector otherwise
  size_t kept = 0;
  for (auto _ : state) {
    sensorgraph::Registry r(sensorgraph::Registry::FromEntries(connectors::registry::Entries()));
    auto st = r.PreloadAllConnectors(connectors::ui::models::Context::Background());
    if (!st) state.SkipWithError(st.error().Message().c_str());
    kept = r.Preloaded().size();
  }
  state.counters["connectors"] = static_cast<double>(kept);
}
BENCHMARK(BM_PreloadLinkedConnectors)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
