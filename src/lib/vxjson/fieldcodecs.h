// Record codecs (see record.h) for the toolkit's value types that records
// carry: points in time, durations, key sets and attribute maps.
//
//   util::TimePoint  RFC 3339 text with nanoseconds in UTC. The zero point
//                    (a default-constructed TimePoint) is the unset time and
//                    is written as "0001-01-01T00:00:00Z", the form clients
//                    know for "never"; that text reads back as the zero point.
//   util::Duration   its duration text ("1h30m0s"); read from a number of
//                    nanoseconds (fraction cut off) or from a duration text,
//                    the unit "d" included.
//   BoolMap          an object of booleans.
//   AttributeMap     an object, as JSONObject.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "lib/util/duration.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/attributes.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

inline constexpr std::string_view ZeroTimeText = "0001-01-01T00:00:00Z";

template <>
struct Codec<util::TimePoint> {
  static void Encode(Writer& w, const util::TimePoint& t) {
    if (t == util::TimePoint{})
      w.String(ZeroTimeText);
    else
      w.String(util::FormatRFC3339Nano(t));
  }
  static void Decode(const JSONValue& j, util::TimePoint& t, DecodeContext& c) {
    if (j.IsNull()) return;
    const std::string* s = j.string_if();
    if (!s) return c.Mismatch(j, "time.Time");
    if (*s == ZeroTimeText) {
      t = util::TimePoint{};
      return;
    }
    auto parsed = util::ParseRFC3339(*s);
    if (!parsed) return c.Fail(parsed.error());
    t = *parsed;
  }
  // A point in time is never left out as empty.
  static bool IsEmpty(const util::TimePoint&) { return false; }
};

template <>
struct Codec<util::Duration> {
  static void Encode(Writer& w, const util::Duration& d) { w.String(d.String()); }
  static void Decode(const JSONValue& j, util::Duration& d, DecodeContext& c) {
    if (j.IsNull()) return;
    if (const std::string* s = j.string_if()) {
      auto v = util::ParseDurationWithDays(*s);
      if (!v) return c.Fail(v.error());
      d = *v;
    } else if (const int64_t* i = j.int64_if()) {
      d = std::chrono::nanoseconds(*i);
    } else if (const std::string* n = j.number_if()) {
      if (auto i = ParseInt64(*n)) {
        d = std::chrono::nanoseconds(*i);
        return;
      }
      auto f = ParseFloat64(*n);
      if (!f) return c.Fail(util::errorInvalidDuration);
      double v = std::trunc(*f);
      // 2^63 itself is out of range; anything below it converts exactly.
      if (!(v < 9223372036854775808.0 && v >= -9223372036854775808.0)) return c.Fail(util::errorInvalidDuration);
      d = std::chrono::nanoseconds(static_cast<int64_t>(v));
    } else if (const double* f = j.float64_if()) {
      double v = std::trunc(*f);
      if (!(v < 9223372036854775808.0 && v >= -9223372036854775808.0)) return c.Fail(util::errorInvalidDuration);
      d = std::chrono::nanoseconds(static_cast<int64_t>(v));
    } else {
      c.Fail(util::errorInvalidDuration);
    }
  }
  static bool IsEmpty(const util::Duration& d) { return d.count() == 0; }
};

template <>
struct Codec<BoolMap> {
  static void Encode(Writer& w, const BoolMap& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      w.Bool(v);
    }
    w.EndObject();
  }
  static void Decode(const JSONValue& j, BoolMap& m, DecodeContext& c) {
    if (j.IsNull()) {
      m = BoolMap();
      return;
    }
    const JSONObject* o = j.object_if();
    if (!o) return c.Mismatch(j, "vxjson.BoolMap");
    for (const auto& [k, e] : *o) {
      bool b = m.Get(k).value_or(false);
      c.Push(k);
      Codec<bool>::Decode(e, b, c);
      c.Pop();
      m.Set(k, b);
    }
  }
  static bool IsEmpty(const BoolMap& m) { return m.empty(); }
};

template <>
struct Codec<AttributeMap> {
  static void Encode(Writer& w, const AttributeMap& m) { Codec<JSONObject>::Encode(w, m); }
  static void Decode(const JSONValue& j, AttributeMap& m, DecodeContext& c) {
    if (j.IsNull())
      m = AttributeMap();
    else if (const JSONObject* o = j.object_if())
      m = AttributeMap(*o);
    else
      c.Mismatch(j, "vxjson.AttributeMap");
  }
  static bool IsEmpty(const AttributeMap& m) { return m.empty(); }
};

}  // namespace tavrin::vxjson
