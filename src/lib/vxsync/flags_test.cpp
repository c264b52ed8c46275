/*
 * Checks the earlier counts that changes return, the refusal to go below 0, and increments from
 * several threads at once.
 */
#include "lib/vxsync/flags.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::vxsync {
namespace {

TEST(Flags, CountsAndMarks) {
  auto f = NewFlags();
  EXPECT_FALSE(f->Set("password-reset"));
  EXPECT_TRUE(f->Set("password-reset"));
  EXPECT_EQ(f->Level("password-reset"), 2u);
  // The count goes from 2 to 5, then 4, then 0; each call answers the value before its own step.
  EXPECT_EQ(f->IncrementBy("password-reset", 3), 2u);
  EXPECT_EQ(f->Decrement("password-reset"), 5u);
  EXPECT_EQ(f->DecrementBy("password-reset", 4), 4u);
  EXPECT_FALSE(f->IsSet("password-reset"));  // reaching 0 removes it
  EXPECT_FALSE(f->Clear("password-reset"));
  EXPECT_EQ(f->Increment("x"), 0u);
  EXPECT_TRUE(f->Clear("x"));
  EXPECT_EQ(f->Level("x"), 0u);
}

TEST(Flags, DecrementBelowZeroIsRefused) {
  Flags f;
  f.Increment("conn");
  auto r = f.DecrementBy("conn", 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Invalid rollover value on decrement of 'conn'. Total is 1 current is 2");
  EXPECT_EQ(f.Level("conn"), 1u);
  // An absent name counts as 0, so taking 1 from it is refused too.
  EXPECT_FALSE(f.Decrement("absent").has_value());
}

TEST(Flags, ConcurrentIncrementsAllCount) {
  Flags f;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) f.Increment("n");
    });
  // Joined before the read, so all 4 times 1000 increments are in.
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.Level("n"), 4000u);
}

}  // namespace
}  // namespace tavrin::vxsync
