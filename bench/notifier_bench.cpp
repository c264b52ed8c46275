// bench-deps: tavrin_sensordb tavrin_notifier tavrin_testing
// The latency of storing a notification (CreateNotification: insert, commit,
// then Notify under the store's write lock) with no notifier, and with the
// notifier delivering to a webhook that never answers: its worker is stuck in
// a send, its queue and then the incoming queue fill, and every later Notify
// is refused at once. Reports the p50 and p99 of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/updates.h"
#include "lib/logctl/logger.h"
#include "notifier/manager.h"
#include "sensordb/sensordb.h"
#include "testing/httpserver.h"

namespace {

using namespace tavrin;

struct Store {
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    domain::LocalFileStoreConfig c;
    c.DataPath = dir.string();
    c.DatabasePath = (dir / "sensor.db").string();
    c.SecretsPath = (dir / "secrets.json").string();
    sensordb::OpenOptions o;
    o.init_default_meta = false;
    o.builtin_log_names = std::vector<std::string>{};
    o.deprecated_log_names = std::vector<std::string>{};
    auto opened = sensordb::OpenDatabase(c, o);
    if (!opened) std::abort();
    db = std::move(*opened);
  }
  ~Store() {
    db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<sensordb::SensorDB> db;
};

// The warnings of refused notifications are formatted but not written.
void DropLine(std::string_view, void*) {}

void BM_CreateNotification(benchmark::State& state) {
  const bool with_notifier = state.range(0) != 0;
  Store store;
  logctl::SetSink(&DropLine, nullptr);
  // Holds every request until the server stops: a webhook that never answers.
  testing::HttpServer hook([](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.status = 204;
    r.delay = std::chrono::hours(1);
    return r;
  });
  std::unique_ptr<notifier::Manager> manager;
  if (with_notifier) {
    notifier::WebhookConfig cfg;
    cfg.Enabled = true;
    cfg.Name = "stuck";
    cfg.URL = hook.url() + "/hook";
    cfg.MaxPerMinute = 1000000;
    cfg.MaxPerHour = 1000000;
    if (!cfg.Validate()) std::abort();
    notifier::ManagerOptions o;
    o.webhookConfigsLoader = [cfg] { return std::vector<notifier::WebhookConfig>{cfg}; };
    manager = std::make_unique<notifier::Manager>(std::move(o));
    manager->Start();
    store.db->SetNotifier(std::shared_ptr<notifier::Manager>(manager.get(), [](notifier::Manager*) {}));
  }
  std::vector<double> micros;
  int64_t i = 0;
  for (auto _ : state) {
    domain::Notification n;
    n.UUID = "bench-" + std::to_string(i++);
    n.Type = "disk_space";
    n.Severity = "warning";
    n.Message = "Data partition disk usage high (90.0%, threshold: 85%) on /data";
    n.TimeStamp = util::Clock::now();
    n.Properties = vxjson::JSONObject::New();
    auto t0 = std::chrono::steady_clock::now();
    auto st = store.db->CreateNotification(n);
    auto t1 = std::chrono::steady_clock::now();
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  store.db->SetNotifier(nullptr);
  hook.Stop();  // ends the stuck send, so the worker stops at once
  manager.reset();
  logctl::ResetSink();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}
// 0: no notifier; 1: the notifier with a webhook that never answers.
BENCHMARK(BM_CreateNotification)->Arg(0)->Arg(1)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
