/*
 * Checks the limiter against a clock that moves only through Advance, which allows tests of window
 * edges down to one nanosecond.
 */
#include "notifier/imp/ratelimit.h"

#include <gtest/gtest.h>

#include "notifier/imp/testsupport/manualtimers.h"

namespace tavrin::notifier::imp {
namespace {

using namespace std::chrono_literals;
using testsupport::ManualTimers;

TEST(RateLimiterTest, MinuteWindowSlidesAndAStampExactlyOneWindowOldStillCounts) {
  auto timers = std::make_shared<ManualTimers>();
  RateLimiter limiter(*timers, 10, 100);
  // The stamps fall at seconds 0 to 9, and the loop ends at second 10.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.Allow()) << i;
    timers->Advance(1s);
  }
  EXPECT_FALSE(limiter.Allow());  // the eleventh within a minute of the first
  timers->Advance(50s);           // the first stamp is now exactly one minute old
  EXPECT_FALSE(limiter.Allow());
  timers->Advance(1ns);
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());  // the second stamp is not yet out
}

TEST(RateLimiterTest, HourWindowHoldsWhenTheMinuteWindowHasRoom) {
  auto timers = std::make_shared<ManualTimers>();
  RateLimiter limiter(*timers, 10, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.Allow());
    timers->Advance(2min);
  }
  EXPECT_FALSE(limiter.Allow());
  // The stamps fall at minutes 0, 2 and 4 and the clock now stands at 61, so only the first has
  // left the hour.
  timers->Advance(55min);
  EXPECT_TRUE(limiter.Allow());
}

TEST(RateLimiterTest, CapacityZeroOrBelowAdmitsNothing) {
  auto timers = std::make_shared<ManualTimers>();
  for (auto [minute, hour] : {std::pair{0, 100}, {10, 0}, {-1, 100}}) {
    RateLimiter limiter(*timers, minute, hour);
    EXPECT_FALSE(limiter.Allow()) << minute << " " << hour;
  }
}

TEST(RateLimiterTest, RefusalRecordsNothingAndLoweredLimitsKeepTheStamps) {
  auto timers = std::make_shared<ManualTimers>();
  RateLimiter limiter(*timers, 5, 100);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.Allow());
  limiter.UpdateLimits(2, 100);
  // Four stamps against a limit of 2. Back at 5, one place is left; had this refusal been
  // recorded, the next attempt would fail too.
  EXPECT_FALSE(limiter.Allow());
  limiter.UpdateLimits(5, 100);
  EXPECT_TRUE(limiter.Allow());  // the refusal above left no stamp
  EXPECT_FALSE(limiter.Allow());
}

}  // namespace
}  // namespace tavrin::notifier::imp
