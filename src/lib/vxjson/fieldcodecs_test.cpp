/*
 * Runs the codecs for times, durations, bool maps and attribute maps through whole records, so
 * that omitted members, nulls and the field paths in errors are covered too. Stamped has members
 * of all four kinds and serves the writing, reading and refusing tests. Level brings its own
 * EncodeJSON and DecodeJSON, and WithLevel places it after a plain number to show which of two
 * errors is reported.
 */
#include "lib/vxjson/fieldcodecs.h"

#include <gtest/gtest.h>

namespace tavrin::vxjson {
namespace {

using namespace std::chrono_literals;

// At and Every lack OmitEmpty, so a default record still writes both; the other three disappear
// while empty.
struct Stamped {
  util::TimePoint At{};
  std::optional<util::TimePoint> Seen;
  util::Duration Every;
  BoolMap Flags;
  AttributeMap Attrs;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("at", &Stamped::At), Field("seen", &Stamped::Seen, OmitEmpty),
                          Field("every", &Stamped::Every), Field("flags", &Stamped::Flags, OmitEmpty),
                          Field("attrs", &Stamped::Attrs, OmitEmpty));
  }
};

TEST(FieldCodecs, WriteTimesDurationsAndKeySets) {
  Stamped s;
  EXPECT_EQ(MustEncode(s), R"({"at":"0001-01-01T00:00:00Z","every":"0s"})"
                           "\n");
  s.At = util::TimePoint(std::chrono::seconds(1'700'000'000) + 123'456'789ns);
  s.Seen = util::TimePoint(std::chrono::seconds(1'700'000'000));
  s.Every = std::chrono::nanoseconds(90min);
  // "b" goes in before "a", yet the expected text lists "a" first: the map is walked in key order,
  // not insertion order.
  s.Flags.Set("b", false);
  s.Flags.Set("a", true);
  s.Attrs = AttributeMap(JSONObject{{"rules-loaded", 3}});
  EXPECT_EQ(MustEncode(s), R"({"at":"2023-11-14T22:13:20.123456789Z","seen":"2023-11-14T22:13:20Z","every":"1h30m0s",)"
                           R"("flags":{"a":true,"b":false},"attrs":{"rules-loaded":3}})"
                           "\n");
}

TEST(FieldCodecs, ReadTheFormsTheyAccept) {
  struct Case {
    std::string json;
    std::chrono::nanoseconds every;
  };
  // Bare numbers count nanoseconds, and a fraction is cut towards zero, so 2.9 gives 2.
  const Case cases[] = {
      {R"({"every":"90m"})", 90min}, {R"({"every":"7d"})", 7 * 24h}, {R"({"every":"1d12h"})", 36h},
      {R"({"every":1500})", 1500ns}, {R"({"every":2.9})", 2ns},      {R"({"every":"-2m"})", -2min},
      {R"({"every":null})", 5s},  // null leaves the member as it was
  };
  for (const auto& c : cases) {
    Stamped s;
    // Starting from a nonzero value shows that null keeps the member, while the other cases must
    // replace it.
    s.Every = std::chrono::nanoseconds(5s);
    ASSERT_TRUE(Decode(c.json, s)) << c.json;
    EXPECT_EQ(s.Every.value(), c.every) << c.json;
  }

  Stamped s;
  // 10:00:00.5 at +01:00 is 09:00:00.5 in UTC. The zero-time text gives Seen a value, the zero
  // point, rather than leaving the optional empty.
  ASSERT_TRUE(Decode(R"({"at":"2024-03-01T10:00:00.5+01:00","seen":"0001-01-01T00:00:00Z","flags":{"x":true}})", s));
  EXPECT_EQ(util::FormatRFC3339Nano(s.At), "2024-03-01T09:00:00.5Z");
  ASSERT_TRUE(s.Seen);
  EXPECT_EQ(*s.Seen, util::TimePoint{});
  EXPECT_EQ(s.Flags.Get("x"), true);
}

TEST(FieldCodecs, RefuseBadValuesWithTheirOwnErrorOrAMismatch) {
  struct Case {
    std::string json;
    std::string error;  // a part of the message
  };
  // 1e30 is a valid number but exceeds the int64 range of nanoseconds, about 9.2e18. A bad bool
  // inside flags is reported as flags.x because the map's decoder pushes each key before reading
  // its value.
  const Case cases[] = {
      {R"({"every":"soon"})", "invalid duration"},
      {R"({"every":true})", "invalid duration"},
      {R"({"every":1e30})", "invalid duration"},
      {R"({"at":"yesterday"})", "parsing time \"yesterday\""},
      {R"({"at":5})", "cannot unmarshal number into Go struct field at of type time.Time"},
      {R"({"flags":{"x":1}})", "cannot unmarshal number into Go struct field flags.x of type bool"},
      {R"({"attrs":[]})", "cannot unmarshal array into Go struct field attrs of type vxjson.AttributeMap"},
  };
  for (const auto& c : cases) {
    Stamped s;
    auto st = Decode(c.json, s);
    ASSERT_FALSE(st) << c.json;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
  }
}

// A type whose decoder refuses values of the right kind: its error is the
// result, ahead of an earlier mismatch, and stays on the chain.
struct Level {
  std::string v;
};
const util::Error kBadLevel = util::Error::Sentinel("bad level");
void EncodeJSON(Writer& w, const Level& l) { w.String(l.v); }
void DecodeJSON(const JSONValue& j, Level& l, DecodeContext& c) {
  // A value that is not a string gives null here and ends in the same Fail as a wrong text, so
  // both report the sentinel.
  const std::string* s = j.string_if();
  if (s && *s == "ok")
    l.v = *s;
  else
    c.Fail(kBadLevel);
}
struct WithLevel {
  int64_t N = 0;
  Level L;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("n", &WithLevel::N), Field("level", &WithLevel::L));
  }
};

TEST(FieldCodecs, AValueRefusedByItsDecoderFailsTheRecord) {
  WithLevel w;
  ASSERT_TRUE(Decode(R"({"level":"ok"})", w));
  auto st = Decode(R"({"n":"x","level":"no"})", w);
  ASSERT_FALSE(st);
  // The message gains a prefix, so the cause is recognised with Is, not by comparing whole texts.
  EXPECT_TRUE(st.error().Is(kBadLevel));
  EXPECT_EQ(st.error().Message(), "Failed to deserialize object from JSON. bad level");
  // Reading from an already parsed value must keep the sentinel just as reading from text does.
  auto from = FromJSON(*Parse(R"({"level":"no"})"), w);
  ASSERT_FALSE(from);
  EXPECT_TRUE(from.error().Is(kBadLevel));
}

}  // namespace
}  // namespace tavrin::vxjson
