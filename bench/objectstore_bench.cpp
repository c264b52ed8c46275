// ReadRangeInto of one large object from each storage peer into a file,
// beside curl reading the same range through the store's signed URL into a
// file on the same disk: MB/s of both, their ratio (goal: 0.7 or more) and
// the peak resident growth of ReadRangeInto (goal: under 32 MiB). The peers
// run in a child process on loopback TLS. The object is 1 GiB;
// TAVRIN_OBJECTSTORE_BENCH_MB sets another size. In a sanitizer build,
// ASan's quarantine of freed blocks shows as growth of the many-part S3
// read; run with ASAN_OPTIONS=quarantine_size_mb=0 there.
// bench-deps: tavrin_zpcapkit_objectstore tavrin_zpcapkit_objectstore_testsupport tavrin_testing tavrin_lib_vxjson
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/vxjson/codec.h"
#include "memory_probe.h"
#include "testing/testing.h"
#include "zpcapkit/objectstore/objectstore.h"
#include "zpcapkit/objectstore/testsupport/peers.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::zpcapkit::objectstore;

int64_t ObjectBytes() {
  const char* mb = std::getenv("TAVRIN_OBJECTSTORE_BENCH_MB");
  return (mb && *mb ? std::atoll(mb) : 1024) << 20;
}

std::string Content(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// The three peers serve from a child process, so that their copies of the
// object and of each reply stay out of the measured process.
struct Peers {
  tavrin::testing::TempDir dir;
  pid_t child = -1;
  vxjson::JSONObject info;  // urls, CA files, keys

  Peers() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      Serve(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
      if (text.ends_with("\n")) break;
    }
    ::close(fds[0]);
    if (auto j = vxjson::Parse(text); j && j->object_if()) info = *j->object_if();
  }
  ~Peers() {
    if (child > 0) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
  }

  void Serve(int out) {
    const char* src = std::getenv("TAVRIN_SOURCE_DIR");
    std::ifstream in(fs::path(src ? src : ".") / "src/zpcapkit/objectstore/testdata/service_account.json");
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = vxjson::Parse(doc);
    if (!j || !j->object_if()) return;
    testsupport::S3Peer s3(dir.path());
    testsupport::GcsSim gcs(dir.path(), j->object_if()->AsString("private_key"), j->object_if()->AsString("client_email"));
    testsupport::AzurePeer azure(dir.path());
    const std::string content = Content(ObjectBytes());
    s3.Put("caps/big", content);
    gcs.Put("caps/big", content);
    azure.Put("caps/big", content);
    vxjson::JSONObject o;
    o.Set("s3", s3.url());
    o.Set("s3_ca", s3.ca_file());
    o.Set("gcs", gcs.url());
    o.Set("gcs_ca", gcs.ca_file());
    o.Set("gcs_account", gcs.ServiceAccountJson());
    o.Set("azure", azure.url());
    o.Set("azure_ca", azure.ca_file());
    o.Set("azure_key", azure.account_key());
    std::string text = vxjson::MustEncode(vxjson::JSONValue(o));
    (void)!::write(out, text.data(), text.size());
    ::close(out);
    ::pause();  // until the benchmark ends it
  }

  static Peers& Get() {
    static Peers p;
    return p;
  }

  std::unique_ptr<ObjectStore> Store(int which) {
    std::vector<Option> o{WithBucket("caps"), WithAllowLoopback(true), WithCAFile(CA(which))};
    if (which == 0) {
      for (auto opt : {WithEndpoint(info.AsString("s3")), WithRegion("eu-west-1"),
                       WithKey(testsupport::S3Peer::kAccessKey), WithSecret(testsupport::S3Peer::kSecret)})
        o.push_back(opt);
      return std::move(*New("s3", o));
    }
    if (which == 1) {
      for (auto opt : {WithEndpoint(info.AsString("gcs")), WithCredentialJson(info.AsString("gcs_account"))})
        o.push_back(opt);
      return std::move(*New("gcs", o));
    }
    for (auto opt : {WithEndpoint(info.AsString("azure")), WithAccountName(testsupport::AzurePeer::kAccount),
                     WithKey(info.AsString("azure_key"))})
      o.push_back(opt);
    return std::move(*New("azure", o));
  }
  std::string CA(int which) const {
    return info.AsString(which == 0 ? "s3_ca" : which == 1 ? "gcs_ca" : "azure_ca");
  }
};

void BM_ReadRangeIntoFile(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Peers& peers = Peers::Get();
  const int64_t size = ObjectBytes();
  if (peers.info.empty()) {
    state.SkipWithError("the peers did not start");
    return;
  }
  auto store = peers.Store(which);
  const fs::path out = peers.dir.path() / "out.bin";
  double store_s = 0, curl_s = 0, growth = 0;
  for (auto _ : state) {
    auto dest = FileDestination::Create(out.string());
    bench::MemoryProbe probe;
    const auto t0 = std::chrono::steady_clock::now();
    auto n = store->ReadRangeInto({}, "big", 0, size, **dest);
    store_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    growth = std::max(growth, probe.GrowthMB());
    if (!n || *n != size) {
      state.SkipWithError(n ? "short read" : n.error().Message().c_str());
      return;
    }
    dest->reset();
    auto url = store->SignedUrl({}, "big", std::chrono::seconds(3600));
    const auto t1 = std::chrono::steady_clock::now();
    auto r = tavrin::testing::RunShell("curl -s --cacert '" + peers.CA(which) + "' -r 0-" + std::to_string(size - 1) +
                               " -o '" + out.string() + "' '" + *url + "'");
    curl_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (r.exit_code != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  const double mb = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations());
  state.counters["store_MB_per_s"] = mb / store_s;
  state.counters["curl_MB_per_s"] = mb / curl_s;
  state.counters["ratio_to_curl"] = curl_s / store_s;
  state.counters["peak_growth_MB"] = growth;
  state.SetLabel(which == 0 ? "s3" : which == 1 ? "gcs" : "azure");
}
BENCHMARK(BM_ReadRangeIntoFile)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
