// The executors: an I/O pool running Boost.Asio io_contexts (network I/O and
// timers) and a bounded pool for blocking work (SQLite, files, crypt).
// Work is queued, never given a thread of its own. Asio itself is reached only
// through lib/vxsync/io.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/util/error.h"

namespace boost::asio {
class io_context;
}

namespace tavrin::vxsync {

using Work = std::move_only_function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues the work; an error once the executor is stopped (the work is
  // dropped unrun).
  virtual util::Status Post(Work work) = 0;
};

// At most `threads` threads over a bounded queue. A thread starts when work
// is queued and none is waiting for it, and ends once it has waited
// `idle_life` for work, so a pool holds threads only while it is used:
// an idle server holds few, whatever its pools' bounds. Work that takes a
// std::stop_token gets the pool's, which asks it to stop when the pool
// stops.
class BlockingPool final : public Executor {
 public:
  static constexpr std::chrono::milliseconds kIdleLife{60000};
  BlockingPool(size_t threads, size_t queue_capacity, std::string name = "blocking",
               std::chrono::milliseconds idle_life = kIdleLife);
  ~BlockingPool() override;  // Stop()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Waits while the queue is full.
  util::Status Post(Work work) override;
  // Never waits: false when the queue is full or the pool stopped.
  bool TryPost(Work work);

  // Runs `f` (f() or f(stop_token)) on the pool; its result or exception
  // arrives through the future. After Stop the future holds an error.
  template <class F>
  auto Submit(F f) {
    using R = decltype(Invoke(f, std::stop_token{}));
    auto promise = std::make_shared<std::promise<R>>();
    auto fut = promise->get_future();
    auto st = Post([this, promise, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          Invoke(f, StopToken());
          promise->set_value();
        } else {
          promise->set_value(Invoke(f, StopToken()));
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!st) promise->set_exception(std::make_exception_ptr(std::runtime_error(st.error().Message())));
    return fut;
  }

  // Runs `f` on the pool and then `done` with its outcome: util::Status for
  // work without a result, util::Result<R> otherwise (an exception becomes the
  // error). When the pool is stopped `done` is not called and the error is
  // answered here.
  template <class F, class Done>
  util::Status Submit(F f, Done done) {
    using R = decltype(Invoke(f, std::stop_token{}));
    return Post([this, f = std::move(f), done = std::move(done)]() mutable {
      if constexpr (std::is_void_v<R>) {
        util::Status out;
        try {
          Invoke(f, StopToken());
        } catch (const std::exception& e) {
          out = util::Fail(e.what());
        } catch (...) {
          out = util::Fail("unknown exception");
        }
        done(std::move(out));
      } else {
        util::Result<R> out = util::Fail("unknown exception");
        try {
          out = Invoke(f, StopToken());
        } catch (const std::exception& e) {
          out = util::Fail(e.what());
        } catch (...) {
        }
        done(std::move(out));
      }
    });
  }

  // Stops taking work, asks running work to stop (stop_token), runs what is
  // already queued and joins the threads. Idempotent. Called from the pool's
  // own work it does not wait for that thread; the pool must then not be
  // destroyed from its own work.
  void Stop();

  std::stop_token StopToken() const;
  // The bound, and the threads running now (waiting for work or not).
  size_t Threads() const;
  size_t Running() const;
  size_t QueueCapacity() const;

 private:
  template <class F>
  static decltype(auto) Invoke(F& f, std::stop_token st) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return f(std::move(st));
    } else {
      return f();
    }
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How the threads of an IoPool share its work.
enum class IoLayout {
  // One io_context run by every thread: a handler may run on any of them.
  kShared,
  // One io_context per thread: what is started on a context (a connection,
  // its timers) stays on that thread, with no hand-over between threads and
  // no scheduler lock shared by all of them. A handler must then never wait
  // for other work of its own context: that work would run on the very
  // thread that waits.
  kPerThread,
};

// Threads running io_contexts (one shared, or one each). Start once, Stop
// (handlers not yet run are abandoned), Join.
class IoPool final : public Executor {
 public:
  explicit IoPool(size_t threads, std::string name = "io", IoLayout layout = IoLayout::kShared);
  ~IoPool() override;  // Stop() and Join()
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  void Start();
  void Stop();
  void Join();
  bool Stopped() const;

  // With one context per thread, on the next context in turn.
  util::Status Post(Work work) override;

  // A context, for network code (complete type in lib/vxsync/io.h). With one
  // context per thread each call names the next one in turn: take it once
  // for a connection, strand or timer and keep it for that object's life.
  boost::asio::io_context& Context();
  // How many contexts there are (1 when shared), and the i-th of them
  // (i < Contexts()), for callers that spread their own work.
  size_t Contexts() const;
  boost::asio::io_context& Context(size_t i);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How many CPUs this process may run on now (its affinity mask, which a
// cpuset or taskset narrows), at least 1; the machine's count when the mask
// cannot be read. More threads than this that only ever compute or wait on
// sockets add switches between them, never throughput.
size_t UsableCPUs();
// `wanted` threads, but no more than UsableCPUs() (and at least 1).
size_t ThreadsForCPUs(size_t wanted);

// A process-wide pool for small background tasks (eviction handlers, change
// hooks): 4 threads, a queue of 4096. It is never stopped.
BlockingPool& Background();

// Blocks the process-control signals (SIGINT, SIGTERM, SIGHUP, SIGUSR1,
// SIGUSR2) in the calling thread, so that worker threads never take them.
void BlockControlSignals();

// Names the calling thread for thread dumps and the process's thread list;
// Linux keeps the first 15 characters.
void NameThisThread(std::string_view name);

}  // namespace tavrin::vxsync
