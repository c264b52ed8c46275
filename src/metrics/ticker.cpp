/*
 * Runs callbacks at wall-clock times on an io_context and builds on them a ticker whose ticks fall
 * on a fixed grid. Start arms a timer for the first grid point; its callback hands the tick to the
 * consumer, whose call to Next arms the following one. Stop and Arm agree through stopped_ under
 * mu_.
 */
#include "metrics/ticker.h"

#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>

#include "lib/vxsync/io.h"

namespace tavrin::metrics {

namespace {

class AsioHandle final : public TimerHandle, public std::enable_shared_from_this<AsioHandle> {
 public:
  explicit AsioHandle(boost::asio::io_context& io) : timer(io) {}
  void Cancel() override {
    // Set at once on the caller's thread: the wait may complete without error before the posted
    // cancel runs, so the handler tests both.
    cancelled = true;
    // The timer is touched only on the context's threads.
    boost::asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }

  boost::asio::system_timer timer;
  std::atomic<bool> cancelled{false};
};

class AsioTimers final : public Timers {
 public:
  explicit AsioTimers(vxsync::IoPool& io) : io_(io) {}
  util::TimePoint Now() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<TimerHandle> At(util::TimePoint at, std::function<void()> fn) override {
    auto h = std::make_shared<AsioHandle>(io_.Context());
    h->timer.expires_at(at);
    // The handler owns h, so dropping the returned handle neither destroys the timer nor cancels
    // the wait.
    h->timer.async_wait([h, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec || h->cancelled) return;
      fn();
    });
    return h;
  }

 private:
  vxsync::IoPool& io_;
};

// Seconds from 0001-01-01 00:00:00 UTC to 1970-01-01 00:00:00 UTC.
constexpr __int128 kZeroToUnixSeconds = 62135596800;

}  // namespace

std::shared_ptr<Timers> NewAsioTimers(vxsync::IoPool& io) { return std::make_shared<AsioTimers>(io); }

util::TimePoint NextAligned(util::TimePoint now, std::chrono::nanoseconds period) {
  if (period.count() <= 0) return now;
  __int128 ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Nanoseconds since year 1 are about 6.4e19 today, too many for int64_t.
  __int128 abs = ns + kZeroToUnixSeconds * 1'000'000'000;
  __int128 p = period.count();
  // The double modulo keeps the remainder in 0..p-1 for a negative abs too. With 5 minutes,
  // 10:02:30 floors to 10:00 and yields 10:05.
  __int128 floor = abs - ((abs % p) + p) % p;
  __int128 next = floor + p - kZeroToUnixSeconds * 1'000'000'000;
  return util::TimePoint(
      std::chrono::duration_cast<util::TimePoint::duration>(std::chrono::nanoseconds(static_cast<int64_t>(next))));
}

std::shared_ptr<AlignedTicker> AlignedTicker::Start(std::shared_ptr<Timers> timers, std::chrono::nanoseconds period,
                                                    OnTick on_tick) {
  auto t = std::make_shared<AlignedTicker>(std::move(timers), period, std::move(on_tick));
  t->Arm(NextAligned(t->timers_->Now(), period));
  return t;
}

AlignedTicker::AlignedTicker(std::shared_ptr<Timers> timers, std::chrono::nanoseconds period, OnTick on_tick)
    : timers_(std::move(timers)), period_(period), on_tick_(std::move(on_tick)) {}

void AlignedTicker::Arm(util::TimePoint at) {
  std::lock_guard g(mu_);
  if (stopped_) return;
  last_ = at;
  // mu_ is held here, so At must not run the callback inline: Stopped() locks mu_ again. The weak
  // pointer keeps a pending timer from prolonging the ticker's life.
  pending_ = timers_->At(at, [weak = weak_from_this(), at] {
    auto self = weak.lock();
    if (!self || self->Stopped()) return;
    self->on_tick_(at);
  });
}

void AlignedTicker::Next() {
  util::TimePoint next;
  {
    std::lock_guard g(mu_);
    next = last_ + std::chrono::duration_cast<util::TimePoint::duration>(period_);
    auto now = timers_->Now();
    // Ticks that fell due while the consumer was busy are dropped.
    while (next <= now) next += std::chrono::duration_cast<util::TimePoint::duration>(period_);
  }
  // Arm locks mu_ itself, so the lock above has to be released first.
  Arm(next);
}

void AlignedTicker::Stop() {
  std::shared_ptr<TimerHandle> p;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    // Moved out so that Cancel runs without mu_ and a second Stop finds nothing to cancel.
    p = std::move(pending_);
  }
  if (p) p->Cancel();
}

bool AlignedTicker::Stopped() const {
  std::lock_guard g(mu_);
  return stopped_;
}

}  // namespace tavrin::metrics
