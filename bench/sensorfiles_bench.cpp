// bench-deps: tavrin_sensorapi_configuration tavrin_testing_sensorsim tavrin_testing
//
// The file handlers against one simulated sensor of each kind over the real
// link (loopback TLS, in this process):
// - a 50 MB Suricata rule set pushed by 1 and by 20 tasks at once (MB/s
//   over all pushes, the peak resident memory of the stretch and its rise,
//   the most uploads the large-upload gate let through at once), and
//   fetched back with its hash checked (MB/s);
// - four Suricata configuration files of 8 MB as one "upload.tar" (MB/s);
// - one file poll of 50 input files and 10 CA bundles that must be read for
//   their hashes (ms, requests per poll).
// The simulated sensor lives in the same process, so the memory figures
// hold its copies of each request too. Built only with tests on (the
// simulators are test support).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/fileapi/hash.h"
#include "lib/filemgr/filemgr.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/filepush.h"
#include "sensorapi/configuration/uploadgate.h"
#include "sensorapi/configuration/virtualprops.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

#include "memory_probe.h"
#include "sensorlink_support.h"

namespace {

using namespace tavrin;
using namespace tavrin::sensorapi::configuration;
using tavrin::testing::sensorsim::Reply;
using Clock = std::chrono::steady_clock;

// Decimal megabyte, so 50 * kMB is 50,000,000 bytes and the MB/s counters are decimal too.
constexpr int64_t kMB = 1000 * 1000;

// Repeatable filler text: the step of 31 is 5 modulo 26, which walks through all 26 letters before
// repeating. With seed 1 the text starts at 'b' (1) and goes on to 'g' (32 % 26 = 6). Another seed
// shifts the pattern, giving content with a different hash.
std::string Bytes(int64_t n, char seed) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 31 + seed) % 26);
  // Every 80th byte becomes a newline, at indexes 79, 159 and so on, so the text has lines of 79
  // letters instead of one line of many megabytes.
  for (int64_t i = 79; i < n; i += 80) s[static_cast<size_t>(i)] = '\n';
  return s;
}

std::string Sha(const std::string& bytes) {
  fileapi::StringReader r(bytes);
  return *fileapi::HexSHA256(&r);
}

// One linked sensor of the kind, its request bodies not kept.
struct Link : bench::LinkedSensor {
  // Keeping bodies would let the simulator hold up to 20 copies of a 50 MB rule set per round,
  // which would swamp the memory counters.
  explicit Link(bool soft)
      : LinkedSensor(soft, "tavrin-sensorfiles", 32, [](auto& api) { api.KeepBodies(false); }) {}
  // Saves the bytes in the store's content directory first, because the database row made by
  // CreateFile refers to the saved content. The returned row's ID is what the pushes are given. A
  // failure in either step ends the program.
  domain::FileMgrFile Store(const std::string& kind, const std::string& name, const std::string& bytes) {
    fileapi::StringReader r(bytes);
    auto saved = filemgr::SaveFileIfNotExist(store.db->Config().FileContentPath, r);
    if (!saved) std::abort();
    auto f = store.db->CreateFile(kind, name, "", "bench", "", saved->content);
    if (!f) std::abort();
    return *f;
  }
};

// The set-up runs once, outside the measured loop: one stored file, scripted replies and one
// prepared record per task. Each iteration then pushes that same file from all tasks at once, a
// thread per task.
void BM_RuleSetPush(benchmark::State& state) {
  const bool soft = state.range(0) == 1;
  const int tasks = static_cast<int>(state.range(1));
  Link link(soft);
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  const std::string rules = Bytes(50 * kMB, 1);
  const auto file = link.Store("suricata", "suricata.rules", rules);
  auto handler = VirtualProps().Get("suricata-file-id");
  // Scripted with and without the trailing slash, so the push is answered under either spelling of
  // the path.
  link.api->Script("PUT", "/api/suricata/ruleset", {Reply::JSON(200, "{}")});
  link.api->Script("PUT", "/api/suricata/ruleset/", {Reply::JSON(200, "{}")});
  std::vector<ConnectionPropertiesPtr> records;
  // Each task has its own connection record, prepared with the file's ID before any thread starts.
  // The threads therefore share the handler but no record, and later iterations reuse the prepared
  // records.
  for (int i = 0; i < tasks; ++i) {
    records.push_back(link.Record());
    prepareToPushFile(nullptr, *records.back(), *handler, "suricata-file-id", *link.store.db, file.ID);
  }
  double peak = 0, rise = 0, seconds = 0;
  int most = 0;
  for (auto _ : state) {
    // A new probe each round; the counters keep the highest reading of all rounds, not the
    // average.
    bench::MemoryProbe memory;
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < tasks; ++i)
      ts.emplace_back([&, i] {
        if (!handler->PushFile(nullptr, *records[static_cast<size_t>(i)], "suricata-file-id").ok()) ++failed;
      });
    for (auto& t : ts) t.join();
    // Wall time from the first thread's start to the last join, not the sum of the tasks' times,
    // so pushes that overlap raise the rate.
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    peak = std::max(peak, memory.PeakMB());
    rise = std::max(rise, memory.GrowthMB());
    most = std::max(most, LargeUploads().Peak());
    // Drops the recorded requests so they don't pile up over the iterations; done after the clock
    // and the memory readings.
    link.api->ClearRequests();
    // Checked only after the joins: returning earlier would destroy threads still running and
    // locals they refer to.
    if (failed > 0) return state.SkipWithError("a push failed");
  }
  // 50 MB times 20 tasks times 2 iterations is 2,000 MB; over 4 seconds that gives 500 MB/s.
  state.counters["MB/s"] = static_cast<double>(rules.size()) * tasks * static_cast<double>(state.iterations()) /
                           static_cast<double>(kMB) / seconds;
  state.counters["peak_rss_MB"] = peak;
  state.counters["rss_rise_MB"] = rise;
  state.counters["gate_peak"] = most;
}

// The simulator answers with the whole rule set as base64 inside JSON, so 50,000,000 bytes travel
// as 66,666,668 characters. The rate counts the decoded bytes.
void BM_RuleSetFetch(benchmark::State& state) {
  const bool soft = state.range(0) == 1;
  Link link(soft);
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  const std::string rules = Bytes(50 * kMB, 2);
  const std::string hash = Sha(rules);
  const std::string body = util::Sprintf(R"({"file":{"name":"suricata.rules","content":"%s"},"content-hash":"%s",)"
                                         R"("upload-name":"suricata.rules","file-size":%d})",
                                         util::Base64Encode(rules), hash, rules.size());
  link.api->Script("GET", "/api/suricata/ruleset", {Reply::JSON(200, body)});
  link.api->Script("GET", "/api/suricata/ruleset/", {Reply::JSON(200, body)});
  auto handler = VirtualProps().Get("suricata-file-id");
  auto record = link.Record();
  const FileMetadata expected{.Name = "suricata.rules", .ContentHash = hash};
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto content = handler->FetchFileContent(nullptr, *record, expected);
    if (!content || !*content) return state.SkipWithError("the fetch failed");
    // Hashing reads the content to its end and stays inside the timed stretch, so the rate covers
    // reading and checking, not just receiving the reply.
    auto got = fileapi::HexSHA256(content->get());
    if (!got || *got != hash) return state.SkipWithError("the content does not match its hash");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    link.api->ClearRequests();
  }
  state.counters["MB/s"] =
      static_cast<double>(rules.size()) * static_cast<double>(state.iterations()) / static_cast<double>(kMB) / seconds;
}

// Stores four files, names them all in one set of changes and times PushFiles over the set.
void BM_ConfigurationTarBall(benchmark::State& state) {
  const bool soft = state.range(0) == 1;
  Link link(soft);
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  const std::pair<std::string, std::string> files[] = {
      {"suricata-yaml-file-id", "suricata.yaml"},
      {"suricata-threshold-file-id", "threshold.config"},
      {"suricata-reference-file-id", "reference.config"},
      {"suricata-classification-file-id", "classification.config"},
  };
  JSONObject changes = JSONObject::New();
  for (size_t i = 0; i < std::size(files); ++i) {
    // The index serves as the seed, so the four files differ in content and none can stand in for
    // another in the store.
    const auto f = link.Store(domain::GetStoreInfo(files[i].first).StoreName, files[i].second,
                              Bytes(8 * kMB, static_cast<char>(i)));
    // The change carries the file's ID as text, keyed by the property it belongs to.
    changes.Set(files[i].first, vxjson::JSONValue(std::to_string(f.ID)));
  }
  const std::string path = soft ? "/api/suricata/config/upload.tar" : "/api/upload/suricata/upload.tar";
  link.api->Script("PUT", path, {Reply::JSON(200, "{}")});
  auto record = link.Record();
  double seconds = 0;
  for (auto _ : state) {
    ApplyStatusProps status;
    status.ConfigurationApplyStatus = "success";
    const auto t0 = Clock::now();
    if (!PushFiles(nullptr, *record, *link.store.db, changes, status)) return state.SkipWithError("the push failed");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    // Exactly one PUT shows that the four files went out together. This relies on the clearing
    // below: without it the second iteration would count two.
    if (link.api->Count("PUT", path) != 1) return state.SkipWithError("not one tar ball");
    link.api->ClearRequests();
  }
  // Four files of 8 MB make 32 MB per iteration, or 96 MB over the three; the tar format's own
  // overhead is not counted.
  state.counters["MB/s"] = 4.0 * 8 * static_cast<double>(state.iterations()) / seconds;
}

void BM_FetchFilesMetadata(benchmark::State& state) {
  const bool soft = state.range(0) == 1;
  Link link(soft);
  if (!link.failure.empty()) return state.SkipWithError(link.failure.c_str());
  // The wildcard properties give both families of file keys the File type.
  auto meta = metadata::ConfigMetadata::Decode(
      R"({"type":"object","properties":{"input-file-id.*":{"vx:type":"File"},)"
      R"("ca-bundle-file-id.*":{"vx:type":"File"}}})");
  if (!meta) return state.SkipWithError(meta.error().Message().c_str());
  auto record = link.Record();
  record->metadata = *meta;
  // Must differ from the "after" in fd.cfgData, since the change of id is what marks the sensor as
  // rebuilt.
  record->InvocationID = "before";
  fetchData fd;
  // A rebuilt sensor (a new invocation id) lists its files without hashes:
  // each one is read for its hash.
  fd.cfgData = JSONObject{{"tavrin.invocation_id", "after"}};
  const std::string content = util::Base64Encode(Bytes(2000, 3));
  for (int i = 0; i < 50; ++i) {
    metadata::BroInput in;
    in.Name = util::Sprintf("hosts-%d.tsv", i);
    in.Uploaded = true;
    fd.broInputs.push_back(in);
    for (const char* slash : {"", "/"})
      link.api->Script("GET", "/api/bro/input/" + in.Name + slash,
                       {Reply::JSON(200, R"({"file":{"name":"x","content":")" + content + "\"}}")});
  }
  for (int i = 0; i < 10; ++i) {
    metadata::CABundle b;
    b.Name = util::Sprintf("bundle-%d", i);
    fd.caBundles.push_back(b);
    link.api->Script("GET", "/api/ssl/ca-bundles/" + b.Name,
                     {Reply::JSON(200, R"({"bundle":{"name":"x","content":")" + content + "\"}}")});
  }
  double ms = 0, requests = 0;
  for (auto _ : state) {
    // Cleared before the poll, not after, because the requests are counted once the timed call is
    // over.
    link.api->ClearRequests();
    const auto t0 = Clock::now();
    FetchFilesMetadata(nullptr, *record, fd);
    ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // A file that failed or has no hash ends the benchmark with its key as the message, so a poll
    // that skipped the reading of a listed file is not reported as a fast one.
    for (const auto& [key, poll] : record->Files)
      if (poll->Err || !poll->Info || poll->Info->ContentHash.empty()) return state.SkipWithError(key.c_str());
    for (const auto& r : link.api->Requests())
      if (!r.URL.starts_with("/api/auth/token/login")) ++requests;  // the software sensor's own login
  }
  // Both figures are averages per poll: 120 requests over 2 iterations would be reported as 60.
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms"] = ms / n;
  state.counters["requests"] = requests / n;
}

}  // namespace

// Real time is used because the pushes run on other threads, whose work the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_RuleSetPush)
    ->ArgNames({"soft", "tasks"})
    ->Args({0, 1})
    ->Args({0, 20})
    ->Args({1, 1})
    ->Args({1, 20})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RuleSetFetch)->ArgName("soft")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfigurationTarBall)
    ->ArgName("soft")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// No fixed iteration count here: the library picks one, and may call the function several times to
// find it, each time with a new link and set-up.
BENCHMARK(BM_FetchFilesMetadata)->ArgName("soft")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
