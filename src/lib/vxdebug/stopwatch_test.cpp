/*
 * Checks the stopwatch with a clock moved by hand, so that exact durations can be compared; the
 * last test alone reads the real clock.
 */
#include "lib/vxdebug/stopwatch.h"

#include <gtest/gtest.h>

namespace tavrin::vxdebug {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  // Begins an hour past the zero point, because a start time equal to zero would read as never
  // started.
  MonoTime now = MonoTime{} + 1h;
  StopWatchImpl::NowFunc Func() {
    // Captures this, so the clock must outlive the stopwatch; later changes to now are seen by it.
    return [this] { return now; };
  }
};

TEST(StopWatch, NeverStartedAnswersZero) {
  FakeClock c;
  StopWatchImpl w(c.Func());
  c.now += 3s;
  EXPECT_EQ(w.Elapsed(), 0ns);
  EXPECT_EQ(w.Stop(), 0ns);
}

TEST(StopWatch, StartKeepsTheStartRestartMovesIt) {
  FakeClock c;
  StopWatchImpl w(c.Func());
  w.Start();
  c.now += 2s;
  w.Start();
  c.now += 1s;
  EXPECT_EQ(w.Elapsed(), 3s);
  w.Restart();
  c.now += 1s;
  EXPECT_EQ(w.Elapsed(), 1s);
}

TEST(StopWatch, StoppedNoLongerGrows) {
  FakeClock c;
  StopWatchImpl w(c.Func());
  w.Start();
  c.now += 2s;
  EXPECT_EQ(w.Stop(), 2s);
  c.now += 5s;
  EXPECT_EQ(w.Elapsed(), 2s);
  EXPECT_EQ(w.Stop(), 2s);  // a second Stop changes nothing
  w.Start();                // a stopped watch starts afresh
  c.now += 1s;
  EXPECT_EQ(w.Elapsed(), 1s);
}

TEST(StopWatch, RealClockRuns) {
  StopWatchImpl w;
  w.Start();
  auto a = w.Elapsed();
  auto b = w.Elapsed();
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace tavrin::vxdebug
