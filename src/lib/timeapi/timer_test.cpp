/*
 * Checks real timers through their channel and the pending answers of Stop and Reset; the 20s
 * receive limits are only upper bounds for a hang.
 */
#include "lib/timeapi/timer.h"

#include <gtest/gtest.h>

namespace tavrin::timeapi {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresOnceWithTheTime) {
  auto before = util::Clock::now();
  auto t = NewTimer(1ms);
  auto got = t->C().ReceiveFor(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(*got, before);
  EXPECT_FALSE(t->Stop());  // no longer pending
}

TEST(Timer, StopAndResetAnswerWhetherPending) {
  auto t = NewTimer(1h);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  // Stop has just disarmed it, so Reset finds nothing pending, yet arms it again.
  EXPECT_FALSE(t->Reset(1h));
  EXPECT_TRUE(t->Reset(1ms));  // re-armed earlier while pending
  EXPECT_TRUE(t->C().ReceiveFor(20s).has_value());
  EXPECT_FALSE(t->C().TryReceive().has_value());
}

}  // namespace
}  // namespace tavrin::timeapi
