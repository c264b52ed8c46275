// Reads of the store beside its writers: readers do not wait for a write
// hold, meet the state of the last commit (never a write half done), keep
// one state for the whole of a read hold, and writers still go one at a
// time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/sql/sql.h"
#include "lib/vxsync/channel.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

constexpr const char* kCount = "SELECT count(*) FROM GlobalStorage WHERE Name LIKE 'interleave-%'";

// How long a case waits for a signal of the other thread before it goes on
// (so that a reader that waits for a writer fails its case instead of
// hanging the test).
constexpr auto kPatience = std::chrono::seconds(30);

// What the test thread does, in the order of a case.
enum class Step {
  kBegin,    // a writer starts: one row in its transaction, then it waits
  kHalf,     // ... until that row is written
  kCommit,   // the writer writes its second row and commits (joined)
  kHold,     // the test thread takes a read hold
  kRelease,  // ... and gives it back
  kRead,     // counts the rows through the store's own reads
  kReadTx,   // counts them in a read transaction of its own
  kWriter2,  // a second writer asks (it counts, then adds a row) and waits
  kJoin2,    // ... it is done; what it counted is noted
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<int64_t> seen;  // what kRead, kReadTx and kJoin2 noted
};

class StoreReadsTest : public testsupport::FreshStoreTest {
 protected:
  int64_t CountNow() {
    int64_t n = -1;
    auto st = db_->QueryRow(kCount).Scan(n);
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
};

TEST_F(StoreReadsTest, ReadersBesideWriters) {
  using enum Step;
  const std::vector<Case> cases = {
      {"a hold begun before the write keeps its state across the commit",
       {kHold, kRead, kBegin, kHalf, kRead, kCommit, kRead, kRelease, kRead},
       {0, 0, 0, 2}},
      {"reads beside a half-done write meet the last commit",
       {kBegin, kHalf, kRead, kReadTx, kHold, kRead, kRelease, kCommit, kRead},
       {0, 0, 0, 2}},
      {"a hold taken after the commit meets it", {kBegin, kHalf, kCommit, kHold, kRead, kRelease}, {2}},
      {"a hold's state is that of its first read", {kHold, kBegin, kHalf, kCommit, kRead, kRelease}, {2}},
      {"a second writer waits for the first and meets its commit",
       {kBegin, kHalf, kWriter2, kRead, kCommit, kJoin2, kRead},
       {0, 2, 3}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM GlobalStorage WHERE Name LIKE 'interleave-%'");
    ++round;
    vxsync::OneShot half, go;
    bool waited_too_long = false;
    std::thread writer, writer2;
    int64_t writer2_saw = -1;
    std::optional<ReadHold> hold;
    std::vector<int64_t> seen;
    for (Step s : c.steps) {
      switch (s) {
        case kBegin:
          writer = std::thread([&, round] {
            auto st = db_->Update([&](sql::SmarterTx& tx) -> util::Status {
              tx.Exec("INSERT INTO GlobalStorage (Name, Value) VALUES (?, 'a')",
                      {util::Sprintf("interleave-%d-a", round)});
              half.Fire();
              if (!go.WaitFor(kPatience)) waited_too_long = true;
              tx.Exec("INSERT INTO GlobalStorage (Name, Value) VALUES (?, 'b')",
                      {util::Sprintf("interleave-%d-b", round)});
              tx.Commit();
              return util::Ok();
            });
            EXPECT_TRUE(st) << st.error().Message();
          });
          break;
        case kHalf:
          if (!half.WaitFor(kPatience)) ADD_FAILURE() << "the writer never wrote its first row";
          break;
        case kCommit:
          go.Fire();
          writer.join();
          break;
        case kHold: hold.emplace(db_->DataConsistencyMutex()); break;
        case kRelease: hold.reset(); break;
        case kRead: seen.push_back(CountNow()); break;
        case kReadTx: {
          int64_t n = -1;
          auto st = sql::RunInReadTx(db_->DB(), [&](sql::SmarterTx& tx) { tx.QueryRow(kCount).Scan(n); });
          EXPECT_TRUE(st) << st.error().Message();
          seen.push_back(n);
          break;
        }
        case kWriter2:
          writer2 = std::thread([&, round] {
            auto st = db_->Update([&](sql::SmarterTx& tx) -> util::Status {
              tx.QueryRow(kCount).Scan(writer2_saw);
              tx.Exec("INSERT INTO GlobalStorage (Name, Value) VALUES (?, 'c')",
                      {util::Sprintf("interleave-%d-c", round)});
              tx.Commit();
              return util::Ok();
            });
            EXPECT_TRUE(st) << st.error().Message();
          });
          while (db_->DataConsistencyMutex().state().waiting_writers == 0) std::this_thread::yield();
          break;
        case kJoin2:
          writer2.join();
          seen.push_back(writer2_saw);
          break;
      }
    }
    if (writer.joinable()) {
      go.Fire();
      writer.join();
    }
    if (writer2.joinable()) writer2.join();
    hold.reset();
    EXPECT_FALSE(waited_too_long) << "a read waited for the writer";
    EXPECT_EQ(seen, c.seen);
  }
}

// Rows read under a hold stay readable after it, in the state their first
// row was read in: the hold's read transaction lasts until they are done.
TEST_F(StoreReadsTest, RowsOfAHoldOutliveIt) {
  for (int i = 0; i < 3; ++i)
    Exec("INSERT INTO GlobalStorage (Name, Value) VALUES (?, 'x')", {util::Sprintf("interleave-%d", i)});
  std::optional<sql::Rows> rows;
  std::vector<std::string> names;
  {
    ReadHold hold(db_->DataConsistencyMutex());
    rows.emplace(db_->Query("SELECT Name FROM GlobalStorage WHERE Name LIKE 'interleave-%' ORDER BY Name"));
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Scan(names.emplace_back()));
  }
  Exec("DELETE FROM GlobalStorage WHERE Name LIKE 'interleave-%'");
  while (rows->Next()) {
    std::string n;
    ASSERT_TRUE(rows->Scan(n));
    names.push_back(n);
  }
  EXPECT_TRUE(rows->Err()) << rows->Err().error().Message();
  EXPECT_EQ(names, (std::vector<std::string>{"interleave-0", "interleave-1", "interleave-2"}));
}

// A write of the thread under its read hold ends the hold's state: the
// reads after it see the write.
TEST_F(StoreReadsTest, AWriteUnderAReadHoldIsSeenByTheReadsAfterIt) {
  ReadHold hold(db_->DataConsistencyMutex());
  EXPECT_EQ(CountNow(), 0);
  ASSERT_TRUE(db_->ExecRC("INSERT INTO GlobalStorage (Name, Value) VALUES ('interleave-w', 'x')"));
  EXPECT_EQ(CountNow(), 1);
}

}  // namespace
}  // namespace tavrin::sensordb
