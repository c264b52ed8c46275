/*
 * Runs CompareVersions over a table of pairs that covers short forms, pre-releases, build
 * metadata, long numbers and invalid texts, each pair in both orders.
 */
#include "lib/util/version.h"

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

TEST(CompareVersions, Precedence) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.10", -1},
      {"v1.2.3", "v1.2.10", -1},
      {"v1.2.3", "1.2.10", -1},
      {"1.0", "1.0.0", 0},
      {"1", "v1.0.0", 0},
      {"1.2", "1.1.9", 1},
      {"abc", "0.0.1", -1},
      {"0.0.1", "abc", 1},
      {"abc", "", 0},           // both invalid
      {"01.2.3", "0.0.0", -1},  // leading zero: invalid
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0+build.7", 0},
      {"1.0.0-rc.01", "1.0.0", -1},  // numeric identifier with leading zero: invalid
      {"1.2-rc", "1.0.0", -1},       // a short form takes no pre-release
      {"10.0.0", "9.99.99", 1},
      {"123456789012345678901.0.0", "123456789012345678900.0.0", 1},
      {"1.2.3.4", "1.2.3", -1},
      {"1.0.0-", "1.0.0", -1},
  };
  // The swapped call must give the negated result, so a row also proves the mirrored case: "1.2"
  // against "1.1.9" wants 1, and "1.1.9" against "1.2" wants -1. A row that wants 0 must give 0
  // both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tavrin::util
