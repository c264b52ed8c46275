#include "web/detail/handshakes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

namespace tavrin::web::detail {
namespace {

using Turn = HandshakeGate::Turn;
using Ticket = HandshakeGate::Ticket;

// One context, driven by poll(): every step runs what is ready and no
// more, so that the order of wake-ups is the test's, not the clock's.
struct GateFixture : ::testing::Test {
  asio::io_context io;
  // Kept busy, so that a poll() that has run everything leaves it ready for
  // the next one.
  asio::executor_work_guard<asio::io_context::executor_type> busy{io.get_executor()};
  std::shared_ptr<HandshakeGate> NewGate(size_t total, size_t peer, size_t waiting) {
    return std::make_shared<HandshakeGate>(io.get_executor(), total, peer, waiting);
  }
  std::shared_ptr<Ticket> NewTicket() { return std::make_shared<Ticket>(io.get_executor()); }
  // Waits on the ticket's timer as a queued connection does; `ended` is set
  // when the wait ends (its turn came, or the stop).
  void WaitOn(const std::shared_ptr<Ticket>& t, bool& ended) {
    t->timer.expires_at(asio::steady_timer::time_point::max());
    t->timer.async_wait([&ended](const boost::system::error_code&) { ended = true; });
  }
  // Starts the accept loop's wait for room; `room` is set once it returns.
  void WaitForRoom(const std::shared_ptr<HandshakeGate>& g, bool& room) {
    asio::co_spawn(
        io,
        [g, &room]() -> asio::awaitable<void> {
          co_await g->RoomToAccept();
          room = true;
        },
        asio::detached);
  }
};

TEST_F(GateFixture, EachAddressHasItsOwnBoundAndQueue) {
  auto g = NewGate(0, 2, 2);
  // Address A: two at once, two more queued, the fifth closed.
  std::vector<std::shared_ptr<Ticket>> a;
  for (int i = 0; i < 5; ++i) a.push_back(NewTicket());
  const Turn want[] = {Turn::Now, Turn::Now, Turn::Wait, Turn::Wait, Turn::Refused};
  for (size_t i = 0; i < a.size(); ++i) {
    // The accept loop's question before it sets a connection up.
    EXPECT_EQ(g->Refuses("10.0.0.1"), want[i] == Turn::Refused) << i;
    EXPECT_EQ(g->Enter("10.0.0.1", a[i]), want[i]) << i;
  }
  // Another address is not held back by A's flood.
  EXPECT_EQ(g->Enter("10.0.0.2", NewTicket()), Turn::Now);
  EXPECT_EQ(g->InProgress(), 3u);

  bool first = false, second = false;
  WaitOn(a[2], first);
  WaitOn(a[3], second);
  EXPECT_EQ(g->Check(a[2]), Turn::Wait);
  // A's handshake ends: its place goes to A's first waiting connection,
  // in order, and the count in progress stays.
  g->Leave("10.0.0.1");
  io.poll();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(g->Check(a[2]), Turn::Now);
  EXPECT_TRUE(g->Settle("10.0.0.1", a[2]));
  EXPECT_EQ(g->InProgress(), 3u);
  // With one of A's waiting again below the bound, a new one queues.
  EXPECT_EQ(g->Enter("10.0.0.1", NewTicket()), Turn::Wait);
}

TEST_F(GateFixture, AConnectionThatGivesUpWaitingTakesNoPlace) {
  auto g = NewGate(0, 1, 4);
  auto running = NewTicket(), late = NewTicket(), next = NewTicket();
  EXPECT_EQ(g->Enter("a", running), Turn::Now);
  EXPECT_EQ(g->Enter("a", late), Turn::Wait);
  EXPECT_EQ(g->Enter("a", next), Turn::Wait);
  // The first waiting one's deadline passes (or it closes): it leaves the
  // queue, and the place freed later goes to the one behind it.
  EXPECT_FALSE(g->Settle("a", late));
  g->Leave("a");
  EXPECT_EQ(g->Check(next), Turn::Now);
  EXPECT_EQ(g->InProgress(), 1u);
  g->Leave("a");
  EXPECT_EQ(g->InProgress(), 0u);
  // Nothing of the address is left: a new one starts at once.
  EXPECT_EQ(g->Enter("a", NewTicket()), Turn::Now);
}

TEST_F(GateFixture, AFullListenerAcceptsOnceAHandshakeEnds) {
  auto g = NewGate(2, 0, 0);
  bool room = false;
  WaitForRoom(g, room);
  io.poll();
  EXPECT_TRUE(room) << "room while under the bound";
  EXPECT_EQ(g->Enter("a", NewTicket()), Turn::Now);
  EXPECT_EQ(g->Enter("b", NewTicket()), Turn::Now);
  room = false;
  WaitForRoom(g, room);
  io.poll();
  EXPECT_FALSE(room) << "at the bound the loop accepts nothing";
  g->Leave("b");
  io.poll();
  EXPECT_TRUE(room);
  EXPECT_EQ(g->InProgress(), 1u);
}

TEST_F(GateFixture, BothBoundsTogether) {
  // A place handed to an address's waiting connection never counts twice
  // against the listener: the listener stays full until a handshake of an
  // address with nobody waiting ends.
  auto g = NewGate(2, 1, 4);
  auto a1 = NewTicket(), a2 = NewTicket(), b1 = NewTicket();
  EXPECT_EQ(g->Enter("a", a1), Turn::Now);
  EXPECT_EQ(g->Enter("a", a2), Turn::Wait);
  EXPECT_EQ(g->Enter("b", b1), Turn::Now);
  bool room = false;
  WaitForRoom(g, room);
  io.poll();
  EXPECT_FALSE(room);
  g->Leave("a");  // to a2
  io.poll();
  EXPECT_FALSE(room);
  EXPECT_EQ(g->Check(a2), Turn::Now);
  g->Leave("b");
  io.poll();
  EXPECT_TRUE(room);
  EXPECT_EQ(g->InProgress(), 1u);
}

TEST_F(GateFixture, TheStopWakesTheLoopAndTheWaitingAndRefusesNewOnes) {
  auto g = NewGate(1, 1, 4);
  auto running = NewTicket(), waiting = NewTicket(), queued_unseen = NewTicket();
  EXPECT_EQ(g->Enter("a", running), Turn::Now);
  EXPECT_EQ(g->Enter("a", waiting), Turn::Wait);
  EXPECT_EQ(g->Enter("a", queued_unseen), Turn::Wait);
  bool room = false, woken = false;
  WaitForRoom(g, room);
  WaitOn(waiting, woken);
  io.poll();
  EXPECT_FALSE(room);
  g->Wake();
  io.poll();
  EXPECT_TRUE(room);
  EXPECT_TRUE(woken);
  EXPECT_FALSE(g->Settle("a", waiting));
  // One that had not begun its wait when the stop came sees it first.
  EXPECT_EQ(g->Check(queued_unseen), Turn::Refused);
  EXPECT_TRUE(g->Refuses("b"));
  EXPECT_EQ(g->Enter("b", NewTicket()), Turn::Refused);
}

}  // namespace
}  // namespace tavrin::web::detail
