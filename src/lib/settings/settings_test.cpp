/*
 * Exercises the settings library through small records whose static RecordType ties each declared
 * field to a key, a default text and a filter list. Most tests populate a record from those
 * defaults, change it through setters or FromJSON, and then check what ToJSON, KeysOf or Merge
 * yields. The distinction they keep returning to is between a value that was set explicitly and
 * one that only comes from the default. Defaults are shared between records and metadata is
 * cached, so some checks depend on the order of calls within a test.
 */
#include "lib/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"

namespace tavrin::settings {
namespace {

using ::testing::HasSubstr;
using vxjson::JSONObject;
using vxjson::JSONValue;

// Five fields give three settings. Checks on key counts and on positions in the order rely on
// that, and other tests rely on the declared defaults true and 10.
struct Sample {
  BoolProp Enabled;
  Int64Prop Limit;
  StringProp Name;
  BoolProp Duplicate;  // same key as Enabled: ignored
  Int64Prop Skipped;   // key "-": no setting
  // The local static is built on the first call, and later calls return the same object. Defaults
  // are written as text whatever the field's type. What follows the comma in
  // "sample.limit,omitempty" is not part of the key, which the tests look up as sample.limit.
  static const RecordType& SettingsType() {
    static const RecordType t("settings.Sample", {
                                                     Field(&Sample::Enabled, "sample.enable", "true", "public,group"),
                                                     Field(&Sample::Limit, "sample.limit,omitempty", "10", "group"),
                                                     Field(&Sample::Name, "sample.name", "", "public"),
                                                     Field(&Sample::Duplicate, "sample.enable", "false", "other"),
                                                     Field(&Sample::Skipped, "-", "1"),
                                                 });
    return t;
  }
};

// Ordinary C++ members have no place to record that they were set. The narrow integer types give
// FromJSON ranges to enforce, -128 to 127 and 0 to 65535. The initialisers differ from the
// declared defaults, for example 0 against "5", so populating has a visible effect.
struct Plain {
  bool On = false;
  int8_t Small = 0;
  uint16_t Port = 0;
  std::string Text;
  static const RecordType& SettingsType() {
    static const RecordType t("settings.Plain", {
                                                    Field(&Plain::On, "on", "true"),
                                                    Field(&Plain::Small, "small", "5"),
                                                    Field(&Plain::Port, "port", "8080"),
                                                    Field(&Plain::Text, "text", "x"),
                                                });
    return t;
  }
};

// Limit reads 10 afterwards while its HasValue() stays false, because populating supplies a
// default and not an explicit value.
Sample Populated() {
  Sample s;
  AllProperties.PopulateDefaults(s);
  return s;
}

// Uses EXPECT_TRUE because the ASSERT macros need a function returning void. After a decoding
// failure the test is marked failed but continues with whatever the object holds.
JSONObject Parse(std::string_view text) {
  JSONObject o;
  auto st = vxjson::Decode(text, o);
  EXPECT_TRUE(st.has_value()) << text;
  return o;
}

// The message of the settings::Error the call raises, or "" when it raises
// nothing.
template <class F>
std::string RaisedMessage(F&& f) {
  // Only Error is caught, so an exception of an unrelated type leaves the helper and fails the
  // calling test.
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(Settings, ModesOfAFreshlyPopulatedRecord) {
  Sample s = Populated();
  // Nothing has been set explicitly yet, so both of these modes leave out every setting, while the
  // two modes below write the defaults as well.
  EXPECT_TRUE(AllProperties.ToJSON(Default, s).empty());
  EXPECT_TRUE(AllProperties.ToJSON(PruneDefaults, s).empty());
  const JSONObject want{{"sample.enable", true}, {"sample.limit", int64_t{10}}, {"sample.name", ""}};
  EXPECT_EQ(AllProperties.ToJSON(SerializeAllValues, s), want);
  EXPECT_EQ(AllProperties.ToJSON(AsIs, s), want);

  // An explicit value makes the setting appear in Default mode, and only that one.
  s.Limit.SetValue(3);
  EXPECT_EQ(AllProperties.ToJSON(Default, s), (JSONObject{{"sample.limit", int64_t{3}}}));
  // The name is missing from the result because it declares only "public", while the other two
  // list "group". The text ends in a newline.
  auto text = Filter("group").MarshalFilteredJSON(SerializeAllValues, s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"sample.enable\":true,\"sample.limit\":3}\n");
}

TEST(Settings, DeclarationsKeysAndFilters) {
  EXPECT_EQ(AllProperties.KeysOfType<Sample>(),
            (vxjson::BoolMap{{"sample.enable", true}, {"sample.limit", true}, {"sample.name", true}}));
  // The limit declares only "group", so it drops out here.
  EXPECT_EQ(Filter("public").KeysOf(Sample{}), (vxjson::BoolMap{{"sample.enable", true}, {"sample.name", true}}));
  // The later field with a taken key declared "other": it is no setting.
  EXPECT_TRUE(Filter("other").KeysOfType<Sample>().empty());

  auto keys = metadataOfType("*", Sample::SettingsType());
  ASSERT_TRUE(keys);
  // at() throws if the key is missing, so a lost declaration fails the test here.
  const auto& info = *keys->at("sample.enable");
  EXPECT_EQ(info.propType, Kind::Bool);
  EXPECT_EQ(
      info.ToJSONObject(),
      (JSONObject{{"prop", "sample.enable"}, {"default", "true"}, {"filter", vxjson::JSONArray{"public", "group"}}}));
  // The duplicate and the "-" field leave no gaps, so three entries remain and index 2 is the
  // name.
  auto order = SettingsInOrder(Sample::SettingsType());
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0]->Name, "sample.enable");
  EXPECT_EQ(order[2]->Name, "sample.name");
}

TEST(Settings, SharedDefaults) {
  Sample a = Populated(), b = Populated(), set = Populated();
  set.Limit.SetValue(99);
  a.Limit.SetDefault(42);
  // The records were populated separately yet share one default, so a change made through a shows
  // in b. The record with an explicit 99 keeps it.
  EXPECT_EQ(b.Limit.Value(), 42);
  EXPECT_EQ(b.Limit.DefaultValue(), 42);
  EXPECT_FALSE(b.Limit.HasValue());
  EXPECT_EQ(set.Limit.Value(), 99);
  // Puts the declared default back, so that 42 does not linger in the state shared between
  // records.
  a.Limit.SetDefault(10);
  EXPECT_EQ(b.Limit.Value(), 10);

  // Without a default reference SetDefault is a default write, which never
  // replaces an explicit value.
  Sample bare;
  bare.Limit.SetDefault(7);
  EXPECT_EQ(bare.Limit.Value(), 7);
  EXPECT_FALSE(bare.Limit.HasValue());
  bare.Limit.SetValue(8);
  // The second argument marks this as a default write, so 9 is dropped and the explicit 8 stays.
  bare.Limit.setValue(9, true);
  EXPECT_EQ(bare.Limit.Value(), 8);
  // With no default reference DefaultValue() reads 0, even though SetDefault(7) was called
  // earlier.
  EXPECT_EQ(bare.Limit.DefaultValue(), 0);
}

TEST(Settings, FromJSONConvertsMembersOfTheFilter) {
  struct Case {
    std::string json;
    bool enabled;
    int64_t limit;
    std::string name;
  };
  // Texts convert to bool and integer, and numbers and booleans convert to text, so 12 becomes
  // "12". Keys absent from the object keep their defaults, and unknown keys are ignored.
  const Case cases[] = {
      {R"({"sample.enable":true,"sample.limit":15,"sample.name":"n"})", true, 15, "n"},
      {R"({"sample.enable":"false","sample.limit":"15"})", false, 15, ""},
      {R"({"sample.limit":-3,"sample.name":12})", true, -3, "12"},
      {R"({"sample.name":true})", true, 10, "true"},
      {R"({"unknown":1,"sample.limit":2})", true, 2, ""},
  };
  for (const auto& c : cases) {
    Sample s;
    // The record is not populated beforehand. The third row gives no sample.enable and still
    // expects true, so the call has to supply the defaults itself.
    AllProperties.FromJSON(Default, s, Parse(c.json));
    EXPECT_EQ(s.Enabled.Value(), c.enabled) << c.json;
    EXPECT_EQ(s.Limit.Value(), c.limit) << c.json;
    EXPECT_EQ(s.Name.Value(), c.name) << c.json;
  }

  // Members outside the filter stay untouched.
  Sample s = Populated();
  Filter("public").FromJSON(AsIs, s, Parse(R"({"sample.limit":1,"sample.name":"x"})"));
  EXPECT_FALSE(s.Limit.HasValue());
  EXPECT_EQ(s.Name.Value(), "x");
}

TEST(Settings, ValuesThatDoNotFitAreBadRequestsNamingTheKey) {
  struct Case {
    std::string json;
    std::string key;
  };
  // Integers must be written as integers: 6e1 equals 60 but is refused, as is a 20-digit number
  // beyond 64 bits. Booleans accept neither 1 nor "True", and objects and arrays do not turn into
  // text.
  const Case cases[] = {
      {R"({"sample.limit":15.5})", "sample.limit"},   {R"({"sample.limit":6e1})", "sample.limit"},
      {R"({"sample.limit":null})", "sample.limit"},   {R"({"sample.limit":true})", "sample.limit"},
      {R"({"sample.limit":"ten"})", "sample.limit"},  {R"({"sample.limit":99999999999999999999})", "sample.limit"},
      {R"({"sample.enable":1})", "sample.enable"},    {R"({"sample.enable":"True"})", "sample.enable"},
      {R"({"sample.enable":null})", "sample.enable"}, {R"({"sample.name":{"a":1}})", "sample.name"},
      {R"({"sample.name":[1]})", "sample.name"},
  };
  for (const auto& c : cases) {
    Sample s = Populated();
    try {
      // The call has to throw. Reaching the next line means the value was accepted.
      AllProperties.FromJSON(Default, s, Parse(c.json));
      ADD_FAILURE() << c.json << " was taken";
    } catch (const vxexception::Exception& e) {
      EXPECT_TRUE(vxexception::BadRequest.IsSupertypeOf(e)) << c.json;
      EXPECT_EQ(e.HTTPStatusCode(), 400);
      EXPECT_THAT(e.Error(), HasSubstr("\"" + c.key + "\"")) << c.json;
    }
    // A refused value must not leave its setting, or the other one checked here, marked as
    // explicitly set.
    EXPECT_FALSE(s.Limit.HasValue()) << c.json;
    EXPECT_FALSE(s.Enabled.HasValue()) << c.json;
  }
}

TEST(Settings, UnmarshalFilteredJSON) {
  Sample s;
  auto st = AllProperties.UnmarshalFilteredJSON(SerializeAllValues, s, R"({"sample.limit": 60})");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(s.Limit.Value(), 60);
  EXPECT_TRUE(s.Enabled.Value());  // defaults populated first
  EXPECT_FALSE(s.Enabled.HasValue());

  Sample untouched;
  EXPECT_FALSE(AllProperties.UnmarshalFilteredJSON(SerializeAllValues, untouched, "{\"sample.limit\":").has_value());
  // Populating is what gives a property its default reference, so a null one shows that the broken
  // text was rejected before the record was touched.
  EXPECT_EQ(untouched.Limit.defaultRef(), nullptr);
}

TEST(Settings, PropertyJSON) {
  Int64Prop i;
  // A null is accepted and leaves the property unset, whereas FromJSON refuses null for this type.
  EXPECT_TRUE(i.UnmarshalJSON("null").has_value());
  EXPECT_FALSE(i.HasValue());
  // The property's own parser is stricter than FromJSON: a quoted "15" is refused here but
  // converted there. A second value after the first is refused too.
  for (const char* bad : {"\"15\"", "15.5", "true", "{}", "1 2", ""}) {
    EXPECT_FALSE(i.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_FALSE(i.HasValue()) << bad;
  }
  ASSERT_TRUE(i.UnmarshalJSON(" 15 ").has_value());
  EXPECT_TRUE(i.HasValue());
  EXPECT_EQ(i.MarshalJSON(), "15");
  EXPECT_EQ(i.String(), "15");

  BoolProp b;
  // As with integers, quoted text is not converted.
  EXPECT_FALSE(b.UnmarshalJSON("\"true\"").has_value());
  ASSERT_TRUE(b.UnmarshalJSON("true").has_value());
  EXPECT_EQ(b.MarshalJSON(), "true");

  StringProp s;
  // A string property takes only a JSON string here, although FromJSON turns 12 into "12".
  EXPECT_FALSE(s.UnmarshalJSON("1").has_value());
  ASSERT_TRUE(s.UnmarshalJSON(R"("a\"b")").has_value());
  EXPECT_EQ(s.Value(), "a\"b");
  EXPECT_EQ(s.MarshalJSON(), R"("a\"b")");
}

TEST(Settings, Misuse) {
  Sample s = Populated();
  // A value-initialised mode is not one the calls accept, and both directions report it with the
  // same message.
  EXPECT_EQ(RaisedMessage([&] { AllProperties.ToJSON(SerializeMode{}, s); }), "bad call");
  EXPECT_EQ(RaisedMessage([&] { AllProperties.FromJSON(SerializeMode{}, s, JSONObject::New()); }), "bad call");
  EXPECT_EQ(RaisedMessage([&] { Filter("").KeysOf(s); }),
            "Invalid filter used. make sure these are init on startup...");
  EXPECT_EQ(RaisedMessage([&] { Filter("").ToJSON(AsIs, s); }),
            "Invalid filter used. make sure these are init on startup...");
  Plain p;
  // The call compiles with two different record types, so the mismatch is found at run time.
  EXPECT_EQ(RaisedMessage([&] { AllProperties.Merge(s, p); }), "Needs to be the same type");

  // A known type with a filter none of its settings declares.
  EXPECT_TRUE(Filter("nowhere").KeysOf(s).empty());
  // KeysOf answers an unmatched filter with an empty map, while converting with that filter
  // raises.
  EXPECT_EQ(RaisedMessage([&] { Filter("nowhere").ToJSON(AsIs, s); }), "Can not marshal settings obj. no metadata");
  EXPECT_EQ(RaisedMessage([&] { Filter("nowhere").FromJSON(AsIs, s, JSONObject::New()); }),
            "Can not unmarshal settings obj. no metadata");

  // A null record has no metadata.
  const Sample* none = nullptr;
  EXPECT_TRUE(AllProperties.KeysOf(none).empty());
  std::shared_ptr<Sample> held = std::make_shared<Sample>();
  // A shared_ptr is looked through to the record it holds, which gives the same three keys as
  // passing the record.
  EXPECT_EQ(AllProperties.KeysOf(held).size(), 3u);
}

// The metadata cache lives for the process, so every run of the test below
// (--gtest_repeat) declares a type under a name the cache has not seen.
struct FirstUse {
  Int64Prop A;
  // DeclareFresh has to run before SettingsType, which dereferences this pointer.
  static const RecordType* current;
  static const RecordType& SettingsType() { return *current; }
  static void DeclareFresh() {
    // A deque keeps existing elements in place when it grows at the end, which a vector does not.
    static std::deque<RecordType> types;  // the cache keeps pointers into them
    // The size is read before the new element is added, so the names end in 0, 1, 2 and so on.
    types.emplace_back("settings.FirstUse" + std::to_string(types.size()),
                       std::vector<FieldDecl>{Field(&FirstUse::A, "a", "1", "x")});
    current = &types.back();
  }
};
const RecordType* FirstUse::current = nullptr;

TEST(Settings, UndeclaredFilterRaisesOnlyWhenTheTypeIsBuilt) {
  FirstUse::DeclareFresh();
  FirstUse r;
  // The first lookup builds the metadata and raises. The same call then finds the type built and
  // returns an empty map.
  EXPECT_EQ(RaisedMessage([&] { Filter("undeclared").KeysOf(r); }), "Invalid filter is defined");
  EXPECT_TRUE(Filter("undeclared").KeysOf(r).empty());
  EXPECT_EQ(RaisedMessage([&] { Filter("undeclared").ToJSON(AsIs, r); }), "Can not marshal settings obj. no metadata");
  // The raise did not spoil the build, because the declared filter still finds its key.
  EXPECT_EQ(Filter("x").KeysOf(r).size(), 1u);
}

struct NoDefault {
  Int64Prop A;
  Int64Prop B;
  static const RecordType& SettingsType() {
    static const RecordType t("settings.NoDefault",
                              {Field(&NoDefault::A, "a", "1"), Field(&NoDefault::B, "b", std::nullopt, "f")});
    return t;
  }
};

TEST(Settings, ASettingWithoutDefaultCannotBePopulated) {
  NoDefault r;
  // One field lacking a default is enough to raise, and the message quotes its key.
  EXPECT_THAT(RaisedMessage([&] { AllProperties.PopulateDefaults(r); }), HasSubstr("\"b\""));
  auto keys = metadataOfType("*", NoDefault::SettingsType());
  // The kind is None although the member is an Int64Prop.
  EXPECT_EQ(keys->at("b")->propType, Kind::None);
  EXPECT_FALSE(keys->at("b")->has_default);
}

TEST(Settings, MergeCopiesSetValues) {
  Sample dst = Populated(), src;
  src.Name.SetValue("from");
  src.Enabled.SetValue(false);
  dst.Limit.SetValue(5);
  // The source never set its limit, so the 5 in the destination survives. The copied values count
  // as explicit, even a false.
  AllProperties.Merge(dst, src);
  EXPECT_EQ(dst.Name.Value(), "from");
  EXPECT_FALSE(dst.Enabled.Value());
  EXPECT_TRUE(dst.Enabled.HasValue());
  EXPECT_EQ(dst.Limit.Value(), 5);

  // Only the filter's settings are copied.
  Sample other = Populated();
  // The name is set in the source but declares only "public", so it is not copied.
  Filter("group").Merge(other, src);
  EXPECT_FALSE(other.Name.HasValue());
  EXPECT_TRUE(other.Enabled.HasValue());
}

TEST(Settings, PlainFields) {
  Plain p;
  // Each default text is converted to its member's type, for example "8080" to a uint16_t.
  AllProperties.PopulateDefaults(p);
  EXPECT_TRUE(p.On);
  EXPECT_EQ(p.Small, 5);
  EXPECT_EQ(p.Port, 8080);
  EXPECT_EQ(p.Text, "x");
  // A plain field has a value when it differs from its default.
  EXPECT_TRUE(AllProperties.ToJSON(Default, p).empty());
  p.Port = 9090;
  EXPECT_EQ(AllProperties.ToJSON(Default, p), (JSONObject{{"port", int64_t{9090}}}));

  struct Case {
    std::string json;
    bool ok;
  };
  // Pairs sit on either side of the limits: 127 passes and 128 fails, 65535 passes and 65536
  // fails. The range also applies to numbers given as text, such as "-128".
  const Case cases[] = {
      {R"({"small":127})", true},  {R"({"small":128})", false}, {R"({"small":"-128"})", true},
      {R"({"port":65535})", true}, {R"({"port":-1})", false},   {R"({"port":65536})", false},
      {R"({"on":"true"})", true},  {R"({"on":0})", false},      {R"({"text":7})", true},
  };
  for (const auto& c : cases) {
    Plain q;
    bool ok = true;
    try {
      AllProperties.FromJSON(AsIs, q, Parse(c.json));
    } catch (const vxexception::Exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.json;
  }
  Plain q;
  // FieldRef points straight at the member, so this conversion needs no record type or filter.
  ASSERT_TRUE(convert(FieldRef(&q.Port), JSONValue(int64_t{443}), false).has_value());
  EXPECT_EQ(q.Port, 443);
}

}  // namespace
}  // namespace tavrin::settings
