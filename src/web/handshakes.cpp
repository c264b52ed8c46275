// The bound on a listener's TLS handshakes in progress (detail/handshakes.h).
#include "web/detail/handshakes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

namespace tavrin::web::detail {

HandshakeGate::HandshakeGate(asio::any_io_executor acceptor, size_t max_total, size_t max_peer,
                             size_t max_peer_waiting)
    : max_total_(max_total),
      max_peer_(max_peer),
      max_peer_waiting_(max_peer_waiting),
      acceptor_(acceptor),
      room_(acceptor) {}

asio::awaitable<void> HandshakeGate::RoomToAccept() {
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (woken_ || max_total_ == 0 || total_ < max_total_) co_return;
      acceptor_waits_ = true;
    }
    // Runs on the acceptor's executor, as the cancel that ends it: the wait
    // has begun before the cancel can run.
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void HandshakeGate::Wake() {
  std::lock_guard g(mu_);
  woken_ = true;
  acceptor_waits_ = false;
  asio::post(acceptor_, [self = shared_from_this()] { self->room_.cancel(); });
  // The waiting connections end too: their turn will not come.
  for (auto& [peer, p] : peers_)
    for (auto& t : p.waiting) asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
}

void HandshakeGate::WakeAcceptorLocked() {
  if (!acceptor_waits_ || total_ >= max_total_) return;
  acceptor_waits_ = false;
  asio::post(acceptor_, [self = shared_from_this()] { self->room_.cancel(); });
}

HandshakeGate::Turn HandshakeGate::Enter(const std::string& peer, const std::shared_ptr<Ticket>& t) {
  std::lock_guard g(mu_);
  if (woken_) return Turn::Refused;
  auto it = peers_.find(peer);
  if (it == peers_.end()) it = peers_.emplace(peer, Peer{}).first;
  Peer& p = it->second;
  if (max_peer_ == 0 || p.in_progress < max_peer_) {
    ++p.in_progress;
    ++total_;
    t->admitted = true;
    return Turn::Now;
  }
  if (p.waiting.size() >= max_peer_waiting_) return Turn::Refused;
  p.waiting.push_back(t);
  return Turn::Wait;
}

bool HandshakeGate::Refuses(const std::string& peer) const {
  std::lock_guard g(mu_);
  if (woken_) return true;
  auto it = peers_.find(peer);
  if (it == peers_.end() || max_peer_ == 0) return false;
  return it->second.in_progress >= max_peer_ && it->second.waiting.size() >= max_peer_waiting_;
}

HandshakeGate::Turn HandshakeGate::Check(const std::shared_ptr<Ticket>& t) const {
  std::lock_guard g(mu_);
  if (t->admitted) return Turn::Now;
  return woken_ ? Turn::Refused : Turn::Wait;
}

bool HandshakeGate::Settle(const std::string& peer, const std::shared_ptr<Ticket>& t) {
  std::lock_guard g(mu_);
  if (t->admitted) return true;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  std::erase(it->second.waiting, t);
  if (it->second.in_progress == 0 && it->second.waiting.empty()) peers_.erase(it);
  return false;
}

void HandshakeGate::Leave(const std::string& peer) {
  std::lock_guard g(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  Peer& p = it->second;
  if (!p.waiting.empty()) {
    // The place goes straight to the address's next connection.
    auto next = std::move(p.waiting.front());
    p.waiting.pop_front();
    next->admitted = true;
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    return;
  }
  --p.in_progress;
  --total_;
  if (p.in_progress == 0) peers_.erase(it);
  WakeAcceptorLocked();
}

size_t HandshakeGate::InProgress() const {
  std::lock_guard g(mu_);
  return total_;
}

}  // namespace tavrin::web::detail
