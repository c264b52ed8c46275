// The connection's deadline for request-head reads and reply writes: one
// timer per connection that is armed again only when the deadline moves
// earlier than its pending wait, or when that wait ends before the deadline.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "web/detail/session.h"

namespace tavrin::web::detail {

using Clock = std::chrono::steady_clock;

namespace {

// The most plain text one TLS record carries.
constexpr size_t kTlsRecord = 16 * 1024;

}  // namespace

std::optional<Clock::time_point> DeadlineOf(std::chrono::milliseconds inactivity, Clock::time_point start,
                                            std::chrono::milliseconds cap) {
  std::optional<Clock::time_point> at;
  if (inactivity.count() > 0) at = Clock::now() + inactivity;
  if (cap.count() > 0 && (!at || start + cap < *at)) at = start + cap;
  return at;
}

void Session::WatchUntil(std::optional<Clock::time_point> at) {
  watch_fired_ = false;
  watch_deadline_ = at.value_or(Clock::time_point::max());
  if (watch_deadline_ < watch_armed_) ArmWatch(watch_deadline_);
}

void Session::WatchFor(std::chrono::milliseconds d) {
  WatchUntil(d.count() > 0 ? std::optional(Clock::now() + d) : std::nullopt);
}

// The pending wait, if any, stays: it finds no deadline when it ends.
void Session::Unwatch() { watch_deadline_ = Clock::time_point::max(); }

void Session::ArmWatch(Clock::time_point at) {
  watch_armed_ = at;
  const uint64_t gen = ++watch_gen_;
  watch_.expires_at(at);  // a pending wait ends as aborted, or finds its number superseded
  // Only a weak hold: a connection that ends goes with its timer.
  watch_.async_wait([w = weak_from_this(), gen](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (!self || gen != self->watch_gen_) return;
    self->watch_armed_ = Clock::time_point::max();
    if (ec) return;
    if (self->watch_deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < self->watch_deadline_) {
      self->ArmWatch(self->watch_deadline_);
      return;
    }
    self->watch_fired_ = true;
    if (!self->moved_) self->stream_.Close();
  });
}

asio::awaitable<util::Status> Session::WriteWatched(std::string bytes) {
  if (moved_) co_return util::Fail("web: connection taken over");
  auto& o = srv_->opts;
  WatchUntil(DeadlineOf(o.inactivity_timeout, write_start_, o.write_timeout));
  // A reply of more than one TLS record leaves in one push.
  const bool cork = tls_ && bytes.size() > kTlsRecord;
  if (cork) stream_.Cork(true);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (cork && !moved_) stream_.Cork(false);
  Unwatch();
  if (ec && watch_fired_) ec = beast::error::timeout;
  if (ec) co_return util::Fail("web: writing reply: " + ec.message());
  co_return util::Ok();
}

}  // namespace tavrin::web::detail
