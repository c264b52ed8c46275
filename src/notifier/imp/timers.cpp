/*
 * Implements the notifier's timers with Asio steady timers on a shared I/O pool. After arms one
 * timer and returns a handle; the expiry and the cancel posted by the handle meet on that timer's
 * strand.
 */
#include "notifier/imp/timers.h"

#include <atomic>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/vxsync/io.h"

namespace tavrin::notifier::imp {

namespace {

namespace asio = boost::asio;

// One timer on its own strand: its expiry and a cancel never run at once.
struct AsioTimer {
  explicit AsioTimer(asio::io_context& ctx) : strand(asio::make_strand(ctx)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::atomic<bool> canceled{false};
};

class AsioHandle final : public TimerHandle {
 public:
  explicit AsioHandle(std::shared_ptr<AsioTimer> t) : t_(std::move(t)) {}
  ~AsioHandle() override = default;
  void Cancel() override {
    if (t_->canceled.exchange(true)) return;
    // A steady_timer must not be used from several threads at once, so the cancel goes through the
    // strand.
    asio::post(t_->strand, [t = t_] { t->timer.cancel(); });
  }

 private:
  std::shared_ptr<AsioTimer> t_;
};

class AsioTimers final : public Timers {
 public:
  explicit AsioTimers(vxsync::IoPool& pool) : pool_(pool) {}
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<TimerHandle> After(std::chrono::nanoseconds d, std::function<void()> fn) override {
    auto t = std::make_shared<AsioTimer>(pool_.Context());
    t->timer.expires_after(d);
    // The handler owns the timer, so dropping the handle without Cancel still lets the call
    // happen.
    t->timer.async_wait(asio::bind_executor(t->strand, [t, fn = std::move(fn)](const boost::system::error_code& ec) {
      // An expiry already queued arrives without an error even after a cancel; the flag catches
      // it.
      if (!ec && !t->canceled.load()) fn();
    }));
    return std::make_unique<AsioHandle>(t);
  }

 private:
  vxsync::IoPool& pool_;
};

}  // namespace

std::shared_ptr<Timers> NewAsioTimers(vxsync::IoPool& pool) { return std::make_shared<AsioTimers>(pool); }

}  // namespace tavrin::notifier::imp
