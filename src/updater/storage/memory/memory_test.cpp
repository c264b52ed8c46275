/*
 * Checks the policy store by record identity, by its error messages and by what an ended context
 * leaves unchanged.
 */
#include "updater/storage/memory/memory.h"

#include <gtest/gtest.h>

namespace tavrin::updater::storage::memory {
namespace {

using context::Context;

TEST(PolicyStorage, SetReplacesGetReturnsTheSameRecord) {
  PolicyStorage s;
  Context ctx;
  auto a = std::make_shared<storage::Policy>();
  a->ID = 5;
  auto b = std::make_shared<storage::Policy>();
  b->ID = 5;
  ASSERT_TRUE(s.Set(ctx, a));
  ASSERT_TRUE(s.Set(ctx, b));
  auto all = s.GetAll(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // Comparing addresses shows that the store hands out the second record itself, not a copy.
  EXPECT_EQ(all->front().get(), b.get());
  EXPECT_EQ(s.Get(ctx, 5)->get(), b.get());

  auto miss = s.Get(ctx, 42);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "policy ID 42 not found");
  EXPECT_TRUE(s.Remove(ctx, 42));
  EXPECT_EQ(s.Set(ctx, nullptr).error().Message(), "nil policy");
}

TEST(PolicyStorage, EndedContextChangesNothing) {
  PolicyStorage s;
  Context bg;
  auto p = std::make_shared<storage::Policy>();
  p->ID = 1;
  ASSERT_TRUE(s.Set(bg, p));
  auto [ctx, cancel] = context::WithCancel(bg);
  cancel();
  auto q = std::make_shared<storage::Policy>();
  q->ID = 2;
  // q is a valid record, so the cancelled context alone explains the refusal.
  EXPECT_TRUE(s.Set(ctx, q).error().Is(context::ErrCanceled));
  EXPECT_TRUE(s.Remove(ctx, 1).error().Is(context::ErrCanceled));
  EXPECT_FALSE(s.Get(ctx, 1));
  EXPECT_FALSE(s.GetAll(ctx));
  // Read through the live context: p is still there and q was not added, which gives the count of
  // 1.
  EXPECT_EQ(s.GetAll(bg)->size(), 1u);
}

}  // namespace
}  // namespace tavrin::updater::storage::memory
