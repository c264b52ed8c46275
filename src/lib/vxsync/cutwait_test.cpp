#include "lib/vxsync/cutwait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// Waits that end by their answer while the list is cut from another
// thread: each gets exactly one of the two, and a cut never reaches a wait
// that has ended (its entry gone with it, which the sanitizers would see).
TEST(WaitOrCut, WaitsEndingWhileTheListIsCutGetOneAnswerEach) {
  CutList cuts;
  std::atomic<int> started{0};
  std::vector<std::future<std::vector<std::string>>> waiters;
  for (int t = 0; t < 8; ++t)
    waiters.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> got;
      for (int i = 0; i < 200; ++i) {
        got.push_back(WaitOrCut<std::string>(
            cuts,
            [&](Done done) {
              ++started;
              std::thread([done = std::move(done)] { done("done"); }).detach();
            },
            [] { return std::string("cut"); }));
      }
      return got;
    }));
  while (started.load() < 400) std::this_thread::yield();
  cuts.Cut();
  for (auto& w : waiters)
    for (const std::string& got : w.get()) EXPECT_TRUE(got == "done" || got == "cut") << got;
}

}  // namespace
}  // namespace tavrin::vxsync
