// bench-deps: tavrin_pkg_queue tavrin_pkg_queue_testsupport
// Events through the job queue end to end: published asynchronously,
// stored by the real broker, fetched by the sensor stream's consumer with 4
// workers, applied (by a stand-in) and acknowledged. Side by side in the same
// run, alternating batch by batch, the peer: a plain client of the C library
// on the same broker (its own work-queue stream), fetching up to a whole
// batch at a time and acknowledging without waiting, with no processing at
// all. A side's batch is done once it has acknowledged every event and the
// broker holds none of them unacknowledged any more: acknowledgements are
// sent without waiting on both sides, and the broker's work on them (the
// events leave its store) counts for the side that sent them, not for the
// side that runs next. The counters give both rates and ours / peer.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/queue/events.h"
#include "pkg/queue/nats.h"
#include "pkg/queue/testsupport/fakes.h"
#include "pkg/queue/testsupport/rawbroker.h"

namespace {

using namespace tavrin;
using namespace tavrin::pkg::queue;
using Clock = std::chrono::steady_clock;

// The peer: a pull consumer on stream PEER_EVENTS (subject "peer_apply").
class Peer {
 public:
  Peer(const std::string& data_root, int port) : raw_(data_root, port) {}
  bool Start(std::string& why) {
    if (!raw_.Error().empty()) return why = raw_.Error(), false;
    if (raw_.AddStream("PEER_EVENTS", "peer_apply", js_WorkQueuePolicy) != NATS_OK) return why = "peer stream", false;
    if (raw_.AddDurable("PEER_EVENTS", "peer", "peer_apply") != NATS_OK) return why = "peer consumer", false;
    if (raw_.PullSubscribe(&sub_, "PEER_EVENTS", "peer", "peer_apply") != NATS_OK)
      return why = "peer subscription", false;
    fetcher_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        natsMsgList list{};
        if (natsSubscription_Fetch(&list, sub_, 200, 250, nullptr) == NATS_OK) {
          for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
          acked_ += list.Count;
        }
        natsMsgList_Destroy(&list);
      }
    });
    return true;
  }
  ~Peer() {
    if (fetcher_.joinable()) {
      fetcher_.request_stop();
      fetcher_.join();
    }
    if (sub_) natsSubscription_Destroy(sub_);
  }
  void Publish(const std::string& body) {
    (void)js_PublishAsync(raw_.js(), "peer_apply", body.data(), static_cast<int>(body.size()), nullptr);
  }
  uint64_t Acked() const { return acked_.load(); }
  // The consumer's deliveries the broker still waits an acknowledgement for.
  int64_t AckPending(const char* stream, const char* durable) { return raw_.AckPending(stream, durable); }

 private:
  testsupport::RawBroker raw_;
  natsSubscription* sub_ = nullptr;
  std::atomic<uint64_t> acked_{0};
  std::jthread fetcher_;
};

// The stand-in applier: the peer processes nothing, so neither does this
// one. The tests' fake records every call under one lock and wakes its
// waiters, which made the stand-in's bookkeeping a fifth of our side's cost.
class CountingApplier final : public domain::ConfigurationManagerApplier {
 public:
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext&,
                                                                            const std::string&) override {
    applied_.fetch_add(1, std::memory_order_relaxed);
    return domain::ConfigurationApplyStatus("inprogress");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext&) override {
    return util::Fail("not used by the benchmark's events");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(
      const apidclient::RemoteUserContext&, int64_t) override {
    return util::Fail("not used by the benchmark's events");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext&,
                                                                           int64_t) override {
    return util::Fail("not used by the benchmark's events");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext&,
                                                                            int64_t) override {
    return util::Fail("not used by the benchmark's events");
  }
  uint64_t Applied() const { return applied_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> applied_{0};
};

// The queue on its embedded broker over a fresh directory, subscribed, with
// the sensor stream's 10 workers and lookahead of 4; closed and its
// directory removed at the end. `why` is set when it could not start.
struct BenchQueue {
  BenchQueue() {
    if (FindBrokerProgram().empty()) {
      why = "nats-server not installed";
      return;
    }
    if (!::mkdtemp(dir)) {
      why = "no temporary directory";
      dir[0] = '\0';
      return;
    }
    NatsServiceConfig cfg;
    cfg.SensorStreamConfig = StreamConfig{10, 4};
    cfg.Logging = false;
    if (!cfg.Validate(dir)) {
      why = "bad configuration";
      return;
    }
    cfg.Logging = false;
    auto made = NatsClient::NewNatsClientWithEmbededServer(cfg, nullptr, std::make_shared<testsupport::FakeSensors>(),
                                                           applier, nullptr);
    if (!made) {
      why = made.error().Message();
      return;
    }
    client = std::move(*made);
    if (!client->Subscribe()) why = "subscribe failed";
  }
  ~BenchQueue() {
    if (client) client->Close();
    std::error_code ec;
    if (dir[0]) std::filesystem::remove_all(dir, ec);
  }
  BenchQueue(const BenchQueue&) = delete;
  BenchQueue& operator=(const BenchQueue&) = delete;

  char dir[32] = "/tmp/tavrin-queue-bench-XXXXXX";
  std::shared_ptr<CountingApplier> applier = std::make_shared<CountingApplier>();
  std::unique_ptr<NatsClient> client;
  std::string why;
};

void BM_QueueEndToEndAgainstPeer(benchmark::State& state) {
  BenchQueue bq;
  if (!bq.why.empty()) return state.SkipWithError(bq.why.c_str());
  auto& q = *bq.client;
  {
    Peer peer(bq.dir, q.BrokerPort());
    std::string why;
    if (!peer.Start(why)) return state.SkipWithError(why.c_str());
    apidclient::SimpleRemoteUserContext user("", "local", "127.0.0.1:1", "bench", "bench");
    const int batch = static_cast<int>(state.range(0));
    uint64_t sent = 0;
    Clock::duration ours{}, theirs{}, ours_pub{}, theirs_pub{};
    // Read as the peer's atomic is: the counter and its labels taken once.
    const auto counter = q.MessageCounter();
    const std::vector<std::string> acked{"SENSOR_EVENTS", "sensor_apply", "ack"};
    for (auto _ : state) {
      auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) (void)q.Publish(*NewSensorApplyEvent("sensor-" + std::to_string(i), user), true);
      ours_pub += Clock::now() - t0;
      while (counter->Value(acked) < sent + batch)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      while (peer.AckPending("SENSOR_EVENTS", "consumer") > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      auto t1 = Clock::now();
      for (int i = 0; i < batch; ++i) peer.Publish(*NewSensorApplyEvent("sensor-" + std::to_string(i), user)->Serialize());
      theirs_pub += Clock::now() - t1;
      while (peer.Acked() < sent + batch) std::this_thread::sleep_for(std::chrono::microseconds(100));
      while (peer.AckPending("PEER_EVENTS", "peer") > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      auto t2 = Clock::now();
      sent += batch;
      ours += t1 - t0;
      theirs += t2 - t1;
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    if (bq.applier->Applied() < sent) return state.SkipWithError("events were acknowledged without being applied");
    double ours_rate = static_cast<double>(sent) / std::chrono::duration<double>(ours).count();
    double peer_rate = static_cast<double>(sent) / std::chrono::duration<double>(theirs).count();
    state.counters["ours_events_per_s"] = ours_rate;
    state.counters["peer_events_per_s"] = peer_rate;
    state.counters["ours_over_peer"] = ours_rate / peer_rate;
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_publish_us"] = std::chrono::duration<double, std::micro>(ours_pub).count() / n;
    state.counters["peer_publish_us"] = std::chrono::duration<double, std::micro>(theirs_pub).count() / n;
    state.SetItemsProcessed(static_cast<int64_t>(sent));
  }
}
BENCHMARK(BM_QueueEndToEndAgainstPeer)->Arg(200)->Unit(benchmark::kMillisecond)->UseManualTime();

// One event published to an idle queue, whose fetch loop is waiting on the
// broker, until it is handled and acknowledged: how long the start of a
// fan-out (one policy event) waits for the queue. Each iteration first
// leaves the queue idle for longer than one fetch's wait.
void BM_LoneEventOnIdleQueue(benchmark::State& state) {
  BenchQueue bq;
  if (!bq.why.empty()) return state.SkipWithError(bq.why.c_str());
  auto& q = *bq.client;
  apidclient::SimpleRemoteUserContext user("", "local", "127.0.0.1:1", "bench", "bench");
  std::vector<double> ms;
  uint64_t sent = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto t0 = Clock::now();
    (void)q.Publish(*NewSensorApplyEvent("sensor-0", user), true);
    ++sent;
    while (q.MessageCounter()->Value({"SENSOR_EVENTS", "sensor_apply", "ack"}) < sent)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto took = Clock::now() - t0;
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["handled_p50_ms"] = ms[ms.size() / 2];
    state.counters["handled_max_ms"] = ms.back();
  }
}
BENCHMARK(BM_LoneEventOnIdleQueue)->Iterations(15)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
