/*
 * Pins the JSON form of Duration: the text it writes, the numbers and strings it reads, and the
 * errors it gives. Inputs sit in tables, with a fresh Duration for each row. Refused inputs fall
 * into two groups, well-formed JSON that is no duration and text that is not one JSON value,
 * because the two report different errors. The last test reads written text back and expects the
 * same span.
 */
#include "lib/util/duration.h"

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

using namespace std::chrono_literals;

TEST(Duration, MarshalJSON) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Writing stops at hours: 168 hours come out as "168h0m0s", although "7d" can be read.
  for (const auto& c : std::vector<Case>{{90min, R"("1h30m0s")"},
                                         {2min, R"("2m0s")"},
                                         {1500ms, R"("1.5s")"},
                                         {100ms, R"("100ms")"},
                                         {0ns, R"("0s")"},
                                         {-2min, R"("-2m0s")"},
                                         {168h, R"("168h0m0s")"}})
    EXPECT_EQ(Duration(c.d).MarshalJSON(), c.want);
}

TEST(Duration, UnmarshalJSON) {
  struct Case {
    std::string json;
    std::chrono::nanoseconds want;
  };
  // The micro sign appears both as raw UTF-8 bytes and as a JSON escape, and white space around
  // the value is accepted as JSON allows.
  const std::vector<Case> cases = {
      {R"("90m")", 90min},    {R"("1d")", 24h},
      {"1500000000", 1500ms}, {"1500000000.9", 1500ms},  // fraction cut off
      {"-7", -7ns},           {R"("1h30m")", 90min},
      {R"("1.5s")", 1500ms},  {R"("-2m")", -2min},
      {R"("1.5d")", 36h},     {R"("2d3h")", 51h},
      {R"("7d")", 168h},      {R"("0")", 0ns},
      {R"("300us")", 300us},  {"\"2\xC2\xB5s\"", 2us},
      {R"("2\u00b5s")", 2us}, {" \"1m\" ", 1min},
  };
  for (const auto& c : cases) {
    Duration d;
    auto st = d.UnmarshalJSON(c.json);
    ASSERT_TRUE(st) << c.json << ": " << st.error().Message();
    EXPECT_EQ(d.value(), c.want) << c.json;
  }
}

TEST(Duration, UnmarshalJSONFailures) {
  // A day part has to come first and be a plain decimal, which rules out "1h2d" and "1e1d". The
  // number 1e30 is valid JSON but exceeds 64 bits.
  for (const std::string json : {R"("1d2")", R"("1h2d")", R"("d")", R"("5")", R"("")", R"("1x")", R"("abc")", "true",
                                 "false", "null", "{}", "[]", R"("1e1d")", "1e30"}) {
    // Starting from five seconds and not from the default zero lets an overwritten value show.
    Duration d(5s);
    auto st = d.UnmarshalJSON(json);
    ASSERT_FALSE(st) << json;
    EXPECT_TRUE(st.error().Is(errorInvalidDuration)) << json << ": " << st.error().Message();
    EXPECT_EQ(st.error().Message(), "invalid duration");
    EXPECT_EQ(d.value(), 5s) << "left unchanged";
  }
  // Malformed JSON reports the reader's error, not "invalid duration".
  for (const std::string json : {R"("1h)", "1h", "", R"("1h" 2)"}) {
    Duration d;
    auto st = d.UnmarshalJSON(json);
    ASSERT_FALSE(st) << json;
    EXPECT_FALSE(st.error().Is(errorInvalidDuration)) << json;
  }
}

TEST(Duration, RoundTrip) {
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(1h + 30min), std::chrono::nanoseconds(36h),
                                     std::chrono::nanoseconds(1500ms), 1ns, std::chrono::nanoseconds(-90s)}) {
    Duration out;
    ASSERT_TRUE(out.UnmarshalJSON(Duration(d).MarshalJSON()));
    EXPECT_EQ(out.value(), d);
  }
}

}  // namespace
}  // namespace tavrin::util
