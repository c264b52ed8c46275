// Private to the web package: the bound on the TLS handshakes one listener
// has in progress, in all and from one peer address (ServerOptions'
// max_handshakes and max_peer_handshakes).
//
// A handshake is the costly part of a new connection; a flood of clients
// opening connections would otherwise have every I/O thread working through
// handshakes while the established connections on the same threads wait.
// The accept loop takes a new connection only while the listener has room
// (the others wait in the system's backlog), so that the handshake work
// queued on the I/O threads stays bounded. A connection whose address is at
// its own bound waits for one of that address's handshakes to end, without
// doing any work, and the loop goes on accepting: one address flooding the
// listener holds back its own connections only. Beyond max_peer_waiting
// waiting connections of the address, a new one is closed at once (closing
// costs next to nothing, and keeps the backlog free for the others).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "web/detail/asio.h"

namespace tavrin::web::detail {

class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
 public:
  // One connection's place: admitted, or waiting for its address's turn
  // (its timer is cancelled when the turn comes or the connection closes).
  struct Ticket {
    explicit Ticket(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool admitted = false;  // under the gate's lock
  };
  enum class Turn { Now, Wait, Refused };

  // Bounds of zero: none. `acceptor` is the accept loop's executor.
  HandshakeGate(asio::any_io_executor acceptor, size_t max_total, size_t max_peer, size_t max_peer_waiting);

  // In the accept loop: returns once the listener has room for another
  // handshake, or when Wake is called (the listener stops; the waiting
  // connections are woken too, their turn not come).
  asio::awaitable<void> RoomToAccept();
  void Wake();

  // In the accept loop, for a connection just accepted from `peer` (its
  // address without the port): Now takes a place at once, Wait queues the
  // ticket, Refused takes nothing (too many of the address wait already).
  Turn Enter(const std::string& peer, const std::shared_ptr<Ticket>& t);
  // Whether Enter would refuse a connection of `peer` now (asked before the
  // connection is set up at all; only the accept loop adds to the queues).
  bool Refuses(const std::string& peer) const;
  // Where a queued ticket stands: Now (its turn has come), Refused (the
  // listener stopped) or Wait. Asked on the connection's executor before it
  // waits on the ticket's timer: a turn, or a stop, that came before the
  // wait began cancelled nothing.
  Turn Check(const std::shared_ptr<Ticket>& t) const;
  // After the ticket's timer has ended: whether its turn came; if not (the
  // deadline passed, the connection closed), it leaves the queue.
  bool Settle(const std::string& peer, const std::shared_ptr<Ticket>& t);
  // A place taken (Now, or Wait then admitted) is given back when the
  // handshake has ended, whichever way: the address's next waiting ticket
  // takes it.
  void Leave(const std::string& peer);

  size_t InProgress() const;
  size_t MaxPeer() const { return max_peer_; }
  size_t MaxPeerWaiting() const { return max_peer_waiting_; }

 private:
  struct Peer {
    size_t in_progress = 0;
    std::deque<std::shared_ptr<Ticket>> waiting;
  };
  void WakeAcceptorLocked();

  const size_t max_total_, max_peer_, max_peer_waiting_;
  asio::any_io_executor acceptor_;
  asio::steady_timer room_;  // the accept loop's wait for room, on its executor
  mutable std::mutex mu_;
  size_t total_ = 0;
  bool acceptor_waits_ = false;
  bool woken_ = false;
  std::map<std::string, Peer, std::less<>> peers_;
};

}  // namespace tavrin::web::detail
