#include "zpcapkit/task/task.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin::zpcapkit::task {
namespace {

using namespace std::chrono_literals;

TEST(Delay, PassesOrIsInterrupted) {
  EXPECT_TRUE(Delay({}, 0s));
  EXPECT_TRUE(Delay({}, -5s));
  EXPECT_TRUE(Delay({}, 1ms));

  std::stop_source already;
  already.request_stop();
  auto st = Delay(already.get_token(), 1h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Interrupted: context canceled");
  EXPECT_TRUE(st.error().Is(ErrCanceled));

  // A stop while waiting ends the hour-long wait (the test would hang
  // otherwise).
  std::stop_source later;
  auto waiting = std::async(std::launch::async, [&] { return Delay(later.get_token(), 1h); });
  later.request_stop();
  EXPECT_TRUE(waiting.get().error().Is(ErrCanceled));
}

TEST(Run, RepeatsUntilAFailureOrAStop) {
  vxsync::BlockingPool pool(2, 8, "task-test");
  // Interval 0: every run follows the previous one at once; the third fails.
  std::atomic<int> runs{0};
  std::promise<void> third;
  auto loop = task::Run(pool, {}, 0s, [&]() -> util::Status {
    if (++runs == 3) {
      third.set_value();
      return util::Fail("refresh failed");
    }
    return util::Ok();
  });
  third.get_future().wait();
  loop->Stop();
  EXPECT_TRUE(loop->Done());
  EXPECT_EQ(runs.load(), 3);

  // A long interval: one run, then the wait, ended by the outer stop.
  std::stop_source outer;
  std::atomic<int> once{0};
  std::promise<void> first;
  auto waiting = task::Run(pool, outer.get_token(), 1h, [&]() -> util::Status {
    if (++once == 1) first.set_value();
    return util::Ok();
  });
  first.get_future().wait();
  outer.request_stop();
  waiting->Stop();
  EXPECT_TRUE(waiting->Done());
  EXPECT_EQ(once.load(), 1);
}

TEST(Run, AQueuedLoopStoppedBeforeItStartsNeverRuns) {
  vxsync::BlockingPool pool(1, 8, "task-test");
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(pool.Post([held] { held.wait(); }));  // the only thread is busy
  std::atomic<int> runs{0};
  auto loop = task::Run(pool, {}, 1h, [&]() -> util::Status {
    ++runs;
    return util::Ok();
  });
  loop->Stop();  // does not wait for the busy thread
  EXPECT_TRUE(loop->Done());
  release.set_value();
  pool.Stop();
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace tavrin::zpcapkit::task
