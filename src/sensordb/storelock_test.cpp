#include "sensordb/storelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tavrin::sensordb {
namespace {

// Waits (without a deadline: a hang is the failure) until the lock shows
// the wanted state.
void AwaitState(const StoreLock& l, const std::function<bool(const StoreLock::State&)>& want) {
  while (!want(l.state())) std::this_thread::yield();
}

TEST(StoreLock, ReadersShareWritersWaitForThem) {
  StoreLock l;
  l.lock_shared();
  l.lock_shared();  // a second reader (another task) gets in beside the first
  EXPECT_EQ(l.state().readers, 2);

  std::atomic<bool> wrote{false};
  std::thread w([&] {
    WriteHold h(l);
    wrote = true;
  });
  AwaitState(l, [](const auto& s) { return s.waiting_writers == 1; });
  l.unlock_shared();
  EXPECT_FALSE(wrote.load());  // one reader still holds it
  l.unlock_shared();
  w.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(l.state().readers, 0);
  EXPECT_FALSE(l.state().writer);
}

// A reader arriving while a writer waits is held until that writer is done,
// so readers cannot starve changes.
TEST(StoreLock, WaitingWriterGoesBeforeLaterReaders) {
  StoreLock l;
  l.lock_shared();
  std::atomic<int> order{0};
  std::atomic<int> writer_at{-1}, reader_at{-1};
  std::thread w([&] {
    WriteHold h(l);
    writer_at = order++;
  });
  AwaitState(l, [](const auto& s) { return s.waiting_writers == 1; });
  std::thread r([&] {
    ReadHold h(l);
    reader_at = order++;
  });
  AwaitState(l, [](const auto& s) { return s.waiting_readers == 1; });
  EXPECT_EQ(writer_at.load(), -1);
  EXPECT_EQ(reader_at.load(), -1);

  l.unlock_shared();
  w.join();
  r.join();
  EXPECT_EQ(writer_at.load(), 0);
  EXPECT_EQ(reader_at.load(), 1);
}

// Writers queued behind each other all go before the readers that came
// after the first of them; then the readers get in together.
TEST(StoreLock, QueuedWritersThenReaders) {
  StoreLock l;
  l.lock();
  std::atomic<int> writers_done{0};
  std::atomic<bool> reader_saw_all_writes{true};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      WriteHold h(l);
      ++writers_done;
    });
  AwaitState(l, [](const auto& s) { return s.waiting_writers == 2; });
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      ReadHold h(l);
      if (writers_done.load() != 2) reader_saw_all_writes = false;
    });
  AwaitState(l, [](const auto& s) { return s.waiting_readers == 3; });
  l.unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(writers_done.load(), 2);
  EXPECT_TRUE(reader_saw_all_writes.load());
}

// The longest ended write hold is kept until taken: shared holds, however
// long, and a write hold still running do not count, and taking the figure
// starts afresh.
TEST(StoreLock, LongestWriteHoldCountsEndedExclusiveHoldsOnly) {
  using namespace std::chrono_literals;
  StoreLock l;
  {
    ReadHold h(l);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(l.TakeLongestWriteHold(), 0ns);
  {
    WriteHold h(l);
  }
  {
    WriteHold h(l);
    std::this_thread::sleep_for(20ms);
  }
  {
    WriteHold h(l);
  }
  EXPECT_GE(l.TakeLongestWriteHold(), 20ms);
  EXPECT_EQ(l.TakeLongestWriteHold(), 0ns);
  l.lock();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(l.TakeLongestWriteHold(), 0ns);
  l.unlock();
  EXPECT_GE(l.TakeLongestWriteHold(), 20ms);
}

}  // namespace
}  // namespace tavrin::sensordb
