#include "lib/logctl/ratelimited.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::logctl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = RateLimitedLog::Clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point t{Clock::duration(1'000'000'000'000)};
  RateLimitedLog::Now Fn() {
    return [this] { return t; };
  }
};

// The lines written, header "${level}".
class RateLimitedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = GetLevel();
    header_ = Header();
    SetHeader("${level}");
    SetLevel(Level::INFO);
    SetSink(
        [](std::string_view line, void* u) {
          auto& v = *static_cast<std::vector<std::string>*>(u);
          v.emplace_back(line.substr(0, line.size() - 1));
        },
        &lines_);
  }
  void TearDown() override {
    ResetSink();
    SetHeader(header_);
    SetLevel(level_);
  }
  std::vector<std::string> lines_;
  FakeClock clock_;

 private:
  Level level_{};
  std::string header_;
};

TEST_F(RateLimitedLogTest, AdmitsTheFirstOfEachIntervalAndCountsTheRest) {
  RateLimitedLog log(10s, clock_.Fn());
  // Steps: move the clock, then ask for a kind; what Admit answers.
  struct Step {
    Clock::duration advance;
    std::string_view kind;
    std::optional<uint64_t> want;
  };
  const Step steps[] = {
      {0s, "a", 0},             // the first line of a kind
      {0s, "a", std::nullopt},  // within its interval: counted
      {9s, "a", std::nullopt},
      {0s, "b", 0},                 // another kind has its own interval
      {999ms, "a", std::nullopt},   // 9.999 s after the first: still held
      {1ms, "a", 3},                // the interval is over: three were held back
      {0s, "a", std::nullopt},      // and a new interval began with that line
      {10s, "a", 1},
      {60s, "a", 0},                // nothing held since the last: none to tell
      {0s, "b", 0},                 // b's interval ended long ago
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock_.t += steps[i].advance;
    EXPECT_EQ(log.Admit(steps[i].kind), steps[i].want) << "step " << i;
  }
}

TEST_F(RateLimitedLogTest, WritesTheHeldBackCountWithTheNextLine) {
  RateLimitedLog log(10s, clock_.Fn());
  for (int i = 0; i < 5; ++i) log.Errorf("token", "invalid token from %v", i);
  log.Warnf("handshake", "handshake with %v failed", "10.0.0.1:4000");
  clock_.t += 10s;
  log.Errorf("token", "invalid token from %v", 9);
  EXPECT_THAT(lines_, ElementsAre("ERROR invalid token from 0", "WARN handshake with 10.0.0.1:4000 failed",
                                  "ERROR invalid token from 9 (4 more like it held back in the 10s after the last one)"));
}

TEST_F(RateLimitedLogTest, ALevelThatIsOffNeitherWritesNorCounts) {
  RateLimitedLog log(10s, clock_.Fn());
  SetLevel(Level::ERROR);
  log.Infof("refusal", "refused %v", 1);
  log.Infof("refusal", "refused %v", 2);
  SetLevel(Level::INFO);
  // The lines while INFO was off took no turn: the next one is written.
  log.Infof("refusal", "refused %v", 3);
  EXPECT_THAT(lines_, ElementsAre("INFO refused 3"));
}

}  // namespace
}  // namespace tavrin::logctl
