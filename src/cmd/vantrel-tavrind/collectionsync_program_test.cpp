// Connector fetches and collection syncs across a stop or a crash of the
// running program: a collection whose sync was still held back (its
// source's content already replaced) is kept in the store and synced at the
// next start, and a fetch the stop cuts short is not recorded as a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <condition_variable>
#include <mutex>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "cmd/vantrel-tavrind/testsupport/sitestore.h"
#include "domain/files.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A site whose connector scheduler ticks every second (loopback peers
// allowed, `connectors` more keys of that block), its store made by a first
// start, with an INPUT collection added while no server runs; the
// collection's id (0 on a failure).
int64_t SiteWithCollection(Site& s, const std::string& connectors = "") {
  s.extra.Set("sensors", vxjson::ParseWhole(util::Sprintf(R"({"connectors": {"interval": "1s",
                                                            "allow-loopback-destinations": true%s%s}})",
                                                          connectors.empty() ? "" : ", ", connectors))
                             .value_or(vxjson::JSONValue()));
  s.Write();
  Server first(s);
  EXPECT_TRUE(first.p.WaitForPort(s.port, 90s)) << first.p.Describe();
  EXPECT_EQ(first.Stop(), 0) << first.p.Describe();
  auto db = OpenSiteStore(s);
  if (!db) return 0;
  domain::FileCollection c;
  c.Name = "hosts";
  c.Type = "INPUT";
  c.TenantID = "";
  c.CreatedBy = c.UpdatedBy = "tester";
  EXPECT_TRUE(db->AddFileCollection(c));
  db->Close();
  return c.ID;
}

// A collection whose source's connector delivers at every tick, its sync
// held back for an hour, so that whatever ends the first run surely comes
// first.
class HeldSync : public ::testing::Test {
 protected:
  void SetUp() override {
    collection_ = SiteWithCollection(s_, R"("collection-sync-buffer-duration": "1h")");
    ASSERT_GT(collection_, 0);
    source_ = StoreLinkedConnectorSource(s_, feed_.url() + "/hosts.tsv", "input", collection_);
    ASSERT_GT(source_, 0);
  }
  // Its delivered entries that name a file: "0" or "1".
  std::vector<std::string> Synced() {
    return Texts(s_.data + "/sensor-catalog",
                 util::Sprintf("SELECT CAST(COUNT(*) AS TEXT) FROM FileCollectionData WHERE "
                               "FileCollectionID = %d AND FileID IS NOT NULL",
                               collection_));
  }
  // A first run that fetched the source, its collection's sync still held.
  void Fetched(Server& srv) {
    ASSERT_TRUE(srv.p.WaitForPort(s_.port, 90s)) << srv.p.Describe();
    ASSERT_TRUE(srv.p.WaitForOutput(util::Sprintf("marking file source %d as COMPLETED", source_), 90s))
        << srv.p.Describe();
    EXPECT_EQ(Synced(), kNone) << "the sync is held back";
  }
  // The next start syncs the collection at once; the fetches after it find
  // the same content and leave it, and a start after that has nothing left
  // to sync.
  void SyncedAtTheNextStart() {
    {
      Server again(s_, {}, {"TAVRIN_LOG_LEVEL=DEBUG"});
      ASSERT_TRUE(again.p.WaitForPort(s_.port, 90s)) << again.p.Describe();
      ASSERT_TRUE(again.p.WaitForOutput(
          util::Sprintf("syncing 1 file collections the last run left unsynced: [%d]", collection_), 90s))
          << again.p.Describe();
      EXPECT_TRUE(testing::Eventually([&] { return Synced() == kOne; })) << again.p.Describe();
      EXPECT_TRUE(again.p.WaitForOutput(
          util::Sprintf("Skipping connector processing for file source %d since it already has a file", source_),
          90s))
          << again.p.Describe();
      EXPECT_EQ(Synced(), kOne);
      EXPECT_EQ(again.Stop(), 0) << again.p.Describe();
    }
    Server third(s_, {}, {"TAVRIN_LOG_LEVEL=DEBUG"});
    ASSERT_TRUE(third.p.WaitForPort(s_.port, 90s)) << third.p.Describe();
    EXPECT_EQ(third.Stop(), 0) << third.p.Describe();
    EXPECT_THAT(third.p.Stderr(), Not(HasSubstr("left unsynced"))) << third.p.Describe();
  }

  const std::vector<std::string> kNone = {"0"}, kOne = {"1"};
  testing::HttpServer feed_{[](const testing::HttpRequest& r) {
    testing::HttpResponse out;
    if (r.target != "/hosts.tsv") out.status = 404;
    else out.body = "#fields\tip\tdesc\n198.51.100.9\tscanner\n";
    return out;
  }};
  Site s_;
  int64_t collection_ = 0, source_ = 0;
};

TEST_F(HeldSync, ACollectionWhoseSyncTheStopCameBeforeIsSyncedAtTheNextStart) {
  {
    Server srv(s_, {}, {"TAVRIN_LOG_LEVEL=DEBUG"});
    Fetched(srv);
    ASSERT_EQ(srv.Stop(), 0) << srv.p.Describe();
    EXPECT_THAT(LogMessages(srv.p.Stderr()),
                Contains(util::Sprintf(
                    "kept 1 file collections whose sync the stop came before, for the next start: [%d]", collection_)))
        << srv.p.Describe();
    EXPECT_EQ(Synced(), kNone);
  }
  SyncedAtTheNextStart();
}

// Killed within the hold, the server runs no stop at all: the file's
// replacement itself must have left the collection listed, or it would stay
// stale for good (every later fetch brings the same content and is skipped).
TEST_F(HeldSync, ACollectionWhoseSyncACrashCameBeforeIsSyncedAtTheNextStart) {
  {
    Server srv(s_, {}, {"TAVRIN_LOG_LEVEL=DEBUG"});
    Fetched(srv);
    EXPECT_EQ(srv.Crash(), 128 + SIGKILL) << srv.p.Describe();
    EXPECT_EQ(Synced(), kNone);
  }
  SyncedAtTheNextStart();
}

// A fetch still waiting for its peer when the program stops is cut short,
// and that is no failure of the source: it records no error.
TEST(ServerAPI, AFetchTheStopCutsShortIsNotTheSourcesError) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  testing::HttpServer feed([&](const testing::HttpRequest&) {
    std::unique_lock l(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return released; });
    testing::HttpResponse out;
    out.body = "#fields\tip\tdesc\n198.51.100.9\tscanner\n";
    return out;
  });
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      std::lock_guard g(mu);
      released = true;
      cv.notify_all();
    }
  } release{mu, cv, released};
  Site s;
  const int64_t collection = SiteWithCollection(s);
  ASSERT_GT(collection, 0);
  const int64_t source = StoreLinkedConnectorSource(s, feed.url() + "/held.tsv", "input", collection);
  ASSERT_GT(source, 0);

  Server srv(s, {}, {"TAVRIN_LOG_LEVEL=DEBUG"});
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 90s, [&] { return asked; })) << srv.p.Describe();
  }
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_EQ(Texts(s.data + "/sensor-catalog",
                  util::Sprintf("SELECT CAST(COUNT(*) AS TEXT) FROM FileSourceErrors WHERE FileSourceID = %d", source)),
            std::vector<std::string>{"0"})
      << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
