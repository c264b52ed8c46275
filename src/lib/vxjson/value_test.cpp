/*
 * Checks the JSON value layer from the outside: how values are classified, how they convert to
 * numbers and other types, how objects and arrays share storage, and how failures are worded. The
 * cases keep no state between them, so they can run in any order. Number, NumberAsInt64 and
 * EnsureInt64 are fed similar inputs, because they differ mainly in what they accept and how they
 * round. Error texts are compared in full or by prefix, so a change of wording breaks these cases
 * as surely as a change of logic.
 */
#include "lib/vxjson/value.h"

#include <gtest/gtest.h>

namespace tavrin::vxjson {
namespace {

std::string Msg(const util::Error& e) { return e.Message(); }

TEST(JSONType, Names) {
  EXPECT_EQ(String(TypeInvalid), "<INVALID>");
  EXPECT_EQ(String(TypeString), "string");
  EXPECT_EQ(String(TypeNull), "null");
  EXPECT_EQ(String(TypeBoolean), "Boolean");
  EXPECT_EQ(String(TypeUndefined), "undefined");
  EXPECT_EQ(String(static_cast<JSONType>(9)), "");
}

TEST(GetType, ClassifiesAndRefusesBadNumericText) {
  EXPECT_EQ(GetType(JSONValue()).value(), TypeNull);
  EXPECT_EQ(GetType(JSONValue::Number("1e3")).value(), TypeNumber);
  // NaN passes as numeric text although the JSON grammar has no such literal.
  EXPECT_EQ(GetType(JSONValue::Number("NaN")).value(), TypeNumber);
  EXPECT_EQ(GetType(JSONValue(int64_t{3})).value(), TypeNumber);
  EXPECT_EQ(GetType(JSONArray::New()).value(), TypeArray);
  EXPECT_EQ(GetType(JSONObject()).value(), TypeObject);

  // JSONValue::Number takes the text as it is; the bad digits are only noticed once the type is
  // asked for.
  auto bad = GetType(JSONValue::Number("12abc"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(ErrTypeConversion().IsInstance(bad.error()));
  // The bracketed tail carries the cause of the error and reads <nil> when there is none.
  EXPECT_EQ(Msg(bad.error()), "Invalid type conversion. 12abc is not a Number. [<nil>]");
  // This variant folds the same failure into TypeInvalid instead of returning an error.
  EXPECT_EQ(mustTypeNoException(JSONValue::Number("12abc")), TypeInvalid);
}

// Number returns a text and an optional error side by side. Numeric text is kept as written
// ("1.50" stays "1.50"), while strings are parsed and printed anew: "007" and "+7" become "7", and
// "1e3", which is not plain integer text, goes through floating point to "1000.000000". A refused
// string, Boolean or malformed number still yields the text "0", so the error has to be checked.
TEST(Number, RendersNumericValues) {
  struct Case {
    JSONValue v;
    std::string text;
    std::string error;  // "" when none
  };
  const std::string null_conv = "Invalid type conversion. Expected: Number Actual: null. [<nil>]";
  const Case cases[] = {
      {JSONValue(2.0), "2.000000", ""},
      {JSONValue::Number("2"), "2", ""},
      {JSONValue::Number("1.50"), "1.50", ""},
      {JSONValue("2.5"), "2.500000", ""},
      {JSONValue("+7"), "7", ""},
      {JSONValue("007"), "7", ""},
      {JSONValue("1e3"), "1000.000000", ""},
      {JSONValue(int64_t{-9}), "-9", ""},
      {JSONValue("abc"), "0", "Invalid type conversion. Expected: Number Actual: string. [<nil>]"},
      {JSONValue(true), "0", "Invalid type conversion. Expected: Number Actual: Boolean. [<nil>]"},
      {JSONValue::Number("x1"), "0", "Invalid type conversion. Expected: Number Actual: <INVALID>. [<nil>]"},
      {JSONValue(), "", null_conv},
  };
  for (const auto& c : cases) {
    NumberResult r = Number(c.v);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.error ? Msg(*r.error) : "", c.error) << c.text;
  }
}

// The strict conversion looks at the form of the number and not just its value: integer text and
// int64 values pass, whether the text is a Number or a string.
TEST(NumberAsInt64, IntegersOnly) {
  EXPECT_EQ(NumberAsInt64(JSONValue::Number("42")).value(), 42);
  EXPECT_EQ(NumberAsInt64(JSONValue(int64_t{-1})).value(), -1);
  EXPECT_EQ(NumberAsInt64(JSONValue("12")).value(), 12);

  struct Case {
    JSONValue v;
    std::string prefix;
  };
  // These rows fail with the overflow error even where the value would fit: 42.0 is a double, and
  // 1e3 is whole but not written as an integer. 9223372036854775808 is one more than INT64_MAX.
  const Case overflows[] = {
      {JSONValue(42.0), "Overflow during type conversion to 42 ["},
      {JSONValue::Number("9223372036854775808"), "Overflow during type conversion to 9223372036854775808 ["},
      {JSONValue::Number("1.5"), "Overflow during type conversion to 1.5 ["},
      {JSONValue::Number("1e3"), "Overflow during type conversion to 1e3 ["},
  };
  for (const auto& c : overflows) {
    auto r = NumberAsInt64(c.v);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(ErrNumberOverflow().IsInstance(r.error()));
    // Only the start is compared, because the bracket goes on with a cause that this test does not
    // fix.
    EXPECT_TRUE(Msg(r.error()).starts_with(c.prefix)) << Msg(r.error());
  }
  auto n = NumberAsInt64(JSONValue());
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(ErrTypeConversion().IsInstance(n.error()));
  // Null is a wrong type and not a number out of range, so callers can tell the two errors apart.
  EXPECT_FALSE(ErrNumberOverflow().IsInstance(n.error()));
}

// The lenient conversion drops the fraction towards zero, so "-3.7" gives -3 and not -4, and it
// clamps a double that is too large, so 1e300 gives INT64_MAX.
TEST(EnsureInt64, LenientButExact) {
  // A double holds every integer up to 2^53 = 9007199254740992 but not the next one. A conversion
  // that went through double would turn 9007199254740993 back into 9007199254740992, which the
  // rows with two53 + 1 would catch.
  const int64_t two53 = int64_t{1} << 53;
  struct Case {
    JSONValue v;
    int64_t want;
  };
  const Case cases[] = {
      {JSONValue("-3.7"), -3},
      {JSONValue("12.9"), 12},
      {JSONValue::Number("12.9"), 12},
      // Integers beyond 2^53 keep every digit, numeric text as well as text.
      {JSONValue::Number(std::to_string(two53 + 1)), two53 + 1},
      {JSONValue(std::to_string(two53 + 1)), two53 + 1},
      {JSONValue::Number("9223372036854775807"), INT64_MAX},
      {JSONValue(int64_t{5}), 5},
      {JSONValue(-2.9), -2},
      {JSONValue(1e300), INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = EnsureInt64(c.v);
    ASSERT_TRUE(r.has_value()) << util::ToText(c.v);
    EXPECT_EQ(*r, c.want) << util::ToText(c.v);
  }
  auto b = EnsureInt64(JSONValue(true));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(Msg(b.error()), "Invalid type conversion - value true could not be converted to int64");
  EXPECT_EQ(AsException(b.error()), nullptr);  // a plain error, not an exception
  EXPECT_FALSE(EnsureInt64(JSONValue()).has_value());
  EXPECT_FALSE(EnsureInt64(JSONValue::Number("zz")).has_value());
}

TEST(Readers, TypedReadersReturnConversionErrors) {
  EXPECT_EQ(Msg(String(JSONValue()).error()), "Invalid type conversion. Expected: string Actual: null. [<nil>]");
  // The string reader does not render numbers; a Number is refused like any other wrong type.
  EXPECT_EQ(Msg(String(JSONValue::Number("1")).error()),
            "Invalid type conversion. Expected: string Actual: Number. [<nil>]");
  EXPECT_EQ(Msg(Array(JSONValue("x")).error()), "Invalid type conversion. Expected: Array Actual: string. [<nil>]");
  EXPECT_EQ(Msg(Object(JSONValue(true)).error()), "Invalid type conversion. Expected: Object Actual: Boolean. [<nil>]");
  EXPECT_EQ(Msg(Boolean(JSONValue()).error()), "Invalid type conversion. Expected: Boolean Actual: null. [<nil>]");
  EXPECT_EQ(String(JSONValue("x")).value(), "x");
  EXPECT_TRUE(Boolean(JSONValue(true)).value());
}

// The As... readers never report an error: a missing key or a value of another type gives the zero
// value or an absent container. NumberAsInt64 on the same object does report, so the two families
// are not interchangeable.
TEST(Readers, QuietPerKeyReaders) {
  JSONObject o{
      {"n", JSONValue::Number("7")}, {"s", "text"}, {"b", true}, {"a", JSONArray{1}}, {"o", JSONObject::New()}};
  // The value under "n" is a number and is not turned into the text "7".
  EXPECT_EQ(o.AsString("n"), "");
  EXPECT_EQ(o.AsString("s"), "text");
  EXPECT_FALSE(o.AsBoolean("missing"));
  EXPECT_TRUE(o.AsBoolean("b"));
  EXPECT_EQ(o.AsInt64("n"), 7);
  EXPECT_EQ(o.AsInt64("s"), 0);
  EXPECT_EQ(o.AsArray("a").size(), 1u);
  EXPECT_TRUE(o.AsArray("s").IsAbsent());
  EXPECT_FALSE(o.AsObject("o").IsAbsent());
  EXPECT_TRUE(o.AsObject("missing").IsAbsent());

  // The object exists and lacks the key, which is a different error from reading an object that is
  // itself absent, as below.
  auto missing = o.NumberAsInt64("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(ErrUndefinedProp().IsInstance(missing.error()));
  EXPECT_EQ(Msg(missing.error()), "Cannot read property 'x' of object. [<nil>]");

  auto absent = JSONObject().NumberAsInt64("x");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(Msg(absent.error()), "Invalid type conversion. Expected: Array Actual: undefined. [<nil>]");
}

TEST(JSONObject, CopyOnWriteAndAbsence) {
  JSONObject a{{"k", 1}};
  JSONObject b = a.Copy();
  // Copy duplicates nothing yet; both objects use the same storage until one of them is changed.
  EXPECT_TRUE(b.SharesWith(a));
  // The write has to give b its own storage first, or a would read 2 as well.
  b.Set("k", 2);
  EXPECT_EQ(a.Get("k"), JSONValue(1));
  EXPECT_EQ(b.Get("k"), JSONValue(2));

  // Clone keeps an absent object absent, while Copy turns it into a present, empty one.
  EXPECT_TRUE(JSONObject().Clone().IsAbsent());
  EXPECT_FALSE(JSONObject().Copy().IsAbsent());
  EXPECT_TRUE(JSONObject().Copy().empty());

  // A nested object inside a shared value is unshared on change too.
  JSONObject outer{{"in", JSONObject{{"x", 1}}}};
  JSONObject copy = outer;
  // The write goes through two levels, so both the outer object and the one under "in" must be
  // separated from the original. If only the outer one were, outer would read x as 2.
  copy.At("in").object_if()->Set("x", 2);
  EXPECT_EQ(outer.Get("in").object_if()->Get("x"), JSONValue(1));

  JSONObject keys{{"b", 1}, {"a", 2}, {"c", 3}};
  keys.Remove("b");
  keys.Set("aa", 0);
  // The order of insertion plays no part: "aa" was added last and still lands between "a" and "c".
  EXPECT_EQ(keys.SortedKeys(), (StringList{"a", "aa", "c"}));

  JSONArray arr = JSONArray::NewWithLen(2);
  EXPECT_TRUE(arr[1].IsNull());
  // Copy on an array returns a wrapped result that must be opened, unlike Copy on an object.
  JSONArray arr2 = arr.Copy().value();
  arr2.Set(0, "x");
  EXPECT_TRUE(arr[0].IsNull());
}

TEST(KeySets, BoolMapsAndCaseInsensitiveSets) {
  // On a key present in both maps, the later map wins.
  BoolMap m = MergeBoolMaps(BoolMap{{"a", true}}, BoolMap{{"a", false}});
  EXPECT_EQ(m, (BoolMap{{"a", false}}));
  EXPECT_EQ(NewTrueBoolMap({"x", "x", "y"}), (BoolMap{{"x", true}, {"y", true}}));
  // Only the keys count here; each becomes true whatever its value was.
  EXPECT_EQ((JSONObject{{"q", 1}, {"p", 2}}).ToBoolMap(), (BoolMap{{"p", true}, {"q", true}}));

  CaseInsensitiveStringSet s = NewCaseInsensitiveStringSet({"X-Api-User"});
  EXPECT_TRUE(s.Contains("x-api-user"));
  EXPECT_TRUE(s.Contains("X-API-USER"));
  // Case is ignored but the whole name must match, so a prefix is not found.
  EXPECT_FALSE(s.Contains("x-api"));
  CaseInsensitiveStringSet t = NewCaseInsensitiveStringSet({"Other"});
  CaseInsensitiveStringSet both = NewCaseInsensitiveStringSetOfSets({&s, &t});
  EXPECT_TRUE(both.Contains("OTHER"));
  EXPECT_EQ(both.size(), 2u);
}

TEST(TriBool, TextsAndJSON) {
  TriBool t = TriBoolTrue;
  struct Case {
    std::string json;
    TriBool want;
  };
  // The order of the rows makes every decode change t, from true to false to null and back to
  // true, so a decoder that left t untouched would fail on each row.
  for (const Case& c : {Case{"false", TriBoolFalse}, Case{"null", TriBoolNull}, Case{"true", TriBoolTrue}}) {
    ASSERT_TRUE(UnmarshalJSON(c.json, t));
    EXPECT_EQ(t, c.want);
    EXPECT_EQ(MarshalJSON(c.want).value(), c.json);
    EXPECT_EQ(String(c.want), c.json);
  }
  // Only the bare words are accepted; the JSON string "true" is refused, and the message shows it
  // with its quotes.
  auto quoted = UnmarshalJSON("\"true\"", t);
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(Msg(quoted.error()), "triBool must be of 'null', 'false' or 'true'. got '\"true\"'");
  EXPECT_FALSE(UnmarshalJSON("", t).has_value());

  const TriBool bad = static_cast<TriBool>(3);
  // An out-of-range value is a returned error when encoding, but String and BoolOrDefault return
  // plain values and therefore throw.
  EXPECT_EQ(Msg(MarshalJSON(bad).error()), "Invalid tri bool value: 3");
  EXPECT_THROW(String(bad), RaisedError);
  EXPECT_THROW(BoolOrDefault(bad, true), RaisedError);
  // The default applies to null only; an explicit false is kept even when the default is true.
  EXPECT_TRUE(BoolOrDefault(TriBoolNull, true));
  EXPECT_FALSE(BoolOrDefault(TriBoolFalse, true));
  EXPECT_EQ(OptionalBool(false), TriBoolFalse);
}

TEST(Exceptions, ExtraArgumentsAppendAsList) {
  Exception e = NewException(ErrUndefinedProp(), "k", util::Error("boom"));
  // The message has one placeholder, filled by "k"; the cause is left over and is appended in
  // brackets.
  EXPECT_EQ(e.Error(), "Cannot read property 'k' of object. [boom]");
  EXPECT_EQ(e.HTTPStatusCode(), 500);
  EXPECT_TRUE(ErrUndefinedProp().IsInstance(e));
  EXPECT_FALSE(ErrTypeConversion().IsInstance(e));
  EXPECT_TRUE(vxexception::Runtime.IsSupertypeOf(e));
  EXPECT_FALSE(vxexception::Data.IsSupertypeOf(e));
  Exception no_arg = NewException(ErrNumberOverflow(), "", std::nullopt);
  // With no cause given, the placeholder shows <nil> and no bracketed list follows.
  EXPECT_EQ(no_arg.Error(), "Overflow during type conversion to <nil>");
}

}  // namespace
}  // namespace tavrin::vxjson
