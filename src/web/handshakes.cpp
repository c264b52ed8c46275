// The bound on a listener's TLS handshakes in progress (detail/handshakes.h).
#include "web/detail/handshakes.h"

#include <boost/asio/post.hpp>

namespace tavrin::web::detail {

namespace {

// Ends the ticket's wait on its own executor, where the wait runs.
void WakeTicket(const std::shared_ptr<HandshakeGate::Ticket>& t) {
  // Posted, not called, so no handler of the wait runs inside the caller's lock; the lambda's copy
  // of the pointer keeps the ticket alive until then. The cancel ends only a wait already begun,
  // so a connection has to ask Check before it waits.
  asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
}

}  // namespace

HandshakeGate::HandshakeGate(Limits limits) : limits_(limits) {}

// A bound of 0 means none. With max_total 2 and max_peer 1, a second connection of one address
// waits though the listener has a place left.
bool HandshakeGate::MayStartLocked(const std::string& peer) const {
  if (limits_.max_total != 0 && total_ >= limits_.max_total) return false;
  if (limits_.max_peer == 0) return true;
  auto it = peers_.find(peer);
  return it == peers_.end() || it->second.in_progress < limits_.max_peer;
}

void HandshakeGate::AdmitLocked(const std::shared_ptr<Ticket>& t) {
  ++peers_[t->peer].in_progress;
  ++total_;
  t->admitted = true;
}

void HandshakeGate::UnqueueLocked(const std::shared_ptr<Ticket>& t) {
  if (!t->queued) return;
  queue_.erase(t->pos);
  t->queued = false;
  --peers_[t->peer].waiting;
}

// Takes its own pointer: callers pass queue_.front(), whose list node UnqueueLocked erases, and a
// reference would dangle in the calls after it.
void HandshakeGate::DropLocked(std::shared_ptr<Ticket> t) {
  UnqueueLocked(t);
  ForgetIfIdleLocked(t->peer);
  WakeTicket(t);
}

void HandshakeGate::ForgetIfIdleLocked(const std::string& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.in_progress == 0 && it->second.waiting == 0) peers_.erase(it);
}

HandshakeGate::Turn HandshakeGate::Enter(const std::shared_ptr<Ticket>& t) {
  std::lock_guard g(mu_);
  if (woken_) return Turn::Refused;
  if (MayStartLocked(t->peer)) {
    AdmitLocked(t);
    return Turn::Now;
  }
  // This may create an empty entry, so the refusal below has to forget it again, as with
  // max_peer_waiting 0.
  Peer& p = peers_[t->peer];
  if (p.waiting >= limits_.max_peer_waiting) {
    ForgetIfIdleLocked(t->peer);
    return Turn::Refused;
  }
  ++p.waiting;
  t->queued = true;
  t->pos = queue_.insert(queue_.end(), t);
  // Beyond the room for waiting connections the oldest goes: under a flood
  // its client is the likeliest to have given up.
  if (limits_.max_waiting != 0 && queue_.size() > limits_.max_waiting) DropLocked(queue_.front());
  return t->queued ? Turn::Wait : Turn::Refused;
}

// Enter's answer without its effects, using find so that no entry is made. It is only a forecast:
// the counts can change before Enter is called.
bool HandshakeGate::Refuses(const std::string& peer) const {
  std::lock_guard g(mu_);
  if (woken_) return true;
  if (MayStartLocked(peer)) return false;
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.waiting >= limits_.max_peer_waiting;
}

HandshakeGate::Turn HandshakeGate::Check(const std::shared_ptr<Ticket>& t) const {
  std::lock_guard g(mu_);
  // Looked at before woken_: a place granted before the stop is still held and still has to be
  // given back.
  if (t->admitted) return Turn::Now;
  return woken_ || !t->queued ? Turn::Refused : Turn::Wait;
}

// Ends the wait under one lock, so no place can be granted between the look and the leaving of the
// queue. True means the ticket holds a place, which Leave must later give back.
bool HandshakeGate::Settle(const std::shared_ptr<Ticket>& t) {
  std::lock_guard g(mu_);
  if (t->admitted) return true;
  UnqueueLocked(t);
  ForgetIfIdleLocked(t->peer);
  return false;
}

void HandshakeGate::FillPlacesLocked(Clock::time_point now) {
  while (!queue_.empty() && (limits_.max_total == 0 || total_ < limits_.max_total)) {
    // More waiting than the listener has places: overloaded. The newest
    // goes first then, and the stale ones at the old end are closed.
    const bool overloaded = limits_.max_total != 0 && queue_.size() > limits_.max_total;
    if (overloaded)
      while (!queue_.empty() && now - queue_.front()->since > limits_.stale) DropLocked(queue_.front());
    std::shared_ptr<Ticket> next;
    if (overloaded) {
      for (auto it = queue_.rbegin(); it != queue_.rend() && !next; ++it)
        if (MayStartLocked((*it)->peer)) next = *it;
    } else {
      for (auto it = queue_.begin(); it != queue_.end() && !next; ++it)
        if (MayStartLocked((*it)->peer)) next = *it;
    }
    // Every waiting address is at its own bound.
    if (!next) return;
    UnqueueLocked(next);
    AdmitLocked(next);
    WakeTicket(next);
  }
}

bool HandshakeGate::Slow(const std::string& peer, Clock::time_point now) {
  std::lock_guard g(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.in_progress == 0 || total_ == 0) return false;
  if (slow_ >= limits_.max_slow) return false;
  // Only the listener's count moves; the address keeps its in_progress, so the end of this
  // handshake must come as Leave with slow true.
  --total_;
  ++slow_;
  if (!woken_) FillPlacesLocked(now);
  return true;
}

void HandshakeGate::Leave(const std::string& peer, Clock::time_point now, bool slow) {
  std::lock_guard g(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.in_progress == 0) return;
  size_t& count = slow ? slow_ : total_;
  if (count == 0) return;
  --count;
  --it->second.in_progress;
  // The iterator may be invalid after this call.
  ForgetIfIdleLocked(peer);
  if (!woken_) FillPlacesLocked(now);
}

void HandshakeGate::Wake() {
  std::lock_guard g(mu_);
  // The queue is left as it is: a ticket takes itself out in Settle, and Enter, Slow and Leave
  // start nobody from now on.
  woken_ = true;
  // The waiting connections end: their turn will not come.
  for (auto& t : queue_) WakeTicket(t);
}

size_t HandshakeGate::InProgress() const {
  std::lock_guard g(mu_);
  return total_;
}

size_t HandshakeGate::SlowInProgress() const {
  std::lock_guard g(mu_);
  return slow_;
}

size_t HandshakeGate::Waiting() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

}  // namespace tavrin::web::detail
