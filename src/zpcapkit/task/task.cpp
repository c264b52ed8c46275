/*
 * Runs a work function repeatedly as one long executor job, which occupies its thread during the
 * waits too. Run shares a State between the posted Body and the returned LoopImpl, so either may
 * outlive the other. An outer stop and Stop() both feed the State's own stop source, which ends
 * the Delay between runs but does not interrupt work.
 */
#include "zpcapkit/task/task.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/util/gofmt.h"

namespace tavrin::zpcapkit::task {

util::Status Delay(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Returns early only for the stop; spurious wake-ups go back to waiting.
  bool stopped = cv.wait_for(lk, stop, duration, [] { return false; });
  (void)stopped;
  // Asks the token, not the wait's result, so a stop requested as the time runs out still counts.
  if (stop.stop_requested()) return util::Fail(util::Errorf("Interrupted: %w", ErrCanceled));
  return util::Ok();
}

namespace {

class LoopImpl final : public Loop {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::stop_source own;
    bool started = false;
    bool done = false;
  };

  explicit LoopImpl(std::shared_ptr<State> s, std::stop_token outer) : state_(std::move(s)) {
    // If outer is already stopped, the callback runs right here and Body does no work.
    outer_cb_.emplace(outer, Stopper{state_});
  }
  // Blocks until a current run returns, so work must not destroy its own loop.
  ~LoopImpl() override { Stop(); }

  void Stop() override {
    state_->own.request_stop();
    std::unique_lock lk(state_->mu);
    if (!state_->started) {
      state_->done = true;  // still queued: it will see this and not run
      return;
    }
    state_->cv.wait(lk, [&] { return state_->done; });
  }
  bool Done() const override {
    std::lock_guard lk(state_->mu);
    return state_->done;
  }

  static void Body(const std::shared_ptr<State>& s, std::chrono::nanoseconds interval,
                   const std::function<util::Status()>& work) {
    {
      // started and done change under one lock: either Stop() sees a started loop and waits, or
      // Body sees done and leaves.
      std::lock_guard lk(s->mu);
      if (s->done) return;
      s->started = true;
    }
    auto token = s->own.get_token();
    while (!token.stop_requested()) {
      auto start = std::chrono::steady_clock::now();
      if (!work()) break;
      auto took = std::chrono::steady_clock::now() - start;
      // With a 10 s interval, 3 s of work leaves 7 s to wait; 12 s gives -2 s, which passes at
      // once.
      if (!Delay(token, interval - took)) break;
    }
    std::lock_guard lk(s->mu);
    s->done = true;
    s->cv.notify_all();
  }

 private:
  struct Stopper {
    std::shared_ptr<State> s;
    void operator()() const { s->own.request_stop(); }
  };
  std::shared_ptr<State> state_;
  std::optional<std::stop_callback<Stopper>> outer_cb_;
};

}  // namespace

std::unique_ptr<Loop> Run(vxsync::Executor& executor, std::stop_token stop, std::chrono::nanoseconds interval,
                          std::function<util::Status()> work) {
  auto state = std::make_shared<LoopImpl::State>();
  auto loop = std::make_unique<LoopImpl>(state, stop);
  auto posted = executor.Post([state, interval, work = std::move(work)] { LoopImpl::Body(state, interval, work); });
  if (!posted) {
    std::lock_guard lk(state->mu);
    state->done = true;
  }
  return loop;
}

}  // namespace tavrin::zpcapkit::task
