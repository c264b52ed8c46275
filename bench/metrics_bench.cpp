// bench-deps: tavrin_metrics tavrin_lib_archive ZLIB::ZLIB
// The metrics hot paths: a sensor gauge written from 16 threads, one poll's
// 1,605 values recorded, the exposition of the metrics route at 1,000 and
// 5,000 sensors (in memory, and streamed as the route sends it, plain and
// gzip-compressed: by the route's ISA-L writer beside zlib's fastest level,
// its peer), the raw saver's conversion at 5,000 sensors, the memory a
// thousand sensors' gauges take, and raw points written into influxd.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "domain/config.h"
#include "lib/archive/gzipstream.h"
#include "lib/metadata/apirecords.h"
#include "lib/util/resources.h"
#include "memory_probe.h"
#include "metrics/gatherer.h"
#include "metrics/store.h"

namespace {

using namespace tavrin;
using namespace tavrin::metrics;

std::unique_ptr<Gatherer> NewBenchGatherer() {
  auto g = NewGatherer(nullptr, domain::MetricsConfig{});
  if (!g) std::abort();
  return std::move(*g);
}

std::vector<std::string> MetricNames() {
  auto text = util::resources::Get(kEndpointCatalogue);
  auto list = metadata::DecodeEndpointList(*text);
  std::vector<std::string> names;
  for (const auto& f : list->at(std::string(kCurrentMetricsKey))[0].ResponseFields) names.push_back(f.Name);
  return names;
}

vxjson::JSONObject PollReply(const std::vector<std::string>& names, double base) {
  vxjson::JSONObject::Rep entries;
  for (size_t i = 0; i < names.size(); ++i)
    entries.emplace_back(names[i], vxjson::JSONValue(base + static_cast<double>(i)));
  return vxjson::JSONObject::FromEntries(std::move(entries));
}

void Fill(Gatherer& g, int sensors) {
  auto reply = PollReply(MetricNames(), 1.25);
  for (int i = 0; i < sensors; ++i) g.RecordValues("sensor-" + std::to_string(i), reply);
}

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

void BM_ResidentPerThousandSensors(benchmark::State& state) {
  for (auto _ : state) {
    auto g = NewBenchGatherer();
    int64_t before = ResidentKiB();
    Fill(*g, 5000);
    int64_t after = ResidentKiB();
    state.counters["rss_MiB_per_1000"] = static_cast<double>(after - before) / 1024.0 / 5;
  }
}
// First, before other cases leave freed memory for the rows to reuse.
BENCHMARK(BM_ResidentPerThousandSensors)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GaugeSet(benchmark::State& state) {
  static std::unique_ptr<Gatherer> g = NewBenchGatherer();
  auto& gauges = g->Gauges();
  auto& row = gauges.RowFor("sensor-" + std::to_string(state.thread_index()), "1");
  size_t i = 0;
  for (auto _ : state) {
    SensorGauges::Set(row, i, static_cast<double>(i));
    if (++i == gauges.Size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GaugeSet)->Threads(16)->Unit(benchmark::kNanosecond);

void BM_RecordPoll(benchmark::State& state) {
  auto g = NewBenchGatherer();
  auto reply = PollReply(MetricNames(), 2.5);
  for (auto _ : state) g->RecordValues("sensor-1", reply);
  state.counters["values"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_RecordPoll)->Unit(benchmark::kMicrosecond);

void BM_Exposition(benchmark::State& state) {
  auto g = NewBenchGatherer();
  Fill(*g, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = g->Registry()->WriteText();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Exposition)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The metrics route's way: the exposition streamed piece by piece, passed
// on as it is (gzip 0), compressed by zlib at its fastest level (gzip 1, the
// peer) or by the route's ISA-L gzip writer (gzip 2), and dropped, as a
// socket would take it. held_MiB is how far the resident size rose while
// writing.
void BM_ExpositionStreamed(benchmark::State& state) {
  auto g = NewBenchGatherer();
  Fill(*g, static_cast<int>(state.range(0)));
  const int64_t gzip = state.range(1);
  size_t in = 0, out = 0;
  double held = 0;
  struct Counted final : fileapi::Writer {
    size_t* out;
    explicit Counted(size_t* o) : out(o) {}
    util::Result<size_t> Write(std::string_view data) override {
      *out += data.size();
      return data.size();
    }
  };
  for (auto _ : state) {
    z_stream z{};
    if (gzip == 1) deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    Counted counted(&out);
    std::optional<archive::GzipWriter> fast;
    if (gzip == 2) fast.emplace(counted);
    std::vector<char> buf(64 * 1024);
    in = out = 0;
    bench::MemoryProbe probe;
    auto st = g->Registry()->StreamText([&](std::string_view piece) -> util::Status {
      in += piece.size();
      if (gzip == 0) {
        out += piece.size();
        return util::Ok();
      }
      if (fast) {
        if (auto n = fast->Write(piece); !n) return util::Fail(n.error());
        return util::Ok();
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(piece.size());
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, Z_NO_FLUSH);
        out += buf.size() - z.avail_out;
      } while (z.avail_out == 0);
      return util::Ok();
    });
    if (fast && st) st = fast->Close();
    if (gzip == 1) {
      int rc = Z_OK;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        rc = deflate(&z, Z_FINISH);
        out += buf.size() - z.avail_out;
      } while (rc == Z_OK);
      deflateEnd(&z);
    }
    held = std::max(held, probe.GrowthMB());
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.counters["MB"] = static_cast<double>(in) / 1e6;
  state.counters["sent_MB"] = static_cast<double>(out) / 1e6;
  state.counters["held_MiB"] = held;
}
BENCHMARK(BM_ExpositionStreamed)
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Args({5000, 2})
    ->ArgNames({"sensors", "gzip"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The raw saver's work per tick with the default queries: gather the
// families they read, make the points, write them as line protocol.
void BM_RawConversion(benchmark::State& state) {
  auto g = NewBenchGatherer();
  Fill(*g, static_cast<int>(state.range(0)));
  std::set<std::string, std::less<>> read;
  for (const auto& q : domain::DefaultAggregateQueries()) read.insert(q.Measurement);
  FamilyFilter keep = [&](std::string_view f) { return read.contains(f); };
  size_t points = 0;
  for (auto _ : state) {
    auto fams = g->Registry()->Gather(keep);
    auto enc = EncodeLineProtocol(FamiliesToPoints(*fams, std::chrono::system_clock::now()));
    points = enc.points;
    benchmark::DoNotOptimize(enc.body);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_RawConversion)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_RawPointsIntoInfluxd(benchmark::State& state) {
  char tmpl[] = "/tmp/tavrin-metrics-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::filesystem::path dir = tmpl;
  domain::MetricsConfig cfg;
  if (!cfg.Validate(dir.string())) {
    state.SkipWithError("metrics configuration");
    return;
  }
  auto registry = std::make_shared<Registry>();
  auto gauge = NewGaugeVec({"sensor", "", "utilization_sensor", "u"}, {"uid", "gid"});
  (void)registry->Register(gauge);
  for (int i = 0; i < 5000; ++i) gauge->WithLabelValues({"sensor-" + std::to_string(i), "1"}).Set(i);
  auto store = NewStore(registry, cfg);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  util::TimePoint tick =
      std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) - std::chrono::hours(1);
  size_t points = 0;
  for (auto _ : state) {
    tick += std::chrono::seconds(1);
    auto n = (*store)->SaveRaw(tick);
    if (!n) {
      state.SkipWithError(n.error().Message().c_str());
      break;
    }
    points += *n;
  }
  state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawPointsIntoInfluxd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
