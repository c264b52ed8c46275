#include "web/detail/handshakes.h"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

namespace tavrin::web::detail {
namespace {

using namespace std::chrono_literals;
using Turn = HandshakeGate::Turn;
using Ticket = HandshakeGate::Ticket;
using Clock = HandshakeGate::Clock;

// One context, driven by poll(): every step runs what is ready and no
// more, so that the order of wake-ups is the test's, not the clock's. The
// times the gate is given are made up (`now`), never read.
struct GateFixture : ::testing::Test {
  asio::io_context io;
  // Kept busy, so that a poll() that has run everything leaves it ready for
  // the next one.
  asio::executor_work_guard<asio::io_context::executor_type> busy{io.get_executor()};
  Clock::time_point now = Clock::time_point() + 1h;

  std::shared_ptr<HandshakeGate> NewGate(size_t total, size_t peer, size_t peer_waiting, size_t waiting = 1024,
                                         size_t slow = 1024) {
    return std::make_shared<HandshakeGate>(HandshakeGate::Limits{.max_total = total,
                                                                 .max_peer = peer,
                                                                 .max_peer_waiting = peer_waiting,
                                                                 .max_waiting = waiting,
                                                                 .max_slow = slow});
  }
  // A connection of `peer` that arrived `ago` before now.
  std::shared_ptr<Ticket> NewTicket(const std::string& peer, Clock::duration ago = 0s) {
    return std::make_shared<Ticket>(io.get_executor(), peer, now - ago);
  }
  // Waits on the ticket's timer as a queued connection does; `ended` is set
  // when the wait ends (its turn came, it was dropped, or the stop).
  void WaitOn(const std::shared_ptr<Ticket>& t, bool& ended) {
    t->timer.expires_at(asio::steady_timer::time_point::max());
    t->timer.async_wait([&ended](const boost::system::error_code&) { ended = true; });
  }
};

TEST_F(GateFixture, EachAddressHasItsOwnBoundAndQueue) {
  auto g = NewGate(0, 2, 2);
  // Address A: two at once, two more queued, the fifth closed.
  std::vector<std::shared_ptr<Ticket>> a;
  for (int i = 0; i < 5; ++i) a.push_back(NewTicket("10.0.0.1"));
  const Turn want[] = {Turn::Now, Turn::Now, Turn::Wait, Turn::Wait, Turn::Refused};
  for (size_t i = 0; i < a.size(); ++i) {
    // The accept loop's question before it sets a connection up.
    EXPECT_EQ(g->Refuses("10.0.0.1"), want[i] == Turn::Refused) << i;
    EXPECT_EQ(g->Enter(a[i]), want[i]) << i;
  }
  // Another address is not held back by A's flood.
  EXPECT_EQ(g->Enter(NewTicket("10.0.0.2")), Turn::Now);
  EXPECT_EQ(g->InProgress(), 3u);

  bool first = false, second = false;
  WaitOn(a[2], first);
  WaitOn(a[3], second);
  EXPECT_EQ(g->Check(a[2]), Turn::Wait);
  // A's handshake ends: its place goes to A's first waiting connection,
  // in order, and the count in progress stays.
  g->Leave("10.0.0.1", now);
  io.poll();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(g->Check(a[2]), Turn::Now);
  EXPECT_TRUE(g->Settle(a[2]));
  EXPECT_EQ(g->InProgress(), 3u);
  // With one of A's waiting again below the bound, a new one queues.
  EXPECT_EQ(g->Enter(NewTicket("10.0.0.1")), Turn::Wait);
}

TEST_F(GateFixture, AConnectionThatGivesUpWaitingTakesNoPlace) {
  auto g = NewGate(0, 1, 4);
  auto running = NewTicket("a"), late = NewTicket("a"), next = NewTicket("a");
  EXPECT_EQ(g->Enter(running), Turn::Now);
  EXPECT_EQ(g->Enter(late), Turn::Wait);
  EXPECT_EQ(g->Enter(next), Turn::Wait);
  // The first waiting one's deadline passes (or it closes): it leaves the
  // queue, and the place freed later goes to the one behind it.
  EXPECT_FALSE(g->Settle(late));
  g->Leave("a", now);
  EXPECT_EQ(g->Check(next), Turn::Now);
  EXPECT_EQ(g->InProgress(), 1u);
  g->Leave("a", now);
  EXPECT_EQ(g->InProgress(), 0u);
  EXPECT_EQ(g->Waiting(), 0u);
  // Nothing of the address is left: a new one starts at once.
  EXPECT_EQ(g->Enter(NewTicket("a")), Turn::Now);
}

// The listener's bound: beyond it every address waits; a place goes to a
// waiting connection whose address is below its own bound, never counting
// twice against the listener.
TEST_F(GateFixture, AFullListenerHandsEachFreedPlaceToOneWaitingConnection) {
  auto g = NewGate(2, 1, 4);
  auto a1 = NewTicket("a"), a2 = NewTicket("a"), b1 = NewTicket("b"), c1 = NewTicket("c");
  EXPECT_EQ(g->Enter(a1), Turn::Now);
  EXPECT_EQ(g->Enter(a2), Turn::Wait);  // a at its bound
  EXPECT_EQ(g->Enter(b1), Turn::Now);
  EXPECT_FALSE(g->Refuses("c"));
  EXPECT_EQ(g->Enter(c1), Turn::Wait);  // the listener at its bound
  EXPECT_EQ(g->Waiting(), 2u);
  // b's ends: a is still at its bound, so c takes the place.
  g->Leave("b", now);
  EXPECT_EQ(g->Check(a2), Turn::Wait);
  EXPECT_EQ(g->Check(c1), Turn::Now);
  EXPECT_EQ(g->InProgress(), 2u);
  // a's ends: its own waiting one goes on.
  g->Leave("a", now);
  EXPECT_EQ(g->Check(a2), Turn::Now);
  EXPECT_EQ(g->InProgress(), 2u);
  g->Leave("a", now);
  g->Leave("c", now);
  EXPECT_EQ(g->InProgress(), 0u);
  EXPECT_EQ(g->Waiting(), 0u);
}

// The order of the turns when the listener is full: oldest first while no
// more wait than it has places, newest first once more do, the stale ones
// closed then; and the room for waiting connections, the oldest closed
// beyond it.
TEST_F(GateFixture, TurnsGoOldestFirstUntilOverloadedThenNewestFirst) {
  struct Case {
    std::string name;
    size_t waiting_room;
    std::vector<int> waited_s;  // the waiting connections' ages, in arrival order
    int served;                 // the one the freed place goes to (index)
    std::vector<int> dropped;   // closed without a turn
  };
  const std::vector<Case> cases = {
      {"few waiting: oldest first", 1024, {3, 2}, 0, {}},
      {"overloaded: newest first", 1024, {3, 2, 1}, 2, {}},
      {"overloaded: stale ones closed", 1024, {30, 11, 1}, 2, {0, 1}},
      {"few waiting: an old one keeps its turn", 1024, {30, 1}, 0, {}},
      {"no room: the oldest closed", 2, {3, 2, 1}, 1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewGate(2, 0, 256, c.waiting_room);
    EXPECT_EQ(g->Enter(NewTicket("x")), Turn::Now);
    EXPECT_EQ(g->Enter(NewTicket("y")), Turn::Now);
    std::vector<std::shared_ptr<Ticket>> w;
    std::vector<char> ended(c.waited_s.size(), 0);
    for (size_t i = 0; i < c.waited_s.size(); ++i) {
      w.push_back(NewTicket("z" + std::to_string(i), std::chrono::seconds(c.waited_s[i])));
      g->Enter(w[i]);
    }
    for (size_t i = 0; i < w.size(); ++i) {
      w[i]->timer.expires_at(asio::steady_timer::time_point::max());
      w[i]->timer.async_wait([&ended, i](const boost::system::error_code&) { ended[i] = true; });
    }
    g->Leave("x", now);
    io.poll();
    for (size_t i = 0; i < w.size(); ++i) {
      const bool served = static_cast<int>(i) == c.served;
      const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), static_cast<int>(i)) != c.dropped.end();
      EXPECT_EQ(g->Check(w[i]), served ? Turn::Now : dropped ? Turn::Refused : Turn::Wait) << i;
      // The served and the closed are woken; the others go on waiting.
      EXPECT_EQ(ended[i] != 0, served || dropped) << i;
      EXPECT_EQ(g->Settle(w[i]), served) << i;
    }
    EXPECT_EQ(g->InProgress(), 2u);
    EXPECT_EQ(g->Waiting(), 0u);
    // The waits still pending end with their tickets, while `ended` lives.
    w.clear();
    io.poll();
  }
}

// A flood from many addresses, one handshake each at most: a newcomer's
// connection is served as soon as a place frees, not after the backlog.
TEST_F(GateFixture, UnderAFloodANewcomerIsServedAtTheNextFreedPlace) {
  auto g = NewGate(4, 1, 256, 64);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g->Enter(NewTicket("flood" + std::to_string(i))), Turn::Now);
  std::vector<std::shared_ptr<Ticket>> backlog;
  for (int i = 4; i < 100; ++i) {
    backlog.push_back(NewTicket("flood" + std::to_string(i), std::chrono::milliseconds(100 - i)));
    EXPECT_EQ(g->Enter(backlog.back()), Turn::Wait);
  }
  // The room for 64: the oldest 32 were closed.
  EXPECT_EQ(g->Waiting(), 64u);
  EXPECT_EQ(g->Check(backlog.front()), Turn::Refused);
  auto sensor = NewTicket("sensor");
  EXPECT_EQ(g->Enter(sensor), Turn::Wait);
  g->Leave("flood0", now);
  EXPECT_EQ(g->Check(sensor), Turn::Now);
}

// A handshake waiting for its client gives its listener place to the next
// waiting connection that may take it, never its address's place; the
// room for such handshakes is bounded, and their end is counted where they
// stand.
TEST_F(GateFixture, ASlowHandshakeGivesBackItsListenerPlaceOnly) {
  auto g = NewGate(2, 2, 4, 1024, 1);
  auto a1 = NewTicket("a"), a2 = NewTicket("a"), c1 = NewTicket("c"), a3 = NewTicket("a");
  EXPECT_EQ(g->Enter(a1), Turn::Now);
  EXPECT_EQ(g->Enter(a2), Turn::Now);
  EXPECT_EQ(g->Enter(c1), Turn::Wait);  // the listener full
  EXPECT_EQ(g->Enter(a3), Turn::Wait);  // and a at its bound
  // Nothing of an address with no handshake in progress can be slow.
  EXPECT_FALSE(g->Slow("c", now));

  // a1 waits for its client: c takes its listener place; a3 still waits,
  // a's two handshakes both in progress.
  EXPECT_TRUE(g->Slow("a", now));
  EXPECT_EQ(g->Check(c1), Turn::Now);
  EXPECT_EQ(g->Check(a3), Turn::Wait);
  EXPECT_EQ(g->InProgress(), 2u);
  EXPECT_EQ(g->SlowInProgress(), 1u);
  // No room for a second slow one: a2 keeps its place.
  EXPECT_FALSE(g->Slow("a", now));
  EXPECT_EQ(g->InProgress(), 2u);

  // The slow one ends: a is below its bound again but the listener is full
  // (a2, c1), so a3 waits on; c's end lets it in.
  g->Leave("a", now, true);
  EXPECT_EQ(g->SlowInProgress(), 0u);
  EXPECT_EQ(g->Check(a3), Turn::Wait);
  g->Leave("c", now);
  EXPECT_EQ(g->Check(a3), Turn::Now);
  EXPECT_EQ(g->InProgress(), 2u);
  // An end counted as slow when none is slow changes nothing.
  g->Leave("a", now, true);
  EXPECT_EQ(g->InProgress(), 2u);
  g->Leave("a", now);
  g->Leave("a", now);
  EXPECT_EQ(g->InProgress(), 0u);
  EXPECT_EQ(g->Waiting(), 0u);
  EXPECT_EQ(g->Enter(NewTicket("a")), Turn::Now);
}

// A flood from many addresses whose clients are slow to answer holds
// every place; as they go slow, the places go to the connections waiting
// behind them, a newcomer's among them, instead of its waiting until it is
// closed unserved.
TEST_F(GateFixture, SlowClientsDoNotHoldThePlacesFromANewcomer) {
  auto g = NewGate(4, 8, 256, 64);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g->Enter(NewTicket("flood" + std::to_string(i))), Turn::Now);
  std::vector<std::shared_ptr<Ticket>> waiting = {NewTicket("flood4"), NewTicket("sensor"), NewTicket("flood5")};
  for (auto& t : waiting) EXPECT_EQ(g->Enter(t), Turn::Wait);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(g->Slow("flood" + std::to_string(i), now));
  for (auto& t : waiting) EXPECT_EQ(g->Check(t), Turn::Now) << t->peer;
  EXPECT_EQ(g->InProgress(), 3u);
  EXPECT_EQ(g->SlowInProgress(), 4u);
  EXPECT_EQ(g->Waiting(), 0u);
  // The next one starts at once, the fourth place free.
  EXPECT_EQ(g->Enter(NewTicket("flood6")), Turn::Now);
}

TEST_F(GateFixture, TheStopWakesTheWaitingAndRefusesNewOnes) {
  auto g = NewGate(1, 1, 4);
  auto running = NewTicket("a"), waiting = NewTicket("a"), queued_unseen = NewTicket("a");
  EXPECT_EQ(g->Enter(running), Turn::Now);
  EXPECT_EQ(g->Enter(waiting), Turn::Wait);
  EXPECT_EQ(g->Enter(queued_unseen), Turn::Wait);
  bool woken = false;
  WaitOn(waiting, woken);
  io.poll();
  EXPECT_FALSE(woken);
  g->Wake();
  io.poll();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(g->Settle(waiting));
  // One that had not begun its wait when the stop came sees it first.
  EXPECT_EQ(g->Check(queued_unseen), Turn::Refused);
  EXPECT_TRUE(g->Refuses("b"));
  EXPECT_EQ(g->Enter(NewTicket("b")), Turn::Refused);
  // A handshake that ends after the stop hands its place to nobody.
  g->Leave("a", now);
  EXPECT_EQ(g->Check(queued_unseen), Turn::Refused);
  EXPECT_EQ(g->InProgress(), 0u);
}

}  // namespace
}  // namespace tavrin::web::detail
