/*
 * Implements cancellation scopes on top of std::stop_source, along with the system clock and a
 * manually driven one. Link registers a callback on the parent's stop token, so cancelling a scope
 * carries its cause down to the descendants on the cancelling thread. Ownership runs the other
 * way: a child holds its parents. The manual clock numbers its moves, and waiters record the
 * number they last saw, which lets a test wait until they have reacted to a move.
 */
#include "updater/context/context.h"

#include <thread>
#include <vector>

namespace tavrin::updater::context {

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  std::optional<util::Error> err;
  // Links to the parents: each ends this scope when its parent ends.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links;
  // A child owns its parents, so holding a descendant is enough to keep its ancestors' state
  // alive.
  std::vector<std::shared_ptr<State>> parents;

  // The first cause wins and later calls return early. The cause is stored before the stop is
  // requested, so whoever sees the stop can already read it. The lock must be released first
  // because request_stop runs the children's callbacks, and those lock this same mutex to read the
  // cause.
  void Cancel(const util::Error& cause) {
    {
      std::lock_guard g(mu);
      if (err) return;
      err = cause;
    }
    source.request_stop();
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

bool Context::Done() const { return state_->source.stop_requested(); }
std::stop_token Context::Token() const { return state_->source.get_token(); }

std::optional<util::Error> Context::Err() const {
  // Checking the stop flag first keeps Err in step with Done: a cause that is stored but not yet
  // signalled is not reported.
  if (!Done()) return std::nullopt;
  std::lock_guard g(state_->mu);
  return state_->err ? state_->err : std::optional<util::Error>(ErrCanceled);
}

util::Status Context::Status() const {
  if (auto e = Err()) return util::Fail(*e);
  return util::Ok();
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  // The predicate never holds, so only the stop token or the timeout ends the wait. wait_for then
  // returns false either way, and Done tells the two apart.
  return cv.wait_for(l, Token(), d, [] { return false; }) || Done();
}

namespace {
void Link(const std::shared_ptr<Context::State>& child, const std::shared_ptr<Context::State>& parent);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  Link(child, parent.state_);
  // The cancel function holds the scope weakly: it does not prolong the scope's life, and does
  // nothing once the last owner is gone.
  std::weak_ptr<Context::State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> Merge(const Context& a, const Context& b) {
  auto child = std::make_shared<Context::State>();
  Link(child, a.state_);
  // If both parents have already ended, the first link has cancelled the child by now, so the
  // cause from a is kept.
  Link(child, b.state_);
  std::weak_ptr<Context::State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled);
          }};
}

namespace {
void Link(const std::shared_ptr<Context::State>& child, const std::shared_ptr<Context::State>& parent) {
  child->parents.push_back(parent);
  // The callback is stored in the child itself, so capturing a shared pointer to the child would
  // form a cycle that never frees it. Destroying a stop_callback waits for a run in progress on
  // another thread.
  Context::State* c = child.get();
  Context::State* p = parent.get();
  // Runs at once when the parent has already ended.
  child->links.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(parent->source.get_token(),
                                                                                     std::function<void()>([c, p] {
                                                                                       util::Error cause = ErrCanceled;
                                                                                       {
                                                                                         std::lock_guard g(p->mu);
                                                                                         if (p->err) cause = *p->err;
                                                                                       }
                                                                                       c->Cancel(cause);
                                                                                     })));
}
}  // namespace

namespace {
class System final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                 time_point deadline, const std::function<bool()>& pred) override {
    return cv.wait_until(lock, st, deadline, pred);
  }
};
}  // namespace

Clock& SystemClock() {
  static System clock;
  return clock;
}

FakeClock::FakeClock() : base_(std::chrono::steady_clock::now()), wall_base_(std::chrono::system_clock::now()) {}

Clock::time_point FakeClock::Now() {
  std::lock_guard g(mu_);
  return base_ + offset_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() {
  std::lock_guard g(mu_);
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token st,
                          time_point deadline, const std::function<bool()>& pred) {
  int id;
  {
    std::lock_guard g(mu_);
    id = next_id_++;
  }
  for (;;) {
    uint64_t gen;
    time_point now;
    {
      // The generation and the time are read under one lock, so the number recorded below belongs
      // to the time that was judged.
      std::lock_guard g(mu_);
      gen = gen_;
      now = base_ + offset_;
    }
    if (pred() || now >= deadline || st.stop_requested()) break;
    {
      std::lock_guard g(mu_);
      // Recorded only after the checks chose to keep waiting. An entry equal to gen_ therefore
      // means that this waiter saw the latest time and was not due.
      seen_[id] = gen;
      cv_.notify_all();
    }
    // Advance does not notify the caller's cv, so this short real-time wait is what makes the loop
    // look at the clock again. A notification that makes pred true, or a stop request, ends it
    // sooner.
    cv.wait_for(lock, st, std::chrono::milliseconds(1), pred);
  }
  {
    std::lock_guard g(mu_);
    seen_.erase(id);
    cv_.notify_all();
  }
  return pred();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard g(mu_);
  offset_ += d;
  // Moving the generation makes the recorded looks stale: a waiter that recorded 0 stops counting
  // after the first Advance until it has looked again.
  ++gen_;
}

void FakeClock::BlockUntilWaiters(int n) {
  std::unique_lock l(mu_);
  // WaitUntil signals cv_ whenever a waiter records a look or leaves, so the count is taken afresh
  // each time.
  cv_.wait(l, [&] {
    int settled = 0;
    for (const auto& [id, g] : seen_) settled += g == gen_;
    return settled >= n;
  });
}

int FakeClock::Waiters() {
  std::lock_guard g(mu_);
  int settled = 0;
  for (const auto& [id, gen] : seen_) settled += gen == gen_;
  return settled;
}

}  // namespace tavrin::updater::context
