/*
 * Tests the index end to end: on local files, then against test services for S3, GCS and Azure,
 * and last in cases that need one S3 service alone. WriteFixture builds a small index that the
 * local lookups read directly and the remote fixtures upload, so both modes can be held to the
 * same answers. The services record their requests, which lets the tests count ranged reads, look
 * at their bounds and make a chosen read fail. The failure tests repeat one lookup with a
 * different read broken each time and accept only the whole answer or an error.
 */
#include "zpcapkit/indexer/indexer.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "testing/testing.h"
#include "testing/capturefixture/capturefixture.h"
#include "zpcapkit/objectstore/testsupport/peers.h"

namespace tavrin::zpcapkit::index {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace os = objectstore;
namespace ts = objectstore::testsupport;
namespace cf = testing::capturefixture;

// Keeps every line, with its values filled in.
class Recorder final : public Logger {
 public:
  // The message stays the unfilled template with its values beside it, so a test can match one
  // without the other. error is empty when the index passed none.
  struct Line {
    std::string message;
    std::vector<std::string> values;
    std::string error;
  };
  void Error(const std::optional<util::Error>& err, std::string_view message,
             const std::vector<std::string>& values) override {
    std::lock_guard lk(mu_);
    lines_.push_back({std::string(message), values, err ? err->Message() : ""});
  }
  // Returns the recorder itself, not a copy, so that lines logged under the new name land where
  // the test looks. It needs the self pointer that Make sets; without it the result is null.
  std::shared_ptr<Logger> Named(std::string_view name) const override {
    names_.emplace_back(name);
    return self_.lock();
  }
  static std::shared_ptr<Recorder> Make() {
    auto r = std::make_shared<Recorder>();
    r->self_ = r;
    return r;
  }
  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Compares the template as the index passed it, "%s" included, so the values play no part.
  bool Has(std::string_view message) const {
    for (const auto& l : lines())
      if (l.message == message) return true;
    return false;
  }
  // Mutable because Named is const and still has to note the name.
  mutable std::vector<std::string> names_;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  // Weak, because a shared pointer to itself would keep the recorder alive for good.
  std::weak_ptr<Recorder> self_;
};

// len is the decompressed length and clen the compressed one, in the order AddUID takes them.
struct Row {
  std::string key, file;
  int64_t offset, len, clen;
};

// The rows of the shared fixture: keys out of order, a duplicate row, a key
// spread over two segments, and time-text keys for the range lookups.
const std::vector<Row> kRows = {
    {"CuidB", "2024-05-01/seg2.zst", 500, 2048, 700},  {"CuidA", "2024-05-01/seg1.zst", 100, 1024, 300},
    {"CuidB", "2024-05-01/seg1.zst", 900, 4096, 1200}, {"CuidB", "2024-05-01/seg1.zst", 900, 4096, 1200},
    {"CuidB", "2024-05-01/seg1.zst", 0, 100, 50},      {"20240501100000", "2024-05-01/seg1.zst", 0, 100, 50},
    {"20240501100100", "2024-05-01/seg2.zst", 10, 20, 30}, {"20240501100200", "2024-05-01/seg3.zst", 5, 6, 7},
    {"202405011002000", "2024-05-01/seg3.zst", 8, 9, 10},
};

// Range lookups over the fixture rows: both bounds included, a key that
// only begins with the last bound left out, reversed bounds empty.
struct RangeCase {
  std::string first, last;
  // Counts the pieces found, not the keys. In the fixture a time key has one piece, so the two
  // agree.
  size_t want;
};
// In the fifth case the last bound is the longer key itself, so it counts along with
// 20240501100200, its beginning: 2 pieces.
const std::vector<RangeCase> kRanges = {{"20240501100000", "20240501100200", 3},
                                        {"20240501100000", "20240501100000", 1},
                                        {"20240501100100", "20240501100200", 2},
                                        {"20240501100200", "20240501100200", 1},
                                        {"20240501100200", "202405011002000", 2},
                                        {"20240501100200", "20240501100000", 0},
                                        {"20240501100300", "20240501109999", 0}};

// Writes the fixture rows into a local index under `dir`.
void WriteFixture(const std::string& dir, const std::vector<Row>& rows = kRows) {
  auto x = NewSqliteOsIndexer(nullptr, dir, nullptr);
  ASSERT_TRUE(x) << x.error().Message();
  for (const auto& r : rows) ASSERT_TRUE((*x)->AddUID(r.key, r.file, r.offset, r.len, r.clen));
  // Close writes the queued rows, so no Flush is needed before it.
  ASSERT_TRUE((*x)->Close());
}

// Without a status pointer a failed lookup fails the test here. With one the caller judges it, and
// also gets the pieces visited before the failure.
std::vector<Location> RangeOf(SqliteOsIndexer& x, const std::string& first, const std::string& last,
                              util::Status* status = nullptr) {
  std::vector<Location> out;
  auto st = x.FindRange(first, last, [&](const Location& l) { out.push_back(l); });
  if (status) *status = st;
  EXPECT_TRUE(status || st) << st.error().Message();
  return out;
}

// ---- local mode ----

TEST(LocalIndex, WritesInBatchesOf500AndReopensTheSameFile) {
  testing::TempDir dir;
  const std::string day = (dir.path() / "caps/2024-05-01").string();
  std::vector<size_t> batches;
  Options o;
  // Records the size of each stored batch, which is the only view the test has of how Flush splits
  // the rows.
  o.on_batch_insert = [&](size_t n) { batches.push_back(n); };
  auto log = Recorder::Make();
  auto x = NewSqliteOsIndexer(nullptr, day, log, o);
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_EQ(log->names_, std::vector<std::string>{"sqlite_os_indexer"});
  EXPECT_EQ((*x)->String(), day + "/day.index.db");
  // 1001 pieces are two full batches and one row over. The keys all differ, which the count from
  // Scan relies on further down.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE((*x)->AddUID(util::Sprintf("C%04d", i), "seg1", i * 10, 100, 10));
  ASSERT_TRUE((*x)->Flush());
  // The rows numbered 500 and 1000 each fill a batch inside the loop; the last insert carries the
  // one left.
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 1}));
  batches.clear();
  ASSERT_TRUE((*x)->Flush());  // nothing pending: no insert at all
  EXPECT_TRUE(batches.empty());
  ASSERT_TRUE((*x)->Close());
  // A write-ahead log beside the index would not travel with the single file that sensors upload.
  EXPECT_FALSE(std::filesystem::exists(day + "/day.index.db-wal"));

  // The schema script runs again on the existing file; known segments keep
  // their rows, so a new addition to seg1 does not make a second seg1 row.
  auto again = NewSqliteOsIndexer(nullptr, day, log, o);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->String(), day + "/day.index.db");
  ASSERT_TRUE((*again)->AddUID("C0000", "seg1", 99999, 1, 1));
  ASSERT_TRUE((*again)->Flush());
  auto found = (*again)->FindUID("C0000");
  ASSERT_TRUE(found);
  // The first piece of C0000 comes from the earlier run, where i = 0 gave offset 0. The new one
  // has the larger offset and follows it.
  EXPECT_EQ(*found, (std::vector<Location>{{"seg1", 0, 100, 10}, {"seg1", 99999, 1, 1}}));
  auto all = (*again)->Scan();
  ASSERT_TRUE(all);
  // The added piece belongs to a key already there, so the number of keys stays at 1001.
  EXPECT_EQ(all->size(), 1001u);
  ASSERT_TRUE((*again)->Close());
  // Read with SQLite directly, since the index has no call that shows the rows of segments.
  auto db = sql::OpenSQLite(day + "/day.index.db", [] {
    sql::SQLiteOptions s;
    s.wal = false;
    return s;
  }());
  ASSERT_TRUE(db);
  auto segs = (*db)->QueryRow("select count(*) from segments");
  int64_t n = 0;
  ASSERT_TRUE(segs.Scan(n));
  EXPECT_EQ(n, 1);
}

TEST(LocalIndex, LookupsOrderDeduplicateAndIncludeBothBounds) {
  testing::TempDir dir;
  const std::string day = (dir.path() / "2024-05-01").string();
  WriteFixture(day);
  // A second index object does the reading, so the answers come from the file and not from
  // anything the writer held in memory.
  auto x = NewSqliteOsIndexer(nullptr, day, nullptr);
  ASSERT_TRUE(x);
  auto b = (*x)->FindUID("CuidB");
  ASSERT_TRUE(b) << b.error().Message();
  // The piece at offset 900 is stored twice and comes back once. seg2 was added first but sorts
  // after both seg1 pieces.
  EXPECT_EQ(*b, (std::vector<Location>{{"2024-05-01/seg1.zst", 0, 100, 50},
                                       {"2024-05-01/seg1.zst", 900, 4096, 1200},
                                       {"2024-05-01/seg2.zst", 500, 2048, 700}}));
  auto none = (*x)->FindUID("Cnothing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const auto& c : kRanges) EXPECT_EQ(RangeOf(**x, c.first, c.last).size(), c.want) << c.first << ".." << c.last;

  auto all = (*x)->Scan();
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& u : *all) keys.push_back(u.Key);
  // Text order puts digits before capital letters, and a key before a longer one that begins with
  // it.
  EXPECT_EQ(keys, (std::vector<std::string>{"20240501100000", "20240501100100", "20240501100200", "202405011002000",
                                            "CuidA", "CuidB"}));
  // CuidB is the last key, so its entry from Scan must equal what FindUID gave.
  EXPECT_EQ(all->back().Locations, *b);
  EXPECT_EQ(ToZIPLocation((*b)[1]), (ZIPLocation{"2024-05-01/seg1.zst", 900, 1200, 4096}));
}

TEST(LocalIndex, LocalStoreOpensBelowItsRoot) {
  testing::TempDir dir;
  auto store = os::New("local", {os::WithBucket((dir.path() / "root").string())});
  ASSERT_TRUE(store);
  // A store of the local kind names a root directory, so the index opens below it in local mode
  // and accepts additions.
  auto x = NewSqliteOsIndexer(store->get(), "caps/2024-05-01", nullptr);
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_FALSE((*x)->remote());
  // The directories caps and 2024-05-01 don't have to exist beforehand; the opening creates them
  // below the root.
  EXPECT_EQ((*x)->String(), (dir.path() / "root/caps/2024-05-01/day.index.db").string());
  ASSERT_TRUE((*x)->AddUID("C1", "s", 1, 2, 3));
  ASSERT_TRUE((*x)->Close());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "root/caps/2024-05-01/day.index.db"));
}

TEST(LocalIndex, UnknownSegmentsAreSkippedWithALogLine) {
  testing::TempDir dir;
  // A segment row that cannot be stored leaves its locations unwritten.
  {
    sql::SQLiteOptions s;
    s.wal = false;
    auto db = sql::OpenSQLite((dir.path() / "day.index.db").string(), s);
    ASSERT_TRUE(db);
    // The table is there before the index opens, so IF NOT EXISTS leaves it with its CHECK, and
    // the later insert of 'bad' fails.
    ASSERT_TRUE((*db)->ExecRC("CREATE TABLE segments (filename TEXT CHECK (filename <> 'bad'))"));
  }
  auto log = Recorder::Make();
  auto x = NewSqliteOsIndexer(nullptr, dir.path().string(), log);
  ASSERT_TRUE(x) << x.error().Message();
  ASSERT_TRUE((*x)->AddUID("C1", "bad", 1, 2, 3));
  ASSERT_TRUE((*x)->AddUID("C1", "good", 4, 5, 6));
  // Flush still succeeds: a file without a segment row loses its own pieces and leaves the others
  // alone.
  ASSERT_TRUE((*x)->Flush());
  auto lines = log->lines();
  // One line comes from the failed insert of the segment row, the other from skipping the piece
  // that needed it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "failed to create segment for file %s");
  EXPECT_EQ(lines[0].values, std::vector<std::string>{"bad"});
  EXPECT_THAT(lines[0].error, HasSubstr("CHECK constraint failed"));
  EXPECT_EQ(lines[1].message, "failed to find segment id for file %s");
  // Empty because the skipped piece is reported without an underlying error.
  EXPECT_EQ(lines[1].error, "");
  // The lookup also passes the schema check, which compares column names and types and takes no
  // notice of the CHECK.
  EXPECT_EQ((*x)->FindUID("C1").value(), (std::vector<Location>{{"good", 4, 5, 6}}));
}

// ---- remote mode, against the three services ----

class RemoteIndex : public ::testing::TestWithParam<std::string> {
 protected:
  // Leaves the index in two places: local_day on disk as the reference, and the same file as an
  // object in the store.
  void SetUp() override {
    service = std::make_unique<cf::StoreService>(GetParam(), dir.path());
    peer = &service->peer();
    store = service->Store("caps");
    ASSERT_TRUE(store);
    local_day = (dir.path() / "local/2024-05-01").string();
    WriteFixture(local_day);
    Upload(local_day, "2024-05-01");
  }
  // The index file of a local day directory, through the store's client.
  void Upload(const std::string& local, const std::string& day) {
    // The object name must match what the index builds from the day: the day, one slash and the
    // file name.
    ASSERT_TRUE(store->UploadFile({}, local + "/day.index.db", day + "/day.index.db"));
  }

  // A null `on` means the fixture's own store. The index only borrows the store, so the store has
  // to outlive the result.
  util::Result<std::unique_ptr<SqliteOsIndexer>> Open(std::shared_ptr<Logger> log = nullptr,
                                                     os::ObjectStore* on = nullptr,
                                                     const std::string& day = "2024-05-01") {
    return NewSqliteOsIndexer(on ? on : store.get(), day, std::move(log), service->IndexOptions());
  }
  int RangeGets() const { return service->IndexRangeGets(); }
  // Counts the one-byte requests by which a reader learns the object's size. One of them stands
  // for one reader that began to read.
  int Probes() const {
    int n = 0;
    for (const auto& r : peer->requests())
      if (r.Header("Range") == "bytes=0-0") ++n;
    return n;
  }

  // Declared first and so destroyed last, after the service that was given its path.
  testing::TempDir dir;
  std::unique_ptr<cf::StoreService> service;
  // Points into service and is valid only as long as that lives.
  ts::PeerBase* peer = nullptr;
  std::unique_ptr<os::ObjectStore> store;
  std::string local_day;
};

TEST_P(RemoteIndex, AnswersAsTheLocalFileDoesThroughRangedReads) {
  auto local = NewSqliteOsIndexer(nullptr, local_day, nullptr);
  ASSERT_TRUE(local);
  auto log = Recorder::Make();
  auto x = Open(log);
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_TRUE((*x)->remote());
  // Empty because only a local opening sets the path.
  EXPECT_EQ((*x)->String(), "");
  EXPECT_EQ(RangeGets(), 0);  // nothing is read at opening

  // Cnone is in neither index, so both must give an empty list and no error.
  for (const std::string key : {"CuidA", "CuidB", "Cnone"}) {
    auto want = (*local)->FindUID(key);
    auto got = (*x)->FindUID(key);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *want) << key;
  }
  for (const auto& c : kRanges) {
    auto got = RangeOf(**x, c.first, c.last);
    EXPECT_EQ(got.size(), c.want) << c.first << ".." << c.last;
    EXPECT_EQ(got, RangeOf(**local, c.first, c.last)) << c.first << ".." << c.last;
  }
  EXPECT_EQ((*x)->Scan().value(), (*local)->Scan().value());
  // Every read was one ranged GET, all counted, through a URL signed for
  // 15 minutes, not a week; the size was probed once for the opening,
  // whatever number of connections its pool made.
  EXPECT_GT(RangeGets(), 0);
  // Two independent counts must agree: what the readers say they sent and what the service
  // received.
  EXPECT_EQ((*x)->range_gets(), RangeGets());
  EXPECT_EQ(Probes(), 1);
  // Each Range names the first and last byte of one read of the engine:
  // the probe, the 100-byte header, or whole pages, never past the end.
  const auto size = static_cast<int64_t>(std::filesystem::file_size(local_day + "/day.index.db"));
  for (const auto& r : peer->requests()) {
    const std::string range = r.Header("Range");
    // Requests without a Range, such as the fixture's upload, are not reads of the index.
    if (range.empty()) continue;
    int64_t first = -1, last = -1;
    ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last), 2) << range;
    EXPECT_LT(last, size) << range;
    // Both ends of a Range are included, so the page at 8192 is bytes=8192-12287, and 12287 - 8192
    // + 1 = 4096. The header is 0-99 and the probe 0-0.
    EXPECT_TRUE((first == 0 && (last == 0 || last == 99)) || (first % 4096 == 0 && last - first + 1 == 4096)) << range;
  }
  for (const auto& r : peer->requests()) {
    if (r.method != "GET" || r.target.find("day.index.db") == std::string::npos) continue;
    if (GetParam() == "s3") {
      // 900 seconds are the 15 minutes of url_lifetime. An Azure URL states a point in time, not a
      // duration, so that service has no such check here.
      EXPECT_THAT(r.target, HasSubstr("X-Amz-Expires=900"));
    } else if (GetParam() == "gcs") {
      EXPECT_THAT(r.target, HasSubstr("X-Goog-Expires=900"));
    }
  }

  EXPECT_EQ((*x)->AddUID("k", "f", 1, 2, 3).error().Message(), "operation not supported");
  EXPECT_TRUE((*x)->Flush().error().Is(ErrNotSupported));
  EXPECT_TRUE((*x)->Close());
  // Close runs Flush first, which a remote index refuses. That is logged only, and Close still
  // succeeds.
  EXPECT_TRUE(log->Has("failed to flush"));
  EXPECT_FALSE((*x)->FindUID("CuidA"));  // closed
}

TEST_P(RemoteIndex, AMissingFileOpensAndItsFirstQueryFails) {
  auto x = Open(nullptr, nullptr, "2024-05-09");
  // Opening signs a URL and registers a reader, and neither step needs the object to exist.
  ASSERT_TRUE(x) << x.error().Message();
  auto got = (*x)->FindUID("CuidA");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("status 404"));
  EXPECT_THAT(got.error().Message(), HasSubstr("2024-05-09/day.index.db"));
  // Errors name the URL without its query, which holds the signature.
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("Signature")));
  // Azure calls its parameter sig; the check before covers the S3 and GCS names, which end in
  // Signature.
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("sig=")));
  // Both attempts of the query stop at the probe. The second probe belongs to the reopening, whose
  // schema check has to read the file.
  EXPECT_EQ(RangeGets(), 2);  // the first probe, then the reopening's
}

TEST_P(RemoteIndex, AFailedRangeReadNeverGivesAShorterList) {
  auto probe = Open();
  ASSERT_TRUE(probe);
  auto want = (*probe)->Scan();
  ASSERT_TRUE(want);
  // The number of ranged GETs one scan takes on a fresh index. The loop breaks each of them in
  // turn, which works because a fresh index repeats the same reads.
  const int reads = RangeGets();
  // With one read only the probe could be broken, and no failure in the middle of the file would
  // be tested.
  ASSERT_GT(reads, 1);
  for (int k = 1; k <= reads; ++k) {
    for (int twice : {0, 1}) {
      // The k-th range GET of a fresh index answers 503 (once, or also the
      // retry's same GET).
      auto seen = std::make_shared<std::atomic<int>>(0);
      peer->Fail(
          [seen, k, twice](const testing::HttpRequest& r) {
            if (r.Header("Range").empty() || r.target.find("day.index.db") == std::string::npos) return false;
            // When read k fails, the second attempt begins at request k + 1, so its own k-th read
            // is request 2k. For k = 3, requests 1 and 2 pass, 3 fails, 4 and 5 pass, and 6 fails.
            int n = ++*seen;
            // The reopened attempt makes the same reads again from the start.
            return n == k || (twice && n == 2 * k);
          },
          503, twice ? 2 : 1);
      // A new index per round, since one already used may hold pages in its cache and send fewer
      // requests.
      auto x = Open();
      ASSERT_TRUE(x);
      auto got = (*x)->Scan();
      if (twice) {
        ASSERT_FALSE(got) << "503 at read " << k << " of both attempts";
        // The status comes from the reader's own message, which the index adds to the engine's
        // error.
        EXPECT_THAT(got.error().Message(), HasSubstr("503"));
      } else {
        ASSERT_TRUE(got) << "one 503 at read " << k << " is mended by the reopening: " << got.error().Message();
        // Success alone is not enough: comparing with the full list also shows rows that are
        // missing or were gathered twice.
        EXPECT_EQ(*got, *want);
      }
    }
  }
}

TEST_P(RemoteIndex, FilesThatAreNotPlainIndexesAreRefused) {
  struct Case {
    std::string name;
    std::string setup;  // run on a fresh database; "" writes junk bytes instead
    std::string want;
  };
  // A schema the index accepts, so that the trigger case is refused for its trigger and nothing
  // else.
  const std::string tables =
      "CREATE TABLE segments (filename TEXT);"
      "CREATE TABLE idx (uid varchar(32), segment_id int, offset int, len int, compressed_len int);"
      "CREATE INDEX idx_uid ON idx(uid);";
  // In the view case idx has the right name and columns, and idx_uid exists but belongs to the
  // table real. The types and owners listed in sqlite_master give it away before a lookup runs.
  const std::vector<Case> cases = {
      {"view", "CREATE TABLE segments (filename TEXT); CREATE TABLE real (uid varchar(32), segment_id int, offset int,"
               " len int, compressed_len int); CREATE INDEX idx_uid ON real(uid);"
               "CREATE VIEW idx AS SELECT * FROM real",
       "index schema not as expected in"},
      {"trigger", tables + "CREATE TABLE t (x); CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM idx; END",
       "index schema not as expected in"},
      {"column", "CREATE TABLE segments (filename TEXT);"
                 "CREATE TABLE idx (uid varchar(32), segment_id int, offset int, len int);"
                 "CREATE INDEX idx_uid ON idx(uid);",
       "index schema not as expected in"},
      {"no index", "CREATE TABLE segments (filename TEXT);"
                   "CREATE TABLE idx (uid varchar(32), segment_id int, offset int, len int, compressed_len int);",
       "index schema not as expected in"},
      {"junk", "", "file is not a database"},
  };
  for (const auto& c : cases) {
    // The distance from the first element is the case's position, so the files are bad-0.db,
    // bad-1.db and so on.
    const auto file = dir.path() / ("bad-" + std::to_string(&c - cases.data()) + ".db");
    if (c.setup.empty()) {
      // Far longer than the 100-byte header, so the read succeeds and the content is what the
      // engine refuses.
      std::ofstream(file) << std::string(8192, 'x');
    } else {
      sql::SQLiteOptions s;
      s.wal = false;
      auto db = sql::OpenSQLite(file.string(), s);
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->ExecRC(c.setup)) << c.name;
    }
    // The cases overwrite one object in turn. The index opened next has a reader of its own, so
    // nothing read from the previous file can answer for this one.
    ASSERT_TRUE(store->UploadFile({}, file.string(), "2024-06-01/day.index.db")) << c.name;
    auto x = Open(nullptr, nullptr, "2024-06-01");
    // Opening succeeds for bad files as well, since their content is first read by the lookup.
    ASSERT_TRUE(x) << c.name;
    auto got = (*x)->FindUID("CuidA");
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.name;
  }
}

// The index's reader registrations that SQLite still knows.
int RegisteredReaders() {
  int n = 0;
  // SQLite keeps its registrations in a linked list with the default one at the head, so the walk
  // from there reaches them all. It takes no lock, so no index may be opened or closed at the same
  // time.
  for (sqlite3_vfs* v = sqlite3_vfs_find(nullptr); v; v = v->pNext)
    if (std::string_view(v->zName).starts_with("tavrin-range-")) ++n;
  return n;
}

// A day as sensors leave it: pcap pieces compressed both ways, a uid with
// pieces in two segments, time keys, all read back by their byte ranges.
TEST_P(RemoteIndex, PiecesFoundAreReadBackByTheirRanges) {
  // CuidA has a piece in each segment, and each segment mixes both codecs, so a wrong offset or
  // length would show when the pieces are unpacked.
  const std::vector<cf::PieceSpec> pieces = {
      {"CuidA", "seg1.zst", cf::Packets(3, 1), cf::Codec::kZstd},
      {"CuidB", "seg1.zst", cf::Packets(5, 2), cf::Codec::kDeflate},
      {"20240501100000", "seg1.zst", cf::Packets(2, 3), cf::Codec::kZstd},
      {"CuidA", "seg2.zst", cf::Packets(4, 4), cf::Codec::kDeflate},
      {"20240501100001", "seg2.zst", cf::Packets(1, 5), cf::Codec::kZstd},
  };
  auto written = cf::WriteDay(*store, dir.path() / "work", "2024-05-02", pieces);
  ASSERT_TRUE(written) << written.error().Message();
  auto x = Open(nullptr, nullptr, "2024-05-02");
  ASSERT_TRUE(x) << x.error().Message();
  for (const std::string key : {"CuidA", "CuidB"}) {
    auto got = (*x)->FindUID(key);
    ASSERT_TRUE(got) << got.error().Message();
    // Checks the index against the places WriteDay reported, before the pieces themselves are
    // read.
    EXPECT_EQ(*got, cf::LocationsOf(*written, key)) << key;
    std::vector<ZIPLocation> zip;
    for (const auto& l : *got) zip.push_back(ToZIPLocation(l));
    auto pcaps = cf::ReadPieces(*store, zip);
    ASSERT_TRUE(pcaps) << pcaps.error().Message();
    std::vector<cf::Packet> packets;
    for (const auto& p : *pcaps) {
      auto read = cf::ReadPcap(p);
      ASSERT_TRUE(read) << read.error().Message();
      // Packets are joined in the order of the found pieces, file before offset. That equals the
      // order of the list above, because CuidA's seg1 piece stands before its seg2 piece there.
      packets.insert(packets.end(), read->begin(), read->end());
    }
    std::vector<cf::Packet> want;
    for (const auto& p : pieces)
      if (p.key == key) want.insert(want.end(), p.packets.begin(), p.packets.end());
    EXPECT_EQ(packets, want) << key;
  }
  auto times = RangeOf(**x, "20240501100000", "20240501100001");
  // Entries 2 and 4 are the two pieces with time keys. Both bounds are included, and seg1 sorts
  // before seg2.
  EXPECT_EQ(times, (std::vector<Location>{(*written)[2].location, (*written)[4].location}));
}

// A range lookup hands its rows to the visitor and cannot take them back,
// so it is never tried again once a row went out. Its query sorts, which
// reads every page it needs before the first row: a 503 at any of those
// reads is mended by the reopening with the whole list, and one at the
// same read of both attempts fails the lookup. Never fewer rows and success.
TEST_P(RemoteIndex, AFailedRangeReadNeverShortensARangeLookup) {
  // 600 keys spread over seven segments make an index of several pages, so there are reads beyond
  // the header to break. %06d keeps the keys equally long, and the range up to 999999 takes in all
  // of them.
  std::vector<cf::PieceSpec> pieces;
  for (int i = 0; i < 600; ++i)
    pieces.push_back({util::Sprintf("20240503%06d", i), util::Sprintf("seg%d", i % 7), {}, cf::Codec::kZstd});
  ASSERT_TRUE(cf::WriteDay(*store, dir.path() / "work", "2024-05-03", pieces));
  auto probe = Open(nullptr, nullptr, "2024-05-03");
  ASSERT_TRUE(probe);
  // Subtracted below, so that only the GETs of this lookup set the bound of the loop.
  const int before = RangeGets();
  util::Status st;
  const auto want = RangeOf(**probe, "20240503000000", "20240503999999", &st);
  ASSERT_TRUE(st);
  ASSERT_EQ(want.size(), 600u);
  const int reads = RangeGets() - before;
  // More than the probe and the header must be read, or the loop would not reach the pages that
  // hold rows.
  ASSERT_GT(reads, 2);
  for (int k = 1; k <= reads; ++k) {
    for (int twice : {0, 1}) {
      auto seen = std::make_shared<std::atomic<int>>(0);
      peer->Fail(
          [seen, k, twice](const ::tavrin::testing::HttpRequest& r) {
            // Only ranged reads of this day's index are numbered; other requests pass without
            // moving the count.
            if (r.Header("Range").empty() || r.target.find("2024-05-03/day.index.db") == std::string::npos)
              return false;
            int n = ++*seen;
            // The numbering of the scan test holds here too: request 2k is the k-th read of the
            // second attempt.
            return n == k || (twice && n == 2 * k);
          },
          503, twice ? 2 : 1);
      auto x = Open(nullptr, nullptr, "2024-05-03");
      ASSERT_TRUE(x);
      util::Status got_st;
      auto got = RangeOf(**x, "20240503000000", "20240503999999", &got_st);
      if (twice) {
        ASSERT_FALSE(got_st) << "503 at read " << k << " of both attempts, yet success with " << got.size();
        EXPECT_THAT(got_st.error().Message(), HasSubstr("503")) << k;
      } else {
        ASSERT_TRUE(got_st) << "one 503 at read " << k << ": " << got_st.error().Message();
        // The visitor has no reset, so a second attempt made after rows went out would show here
        // as a list with repeated pieces.
        EXPECT_EQ(got, want) << "one 503 at read " << k;
      }
    }
  }
}

TEST_P(RemoteIndex, ARangeRequestAnsweredWithTheWholeFileIsRefused) {
  // A 200 answer carries the file from its first byte, so taking it for the requested range would
  // hand the engine the wrong bytes for any later page.
  peer->IgnoreRange(true);
  auto x = Open();
  ASSERT_TRUE(x);
  // The reopened attempt gets the same kind of answer, so the lookup fails as a whole.
  auto got = (*x)->FindUID("CuidB");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("status 200 instead of 206"));
  peer->IgnoreRange(false);
  // The next lookup reopens and reads as asked.
  auto again = (*x)->FindUID("CuidB");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->size(), 3u);
}

TEST_P(RemoteIndex, ReaderRegistrationsGoAtEveryReopeningAndAtClose) {
  // Only differences from this count are checked, so registrations made elsewhere in the process
  // don't disturb the test.
  const int before = RegisteredReaders();
  auto x = Open();
  ASSERT_TRUE(x);
  // The registration is made at opening, before anything is read.
  EXPECT_EQ(RegisteredReaders(), before + 1);
  ASSERT_TRUE((*x)->FindUID("CuidA"));
  // Each 503 makes a reopening with a reader of its own; the old one goes.
  for (int i = 0; i < 3; ++i) {
    peer->Fail([](const ::tavrin::testing::HttpRequest& r) { return !r.Header("Range").empty(); }, 503, 1);
    auto fresh = Open();  // a fresh index, so that the lookup reads the file
    ASSERT_TRUE(fresh);
    auto got = (*fresh)->FindUID("CuidB");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), 3u);
    // One reader for x and one for fresh: the reader that met the 503 must be gone once the lookup
    // has returned.
    EXPECT_EQ(RegisteredReaders(), before + 2);
    ASSERT_TRUE((*fresh)->Close());
    EXPECT_EQ(RegisteredReaders(), before + 1);
  }
  EXPECT_TRUE((*x)->Close());
  EXPECT_EQ(RegisteredReaders(), before);
  x->reset();
  // Destroying an index that was already closed must leave the count as Close left it.
  EXPECT_EQ(RegisteredReaders(), before);
}

// The lambda puts the service's name into the test names in place of a number.
INSTANTIATE_TEST_SUITE_P(Services, RemoteIndex, ::testing::Values("s3", "gcs", "azure"),
                         [](const auto& info) { return info.param; });

// One S3 service: the fixture's day in bucket "caps".
class RemoteIndexNaming : public ::testing::Test {
 protected:
  void SetUp() override {
    store = service.Store("caps");
    ASSERT_TRUE(store);
    const std::string day = (dir.path() / "l/2024-05-01").string();
    WriteFixture(day);
    ASSERT_TRUE(store->UploadFile({}, day + "/day.index.db", "2024-05-01/day.index.db"));
  }
  int Probes() const {
    int n = 0;
    for (const auto& r : service.peer().requests())
      if (r.Header("Range") == "bytes=0-0") ++n;
    return n;
  }

  // Must stand before service, whose initializer calls dir.path().
  testing::TempDir dir;
  cf::StoreService service{"s3", dir.path()};
  std::unique_ptr<os::ObjectStore> store;
};

TEST_F(RemoteIndexNaming, TwoBucketsWithTheSameDayReadTheirOwnFiles) {
  // Keeps the stores alive for the whole test, since the indexes hold only plain pointers to them.
  std::vector<std::unique_ptr<os::ObjectStore>> stores;
  for (const std::string bucket : {"one", "two"}) {
    const std::string day = (dir.path() / bucket / "2024-05-01").string();
    // The object name will be the same in both buckets while key and segment differ, so an answer
    // from the wrong file is seen at once.
    WriteFixture(day, {{"C-" + bucket, bucket + "/seg", 1, 2, 3}});
    stores.push_back(service.Store(bucket));
    ASSERT_TRUE(stores.back());
    ASSERT_TRUE(stores.back()->UploadFile({}, day + "/day.index.db", "2024-05-01/day.index.db"));
  }
  // Same host, same day directory, same second.
  auto a = NewSqliteOsIndexer(stores[0].get(), "2024-05-01", nullptr, service.IndexOptions());
  auto b = NewSqliteOsIndexer(stores[1].get(), "2024-05-01", nullptr, service.IndexOptions());
  ASSERT_TRUE(a && b);
  // Each index must list its own bucket's key alone. A reader or cache shared under the equal
  // object name would give one of them the other's row.
  EXPECT_EQ((*b)->Scan().value(), (std::vector<UID>{{"C-two", {{"two/seg", 1, 2, 3}}}}));
  EXPECT_EQ((*a)->Scan().value(), (std::vector<UID>{{"C-one", {{"one/seg", 1, 2, 3}}}}));
  EXPECT_TRUE((*a)->Close());
  // The other index keeps reading after the first one's reader is gone.
  EXPECT_EQ((*b)->FindUID("C-two").value().size(), 1u);
}

TEST_F(RemoteIndexNaming, LookupsRunTogetherOnOneIndex) {
  auto x = NewSqliteOsIndexer(store.get(), "2024-05-01", nullptr, service.IndexOptions());
  ASSERT_TRUE(x);
  // Atomic because six threads add to it; the result is checked once, after all have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // The index is new, so the threads also compete for its first opening. Current does that under
  // the lock: one thread opens and checks the file, and the others find it ready.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto got = (*x)->FindUID("CuidB");
        if (!got || got->size() != 3) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // However many connections the pool opened, the size was probed once.
  EXPECT_EQ(Probes(), 1);
}

TEST_F(RemoteIndexNaming, AURLNearItsEndIsSignedAgainBeforeTheNextRead) {
  Options o = service.IndexOptions();
  // The minute kept in reserve takes up the whole lifetime, so the expiry equals the time of
  // opening and the first lookup already renews.
  o.url_lifetime = std::chrono::seconds(60);  // within a minute of its end at once
  auto x = NewSqliteOsIndexer(store.get(), "2024-05-01", nullptr, o);
  ASSERT_TRUE(x);
  // Up to here the service has seen the setup alone, so what comes after this count belongs to the
  // lookups.
  const size_t uploads = service.peer().requests().size();
  ASSERT_EQ((*x)->FindUID("CuidB").value().size(), 3u);
  // One probe and not two: the reader registered at opening was replaced before it read anything.
  EXPECT_EQ(Probes(), 1);
  for (int i = 0; i < 2; ++i) ASSERT_EQ((*x)->FindUID("CuidB").value().size(), 3u);
  // Every lookup opened a new reader under a new URL, which probes anew.
  EXPECT_EQ(Probes(), 3);
  // Holds only if the GETs of replaced readers are carried over, since the current reader made
  // just those of the last lookup.
  EXPECT_EQ((*x)->range_gets(), static_cast<int64_t>(service.peer().requests().size() - uploads));
}

}  // namespace
}  // namespace tavrin::zpcapkit::index
