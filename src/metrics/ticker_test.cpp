/*
 * Checks the grid arithmetic of NextAligned on fixed moments, then drives an AlignedTicker by hand
 * through a fake clock. Callbacks run inside Set on the test's thread, so no waiting or locking is
 * needed.
 */
#include "metrics/ticker.h"

#include <gtest/gtest.h>

#include <vector>

#include "metrics/testsupport/faketimers.h"

namespace tavrin::metrics {
namespace {

using namespace std::chrono_literals;

util::TimePoint Moment(const char* rfc3339) { return *util::ParseRFC3339(rfc3339); }

TEST(NextAlignedTest, CountsWholePeriodsFromYearOne) {
  struct Case {
    const char* now;
    std::chrono::nanoseconds period;
    const char* want;
  };
  // 0001-01-01 was a Monday, so the 7-day period lands on Monday 16 March; counted from 1970 it
  // would be a Thursday.
  for (const auto& c : std::vector<Case>{
           {"2026-03-10T10:02:30Z", 5min, "2026-03-10T10:05:00Z"},
           {"2026-03-10T10:05:00Z", 5min, "2026-03-10T10:10:00Z"},  // on a boundary: the next one
           {"2026-03-10T23:58:00Z", 5min, "2026-03-11T00:00:00Z"},
           {"2026-03-10T10:02:30Z", 24h, "2026-03-11T00:00:00Z"},
           // Periods that do not divide a day count from 0001-01-01, not from 1970.
           {"2026-03-10T10:02:30Z", 7min, "2026-03-10T10:04:00Z"},
           {"2026-03-10T10:02:30Z", 7 * 24h, "2026-03-16T00:00:00Z"},
       }) {
    EXPECT_EQ(util::FormatRFC3339(NextAligned(Moment(c.now), c.period)), c.want) << c.now;
  }
}

TEST(AlignedTickerTest, DropsTicksThatFellDueWhileBusy) {
  auto timers = std::make_shared<testsupport::FakeTimers>(Moment("2026-03-10T10:02:30Z"));
  std::vector<std::string> ticks;
  auto ticker = AlignedTicker::Start(timers, 5min, [&](util::TimePoint t) { ticks.push_back(util::FormatRFC3339(t)); });
  // The callback only records its tick, so nothing is armed again until Next is called below.
  timers->Set(Moment("2026-03-10T10:05:00Z"));
  // The reader takes 12 minutes over its tick: 10:10 and 10:15 pass unread.
  timers->Set(Moment("2026-03-10T10:17:00Z"));
  ticker->Next();
  EXPECT_EQ(timers->NextDue(), Moment("2026-03-10T10:20:00Z"));
  timers->Set(Moment("2026-03-10T10:20:00Z"));
  ticker->Next();
  // The Next above armed 10:25; Stop has to remove that timer from the fake clock.
  ticker->Stop();
  EXPECT_FALSE(timers->NextDue()) << "no tick after Stop";
  // Arm sees the stop flag, so a late Next from a consumer still at work arms nothing.
  ticker->Next();
  EXPECT_FALSE(timers->NextDue());
  EXPECT_EQ(ticks, (std::vector<std::string>{"2026-03-10T10:05:00Z", "2026-03-10T10:20:00Z"}));
}

}  // namespace
}  // namespace tavrin::metrics
