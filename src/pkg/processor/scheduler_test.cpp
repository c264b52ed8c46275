/*
 * Runs the scheduler on a fake clock, so that hours of ticks and retries are checked without real
 * waiting. Each test starts it with a tick of one hour, waits until its thread is idle and then
 * moves the clock. The scheduler hands its due sources to a recorder or reads a failing service,
 * and the tests compare what was sent, stored, logged and counted. The recorder is shared between
 * the test and the scheduler's thread, hence its mutex.
 */
#include "pkg/processor/scheduler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "domain/fake/fake.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "testing/logcapture.h"

namespace tavrin::pkg::processor {
namespace {

using namespace std::chrono_literals;
using timeapi::testsupport::FakeClock;

const util::TimePoint kStart(std::chrono::seconds(1'700'000'000));

// Records what the scheduler queues, at which time, and answers as told.
class Recorder : public FileSourceMessageInterface {
 public:
  explicit Recorder(timeapi::Clock& clock) : clock_(clock) {}
  // Refused sources are recorded as well, so sent holds attempts and not successes. Answering
  // false is what makes the scheduler plan a retry.
  bool SendMessage(const domain::FileSource& s) override {
    std::lock_guard g(mu);
    sent.emplace_back(s.ID, clock_.Now());
    return accept;
  }
  // Returns a copy, which the test can compare after the lock is released.
  std::vector<int64_t> IDs() {
    std::lock_guard g(mu);
    std::vector<int64_t> out;
    for (auto& [id, at] : sent) out.push_back(id);
    return out;
  }
  void Clear() {
    std::lock_guard g(mu);
    sent.clear();
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, util::TimePoint>> sent;
  // SendMessage reads this under mu; a test that changes it while a scheduler is running must hold
  // mu too.
  bool accept = true;

 private:
  timeapi::Clock& clock_;
};

// Enabled and with a connector, so whether the source is due depends on the interval alone;
// nullopt leaves it without one.
domain::FileSource TickSource(int64_t id, std::optional<int64_t> interval) {
  domain::FileSource s;
  s.ID = id;
  s.Alias = "src-" + std::to_string(id);
  s.Enabled = true;
  s.ConnectorID = 9;
  s.Interval = interval;
  return s;
}

TEST(FileSourceScheduler, QueuesSourcesOnTheTicksTheirIntervalSays) {
  domain::fake::FakeStore store;
  store.With([](auto& s) {
    s.sources[1] = TickSource(1, 3);
    s.sources[2] = TickSource(2, std::nullopt);
    s.sources[3] = TickSource(3, 0);  // accepted by the APIs: never due, never divides
    s.sources[4] = TickSource(4, -2);
    s.sources[5] = TickSource(5, 1);
    // Sources 6 and 7 have interval 1: if the scheduler did not leave them out, they would show up
    // on every tick.
    auto disabled = TickSource(6, 1);
    disabled.Enabled = false;
    s.sources[6] = disabled;
    auto upload = TickSource(7, 1);
    upload.ConnectorID.reset();
    s.sources[7] = upload;
  });
  auto clock = std::make_shared<FakeClock>(kStart);
  Recorder rec(*clock);
  // Declared after the store, the clock and the recorder, so it is destroyed first, while the
  // objects it uses still exist.
  auto sched = NewFileSourceScheduler(&store, &rec, 1h, clock);
  ASSERT_TRUE(sched);
  ASSERT_TRUE(clock->WaitIdle());
  ASSERT_TRUE(clock->Advance(59min));
  EXPECT_TRUE(rec.IDs().empty());  // the first tick comes one period after the start

  std::vector<std::vector<int64_t>> per_tick;
  for (int tick = 1; tick <= 7; ++tick) {
    // The 59 minutes already passed and this 1 complete the first hour; each later step is a whole
    // period.
    ASSERT_TRUE(clock->Advance(tick == 1 ? 1min : 1h));
    per_tick.push_back(rec.IDs());
    rec.Clear();
  }
  // Interval 3: ticks 1, 4 and 7 (counter 0, 3, 6); interval 1: every tick.
  std::vector<std::vector<int64_t>> want = {{1, 5}, {5}, {5}, {1, 5}, {5}, {5}, {1, 5}};
  EXPECT_EQ(per_tick, want);
  // The seventh tick ran with c = 6; the counter then stands at 7.
  EXPECT_EQ((*sched)->Counter(), 7);
}

TEST(FileSourceScheduler, RetriesASourceThatCannotBeQueuedThenStoresTheError) {
  testing::LogCapture logs;
  domain::fake::FakeStore store;
  // With c = 0 the source is due, as 0 is a multiple of 1000; the next time would be c = 1000.
  store.With([](auto& s) { s.sources[1] = TickSource(1, 1000); });  // due on the first tick only
  auto clock = std::make_shared<FakeClock>(kStart);
  Recorder rec(*clock);
  rec.accept = false;
  auto sched = NewFileSourceScheduler(&store, &rec, 1h, clock);
  ASSERT_TRUE(clock->WaitIdle());
  ASSERT_TRUE(clock->Advance(1h));
  // Five retries of at most 10 minutes need 50 minutes, so 55 are enough and still end before the
  // next tick at 60.
  for (int minute = 0; minute < 55; ++minute) ASSERT_TRUE(clock->Advance(1min));

  std::vector<util::TimePoint> times;
  for (auto& [id, at] : rec.sent) times.push_back(at);
  ASSERT_EQ(times.size(), 6u);  // the tick and five retries
  for (size_t i = 1; i < times.size(); ++i) {
    auto gap = times[i] - times[i - 1];
    EXPECT_GE(gap, 3min);
    EXPECT_LE(gap, 10min);  // the clock moves in whole minutes
  }
  auto stored = store.With([](auto& s) { return s.source_errors; });
  ASSERT_EQ(stored.count(1), 1u);
  EXPECT_EQ(stored[1].Message, "exhausted retry attempts for fetching file source");
  // Six refusals leave one line of each kind: the retries in between do not repeat the first
  // message.
  EXPECT_EQ(logs.Matching("unable to fetch file source 1 via connector, will retry with jitter").size(), 1u);
  EXPECT_EQ(logs.Matching("exhausted retry attempts for fetching file source 1").size(), 1u);

  // A retry that gets through ends the chain.
  store.With([](auto& s) {
    s.source_errors.clear();
    s.sources[2] = TickSource(2, 1000);
  });
  auto clock2 = std::make_shared<FakeClock>(kStart);
  Recorder ok_later(*clock2);
  ok_later.accept = false;
  auto sched2 = NewFileSourceScheduler(&store, &ok_later, 1h, clock2);
  ASSERT_TRUE(clock2->WaitIdle());
  ASSERT_TRUE(clock2->Advance(1h));
  {
    // The tick has already been refused for both sources; from here on their retries are accepted.
    std::lock_guard g(ok_later.mu);
    ok_later.accept = true;
  }
  for (int minute = 0; minute < 55; ++minute) ASSERT_TRUE(clock2->Advance(1min));
  auto ids = ok_later.IDs();  // the tick, then one retry each (in the order their jitter gives)
  // Two refusals and two accepted retries make 4; more would mean that a chain went on after its
  // success.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ((std::multiset<int64_t>(ids.begin(), ids.begin() + 2)), (std::multiset<int64_t>{1, 2}));
  EXPECT_EQ((std::multiset<int64_t>(ids.begin() + 2, ids.end())), (std::multiset<int64_t>{1, 2}));
  EXPECT_TRUE(store.With([](auto& s) { return s.source_errors.empty(); }));
}

class FailingList : public domain::FileSourceDBService {
 public:
  util::Result<std::vector<domain::FileSource>> GetFileSources(const domain::FileSourceQuery&) override {
    return util::Fail("database is locked");
  }
  util::Status UpsertFileSourceError(const domain::FileSourceError&) override { return util::Ok(); }
};

TEST(FileSourceScheduler, AListErrorSkipsTheTickButTheCounterAdvances) {
  testing::LogCapture logs;
  FailingList db;
  auto clock = std::make_shared<FakeClock>(kStart);
  Recorder rec(*clock);
  auto sched = NewFileSourceScheduler(&db, &rec, 1h, clock);
  ASSERT_TRUE(clock->WaitIdle());
  ASSERT_TRUE(clock->Advance(1h));
  ASSERT_TRUE(clock->Advance(1h));
  // Intervals count ticks, so a failed listing must still move the counter, or the later due ticks
  // of all sources would shift.
  EXPECT_EQ((*sched)->Counter(), 2);
  EXPECT_EQ(logs.Matching("unable to get file sources: database is locked").size(), 2u);
  (*sched)->Close();
  (*sched)->Close();
}

}  // namespace
}  // namespace tavrin::pkg::processor
