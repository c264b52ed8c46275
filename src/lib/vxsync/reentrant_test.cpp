/*
 * Checks handles on one mutex from two sides: what the handle says of itself, and whether another
 * thread can get the mutex. Log output is captured and matched, with the threshold and the debug
 * setting choosing which lines appear. Both are process-wide, so the fixture puts them back after
 * each test, and a test sets them before the locking it wants to see logged.
 */
#include "lib/vxsync/reentrant.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/logcapture.h"

// Outside any anonymous namespace so that the symbol table names them.
__attribute__((noinline)) void ReentrantProbeTaker(tavrin::vxsync::ReentrantLocker& h) {
  h.LockShared();
  // Keeps the call above from becoming a tail call, which would take this function's frame off the
  // stack that is walked.
  asm volatile("");
}
__attribute__((noinline)) void ReentrantProbeCaller(tavrin::vxsync::ReentrantLocker& h) {
  ReentrantProbeTaker(h);
  asm volatile("");
}

namespace tavrin::vxsync {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

class ReentrantTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDebugLocks(false); }
  void TearDown() override {
    SetLockWarningThreshold(5s);
    SetDebugLocks(false);
  }
  // Tries from a thread of its own, since try_lock by a thread that already holds the mutex is
  // undefined. The join makes reading `got` afterwards well ordered.
  bool FreeForWriter() {
    bool got = false;
    std::thread([&] {
      got = mu_.try_lock();
      if (got) mu_.unlock();
    }).join();
    return got;
  }
  bool FreeForReader() {
    bool got = false;
    std::thread([&] {
      got = mu_.try_lock_shared();
      if (got) mu_.unlock_shared();
    }).join();
    return got;
  }
  std::shared_mutex mu_;
};

TEST_F(ReentrantTest, HandleHoldsItsLockOnce) {
  LogCapture cap;
  auto h = NewLocker(mu_, "sessionCache");
  h.Unlock();  // nothing held: nothing happens
  EXPECT_TRUE(cap.Lines().empty());
  h.LockShared();
  // Takes no second share: the single Unlock below must be enough to let a writer in.
  h.LockShared();
  EXPECT_TRUE(h.HoldsShared());
  EXPECT_FALSE(FreeForWriter());
  EXPECT_TRUE(FreeForReader());
  h.Unlock();
  EXPECT_FALSE(h.HoldsShared());
  EXPECT_TRUE(FreeForWriter());
  h.LockExclusive();
  h.LockExclusive();
  EXPECT_FALSE(FreeForReader());
  h.Unlock();
  EXPECT_TRUE(FreeForWriter());
}

TEST_F(ReentrantTest, SwitchingKindsReleasesThroughUnlock) {
  struct Case {
    const char* name;
    bool first_exclusive;
    bool then_exclusive;
    bool reader_can_enter;
  };
  const Case cases[] = {
      {"upgrade", false, true, false},
      {"downgrade", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDebugLocks(true);
    // An hour is out of reach, so the messages come at debug level and none turns into a warning.
    SetLockWarningThreshold(1h);
    LogCapture cap;
    auto h = NewLocker(mu_, "common-criteria");
    c.first_exclusive ? h.LockExclusive() : h.LockShared();
    c.then_exclusive ? h.LockExclusive() : h.LockShared();
    EXPECT_EQ(h.HoldsExclusive(), c.then_exclusive);
    EXPECT_EQ(h.HoldsShared(), !c.then_exclusive);
    // After an upgrade the exclusive hold shuts readers out; after a downgrade the shared hold
    // lets them in. A writer is shut out both ways.
    EXPECT_EQ(FreeForReader(), c.reader_can_enter);
    EXPECT_FALSE(FreeForWriter());
    // acquire, release of the first kind, acquire of the second.
    ASSERT_EQ(cap.Matching("Acquiring lock").size(), 2u);
    auto released = cap.Matching("Lock held for");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_NE(released[0].find(".[unlocked]: Lock held for "), std::string::npos) << released[0];
    h.Unlock();
    EXPECT_TRUE(FreeForWriter());
  }
}

TEST_F(ReentrantTest, WaitsAndHoldsAtTheThresholdWarn) {
  SetLockWarningThreshold(0s);  // every wait and hold reaches it
  LogCapture cap;
  auto h = NewLocker(mu_, "server settings replace");
  h.LockExclusive();
  h.Unlock();
  auto lines = cap.Lines();
  // A warning replaces the debug line, so one lock and one unlock give two lines: the wait, then
  // the hold.
  ASSERT_EQ(lines.size(), 2u);
  // rfind from position 0 can match only at the start, so it tests for a prefix.
  EXPECT_EQ(lines[0].rfind("WARN", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("([server settings replace]):"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(".LockExclusive(): Lock acquired in "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("WARN", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(".[unlocked]: Lock held for "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(". Unlocked at: "), std::string::npos) << lines[1];
  // Unlock's default argument is evaluated at the call, so it names this test's body.
  EXPECT_NE(lines[1].find("WaitsAndHoldsAtTheThresholdWarn"), std::string::npos) << lines[1];
}

TEST_F(ReentrantTest, DestructorReleases) {
  {
    auto h = NewLocker(mu_, "scoped");
    h.LockExclusive();
  }
  EXPECT_TRUE(FreeForWriter());
}

TEST_F(ReentrantTest, UnderTheThresholdOnlyDebugLocksLog) {
  SetLockWarningThreshold(1h);
  {
    LogCapture cap;
    auto h = NewLocker(mu_, "quiet");
    h.LockShared();
    h.Unlock();
    EXPECT_TRUE(cap.Lines().empty());
  }
  // Must come before NewLocker: a handle copies the setting when it is made, and later changes
  // pass it by.
  SetDebugLocks(true);
  LogCapture cap;
  auto h = NewLocker(mu_, "loud");
  h.LockShared();
  h.Unlock();
  auto lines = cap.Lines();
  // Acquire logs twice, before and after taking the lock, and Release once.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(lines[0].find(".[unlocked]: Acquiring lock"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(".LockShared(): Lock acquired in "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(": Lock held for "), std::string::npos) << lines[2];
  for (const auto& l : lines) EXPECT_EQ(l.rfind("DEBUG", 0), 0u) << l;
}

// Has both methods, so the result shows that ToString is preferred to String.
struct Described {
  std::string ToString() const { return "to-string"; }
  std::string String() const { return "string"; }
};
struct OnlyGoString {
  std::string GoString() const { return "go-string"; }
};

TEST_F(ReentrantTest, StringShowsWhereAndWhat) {
  const std::string addr = util::Sprintf("%p", util::FmtArg::Pointer(&mu_));
  auto fresh = NewLocker(mu_, "sessionCache");
  EXPECT_EQ(fresh.String(), "<invalid_func> <invalid_func>([sessionCache]):0 (" + addr + ").[unlocked]");

  auto h = NewLocker(mu_, "bundle store");
  h.LockExclusive();
  const unsigned line = __LINE__ - 1;  // the line that took the lock
  std::string s = h.String();
  EXPECT_NE(s.find("StringShowsWhereAndWhat"), std::string::npos) << s;
  EXPECT_NE(s.find("([bundle store]):" + std::to_string(line) + " (" + addr + ").LockExclusive()"), std::string::npos)
      << s;
  EXPECT_EQ(h.ToString(), s);
  h.LockShared();
  EXPECT_TRUE(h.String().ends_with(".LockShared()"));
  h.Unlock();
  EXPECT_TRUE(h.String().ends_with(".[unlocked]"));

  Described d;
  OnlyGoString g;
  struct Case {
    LockContext ctx;
    const char* want;
  };
  // Handles that log every acquisition also name the taker's caller.
  SetDebugLocks(true);
  auto traced = NewLocker(mu_, "traced");
  ReentrantProbeCaller(traced);
  EXPECT_EQ(traced.String().rfind("ReentrantProbeCaller(tavrin::vxsync::ReentrantLocker&) "
                                  "void ReentrantProbeTaker(tavrin::vxsync::ReentrantLocker&)([traced]):",
                                  0),
            0u)
      << traced.String();
  traced.Unlock();

  // The contexts made from the two objects keep pointers to them, so both must live until Text()
  // is called below; 42 has no text method and is printed at once.
  const Case cases[] = {{LockContext(), "<nil>"},
                        {LockContext(nullptr), "<nil>"},
                        {LockContext(d), "to-string"},
                        {LockContext(g), "go-string"},
                        {LockContext(42), "42"}};
  for (const auto& c : cases) EXPECT_EQ(c.ctx.Text(), c.want);
}

}  // namespace
}  // namespace tavrin::vxsync
