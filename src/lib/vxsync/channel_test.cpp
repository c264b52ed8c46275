/*
 * Exercises the bounded queue, the one-shot signal and the event bus built on that queue, both
 * from one thread and with threads that may block. The threaded cases pass whichever thread gets
 * ahead, so they need no sleeps to order their steps.
 */
#include "lib/vxsync/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/vxsync/eventbus.h"

namespace tavrin::vxsync {
namespace {

using namespace std::chrono_literals;

TEST(Channel, OfferWhenFullDropsAndReceiveFrees) {
  Channel<int> c(2);
  EXPECT_TRUE(c.TryOffer(1));
  EXPECT_TRUE(c.TryOffer(2));
  EXPECT_FALSE(c.TryOffer(3));
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.TryReceive(), 1);
  EXPECT_TRUE(c.TryOffer(4));
  EXPECT_EQ(c.Receive(), 2);
  EXPECT_EQ(c.Receive(), 4);
  EXPECT_EQ(c.TryReceive(), std::nullopt);
  EXPECT_EQ(c.ReceiveFor(1ms), std::nullopt);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> c(4);
  ASSERT_TRUE(c.TryOffer(1));
  c.Close();
  EXPECT_FALSE(c.TryOffer(2));
  EXPECT_FALSE(c.Send(3));
  EXPECT_EQ(c.Receive(), 1);
  EXPECT_EQ(c.Receive(), std::nullopt);
}

TEST(Channel, BlockedSendAndReceiveWake) {
  Channel<int> c(1);
  ASSERT_TRUE(c.TryOffer(1));
  std::thread sender([&] { EXPECT_TRUE(c.Send(2)); });  // waits for room
  // Taking 1 makes the room that Send needs; the next Receive waits for 2 if the sender has not
  // run yet.
  EXPECT_EQ(c.Receive(), 1);
  EXPECT_EQ(c.Receive(), 2);
  sender.join();

  std::stop_source stop;
  std::thread receiver([&] { EXPECT_EQ(c.Receive(stop.get_token()), std::nullopt); });
  // The channel is open and empty, so only this ends Receive; a stop requested before the wait
  // begins counts too.
  stop.request_stop();
  receiver.join();
}

TEST(OneShot, FiresOnceForEveryWaiter) {
  OneShot s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  std::thread a([&] { s.Wait(); });
  std::thread b([&] { EXPECT_TRUE(s.WaitFor(1h)); });
  s.Fire();
  s.Fire();
  a.join();
  b.join();
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.Wait(std::stop_token{}));

  OneShot never;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(never.Wait(stop.get_token()));
}

TEST(MultiSubsEventBus, SignalsCoalescePerSubscriber) {
  auto bus = NewMultiSubsEventBus();
  auto a = bus->Subscribe();
  auto b = bus->Subscribe();
  bus->Publish();
  bus->Publish();
  EXPECT_TRUE(a->TryReceive().has_value());
  EXPECT_FALSE(a->TryReceive().has_value());  // two publishes, one signal
  bus->Publish();
  EXPECT_TRUE(a->TryReceive().has_value());
  // b took nothing between the three publishes, so its capacity of 1 kept a single signal.
  EXPECT_TRUE(b->TryReceive().has_value());
  EXPECT_FALSE(b->TryReceive().has_value());
}

}  // namespace
}  // namespace tavrin::vxsync
