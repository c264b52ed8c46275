// bench-deps: tavrin_pkg_queue tavrin_pkg_queue_testsupport
// Events through the job queue end to end: published asynchronously,
// stored by the real broker, fetched by the sensor stream's consumer with 4
// workers, applied (by a stand-in) and acknowledged.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/queue/events.h"
#include "pkg/queue/nats.h"
#include "pkg/queue/testsupport/fakes.h"

namespace {

using namespace tavrin;
using namespace tavrin::pkg::queue;

void BM_QueueEndToEnd(benchmark::State& state) {
  if (FindBrokerProgram().empty()) {
    state.SkipWithError("nats-server not installed");
    return;
  }
  char tmpl[] = "/tmp/tavrin-queue-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  NatsServiceConfig cfg;
  cfg.SensorStreamConfig = StreamConfig{10, 4};
  cfg.Logging = false;
  if (!cfg.Validate(tmpl)) return state.SkipWithError("bad configuration");
  cfg.Logging = false;
  auto db = std::make_shared<testsupport::FakeSensors>();
  auto applier = std::make_shared<testsupport::FakeApplier>();
  auto client = NatsClient::NewNatsClientWithEmbededServer(cfg, nullptr, db, applier, nullptr);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  auto& q = **client;
  if (!q.Subscribe()) return state.SkipWithError("subscribe failed");
  apidclient::SimpleRemoteUserContext user("", "local", "127.0.0.1:1", "bench", "bench");
  const int batch = static_cast<int>(state.range(0));
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)q.Publish(*NewSensorApplyEvent("sensor-" + std::to_string(i), user), true);
    sent += batch;
    while (q.MessageCounter()->Value({"SENSOR_EVENTS", "sensor_apply", "ack"}) < sent)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  q.Close();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_QueueEndToEnd)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
