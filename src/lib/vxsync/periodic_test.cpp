/*
 * Tests the periodic task on its real thread, using channels and one-shot events to order that
 * thread against the test's own. The 20s waits are upper bounds that a passing run does not use
 * up.
 */
#include "lib/vxsync/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/vxsync/channel.h"

namespace tavrin::vxsync {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTask, RunsRepeatedlyWithoutOverlap) {
  std::atomic<int> calls{0}, running{0}, overlaps{0};
  Channel<int> ticks(64);
  auto task = StartPeriodicTask(1ms, [&] {
    if (running.fetch_add(1) != 0) overlaps++;
    ticks.TryOffer(++calls);
    running.fetch_sub(1);
  });
  for (int want = 1; want <= 3; ++want) ASSERT_EQ(ticks.ReceiveFor(20s), want);
  task->Stop();
  // Stop has joined the task's thread, so the count can no longer change.
  int after = calls.load();
  task->Stop();  // a second Stop does nothing
  EXPECT_EQ(calls.load(), after);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(PeriodicTask, FirstCallAtOnceWhenAsked) {
  // An hour's interval: only the call at start can come within the test.
  Channel<int> ticks(4);
  auto task = StartPeriodicTaskNow(1h, [&] { ticks.TryOffer(1); });
  EXPECT_EQ(ticks.ReceiveFor(20s), 1);
  task->Stop();
}

TEST(PeriodicTask, StopWaitsForTheRunningCall) {
  OneShot entered, release, stopped;
  std::atomic<bool> finished{false};
  std::atomic<bool> finished_when_stop_returned{false};
  auto task = StartPeriodicTask(1ms, [&] {
    entered.Fire();
    release.Wait();
    finished = true;
  });
  // Stop must meet a call in progress; asked before the first tick, the task would end without
  // one.
  ASSERT_TRUE(entered.WaitFor(20s));
  std::thread stopper([&] {
    task->Stop();
    finished_when_stop_returned = finished.load();
    stopped.Fire();
  });
  // While the call is held, Stop must not return.
  EXPECT_FALSE(stopped.WaitFor(20ms));
  release.Fire();
  stopper.join();
  EXPECT_TRUE(finished_when_stop_returned.load());
}

TEST(PeriodicTask, StopFromInsideTheFunctionEndsIt) {
  OneShot done;
  std::atomic<int> calls{0};
  std::unique_ptr<PeriodicTask> task;
  OneShot started;
  task = StartPeriodicTask(1ms, [&] {
    // The thread runs before the pointer is assigned, so the first call waits here; otherwise it
    // could call Stop through a null pointer.
    started.Wait();
    if (++calls == 1) task->Stop();
    done.Fire();
  });
  started.Fire();
  ASSERT_TRUE(done.WaitFor(20s));
  // The Stop inside the function only asks; this one joins, which makes the count final.
  task->Stop();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tavrin::vxsync
