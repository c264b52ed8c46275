#include "lib/vxsync/pool.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/vxsync/channel.h"
#include "lib/vxsync/io.h"

namespace tavrin::vxsync {
namespace {

using namespace std::chrono_literals;

// Lets n tasks meet: Arrive answers true only when all n were inside at once.
// Once one gave up waiting, the later ones give up at once: tasks that run
// one after the other fail after one bound, not after one each.
class Meeting {
 public:
  explicit Meeting(int n) : n_(n) {}
  bool Arrive() {
    std::unique_lock l(mu_);
    if (++in_ == n_) cv_.notify_all();
    if (cv_.wait_for(l, 20s, [&] { return in_ >= n_ || failed_; }) && !failed_) return true;
    failed_ = true;
    cv_.notify_all();
    return false;
  }

 private:
  int n_, in_ = 0;
  bool failed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(BlockingPool, RunsWorkConcurrently) {
  BlockingPool pool(3, 8, "test");
  Meeting m(3);
  std::vector<std::future<bool>> futs;
  for (int i = 0; i < 3; ++i) futs.push_back(pool.Submit([&] { return m.Arrive(); }));
  for (auto& f : futs) EXPECT_TRUE(f.get());
}

// A burst posted at once wakes its poster's first worker only; the rest
// are woken by the workers that take work. Every task of the burst must
// still run at once with the others (they meet), in every round, whether
// the workers are asleep again by then or not, and through both ways in.
TEST(BlockingPool, EveryTaskOfABurstGetsAWorkerAtOnce) {
  struct Case {
    size_t workers;
    int burst;
    bool try_post;
  };
  for (const auto& tc : std::vector<Case>{{2, 2, false}, {8, 8, true}, {16, 5, true}, {4, 4, false}}) {
    BlockingPool pool(tc.workers, 64, "test");
    for (int round = 0; round < 3; ++round) {
      Meeting m(tc.burst);
      std::atomic<int> met{0}, ended{0};
      for (int i = 0; i < tc.burst; ++i) {
        auto task = [&] {
          if (m.Arrive()) ++met;
          ++ended;
        };
        if (tc.try_post)
          ASSERT_TRUE(pool.TryPost(task));
        else
          ASSERT_TRUE(pool.Post(task));
      }
      while (ended.load() < tc.burst) std::this_thread::yield();
      ASSERT_EQ(met.load(), tc.burst) << tc.workers << " workers, a burst of " << tc.burst << ", round " << round;
    }
  }
}

TEST(BlockingPool, BoundedQueueRefusesWhenFull) {
  BlockingPool pool(1, 1, "test");
  OneShot busy, release;
  ASSERT_TRUE(pool.Post([&] {
    busy.Fire();
    release.Wait();
  }));
  ASSERT_TRUE(busy.WaitFor(20s));
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.TryPost([&] { ran++; }));   // fills the queue
  EXPECT_FALSE(pool.TryPost([&] { ran++; }));  // no room
  release.Fire();
  pool.Stop();  // runs what was queued
  EXPECT_EQ(ran.load(), 1);
}

TEST(BlockingPool, ResultsErrorsAndStop) {
  BlockingPool pool(2, 4, "test");
  EXPECT_EQ(pool.Submit([] { return 6 * 7; }).get(), 42);
  auto failing = pool.Submit([]() -> int { throw std::runtime_error("disk full"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  Channel<std::string> outcomes(4);
  ASSERT_TRUE(pool.Submit([] { return std::string("ok"); },
                          [&](util::Result<std::string> r) { outcomes.TryOffer(r ? *r : r.error().Message()); }));
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("locked"); },
                          [&](util::Status s) { outcomes.TryOffer(s ? "fine" : s.error().Message()); }));
  std::set<std::string> got{*outcomes.ReceiveFor(20s), *outcomes.ReceiveFor(20s)};
  EXPECT_EQ(got, (std::set<std::string>{"ok", "locked"}));

  // Long work told to stop through its stop_token lets Stop finish.
  OneShot looping;
  auto worker = pool.Submit([&](std::stop_token st) {
    looping.Fire();
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    return true;
  });
  ASSERT_TRUE(looping.WaitFor(20s));
  pool.Stop();
  EXPECT_TRUE(worker.get());

  auto late = pool.Post([] {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "test pool is stopped");
  EXPECT_THROW(pool.Submit([] { return 1; }).get(), std::runtime_error);
  EXPECT_FALSE(pool.TryPost([] {}));
}

// Polls `cond` until it holds, or 20 s (a hang) have passed.
bool Soon(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Threads start as work needs them, never past the bound, and end after
// their idle life; a pool nobody uses holds none, and one whose threads have
// all ended takes work as before.
TEST(BlockingPool, ThreadsStartWhenWorkNeedsThemAndEndWhenIdle) {
  BlockingPool pool(3, 8, "test", 50ms);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Running(), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    OneShot release;
    std::atomic<int> inside{0}, done{0};
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(pool.Post([&] {
        ++inside;
        release.Wait();
        ++done;
      }));
    ASSERT_TRUE(Soon([&] { return inside == 3; }));
    EXPECT_EQ(pool.Running(), 3u) << "two wait in the queue for the bound's three";
    release.Fire();
    ASSERT_TRUE(Soon([&] { return done == 5; }));
    ASSERT_TRUE(Soon([&] { return pool.Running() == 0; })) << "idle threads end";
  }
}

// A thread held to fewer CPUs (as taskset or a cpuset holds a process)
// sizes its pools by them, never by the machine's count.
TEST(UsableCPUs, FollowTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  const size_t all = static_cast<size_t>(CPU_COUNT(&mine));
  EXPECT_EQ(UsableCPUs(), all);
  EXPECT_EQ(ThreadsForCPUs(all + 3), all);
  EXPECT_EQ(ThreadsForCPUs(0), 1u);

  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  size_t narrowed = 0, threads = 0, none = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    narrowed = UsableCPUs();
    threads = ThreadsForCPUs(4);
    none = ThreadsForCPUs(0);
  });
  t.join();
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(threads, 1u);
  EXPECT_EQ(none, 1u);
}

TEST(IoPool, RunsHandlersAndTimersOnItsThreads) {
  IoPool io(2, "io-test");
  io.Start();
  Meeting m(2);
  Channel<bool> met(2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(io.Post([&] { met.TryOffer(m.Arrive()); }));
  EXPECT_EQ(met.ReceiveFor(20s), true);
  EXPECT_EQ(met.ReceiveFor(20s), true);

  OneShot fired;
  boost::asio::steady_timer t(io.Context(), 1ms);
  t.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) fired.Fire();
  });
  EXPECT_TRUE(fired.WaitFor(20s));

  io.Stop();
  io.Join();
  EXPECT_TRUE(io.Stopped());
  EXPECT_FALSE(io.Post([] {}).has_value());
}

// With one context per thread, everything started on a context runs on that
// context's one thread, the contexts are handed out in turn, and a stop ends
// them all.
TEST(IoPool, OneContextPerThreadKeepsEachContextOnItsThread) {
  IoPool io(3, "io-test", IoLayout::kPerThread);
  ASSERT_EQ(io.Contexts(), 3u);
  io.Start();
  std::vector<boost::asio::io_context*> given;
  for (int i = 0; i < 6; ++i) given.push_back(&io.Context());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(given[i], given[i + 3]) << i;
  EXPECT_EQ(std::set<boost::asio::io_context*>(given.begin(), given.end()).size(), 3u);

  // Many handlers and a timer per context: each context sees one thread,
  // and no two contexts share one.
  std::mutex mu;
  std::map<size_t, std::set<std::thread::id>> seen;
  Channel<bool> done(64);
  for (size_t c = 0; c < io.Contexts(); ++c) {
    for (int k = 0; k < 20; ++k)
      boost::asio::post(io.Context(c), [&, c] {
        std::lock_guard g(mu);
        seen[c].insert(std::this_thread::get_id());
      });
    auto t = std::make_shared<boost::asio::steady_timer>(io.Context(c), 1ms);
    t->async_wait([&, c, t](const boost::system::error_code& ec) {
      {
        std::lock_guard g(mu);
        seen[c].insert(std::this_thread::get_id());
      }
      done.TryOffer(!ec);
    });
  }
  for (size_t c = 0; c < io.Contexts(); ++c) EXPECT_EQ(done.ReceiveFor(20s), true);
  std::set<std::thread::id> all;
  for (auto& [c, ids] : seen) {
    EXPECT_EQ(ids.size(), 1u) << "context " << c;
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 3u);

  // Work posted to the pool itself is spread too, and all of it runs.
  Meeting m(3);
  Channel<bool> met(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(io.Post([&] { met.TryOffer(m.Arrive()); }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(met.ReceiveFor(20s), true);

  io.Stop();
  io.Join();
  for (size_t c = 0; c < io.Contexts(); ++c) EXPECT_TRUE(io.Context(c).stopped()) << c;
  EXPECT_FALSE(io.Post([] {}).has_value());
}

// What is still queued on one context when the pool goes may own I/O
// objects of another: a timer on a strand of context 0, held by handlers
// queued on every other context and never run. Whichever order the contexts
// go in, the timer must go before the services it belongs to (under ASan a
// context destroyed first is a use after free).
TEST(IoPool, QueuedWorkHoldingAnotherContextsObjectsGoesBeforeAnyContext) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "started and stopped" : "never started");
    auto io = std::make_unique<IoPool>(3, "io-test", IoLayout::kPerThread);
    if (started) {
      io->Start();
      io->Stop();
      io->Join();
    }
    std::weak_ptr<boost::asio::steady_timer> seen;
    {
      auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(io->Context(0)));
      timer->expires_after(1h);
      timer->async_wait([timer](const boost::system::error_code&) {});
      seen = timer;
      for (size_t c = 1; c < io->Contexts(); ++c) boost::asio::post(io->Context(c), [timer] {});
    }
    io.reset();
    EXPECT_TRUE(seen.expired());
  }
}

}  // namespace
}  // namespace tavrin::vxsync
