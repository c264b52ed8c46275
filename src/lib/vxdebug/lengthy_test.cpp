/*
 * Runs the lengthy-process watch and the cancel timer against real time and reads the logged lines
 * back through a LogCapture. The fixture switches on debug output of the Performance subsystem and
 * restores the minimum warning period after its tests, as that period is shared by the whole
 * process. The CancelTimer tests use the timer directly and need no fixture.
 */
#include "lib/vxdebug/lengthy.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/logctl/logctl.h"
#include "testing/logcapture.h"

namespace tavrin::vxdebug {
namespace {

using namespace std::chrono_literals;

class LengthyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logctl::Performance.SetDebugOn(true);
    saved_min_ = LengthyMinimumPeriod();
  }
  void TearDown() override {
    logctl::Performance.SetDebugOn(false);
    // The overrun test lowers the minimum to 1 ms; left that way, the 5 s expected by the period
    // test would fail if it ran afterwards.
    SetLengthyMinimumPeriod(saved_min_);
  }
  std::chrono::nanoseconds saved_min_{};
};

TEST_F(LengthyTest, PeriodIsAtLeastFiveSeconds) {
  EXPECT_EQ(LengthyPeriod(1s), 5s);
  EXPECT_EQ(LengthyPeriod(0s), 5s);
  EXPECT_EQ(LengthyPeriod(7s), 7s);
}

TEST_F(LengthyTest, ClosedInTimeLogsOnlyStartAndEndOnce) {
  testing::LogCapture cap;
  auto p = StartLengthyProcess(2s, "TACACS+ Continue(username)", "host %v", "10.0.0.1");
  ASSERT_TRUE(p->Close().has_value());
  // The repeated Close must succeed yet add no line, hence exactly two lines below.
  ASSERT_TRUE(p->Close().has_value());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "DEBUG Starting lengthy process: 'TACACS+ Continue(username)' with an expected completion time within: "
            "2s\n");
  EXPECT_EQ(lines[1].rfind("DEBUG Ending lengthy process: 'TACACS+ Continue(username)' with a total duration of: ", 0),
            0u)
      << lines[1];
}

TEST_F(LengthyTest, DestructionCloses) {
  testing::LogCapture cap;
  { auto p = StartLengthyProcess(2s, "scoped", ""); }
  EXPECT_EQ(cap.Matching("Ending lengthy process: 'scoped'").size(), 1u);
}

TEST_F(LengthyTest, OverrunWarnsEveryPeriodUntilClosed) {
  // Both the minimum and the expected time are 1 ms, so two warnings come quickly instead of after
  // 5 s each.
  SetLengthyMinimumPeriod(1ms);
  testing::LogCapture cap;
  auto p = StartLengthyProcess(1ms, "sync", "sensor %v, try %d", "s-1", 3);
  ASSERT_TRUE(cap.WaitFor("has exceeded a duration of", 2));
  ASSERT_TRUE(p->Close().has_value());
  auto warn = cap.Matching("has exceeded a duration of");
  ASSERT_GE(warn.size(), 2u);
  EXPECT_EQ(warn[0].rfind("DEBUG Lengthy process 'sync' has exceeded a duration of ", 0), 0u) << warn[0];
  EXPECT_NE(warn[0].find(" (sensor s-1, try 3)\n"), std::string::npos) << warn[0];
}

TEST(CancelTimer, WaitAnswersWhetherThePeriodPassed) {
  auto t = NewCancelTimer(1ms);
  EXPECT_EQ(t->Wait(), true);
  EXPECT_EQ(t->Wait(), true);
  t->End();
  t->End();
  EXPECT_EQ(t->Wait(), false);
}

TEST(CancelTimer, EndStopsAWaitInProgress) {
  auto t = NewCancelTimer(1h);
  util::Result<bool> got;
  std::thread waiter([&] { got = t->Wait(); });
  // End may run before or after the thread enters Wait; both orders must give false, so the result
  // does not depend on scheduling.
  t->End();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace tavrin::vxdebug
