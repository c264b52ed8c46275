#include "sensordb/ownrowwrites.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::sensordb {
namespace {

// Each case ends holds on a lock in turn (a hold noting sensors, or one
// noting none) and asks about a span of them.
struct Hold {
  std::vector<int64_t> noted;  // empty: a write of anything
};

// Ends each hold on `lock` in turn, noting its sensors in `log`.
void EndHolds(StoreLock& lock, OwnRowWrites& log, const std::vector<Hold>& holds) {
  for (const auto& h : holds) {
    WriteHold hold(lock);
    for (int64_t id : h.noted) log.Note(lock, id);
  }
}

TEST(OwnRowWrites, TellsWhichSensorsASpanOfHoldsChanged) {
  struct Case {
    std::string name;
    size_t keep;
    std::vector<Hold> holds;
    uint64_t after, upto, own;
    std::optional<std::vector<int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"no hold in the span", 16, {{{3}}}, 1, 1, 0, std::vector<int64_t>{}},
      {"noted holds only", 16, {{{3}}, {{9}}, {{3}}}, 0, 3, 0, std::vector<int64_t>{3, 9}},
      {"the span leaves earlier holds out", 16, {{{}}, {{4}}}, 1, 2, 0, std::vector<int64_t>{4}},
      {"a hold of anything in the span", 16, {{{3}}, {{}}, {{5}}}, 0, 3, 0, std::nullopt},
      {"the asker's own holds are no other writer's", 16, {{{}}, {{5}}, {{}}}, 0, 3, 2, std::vector<int64_t>{5}},
      {"more own holds claimed than unnoted ones", 16, {{{5}}, {{}}}, 0, 2, 2, std::nullopt},
      {"one hold noting two sensors counts once", 16, {{{2, 7}}, {{}}}, 0, 2, 1, std::vector<int64_t>{2, 7}},
      {"a span older than the log", 2, {{{1}}, {{2}}, {{3}}}, 0, 3, 0, std::nullopt},
      {"a span within the log", 2, {{{1}}, {{2}}, {{3}}}, 1, 3, 0, std::vector<int64_t>{2, 3}},
      {"a span that ends before it begins", 16, {{{1}}, {{2}}}, 2, 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreLock lock;
    OwnRowWrites log(c.keep);
    EndHolds(lock, log, c.holds);
    EXPECT_EQ(log.OnlyOwnRowsBetween(c.after, c.upto, c.own), c.want);
  }
}

// A one-sensor write reuses what it read of its sensor's rows before its
// hold only while no other write can have changed them since.
TEST(OwnRowWrites, TellsAWriterWhetherItsSensorsRowsWereWrittenSinceItsRead) {
  constexpr int64_t kAsker = 7;
  struct Case {
    std::string name;
    size_t keep;
    std::vector<Hold> ended;   // holds ended before the asker's
    uint64_t after;            // the asker read after this many had ended
    std::vector<int64_t> running;  // noted in the asker's hold, the asker last
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing ended since the read", 16, {{{kAsker}}}, 1, {kAsker}, true},
      {"other sensors' writes since", 16, {{{}}, {{3}}, {{4, 5}}}, 1, {kAsker}, true},
      {"other sensors earlier in the same hold", 16, {}, 0, {3, 9, kAsker}, true},
      {"the sensor's own write ended since", 16, {{{3}}, {{kAsker}}}, 0, {kAsker}, false},
      {"the sensor written earlier in the same hold", 16, {}, 0, {kAsker, 3, kAsker}, false},
      {"a write of anything ended since", 16, {{{3}}, {{}}}, 0, {kAsker}, false},
      {"a running hold that noted nothing", 16, {{{3}}}, 1, {}, false},
      {"another sensor noted last", 16, {}, 0, {kAsker, 3}, false},
      {"a read older than the log", 2, {{{1}}, {{2}}, {{3}}}, 0, {kAsker}, false},
      {"a read within the log", 3, {{{1}}, {{2}}, {{3}}}, 1, {kAsker}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreLock lock;
    OwnRowWrites log(c.keep);
    EndHolds(lock, log, c.ended);
    WriteHold hold(lock);
    for (int64_t id : c.running) log.Note(lock, id);
    EXPECT_EQ(log.UnwrittenSince(lock, c.after, kAsker), c.want);
  }
}

}  // namespace
}  // namespace tavrin::sensordb
