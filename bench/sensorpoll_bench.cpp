// bench-deps: tavrin_sensorapi_configuration tavrin_testing_sensorsim tavrin_lib_libc tavrin_testing
//
// One poll's reading of the simulated sensor model (957-key configuration,
// 1,605 metrics, 90 packages with metadata), over the real link of each
// kind (loopback TLS, in this process):
// - one fetch, the first of a connection (schema, exporter types and package
//   metadata asked for) and a steady one (none needed): ms per fetch,
//   requests and reply bytes per fetch;
// - the digest of a first contact (every metadata kind stored for a new
//   sensor row) and of an unchanged poll (every flag set again, the same
//   contents): ms per digest;
// - desired-state synchronisation with nothing to adopt, the configuration
//   as the driver reads it with 3 password keys set (the software sensor
//   sends them clear, the driver hashes them once): microseconds per call
//   and hash runs per call.
// The simulated sensor lives in the same process, so the fetch figures hold
// its work too. Built only with tests on (the simulators are test support).
#include <benchmark/benchmark.h>

#include "domain/defaultmeta.h"
#include "lib/libc/crypt.h"
#include "lib/libc/crypthook.h"
#include "sensorapi/configuration/digester.h"
#include "sensorapi/configuration/fetcher.h"
#include "sensorapi/configuration/syncstate.h"
#include "sensorlink_support.h"

namespace {

using namespace tavrin;
using namespace tavrin::sensorapi::configuration;

const std::vector<std::string> kPasswordKeys = {"security.user.admin.password", "security.user.monitor.password",
                                                "security.user.netconfig.password"};

// The model with three of its password keys set.
void UseModel(tavrin::testing::sensorsim::FakeSensorAPI& api, bool soft) {
  api.EnableModel(tavrin::testing::sensorsim::SimulatedSensor(soft));
  auto config = tavrin::testing::sensorsim::SimulatedConfiguration();
  for (const auto& k : kPasswordKeys) config.Set(k, soft ? "clear-" + k : *libc::Sha512Crypt("clear-" + k));
  api.SetConfiguration(std::move(config));
}

void Setup() {
  static const bool done = [] {
    if (!domain::InitDefaultMeta()) std::abort();
    libc::InstallCryptComparison();
    return true;
  }();
  (void)done;
}

void BM_Fetch(benchmark::State& state) {
  Setup();
  const bool soft = state.range(0) == 1, first = state.range(1) == 1;
  bench::LinkedSensor link(soft, "tavrin-sensorpoll");
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  UseModel(*link.api, soft);
  auto c = link.Record();
  link.driver->SetConnProps(c);
  domain::SensorServicesHealth services;
  sensorHealth health{&services};
  // A steady poll knows the schema already.
  if (!realFetcher().Fetch(nullptr, *link.driver, &health)) return state.SkipWithError("no fetch record");
  c->metadataNeeded = c->exporterMetaNeeded = c->packagesMetaNeeded = first;
  const size_t requests0 = link.api->Requests().size();
  const uint64_t bytes0 = link.api->BytesAnswered();
  for (auto _ : state) {
    auto fd = realFetcher().Fetch(nullptr, *link.driver, &health);
    if (!fd || fd->cfgErr || fd->metaErr) return state.SkipWithError("the fetch failed");
    benchmark::DoNotOptimize(fd);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(link.api->Requests().size() - requests0) / n;
  state.counters["reply_KiB"] = static_cast<double>(link.api->BytesAnswered() - bytes0) / 1024 / n;
}
BENCHMARK(BM_Fetch)
    ->ArgNames({"soft", "first"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Digest(benchmark::State& state) {
  Setup();
  const bool firstContact = state.range(0) == 1;
  bench::LinkedSensor link(false, "tavrin-sensorpoll");
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  UseModel(*link.api, false);
  auto c = link.Record();
  link.driver->SetConnProps(c);
  auto fd = realFetcher().Fetch(nullptr, *link.driver, nullptr);
  if (!fd) return state.SkipWithError("no fetch record");
  realDigester digest(*link.store.db, nullptr);
  c->SetAllMetadataNeeded();
  digest.Digest(nullptr, *c, *fd);
  if (c->metadataNeeded) return state.SkipWithError("the first digest stored nothing");
  int64_t next = 2;
  for (auto _ : state) {
    if (firstContact) {
      state.PauseTiming();
      const std::string uid = "bench-" + std::to_string(next);
      link.store.db->Exec("INSERT INTO Sensor (ID, UID) VALUES (?, ?)", {next, uid});
      c->SensorDatabaseID = next++;
      c->RemoteIdentity = uid;
      state.ResumeTiming();
    }
    c->SetAllMetadataNeeded();
    auto w = digest.Digest(nullptr, *c, *fd);
    if (c->metadataNeeded || c->packagesMetaNeeded || c->exporterMetaNeeded) std::abort();
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_Digest)->ArgName("first_contact")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncNothingToAdopt(benchmark::State& state) {
  Setup();
  const bool soft = state.range(0) == 1;
  bench::LinkedSensor link(soft, "tavrin-sensorpoll");
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  UseModel(*link.api, soft);
  auto c = link.Record();
  link.driver->SetConnProps(c);
  auto fd = realFetcher().Fetch(nullptr, *link.driver, nullptr);
  if (!fd || fd->cfgErr) return state.SkipWithError("no configuration read");
  realDigester(*link.store.db, nullptr).Digest(nullptr, *c, *fd);
  c->LiveConfiguration = *fd->cfgData;
  c->LiveConfigurationQueryStatus = c->LivePackagesQueryStatus = true;
  const vxjson::JSONObject settings = vxjson::JSONObject::New();
  auto sync = [&] { return syncDesiredState(*c, *link.store.db, settings, nullptr); };
  // The first contact makes the desired state; every later pass finds the
  // sensor where the server left it.
  if (auto st = sync(); !st) return state.SkipWithError(st.error().Message().c_str());
  libc::ResetCryptCache();
  if (!sync()) std::abort();
  const uint64_t before = libc::CryptCalls();
  for (auto _ : state) {
    if (auto st = sync(); !st) std::abort();
  }
  state.counters["crypt_calls_per_sync"] =
      static_cast<double>(libc::CryptCalls() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SyncNothingToAdopt)->ArgName("soft")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
