/*
 * Checks how cancellation travels between scopes and drives the manual clock against real threads.
 * BlockUntilWaiters serves as the handshake, so the tests need no sleeps to know that a thread has
 * started waiting.
 */
#include "updater/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrin::updater::context {
namespace {

TEST(Context, CancelEndsChildrenNotParents) {
  Context root;
  auto [a, cancel_a] = WithCancel(root);
  auto [b, cancel_b] = WithCancel(a);
  EXPECT_FALSE(b.Done());
  cancel_a();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(b.Done());
  EXPECT_TRUE(b.Err()->Is(ErrCanceled));
  EXPECT_FALSE(root.Done());
  // A child of an ended scope is ended at once.
  auto [c, cancel_c] = WithCancel(a);
  EXPECT_TRUE(c.Done());
}

TEST(Context, MergeEndsWithEitherParent) {
  Context root;
  auto [a, cancel_a] = WithCancel(root);
  auto [b, cancel_b] = WithCancel(root);
  auto [m, cancel_m] = Merge(a, b);
  EXPECT_FALSE(m.Done());
  cancel_b();
  EXPECT_TRUE(m.Done());
  EXPECT_FALSE(a.Done());
}

TEST(FakeClock, WaitEndsWhenTimeIsAdvancedOrStopped) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    std::unique_lock l(mu);
    clock.WaitUntil(l, cv, {}, clock.Now() + std::chrono::hours(1), [] { return false; });
    returned = true;
  });
  // The thread computes its deadline from clock.Now(), so it must be waiting before the clock
  // moves. Advancing 59 minutes too early would put the deadline at 1:59, and the join below would
  // hang.
  clock.BlockUntilWaiters(1);
  clock.Advance(std::chrono::minutes(59));
  clock.BlockUntilWaiters(1);  // looked at 59 minutes and waits on
  EXPECT_FALSE(returned.load());
  // 59 + 1 minutes lands exactly on the deadline, which counts as reached.
  clock.Advance(std::chrono::minutes(1));
  t.join();
  EXPECT_TRUE(returned);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread u([&] {
    std::unique_lock l(mu);
    clock.WaitUntil(l, cv, ctx.Token(), clock.Now() + std::chrono::hours(1), [] { return false; });
  });
  clock.BlockUntilWaiters(1);
  // The clock stays still here, so only the stop token can end the wait.
  cancel();
  u.join();
}

}  // namespace
}  // namespace tavrin::updater::context
