#include "sensordb/storelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::sensordb {
namespace {

// Waits (without a deadline: a hang is the failure) until the lock shows
// the wanted state.
void AwaitState(const StoreLock& l, const std::function<bool(const StoreLock::State&)>& want) {
  while (!want(l.state())) std::this_thread::yield();
}

// Readers go in beside a writer, and beside each other, without waiting;
// a writer does not wait for readers either.
TEST(StoreLock, ReadersNeverWaitAndKeepNoWriterOut) {
  StoreLock l;
  l.lock();
  std::thread reader([&] {
    ReadHold a(l);
    ReadHold b(l);  // a second hold of the same thread
  });
  reader.join();  // a reader waiting for the writer would hang here
  l.lock_shared();
  EXPECT_EQ(l.state().readers, 1);
  EXPECT_TRUE(l.state().writer);
  l.unlock();
  std::thread writer([&] { WriteHold h(l); });
  writer.join();  // with the reader still in
  l.unlock_shared();
  EXPECT_EQ(l.state().readers, 0);
  EXPECT_FALSE(l.state().writer);
  EXPECT_EQ(l.WritesEnded(), 2u);
}

// A thread's own ended write holds and its wait for them, apart from any
// other thread's; reads count for neither.
TEST(StoreLock, EachThreadSeesItsOwnWriteHoldsAndWaits) {
  StoreLock l;
  const auto mine = StoreLock::OfThisThread();
  { ReadHold r(l); }
  { WriteHold w(l); }
  l.lock();
  StoreLock::ThreadWrites theirs;
  std::thread writer([&] {
    const auto before = StoreLock::OfThisThread();
    { WriteHold w(l); }  // waits for this thread's hold
    const auto after = StoreLock::OfThisThread();
    theirs = {after.holds - before.holds, after.waited - before.waited};
  });
  AwaitState(l, [](const auto& s) { return s.waiting_writers == 1; });
  const auto held = StoreLock::OfThisThread();
  EXPECT_EQ(held.holds - mine.holds, 1u) << "a hold counts once it has ended";
  l.unlock();
  writer.join();
  EXPECT_EQ(StoreLock::OfThisThread().holds - mine.holds, 2u) << "the other thread's hold is its own";
  EXPECT_EQ(theirs.holds, 1u);
  EXPECT_GT(theirs.waited.count(), 0) << "it waited behind this thread's hold";
}

// Writers hold it one at a time, in the order they asked, however many
// queue up behind a held write.
TEST(StoreLock, WritersGoOneAtATimeInTheOrderTheyAsked) {
  StoreLock l;
  l.lock();
  constexpr int kWriters = 6;
  std::atomic<int> inside{0}, most_inside{0};
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      WriteHold h(l);
      const int now = ++inside;
      if (now > most_inside) most_inside = now;
      {
        std::lock_guard g(mu);
        order.push_back(i);
      }
      --inside;
    });
    AwaitState(l, [&](const auto& s) { return s.waiting_writers == i + 1; });
  }
  l.unlock();
  for (auto& t : writers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(l.WritesEnded(), static_cast<uint64_t>(kWriters + 1));
}

// A writer that asks again at once after its release goes behind the
// writers already waiting: the hand-over between the rounds of a long
// change needs no pause.
TEST(StoreLock, AWriterAskingAgainGoesBehindTheWaitingOnes) {
  StoreLock l;
  std::vector<std::string> order;
  l.lock();
  std::thread other([&] {
    WriteHold h(l);
    order.push_back("other");
  });
  AwaitState(l, [](const auto& s) { return s.waiting_writers == 1; });
  order.push_back("round 1");
  l.unlock();
  l.lock();
  order.push_back("round 2");
  l.unlock();
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"round 1", "other", "round 2"}));
}

// What a thread's shared hold pins lives until its outermost shared hold
// ends; a write hold and other threads see no slot of it.
TEST(StoreLock, APinLivesForTheThreadsOutermostReadHold) {
  StoreLock l;
  EXPECT_EQ(l.PinOfThisRead(), nullptr) << "no hold";
  EXPECT_FALSE(l.HeldByThisThread());
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    ReadHold outer(l);
    EXPECT_TRUE(l.HeldByThisThread());
    std::shared_ptr<void>* slot = l.PinOfThisRead();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr) << "empty at the first hold";
    *slot = std::shared_ptr<void>(nullptr, [dropped](void*) { *dropped = true; });
    {
      ReadHold inner(l);
      EXPECT_EQ(l.PinOfThisRead(), slot) << "one pin for the thread's holds";
    }
    EXPECT_FALSE(*dropped) << "the inner hold ended, the outer one goes on";
    std::thread other([&] {
      ReadHold h(l);
      ASSERT_NE(l.PinOfThisRead(), nullptr);
      EXPECT_EQ(*l.PinOfThisRead(), nullptr) << "another thread has a slot of its own";
    });
    other.join();
  }
  EXPECT_TRUE(*dropped);
  EXPECT_FALSE(l.HeldByThisThread());
  {
    WriteHold w(l);
    EXPECT_TRUE(l.HeldByThisThread());
    EXPECT_EQ(l.PinOfThisRead(), nullptr) << "the writer reads on the pool";
  }
  {
    ReadHold again(l);
    ASSERT_NE(l.PinOfThisRead(), nullptr);
    EXPECT_EQ(*l.PinOfThisRead(), nullptr) << "a new hold starts empty";
  }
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
  { WriteHold h(l); }
  {
    WriteHold h(l);
    std::this_thread::sleep_for(20ms);
  }
  { WriteHold h(l); }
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
