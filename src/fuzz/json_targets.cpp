// The JSON reader, the record codecs and JSON Schema.
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/schema.h"
#include "lib/vxjson/value.h"

namespace tavrin::fuzz {

namespace {

// Writing what was read and reading it back gives the same value. The first
// writing may change the text (bad UTF-8 becomes "\ufffd", which reads back
// as the character itself); from then on the text stays as it is.
void CheckRoundTrip(const vxjson::JSONValue& v) {
  auto first = vxjson::Encode(v);
  Check(first.has_value(), "a parsed value cannot be written");
  auto again = vxjson::Parse(*first);
  Check(again.has_value(), "the writer's text does not parse");
  auto second = vxjson::Encode(*again);
  Check(second.has_value(), "a value read back cannot be written");
  if (*second != *first) {
    auto third = vxjson::Parse(*second);
    Check(third.has_value(), "the writer's second text does not parse");
    auto fourth = vxjson::Encode(*third);
    Check(fourth.has_value() && *fourth == *second, "JSON text keeps changing on round trips");
  }
  auto pretty = vxjson::Encode(v, true);
  Check(pretty.has_value(), "a parsed value cannot be written pretty");
  auto from_pretty = vxjson::Parse(*pretty);
  Check(from_pretty.has_value(), "the pretty text does not parse");
  auto compact = vxjson::Encode(*from_pretty);
  Check(compact.has_value() && *compact == *second, "pretty and compact texts differ in content");
}

struct Inner {
  std::string name;
  std::vector<int32_t> values;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &Inner::name), Field("values", &Inner::values, vxjson::OmitEmpty));
  }
};

// One member of every kind the record codecs handle.
struct Everything {
  std::string text;
  bool flag = false;
  vxjson::TriBool tri = vxjson::TriBoolNull;
  int8_t small = 0;
  uint16_t port = 0;
  int64_t big = 0;
  uint64_t ubig = 0;
  double real = 0;
  std::optional<std::string> note;
  std::optional<int64_t> maybe;
  std::vector<std::string> tags;
  std::map<std::string, int32_t> counts;
  Inner inner;
  std::vector<Inner> inners;
  std::optional<Inner> maybe_inner;
  vxjson::JSONValue any;
  vxjson::JSONObject object;
  vxjson::JSONArray array;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("text", &Everything::text), Field("flag", &Everything::flag),
                          Field("tri", &Everything::tri), Field("small", &Everything::small),
                          Field("port", &Everything::port), Field("big", &Everything::big),
                          Field("ubig", &Everything::ubig), Field("real", &Everything::real),
                          Field("note", &Everything::note, vxjson::OmitEmpty), Field("maybe", &Everything::maybe),
                          Field("tags", &Everything::tags, vxjson::NullIfEmpty), Field("counts", &Everything::counts),
                          Field("inner", &Everything::inner), Field("inners", &Everything::inners, vxjson::OmitEmpty),
                          Field("maybeInner", &Everything::maybe_inner), Field("any", &Everything::any),
                          Field("object", &Everything::object), Field("array", &Everything::array));
  }
};

}  // namespace

int FuzzJSONParse(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  auto parsed = vxjson::Parse(text);
  std::istringstream in{std::string(text)};
  auto streamed = vxjson::ParseStream(in);
  Check(parsed.has_value() == streamed.has_value(), "Parse and ParseStream disagree on success");
  if (parsed) {
    Check(*parsed == *streamed, "Parse and ParseStream read different values");
    CheckRoundTrip(*parsed);
    (void)vxjson::stringifyJSONValue(*parsed);
  } else {
    Check(parsed.error().As<vxjson::SyntaxError>() != nullptr, "a reader failure carries no syntax error");
  }

  vxjson::JSONObject object;
  if (vxjson::Decode(text, object)) {
    if (!object.IsAbsent()) CheckRoundTrip(vxjson::JSONValue(object));
  }
  vxjson::JSONArray array;
  (void)vxjson::Decode(text, array);
  (void)vxjson::ValueEndOffset(text, "a.b", "string");
  (void)vxjson::ValueEndOffset(text, "", "object");

  // The column form: a stored text is decoded into a new object.
  vxjson::JSONObject column;
  (void)vxjson::Scan(column, vxjson::ColumnValue{std::string(text)});
  return 0;
}

int FuzzJSONRecord(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  Everything rec;
  auto st = vxjson::Decode(text, rec);
  if (!st) return 0;
  // A record that decoded is written and reads back the same. As with plain
  // values, the first writing may turn bad UTF-8 into "\ufffd".
  auto first = vxjson::Encode(rec);
  Check(first.has_value(), "a decoded record cannot be written");
  Everything again;
  Check(static_cast<bool>(vxjson::Decode(*first, again)), "the written record does not decode");
  auto second = vxjson::Encode(again);
  Check(second.has_value(), "a record read back cannot be written");
  if (*second != *first) {
    Everything third;
    Check(static_cast<bool>(vxjson::Decode(*second, third)), "the second written record does not decode");
    auto fourth = vxjson::Encode(third);
    Check(fourth.has_value() && *fourth == *second, "a record keeps changing on round trips");
  }
  return 0;
}

int FuzzJSONSchema(const uint8_t* data, size_t size) {
  // "<schema>\0<document>"
  auto parts = SplitParts(AsText(data, size), 2);
  vxjson::Schema schema;
  if (!schema.UnmarshalJSON(parts[0])) {
    Check(!schema.compiled(), "a failed compilation leaves a compiled schema");
    return 0;
  }
  auto marshalled = schema.MarshalJSON();
  Check(marshalled.has_value(), "a compiled schema cannot be written");
  vxjson::Schema copy = schema;
  Check(copy.Equals(schema), "a copy of a schema differs");
  if (parts.size() > 1) {
    auto report = schema.ValidateBytes(parts[1]);
    Check(!report.status || report.messages.empty(), "a valid document comes with messages");
    auto doc = vxjson::Parse(parts[1]);
    if (doc) (void)schema.Validate(*doc);
  }
  return 0;
}

}  // namespace tavrin::fuzz
