/*
 * Checks the limit completion, the error message patterns, the unescaping and the version test
 * through tables of inputs and expected results. The validate test looks at the three ways through
 * that method: no limits, a partial list, and lists it refuses. The version test builds connection
 * properties by hand and needs no live sensor. Cases are independent of each other, and most
 * failures print the input that caused them.
 */
#include "sensorapi/configuration/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensorapi/configuration/connprops.h"

namespace tavrin::sensorapi::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> IDs(const std::vector<MetricLimit>& limits) {
  std::vector<std::string> out;
  for (const auto& l : limits) out.push_back(l.ID);
  return out;
}

TEST(Validate, DefaultsCompletionAndRefusals) {
  HealthSettings none;
  ASSERT_TRUE(validate(none));
  EXPECT_EQ(none.metricLimits, defaultMetricLimits());  // table order, not re-sorted
  EXPECT_EQ(none.metricLimits.front().ID, "bro.cpu");
  EXPECT_EQ(none.metricLimits[7].ID, "memory.usage");
  EXPECT_THAT(none.suppressedAlarms, ElementsAre("connection-manager"));

  HealthSettings one;
  one.metricLimits = {{"memory.usage", false, 1, 2, 3, 4}};
  one.suppressedAlarms = {"zeek", "connection-manager"};
  ASSERT_TRUE(validate(one));
  // One configured limit plus the thirteen defaults it does not name make fourteen.
  ASSERT_EQ(one.metricLimits.size(), 14u);
  auto ids = IDs(one.metricLimits);
  // Missing defaults are appended behind memory.usage, so without the sort the list would begin
  // with it and this check would fail.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const auto& l : one.metricLimits) {
    if (l.ID == "memory.usage") {
      EXPECT_EQ(l, (MetricLimit{"memory.usage", false, 1, 2, 3, 4}));
    } else if (l.ID == "bro.cpu") {
      EXPECT_EQ(l, defaultMetricLimits().front());
    }
  }
  EXPECT_THAT(one.suppressedAlarms, ElementsAre("zeek", "connection-manager"));  // never twice

  struct Case {
    std::vector<MetricLimit> limits;
    std::string error;
  };
  // The second list opens with a known id, so the check has to get past a valid entry before it
  // meets the refused one.
  for (const auto& c : std::vector<Case>{
           {{{"memory.usage"}, {"memory.usage"}}, "Duplicate sensors.metric-limits.id: memory.usage"},
           {{{"bro.cpu"}, {"gpu.temperature"}}, "Unsupported metric: gpu.temperature"},
       }) {
    HealthSettings s;
    s.metricLimits = c.limits;
    auto st = validate(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

// A recognised message with nothing after its prefix gives one empty name, while an unrecognised
// message gives an empty list; the two results must stay distinct.
TEST(ParseConfigurationErrorFields, Patterns) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  };
  for (const auto& c : std::vector<Case>{
           {"The values given for 'a.b, c.d' are invalid.", {"a.b", "c.d"}},
           {"The value given for option 'x, y' is invalid.", {"x, y"}},  // one name, no separator
           {"The values for the following options are invalid: p, q", {"p", "q"}},
           {"The following options are unknown: ", {""}},
           {"The following options are unknown: a, , b", {"a", "", "b"}},
           {"There is no option 'zz'.", {"zz"}},
           {"Updating 'm, n' via the configuration api is prohibited by current security policy.", {"m", "n"}},
           {"Something else went wrong", {}},
           {"The values given for 'a' are fine.", {}},  // prefix without its suffix
       }) {
    EXPECT_EQ(parseConfigurationErrorFields(c.text), c.fields) << c.text;
  }
}

// Pairs are consumed from left to right and a produced backslash is not read again: four
// backslashes are two pairs and come out as two.
TEST(JSONUnescape, Pairs) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {R"(two\nlines)", "two\nlines"},
           {R"(\\n)", R"(\n)"},  // two backslashes then n: one backslash then n
           {R"(a\tb\rc)", "a\tb\rc"},
           {R"(\q stays)", R"(\q stays)"},
           {"end\\", "end\\"},
           {"keep\\\nbreak", "keep\\\nbreak"},  // a backslash before a line feed is no pair
           {R"(\\\\)", R"(\\)"},
       }) {
    EXPECT_EQ(jsonUnescape(c.in), c.out) << c.in;
  }
}

TEST(IsV18OrLater, VersionsCompareAsNumbers) {
  struct Case {
    std::string version, name;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"18.0", "", true},
           {"18", "", true},
           {"17.9", "", false},
           {"100", "", true},  // a number, not a text: 100 is later than 18
           {"9.3", "", false},
           {"2.0", "", false},
           {"1.16", "PexTarDev", true},
           {"1.15", "PexTarDev", true},
           {"1.14.9", "PexTarDev", false},
           {"1.16", "Other", false},
           {"18.x", "", false},  // not a number
           {"", "", false},
           {"-18", "", false},
       }) {
    auto props = NewConnectionProps(nullptr);
    // An empty text in the table means that the property is not set at all, so the case with two
    // empty texts asks about properties without version or name.
    if (!c.version.empty()) props->Information.Set("os.version", c.version);
    if (!c.name.empty()) props->Information.Set("os.name", c.name);
    EXPECT_EQ(isV18OrLater(*props), c.want) << c.version << " " << c.name;
  }
  auto missing = NewConnectionProps(nullptr);
  EXPECT_FALSE(isV18OrLater(*missing));
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
