#include "pkg/processor/consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "lib/timeapi/testsupport/fakeclock.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::pkg::processor {
namespace {

using namespace std::chrono_literals;
using timeapi::testsupport::FakeClock;

domain::FileSource QueuedSource(int64_t id, bool enabled = true, bool connector = true) {
  domain::FileSource s;
  s.ID = id;
  s.Alias = "src-" + std::to_string(id);
  s.Enabled = enabled;
  if (connector) s.ConnectorID = 100 + id;
  return s;
}

// An invoker that records the sources it started and answers as told.
struct Invoker {
  std::mutex mu;
  std::vector<int64_t> started;
  std::set<int64_t> failing, throwing;
  ConnectorInvoker Fn() {
    return [this](const domain::FileSource& s) -> util::Status {
      std::lock_guard g(mu);
      started.push_back(s.ID);
      if (failing.count(s.ID)) return util::Fail("connector unreachable");
      if (throwing.count(s.ID)) throw std::runtime_error("bad file name");
      return util::Ok();
    };
  }
  size_t Count() {
    std::lock_guard g(mu);
    return started.size();
  }
};

TEST(FileSourceConsumer, QueueHoldsThreePerWorkerAndDropsTheRest) {
  testing::LogCapture logs;
  Invoker inv;
  FileSourceConsumer c(2, inv.Fn());  // not started: nothing takes from the queue
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(c.SendMessage(QueuedSource(i)));
  EXPECT_FALSE(c.SendMessage(QueuedSource(7)));
  EXPECT_EQ(logs.Matching("Message channel full, dropping file source 7").size(), 1u);
  EXPECT_EQ(FileSourceConsumer(0, inv.Fn()).Workers(),
            static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

  c.Stop();
  EXPECT_FALSE(c.SendMessage(QueuedSource(8)));
  EXPECT_TRUE(logs.Matching("dropping file source 8").empty());  // a stopped consumer says nothing
}

// Sources queued before the start are taken once it comes, each once.
TEST(FileSourceConsumer, SourcesQueuedBeforeTheStartReachTheirConnectorsAfterIt) {
  Invoker inv;
  FileSourceConsumer c(2, inv.Fn());
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(c.SendMessage(QueuedSource(i)));
  EXPECT_EQ(inv.Count(), 0u);
  c.Start();
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return inv.Count() == 6; }));
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(c.IsProcessing(i)) << i;
  ASSERT_TRUE(c.SendMessage(QueuedSource(7)));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return inv.Count() == 7; }));
  c.Stop();
  EXPECT_EQ(inv.Count(), 7u);
}

TEST(FileSourceConsumer, WorkersStartConnectorsAndKeepJobStatus) {
  auto clock = std::make_shared<FakeClock>(util::TimePoint(std::chrono::seconds(1'700'000'000)));
  Invoker inv;
  inv.failing = {4};
  FileSourceConsumer c(2, inv.Fn(), clock);
  c.Start();
  ASSERT_TRUE(c.SendMessage(QueuedSource(1)));
  ASSERT_TRUE(c.SendMessage(QueuedSource(2, /*enabled=*/false)));
  ASSERT_TRUE(c.SendMessage(QueuedSource(3, true, /*connector=*/false)));
  ASSERT_TRUE(c.SendMessage(QueuedSource(4)));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return c.GetJobHistory(4).size() == 1 && c.IsProcessing(1); }));
  EXPECT_EQ(inv.Count(), 2u);       // the skipped ones reach no connector ...
  EXPECT_FALSE(c.GetJobStatus(2));  // ... and get no job
  EXPECT_FALSE(c.GetJobStatus(3));

  auto open = c.GetJobStatus(1);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Status, StatusProcessing);
  EXPECT_FALSE(open->CompletedAt);
  auto open_json = vxjson::MustEncode(*open);
  EXPECT_EQ(open_json.find("completedAt"), std::string::npos) << open_json;
  EXPECT_EQ(open_json.find("\"error\""), std::string::npos) << open_json;
  EXPECT_NE(open_json.find(R"("fileSourceID":1,"status":"PROCESSING","startedAt":)"), std::string::npos) << open_json;
  auto failed = c.GetJobStatus(4);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, StatusError);
  EXPECT_EQ(failed->Error, "connector unreachable");
  EXPECT_EQ(c.GetJobHistory(4)[0], *failed);

  // The processor ends the job.
  c.UpdateJobStatus(1, StatusCompleted, std::nullopt);
  EXPECT_EQ(c.GetJobStatus(1)->Status, StatusCompleted);
  EXPECT_FALSE(c.IsProcessing(1));
  EXPECT_EQ(c.GetJobHistory(1).size(), 1u);
  // A second report changes nothing; nor does a non-final status.
  c.UpdateJobStatus(1, StatusError, "late");
  c.UpdateJobStatus(9, StatusCompleted, std::nullopt);
  EXPECT_EQ(c.GetJobStatus(1)->Status, StatusCompleted);
  EXPECT_FALSE(c.GetJobStatus(9));
  testing::LogCapture logs;
  c.UpdateJobStatus(1, StatusProcessing, std::nullopt);
  EXPECT_EQ(logs.Matching("External UpdateJobStatus called with non-final status PROCESSING for file source 1").size(),
            1u);
  EXPECT_EQ(c.GetJobHistory(1).size(), 1u);
}

// The logger runs its sink under its own lock, and a sink may wait on the
// consumer: here the one that sees the queue overflow stops the consumer
// from another thread (at WARN, so that the stop itself logs nothing). The
// line is written with no consumer lock held, so the stop goes through.
TEST(FileSourceConsumer, ASinkThatWaitsOnTheConsumerDoesNotDeadlockWithIt) {
  testing::LogCapture logs(logctl::Level::WARN);  // level and header, restored at the end
  Invoker inv;
  struct Watch {
    FileSourceConsumer* consumer = nullptr;
    std::future<void> stop;  // waited for by the test, never inside the sink's return
    std::atomic<bool> stopped_in_time = false;
  } watch;
  FileSourceConsumer c(1, inv.Fn());  // not started: the fourth source overflows
  watch.consumer = &c;
  logctl::SetSink(
      [](std::string_view line, void* user) {
        auto* w = static_cast<Watch*>(user);
        if (line.find("Message channel full") == std::string_view::npos) return;
        w->stop = std::async(std::launch::async, [w] { w->consumer->Stop(); });
        w->stopped_in_time = w->stop.wait_for(10s) == std::future_status::ready;
      },
      &watch);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c.SendMessage(QueuedSource(i)));
  EXPECT_FALSE(c.SendMessage(QueuedSource(4)));
  logctl::ResetSink();
  ASSERT_TRUE(watch.stop.valid());
  watch.stop.wait();
  EXPECT_TRUE(watch.stopped_in_time);
  EXPECT_FALSE(c.SendMessage(QueuedSource(5)));  // stopped
}

// A connector start that throws ends its job in error; the worker lives on
// and takes the next source.
TEST(FileSourceConsumer, AThrowingConnectorStartFailsItsJobOnly) {
  Invoker inv;
  inv.throwing = {5};
  FileSourceConsumer c(1, inv.Fn());
  c.Start();
  ASSERT_TRUE(c.SendMessage(QueuedSource(5)));
  ASSERT_TRUE(c.SendMessage(QueuedSource(6)));
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return c.IsProcessing(6); }));
  auto failed = c.GetJobStatus(5);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, StatusError);
  EXPECT_EQ(failed->Error, "connector start failed: bad file name");
  c.Stop();
}

TEST(FileSourceConsumer, ANewFetchReplacesAnOpenJobAndHistoryKeepsTwenty) {
  auto clock = std::make_shared<FakeClock>(util::TimePoint(std::chrono::seconds(1'000)));
  Invoker inv;
  FileSourceConsumer c(1, inv.Fn(), clock);
  c.Start();
  auto start_of = [&](size_t n) {
    EXPECT_TRUE(c.SendMessage(QueuedSource(5)));
    EXPECT_TRUE(tavrin::testing::Eventually([&] { return inv.Count() == n; }));
  };
  start_of(1);
  clock->Set(clock->Now() + 1s);
  start_of(2);  // still open: replaced, not added to the history
  EXPECT_TRUE(c.GetJobHistory(5).empty());
  EXPECT_EQ(c.GetJobStatus(5)->StartedAt, util::TimePoint(std::chrono::seconds(1'001)));

  for (int job = 1; job <= 25; ++job) {
    clock->Set(clock->Now() + 1s);
    start_of(2 + job);
    c.UpdateJobStatus(5, StatusCompleted, std::nullopt);
  }
  auto history = c.GetJobHistory(5);
  ASSERT_EQ(history.size(), 20u);
  // Jobs 6 to 25, oldest first (job n started at 1001 + n seconds).
  EXPECT_EQ(history.front().StartedAt, util::TimePoint(std::chrono::seconds(1'007)));
  EXPECT_EQ(history.back().StartedAt, util::TimePoint(std::chrono::seconds(1'026)));
}

}  // namespace
}  // namespace tavrin::pkg::processor
