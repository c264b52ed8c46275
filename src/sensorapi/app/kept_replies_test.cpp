#include "sensorapi/app/kept_replies.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::sensorapi::app {
namespace {

// A body is found only under the very stamp and key it was kept with; each
// connection keeps one, the last.
TEST(KeptReplies, FoundOnlyUnderItsStampAndKey) {
  KeptReplies kept;
  const sql::StateStamp a{1, 10, 0};
  ASSERT_NE(kept.Keep(a, "t1", "list of t1"), nullptr);
  struct Case {
    std::string name;
    sql::StateStamp stamp;
    std::string key;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the same", a, "t1", true},
      {"another key", a, "t2", false},
      {"a commit seen since", {1, 11, 0}, "t1", false},
      {"a change of the connection's own", {1, 10, 1}, "t1", false},
      {"another connection at the same counts", {2, 10, 0}, "t1", false},
  };
  for (const auto& k : cases) {
    auto body = kept.Find(k.stamp, k.key);
    EXPECT_EQ(body != nullptr, k.found) << k.name;
    if (body) {
      EXPECT_EQ(*body->Text(), "list of t1") << k.name;
    }
  }

  // The connection's next body replaces the one before, whatever its key.
  kept.Keep({1, 11, 0}, "t2", "list of t2");
  EXPECT_EQ(kept.Find(a, "t1"), nullptr);
  ASSERT_NE(kept.Find({1, 11, 0}, "t2"), nullptr);
  EXPECT_EQ(kept.Bodies(), 1u);
}

// Connections that read the same bytes share one buffer; other bytes get
// their own, and a body no entry holds any more is let go.
TEST(KeptReplies, EqualBodiesShareOneBuffer) {
  KeptReplies kept;
  const std::string list(100000, 'x');
  auto first = kept.Keep({1, 5, 0}, "t1", list);
  auto second = kept.Keep({2, 7, 0}, "t1", list);
  EXPECT_EQ(first->Text(), second->Text());
  EXPECT_EQ(kept.Bodies(), 1u);
  auto changed = kept.Keep({3, 7, 0}, "t1", list + "y");
  EXPECT_NE(changed->Text(), first->Text());
  EXPECT_EQ(kept.Bodies(), 2u);
  std::weak_ptr<const KeptReplies::Body> gone = changed;
  changed.reset();
  kept.Keep({3, 8, 0}, "t1", list);
  EXPECT_EQ(kept.Bodies(), 1u);
  EXPECT_TRUE(gone.expired());
}

// Connections that each last read another state hold at most eight
// bodies: the entries of the body kept longest ago go first.
TEST(KeptReplies, SeldomUsedConnectionsDoNotEachHoldAnOldList) {
  KeptReplies kept;
  for (uint64_t conn = 1; conn <= 10; ++conn) kept.Keep({conn, conn, 0}, "t1", "state " + std::to_string(conn));
  EXPECT_EQ(kept.Bodies(), 8u);
  EXPECT_EQ(kept.Find({1, 1, 0}, "t1"), nullptr);
  EXPECT_EQ(kept.Find({2, 2, 0}, "t1"), nullptr);
  for (uint64_t conn = 3; conn <= 10; ++conn) EXPECT_NE(kept.Find({conn, conn, 0}, "t1"), nullptr) << conn;
  // A body shared by several connections counts once, by its last keep.
  kept.Keep({11, 1, 0}, "t1", "state 3");
  kept.Keep({12, 1, 0}, "t1", "state 12");
  EXPECT_EQ(kept.Bodies(), 8u);
  EXPECT_NE(kept.Find({3, 3, 0}, "t1"), nullptr);
  EXPECT_EQ(kept.Find({4, 4, 0}, "t1"), nullptr);
}

// The gzip form unpacks to the body and is made once per level; a level
// zlib does not have gives none.
TEST(KeptReplies, GzipFormIsMadeOncePerLevel) {
  const KeptReplies::Body body(std::string(5000, 'a') + "end");
  auto z = body.Gzipped(6);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(testing::Gunzip(*z), *body.Text());
  EXPECT_EQ(body.Gzipped(6), z);
  EXPECT_EQ(body.Gzipped(10), nullptr);
  EXPECT_EQ(body.Gzipped(-2), nullptr);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
