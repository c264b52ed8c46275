#include "zpcapkit/finder/finder.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "testing/testing.h"
#include "zpcapkit/objectstore/testsupport/peers.h"

namespace tavrin::zpcapkit::finder {
namespace {

using ::testing::HasSubstr;
namespace os = objectstore;
namespace ts = objectstore::testsupport;
using index::ZIPLocation;

class Recorder final : public index::Logger {
 public:
  void Error(const std::optional<util::Error>& err, std::string_view message,
             const std::vector<std::string>& values) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(message) + (values.empty() ? "" : " " + values[0]) + (err ? ": " + err->Message() : ""));
  }
  std::shared_ptr<index::Logger> Named(std::string_view) const override { return self.lock(); }
  std::mutex mu;
  std::vector<std::string> lines;
  std::weak_ptr<Recorder> self;
};

struct Piece {
  std::string key, file;
  int64_t offset;
};

class Finder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = os::New("s3", {os::WithEndpoint(peer.url()), os::WithBucket("b"), os::WithRegion("eu-west-1"),
                            os::WithKey(ts::S3Peer::kAccessKey), os::WithSecret(ts::S3Peer::kSecret),
                            os::WithCAFile(peer.ca_file()), os::WithAllowLoopback(true)});
    ASSERT_TRUE(s);
    store = std::move(*s);
    log->self = log;
    opts.ca_file = peer.ca_file();
    opts.allow_loopback = true;
  }
  // A day directory in the store: its index (written locally by the kit's
  // writing side) and a segment object beside it.
  void Day(const std::string& dir, const std::vector<Piece>& pieces) {
    const std::string local = (tmp.path() / "w" / dir).string();
    auto x = index::NewSqliteOsIndexer(nullptr, local, nullptr);
    ASSERT_TRUE(x);
    for (const auto& p : pieces) ASSERT_TRUE((*x)->AddUID(p.key, dir + "/" + p.file, p.offset, 100, 10));
    ASSERT_TRUE((*x)->Close());
    std::ifstream in(local + "/day.index.db", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    peer.Put("b/" + dir + "/day.index.db", bytes.str());
    peer.Put("b/" + dir + "/seg1", "segment bytes");
  }
  std::unique_ptr<DirectFinder> Make() { return std::make_unique<DirectFinder>(store.get(), "caps", log, opts); }

  testing::TempDir tmp;
  ts::S3Peer peer{tmp.path()};
  std::unique_ptr<os::ObjectStore> store;
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  index::Options opts;
};

TEST_F(Finder, OpensOneIndexPerDayDirectory) {
  Day("caps/2024-05-01", {{"C1", "seg1", 0}});
  Day("caps/old-2024-05-01", {{"C1", "seg1", 0}});
  peer.Put("b/caps/loose-object", "x");
  peer.Put("b/caps/2024-05/seg1", "x");
  peer.Put("b/caps/2024-05-02x/seg1", "x");
  peer.Put("b/elsewhere/2024-05-03/day.index.db", "x");  // outside the root
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  EXPECT_EQ(f->OpenDays(), (std::vector<std::string>{"caps/2024-05-01", "caps/old-2024-05-01"}));
  // A second refresh keeps the open indexes as they are.
  ASSERT_TRUE(f->UpdateIndexes());
  EXPECT_EQ(f->OpenDays().size(), 2u);
}

TEST_F(Finder, JoinsDaysInDayOrderAndFailsWholeOnAnyIndex) {
  Day("caps/2024-05-02", {{"Cx", "seg1", 50}, {"Cx", "seg1", 5}});
  Day("caps/2024-05-01", {{"Cx", "seg1", 900}, {"Cy", "seg1", 1}});
  Day("caps/2024-05-03", {{"Cz", "seg1", 7}});
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  auto got = f->Find("Cx");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<ZIPLocation>{{"caps/2024-05-01/seg1", 900, 10, 100},
                                            {"caps/2024-05-02/seg1", 5, 10, 100},
                                            {"caps/2024-05-02/seg1", 50, 10, 100}}));
  auto nothing = f->Find("Cnone");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // Day 3's index stops answering (a fresh finder: the first one holds
  // the pages it read, since an index file never changes).
  peer.Fail([](const testing::HttpRequest& r) { return r.target.find("2024-05-03/day.index.db") != std::string::npos; },
            503);
  f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  auto broken = f->Find("Cx");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("503"));
  bool logged = false;
  for (const auto& l : log->lines) logged = logged || l.starts_with("failed to find uid %s in %s Cx");
  EXPECT_TRUE(logged);
}

TEST_F(Finder, RangeSearchesReportEveryFailedIndex) {
  Day("caps/2024-05-01", {{"20240501000001", "seg1", 1}});
  Day("caps/2024-05-02", {{"20240502000001", "seg1", 2}});
  Day("caps/2024-05-03", {{"20240503000001", "seg1", 3}});
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  auto all = f->FindRangeLocations("20240501000000", "20240503999999");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto none = f->FindRangeLocations("20240601000000", "20240601999999");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  peer.Fail([](const testing::HttpRequest& r) { return r.target.find("2024-05-02/day.index.db") != std::string::npos; },
            503);
  f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  // Found elsewhere, yet one day failed: the capture would be incomplete.
  auto partial = f->FindRangeLocations("20240501000000", "20240503999999");
  ASSERT_FALSE(partial);
  EXPECT_THAT(partial.error().Message(), HasSubstr("503"));
  // Nothing found and a day failed: an outage, not "no capture".
  auto outage = f->FindRangeLocations("20240601000000", "20240601999999");
  ASSERT_FALSE(outage);
  EXPECT_THAT(outage.error().Message(), HasSubstr("503"));
}

TEST_F(Finder, NoDayDirectoriesGiveNothingAndNoError) {
  peer.Put("b/caps/readme", "x");
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  EXPECT_TRUE(f->OpenDays().empty());
  EXPECT_TRUE(f->Find("C1").value().empty());
  EXPECT_TRUE(f->FindRangeLocations("0", "9").value().empty());
}

TEST_F(Finder, AListingFailureIsLoggedAndKeepsTheSet) {
  Day("caps/2024-05-01", {{"C1", "seg1", 0}});
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  peer.Fail([](const testing::HttpRequest& r) { return r.target.find("list-type=2") != std::string::npos; }, 500);
  auto st = f->UpdateIndexes();
  ASSERT_FALSE(st);
  EXPECT_EQ(f->OpenDays().size(), 1u);
  ASSERT_FALSE(log->lines.empty());
  EXPECT_THAT(log->lines.back(), HasSubstr("failed to read dir %s caps"));
  // The request's end stops a listing too.
  std::stop_source gone;
  gone.request_stop();
  EXPECT_FALSE(f->UpdateIndexes(gone.get_token()));
}

TEST(FinderLocal, AVanishedDayIsClosedAtTheNextRefresh) {
  testing::TempDir tmp;
  auto store = os::New("local", {os::WithBucket(tmp.path().string())});
  ASSERT_TRUE(store);
  for (const char* day : {"caps/2024-05-01", "caps/2024-05-02"}) {
    std::filesystem::create_directories(tmp.path() / day);
    std::ofstream(tmp.path() / day / "seg1") << "x";
  }
  DirectFinder f(store->get(), "caps", nullptr);
  ASSERT_TRUE(f.UpdateIndexes());
  EXPECT_EQ(f.OpenDays().size(), 2u);
  std::filesystem::remove_all(tmp.path() / "caps/2024-05-01");
  ASSERT_TRUE(f.UpdateIndexes());
  EXPECT_EQ(f.OpenDays(), std::vector<std::string>{"caps/2024-05-02"});
}

TEST_F(Finder, RunRefreshesUntilClosed) {
  Day("caps/2024-05-01", {{"C1", "seg1", 0}});
  auto f = Make();
  std::stop_source request;
  f->Run(request.get_token(), std::chrono::hours(1));
  EXPECT_EQ(f->OpenDays().size(), 1u);  // the first refresh ran in the caller
  f->Close();                           // ends the waiting refresh; nothing opens after it
  EXPECT_TRUE(f->OpenDays().empty());
  EXPECT_FALSE(f->UpdateIndexes());
  EXPECT_TRUE(f->OpenDays().empty());
}

}  // namespace
}  // namespace tavrin::zpcapkit::finder
