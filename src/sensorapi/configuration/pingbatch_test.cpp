/*
 * Checks that noted ping times reach a real sensor store by three paths: the timer's queued write,
 * the flush in Stop, and the direct write of a ping that comes after Stop. Each test calls Make
 * with a delay that suits its path: an hour keeps the timer out of the way, 20 ms lets it fire. It
 * then records pings and reads the times back through Stored. The sensors start at kBefore, so an
 * untouched time can be told from a written one.
 */
#include "sensorapi/configuration/pingbatch.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "lib/vxsync/io.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"

namespace tavrin::sensorapi::configuration {
namespace {

using namespace std::chrono_literals;
namespace sdb = sensordb::testsupport;

// A batch over a real store of three sensors, its timer on a real I/O
// pool and its writes on a blocking one.
class PingBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_.Start();
    db_ = sdb::OpenFreshStore(dir_, sdb::StoreConfig(dir_), sdb::StoreOptions());
    ASSERT_NE(db_, nullptr);
    for (const char* uid : {"a", "b", "c"}) {
      domain::SensorCatalogItem s;
      s.UID = uid;
      s.CreatedBy = s.UpdatedBy = "SYSTEM";
      s.TenantID = std::string();
      ASSERT_TRUE(db_->CreateSensor(s));
      ASSERT_TRUE(db_->UpdateLastPingAt(uid, kBefore));
    }
  }
  void TearDown() override {
    // The batch goes first: its destructor flushes on this thread through a writer that uses db_,
    // and the pools it refers to must still exist then.
    batch_.reset();
    blocking_.Stop();
    io_.Stop();
    io_.Join();
    if (db_) db_->StopBackgroundTasks();
  }
  void Make(std::chrono::milliseconds delay) {
    batch_ = std::make_unique<PingBatch>(
        io_, blocking_, [this](const PingBatch::Pings& p) { return db_->UpdateLastPingsAt(p); }, delay);
  }
  util::TimePoint Stored(const std::string& uid) {
    auto s = db_->GetSensorByUID(uid);
    EXPECT_TRUE(s) << uid << ": " << s.error().Message();
    return s ? s->LastPingAt : util::TimePoint{};
  }

  static constexpr util::TimePoint kBefore = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  static constexpr util::TimePoint kFirst = kBefore + 24h;
  static constexpr util::TimePoint kSecond = kFirst + 20s;
  tavrin::testing::TempDir dir_;
  vxsync::IoPool io_{1};
  vxsync::BlockingPool blocking_{2, 16};
  std::unique_ptr<sensordb::SensorDB> db_;
  std::unique_ptr<PingBatch> batch_;
};

TEST_F(PingBatchTest, StopStoresEveryNotedPingInOneWrite) {
  Make(1h);
  batch_->Record("a", kFirst);
  batch_->Record("b", kFirst);
  batch_->Record("a", kSecond);
  batch_->Record("gone", kFirst);  // a sensor deleted meanwhile
  EXPECT_EQ(Stored("a"), kBefore) << "nothing written before the delay";
  // Read after the four notes and before Stop, so the difference is the flush alone: one batch
  // with a at kSecond, b and gone at kFirst.
  const uint64_t writes = db_->DataConsistencyMutex().WritesEnded();
  batch_->Stop();
  EXPECT_EQ(db_->DataConsistencyMutex().WritesEnded(), writes + 1) << "the sensors' pings share one write hold";
  EXPECT_EQ(Stored("a"), kSecond) << "the later note of a sensor wins";
  EXPECT_EQ(Stored("b"), kFirst);
  EXPECT_EQ(Stored("c"), kBefore) << "a sensor not polled keeps its time";
  batch_->Stop();
  EXPECT_EQ(db_->DataConsistencyMutex().WritesEnded(), writes + 1) << "a second stop writes nothing again";
}

TEST_F(PingBatchTest, NotedPingsReachTheStoreAfterTheDelayWithoutAStop) {
  Make(20ms);
  batch_->Record("a", kFirst);
  batch_->Record("b", kFirst);
  // One limit of 20 s covers both waiting loops of this test.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && (Stored("a") != kFirst || Stored("b") != kFirst))
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Stored("a"), kFirst);
  EXPECT_EQ(Stored("b"), kFirst);
  // A later round arms the timer again.
  batch_->Record("a", kSecond);
  while (std::chrono::steady_clock::now() < until && Stored("a") != kSecond) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Stored("a"), kSecond);
}

TEST_F(PingBatchTest, APingNotedAfterStopIsStoredAtOnce) {
  Make(1h);
  // Nothing is pending here; the Record that follows sees the stopped flag and writes its one ping
  // itself, without a timer.
  batch_->Stop();
  batch_->Record("c", kSecond);
  EXPECT_EQ(Stored("c"), kSecond);
}

TEST_F(PingBatchTest, PingsWaitingWhenTheWritersPoolHasStoppedAreStoredAtStop) {
  Make(20ms);
  // With this pool stopped the timer's handler can't queue its flush, so the ping stays pending
  // until Stop writes it on the test's own thread.
  blocking_.Stop();
  batch_->Record("a", kFirst);
  std::this_thread::sleep_for(100ms);  // the timer has found no thread to write on
  batch_->Stop();
  EXPECT_EQ(Stored("a"), kFirst);
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
