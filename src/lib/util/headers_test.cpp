/*
 * Takes one header map through construction, repeated adds, lookups, replacement, removal and
 * clearing. The steps build on each other, so the expected order and counts depend on the calls
 * before them.
 */
#include "lib/util/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

using ::testing::ElementsAre;
using Field = Headers::Field;

TEST(Headers, CanonicalNamesInOrderComparedWithoutCase) {
  Headers h{{"x-api-key", "k"}, {"X-MULTI", "a"}, {"content-type", "text/plain"}};
  h.Add("x-multi", "b");
  h.Add("X-Empty", "");
  EXPECT_THAT(h.Fields(),
              ElementsAre(Field{"X-Api-Key", "k"}, Field{"X-Multi", "a"}, Field{"Content-Type", "text/plain"},
                          Field{"X-Multi", "b"}, Field{"X-Empty", ""}));
  EXPECT_THAT(h.Values("X-multi"), ElementsAre("a", "b"));
  // An empty value is there; an absent field is not.
  EXPECT_EQ(h.Get("x-empty"), std::optional<std::string_view>(""));
  EXPECT_EQ(h.Get("X-Absent"), std::nullopt);
  EXPECT_EQ(h.Value("X-Absent"), "");
  EXPECT_EQ(h.Value("X-MULTI"), "a");

  h.Set("X-Multi", "only");
  EXPECT_THAT(h.Values("x-multi"), ElementsAre("only"));
  // Both X-Multi entries were removed before the new one was appended, so it now follows X-Empty.
  EXPECT_EQ(h.Fields().back(), (Field{"X-Multi", "only"}));
  h.Del("X-API-KEY");
  EXPECT_FALSE(h.Has("X-Api-Key"));
  // Five fields, less two X-Multi, plus the new one, less X-Api-Key.
  EXPECT_EQ(h.size(), 3u);
  h.Clear();
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace tavrin::util
