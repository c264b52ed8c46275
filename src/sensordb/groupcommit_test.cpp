#include "sensordb/groupcommit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/sql/sqlite.h"
#include "testing/testing.h"

namespace tavrin::sensordb {
namespace {

using namespace std::chrono_literals;

// One sensor's write as a test states it: its row in "t", then how it ends.
enum class Ends { Commits, Fails, Raises, Throws, Poisons, Orphan };

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::OpenSQLite((dir_ / "store.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->ExecRC("CREATE TABLE t (sensor INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    ASSERT_TRUE(db_->ExecRC("CREATE TABLE child (sensor INTEGER REFERENCES t(sensor) DEFERRABLE INITIALLY DEFERRED)"));
    // SQLite rolls the whole transaction back for this row, as it does on a
    // full disk or an I/O error.
    ASSERT_TRUE(db_->ExecRC("CREATE TRIGGER poison BEFORE INSERT ON t WHEN NEW.name = 'poison' "
                            "BEGIN SELECT RAISE(ROLLBACK, 'the disk is full'); END"));
  }

  GroupCommit& Group(GroupCommit::Limits limits = {}) {
    group_.emplace(*db_, lock_, own_rows_, limits);
    return *group_;
  }

  // The write of sensor `id` as `how` says.
  util::Status Write(int64_t id, Ends how) {
    auto body = [&](sql::SmarterTx& tx) -> util::Status {
      const std::string name = how == Ends::Poisons ? "poison" : "row" + std::to_string(id);
      tx.Exec("INSERT INTO t (sensor, name) VALUES (?, ?)", {id, name});
      switch (how) {
        case Ends::Fails: return util::Fail("sensor " + std::to_string(id) + " failed");
        case Ends::Raises: sql::RaiseError(util::Error("sensor " + std::to_string(id) + " raised"));
        case Ends::Throws: throw 7;  // no exception type: not an error
        case Ends::Orphan: tx.Exec("INSERT INTO child VALUES (9999)"); break;  // refused at commit
        default: break;
      }
      return tx.CommitRC();
    };
    return group_->Write(id, GroupCommit::Body(body));
  }

  // Starts the writes on threads of their own while the test holds the
  // store's write lock, so that they all come while the first waits; then
  // lets them go and returns each one's outcome ("ok", its error, or
  // "threw").
  std::vector<std::string> TogetherOutcomes(const std::vector<Ends>& writes) {
    std::vector<std::string> out(writes.size());
    std::vector<std::thread> threads;
    {
      WriteHold hold(lock_);
      // One after the other: they queue, and run, in the order given.
      for (size_t i = 0; i < writes.size(); ++i) {
        threads.emplace_back([&, i] {
          try {
            auto st = Write(static_cast<int64_t>(i), writes[i]);
            out[i] = st ? "ok" : st.error().Message();
          } catch (int) {
            out[i] = "threw";
          }
        });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (group_->Queued() < i + 1 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(group_->Queued(), writes.size());
    }
    for (auto& t : threads) t.join();
    return out;
  }

  std::set<int64_t> Stored() {
    std::set<int64_t> out;
    auto rows = db_->QueryRC("SELECT sensor FROM t");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      int64_t id = 0;
      EXPECT_TRUE(rows->Scan(id));
      out.insert(id);
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<sql::SQLiteDB> db_;
  StoreLock lock_;
  OwnRowWrites own_rows_;
  std::optional<GroupCommit> group_;
};

TEST_F(GroupCommitTest, WritesThatComeTogetherCommitInOneHoldEachWithItsOwnOutcome) {
  struct Case {
    std::string name;
    std::vector<Ends> writes;
    std::vector<std::string> outcomes;
    std::set<int64_t> stored;
  };
  const std::string lost = "a write committed in the same group ended its transaction: the disk is full";
  const std::vector<Case> cases = {
      {"all commit", {Ends::Commits, Ends::Commits, Ends::Commits}, {"ok", "ok", "ok"}, {0, 1, 2}},
      {"a failing body undoes only its own write",
       {Ends::Commits, Ends::Fails, Ends::Commits},
       {"ok", "sensor 1 failed", "ok"},
       {0, 2}},
      {"a raised error is that body's outcome",
       {Ends::Raises, Ends::Commits, Ends::Commits},
       {"sensor 0 raised", "ok", "ok"},
       {1, 2}},
      {"what is no error is thrown on its own thread",
       {Ends::Commits, Ends::Commits, Ends::Throws},
       {"ok", "ok", "threw"},
       {0, 1}},
      // The commit keeps all or nothing: no body of the group learns of a
      // success the store does not hold.
      {"a failed commit fails every write",
       {Ends::Commits, Ends::Orphan, Ends::Commits},
       {"FOREIGN KEY constraint failed", "FOREIGN KEY constraint failed", "FOREIGN KEY constraint failed"},
       {}},
      // What ran before the write that ended the transaction is lost with
      // it and says so; what came after runs in the next group.
      {"a write that ends the transaction",
       {Ends::Commits, Ends::Poisons, Ends::Commits},
       {lost, "the disk is full", "ok"},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->ExecRC("DELETE FROM t"));
    Group();
    EXPECT_EQ(TogetherOutcomes(c.writes), c.outcomes);
    EXPECT_EQ(Stored(), c.stored);
  }
}

TEST_F(GroupCommitTest, OneHoldAndOneCommitForAGroupAndTheOwnRowLogNamesItsSensors) {
  Group();
  const uint64_t before = lock_.WritesEnded();
  EXPECT_THAT(TogetherOutcomes(std::vector<Ends>(8, Ends::Commits)), ::testing::Each("ok"));
  EXPECT_EQ(Stored(), (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The test's own hold, then the group's.
  EXPECT_EQ(lock_.WritesEnded() - before, 2u);
  EXPECT_EQ(group_->Taken().groups, 1u);
  EXPECT_EQ(group_->Taken().writes, 8u);
  auto sensors = own_rows_.OnlyOwnRowsBetween(before + 1, before + 2, 0);
  ASSERT_TRUE(sensors);
  EXPECT_EQ(*sensors, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));

  // A write that reaches beyond one sensor's own rows makes its group's
  // hold one the log cannot vouch for.
  const uint64_t next = lock_.WritesEnded();
  auto body = [](sql::SmarterTx& tx) {
    tx.Exec("UPDATE t SET name = 'shared'");
    tx.Commit();
  };
  ASSERT_TRUE(group_->Write(-1, GroupCommit::Body(body)));
  EXPECT_FALSE(own_rows_.OnlyOwnRowsBetween(next, lock_.WritesEnded(), 0));
}

TEST_F(GroupCommitTest, AGroupStopsAtItsLimitsAndTheRestGoFirstInTheNext) {
  Group({.bodies = 3, .hold = std::chrono::milliseconds(10'000)});
  EXPECT_THAT(TogetherOutcomes(std::vector<Ends>(7, Ends::Commits)), ::testing::Each("ok"));
  EXPECT_EQ(Stored().size(), 7u);
  EXPECT_EQ(group_->Taken().groups, 3u);
  EXPECT_EQ(group_->Taken().writes, 7u);

  // Past the hold's budget no further body joins; the first always runs.
  ASSERT_TRUE(db_->ExecRC("DELETE FROM t"));
  Group({.bodies = 64, .hold = std::chrono::milliseconds(1)});
  std::atomic<int> slow{0};
  std::vector<std::thread> threads;
  std::vector<util::Status> results(3);
  {
    WriteHold hold(lock_);
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&, i] {
        auto body = [&](sql::SmarterTx& tx) {
          tx.Exec("INSERT INTO t (sensor, name) VALUES (?, 'slow')", {i});
          ++slow;
          std::this_thread::sleep_for(20ms);
          tx.Commit();
        };
        results[static_cast<size_t>(i)] = group_->Write(i, GroupCommit::Body(body));
      });
    while (group_->Queued() < 3) std::this_thread::sleep_for(1ms);
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r);
  EXPECT_EQ(slow.load(), 3);
  EXPECT_EQ(group_->Taken().groups, 3u);
  EXPECT_EQ(Stored().size(), 3u);
}

}  // namespace
}  // namespace tavrin::sensordb
