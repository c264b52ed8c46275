#include "lib/vxsync/cutwait.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace tavrin::vxsync {
namespace {

using Done = std::function<void(std::string)>;

TEST(WaitOrCut, TheFirstOfAnswerAndCutWins) {
  struct Case {
    const char* name;
    bool cut_before;      // the list was cut before the wait
    bool answer_at_once;  // the operation answers inside start
    std::string want;
  };
  const Case cases[] = {
      {"answered", false, true, "done"},
      {"cut before the wait, never started", true, false, "cut"},
      {"cut before the wait, answered too", true, true, "cut"},
  };
  for (const auto& c : cases) {
    CutList cuts;
    if (c.cut_before) cuts.Cut();
    Done kept;
    auto got = WaitOrCut<std::string>(
        cuts,
        [&](Done done) {
          if (c.answer_at_once) return done("done");
          kept = std::move(done);
        },
        [] { return std::string("cut"); });
    EXPECT_EQ(got, c.want) << c.name;
    if (kept) kept("late");  // an answer after the wait reaches nothing
    cuts.Cut();              // nor does a cut after it
  }
}

// The operation never answers (its completion would need a thread that is
// busy): the cut from another thread ends the wait.
TEST(WaitOrCut, ACutEndsAWaitTheOperationNeverAnswers) {
  CutList cuts;
  std::promise<void> started;
  Done kept;
  auto waiter = std::async(std::launch::async, [&] {
    return WaitOrCut<std::string>(
        cuts,
        [&](Done done) {
          kept = std::move(done);
          started.set_value();
        },
        [] { return std::string("cut"); });
  });
  started.get_future().wait();
  EXPECT_FALSE(cuts.IsCut());
  cuts.Cut();
  EXPECT_EQ(waiter.get(), "cut");
  EXPECT_TRUE(cuts.IsCut());
  kept("late");
}

}  // namespace
}  // namespace tavrin::vxsync
