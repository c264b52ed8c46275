// bench-deps: tavrin_sensorapi_configuration tavrin_sensorapi_brobundle tavrin_sensordb tavrin_lib_libc tavrin_testing
//
// The configuration manager's per-poll work: the delta of the appliance's
// 957-key default configuration against the same desired state, with 0, 3
// and 20 of its values passwords reported as the software driver reports
// them ("$6$" hashes against desired clear texts), per poll in microseconds
// with the hash runs per poll (0 once the first poll has been compared);
// the health evaluation over one poll's 1,605 metrics (microseconds); and a
// 100 MiB bundle upload until the bundle is available (seconds) with the
// 99th percentile of the store's reads made meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "domain/defaultmeta.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/libc/crypt.h"
#include "lib/libc/crypthook.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/delta.h"
#include "sensorapi/configuration/health.h"
#include "sensordb_support.h"
#include "testing/archives.h"

namespace {

using namespace tavrin;
using namespace tavrin::sensorapi;

vxjson::JSONObject DefaultConfig() {
  static const vxjson::JSONObject config = [] {
    if (auto st = domain::InitDefaultMeta(); !st) std::abort();
    vxjson::JSONObject c = vxjson::JSONObject::New();
    if (!vxjson::Decode(*util::resources::Get("resources/sensorapi/defaultsensorconfig.json"), c)) std::abort();
    return c;
  }();
  return config;
}

struct DeltaSetUp {
  bench::EmptySensorStore store{"tavrin-cfgdelta"};
  std::unique_ptr<brobundle::Manager> bundles;
  configuration::ConnectionPropertiesPtr conn;

  explicit DeltaSetUp(int passwords) {
    libc::InstallCryptComparison();
    store.db->Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 'bench-1')");
    store.db->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', '')");
    // The sensor's published metadata: the desired state is read through it.
    fileapi::StringReader meta(R"({"type":"object","properties":{}})");
    auto blob = filemgr::SaveFileIfNotExist(store.db->Config().FileContentPath, meta);
    if (!blob || !store.db->UpdateSensorMetadata("bench-1", blob->content)) std::abort();
    auto b = brobundle::Manager::New(store.db.get(), (store.dir / "bundles").string());
    if (!b) std::abort();
    bundles = std::move(*b);
    vxjson::JSONObject desired = DefaultConfig().Copy();
    vxjson::JSONObject live = DefaultConfig().Copy();
    for (int i = 0; i < passwords; ++i) {
      const std::string key = "bench.password." + std::to_string(i);
      const std::string clear = "clear-" + std::to_string(i);
      desired.Set(key, clear);
      // As the software driver reports it: hashed once, then the same
      // hash while the clear text stays.
      live.Set(key, *libc::Sha512Crypt(clear));
    }
    if (!store.db->SyncSensorDesiredState(1, "SYSTEM", desired, {})) std::abort();
    conn = configuration::NewConnectionProps(nullptr);
    conn->RemoteIdentity = "bench-1";
    conn->SensorDatabaseID = 1;
    conn->LiveConfiguration = live;
    conn->LivePackagesQueryStatus = true;
    conn->suricataIsRunning = conn->yaraIsRunning = conn->zpcapGCSKeySupported = true;
  }
};

void BM_ConfigurationDelta(benchmark::State& state) {
  DeltaSetUp s(static_cast<int>(state.range(0)));
  const configuration::DeltaSources sources{s.store.db.get(), s.bundles.get(), {}};
  libc::ResetCryptCache();
  if (!configuration::calculateConfigurationDelta(sources, *s.conn)) std::abort();  // the first poll
  const uint64_t before = libc::CryptCalls();
  for (auto _ : state) {
    auto d = configuration::calculateConfigurationDelta(sources, *s.conn);
    if (!d || !d->configChanges.empty()) std::abort();  // the clear texts equal their hashes
    benchmark::DoNotOptimize(d);
  }
  state.counters["crypt_calls_per_poll"] =
      static_cast<double>(libc::CryptCalls() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConfigurationDelta)->Arg(0)->Arg(3)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_HealthOverOnePoll(benchmark::State& state) {
  configuration::HealthSettings limits;
  if (!configuration::validate(limits)) std::abort();
  auto conn = configuration::NewConnectionProps(nullptr);
  conn->MetricsQueryStatus = true;
  std::map<std::string, double> reading;
  for (const auto& l : limits.metricLimits)
    if (l.ID.find('*') == std::string::npos && l.ID.find('/') == std::string::npos) reading[l.ID] = 50;
  reading["iface.monitor.total.drops.kpps"] = 0.001;
  reading["iface.monitor.total.kpps"] = 10;
  for (int i = 0; reading.size() < 1605; ++i) {
    reading["bro.logs.log" + std::to_string(i) + "_export.lag"] = i % 7;
    reading["sensor.metric." + std::to_string(i)] = i;
  }
  conn->Metrics.Assign(reading);
  domain::SensorServicesHealth services;
  for (auto _ : state) {
    configuration::sensorHealth h{&services};
    configuration::checkHealth(limits, *conn, h);
    benchmark::DoNotOptimize(h);
  }
  state.counters["metrics"] = static_cast<double>(conn->Metrics.size());
}
BENCHMARK(BM_HealthOverOnePoll)->Unit(benchmark::kMicrosecond);

void BM_BundleUploadWhileReading(benchmark::State& state) {
  bench::EmptySensorStore store{"tavrin-bundleup"};
  auto made = brobundle::Manager::New(store.db.get(), (store.dir / "bundles").string());
  if (!made) std::abort();
  auto& bundles = **made;
  // A bundle of about 100 MiB: random content does not compress.
  std::string blob(99 << 20, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= blob.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(blob.data() + i, &v, 8);
  }
  const std::string bundle = testing::TarGz(
      {{"manifest.txt", "[bundle]\nalpha = 1.0\n"}, {"alpha/zkg.meta", "[package]\n"}, {"alpha/blob.bin", blob}});
  blob.clear();
  fileapi::StringReader small(testing::TarGz({{"manifest.txt", "[bundle]\nb = 1\n"}, {"b/zkg.meta", "[package]\n"}}));
  auto read_id = bundles.Save("read", "", std::string(""), "r.bundle", small, "bench");
  if (!read_id) std::abort();
  std::vector<double> read_us;
  int n = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bundles.Get(*read_id));
        read_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    fileapi::StringReader r(bundle);
    auto id = bundles.Save("big-" + std::to_string(n++), "", std::string(""), "big.bundle", r, "bench");
    done = true;
    reader.join();
    if (!id || !bundles.Get(*id)) std::abort();
    state.PauseTiming();
    if (!bundles.Delete(*id)) std::abort();
    state.ResumeTiming();
  }
  std::sort(read_us.begin(), read_us.end());
  state.counters["bundle_MiB"] = static_cast<double>(bundle.size()) / (1 << 20);
  state.counters["get_p99_us"] = read_us.empty() ? 0 : read_us[read_us.size() * 99 / 100];
  state.counters["gets"] = static_cast<double>(read_us.size());
}
BENCHMARK(BM_BundleUploadWhileReading)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
