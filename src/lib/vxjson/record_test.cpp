/*
 * Checks the record codecs in both directions: sample structs with field tables are written
 * through MustEncode, Encode or ToJSON and read back through Decode, DecodeFromStream or FromJSON.
 * Command is the wide sample, mixing scalar, optional, list, map, inlined and nested members.
 * Encoded text is compared byte for byte, so table order and flags matter. Decoding failures are
 * examined through the typed payload on the error.
 */
#include "lib/vxjson/record.h"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

namespace tavrin::vxjson {
namespace {

struct Choice {
  std::string description;
  std::string value;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("description", &Choice::description), Field("value", &Choice::value));
  }
  bool operator==(const Choice&) const = default;
};

struct Base {
  int64_t id = 0;
  static constexpr auto JSONFields() { return vxjson::Fields(Field("id", &Base::id)); }
  bool operator==(const Base&) const = default;
};

struct Command {
  // JSONTypeName returns this when the whole record mismatches; Choice has no such constant, so
  // its mismatches say struct.
  static constexpr std::string_view kJSONName = "metadata.Command";
  Base base;
  std::string name;
  bool hidden = false;
  int32_t version = 0;
  uint16_t port = 0;
  double ratio = 0;
  TriBool allow = TriBoolNull;
  std::optional<std::string> note;
  std::vector<std::string> component;
  std::vector<Choice> choices;
  std::map<std::string, std::vector<std::string>> labels;
  JSONValue dflt;
  JSONObject extra;
  Choice nested;

  // Moving an entry changes the expected strings below. For labels, EncodeField tests OmitEmpty
  // before NullIfEmpty, so an empty map is left out and not written as null.
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("base", &Command::base, Inline), Field("name", &Command::name),
                          Field("is-hidden", &Command::hidden, OmitEmpty), Field("meta-version", &Command::version),
                          Field("port", &Command::port, OmitEmpty), Field("ratio", &Command::ratio, OmitEmpty),
                          Field("allow", &Command::allow, OmitEmpty), Field("note", &Command::note, OmitEmpty),
                          Field("component", &Command::component), Field("choices", &Command::choices, OmitEmpty),
                          Field("labels", &Command::labels, OmitEmpty | NullIfEmpty),
                          Field("default", &Command::dflt, OmitEmpty), Field("extra", &Command::extra, OmitEmpty),
                          Field("nested", &Command::nested));
  }
  bool operator==(const Command&) const = default;
};

TEST(Record, WritesMembersInListedOrderAndLeavesOutEmptyOnes) {
  Command c;
  c.name = "show";
  // component and nested appear although blank because neither has OmitEmpty, and id sits at the
  // top level because base is Inline.
  EXPECT_EQ(MustEncode(c),
            "{\"id\":0,\"name\":\"show\",\"meta-version\":0,\"component\":[],"
            "\"nested\":{\"description\":\"\",\"value\":\"\"}}\n");

  c.base.id = 7;
  c.hidden = true;
  c.version = -2;
  c.port = 443;
  c.ratio = 0.5;
  // False and an empty string still get written: OmitEmpty drops allow only at TriBoolNull, and
  // note only when the optional holds nothing.
  c.allow = TriBoolFalse;
  c.note = "";
  c.component = {"sensor", "status"};
  c.choices = {{"first", "1"}};
  // The empty list under a is written as [], since the flags apply to labels itself and not to its
  // values.
  c.labels = {{"z", {"b"}}, {"a", {}}};
  c.dflt = JSONValue::Number("1.50");
  c.extra = JSONObject{{"y", 1}, {"x", "<&>"}};
  EXPECT_EQ(MustEncode(c),
            "{\"id\":7,\"name\":\"show\",\"is-hidden\":true,\"meta-version\":-2,\"port\":443,\"ratio\":0.5,"
            "\"allow\":false,\"note\":\"\",\"component\":[\"sensor\",\"status\"],"
            "\"choices\":[{\"description\":\"first\",\"value\":\"1\"}],\"labels\":{\"a\":[],\"z\":[\"b\"]},"
            "\"default\":1.50,\"extra\":{\"x\":\"<&>\",\"y\":1},\"nested\":{\"description\":\"\",\"value\":\"\"}}\n");

  // Round trip through text, pretty form included.
  Command back;
  ASSERT_TRUE(Decode(MustEncodePretty(c), back));
  // Parsing yields numeric text, so y returns as Number("1") and not the integer 1; extra is then
  // copied over so the whole records can be compared.
  EXPECT_EQ(back.extra, (JSONObject{{"y", JSONValue::Number("1")}, {"x", "<&>"}}));
  back.extra = c.extra;
  EXPECT_EQ(back, c);
}

TEST(Record, DecodeMatchesKeysIgnoringCaseAndSkipsUnknownOnes) {
  Command c;
  c.note = "keep?";
  c.version = 9;
  ASSERT_TRUE(Decode(R"({"NAME":"x","Meta-Version":3,"usage-message":"ignored","note":null,"ID":4,
                         "nested":{"VALUE":"v"},"allow":true})",
                     c));
  EXPECT_EQ(c.name, "x");
  EXPECT_EQ(c.version, 3);
  EXPECT_EQ(c.base.id, 4);
  EXPECT_EQ(c.nested.value, "v");
  EXPECT_FALSE(c.note.has_value());
  EXPECT_EQ(c.allow, TriBoolTrue);

  // An exact match wins over a case-insensitive one whatever the order.
  struct Two {
    std::string lower, upper;
    // DecodeKey scans the whole table for an exact name first. With only a case-insensitive pass,
    // both keys would land in lower, the first entry to match.
    static constexpr auto JSONFields() { return vxjson::Fields(Field("key", &Two::lower), Field("KEY", &Two::upper)); }
  } two;
  ASSERT_TRUE(Decode(R"({"KEY":"U","key":"L"})", two));
  EXPECT_EQ(two.lower, "L");
  EXPECT_EQ(two.upper, "U");
}

// A table still written as a std::tuple reads and writes as the same table
// written with Fields: the order, the flags, the exact match before the
// case-insensitive one.
struct TupleTable {
  std::string name;
  std::string upper;
  std::optional<std::string> note;
  Choice nested;
  static constexpr auto JSONFields() {
    // A tuple has no ForEach or Any, so ForEachField and AnyField take their std::apply branch.
    return std::tuple{Field("name", &TupleTable::name), Field("NAME", &TupleTable::upper),
                      Field("note", &TupleTable::note, OmitEmpty), Field("nested", &TupleTable::nested, Inline)};
  }
};
struct FieldsTable {
  std::string name;
  std::string upper;
  std::optional<std::string> note;
  Choice nested;
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("name", &FieldsTable::name), Field("NAME", &FieldsTable::upper),
                          Field("note", &FieldsTable::note, OmitEmpty), Field("nested", &FieldsTable::nested, Inline));
  }
};

TEST(Record, TupleTableActsAsFieldsTable) {
  // The first input mixes exact keys with an inlined member in another case. In the second, nAme
  // matches nothing exactly and goes to name, listed before NAME. The third fails on a number for
  // a string.
  const char* inputs[] = {R"({"NAME":"U","name":"L","Description":"d","value":"v"})", R"({"Note":"n","nAme":"x"})",
                          R"({"note":null,"name":3})"};
  for (const char* in : inputs) {
    TupleTable t;
    FieldsTable f;
    auto st = Decode(in, t);
    auto sf = Decode(in, f);
    ASSERT_EQ(st.has_value(), sf.has_value()) << in;
    if (!st) {
      EXPECT_EQ(st.error().Message(), sf.error().Message()) << in;
    }
    // Runs after a failed decode too, so partly filled records must also agree.
    EXPECT_EQ(MustEncode(t), MustEncode(f)) << in;
  }
}

TEST(Record, MismatchNamesFieldAndKeepsDecodingTheRest) {
  struct Case {
    std::string json;
    std::string expected, got, field;
    int64_t offset;  // just after the offending value
  };
  // Offsets count from the start of the text: {"port":70000 is 1 + 6 + 1 + 5 = 13. Paths use the
  // table's spelling, hence meta-version for Meta-Version, and include map keys but not list
  // indexes, hence labels.k and choices.value.
  const Case cases[] = {
      {R"({"meta-version":"x","name":"after"})", "int32", "string", "meta-version", 19},
      {R"({"Meta-Version":1.5,"name":"after"})", "int32", "number 1.5", "meta-version", 19},
      {R"({"port":70000,"name":"after"})", "uint16", "number 70000", "port", 13},
      {R"({"choices":[{"value":"ok"},{"value":1}],"name":"after"})", "string", "number", "choices.value", 37},
      {R"({"labels":{"k":"v"},"name":"after"})", "[]string", "string", "labels.k", 18},
      {R"({"nested":[],"name":"after"})", "struct", "array", "nested", 12},
      {R"({"allow":"true","name":"after"})", "vxjson.TriBool", "string", "allow", 15},
  };
  for (const auto& c : cases) {
    Command cmd;
    auto st = Decode(c.json, cmd);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_TRUE(st.error().Message().starts_with("Failed to deserialize object from JSON. json: cannot unmarshal "))
        << st.error().Message();
    const UnmarshalTypeError* e = st.error().As<UnmarshalTypeError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expected, c.expected) << c.json;
    EXPECT_EQ(e->got, c.got) << c.json;
    EXPECT_EQ(e->field, c.field) << c.json;
    EXPECT_EQ(e->offset, c.offset) << c.json;
    EXPECT_EQ(cmd.name, "after") << c.json;
  }
  Command top;
  auto st = Decode("[1]", top);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().As<UnmarshalTypeError>()->expected, "metadata.Command");

  // Truncated text fails in parsing, before a codec runs, so the cause is a SyntaxError.
  auto syntax = Decode("{\"name\":", top);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().As<SyntaxError>(), nullptr);
}

TEST(Record, ToJSONAndFromJSONGoThroughTheModel) {
  Choice ch{"d", "v"};
  auto v = ToJSON(ch);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, JSONValue(JSONObject{{"description", "d"}, {"value", "v"}}));
  Choice back;
  ASSERT_TRUE(FromJSON(*v, back));
  EXPECT_EQ(back, ch);

  // The trailing word is not JSON, but decoding stops after the first value.
  std::istringstream in(R"({"description":"s","value":"t"} rest)");
  ASSERT_TRUE(DecodeFromStream(in, back));
  EXPECT_EQ(back, (Choice{"s", "t"}));

  std::vector<int64_t> list;
  // A bare list needs no record. INT64_MAX has no exact double, so integers must stay integers
  // throughout.
  ASSERT_TRUE(Decode("[1,-2,9223372036854775807]", list));
  EXPECT_EQ(list, (std::vector<int64_t>{1, -2, INT64_MAX}));
  EXPECT_EQ(MustEncode(list), "[1,-2,9223372036854775807]\n");

  struct Bad {
    double d = std::numeric_limits<double>::infinity();
    static constexpr auto JSONFields() { return vxjson::Fields(Field("d", &Bad::d)); }
  };
  // JSON has no infinity, so the writer reports an error. The 2 in the message is TypeObject,
  // chosen because Bad is a Record.
  auto enc = Encode(Bad{});
  ASSERT_FALSE(enc.has_value());
  EXPECT_TRUE(enc.error().Message().starts_with("Failed to serialize object to JSON (2). ")) << enc.error().Message();
}

}  // namespace
}  // namespace tavrin::vxjson
