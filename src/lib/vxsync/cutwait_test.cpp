#include "lib/vxsync/cutwait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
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

// Many waiters answered in quick succession by one thread, as a link's
// reader answers its callers: every waiter is woken and gets its own
// answer, whether the chain or the answering thread wakes it, also when
// waiters see their answer before any wake-up comes (answers given inside
// start).
TEST(WaitOrCut, AnswersFromOneThreadWakeEveryWaiter) {
  struct Case {
    const char* name;
    int waiters;
    int rounds;
    bool some_at_once;  // every third wait is answered inside start
  };
  const Case cases[] = {
      {"one waiter", 1, 200, false},
      {"more waiters than the chain queues", 48, 40, false},
      {"answers inside start among them", 24, 60, true},
  };
  for (const auto& c : cases) {
    CutList cuts;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Done, std::string>> todo;
    bool quit = false;
    // The one answering thread, answering whatever is queued in a burst.
    std::thread answerer([&] {
      std::unique_lock l(mu);
      for (;;) {
        cv.wait(l, [&] { return quit || !todo.empty(); });
        if (todo.empty()) return;
        auto burst = std::exchange(todo, {});
        l.unlock();
        for (auto& [done, v] : burst) done(v);
        l.lock();
      }
    });
    std::vector<std::future<int>> waiters;
    for (int w = 0; w < c.waiters; ++w)
      waiters.push_back(std::async(std::launch::async, [&, w] {
        int right = 0;
        for (int r = 0; r < c.rounds; ++r) {
          const std::string want = std::to_string(w) + "/" + std::to_string(r);
          auto got = WaitOrCut<std::string>(
              cuts,
              [&](Done done) {
                if (c.some_at_once && (w + r) % 3 == 0) return done(want);
                {
                  std::lock_guard g(mu);
                  todo.emplace_back(std::move(done), want);
                }
                cv.notify_one();
              },
              [] { return std::string("cut"); });
          right += got == want;
        }
        return right;
      }));
    for (auto& w : waiters) EXPECT_EQ(w.get(), c.rounds) << c.name;
    {
      std::lock_guard g(mu);
      quit = true;
    }
    cv.notify_one();
    answerer.join();
  }
}

}  // namespace
}  // namespace tavrin::vxsync
