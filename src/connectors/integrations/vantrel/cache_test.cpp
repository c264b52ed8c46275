// The content cache against the loopback service: a fresh cache, hits
// without downloads, files gone or changed behind its back, broken
// metadata, eviction, file names, the size limit, failures that leave the
// metadata as it was, shared downloads and their waiters, and the private
// modes of what it writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connectors/integrations/vantrel/cache.h"
#include "connectors/integrations/vantrel/testsupport/qvssim.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/vxjson/codec.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::connectors::integrations::vantrel {
namespace {

namespace fs = std::filesystem;
using testsupport::QVSSim;
using testsupport::TokenClient;

// The digest is taken from the body text through the same library the cache test links, so
// expected values need no hex constants. The result is dereferenced unchecked, as the source is a
// string in memory.
std::string HexSHA256(const std::string& data) {
  fileapi::StringReader r(data);
  return *fileapi::HexSHA256(&r);
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// a comparison with the expected body fails instead of the helper.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link would be reported by its own mode and not by its target's. The
// mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. When
// lstat fails, the check is recorded and the zeroed struct yields 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, hence the sort. Comparing the full listing also catches
// leftovers such as a partial download or a temporary metadata file.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* kIntel = R"(attachment; filename="intel.dat")";

// Gives each test its own folder, loopback service and client. The caches are built directly and
// not through GetContentCache, so a test can hold several objects over one folder.
class QVSCache : public ::testing::Test {
 protected:
  fs::path Persist() const { return dir.path() / "persist"; }
  // A second call opens the same folder again with empty memory, which is how a restart is played.
  // The pointer is needed because ContentCache can be neither copied nor moved.
  std::unique_ptr<ContentCache> NewCache(int64_t limit = kMaxCachedFileSize) {
    return std::make_unique<ContentCache>(Persist().string(), "vantrel-intel", "standard", limit);
  }
  CacheResult Fetch(ContentCache& cache, const ui::models::Context& ctx = ui::models::Context::Background()) {
    return cache.GetOrFetch(ctx, client, sim.url());
  }
  // The version published last is what the lookup then reports as latest, even when its number is
  // lower than an earlier one. Tests rely on this to move the feed forward and back.
  void Publish(int64_t v, std::string body, std::string disposition = kIntel) {
    sim.Publish("vantrel-intel", "standard", v, std::move(body), std::move(disposition));
  }

  // Declaration order matters here: the service is built from the folder's path and the client
  // from the service's CA, and destruction runs the other way round.
  testing::TempDir dir;
  QVSSim sim{dir.path()};
  ui::models::HttpClient client = TokenClient(sim.ca());
};

TEST_F(QVSCache, FreshCacheDownloadsTheLookedUpVersionAndRecordsIt) {
  testing::LogCapture logs;
  Publish(7, "intel-v7");
  auto cache = NewCache();
  auto r = Fetch(*cache);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  const fs::path cdir = Persist() / "vantrel-content" / "vantrel-intel-standard";
  EXPECT_EQ(r.FilePath, (cdir / "7-intel.dat").string());
  EXPECT_EQ(r.Filename, "intel.dat");
  EXPECT_EQ(r.SHA256, HexSHA256("intel-v7"));
  EXPECT_EQ(Slurp(r.FilePath), "intel-v7");

  // Exactly the looked-up version is asked for, with the token.
  auto reqs = sim.requests();
  // One lookup and one download, in that order. The lookup goes to the feed's own path, and its
  // number 7 then appears in the download path.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/content/entitlements/vantrel-intel/feeds/standard");
  EXPECT_EQ(reqs[1].target, "/v1/content/entitlements/vantrel-intel/feeds/standard/versions/7");
  for (const auto& q : reqs) EXPECT_EQ(q.Header("Authorization"), "Bearer " + std::string(testsupport::kToken));

  // Private modes; nothing but the file and the metadata.
  EXPECT_EQ(Mode(Persist() / "vantrel-content"), 0700u);
  EXPECT_EQ(Mode(cdir), 0700u);
  EXPECT_EQ(Mode(r.FilePath), 0600u);
  EXPECT_EQ(Mode(cdir / "cache_metadata.json"), 0600u);
  EXPECT_EQ(Names(cdir), (std::vector<std::string>{"7-intel.dat", "cache_metadata.json"}));

  // The metadata file: keys in their order, two-space indent.
  const std::string meta = Slurp(cdir / "cache_metadata.json");
  // Collects the offset of each key's first occurrence. The closing quote in the search text keeps
  // "version" from matching inside "versions", and the opening quote keeps it from matching inside
  // "latest_version".
  std::vector<size_t> at;
  for (const char* key : {"\"versions\"", "\"version\"", "\"file_path\"", "\"sha256\"", "\"filename\"",
                          "\"cached_time\"", "\"latest_version\""})
    at.push_back(meta.find(key));
  // A missing key gives npos, the largest size_t, which breaks the ascending order unless it is
  // the last key. The next check covers that remaining case.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << meta;
  EXPECT_EQ(at.back() == std::string::npos, false) << meta;
  EXPECT_TRUE(meta.starts_with("{\n  \"versions\": [\n    {\n      \"version\": 7,")) << meta;
  auto md = cache->Metadata();
  ASSERT_EQ(md.Versions.size(), 1u);
  EXPECT_EQ(md.LatestVersion, 7);
  EXPECT_TRUE(md.Versions[0].CachedTime.ends_with("Z")) << md.Versions[0].CachedTime;

  // The bearer token must not reach the log, whichever message is written during the fetch.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(testsupport::kToken), std::string::npos) << line;
  EXPECT_TRUE(!logs.Matching("Cache MISS [vantrel-intel/standard]: Version 7 not found, downloading...").empty());
}

TEST_F(QVSCache, HitMakesNoDownloadAlsoAfterARestart) {
  Publish(7, "intel-v7");
  auto cache = NewCache();
  auto first = Fetch(*cache);
  ASSERT_FALSE(first.Err);
  // The same cache, then a new one over the same folder (a restart).
  auto restarted = NewCache();
  for (ContentCache* c : {cache.get(), restarted.get()}) {
    // A new capture for each pass, so the hit message of the first cache cannot satisfy the check
    // for the second.
    testing::LogCapture logs;
    auto again = Fetch(*c);
    ASSERT_FALSE(again.Err);
    EXPECT_EQ(again.FilePath, first.FilePath);
    EXPECT_EQ(again.SHA256, first.SHA256);
    EXPECT_EQ(again.Filename, "intel.dat");
    EXPECT_TRUE(!logs.Matching("Cache HIT [vantrel-intel/standard]: Found version 7 in cache").empty());
  }
  // Counts downloads and not requests, since a hit still asks the service for the latest version
  // number.
  EXPECT_EQ(sim.Downloads(), 1);
}

TEST_F(QVSCache, FileGoneOrChangedIsDownloadedAgain) {
  Publish(7, "intel-v7");
  auto cache = NewCache();
  auto r = Fetch(*cache);
  ASSERT_FALSE(r.Err);
  // First case: the entry is in the metadata but its file is missing, so the version counts as not
  // cached.
  fs::remove(r.FilePath);
  auto again = Fetch(*cache);
  ASSERT_FALSE(again.Err) << again.Err->Message();
  EXPECT_EQ(Slurp(again.FilePath), "intel-v7");
  // Second case: the file exists with 3 bytes where 8 were stored for "intel-v7", so the size
  // check turns the hit into a miss. The temporary stream closes at the end of this statement, so
  // the short file is on disk before the next fetch.
  std::ofstream(again.FilePath, std::ios::trunc) << "cut";
  auto third = Fetch(*cache);
  ASSERT_FALSE(third.Err);
  EXPECT_EQ(Slurp(third.FilePath), "intel-v7");
  EXPECT_EQ(sim.Downloads(), 3);
  // The same version was stored three times, yet one entry remains: a new download replaces the
  // old entry and does not add a duplicate.
  EXPECT_EQ(cache->Metadata().Versions.size(), 1u);
}

TEST_F(QVSCache, BrokenMetadataIsLoggedAndRewritten) {
  const fs::path cdir = Persist() / "vantrel-content" / "vantrel-intel-standard";
  fs::create_directories(cdir);
  // JSON cut off in the middle of the array. It must be in place before the cache is built,
  // because the metadata is read in the constructor.
  std::ofstream(cdir / "cache_metadata.json") << "{\"versions\": [";
  testing::LogCapture logs;
  auto cache = NewCache();
  EXPECT_TRUE(!logs.Matching("Failed to load cache metadata for vantrel-intel/standard (will start fresh): parsing metadata").empty());
  EXPECT_TRUE(cache->Metadata().Versions.empty());
  Publish(2, "v2");
  ASSERT_FALSE(Fetch(*cache).Err);
  CacheMetadata back;
  // Decoded from disk and not taken from Metadata(), which proves that the broken file itself was
  // replaced.
  ASSERT_TRUE(vxjson::Decode(Slurp(cdir / "cache_metadata.json"), back));
  ASSERT_EQ(back.Versions.size(), 1u);
  EXPECT_EQ(back.Versions[0].Version, 2);
}

TEST_F(QVSCache, ThirdVersionEvictsTheOldest) {
  auto cache = NewCache();
  std::vector<std::string> paths;
  // With 1 and 2 stored, the download of 3 keeps 3 and the newest of the others, which is 2, and
  // the file of version 1 is deleted.
  for (int v = 1; v <= 3; ++v) {
    Publish(v, "body-" + std::to_string(v));
    auto r = Fetch(*cache);
    ASSERT_FALSE(r.Err);
    paths.push_back(r.FilePath);
  }
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_TRUE(fs::exists(paths[1]));
  EXPECT_TRUE(fs::exists(paths[2]));
  auto md = cache->Metadata();
  ASSERT_EQ(md.Versions.size(), 2u);
  // The entries are ordered by version, newest first.
  EXPECT_EQ(md.Versions[0].Version, 3);
  EXPECT_EQ(md.Versions[1].Version, 2);
  EXPECT_EQ(md.LatestVersion, 3);
  // Versions named alike by the service keep their own files and digests.
  EXPECT_EQ(Slurp(paths[1]), "body-2");
  EXPECT_EQ(md.Versions[1].SHA256, HexSHA256("body-2"));
}

TEST_F(QVSCache, OlderVersionThanTheKeptOnesIsKeptWhenDownloaded) {
  // The service went back from version 6 to 4: the file of 4 is handed
  // over, so it stays, beside the newest of the others.
  auto cache = NewCache();
  // After 5 and 6 the cache holds both. Downloading 4 keeps 4 itself and the larger of 5 and 6, so
  // 5 goes although it is newer than 4.
  for (int v : {5, 6, 4}) {
    Publish(v, "body-" + std::to_string(v));
    auto r = Fetch(*cache);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(Slurp(r.FilePath), "body-" + std::to_string(v));
  }
  auto md = cache->Metadata();
  ASSERT_EQ(md.Versions.size(), 2u);
  // The order follows the version number and not the time of download, so 4 comes second.
  // LatestVersion follows the service and is 4, not the highest number stored.
  EXPECT_EQ(md.Versions[0].Version, 6);
  EXPECT_EQ(md.Versions[1].Version, 4);
  EXPECT_EQ(md.LatestVersion, 4);
  EXPECT_EQ(Names(cache->Dir()), (std::vector<std::string>{"4-intel.dat", "6-intel.dat", "cache_metadata.json"}));
}

TEST(QVSCacheNames, FilenameFromContentDisposition) {
  struct Case {
    std::string header;
    std::string want;
  };
  // Unquoted and extended forms give nothing because the search is for the exact text filename="
  // with its quote. Of a path only the last element counts: "../../etc/passwd" leaves "passwd",
  // while "x/" leaves an empty name and "a/.." leaves "..", both refused.
  const std::vector<Case> cases = {
      {R"(attachment; filename="catalog.tar.enc")", "catalog.tar.enc"},
      {R"(attachment; filename="dir/sub/intel.dat")", "intel.dat"},
      {R"(attachment; filename="../../etc/passwd")", "passwd"},
      {R"(attachment; filename=intel.dat)", ""},
      {R"(attachment; filename*=UTF-8''intel.dat)", ""},
      {R"(attachment; filename="unterminated)", ""},
      {R"(attachment; filename="")", ""},
      {R"(attachment; filename="a/..")", ""},
      {R"(attachment; filename="a/.")", ""},
      {R"(attachment; filename="x/")", ""},
      {R"(attachment; filename="cache_metadata.json")", ""},
      {R"(attachment; filename="cache_metadata.json.tmp")", ""},
      {"attachment; filename=\"bad\x01name\"", ""},
      {"attachment; filename=\"new\nline\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FilenameFromHeader(c.header), c.want) << c.header;
}

TEST_F(QVSCache, NoUsableNameTakesTheFallback) {
  testing::LogCapture logs;
  // The header does carry a name here, but one that belongs to the cache's own files, so it is
  // treated like a missing name.
  Publish(4, "enc-bytes", R"(attachment; filename="cache_metadata.json")");
  // The temporary cache is gone after this statement. The result holds its own strings and the
  // files stay on disk, so the checks below can still use them.
  auto r = Fetch(*NewCache());
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Filename, "asset-catalog.tar.enc");
  EXPECT_EQ(fs::path(r.FilePath).filename(), "4-asset-catalog.tar.enc");
  EXPECT_TRUE(!logs.Matching(
      "No filename in Content-Disposition header for vantrel-intel/standard, using fallback: asset-catalog.tar.enc").empty());
  // The cache's own metadata file is intact.
  CacheMetadata back;
  ASSERT_TRUE(vxjson::Decode(Slurp(fs::path(r.FilePath).parent_path() / "cache_metadata.json"), back));
  EXPECT_EQ(back.LatestVersion, 4);
}

TEST_F(QVSCache, SizeLimitKeepsOneByteLessAndRefusesTheLimit) {
  // A small limit makes the boundary testable without a file of 2 GiB: 4095 bytes are accepted,
  // 4096 and 12288 are refused.
  constexpr int64_t kLimit = 4096;
  auto cache = NewCache(kLimit);
  Publish(1, std::string(kLimit - 1, 'a'));
  auto ok = Fetch(*cache);
  ASSERT_FALSE(ok.Err) << ok.Err->Message();
  EXPECT_EQ(fs::file_size(ok.FilePath), static_cast<uintmax_t>(kLimit - 1));
  for (int64_t size : {kLimit, kLimit * 3}) {
    // The size doubles as the version number. Both 4096 and 12288 are thus unknown to the cache,
    // so each fetch has to download and cannot be answered by version 1.
    Publish(size, std::string(static_cast<size_t>(size), 'b'));
    auto r = Fetch(*cache);
    ASSERT_TRUE(r.Err);
    // The text of this prefix is fixed, so it reads the same under the small limit used here.
    EXPECT_TRUE(r.Err->Message().starts_with("cache storage [vantrel-intel/standard]: file exceeds 2GB limit ("))
        << r.Err->Message();
    EXPECT_TRUE(r.FilePath.empty());
    // The refused download leaves no partial file behind, and version 1 is not evicted for it.
    EXPECT_EQ(Names(cache->Dir()), (std::vector<std::string>{"1-intel.dat", "cache_metadata.json"}));
  }
  EXPECT_EQ(cache->Metadata().LatestVersion, 1);
}

TEST_F(QVSCache, FailuresLeaveTheMetadataAsItWas) {
  Publish(1, "one");
  auto cache = NewCache();
  ASSERT_FALSE(Fetch(*cache).Err);
  const std::string feed = "/v1/content/entitlements/vantrel-intel/feeds/standard";
  struct Case {
    std::string path;
    testing::HttpResponse answer;
    std::string want;  // the error's start
  };
  // The cases fail at different steps: the lookup's status, the decoding of its body, and the
  // download itself. The last one also shows that the service's own message from the JSON body
  // ends up in the error.
  const std::vector<Case> cases = {
      {feed, {.status = 500, .body = "down"},
       "QVS metadata API [vantrel-intel/standard]: unexpected status 500 from " + sim.url() + feed},
      {feed, {.body = "not json"},
       "QVS metadata API [vantrel-intel/standard]: failed to decode JSON response from " + sim.url() + feed + ": "},
      {feed + "/versions/2",
       {.status = 403, .headers = {{"Content-Type", "application/json"}}, .body = R"({"error":{"code":3,"message":"not entitled"}})"},
       "QVS download [vantrel-intel/standard]: failed to download content from " + sim.url() +
           ": HTTP 403: not entitled"},
  };
  // Without a newer version the fetch of the third case would be a hit on version 1 and would not
  // reach the failing download.
  Publish(2, "two");
  for (const auto& c : cases) {
    sim.Override(c.path, c.answer);
    auto r = Fetch(*cache);
    ASSERT_TRUE(r.Err) << c.path;
    EXPECT_TRUE(r.Err->Message().starts_with(c.want)) << r.Err->Message();
    auto md = cache->Metadata();
    ASSERT_EQ(md.Versions.size(), 1u);
    EXPECT_EQ(md.LatestVersion, 1);
    EXPECT_EQ(Names(cache->Dir()), (std::vector<std::string>{"1-intel.dat", "cache_metadata.json"}));
    // An override left on the feed path would make the later cases fail at the lookup already.
    sim.ClearOverride(c.path);
  }
}

TEST_F(QVSCache, RedirectedDownloadLeavesTheTokenBehind) {
  // The content lies on a second origin (a storage host); the token stays
  // with the service.
  testing::HttpServer storage([](const testing::HttpRequest&) {
    return testing::HttpResponse{.headers = {{"Content-Disposition", kIntel}}, .body = "from-storage"};
  }, sim.tls());
  Publish(6, "unused");
  sim.Override("/v1/content/entitlements/vantrel-intel/feeds/standard/versions/6",
               {.status = 302, .headers = {{"Location", storage.url() + "/blob/6?sig=abc"}}});
  auto r = Fetch(*NewCache());
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(Slurp(r.FilePath), "from-storage");
  auto got = storage.requests();
  ASSERT_EQ(got.size(), 1u);
  // Header gives an empty string for a header that was not sent.
  EXPECT_EQ(got[0].Header("Authorization"), "");
}

TEST_F(QVSCache, EightFetchesShareOneDownload) {
  // A body of 1 MiB keeps the download busy for a while, so that some fetches can arrive during
  // it. One that arrives later is a hit, and the count stays 1 either way.
  Publish(9, std::string(1 << 20, 'z'));
  auto cache = NewCache();
  std::vector<std::future<CacheResult>> runs;
  // The async policy forces real threads; deferred tasks would run one after the other inside
  // get(). The futures are declared after the cache, so they are destroyed, and their threads
  // joined, before it.
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [&] { return Fetch(*cache); }));
  for (auto& f : runs) {
    auto r = f.get();
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.SHA256, HexSHA256(std::string(1 << 20, 'z')));
  }
  EXPECT_EQ(sim.Downloads(), 1);
}

// Adds a client whose downloads are held at a gate until the test opens it, so the time during
// which others wait is under the test's control and not left to timing.
class QVSCacheWaiters : public QVSCache {
 protected:
  void SetUp() override {
    // The gate wraps the ordinary client's chain, so a request that is let through still reaches
    // the service with its token. Lookups pass the closed gate; otherwise no waiter could learn
    // the version to wait for.
    gate = std::make_shared<testsupport::DownloadGate>(client.chain());
    gated = std::make_unique<ui::models::HttpClient>(gate);
  }
  std::shared_ptr<testsupport::DownloadGate> gate;
  std::unique_ptr<ui::models::HttpClient> gated;
};

TEST_F(QVSCacheWaiters, WaiterDeadlineEndsOnlyTheWaiter) {
  Publish(5, "five");
  auto cache = NewCache();
  auto owner = std::async(std::launch::async, [&] { return cache->GetOrFetch({}, *gated, sim.url()); });
  // The owner must hold the download before the second fetch starts; otherwise the call with the
  // deadline could become the downloader itself.
  gate->WaitHeld(1);
  auto ctx = ui::models::Context::Background().WithTimeout(std::chrono::seconds(2));
  // Runs on the test's own thread and returns after about two seconds, while the gate is still
  // closed.
  auto waiter = cache->GetOrFetch(ctx, *gated, sim.url());
  ASSERT_TRUE(waiter.Err);
  EXPECT_TRUE(waiter.Err->Is(ui::models::ErrDeadlineExceeded)) << waiter.Err->Message();
  gate->Open();
  auto r = owner.get();
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // The owner has no deadline of its own, and the waiter's end must not cancel its download.
  EXPECT_EQ(Slurp(r.FilePath), "five");
  EXPECT_EQ(sim.Downloads(), 1);
}

TEST_F(QVSCacheWaiters, FailedDownloadFailsItsWaitersAndTheNextFetchStartsAgain) {
  Publish(5, "five");
  const std::string path = "/v1/content/entitlements/vantrel-intel/feeds/standard/versions/5";
  // Only the download path is overridden. The lookup still reports version 5, so the fetches agree
  // on what they wait for.
  sim.Override(path, {.status = 404, .body = "no"});
  auto cache = NewCache();
  testing::LogCapture logs;
  auto owner = std::async(std::launch::async, [&] { return cache->GetOrFetch({}, *gated, sim.url()); });
  gate->WaitHeld(1);
  std::vector<std::future<CacheResult>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return cache->GetOrFetch({}, *gated, sim.url()); }));
  // Every waiter has registered before the download goes on.
  ASSERT_TRUE(logs.WaitFor("registering as waiter", 3));
  gate->Open();
  // The owner gets the error of the 404 itself. The waiters below get a different one: they wake
  // when the download ends, do not find version 5 and fail without trying it themselves.
  ASSERT_TRUE(owner.get().Err);
  for (auto& w : waiters) {
    auto r = w.get();
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "QVS download [vantrel-intel/standard]: concurrent download did not produce version 5");
  }
  // A failed attempt counts too, so 1 here proves that no waiter sent a request of its own.
  EXPECT_EQ(sim.Downloads(), 1);
  sim.ClearOverride(path);
  // The gate is already open, so this fetch passes through it. The earlier failure is not
  // remembered: a new download starts and the count goes to 2.
  auto again = cache->GetOrFetch({}, *gated, sim.url());
  ASSERT_FALSE(again.Err) << again.Err->Message();
  EXPECT_EQ(sim.Downloads(), 2);
}

TEST_F(QVSCache, FolderThatCannotBeMadeFailsEachFetch) {
  // A regular file stands where the persistent folder should be, so no directory can be created
  // beneath it.
  std::ofstream(dir.path() / "blocker") << "a file";
  testing::LogCapture logs;
  ContentCache cache((dir.path() / "blocker").string(), "vantrel-intel", "standard");
  EXPECT_TRUE(!logs.Matching("Failed to create cache directory for vantrel-intel/standard").empty());
  Publish(1, "one");
  auto r = cache.GetOrFetch({}, client, sim.url());
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Message().starts_with("cache storage [vantrel-intel/standard]: ")) << r.Err->Message();
  // The stored directory error is returned before the lookup, so the service sees no request at
  // all.
  EXPECT_EQ(sim.requests().size(), 0u);
}

TEST(QVSCacheRegistry, OneCachePerEntitlementAndFeed) {
  // The registry lives as long as the process: an entitlement of its own
  // for each repetition of the test.
  static int round = 0;
  const std::string ent = "reg-ent-" + std::to_string(++round);
  testing::TempDir a, b;
  auto& first = GetContentCache(a.path().string(), ent, "standard");
  // The different folder is ignored, because this entitlement and feed already have a cache; the
  // last check finds it still under the first folder.
  auto& again = GetContentCache(b.path().string(), ent, "standard");
  auto& other = GetContentCache(b.path().string(), ent, "other");
  EXPECT_EQ(&first, &again);
  EXPECT_NE(&first, &other);
  EXPECT_EQ(again.Dir(), (a.path() / "vantrel-content" / (ent + "-standard")).string());
}

}  // namespace
}  // namespace tavrin::connectors::integrations::vantrel
