// bench-deps: tavrin_lib_vxjson
//
// Reading and writing a 1 MB configuration-like document with the JSON model,
// side by side with RapidJSON's own document parse and write of the same
// bytes (also alternating in one benchmark, with the ratio); a small record
// written as an API reply, through the value model beside the writer's value
// form; and the comparisons of two 1,000-key configurations.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "lib/vxjson/algebra.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"

namespace vx = tavrin::vxjson;

// Allocations through operator new on this thread (the model's; RapidJSON
// takes its pool's blocks from malloc), so that a reading's count is a
// figure the machine's load does not move.
namespace {
thread_local size_t allocations = 0;
}  // namespace

// Out of line, so that the compiler does not take the malloc and free inside
// them for a mismatched pair where they are used.
[[gnu::noinline]] void* operator new(size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// A sensor configuration: dotted keys with switches, texts, numbers, lists of
// networks and a few nested objects, about 1 MB of compact JSON.
vx::JSONObject MakeConfig(size_t target_bytes) {
  vx::JSONObject o;
  size_t i = 0;
  std::string text;
  while (text.size() < target_bytes) {
    std::string base = "bro.pkgs.vantrel.package" + std::to_string(i);
    o.Set(base + ".enable", i % 3 == 0);
    o.Set(base + ".description", "Detects suspicious activity in protocol " + std::to_string(i) + " <tls> & more");
    o.Set(base + ".threshold", vx::JSONValue::Number(std::to_string(i * 7 % 1000) + ".50"));
    o.Set(base + ".limit", vx::JSONValue::Number(std::to_string(1234567890123456789ULL + i)));
    vx::JSONArray nets{"10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12"};
    o.Set(base + ".networks", nets);
    o.Set(base + ".options",
          vx::JSONObject{{"mode", "alert"},
                         {"ports", vx::JSONArray{vx::JSONValue::Number("80"), vx::JSONValue::Number("443")}},
                         {"verbose", false}});
    ++i;
    if (i % 256 == 0) text = vx::MustEncode(o);
  }
  return o;
}

const std::string& Document() {
  static const std::string doc = vx::MustEncode(MakeConfig(1 << 20));
  return doc;
}

// The value is freed inside the timed loop, as RapidJSON's document is in
// the benchmarks below: both sides count reading and freeing.
void BM_DecodeModel(benchmark::State& state) {
  const std::string& doc = Document();
  const size_t before = allocations;
  for (auto _ : state) {
    auto v = vx::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["allocations"] = static_cast<double>(allocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeModel)->Unit(benchmark::kMillisecond);

void BM_DecodeRapidJSONDom(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeRapidJSONDom)->Unit(benchmark::kMillisecond);

void BM_DecodeRapidJSONDomNumbersAsText(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseNumbersAsStringsFlag>(doc.data(), doc.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeRapidJSONDomNumbersAsText)->Unit(benchmark::kMillisecond);

void BM_EncodeModel(benchmark::State& state) {
  const std::string& doc = Document();
  vx::JSONValue v = vx::Parse(doc).value();
  for (auto _ : state) {
    auto out = vx::Encode(v, false);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_EncodeModel)->Unit(benchmark::kMillisecond);

void BM_EncodeModelPretty(benchmark::State& state) {
  const std::string& doc = Document();
  vx::JSONValue v = vx::Parse(doc).value();
  for (auto _ : state) {
    auto out = vx::Encode(v, true);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_EncodeModelPretty)->Unit(benchmark::kMillisecond);

void BM_EncodeRapidJSONDom(benchmark::State& state) {
  const std::string& doc = Document();
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_EncodeRapidJSONDom)->Unit(benchmark::kMillisecond);

// The calling thread's CPU time: on a loaded machine the wall clock also
// counts the time the thread waited for a core.
struct ThreadCPUClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCPUClock>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// Both sides alternating in each iteration, so that a loaded machine slows
// them alike: "model_over_rapidjson" is RapidJSON's time over the model's
// (above 1: the model is faster), "cpu_model_over_rapidjson" the same by the
// thread's CPU time. Argument 0 reads, 1 writes. Each side's time includes
// freeing what it read. Both share one heap: small blocks the model freed are
// merged by glibc at the next large allocation, which is often RapidJSON's
// pool block, so RapidJSON's time here moves with the model's allocation
// count (it reads faster alone, in BM_DecodeRapidJSONDom).
void BM_AgainstRapidJSON(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& doc = Document();
  const bool write = state.range(0) == 1;
  vx::JSONValue v = vx::Parse(doc).value();
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  Clock::duration model{}, rapid{};
  ThreadCPUClock::duration model_cpu{}, rapid_cpu{};
  for (auto _ : state) {
    auto c0 = ThreadCPUClock::now();
    auto t0 = Clock::now();
    if (write) {
      auto out = vx::Encode(v, false);
      benchmark::DoNotOptimize(out);
    } else {
      auto parsed = vx::Parse(doc);
      benchmark::DoNotOptimize(parsed);
    }
    auto t1 = Clock::now();
    auto c1 = ThreadCPUClock::now();
    if (write) {
      rapidjson::StringBuffer buf;
      rapidjson::Writer<rapidjson::StringBuffer> w(buf);
      d.Accept(w);
      benchmark::DoNotOptimize(buf.GetString());
    } else {
      rapidjson::Document other;
      other.Parse(doc.data(), doc.size());
      benchmark::DoNotOptimize(other);
    }
    auto t2 = Clock::now();
    auto c2 = ThreadCPUClock::now();
    model += t1 - t0;
    rapid += t2 - t1;
    model_cpu += c1 - c0;
    rapid_cpu += c2 - c1;
  }
  state.counters["model_ms"] = std::chrono::duration<double, std::milli>(model).count() / state.iterations();
  state.counters["rapidjson_ms"] = std::chrono::duration<double, std::milli>(rapid).count() / state.iterations();
  state.counters["model_over_rapidjson"] =
      std::chrono::duration<double>(rapid).count() / std::chrono::duration<double>(model).count();
  state.counters["cpu_model_over_rapidjson"] =
      std::chrono::duration<double>(rapid_cpu).count() / std::chrono::duration<double>(model_cpu).count();
}
BENCHMARK(BM_AgainstRapidJSON)->ArgName("write")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A reply record of the size of the server's information route: texts,
// switches and an optional nested record, members declared out of key order.
struct ReplyCertificate {
  std::string Subject, Issuer, NotAfter;
  int64_t Bits = 0;
  static constexpr auto JSONFields() {
    return vx::Fields(vx::Field("subject", &ReplyCertificate::Subject), vx::Field("issuer", &ReplyCertificate::Issuer),
                      vx::Field("not-after", &ReplyCertificate::NotAfter), vx::Field("bits", &ReplyCertificate::Bits));
  }
};
struct ReplyInfo {
  std::string Version, UpdaterRev, CommitAPI, CommitUI, Env, TetheringURL;
  bool DevMode = false, PreviewMode = false, SingleSensorMode = false, RulesMgmt = true, VLAN = false;
  std::optional<ReplyCertificate> Certificate;
  static constexpr auto JSONFields() {
    using R = ReplyInfo;
    return vx::Fields(vx::Field("server_version", &R::Version), vx::Field("updater_version", &R::UpdaterRev),
                      vx::Field("commit-api", &R::CommitAPI), vx::Field("commit-ui", &R::CommitUI),
                      vx::Field("vantrel-cloud-env", &R::Env), vx::Field("development-mode", &R::DevMode),
                      vx::Field("preview-mode", &R::PreviewMode), vx::Field("single_sensor_mode", &R::SingleSensorMode),
                      vx::Field("certificate", &R::Certificate, vx::OmitEmpty),
                      vx::Field("tethering-url", &R::TetheringURL),
                      vx::Field("suricata-rules-mgmt-enable", &R::RulesMgmt),
                      vx::Field("suricata-vlan-enable", &R::VLAN));
  }
};

// The reply's bytes (keys sorted) both ways, alternating: through the value
// model (the record encoded, read back into a value, the value encoded) and
// by the writer's value form straight from the record. "direct_over_model"
// is the model's time over the direct one (above 1: the direct one is
// faster); the allocations are per reply.
void BM_RecordReply(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ReplyInfo info{"6.4.0-1234", "r5678", "0123456789abcdef0123456789abcdef01234567",
                 "89abcdef0123456789abcdef0123456789abcdef", "prod",
                 "https://sensors.example.com:8443/tavrin/v1/internal/softsensor/websocket"};
  info.Certificate = ReplyCertificate{"CN=tavrin.example.com,O=Example", "CN=Example CA,O=Example",
                                      "Dec 31 23:59:59 2027 GMT", 2048};
  Clock::duration model{}, direct{};
  size_t model_allocs = 0, direct_allocs = 0;
  for (auto _ : state) {
    const size_t a0 = allocations;
    auto t0 = Clock::now();
    {
      auto v = vx::ToJSON(info);
      auto out = vx::Encode(*v, false);
      benchmark::DoNotOptimize(out);
    }
    auto t1 = Clock::now();
    const size_t a1 = allocations;
    {
      vx::EncodeOptions o;
      o.value_form = true;
      auto out = vx::Encode(info, o);
      benchmark::DoNotOptimize(out);
    }
    auto t2 = Clock::now();
    model_allocs += a1 - a0;
    direct_allocs += allocations - a1;
    model += t1 - t0;
    direct += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["model_ns"] = std::chrono::duration<double, std::nano>(model).count() / n;
  state.counters["direct_ns"] = std::chrono::duration<double, std::nano>(direct).count() / n;
  state.counters["direct_over_model"] =
      std::chrono::duration<double>(model).count() / std::chrono::duration<double>(direct).count();
  state.counters["model_allocs"] = static_cast<double>(model_allocs) / n;
  state.counters["direct_allocs"] = static_cast<double>(direct_allocs) / n;
}
BENCHMARK(BM_RecordReply);

// Two 1,000-key configurations read from JSON, differing in the values of
// the last `changes` keys (so that Equals, which stops at the first
// difference, still walks nearly all of them).
std::pair<vx::JSONObject, vx::JSONObject> MakePair(int changes) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) {
    std::string value;
    switch (i % 3) {
      case 0: value = "\"value-" + std::to_string(i) + "\""; break;
      case 1: value = std::to_string(i) + ".25"; break;
      default: value = i % 2 ? "true" : "false";
    }
    text += (i ? ",\"" : "\"") + std::string("sensor.param.") + std::to_string(i) + "\":" + value;
  }
  text += "}";
  vx::JSONObject a = *vx::Parse(text).value().object_if();
  vx::JSONObject b = vx::Parse(text).value().object_if()[0];
  vx::StringList keys = b.SortedKeys();
  for (int i = 0; i < changes; ++i) b.Set(keys[keys.size() - 1 - static_cast<size_t>(i)], "changed");
  return {a, b};
}

void SetPerKey(benchmark::State& state) {
  state.counters["ns_per_key"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000 * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Delta3(benchmark::State& state) {
  auto [a, b] = MakePair(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = a.Delta3(b);
    benchmark::DoNotOptimize(r);
  }
  SetPerKey(state);
}
BENCHMARK(BM_Delta3)->Arg(0)->Arg(10)->Arg(100);

void BM_Equals(benchmark::State& state) {
  auto [a, b] = MakePair(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bool eq = a.Equals(b);
    benchmark::DoNotOptimize(eq);
  }
  SetPerKey(state);
}
BENCHMARK(BM_Equals)->Arg(0)->Arg(10)->Arg(100);

void BM_CopyConfig(benchmark::State& state) {
  auto [a, b] = MakePair(0);
  for (auto _ : state) {
    vx::JSONObject c = a;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopyConfig);

}  // namespace
