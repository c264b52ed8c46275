// The per-day capture index read in place from the S3 peer over loopback
// TLS, and the finder over a year of day directories.
//  - Index: one day of 86,400 segments (one per second) and 2,000,000 rows
//    (a time key per second and connection uids). FindUID of random uids
//    (goal: p50 under 20 ms with at most 12 range GETs per lookup) and
//    FindRange of one hour (goal: under 2 s); the counters give range GETs
//    per lookup. The query plan must use idx_uid (checked on the local file).
//  - Finder: 365 day directories of 1,000 segments each: listing calls, the
//    time until the first search can run, and one uid search across all
//    days (goal: under 3 s).
// TAVRIN_CAPTURE_BENCH_ROWS and TAVRIN_CAPTURE_BENCH_DAYS shrink the data.
// bench-deps: tavrin_zpcapkit_indexer tavrin_zpcapkit_finder tavrin_zpcapkit_objectstore tavrin_testing_capturefixture tavrin_testing tavrin_lib_sql
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_env.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "testing/testing.h"
#include "zpcapkit/finder/finder.h"
#include "zpcapkit/indexer/indexer.h"
#include "zpcapkit/objectstore/objectstore.h"
#include "testing/capturefixture/capturefixture.h"

namespace {

using namespace tavrin;
using namespace tavrin::zpcapkit;
namespace cf = tavrin::testing::capturefixture;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 64-bit: the uid numbers of a full day pass what 7919 times an int holds.
std::string Uid(int64_t n) { return util::Sprintf("C%017d", n * 7919 % 100000007); }

struct World {
  tavrin::testing::TempDir dir;
  cf::StoreService service{"s3", dir.path()};
  objectstore::testsupport::PeerBase& peer = service.peer();
  std::unique_ptr<objectstore::ObjectStore> store = service.Store("b");
  index::Options opts = service.IndexOptions();
  int64_t uids = 0;

  // Writes one day's index locally and puts it into the store.
  void Day(const std::string& day, int segments, int64_t rows, int64_t uid_base) {
    const std::string local = (dir.path() / "w" / day).string();
    auto x = index::NewSqliteOsIndexer(nullptr, local, nullptr).value();
    int64_t written = 0;
    for (int s = 0; s < segments && written < rows; ++s, ++written) {
      auto seg = util::Sprintf("%s/seg-%05d.zst", day, s);
      (void)x->AddUID(util::Sprintf("20240501%02d%02d%02d", s / 3600 % 24, s / 60 % 60, s % 60), seg, 0, 4096, 1024);
    }
    int per_uid = 4;
    for (int64_t u = 0; written < rows; ++u) {
      for (int k = 0; k < per_uid && written < rows; ++k, ++written)
        (void)x->AddUID(Uid(uid_base + u), util::Sprintf("%s/seg-%05d.zst", day, (u * 31 + k) % segments),
                        k * 4096, 4096, 1024);
      uids = std::max(uids, u + 1);
      if (written % 200000 == 0) (void)x->Flush();
    }
    (void)x->Close();
    peer.Put("b/" + day + "/day.index.db", FileBytes(local + "/day.index.db"));
  }
};

World& IndexWorld() {
  static World* w = [] {
    auto* world = new World();
    world->Day("caps/2024-05-01", 86400, tavrin::bench::EnvOr("TAVRIN_CAPTURE_BENCH_ROWS", 2000000), 0);
    // The lookups must go through the uid index, not a scan.
    sql::SQLiteOptions o;
    o.read_only = true;
    auto db = sql::OpenSQLite((world->dir.path() / "w/caps/2024-05-01/day.index.db").string(), o).value();
    auto rows = db->QueryRC("EXPLAIN QUERY PLAN select DISTINCT s.filename, i.offset, i.len, i.compressed_len "
                            "from idx i inner join segments s where i.segment_id = s.ROWID and i.uid = ? "
                            "order by s.filename, i.offset, i.len",
                            {sql::Value(std::string("x"))});
    bool uses = false;
    while (rows->Next()) {
      int64_t a, b, c;
      std::string detail;
      if (rows->Scan(a, b, c, detail) && detail.find("idx_uid") != std::string::npos) uses = true;
    }
    if (!uses) std::abort();
    return world;
  }();
  return *w;
}

void BM_FindUID(benchmark::State& state) {
  World& w = IndexWorld();
  auto x = index::NewSqliteOsIndexer(w.store.get(), "caps/2024-05-01", nullptr, w.opts).value();
  std::mt19937 rng(7);
  std::vector<double> ms;
  int64_t gets_before = x->range_gets();
  for (auto _ : state) {
    auto uid = Uid(static_cast<int64_t>(rng() % static_cast<uint64_t>(w.uids)));
    auto start = std::chrono::steady_clock::now();
    auto got = x->FindUID(uid);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!got || got->empty()) state.SkipWithError("lookup failed");
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["range_gets_per_lookup"] =
      static_cast<double>(x->range_gets() - gets_before) / static_cast<double>(std::max<size_t>(ms.size(), 1));
}
BENCHMARK(BM_FindUID)->Iterations(10000)->Unit(benchmark::kMillisecond);

void BM_FindRangeOneHour(benchmark::State& state) {
  World& w = IndexWorld();
  for (auto _ : state) {
    state.PauseTiming();
    auto x = index::NewSqliteOsIndexer(w.store.get(), "caps/2024-05-01", nullptr, w.opts).value();
    state.ResumeTiming();
    int64_t n = 0;
    auto st = x->FindRange("20240501100000", "20240501105959", [&](const index::Location&) { ++n; });
    if (!st || n < 3600) state.SkipWithError("range failed");
    state.counters["range_gets"] = static_cast<double>(x->range_gets());
  }
}
BENCHMARK(BM_FindRangeOneHour)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FinderYear(benchmark::State& state) {
  static World* w = [] {
    auto* world = new World();
    const int64_t days = tavrin::bench::EnvOr("TAVRIN_CAPTURE_BENCH_DAYS", 365);
    for (int d = 0; d < days; ++d) {
      int month = d / 28 + 1, day = d % 28 + 1;
      world->Day(util::Sprintf("caps/2024-%02d-%02d", month, day), 1000, 1000 + 400, d * 100);
      for (int s = 0; s < 1000; ++s)
        world->peer.Put(util::Sprintf("b/caps/2024-%02d-%02d/seg-%05d.zst", month, day, s), "x");
    }
    return world;
  }();
  for (auto _ : state) {
    auto before = w->peer.requests().size();
    auto start = std::chrono::steady_clock::now();
    // The listing is measured here, not bounded: a sanitizer build lists a
    // year's 365,000 objects more slowly than the server's 30 s allow.
    finder::DirectFinder f(w->store.get(), "caps", nullptr, {.index = w->opts, .list_timeout = std::chrono::minutes(30)});
    if (auto st = f.UpdateIndexes(); !st) {
      const std::string why = "refresh failed: " + st.error().Message();
      state.SkipWithError(why.c_str());
      break;
    }
    auto ready = std::chrono::steady_clock::now();
    auto got = f.Find(Uid(100 * 200 + 3));
    if (!got) state.SkipWithError("search failed");
    auto done = std::chrono::steady_clock::now();
    int lists = 0;
    auto reqs = w->peer.requests();
    for (size_t i = before; i < reqs.size(); ++i)
      if (w->service.IsListing(reqs[i])) ++lists;
    state.counters["list_calls"] = lists;
    state.counters["first_search_ms"] = std::chrono::duration<double, std::milli>(ready - start).count();
    state.counters["search_ms"] = std::chrono::duration<double, std::milli>(done - ready).count();
    f.Close();
  }
}
BENCHMARK(BM_FinderYear)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
