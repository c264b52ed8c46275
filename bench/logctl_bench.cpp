// bench-deps: tavrin_lib_logctl
// The cost of a subsystem log call when it writes nothing (subsystem off, or
// the logger above DEBUG) against a call that formats and writes a line to a
// sink that drops it.
#include <benchmark/benchmark.h>

#include "lib/logctl/logctl.h"

namespace {

using namespace tavrin;

void NullSink(std::string_view line, void*) { benchmark::DoNotOptimize(line.data()); }

void SetUpLogging(bool subsystem_on, logctl::Level level) {
  logctl::SetSink(NullSink, nullptr);
  logctl::SetLevel(level);
  logctl::SensorDB.SetDebugOn(subsystem_on);
}

void BM_SubsystemOff(benchmark::State& state) {
  SetUpLogging(false, logctl::Level::DEBUG);
  int n = 0;
  for (auto _ : state) {
    logctl::SensorDB.Debugf("sensor %v state %v", ++n, "connected");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SubsystemOff);

void BM_LoggerAboveDebug(benchmark::State& state) {
  SetUpLogging(true, logctl::Level::INFO);
  int n = 0;
  for (auto _ : state) {
    logctl::SensorDB.Debugf("sensor %v state %v", ++n, "connected");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LoggerAboveDebug);

void BM_GuardedByDebugOn(benchmark::State& state) {
  SetUpLogging(false, logctl::Level::DEBUG);
  int n = 0;
  for (auto _ : state) {
    if (logctl::SensorDB.DebugOn()) logctl::SensorDB.Debugf("sensor %v", ++n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GuardedByDebugOn);

void BM_EnabledToNullSink(benchmark::State& state) {
  SetUpLogging(true, logctl::Level::DEBUG);
  logctl::SetHeader("${level} ${short_file}:${line}");
  int n = 0;
  for (auto _ : state) {
    logctl::SensorDB.Debugf("sensor %v state %v", ++n, "connected");
  }
}
BENCHMARK(BM_EnabledToNullSink);

}  // namespace
