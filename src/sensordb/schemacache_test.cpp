/*
 * Fills a cache of two places and checks, by pointer, which schemas remain after an eviction, a
 * replacement and a null schema.
 */
#include "sensordb/schemacache.h"

#include <gtest/gtest.h>

#include "lib/metadata/parammeta.h"

namespace tavrin::sensordb {
namespace {

// A new object per call, so equal pointers mean the very same schema came back, not just an equal
// one.
domain::ConfigMetadataPtr Schema() { return std::make_shared<metadata::ConfigMetadata>(); }

TEST(SchemaCacheTest, TheLeastRecentlyUsedGoesWhenFull) {
  SchemaCache c(2);
  const auto a = Schema(), b = Schema(), d = Schema();
  c.Keep("a", a);
  c.Keep("b", b);
  EXPECT_EQ(c.Find("a"), a) << "a is now the most recently used";
  c.Keep("d", d);
  EXPECT_EQ(c.Find("b"), nullptr);
  EXPECT_EQ(c.Find("a"), a);
  EXPECT_EQ(c.Find("d"), d);

  // The hash is already present, so Keep overwrites in place and returns before the eviction step,
  // although the cache is full.
  const auto again = Schema();
  c.Keep("a", again);
  EXPECT_EQ(c.Find("a"), again) << "kept again: replaced, nothing else goes";
  EXPECT_EQ(c.Find("d"), d);

  c.Keep("e", nullptr);
  EXPECT_EQ(c.Find("e"), nullptr);
  EXPECT_EQ(c.Find("a"), again) << "a null schema takes no place";
  EXPECT_EQ(c.Find("d"), d);
}

}  // namespace
}  // namespace tavrin::sensordb
