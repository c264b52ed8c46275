#include "lib/vxsync/pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <utility>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/logctl/logger.h"
#include "lib/vxsync/io.h"

namespace tavrin::vxsync {

namespace {

void NameThread(const std::string& base, size_t i) { NameThisThread(base + "-" + std::to_string(i)); }

void RunGuarded(Work& w, const std::string& pool) {
  try {
    w();
  } catch (const std::exception& e) {
    logctl::Errorf("%v pool: work failed: %v", pool, e.what());
  } catch (...) {
    logctl::Errorf("%v pool: work failed with an unknown exception", pool);
  }
}

}  // namespace

void NameThisThread(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kept.c_str());
}

void BlockControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---------------------------------------------------------------- BlockingPool

// Threads are made on demand: a post starts one when the queued work
// outnumbers the threads waiting for it and the bound allows, and a thread
// idle for its whole idle life ends, so a pool nobody posts to holds none.
//
// Waking a sleeping worker is a system call that, on a virtual machine,
// costs the waker many microseconds. The poster (often an I/O thread with a
// burst of messages to hand over) wakes one worker only when none is on its
// way already; a worker that takes work and sees more queued wakes the next
// one before it runs its own. A burst thus costs its poster one wake, and
// every task still finds a worker as soon as there is one.
struct BlockingPool::Impl {
  std::string name;
  size_t capacity;
  size_t max_threads;
  std::chrono::milliseconds idle_life;
  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::deque<Work> queue;
  bool stopping = false;
  std::stop_source stop;
  // The running threads by slot (the number in their name), those waiting
  // for work among them, and the ones that ended, not yet joined.
  std::map<size_t, std::thread> threads;
  size_t idle = 0;
  bool waking = false;  // a waiting worker was woken and has not yet looked at the queue
  std::vector<std::thread> ended;
  std::mutex join_mu;

  // Under mu: a thread more when queued work outnumbers the threads waiting
  // for it and the bound allows one. Every queued piece of work thus has a
  // thread that will take it.
  void GrowLocked() {
    if (stopping || queue.size() <= idle || threads.size() >= max_threads) return;
    size_t slot = 0;
    for (const auto& [taken, t] : threads) {
      if (taken != slot) break;
      ++slot;
    }
    try {
      threads.emplace(slot, std::thread([this, slot] { Run(slot); }));
    } catch (const std::system_error& e) {
      // Out of threads: the work waits for one of those running (or the
      // next post's try).
      logctl::Errorf("%v pool: cannot start a thread (%d running): %v", name, threads.size(), e.what());
    }
  }

  // Under mu: whether the caller is to wake a waiting worker (once mu is
  // released).
  bool TakeWake() {
    if (idle == 0 || waking || queue.empty()) return false;
    waking = true;
    return true;
  }

  // The threads that ended, to join outside mu.
  std::vector<std::thread> TakeEndedLocked() { return std::exchange(ended, {}); }

  void Run(size_t slot) {
    BlockControlSignals();
    NameThread(name, slot);
    std::unique_lock l(mu);
    for (;;) {
      bool timed_out = false;
      while (!stopping && queue.empty() && !timed_out) {
        ++idle;
        timed_out = not_empty.wait_for(l, idle_life) == std::cv_status::timeout;
        --idle;
        // Woken, timed out or neither: this worker looks at the queue now,
        // so a later post wakes another.
        waking = false;
      }
      if (queue.empty()) {
        // Stopping and drained, or idle for its whole life: it ends, and
        // the next post or the stop joins it (unless the stop has taken
        // every thread to join already).
        if (auto it = threads.find(slot); it != threads.end()) {
          ended.push_back(std::move(it->second));
          threads.erase(it);
        }
        return;
      }
      Work w = std::move(queue.front());
      queue.pop_front();
      const bool wake = TakeWake();
      l.unlock();
      if (wake) not_empty.notify_one();
      not_full.notify_one();
      RunGuarded(w, name);
      w = nullptr;  // what the work holds goes before the thread waits again
      l.lock();
    }
  }

  void JoinAll(std::vector<std::thread>& ts) {
    for (auto& t : ts)
      if (t.joinable()) t.join();
  }

  // Under mu, after a post queued its work: a thread more or a wake, and
  // the ended threads to join.
  bool AfterPostLocked(std::vector<std::thread>& to_join) {
    GrowLocked();
    to_join = TakeEndedLocked();
    return TakeWake();
  }
};

BlockingPool::BlockingPool(size_t threads, size_t queue_capacity, std::string name,
                           std::chrono::milliseconds idle_life)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->capacity = queue_capacity == 0 ? 1 : queue_capacity;
  impl_->max_threads = threads == 0 ? 1 : threads;
  impl_->idle_life = std::max(idle_life, std::chrono::milliseconds(1));
}

BlockingPool::~BlockingPool() { Stop(); }

util::Status BlockingPool::Post(Work work) {
  std::vector<std::thread> ended;
  bool wake = false;
  {
    std::unique_lock l(impl_->mu);
    impl_->not_full.wait(l, [&] { return impl_->stopping || impl_->queue.size() < impl_->capacity; });
    if (impl_->stopping) return util::Fail(impl_->name + " pool is stopped");
    impl_->queue.push_back(std::move(work));
    wake = impl_->AfterPostLocked(ended);
  }
  if (wake) impl_->not_empty.notify_one();
  impl_->JoinAll(ended);
  return util::Ok();
}

bool BlockingPool::TryPost(Work work) {
  std::vector<std::thread> ended;
  bool wake = false;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->stopping || impl_->queue.size() >= impl_->capacity) return false;
    impl_->queue.push_back(std::move(work));
    wake = impl_->AfterPostLocked(ended);
  }
  if (wake) impl_->not_empty.notify_one();
  impl_->JoinAll(ended);
  return true;
}

void BlockingPool::Stop() {
  std::lock_guard j(impl_->join_mu);
  std::vector<std::thread> all;
  {
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
    for (auto& [slot, t] : impl_->threads) all.push_back(std::move(t));
    impl_->threads.clear();
    for (auto& t : impl_->TakeEndedLocked()) all.push_back(std::move(t));
  }
  impl_->stop.request_stop();
  impl_->not_empty.notify_all();
  impl_->not_full.notify_all();
  for (auto& t : all) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // Stopped from its own work: that thread ends when the work returns
      // and is joined by a later Stop or the destructor.
      std::lock_guard g(impl_->mu);
      impl_->ended.push_back(std::move(t));
      continue;
    }
    t.join();
  }
}

std::stop_token BlockingPool::StopToken() const { return impl_->stop.get_token(); }
size_t BlockingPool::Threads() const { return impl_->max_threads; }
size_t BlockingPool::Running() const {
  std::lock_guard g(impl_->mu);
  return impl_->threads.size();
}
size_t BlockingPool::QueueCapacity() const { return impl_->capacity; }

BlockingPool& Background() {
  static BlockingPool* pool = new BlockingPool(4, 4096, "background");  // lives until exit
  return *pool;
}

// ---------------------------------------------------------------------- IoPool

struct IoPool::Impl {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // A context whose services can be shut down apart from its destruction.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    void ShutDown() { shutdown(); }
  };
  std::string name;
  size_t count;
  // One context run by every thread, or one per thread; neither list changes
  // after construction.
  std::vector<std::unique_ptr<Context>> ctxs;
  std::vector<std::optional<Guard>> guards;
  std::atomic<size_t> next{0};
  std::mutex mu;
  bool started = false;
  std::atomic<bool> stopped{false};
  std::vector<std::thread> threads;

  // Handlers and coroutine frames still queued on one context may own I/O
  // objects or strands of another (a server's acceptor on one context, its
  // connections' frames on the others). Every context's services are shut
  // down, which destroys what is queued, before any context is destroyed, so
  // no object outlives the service it unregisters from.
  ~Impl() {
    for (auto& c : ctxs) c->ShutDown();
  }

  boost::asio::io_context& Pick() {
    if (ctxs.size() == 1) return *ctxs.front();
    return *ctxs[next.fetch_add(1, std::memory_order_relaxed) % ctxs.size()];
  }

  void Run(boost::asio::io_context& ctx, size_t i) {
    BlockControlSignals();
    NameThread(name, i);
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        logctl::Errorf("%v pool: handler failed: %v", name, e.what());
      } catch (...) {
        logctl::Errorf("%v pool: handler failed with an unknown exception", name);
      }
    }
  }
};

size_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

size_t ThreadsForCPUs(size_t wanted) { return std::max<size_t>(1, std::min(wanted, UsableCPUs())); }

IoPool::IoPool(size_t threads, std::string name, IoLayout layout) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->count = threads == 0 ? 1 : threads;
  if (layout == IoLayout::kPerThread) {
    // A context run by one thread only: Asio can then keep the handlers its
    // own thread posts in a queue of that thread, without the lock.
    for (size_t i = 0; i < impl_->count; ++i) impl_->ctxs.push_back(std::make_unique<Impl::Context>(1));
  } else {
    impl_->ctxs.push_back(std::make_unique<Impl::Context>());
  }
  for (auto& c : impl_->ctxs) impl_->guards.emplace_back(std::in_place, c->get_executor());
}

IoPool::~IoPool() {
  Stop();
  Join();
}

void IoPool::Start() {
  std::lock_guard g(impl_->mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  for (size_t i = 0; i < impl_->count; ++i) {
    auto& ctx = *impl_->ctxs[i % impl_->ctxs.size()];
    impl_->threads.emplace_back([this, &ctx, i] { impl_->Run(ctx, i); });
  }
}

void IoPool::Stop() {
  std::lock_guard g(impl_->mu);
  impl_->stopped = true;
  for (auto& guard : impl_->guards) guard.reset();
  for (auto& c : impl_->ctxs) c->stop();
}

void IoPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // joined from its own handler: it ends when that returns
    } else {
      t.join();
    }
  }
}

bool IoPool::Stopped() const { return impl_->stopped; }

util::Status IoPool::Post(Work work) {
  if (impl_->stopped) return util::Fail(impl_->name + " pool is stopped");
  // Asio handlers must be copyable in some paths; keep the move-only work
  // behind a shared pointer.
  auto w = std::make_shared<Work>(std::move(work));
  boost::asio::post(impl_->Pick(), [w, name = impl_->name] { RunGuarded(*w, name); });
  return util::Ok();
}

boost::asio::io_context& IoPool::Context() { return impl_->Pick(); }

size_t IoPool::Contexts() const { return impl_->ctxs.size(); }

boost::asio::io_context& IoPool::Context(size_t i) { return *impl_->ctxs.at(i); }

bool RunsInside(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (auto* st = ex.target<asio::strand<asio::io_context::executor_type>>()) return st->running_in_this_thread();
  if (auto* own = ex.target<asio::io_context::executor_type>()) return own->running_in_this_thread();
  return false;
}

}  // namespace tavrin::vxsync
