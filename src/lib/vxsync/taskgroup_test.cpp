/*
 * Two tests of task groups on real pools: one floods a group and measures its concurrency, the
 * other starts a group whose parent has stopped and one whose pool has. Tasks report through
 * atomics or captured variables that are read after Wait or on the same thread.
 */
#include "lib/vxsync/taskgroup.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin::vxsync {
namespace {

TEST(TaskGroup, RunsAtMostTheLimitAndReturnsTheFirstFailure) {
  // More threads than the group's limit, so a peak above 3 would show.
  BlockingPool pool(8, 64, "tg-test");
  std::atomic<int> running{0}, peak{0}, ran{0}, saw_stop{0};
  TaskGroup g(pool, 3);
  for (int i = 0; i < 20; ++i) {
    g.Go([&, i](std::stop_token st) -> util::Status {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless it is already as high; a failed exchange reloads p.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      ++ran;
      if (st.stop_requested()) ++saw_stop;
      std::this_thread::yield();
      --running;
      if (i == 5) return util::Fail("task 5 failed");
      if (i == 12) return util::Fail("task 12 failed");
      return util::Ok();
    });
  }
  auto st = g.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message() == "task 5 failed" || st.error().Message() == "task 12 failed");
  EXPECT_EQ(ran.load(), 20);                         // every task runs; the failure only asks them to stop
  EXPECT_GT(saw_stop.load(), 0);
  EXPECT_LE(peak.load(), 3);
}

TEST(TaskGroup, ParentStopAndAStoppedExecutor) {
  BlockingPool pool(2, 8, "tg-test");
  std::stop_source parent;
  TaskGroup g(pool, 2, parent.get_token());
  // Runs the group's callback before returning, so the task below starts with its token already
  // stopped.
  parent.request_stop();
  std::atomic<bool> stopped{false};
  g.Go([&](std::stop_token st) -> util::Status {
    stopped = st.stop_requested();
    return util::Ok();
  });
  EXPECT_TRUE(g.Wait());
  EXPECT_TRUE(stopped.load());

  pool.Stop();
  TaskGroup after(pool, 2);
  std::thread::id where;
  after.Go([&](std::stop_token) -> util::Status {
    where = std::this_thread::get_id();
    return util::Fail("ran here");
  });
  EXPECT_EQ(where, std::this_thread::get_id());  // refused by the pool, run by the caller
  EXPECT_EQ(after.Wait().error().Message(), "ran here");
}

}  // namespace
}  // namespace tavrin::vxsync
