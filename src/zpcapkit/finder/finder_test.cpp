/*
 * Drives DirectFinder over day directories written through a store client, once for each kind in
 * kCloudKinds, with one more test on a local directory. A test writes its days, builds a finder
 * with Make and calls UpdateIndexes or Run, because the finder knows only the days present at its
 * last refresh. Failures and silences are set on the service for matching requests, so the
 * finder's own store and index calls meet them. Recorder collects the log, which lets a test check
 * that an error was reported as well as returned.
 */
#include "zpcapkit/finder/finder.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "testing/capturefixture/capturefixture.h"
#include "testing/testing.h"

namespace tavrin::zpcapkit::finder {
namespace {

using ::testing::HasSubstr;
namespace os = objectstore;
namespace cf = testing::capturefixture;
using index::ZIPLocation;

// Keeps each message unformatted and adds only the first value and the error, so an expected line
// reads "failed to find uid %s in %s Cx". The mutex is needed because lookups log from pool
// threads.
class Recorder final : public index::Logger {
 public:
  void Error(const std::optional<util::Error>& err, std::string_view message,
             const std::vector<std::string>& values) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(message) + (values.empty() ? "" : " " + values[0]) + (err ? ": " + err->Message() : ""));
  }
  // Hands back the same recorder, so what the finder logs under its own name lands in the same
  // list. With self unset this would be null and the finder would log nothing.
  std::shared_ptr<index::Logger> Named(std::string_view) const override { return self.lock(); }
  bool Has(std::string_view prefix) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  // Weak, since a shared pointer to itself would keep the recorder alive forever.
  std::weak_ptr<Recorder> self;
};

// A piece of `n` packets under `key` in segment "seg1".
cf::PieceSpec Piece(const std::string& key, int n, uint32_t seed, cf::Codec codec = cf::Codec::kZstd) {
  return {key, "seg1", cf::Packets(n, seed), codec};
}

// The finder over one of the three services, bucket "b", root "caps".
class Finder : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    service = std::make_unique<cf::StoreService>(GetParam(), tmp.path());
    store = service->Store("b");
    ASSERT_TRUE(store);
    // Has to be set before Make, as the finder's constructor calls Named.
    log->self = log;
    opts.index = service->IndexOptions();
  }
  // A day directory as sensors leave it: segment objects and their index.
  std::vector<cf::WrittenPiece> Day(const std::string& dir, const std::vector<cf::PieceSpec>& pieces) {
    auto w = cf::WriteDay(*store, tmp.path() / "w", dir, pieces);
    EXPECT_TRUE(w) << w.error().Message();
    return w ? *w : std::vector<cf::WrittenPiece>{};
  }
  // Any other object, through the store's client.
  void Object(const std::string& name) {
    const auto path = tmp.Write("o/" + name, "x");
    ASSERT_TRUE(store->UploadFile({}, path.string(), name)) << name;
  }
  // The options are copied here, so a test that changes opts must do it before this call.
  std::unique_ptr<DirectFinder> Make() { return std::make_unique<DirectFinder>(store.get(), "caps", log, opts); }
  // Requests for one day's index file answer `status` from now on.
  void Break(const std::string& day, int status) {
    // Only requests for the index file match. The tests rely on that: UpdateIndexes still succeeds
    // after Break, and the error first shows up in a lookup.
    service->peer().Fail(
        [day](const testing::HttpRequest& r) { return r.target.find(day + "/day.index.db") != std::string::npos; },
        status);
  }

  testing::TempDir tmp;
  std::unique_ptr<cf::StoreService> service;
  std::unique_ptr<os::ObjectStore> store;
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  Options opts;
};

// Two directories end in a date and count. The others fail in different ways: "caps" has no date,
// "caps/2024-05" has no day, and "caps/2024-05-02x" has a letter after it.
TEST_P(Finder, OpensOneIndexPerDayDirectory) {
  Day("caps/2024-05-01", {Piece("C1", 1, 1)});
  Day("caps/old-2024-05-01", {Piece("C1", 1, 2)});
  Object("caps/loose-object");
  Object("caps/2024-05/seg1");
  Object("caps/2024-05-02x/seg1");
  Object("elsewhere/2024-05-03/day.index.db");  // outside the root
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  EXPECT_EQ(f->OpenDays(), (std::vector<std::string>{"caps/2024-05-01", "caps/old-2024-05-01"}));
  // A second refresh keeps the open indexes as they are.
  ASSERT_TRUE(f->UpdateIndexes());
  EXPECT_EQ(f->OpenDays().size(), 2u);
}

// A capture spanning midnight: both days' pieces, earlier day first, read
// back from the store by the ranges found and expanded to their packets.
TEST_P(Finder, JoinsDaysInDayOrderAndReadsThePiecesBack) {
  // The later day is written first, so the expected order can't come from the order of writing.
  auto second = Day("caps/2024-05-02", {Piece("Cx", 3, 1, cf::Codec::kDeflate), Piece("Cx", 2, 2)});
  auto first = Day("caps/2024-05-01", {Piece("Cy", 1, 3), Piece("Cx", 4, 4, cf::Codec::kDeflate)});
  Day("caps/2024-05-03", {Piece("Cz", 1, 5)});
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  auto got = f->Find("Cx");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<ZIPLocation> want;
  for (const auto* day : {&first, &second})
    for (const auto& l : cf::LocationsOf(*day, "Cx")) want.push_back(index::ToZIPLocation(l));
  // One piece from the first day and two from the second. Without this check, two empty lists
  // would compare equal and prove nothing.
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(*got, want);
  auto pcaps = cf::ReadPieces(*store, *got);
  ASSERT_TRUE(pcaps) << pcaps.error().Message();
  // Index 1 of the first day, because its index 0 is the "Cy" piece that the search must leave
  // out.
  EXPECT_EQ(*pcaps, (std::vector<std::string>{first[1].pcap, second[0].pcap, second[1].pcap}));
  auto nothing = f->Find("Cnone");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_P(Finder, AUidSearchFailsWholeOnAnyIndex) {
  Day("caps/2024-05-01", {Piece("Cx", 1, 1)});
  Day("caps/2024-05-02", {Piece("Cx", 1, 2)});
  Day("caps/2024-05-03", {Piece("Cz", 1, 3)});
  // The broken day holds no "Cx" piece, yet the search has to fail, since the finder can't know
  // that without reading its index.
  Break("2024-05-03", 503);
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  auto broken = f->Find("Cx");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("503"));
  EXPECT_TRUE(log->Has("failed to find uid %s in %s Cx"));
}

TEST_P(Finder, RangeSearchesReportEveryFailedIndex) {
  Day("caps/2024-05-01", {Piece("20240501000001", 1, 1)});
  Day("caps/2024-05-02", {Piece("20240502000001", 1, 2)});
  Day("caps/2024-05-03", {Piece("20240503000001", 1, 3)});
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  auto all = f->FindRangeLocations("20240501000000", "20240503999999");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto none = f->FindRangeLocations("20240601000000", "20240601999999");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A fresh finder: the first one holds the pages it read, since an index
  // file never changes.
  Break("2024-05-02", 503);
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

TEST_P(Finder, NoDayDirectoriesGiveNothingAndNoError) {
  Object("caps/readme");
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  EXPECT_TRUE(f->OpenDays().empty());
  // With no index open the search starts no task, and an empty group counts as success.
  EXPECT_TRUE(f->Find("C1").value().empty());
  EXPECT_TRUE(f->FindRangeLocations("0", "9").value().empty());
}

TEST_P(Finder, AListingFailureIsLoggedAndKeepsTheSet) {
  Day("caps/2024-05-01", {Piece("C1", 1, 1)});
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  // The finder returns on a failed listing before it touches the map, which is why the one open
  // day is still there afterwards.
  service->peer().Fail([this](const testing::HttpRequest& r) { return service->IsListing(r); }, 500);
  auto st = f->UpdateIndexes();
  ASSERT_FALSE(st);
  EXPECT_EQ(f->OpenDays().size(), 1u);
  EXPECT_TRUE(log->Has("failed to read dir %s caps"));
  // The request's end stops a listing too.
  std::stop_source gone;
  gone.request_stop();
  EXPECT_FALSE(f->UpdateIndexes(gone.get_token()));
}

TEST_P(Finder, ASilentListingEndsWithATimeOut) {
  Day("caps/2024-05-01", {Piece("C1", 1, 1)});
  // Set before Make copies the options. The first refresh runs under this limit too, and the stall
  // begins only after it.
  opts.list_timeout = std::chrono::milliseconds(300);
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  service->peer().Stall([this](const testing::HttpRequest& r) { return service->IsListing(r); });
  auto st = f->UpdateIndexes();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("listing caps timed out"));
  EXPECT_TRUE(log->Has("failed to read dir %s caps: listing caps timed out"));
  EXPECT_EQ(f->OpenDays(), std::vector<std::string>{"caps/2024-05-01"});
  // Lookups answer from the indexes already open.
  EXPECT_EQ(f->Find("C1").value().size(), 1u);
}

TEST_P(Finder, AVanishedDayIsClosedAtTheNextRefresh) {
  Day("caps/2024-05-01", {Piece("C1", 1, 1)});
  Day("caps/2024-05-02", {Piece("C1", 1, 2)});
  auto f = Make();
  ASSERT_TRUE(f->UpdateIndexes());
  EXPECT_EQ(f->Find("C1").value().size(), 2u);
  // Takes away every object of the day, so the next listing has no name left that leads to its
  // directory.
  service->peer().Remove("b/caps/2024-05-01/");
  ASSERT_TRUE(f->UpdateIndexes());
  EXPECT_EQ(f->OpenDays(), std::vector<std::string>{"caps/2024-05-02"});
  EXPECT_EQ(f->Find("C1").value().size(), 1u);
}

TEST_P(Finder, RunRefreshesUntilClosed) {
  Day("caps/2024-05-01", {Piece("C1", 1, 1)});
  auto f = Make();
  std::stop_source request;
  // An hour is far longer than the test should last, so Close has to break off the loop's wait
  // instead of sitting it out.
  f->Run(request.get_token(), std::chrono::hours(1));
  EXPECT_EQ(f->OpenDays().size(), 1u);  // the first refresh ran in the caller
  f->Close();                           // ends the waiting refresh; nothing opens after it
  EXPECT_TRUE(f->OpenDays().empty());
  // Close has requested a stop on closing_, which cancels the listing. Should the listing finish
  // anyway, closed_ still refuses the update.
  EXPECT_FALSE(f->UpdateIndexes());
  EXPECT_TRUE(f->OpenDays().empty());
}

// The readers stream the pieces found as one capture, and outlive the
// finder that made them (they need the store only).
TEST_P(Finder, ReadersStreamWhatWasFound) {
  auto first = Day("caps/2024-05-01", {Piece("20240501100000", 2, 1), Piece("C9", 3, 2, cf::Codec::kDeflate)});
  auto second = Day("caps/2024-05-02", {Piece("C9", 4, 3), Piece("20240502100000", 1, 4)});
  // This empties the fixture's store, so the finders below are built on the shared pointer and
  // Make can't be used from here on.
  std::shared_ptr<os::ObjectStore> shared = std::move(store);
  auto read = [](pcap::Reader& r) {
    auto s = r.Open();
    EXPECT_TRUE(s);
    auto all = s ? fileapi::ReadAll(**s) : util::Result<std::string>(util::Fail("not open"));
    EXPECT_TRUE(all) << (all ? "" : all.error().Message());
    return all.value_or("");
  };
  // Declared outside the block so that the readers are still there once the finder is destroyed.
  std::unique_ptr<pcap::Reader> uid, range, none, empty_range;
  {
    DirectFinder f(shared, "caps", log, opts);
    ASSERT_TRUE(f.UpdateIndexes());
    auto got = f.GetFile("C9");
    ASSERT_TRUE(got) << got.error().Message();
    uid = std::move(*got);
    auto r = f.GetRange("20240501000000", "20240502235959");
    ASSERT_TRUE(r) << r.error().Message();
    range = std::move(*r);
    auto n = f.GetFile("Cnone");
    ASSERT_TRUE(n);
    none = std::move(*n);
    auto e = f.GetRange("20250101000000", "20250101235959");
    ASSERT_TRUE(e);
    empty_range = std::move(*e);
  }
  // An unknown uid gives no reader at all, while an empty range gives a reader of size 0.
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(empty_range);
  EXPECT_EQ(empty_range->Size(), 0);
  ASSERT_TRUE(uid && range);
  // Cuts off the header each piece was written with, because the joined capture has a single one
  // in front: for "C9" that is one header, then the 3 packets of the first day and the 4 of the
  // second.
  auto records = [](const std::string& p) { return p.substr(cf::kPcapHeaderSize); };
  EXPECT_EQ(read(*uid), pcap::CaptureHeader() + records(first[1].pcap) + records(second[0].pcap));
  // The range takes the two pieces with timestamp keys, 2 packets and 1. The "C9" pieces stay out,
  // as "C" sorts after "2".
  EXPECT_EQ(read(*range), pcap::CaptureHeader() + records(first[0].pcap) + records(second[1].pcap));
  EXPECT_EQ(uid->Size(), static_cast<int64_t>(cf::kPcapHeaderSize + records(first[1].pcap).size() +
                                               records(second[0].pcap).size()));

  // A failing day fails the lookups instead of shortening the capture.
  Break("2024-05-02", 503);
  // A new finder, as the one above ended with its block. Its refresh still succeeds, and the
  // broken day shows only in the lookups.
  DirectFinder f(shared, "caps", log, opts);
  ASSERT_TRUE(f.UpdateIndexes());
  EXPECT_FALSE(f.GetFile("C9"));
  EXPECT_TRUE(log->Has("failed to find uid %s C9"));
  EXPECT_FALSE(f.GetRange("20240501000000", "20240502235959"));
  EXPECT_TRUE(log->Has("failed to find provided range %s-%s 20240501000000"));
}

// The kind becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Services, Finder, ::testing::ValuesIn(cf::kCloudKinds),
                         [](const auto& info) { return info.param; });

// A local store's day directories are listed the same way.
TEST(FinderLocal, AVanishedDayIsClosedAtTheNextRefresh) {
  testing::TempDir tmp;
  auto store = os::New("local", {os::WithBucket(tmp.path().string())});
  ASSERT_TRUE(store);
  for (const char* day : {"caps/2024-05-01", "caps/2024-05-02"}) {
    std::filesystem::create_directories(tmp.path() / day);
    // The day gets a segment but no index file, and the refresh is expected to open an index for
    // it all the same.
    std::ofstream(tmp.path() / day / "seg1") << "x";
  }
  // Without a logger the finder's own errors are dropped, so here the returned status is the only
  // sign of a failed refresh.
  DirectFinder f(store->get(), "caps", nullptr);
  ASSERT_TRUE(f.UpdateIndexes());
  EXPECT_EQ(f.OpenDays().size(), 2u);
  std::filesystem::remove_all(tmp.path() / "caps/2024-05-01");
  ASSERT_TRUE(f.UpdateIndexes());
  EXPECT_EQ(f.OpenDays(), std::vector<std::string>{"caps/2024-05-02"});
}

}  // namespace
}  // namespace tavrin::zpcapkit::finder
