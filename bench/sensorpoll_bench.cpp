// bench-deps: tavrin_sensorapi_configuration tavrin_testing_sensorsim tavrin_testing tavrin_lib_libc
//
// One poll's reading of a sensor against the simulated sensor model (a
// 957-key configuration and schema, 1,605 current metrics) over the real
// link (loopback TLS, in this process), on a real sensor database:
// - one fetch through each driver (requests, ms, bytes the sensor sent);
// - the digest of a first contact (schema, package and exporter metadata
//   stored) and of an unchanged poll (ms);
// - syncDesiredState with nothing to adopt, the live configuration holding
//   3 password keys as hashes the way the software driver reports them
//   (µs, hash runs).
// Built only with tests on (the simulators are test support).
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "domain/defaultmeta.h"
#include "lib/libc/crypthook.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/digester.h"
#include "sensorapi/configuration/fetcher.h"
#include "sensorapi/configuration/syncstate.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

#include "sensorlink_support.h"

namespace {

using namespace tavrin;
using namespace tavrin::sensorapi::configuration;
using Clock = std::chrono::steady_clock;

// One linked model sensor of the kind, its row in organisation "t1".
struct Link : bench::LinkedSensor {
  explicit Link(bool soft)
      : LinkedSensor(soft, "tavrin-sensorpoll", 16,
                     [](auto& api) { api.UseModel(tavrin::testing::sensorsim::SensorModel::Typical()); }) {
    if (failure.empty())
      store.db->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', 't1')");
  }
  ConnectionPropertiesPtr Record() {
    auto c = LinkedSensor::Record();
    driver->SetConnProps(c);
    return c;
  }
  // The sensor's requests and reply bytes, without the software sensor's login.
  std::pair<double, double> Traffic() {
    double n = 0;
    for (const auto& r : api->Requests())
      if (!r.URL.starts_with("/api/auth/token/login")) ++n;
    return {n, static_cast<double>(api->BytesSent())};
  }
};

void BM_Fetch(benchmark::State& state) {
  Link link(state.range(0) == 1);
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  if (!domain::InitDefaultMeta()) return state.SkipWithError("no default metadata");
  auto c = link.Record();
  double ms = 0, requests = 0, bytes = 0;
  for (auto _ : state) {
    c->SetAllMetadataNeeded();
    link.api->ClearRequests();
    domain::SensorServicesHealth services;
    sensorHealth health{&services, ""};
    const auto t0 = Clock::now();
    auto fd = realFetcher().Fetch(nullptr, *link.driver, &health);
    ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!fd || fd->metaErr || fd->metData.size() != 1605) return state.SkipWithError("the fetch failed");
    auto [n, b] = link.Traffic();
    requests += n;
    bytes += b;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms"] = ms / n;
  state.counters["requests"] = requests / n;
  state.counters["bytes_received"] = bytes / n;
}

void BM_Digest(benchmark::State& state) {
  const bool unchanged = state.range(0) == 1;
  Link link(false);
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  if (!domain::InitDefaultMeta()) return state.SkipWithError("no default metadata");
  auto c = link.Record();
  domain::SensorServicesHealth services;
  sensorHealth health{&services, ""};
  auto fd = realFetcher().Fetch(nullptr, *link.driver, &health);
  if (!fd) return state.SkipWithError("the fetch failed");
  if (unchanged) realDigester(*link.store.db, nullptr).Digest(nullptr, *c, *fd);
  double ms = 0;
  for (auto _ : state) {
    // A first contact digests into a store that holds nothing of the
    // sensor yet; an unchanged poll finds everything stored.
    state.PauseTiming();
    std::unique_ptr<bench::EmptySensorStore> fresh;
    sensordb::SensorDB* db = link.store.db.get();
    if (!unchanged) {
      fresh = std::make_unique<bench::EmptySensorStore>("tavrin-sensorpoll-first");
      fresh->db->Exec("INSERT INTO Sensor (ID, UID) VALUES (1, ?)", {link.driver->RemoteIdentity()});
      db = fresh->db.get();
    }
    realDigester digest(*db, nullptr);
    c->SetAllMetadataNeeded();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    digest.Digest(nullptr, *c, *fd);
    ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (c->metadataNeeded) return state.SkipWithError("the schema was not stored");
  }
  state.counters["ms"] = ms / static_cast<double>(state.iterations());
}

void BM_SyncDesiredState(benchmark::State& state) {
  Link link(false);
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  if (!domain::InitDefaultMeta()) return state.SkipWithError("no default metadata");
  libc::InstallCryptComparison();
  auto c = link.Record();
  domain::SensorServicesHealth services;
  sensorHealth health{&services, ""};
  auto fd = realFetcher().Fetch(nullptr, *link.driver, &health);
  if (!fd) return state.SkipWithError("the fetch failed");
  realDigester(*link.store.db, nullptr).Digest(nullptr, *c, *fd);
  c->LiveConfiguration = fd->cfgData->Copy();
  for (int i = 1; i <= 3; ++i)
    c->LiveConfiguration.Set("zeek.secret_" + std::to_string(i),
                             vxjson::JSONValue("$6$benchsalt$" + std::string(86, static_cast<char>('a' + i))));
  c->LiveConfigurationQueryStatus = c->LivePackagesQueryStatus = true;
  const JSONObject settings = JSONObject::New();
  if (auto st = syncDesiredState(*c, *link.store.db, settings, nullptr); !st)  // first contact
    return state.SkipWithError(st.error().Message().c_str());
  libc::ResetCryptCache();
  const uint64_t crypts = libc::CryptCalls();
  double us = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (auto st = syncDesiredState(*c, *link.store.db, settings, nullptr); !st)
      return state.SkipWithError(st.error().Message().c_str());
    us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["us"] = us / n;
  state.counters["crypt_calls"] = static_cast<double>(libc::CryptCalls() - crypts) / n;
}

}  // namespace

BENCHMARK(BM_Fetch)->ArgName("soft")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Digest)->ArgName("unchanged")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncDesiredState)->Unit(benchmark::kMicrosecond)->UseRealTime();
