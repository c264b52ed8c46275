/*
 * Checks the set-like operations of JSONObject and BoolMap: differences in one and three parts,
 * equality, intersection, merging and filtering. The fixture installs FakeCrypt as the
 * process-wide hash function, points the log sink at its own logs_ string and lowers the log
 * level, so a test can search the log text a comparison leaves behind. TearDown undoes these three
 * settings, since they are global and would otherwise leak into later tests. JSONObject
 * comparisons go through a type and text form, which is why many expected values are numeric text
 * where the input was an int.
 */
#include "lib/vxjson/algebra.h"

#include <gtest/gtest.h>

#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"

namespace tavrin::vxjson {
namespace {

// A stand-in for the password-hash package: "$6$<salt>$<reversed clear>" for
// "$6$" hashes, an error for any other scheme.
util::Result<std::string> FakeCrypt(std::string_view password, std::string_view stored) {
  // The algebra code logs this message behind its own prefix, and a test below searches for the
  // joined text, so the two must change together.
  if (!stored.starts_with("$6$")) return util::Fail("Crypt called with unsupported salt");
  std::string_view rest = stored.substr(3);
  // With no second '$' the find gives npos and the whole rest becomes the salt. For
  // "$6$salt$terces" the salt is "salt", and hashing "secret" rebuilds the stored text exactly.
  std::string salt(rest.substr(0, rest.find('$')));
  return "$6$" + salt + "$" + std::string(password.rbegin(), password.rend());
}

class Algebra : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCryptFunction(&FakeCrypt);
    // The sink keeps a raw pointer to this fixture, so it must be reset before the fixture is
    // destroyed.
    logctl::SetSink([](std::string_view line, void* self) { static_cast<Algebra*>(self)->logs_ += line; }, this);
    saved_level_ = logctl::GetLevel();
    logctl::SetLevel(logctl::Level::DEBUG);
  }
  void TearDown() override {
    SetCryptFunction(nullptr);
    logctl::ResetSink();
    logctl::SetLevel(saved_level_);
  }
  std::string logs_;
  logctl::Level saved_level_ = logctl::Level::INFO;
};

// Numeric text is a kind of its own, apart from int64 and string, and keeps the spelling: "1" and
// "1.0" are different values here.
JSONValue N(std::string t) { return JSONValue::Number(std::move(t)); }

TEST_F(Algebra, Delta3AddedChangedRemoved) {
  // "a" changes because the number texts differ, "c" because true and "true" share a text but not
  // a type. "i" stays equal, as int64 5 and numeric "5" have the same type and text.
  JSONObject old_obj{{"a", N("1")}, {"b", "x"}, {"c", true}, {"d", nullptr}, {"i", int64_t{5}}};
  JSONObject new_obj{{"a", N("1.0")}, {"b", "x"}, {"c", "true"}, {"e", JSONArray{int64_t{1}}}, {"i", N("5")}};
  auto [added, changed, removed] = old_obj.Delta3(new_obj);
  // Values come back rebuilt from their text form: int64 1 as numeric text.
  EXPECT_EQ(added, (JSONObject{{"e", JSONArray{N("1")}}}));
  EXPECT_EQ(changed, (JSONObject{{"a", N("1.0")}, {"c", "true"}}));
  EXPECT_EQ(removed, (JSONObject{{"d", nullptr}}));

  auto [a2, c2, r2] = JSONObject().Delta3(JSONObject());
  EXPECT_TRUE(a2.empty() && c2.empty() && r2.empty());
}

TEST_F(Algebra, StoredHashEqualsItsClearText) {
  const std::string hash = "$6$salt$terces";  // FakeCrypt of "secret"
  // The hash may stand on either side, so both directions are tried.
  for (bool hash_is_old : {true, false}) {
    JSONObject with_hash{{"pw", hash}}, with_clear{{"pw", "secret"}};
    const JSONObject& o = hash_is_old ? with_hash : with_clear;
    const JSONObject& n = hash_is_old ? with_clear : with_hash;
    auto [added, changed, removed] = o.Delta3(n);
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(o.Delta(n).empty());
    EXPECT_TRUE(o.Equals(n));
    // Delta3Basic compares without the hash rule, so the same pair counts as one change.
    auto [ab, cb, rb] = o.Delta3Basic(n);
    EXPECT_EQ(cb.size(), 1u);
  }
  // "other" hashes to "$6$salt$rehto", which is not the stored text.
  JSONObject wrong{{"pw", "other"}};
  EXPECT_FALSE(wrong.Equals(JSONObject{{"pw", hash}}));

  // Intersect keeps the clear text whichever side holds it.
  JSONObject a{{"p", hash}, {"q", 1}}, b{{"p", "secret"}, {"z", 2}};
  EXPECT_EQ(a.Intersect(b), (JSONObject{{"p", "secret"}}));
  EXPECT_EQ(b.Intersect(a), (JSONObject{{"p", "secret"}}));
  // An intersection with nothing in common is an empty object, not an absent one.
  EXPECT_TRUE(a.Intersect(JSONObject()).empty());
  EXPECT_FALSE(a.Intersect(JSONObject()).IsAbsent());
}

TEST_F(Algebra, UnsupportedOrMissingHashFunctionCountsAsDifferent) {
  JSONObject a{{"pw", "$1$abc$def"}}, b{{"pw", "secret"}};
  EXPECT_FALSE(a.Equals(b));
  EXPECT_NE(logs_.find("unexpected error from Crypt: Crypt called with unsupported salt"), std::string::npos) << logs_;

  // With no hash function installed even a matching pair counts as different.
  SetCryptFunction(nullptr);
  EXPECT_FALSE((JSONObject{{"pw", "$6$salt$terces"}}).Equals(JSONObject{{"pw", "secret"}}));
  EXPECT_FALSE(EqualsCryptStrategy("secret", "$x"));
  EXPECT_FALSE(EqualsCryptStrategy("secret", "$"));
}

TEST_F(Algebra, EmptyTextAgainstNullDiffersAfterDebugLine) {
  JSONObject empty_text{{"k", ""}}, null_value{{"k", nullptr}};
  auto [a, changed, r] = empty_text.Delta3(null_value);
  EXPECT_EQ(changed, null_value);
  EXPECT_NE(logs_.find("originalIsEmptyString"), std::string::npos);
  // Cleared so that the second search can't be met by a line from the first comparison.
  logs_.clear();
  EXPECT_EQ(null_value.Delta(empty_text), empty_text);
  EXPECT_NE(logs_.find("intendedIsEmptyString"), std::string::npos);
  EXPECT_FALSE(empty_text.Equals(null_value));
}

TEST_F(Algebra, DeltaLooksAtNewKeysOnly) {
  JSONObject one{{"a", 1}};
  // A new null under a key the old object lacks is no difference, and old keys missing from the
  // new object go unreported.
  EXPECT_TRUE(one.Delta(JSONObject{{"a", 1}, {"z", nullptr}}).empty());
  EXPECT_EQ(one.Delta(JSONObject{{"z", "v"}}), (JSONObject{{"z", "v"}}));
  EXPECT_EQ(one.Delta(JSONObject{{"a", 2}}), (JSONObject{{"a", N("2")}}));
}

TEST_F(Algebra, EqualsComparesTextForms) {
  EXPECT_TRUE(JSONObject().Equals(JSONObject::New()));
  EXPECT_TRUE((JSONObject{{"a", int64_t{1}}}).Equals(JSONObject{{"a", N("1")}}));
  EXPECT_FALSE((JSONObject{{"a", 1}}).Equals(JSONObject{{"a", 1}, {"b", 2}}));
  EXPECT_FALSE((JSONObject{{"a", 1}}).Equals(JSONObject{{"b", 1}}));
  // Same text, different type: the string "1" is not the number 1.
  EXPECT_FALSE((JSONObject{{"a", "1"}}).Equals(JSONObject{{"a", N("1")}}));
  EXPECT_TRUE((JSONObject{{"o", JSONObject{{"x", 1.5}}}}).Equals(JSONObject{{"o", JSONObject{{"x", N("1.5")}}}}));
}

TEST_F(Algebra, ValueWithoutTextFormRaises) {
  JSONObject bad{{"a", JSONArray{std::numeric_limits<double>::infinity()}}};
  JSONObject good{{"a", 1}};
  EXPECT_THROW(bad.Equals(good), Exception);
  // Nothing is there to compare with, yet the removed value still needs its text form, and
  // infinity has none.
  EXPECT_THROW(bad.Delta3(JSONObject()), Exception);
  EXPECT_THROW(good.Delta(JSONObject{{"a", N("1x")}}), Exception);
}

TEST_F(Algebra, MergesFiltersAndNames) {
  JSONObject a{{"a", 1}}, nulls{{"a", nullptr}, {"b", nullptr}};
  EXPECT_EQ(a.MergeNotNil(nulls), a);
  EXPECT_EQ(a.Merge(nulls), nulls);
  EXPECT_EQ((JSONObject{{"a", 1}, {"b", 2}}).Merge(JSONObject{{"b", 3}, {"c", 4}}),
            (JSONObject{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_FALSE(JSONObject().Merge(JSONObject()).IsAbsent());

  JSONObject abc{{"a", 1}, {"b", 2}, {"c", 3}};
  // The map's keys select, not its booleans: "a" is kept although mapped to false, and the unknown
  // "x" is ignored.
  EXPECT_EQ(abc.Filter(BoolMap{{"a", false}, {"x", true}}), (JSONObject{{"a", 1}}));
  EXPECT_EQ(abc.Subtract(BoolMap{{"a", false}}), (JSONObject{{"b", 2}, {"c", 3}}));
  EXPECT_EQ(abc.FmtPropNames(), "a, b, c");
  EXPECT_EQ(JSONObject().FmtPropNames(), "");
}

TEST_F(Algebra, BoolMapAlgebra) {
  BoolMap old_map{{"a", true}, {"b", true}}, new_map{{"a", false}, {"c", true}};
  // The flag decides whether keys found only in the new map, here "c", are included.
  EXPECT_EQ(old_map.Delta(new_map, false), (BoolMap{{"a", false}}));
  EXPECT_EQ(old_map.Delta(new_map, true), (BoolMap{{"a", false}, {"c", true}}));
  auto [added, changed, removed] = old_map.Delta3(new_map);
  EXPECT_EQ(added, (BoolMap{{"c", true}}));
  EXPECT_EQ(changed, (BoolMap{{"a", false}}));
  EXPECT_EQ(removed, (BoolMap{{"b", true}}));
  // Key and value must both match, and "a" is true on one side and false on the other.
  EXPECT_TRUE(old_map.Intersect(new_map).empty());
  EXPECT_EQ(old_map.Intersect(BoolMap{{"a", true}}), (BoolMap{{"a", true}}));
  EXPECT_EQ(old_map.Filter(new_map), (BoolMap{{"a", true}}));
  EXPECT_EQ(old_map.Subtract(new_map), (BoolMap{{"b", true}}));
  // The first part equals Filter, the second Subtract, both with the old map's values.
  EXPECT_EQ(old_map.Bisect(new_map), (std::pair{BoolMap{{"a", true}}, BoolMap{{"b", true}}}));
  EXPECT_EQ(old_map.Merge(new_map), (BoolMap{{"a", false}, {"b", true}, {"c", true}}));

  BoolMap tf{{"b", false}, {"a", true}};
  EXPECT_EQ(tf.Polygraph(), (std::pair{BoolMap{{"a", true}}, BoolMap{{"b", false}}}));
  EXPECT_EQ(tf.List(), (StringList{"a", "b"}));
  EXPECT_EQ(Join(tf.List(), "|"), "a|b");
}

}  // namespace
}  // namespace tavrin::vxjson
