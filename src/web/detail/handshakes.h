// Private to the web package: the bound on the TLS handshakes one listener
// has in progress, in all and from one peer address (ServerOptions'
// max_handshakes and max_peer_handshakes), and the order in which the
// connections beyond it get their turn.
//
// A handshake is the costly part of a new connection; a flood of clients
// opening connections would otherwise keep every handshake thread busy
// with a queue of work that a newcomer waits behind. The accept loop takes
// every connection from the system's backlog (taking one costs next to
// nothing; left there, a newcomer would wait behind the whole flood), and
// those beyond a bound wait here, doing no work, for a place. A connection
// whose address is at its own bound waits for one of that address's
// handshakes to end: one address flooding the listener holds back its own
// connections only.
//
// The order of the turns: oldest first while few wait, newest first once
// more wait than the listener has places (the listener is overloaded, and
// the oldest waiters are those whose clients are likeliest to have given
// up: a newcomer is served at once instead of after the whole backlog).
// Under overload a waiter older than the stale age is closed rather than
// served, and beyond max_waiting in all the oldest is closed to make room.
// Beyond max_peer_waiting waiting connections of one address, a new one of
// it is closed at once (closing costs next to nothing).
//
// The listener's bound is on the handshakes that may have work for the
// handshake threads: one that has waited for its client a while (Slow)
// gives its listener place back and goes on outside the bound, still
// counted against its address's, up to max_slow of them. Otherwise slow or
// stalled clients would hold every place, doing nothing, while the
// connections waiting behind them, a real client's among them, are closed
// unserved.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "web/detail/asio.h"

namespace tavrin::web::detail {

class HandshakeGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t max_total = 0;  // handshakes in progress on the listener; 0: none
    size_t max_peer = 0;   // handshakes in progress of one address; 0: none
    size_t max_peer_waiting = 256;
    size_t max_waiting = 1024;  // waiting connections in all
    size_t max_slow = 1024;     // slow handshakes outside the listener's bound
    Clock::duration stale = std::chrono::seconds(10);
  };

  // One connection's place: admitted, or waiting for its turn (its timer is
  // cancelled when the turn comes, it is dropped, or the gate is woken).
  struct Ticket {
    Ticket(asio::any_io_executor ex, std::string peer_address, Clock::time_point arrived)
        : timer(std::move(ex)), peer(std::move(peer_address)), since(arrived) {}
    asio::steady_timer timer;
    const std::string peer;  // its address, without the port
    const Clock::time_point since;
    // Under the gate's lock.
    bool admitted = false;
    bool queued = false;
    std::list<std::shared_ptr<Ticket>>::iterator pos;
  };
  enum class Turn { Now, Wait, Refused };

  explicit HandshakeGate(Limits limits);

  // In the accept loop, for a connection just accepted: Now takes a place
  // at once, Wait queues the ticket, Refused takes nothing (the gate was
  // woken, or too many of its address wait already).
  Turn Enter(const std::shared_ptr<Ticket>& t);
  // Whether Enter would refuse a connection of `peer` now (asked before the
  // connection is set up at all; only the accept loop adds to the queue).
  bool Refuses(const std::string& peer) const;
  // Where a queued ticket stands: Now (its turn has come), Refused (the
  // listener stopped, or the ticket was dropped) or Wait. Asked on the
  // connection's executor before it waits on the ticket's timer: a turn, or
  // a stop, that came before the wait began cancelled nothing.
  Turn Check(const std::shared_ptr<Ticket>& t) const;
  // After the ticket's timer has ended: whether its turn came; if not (the
  // deadline passed, the connection closed, it was dropped), it leaves the
  // queue.
  bool Settle(const std::shared_ptr<Ticket>& t);
  // A handshake in progress of `peer` waits for its client: its listener
  // place goes to the next waiting ticket that may take it, its address's
  // place stays taken. False (the place kept) when max_slow are slow
  // already.
  bool Slow(const std::string& peer, Clock::time_point now);
  // A place taken (Now, or Wait then admitted) is given back when the
  // handshake has ended, whichever way (`slow`: after Slow took it out of
  // the listener's bound): the next waiting ticket that may take it does.
  void Leave(const std::string& peer, Clock::time_point now, bool slow = false);
  // The listener stops: the waiting connections are woken, their turn not
  // come, and new ones refused.
  void Wake();

  // Handshakes in progress within the listener's bound, and outside it.
  size_t InProgress() const;
  size_t SlowInProgress() const;
  size_t Waiting() const;
  size_t MaxPeerWaiting() const { return limits_.max_peer_waiting; }

 private:
  struct Peer {
    size_t in_progress = 0;
    size_t waiting = 0;
  };
  using Queue = std::list<std::shared_ptr<Ticket>>;
  bool MayStartLocked(const std::string& peer) const;
  void AdmitLocked(const std::shared_ptr<Ticket>& t);
  // By value: the queue's own element may be the one passed, and goes.
  void DropLocked(std::shared_ptr<Ticket> t);
  void UnqueueLocked(const std::shared_ptr<Ticket>& t);
  void ForgetIfIdleLocked(const std::string& peer);
  void FillPlacesLocked(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  size_t slow_ = 0;
  bool woken_ = false;
  Queue queue_;  // oldest first
  std::map<std::string, Peer, std::less<>> peers_;
};

}  // namespace tavrin::web::detail
