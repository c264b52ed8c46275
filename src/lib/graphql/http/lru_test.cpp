#include "lib/graphql/http/lru.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::graphql::http {
namespace {

// Which keys survive a sequence of puts and gets in a cache of three.
TEST(LRUCache, EvictsTheLeastRecentlyUsed) {
  struct Case {
    std::string_view name;
    std::vector<std::string> ops;  // "+k" puts k, "?k" gets k
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"the oldest goes", {"+a", "+b", "+c", "+d"}, {"b", "c", "d"}, {"a"}},
      {"a lookup keeps an entry", {"+a", "+b", "+c", "?a", "+d"}, {"a", "c", "d"}, {"b"}},
      {"a second put refreshes", {"+a", "+b", "+c", "+a", "+d", "+e"}, {"a", "d", "e"}, {"b", "c"}},
      {"a missed lookup changes nothing", {"+a", "+b", "?z", "+c", "+d"}, {"b", "c", "d"}, {"a", "z"}},
  };
  for (const auto& c : cases) {
    LRUCache<int> cache(3);
    int n = 0;
    for (const auto& op : c.ops) {
      if (op[0] == '+') cache.Put(op.substr(1), ++n);
      if (op[0] == '?') (void)cache.Get(op.substr(1));
    }
    EXPECT_EQ(cache.size(), c.kept.size()) << c.name;
    for (const auto& k : c.kept) EXPECT_TRUE(cache.Get(k)) << c.name << ": " << k;
    for (const auto& k : c.gone) EXPECT_FALSE(cache.Get(k)) << c.name << ": " << k;
  }
  LRUCache<int> none(0);
  none.Put("a", 1);
  EXPECT_FALSE(none.Get("a"));
}

// Many threads putting and reading: every value read is the one put under
// its key, and the cache never holds more than its capacity.
TEST(LRUCache, ConcurrentUse) {
  LRUCache<std::string> cache(50);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        std::string key = "k" + std::to_string((i * 7 + t) % 120);
        if (i % 3 == 0) cache.Put(key, "v" + key);
        if (auto v = cache.Get(key); v && *v != "v" + key) ++wrong;
        if (cache.size() > 50) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 50u);
}

}  // namespace
}  // namespace tavrin::graphql::http
