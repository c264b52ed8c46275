/*
 * Covers the strict integer lookup, equality by kind, and the column form of AttributeMap in both
 * directions, including merging into a map that already has entries.
 */
#include "lib/vxjson/attributes.h"

#include <gtest/gtest.h>

namespace tavrin::vxjson {
namespace {

TEST(AttributeMap, Int64AcceptsIntegersOnly) {
  AttributeMap m{
      {"n", JSONValue::Number("7")}, {"f", 7.0}, {"i", int64_t{3}}, {"t", "7"}, {"bad", JSONValue::Number("7.5")}};
  EXPECT_EQ(m.Int64("n"), (std::pair<int64_t, bool>{7, true}));
  EXPECT_EQ(m.Int64("i"), (std::pair<int64_t, bool>{3, true}));
  // The float 7.0 and the string "7" are refused as well, although both look like whole numbers.
  for (auto key : {"f", "t", "bad", "missing"}) EXPECT_EQ(m.Int64(key), (std::pair<int64_t, bool>{0, false})) << key;
}

TEST(AttributeMap, EqualsComparesKinds) {
  EXPECT_TRUE((AttributeMap{{"a", JSONArray{1}}}).Equals(AttributeMap{{"a", JSONArray{1}}}));
  EXPECT_FALSE((AttributeMap{{"a", JSONValue::Number("1")}}).Equals(AttributeMap{{"a", int64_t{1}}}));
}

TEST(AttributeMap, ColumnForms) {
  AttributeMap m{{"rules-loaded", 10}, {"html", "<a&b>"}};
  auto text = Value(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"html\":\"\\u003ca\\u0026b\\u003e\",\"rules-loaded\":10}");

  // "rules-loaded" is in the scanned text and is overwritten with 10; "kept" is not and survives.
  AttributeMap back{{"kept", true}, {"rules-loaded", 1}};
  ASSERT_TRUE(Scan(back, ColumnValue(*text)));
  EXPECT_EQ(back.Int64("rules-loaded"), (std::pair<int64_t, bool>{10, true}));
  EXPECT_EQ(back.AsString("html"), "<a&b>");
  EXPECT_TRUE(back.AsBoolean("kept"));

  // An empty text and a NULL column both succeed and leave the entries alone.
  ASSERT_TRUE(Scan(back, ColumnValue(std::string())));
  ASSERT_TRUE(Scan(back, ColumnValue()));
  EXPECT_TRUE(back.AsBoolean("kept"));

  // A default-constructed map must accept entries from a text too.
  AttributeMap absent;
  ASSERT_TRUE(Scan(absent, ColumnValue(std::string("{\"x\":1}"))));
  EXPECT_EQ(absent.Int64("x").first, 1);
  auto st = Scan(absent, ColumnValue(int64_t{1}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Incompatible type for AttributeMap");
}

}  // namespace
}  // namespace tavrin::vxjson
