/*
 * Tests the consumer with a factory whose processors note what they run. The tests steer the loop
 * thread through two signals in the shared state: `started` tells them that a batch is in hand,
 * and `gate` holds a batch whose first ID is 0 until they release it. This makes the order and the
 * stop testable without sleeps.
 */
#include "domain/batch.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::domain {
namespace {

// A factory whose processors record the batches they run and how many ran
// at once; a batch whose first job has ID 0 waits for the gate.
class RecordingFactory : public Factory {
 public:
  // Shared by the factory's processors, which hold a reference to it, so the factory must outlive
  // them. Both channels hold four entries, enough for the three batches a test sends at most.
  struct Shared {
    BatchChannel input{4};
    ResultChannel output{4};
    std::mutex mu;
    std::vector<int64_t> order;
    std::atomic<int> active{0}, max_active{0}, created{0};
    vxsync::OneShot started, gate;
    std::atomic<bool> finished{false};
  };
  class Recorder : public Processor {
   public:
    explicit Recorder(Shared& s) : s_(s) {}
    void Process(const FileProcessingBatch& batch) override {
      int now = ++s_.active;
      int prev = s_.max_active.load();
      // Raises the maximum without a lock: a failed exchange reloads `prev`, and the loop ends
      // once `now` is no longer larger.
      while (now > prev && !s_.max_active.compare_exchange_weak(prev, now)) {
      }
      s_.started.Fire();
      if (!batch.empty() && batch[0].ID == 0) s_.gate.Wait();
      {
        std::lock_guard g(s_.mu);
        for (const auto& j : batch) s_.order.push_back(j.ID);
      }
      --s_.active;
      FileProcessingResult r;
      r.ID = batch.empty() ? -1 : batch[0].ID;
      s_.output.Send(std::move(r));
      // Set after the result is sent, so it marks the very end of Process.
      s_.finished = true;
    }

   private:
    Shared& s_;
  };

  std::shared_ptr<Processor> CreateProcessor() override {
    ++s.created;
    return std::make_shared<Recorder>(s);
  }
  std::optional<JobStatus> GetJobStatus(int64_t id) override {
    if (id != 9) return std::nullopt;
    JobStatus st;
    st.InProgress = true;
    return st;
  }
  BatchChannel& InputChannel() override { return s.input; }
  std::string Name() override { return "Test"; }
  ResultChannel& OutputChannel() override { return s.output; }

  Shared s;
};

FileProcessingBatch Batch(std::initializer_list<int64_t> ids) {
  FileProcessingBatch b;
  for (auto id : ids) b.push_back(FileProcessingJob{id, "file:///x", {}, "x", false});
  return b;
}

TEST(BatchConsumer, PoolSizeZeroUsesTheProcessors) {
  auto factory = std::make_shared<RecordingFactory>();
  Consumer c(factory, 0);
  c.Start();
  int expected = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(c.NumWorkers(), expected);
  EXPECT_EQ(factory->s.created.load(), expected);
  c.Stop();
  c.Stop();  // idempotent
}

TEST(BatchConsumer, BatchesRunOneAtATimeInArrivalOrder) {
  auto factory = std::make_shared<RecordingFactory>();
  // Fifteen processors, yet `max_active` must stay 1: the pool size does not make batches run in
  // parallel.
  Consumer c(factory, 15);
  c.Start();
  c.Send(Batch({0, 1}));  // held at the gate
  c.Send(Batch({2}));
  c.Send(Batch({3, 4}));
  factory->s.started.Wait();
  factory->s.gate.Fire();
  std::vector<int64_t> results;
  for (int i = 0; i < 3; ++i) results.push_back(c.OutputChannel().Receive()->ID);
  EXPECT_EQ(results, (std::vector<int64_t>{0, 2, 3}));
  // Process appends its IDs before it sends, so after the third result the list is complete and
  // can be read without the mutex.
  EXPECT_EQ(factory->s.order, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(factory->s.max_active.load(), 1);
  EXPECT_TRUE(c.GetJobStatus(9)->InProgress);
  EXPECT_FALSE(c.GetJobStatus(1).has_value());
  c.Stop();
}

TEST(BatchConsumer, StopWaitsForTheBatchInHand) {
  auto factory = std::make_shared<RecordingFactory>();
  Consumer c(factory, 2);
  c.Start();
  c.Send(Batch({0}));
  // Without this wait the stop could come before the batch is taken, and it would never run.
  factory->s.started.Wait();
  std::atomic<bool> finished_when_stopped{false};
  // Stop blocks until the held batch ends, so it needs its own thread; called here, it would keep
  // the gate from ever being fired.
  std::thread stopper([&] {
    c.Stop();
    finished_when_stopped = factory->s.finished.load();
  });
  factory->s.gate.Fire();
  // The result is read so the processor can hand it over.
  EXPECT_EQ(c.OutputChannel().Receive()->ID, 0);
  stopper.join();
  EXPECT_TRUE(finished_when_stopped.load());
}

}  // namespace
}  // namespace tavrin::domain
