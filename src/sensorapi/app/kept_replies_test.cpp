#include "sensorapi/app/kept_replies.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/testing.h"

namespace tavrin::sensorapi::app {
namespace {

// Keeps `text` under (version, key) as the request making it would.
std::shared_ptr<const KeptReplies::Body> KeepAs(KeptReplies& kept, int64_t version, const std::string& key,
                                                std::string text) {
  auto claim = kept.Ask(version, key);
  EXPECT_TRUE(claim.Makes()) << version << " " << key;
  return claim.Keep(std::move(text));
}

// What Ask answers for (version, key) without keeping anything.
std::string Found(KeptReplies& kept, int64_t version, const std::string& key) {
  auto claim = kept.Ask(version, key);
  if (claim.Kept()) return *claim.Kept()->Text();
  return claim.Waits() ? "<being made>" : "<none>";
}

// A body is found only under the very version and key it was kept with,
// whichever request asks.
TEST(KeptReplies, FoundOnlyUnderItsVersionAndKey) {
  KeptReplies kept;
  ASSERT_NE(KeepAs(kept, 10, "t1", "list of t1"), nullptr);
  struct Case {
    std::string name;
    int64_t version;
    std::string key;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"the same", 10, "t1", "list of t1"},
      {"another key", 10, "t2", "<none>"},
      {"another version", 11, "t1", "<none>"},
  };
  for (const auto& k : cases) EXPECT_EQ(Found(kept, k.version, k.key), k.found) << k.name;
  EXPECT_EQ(kept.Bodies(), 1u);
}

// Keys that show the same bytes share one buffer; other bytes get their
// own, and a body no entry holds any more is let go.
TEST(KeptReplies, EqualBodiesShareOneBuffer) {
  KeptReplies kept;
  const std::string list(100000, 'x');
  auto first = KeepAs(kept, 5, "t1", list);
  auto second = KeepAs(kept, 5, "all", list);
  EXPECT_EQ(first->Text(), second->Text());
  EXPECT_EQ(kept.Bodies(), 1u);
  auto changed = KeepAs(kept, 6, "t1", list + "y");
  EXPECT_NE(changed->Text(), first->Text());
  EXPECT_EQ(kept.Bodies(), 2u);
  std::weak_ptr<const KeptReplies::Body> gone = changed;
  changed.reset();
  KeepAs(kept, 7, "t1", list);
  KeepAs(kept, 8, "t1", list);
  EXPECT_EQ(kept.Bodies(), 1u);
  EXPECT_TRUE(gone.expired());
}

// A key keeps its last two versions (a read that began before a commit may
// end after the read that began after it); at most eight entries stay, the
// one used longest ago going first.
TEST(KeptReplies, OldVersionsAndSeldomUsedKeysGo) {
  KeptReplies kept;
  for (int64_t v = 1; v <= 3; ++v) KeepAs(kept, v, "t1", "t1 at " + std::to_string(v));
  EXPECT_EQ(Found(kept, 1, "t1"), "<none>");
  EXPECT_EQ(Found(kept, 2, "t1"), "t1 at 2");
  EXPECT_EQ(Found(kept, 3, "t1"), "t1 at 3");
  for (int k = 0; k < 6; ++k) KeepAs(kept, 1, "k" + std::to_string(k), "list " + std::to_string(k));
  EXPECT_EQ(kept.Bodies(), 8u);
  // In use again, so the next key pushes out another.
  EXPECT_EQ(Found(kept, 2, "t1"), "t1 at 2");
  KeepAs(kept, 1, "k6", "list 6");
  EXPECT_EQ(Found(kept, 2, "t1"), "t1 at 2");
  EXPECT_EQ(Found(kept, 3, "t1"), "<none>");
  EXPECT_EQ(Found(kept, 1, "k0"), "list 0");
}

// Requests missing the same body at once make it once: those asking while
// the first makes it wait and get its very body; when the first gives up
// they get none, and the next request makes it afresh.
TEST(KeptReplies, ConcurrentMissesMakeTheBodyOnce) {
  KeptReplies kept;
  constexpr int kWaiters = 4;
  for (bool gives_up : {false, true}) {
    SCOPED_TRACE(gives_up ? "the maker gives up" : "the maker keeps it");
    const int64_t version = gives_up ? 2 : 1;
    auto maker = std::make_unique<KeptReplies::Claim>(kept.Ask(version, "t1"));
    ASSERT_TRUE(maker->Makes());
    std::vector<std::shared_ptr<const KeptReplies::Body>> got(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      auto claim = kept.Ask(version, "t1");
      ASSERT_TRUE(claim.Waits()) << i;
      ASSERT_FALSE(claim.Makes()) << i;
      waiters.emplace_back([&got, i, claim = std::move(claim)] { got[static_cast<size_t>(i)] = claim.Wait(); });
    }
    std::shared_ptr<const KeptReplies::Body> made;
    if (gives_up)
      maker.reset();
    else
      made = maker->Keep("the list");
    for (auto& t : waiters) t.join();
    for (const auto& g : got) EXPECT_EQ(g, made);
    auto next = kept.Ask(version, "t1");
    EXPECT_EQ(next.Makes(), gives_up);
    EXPECT_EQ(next.Kept(), made);
  }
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
