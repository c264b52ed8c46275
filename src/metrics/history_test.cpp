/*
 * Tests the conversion, combination and padding of history series on hand-built inputs. Item and
 * MakeSeries build the inputs, and PairsOf turns the resulting JSON pairs back into plain ones, so
 * that results compare directly with literal lists. The refusal, combining and padding cases run
 * from tables inside their tests.
 */
#include "metrics/history.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::metrics {
namespace {

using Pairs = std::vector<std::pair<int64_t, double>>;

domain::MetricsHistoricItem Item(std::string name, const Pairs& pairs) {
  domain::MetricsHistoricItem it{std::move(name), {}};
  for (auto [t, v] : pairs) it.Values.push_back(vxjson::JSONArray{vxjson::JSONValue(t), vxjson::JSONValue(v)});
  return it;
}

// PairTime and PairValue return 0 for a missing or mistyped element, so a malformed pair would
// show up here as a zero.
Pairs PairsOf(const domain::MetricsHistoricItem& it) {
  Pairs out;
  for (const auto& p : it.Values) out.emplace_back(PairTime(p), PairValue(p));
  return out;
}

// Makes a number held as its text, the form whose digits AsNumber and AsSeconds parse themselves.
vxjson::JSONValue Num(std::string text) { return vxjson::JSONValue::Number(std::move(text)); }

Series MakeSeries(std::string name, std::map<std::string, std::string> tags,
                  std::vector<std::vector<vxjson::JSONValue>> rows) {
  return Series{std::move(name), std::move(tags), {"time", "value"}, std::move(rows)};
}

TEST(ConvertResultTest, NamesRowsAndNumbers) {
  ResultStream results{
      QueryResult{{MakeSeries("m", {{"uid", "a"}}, {{Num("10000000000"), Num("1.5")}, {Num("20500000000"), Num("0")}}),
                   MakeSeries("m", {{"uid", "b"}}, {{Num("10000000000"), Num("3")}}),
                   MakeSeries("m", {{"uid", "abc"}, {"type", "x"}}, {{Num("10000000000"), Num("2.25")}}),
                   MakeSeries("m", {}, {{Num("10000000000"), Num("7"), Num("99")}})},
                  ""},
      // A later chunk of the same series goes into the same item.
      QueryResult{{MakeSeries("m", {{"uid", "a"}}, {{Num("30000000000"), Num("4.0")}})}, ""}};
  auto items = ConvertResultToMetricsHistoricItem(&results);
  // Stops the test here on failure, as the loop below dereferences the result.
  ASSERT_TRUE(items) << items.error().Message();
  // Keyed by name, so the order of the items is not checked. Had the later chunk produced a second
  // m.a item, it would replace the first here and leave only the pair at 30, failing the
  // comparison.
  std::map<std::string, Pairs> got;
  for (const auto& it : *items) got[it.Name] = PairsOf(it);
  EXPECT_EQ(got, (std::map<std::string, Pairs>{
                     {"m.a", {{10, 1.5}, {20, 0.0}, {30, 4.0}}},  // fractions of seconds dropped; integer 0 is 0.0
                     {"m.b", {{10, 3.0}}},                        // 3.0 reads as 3 over HTTP
                     {"m.x.abc", {{10, 2.25}}},                   // tag values by ascending key: type, uid
                     {"m", {{10, 7.0}}},                          // no tags; further columns ignored
                 }));
}

TEST(ConvertResultTest, MissingStreamIsEmpty) {
  auto items = ConvertResultToMetricsHistoricItem(nullptr);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

TEST(ConvertResultTest, RefusesShortAndNonNumericRows) {
  struct Case {
    const char* what;
    std::vector<vxjson::JSONValue> row;
  };
  // The time 10 is a valid count of nanoseconds (0 seconds), so the last three rows get past the
  // time check and fail on the value; the first fails on its column count.
  for (const auto& c : std::vector<Case>{{"one column", {Num("10")}},
                                         {"text value", {Num("10"), vxjson::JSONValue("high")}},
                                         {"null value", {Num("10"), vxjson::JSONValue()}},
                                         {"bool value", {Num("10"), vxjson::JSONValue(true)}}}) {
    ResultStream results{QueryResult{{MakeSeries("m", {}, {c.row})}, ""}};
    EXPECT_FALSE(ConvertResultToMetricsHistoricItem(&results)) << c.what;
  }
}

TEST(CombineTest, SumAndAverageByBucket) {
  // With the width of 10 used below, times 10 and 11 share bucket 1 and time 20 is alone in bucket
  // 2, so the sums are 2 + 3 = 5 and 1.
  std::vector<domain::MetricsHistoricItem> two{Item("a", {{10, 2.0}}), Item("b", {{11, 3.0}, {20, 1.0}})};
  struct Case {
    const char* what;
    std::vector<domain::MetricsHistoricItem> items;
    bool average;
    Pairs want;
  };
  for (const auto& c : std::vector<Case>{
           {"sum", two, false, {{10, 5.0}, {20, 1.0}}},
           {"average: a missing pair counts as zero", two, true, {{10, 2.5}, {20, 0.5}}},
           {"the first pair met gives the time", {Item("a", {{11, 2.0}}), Item("b", {{10, 3.0}})}, false, {{11, 5.0}}},
           {"sorted by time",
            {Item("a", {{40, 1.0}, {10, 1.0}}), Item("b", {{25, 2.0}})},
            false,
            {{10, 1.0}, {25, 2.0}, {40, 1.0}}},
           {"no items", {}, false, {}},
           {"no items, average", {}, true, {}},
       }) {
    auto out = c.average ? AverageMetricsHistoricItems("combined", c.items, 10)
                         : SummarizeMetricsHistoricItems("combined", c.items, 10);
    EXPECT_EQ(out.Name, "combined") << c.what;
    EXPECT_EQ(PairsOf(out), c.want) << c.what;
  }
}

TEST(CombineTest, ZeroWidthDoesNotDivideByZero) {
  // The width becomes 1, so each second is its own bucket: the two pairs at 5 add up to 3 and the
  // one at 6 stays apart.
  auto out = SummarizeMetricsHistoricItems("s", {Item("a", {{5, 1.0}, {5, 2.0}, {6, 1.0}})}, 0);
  EXPECT_EQ(PairsOf(out), (Pairs{{5, 3.0}, {6, 1.0}}));
}

TEST(FillBlankTimeLotTest, PadsTheWindowEnds) {
  struct Case {
    Pairs in, want;
  };
  // The window is 100 to 300. The cases have a pair at the start only, none at all, one at the end
  // only, one strictly inside, and one at both ends.
  for (const auto& c : std::vector<Case>{
           {{{100, 1.0}}, {{100, 1.0}, {300, 0.0}}},
           {{}, {{100, 0.0}, {300, 0.0}}},
           {{{300, 2.0}}, {{100, 0.0}, {300, 2.0}}},
           {{{200, 2.0}}, {{100, 0.0}, {200, 2.0}, {300, 0.0}}},
           {{{100, 1.0}, {300, 2.0}}, {{100, 1.0}, {300, 2.0}}},
       }) {
    // The empty item y goes along in each case to show that one item's pairs do not affect the
    // padding of another.
    auto out = FillBlankTimeLot({Item("x", c.in), Item("y", {})}, 100, 300);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Name, "x");
    EXPECT_EQ(PairsOf(out[0]), c.want);
    EXPECT_EQ(PairsOf(out[1]), (Pairs{{100, 0.0}, {300, 0.0}}));
  }
}

}  // namespace
}  // namespace tavrin::metrics
