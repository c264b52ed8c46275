/*
 * Runs a table of paths through IsIndexDir, covering the loose start, the strict end and digits
 * that form no calendar date.
 */
#include "zpcapkit/file/file.h"

#include <gtest/gtest.h>

namespace tavrin::zpcapkit::file {
namespace {

TEST(IsIndexDir, EndsInADate) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"caps/2024-05-01", true},  {"2024-05-01", true},       {"old-2024-05-01", true},
      {"caps/2024-99-99", true},  {"caps/2024-05", false},    {"caps", false},
      {".", false},               {"2024-05-01/x", false},    {"caps/2024-05-01x", false},
      {"caps/24-05-01", false},   {"caps/12024-05-01", true}, {"", false},
  };
  // EXPECT_EQ lets the loop go on, so one run shows every mismatch.
  for (const auto& c : cases) EXPECT_EQ(IsIndexDir(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tavrin::zpcapkit::file
