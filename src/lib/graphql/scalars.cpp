/*
 * Converts scalar values between their JSON form and the server's own types, in both directions.
 * AddScalarCoercions installs the hooks that accept or refuse inputs, and AddScalarSerializers
 * installs those that write results. A file travels as a small JSON marker: UploadMarker wraps its
 * index, the Upload input hook lets only such a marker through, and UploadIndex reads the index
 * back. Refusals are returned as message texts in the unexpected half of the result.
 */
#include "lib/graphql/scalars.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::graphql {

using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

// A key no JSON client has a reason to send, so a marker is never taken for
// an input object by accident.
constexpr std::string_view kUploadKey = "\x01upload";

std::optional<int64_t> DecimalInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec, and the end pointer must reach the end of the text, so 12x and 1e3 are
  // refused although their first digits parse. A leading minus is taken; a plus or a blank is not.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A JSON number as a double (nullopt for anything else).
std::optional<double> NumberOf(const JSONValue& v) {
  // Integers beyond 2^53 may be rounded here, which is why TextOfNumber goes back to the original
  // value for its digits.
  if (auto* i = v.int64_if()) return static_cast<double>(*i);
  if (auto* d = v.float64_if()) return *d;
  if (auto* t = v.number_if()) {
    double d = 0;
    auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), d);
    if (ec == std::errc() && p == t->data() + t->size()) return d;
  }
  return std::nullopt;
}

// A text as JavaScript's Number() reads it: a decimal or exponent number
// with surrounding blanks; the empty text is not a number here.
std::optional<double> NumberFromText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  // from_chars does not accept a leading plus, so +5 has to lose it before parsing.
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

std::string Shown(const JSONValue& v) { return CompactJSON(v); }

JSONValue NumberValue(double d) {
  // Below 2^53 a whole double converts to int64_t exactly, so 3.0 is written as 3. Larger or
  // fractional values keep a number text instead. Callers rule out NaN and infinity first.
  if (std::abs(d) < 9007199254740992.0 && d == std::floor(d)) return JSONValue(static_cast<int64_t>(d));
  return JSONValue::Number(NumberText(d));
}

std::string TextOfNumber(const JSONValue& v, double d) {
  // Printing from the double would turn 9007199254740993 into a neighbouring number, so an integer
  // is printed from its own 64 bits.
  if (auto* i = v.int64_if()) return std::to_string(*i);
  return NumberText(d);
}

constexpr std::string_view kInt64Refused =
    "Int64 must be a signed 64-bit whole number, or a text holding one in decimal";

}  // namespace

std::expected<int64_t, std::string> Int64Value(const JSONValue& v) {
  if (auto* i = v.int64_if()) return *i;
  if (auto* t = v.number_if())
    if (auto n = DecimalInt64(*t)) return *n;
  if (auto* s = v.string_if())
    if (auto n = DecimalInt64(*s)) return *n;
  // The upper bound is strict because 2^63 is itself a double but lies one past the largest
  // int64_t, and casting it would be undefined. The lower bound, -2^63, fits exactly.
  if (auto* d = v.float64_if())
    if (std::isfinite(*d) && *d == std::floor(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
      return static_cast<int64_t>(*d);
  return std::unexpected(std::string(kInt64Refused));
}

std::unique_ptr<std::istream> Upload::Open() const {
  // An empty path means the content is in memory. The string stream works on its own copy of data,
  // while the other branch reads the spooled file, which must still exist.
  if (path.empty()) return std::make_unique<std::istringstream>(data);
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) return nullptr;
  return in;
}

std::string FormatTime(const TimeValue& t) {
  // Moving the instant by the offset makes the UTC formatter print local clock digits; the Z it
  // ends with is then replaced by the offset.
  const auto shifted = t.at + std::chrono::minutes(t.offset_minutes);
  std::string s = util::FormatRFC3339Nano(shifted);
  if (t.offset_minutes == 0) return s;
  s.pop_back();  // "Z"
  int m = t.offset_minutes;
  // The sign is taken before m is made positive, since division and remainder of a negative number
  // would both be negative. An offset of -210 gives 210 / 60 = 3 and 210 % 60 = 30, so -03:30.
  char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  return s + util::Sprintf("%c%02d:%02d", sign, m / 60, m % 60);
}

JSONValue UploadMarker(size_t index) {
  JSONObject o = JSONObject::New();
  o.Set(std::string(kUploadKey), JSONValue(static_cast<int64_t>(index)));
  return JSONValue(std::move(o));
}

std::optional<size_t> UploadIndex(const JSONValue& v) {
  const JSONObject* o = v.object_if();
  // A marker has exactly one key, so an object that carries the key among others is treated as
  // ordinary input.
  if (!o || o->size() != 1) return std::nullopt;
  const int64_t* i = o->Get(kUploadKey).int64_if();
  if (!i || *i < 0) return std::nullopt;
  return static_cast<size_t>(*i);
}

void AddScalarCoercions(SchemaOptions& options) {
  ScalarCoercion int64;
  int64.parse_literal = [](const Value& lit) -> std::expected<JSONValue, std::string> {
    if (lit.kind == ValueKind::Int || lit.kind == ValueKind::String)
      if (auto n = DecimalInt64(lit.text)) return JSONValue(*n);
    return std::unexpected(std::string(kInt64Refused));
  };
  int64.parse_value = [](const JSONValue& in) -> std::expected<JSONValue, std::string> {
    // Int64Value would accept a whole double such as 3.0, so doubles are refused before it is
    // called.
    if (in.float64_if()) return std::unexpected(std::string(kInt64Refused));
    auto n = Int64Value(in);
    if (!n) return std::unexpected(n.error());
    return JSONValue(*n);
  };
  options.coercions["Int64"] = int64;

  ScalarCoercion time;
  time.parse_literal = [](const Value&) -> std::expected<JSONValue, std::string> {
    return std::unexpected("Time is not accepted as an input");
  };
  time.parse_value = [](const JSONValue&) -> std::expected<JSONValue, std::string> {
    return std::unexpected("Time is not accepted as an input");
  };
  options.coercions["Time"] = time;

  // Literals go through the value hook with their variables replaced.
  ScalarCoercion json;
  json.parse_value = [](const JSONValue& in) -> std::expected<JSONValue, std::string> {
    // An upload marker is an object too; without the second test a file could be passed where JSON
    // is declared.
    if (!in.object_if() || UploadIndex(in)) return std::unexpected("JSON must be an object");
    return in;
  };
  options.coercions["JSON"] = json;

  ScalarCoercion upload;
  upload.parse_literal = [](const Value&) -> std::expected<JSONValue, std::string> {
    return std::unexpected("Upload must be a file of a multipart request");
  };
  upload.parse_value = [](const JSONValue& in) -> std::expected<JSONValue, std::string> {
    if (!UploadIndex(in)) return std::unexpected("Upload must be a file of a multipart request");
    return in;
  };
  options.coercions["Upload"] = upload;
}

void AddScalarSerializers(Resolvers& resolvers, bool id_as_int64) {
  resolvers.Serializer("Int64", [](const Resolved& v) -> std::expected<JSONValue, std::string> {
    if (auto* i = v.As<int64_t>()) return JSONValue(*i);
    const JSONValue* j = v.json();
    // Int64Value reads decimal texts for the sake of inputs, so texts are turned away here to keep
    // the output strict.
    if (!j || j->IsString()) return std::unexpected("Int64 cannot represent a value that is not an integer");
    auto n = Int64Value(*j);
    if (!n) return std::unexpected("Int64 cannot represent a value that is not an integer");
    return JSONValue(*n);
  });
  // The flag is captured by value because the serializer is called after this function has
  // returned.
  resolvers.Serializer("ID", [id_as_int64](const Resolved& v) -> std::expected<JSONValue, std::string> {
    if (auto* i = v.As<int64_t>()) return id_as_int64 ? JSONValue(*i) : JSONValue(std::to_string(*i));
    const JSONValue* j = v.json();
    if (!j) return std::unexpected("ID cannot represent a record");
    if (id_as_int64 && !j->IsString()) {
      auto n = Int64Value(*j);
      if (!n) return std::unexpected("ID cannot represent value: " + Shown(*j));
      return JSONValue(*n);
    }
    return SerializeBuiltin("ID", *j);
  });
  resolvers.Serializer("Time", [](const Resolved& v) -> std::expected<JSONValue, std::string> {
    TimeValue t;
    if (auto* tv = v.As<TimeValue>()) {
      t = *tv;
    } else if (auto* tp = v.As<util::TimePoint>()) {
      // offset_minutes keeps its default of 0, so a bare time point is written in UTC.
      t.at = *tp;
    } else if (auto* j = v.json(); j && j->IsString()) {
      // A text is a time already written (a stored record's own form).
      return *j;
    } else {
      return std::unexpected("Time cannot represent a value that is not a time");
    }
    // Only the instant decides; a zero time with an offset is null as well.
    if (t.at == util::TimePoint{}) return JSONValue(nullptr);
    return JSONValue(FormatTime(t));
  });
  resolvers.Serializer("JSON", [](const Resolved& v) -> std::expected<JSONValue, std::string> {
    const JSONValue* j = v.json();
    if (!j || !j->object_if()) return std::unexpected("JSON must be an object");
    return *j;
  });
  resolvers.Serializer("Upload", [](const Resolved&) -> std::expected<JSONValue, std::string> {
    return std::unexpected("Upload is not an output");
  });
}

// Each branch first settles booleans and texts, then falls back on num, which is empty for null,
// lists and objects. A scalar name not handled here gets its value back unchanged.
std::expected<JSONValue, std::string> SerializeBuiltin(std::string_view scalar, const JSONValue& v) {
  const bool* b = v.bool_if();
  const std::string* s = v.string_if();
  std::optional<double> num = NumberOf(v);
  if (scalar == "Int") {
    if (b) return JSONValue(int64_t{*b ? 1 : 0});
    if (s) num = NumberFromText(*s);
    // from_chars also parses inf and nan, so a successful parse does not yet mean a finite number.
    if (!num || !std::isfinite(*num) || *num != std::floor(*num))
      return std::unexpected("Int cannot represent non-integer value: " + Shown(v));
    if (*num > 2147483647.0 || *num < -2147483648.0)
      return std::unexpected("Int cannot represent non 32-bit signed integer value: " + Shown(v));
    return JSONValue(static_cast<int64_t>(*num));
  }
  if (scalar == "Float") {
    if (b) return JSONValue(int64_t{*b ? 1 : 0});
    if (s) num = NumberFromText(*s);
    if (!num || !std::isfinite(*num)) return std::unexpected("Float cannot represent non numeric value: " + Shown(v));
    return NumberValue(*num);
  }
  if (scalar == "String") {
    if (s) return v;
    if (b) return JSONValue(std::string(*b ? "true" : "false"));
    if (num && std::isfinite(*num)) return JSONValue(TextOfNumber(v, *num));
    return std::unexpected("String cannot represent value: " + Shown(v));
  }
  if (scalar == "Boolean") {
    if (b) return v;
    if (num && std::isfinite(*num)) return JSONValue(*num != 0);
    return std::unexpected("Boolean cannot represent a non boolean value: " + Shown(v));
  }
  if (scalar == "ID") {
    if (s) return v;
    // A whole number becomes its digits, so 7 gives the text 7, while 2.5 is refused.
    if (num && std::isfinite(*num) && *num == std::floor(*num)) return JSONValue(TextOfNumber(v, *num));
    return std::unexpected("ID cannot represent value: " + Shown(v));
  }
  return v;
}

}  // namespace tavrin::graphql
