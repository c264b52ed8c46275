#include "lib/util/timestamp.h"

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

TEST(ParseTimestamp, Forms) {
  struct Case {
    std::string text;
    std::string want_utc;  // FormatRFC3339Nano of the instant
    int offset;
  };
  const std::vector<Case> cases = {
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z", 0},
      {"2024-03-01T10:00:00.123456789+02:00", "2024-03-01T08:00:00.123456789Z", 7200},
      {"2024-03-01T10:00:00-05:30", "2024-03-01T15:30:00Z", -19800},
      {"2024-03-01 10:00:00.5 +0100 CET m=+12.345678901", "2024-03-01T09:00:00.5Z", 3600},
      {"2024-03-01 10:00:00.5 +0100 CET", "2024-03-01T09:00:00.5Z", 3600},
      {"2024-03-01 10:00:00 -0300 -03", "2024-03-01T13:00:00Z", -10800},
      {"2024-03-01 10:00:00 +0000 UTC m=-1.5", "2024-03-01T10:00:00Z", 0},
      {"2024-03-01 10:00:00", "2024-03-01T10:00:00Z", 0},
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59Z", 0},
  };
  for (const auto& c : cases) {
    Timestamp t = ParseTimestamp(c.text);
    ASSERT_FALSE(t.IsZero()) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(t.time), c.want_utc) << c.text;
    EXPECT_EQ(t.offset, c.offset) << c.text;
  }
}

TEST(ParseTimestamp, NoFormFitsGivesZero) {
  for (const std::string text : {"", "yesterday", "2024-03-01", "2024-03-01 10:00", "2024-03-01T10:00:00",
                                 "2024-02-30 10:00:00", "2023-02-29T10:00:00Z", "2024-03-01 10:00:00 trailing",
                                 "2024-03-01 10:00:00.5 +0100", "2024-03-01 10:00:00.1234567890 +0100 CET",
                                 "2024-03-01 25:00:00", "9999-01-01T00:00:00Z", "0001-01-01 00:00:00"}) {
    EXPECT_TRUE(ParseTimestamp(text).IsZero()) << text;
  }
}

TEST(SplitPathNormalized, Parts) {
  struct Case {
    std::string path;
    bool absolute;
    std::vector<std::string> parts;
  };
  for (const auto& c : std::vector<Case>{{"./manifest.txt", false, {"manifest.txt"}},
                                         {"/a/./b", true, {"", "a", "b"}},
                                         {"a//b", false, {"a", "", "b"}},
                                         {"a/../b/", false, {"a", "..", "b", ""}},
                                         {".", false, {}},
                                         {"", false, {""}}}) {
    PathInfo info = SplitPathNormalized(c.path);
    EXPECT_EQ(info.Absolute, c.absolute) << c.path;
    EXPECT_EQ(info.Parts, c.parts) << c.path;
  }
}

}  // namespace
}  // namespace tavrin::util
