/*
 * Drives the batcher with manual timers, so each release by age happens inside Advance on the
 * test's own thread. The fixture's output function records the ids of each released batch in out_,
 * and the tests compare both the grouping and the moment of release.
 */
#include "notifier/imp/batcher.h"

#include <gtest/gtest.h>

#include "domain/updates.h"
#include "notifier/imp/testsupport/manualtimers.h"

namespace tavrin::notifier::imp {
namespace {

using namespace std::chrono_literals;
using testsupport::ManualTimers;

NotificationPtr N(int i) {
  auto n = std::make_shared<domain::Notification>();
  n->UUID = "n" + std::to_string(i);
  return n;
}

std::vector<std::string> Ids(const Batch& b) {
  std::vector<std::string> out;
  for (auto& n : b) out.push_back(n->UUID);
  return out;
}

class BatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<Batcher> Make(int64_t size, std::chrono::nanoseconds wait) {
    return Batcher::Make(size, wait, *timers_, [this](Batch b) { out_.push_back(Ids(b)); });
  }
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  std::vector<std::vector<std::string>> out_;
};

TEST_F(BatcherTest, SizeOfOneOrZeroReleasesEachAtOnceAndStopsItsTimer) {
  for (int64_t size : {1, 0}) {
    out_.clear();
    auto b = Make(size, 30s);
    b->Add(N(1));
    b->Add(N(2));
    EXPECT_EQ(out_, (std::vector<std::vector<std::string>>{{"n1"}, {"n2"}})) << size;
    // Each Add arms the timer for its first notification and cancels it again in the same call.
    EXPECT_EQ(timers_->Pending(), 0u) << size;
    EXPECT_EQ(b->Len(), 0u);
  }
}

TEST_F(BatcherTest, AgeIsCountedFromTheFirstNotification) {
  auto b = Make(10, 30s);
  for (int i = 1; i <= 5; ++i) {
    b->Add(N(i));
    timers_->Advance(5s);  // later ones do not restart the wait
  }
  // Now 25 seconds after n1, the oldest; the steps of 4 and 1 below reach its limit of 30.
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(b->Len(), 5u);
  timers_->Advance(4s);
  EXPECT_TRUE(out_.empty());
  timers_->Advance(1s);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0], (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  EXPECT_EQ(b->Len(), 0u);
}

TEST_F(BatcherTest, FullBatchLeavesAtOnceAndTheRestWaitsFromItsOwnFirst) {
  auto b = Make(10, 30s);
  for (int i = 1; i <= 10; ++i) b->Add(N(i));
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].size(), 10u);
  timers_->Advance(10s);
  // n11 opens a new batch 10 seconds after the full one left, so its limit falls at 40 seconds,
  // not 30.
  b->Add(N(11));
  b->Add(N(12));
  timers_->Advance(29s);
  EXPECT_EQ(out_.size(), 1u);
  timers_->Advance(1s);
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1], (std::vector<std::string>{"n11", "n12"}));
}

TEST_F(BatcherTest, ShutdownDropsWhatWasCollected) {
  auto b = Make(10, 30s);
  for (int i = 1; i <= 5; ++i) b->Add(N(i));
  b->Shutdown();
  b->Add(N(6));
  timers_->Advance(1h);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(b->Len(), 0u);
}

TEST_F(BatcherTest, UpdateConfigRestartsTheAgeAndShrinksAtTheNextNotification) {
  auto b = Make(10, 30s);
  b->Add(N(1));
  b->Add(N(2));
  timers_->Advance(20s);
  b->UpdateConfig(10, 15s);  // the wait now runs from here
  // This is second 34, past the original deadline of 30, so silence here proves that the old timer
  // was cancelled.
  timers_->Advance(14s);
  EXPECT_TRUE(out_.empty());
  timers_->Advance(1s);
  ASSERT_EQ(out_.size(), 1u);

  b->Add(N(3));
  b->Add(N(4));
  b->Add(N(5));
  b->UpdateConfig(2, 15s);
  // Three are waiting against a new size of 2, yet nothing leaves until the next Add, which
  // releases all four together.
  EXPECT_EQ(out_.size(), 1u);
  b->Add(N(6));
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1], (std::vector<std::string>{"n3", "n4", "n5", "n6"}));
}

}  // namespace
}  // namespace tavrin::notifier::imp
