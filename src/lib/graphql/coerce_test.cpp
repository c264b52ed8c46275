/*
 * Runs the coercion rules over small tables: each case gives a type and an input, and either the
 * expected JSON or an empty text meaning refusal. A shared fixture builds a schema with an enum,
 * nested input objects with defaults and a custom integer scalar, then wraps each input in a tiny
 * query so that the parser supplies the types and literals. Literals and request variables go
 * through separate helpers, since they reach the coercer as different kinds of value. Further
 * tests cover absent against null, error texts and field arguments.
 */
#include "lib/graphql/coerce.h"

#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"

namespace tavrin::graphql {
namespace {

using vxjson::JSONObject;
using vxjson::JSONValue;

// schema_ is rebuilt before each test. doc_ holds the document parsed last, because the operation
// and types handed to the coercer point into it.
class CoerceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemaOptions options;
    options.coercions["Int64"] = ScalarCoercion{
        [](const Value& v) -> std::expected<JSONValue, std::string> {
          // An integer literal arrives as its text; 9007199254740993 is above 2^53, so the table
          // would show a loss if it passed through a double.
          if (v.kind != ValueKind::Int) return std::unexpected("Int64 takes an integer");
          return JSONValue(std::stoll(std::string(v.text)));
        },
        [](const JSONValue& v) -> std::expected<JSONValue, std::string> {
          // Request bodies keep numbers as their text.
          auto i = vxjson::NumberAsInt64(v);
          // With the IsString test a quoted "12" is refused whatever NumberAsInt64 makes of it,
          // while 12 passes.
          if (v.IsString() || !i) return std::unexpected("Int64 takes an integer");
          return JSONValue(*i);
        }};
    // The defaults are nested: Outer's page falls back to {limit: 5}, which itself lacks offset
    // and colors, so both levels must be applied. f mixes nullable arguments with the required n.
    std::string_view texts[] = {R"(
      scalar Int64
      enum Color { RED GREEN }
      input Page { offset: Int = 0, limit: Int!, colors: [Color!] = [RED] }
      input Outer { page: Page! = {limit: 5}, note: String }
      type Query { f(a: Int, l: [Int], p: Page, o: Outer, n: Int!, big: Int64, id: ID, x: Float, s: String): Int }
    )"};
    auto s = BuildSchema(texts, options);
    ASSERT_TRUE(s) << s.error()[0].ToString();
    schema_ = *s;
  }

  // The query's operation with one variable of the type.
  std::expected<JSONObject, std::vector<GraphQLError>> Variables(std::string_view type, std::string_view json) {
    doc_ = *Parse("query ($v: " + std::string(type) + ") { f }");
    auto in = vxjson::Parse("{\"v\": " + std::string(json) + "}");
    EXPECT_TRUE(in);
    return CoerceVariableValues(*schema_, *doc_->definitions()[0].operation, *in->object_if());
  }

  // Puts the literal in as a variable's default, so one parse yields both the type and the
  // literal. No variables are passed on.
  std::expected<JSONValue, std::string> Literal(std::string_view type, std::string_view literal) {
    doc_ = *Parse("query ($v: " + std::string(type) + " = " + std::string(literal) + ") { f }");
    const auto& v = doc_->definitions()[0].operation->variables[0];
    return CoerceLiteral(*schema_, v.type, *v.default_value);
  }

  SchemaPtr schema_;
  DocumentPtr doc_;
};

// Int is tried on both sides of its upper bound: 2147483647 fits, 2147483648 does not. "[[Int]]"
// with 1 gives [[1]], as a single value is wrapped once for each list level.
TEST_F(CoerceTest, Literals) {
  const struct {
    std::string_view type, literal, json;  // json empty: refused
  } cases[] = {
      {"Int", "2147483647", "2147483647"},
      {"Int", "2147483648", ""},
      {"Int", "-2147483648", "-2147483648"},
      {"Int", "1.0", ""},
      {"Float", "1", "1"},
      {"Float", "1e400", ""},
      {"ID", "12", "\"12\""},
      {"ID", "\"x\"", "\"x\""},
      {"ID", "1.5", ""},
      {"String", "1", ""},
      {"[Int]", "1", "[1]"},
      {"[Int]", "[1, null]", "[1,null]"},
      {"[[Int]]", "1", "[[1]]"},
      {"Color", "RED", "\"RED\""},
      {"Color", "\"RED\"", ""},
      {"Color", "BLUE", ""},
      {"Page", "{limit: 3}", "{\"colors\":[\"RED\"],\"limit\":3,\"offset\":0}"},
      {"Page", "{offset: null, limit: 1}", "{\"colors\":[\"RED\"],\"limit\":1,\"offset\":null}"},
      {"Page", "{offset: 1}", ""},
      {"Page", "{limit: 1, extra: 2}", ""},
      {"Outer", "{}", "{\"page\":{\"colors\":[\"RED\"],\"limit\":5,\"offset\":0}}"},
      {"Int!", "null", ""},
      {"Int64", "9007199254740993", "9007199254740993"},
      {"Int64", "\"1\"", ""},
  };
  for (const auto& c : cases) {
    auto r = Literal(c.type, c.literal);
    if (c.json.empty()) {
      EXPECT_FALSE(r) << c.type << " " << c.literal;
      continue;
    }
    ASSERT_TRUE(r) << c.type << " " << c.literal << ": " << r.error();
    // MustEncode ends its text with a newline, hence the one added. The expected objects list
    // members alphabetically, not in schema order.
    EXPECT_EQ(vxjson::MustEncode(*r), std::string(c.json) + "\n") << c.type << " " << c.literal;
  }
}

// JSON numbers are judged by value: 3.0 is taken as Int 3, though the literal 1.0 is refused for
// Int in the table above.
TEST_F(CoerceTest, VariableValues) {
  const struct {
    std::string_view type, json, out;  // out empty: refused
  } cases[] = {
      {"Int", "3", "3"},
      {"Int", "3.0", "3"},
      {"Int", "3.5", ""},
      {"Int", "4294967296", ""},
      {"Int", "\"3\"", ""},
      {"Float", "1e2", "100"},
      {"ID", "7", "\"7\""},
      {"ID", "true", ""},
      {"[Int]", "5", "[5]"},
      {"[Int!]", "[1, null]", ""},
      {"Page", "{\"limit\": 2}", "{\"colors\":[\"RED\"],\"limit\":2,\"offset\":0}"},
      {"Page", "{\"limit\": 2, \"offset\": null}", "{\"colors\":[\"RED\"],\"limit\":2,\"offset\":null}"},
      {"Page", "{\"limit\": 2, \"secret\": \"x\"}", ""},
      {"Page", "{}", ""},
      {"Color", "\"GREEN\"", "\"GREEN\""},
      {"Color", "\"BLUE\"", ""},
      {"Int64", "12", "12"},
      {"Int64", "\"12\"", ""},
      {"Int!", "null", ""},
  };
  for (const auto& c : cases) {
    auto r = Variables(c.type, c.json);
    if (c.out.empty()) {
      EXPECT_FALSE(r) << c.type << " " << c.json;
      continue;
    }
    ASSERT_TRUE(r) << c.type << " " << c.json << ": " << r.error()[0].ToString();
    EXPECT_EQ(vxjson::MustEncode(r->Get("v")), std::string(c.out) + "\n") << c.type << " " << c.json;
  }
}

TEST_F(CoerceTest, AbsentDiffersFromNull) {
  doc_ = *Parse("query ($a: Int, $b: Int = 3, $c: Int!) { f }");
  const auto& op = *doc_->definitions()[0].operation;
  auto in = vxjson::Parse(R"({"a": null, "c": 1})");
  auto r = CoerceVariableValues(*schema_, op, *in->object_if());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Find("a"));
  EXPECT_TRUE(r->Find("a")->IsNull());
  EXPECT_EQ(*r->Get("b").int64_if(), 3);
  // With no inputs $a is simply left out and $b has its default, so the first error is the one for
  // $c.
  auto missing = CoerceVariableValues(*schema_, op, JSONObject::New());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()[0].message, "Variable \"$c\" of required type \"Int!\" was not provided.");
}

TEST_F(CoerceTest, ErrorsNeverQuoteTheValue) {
  auto r = Variables("Page", R"({"limit": "hunter2-secret", "token": "sk-live-123"})");
  ASSERT_FALSE(r);
  for (const auto& e : r.error()) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("sk-live"), std::string::npos) << e.message;
  }
  // One error for limit's wrong type and one for the unknown token: coercion goes on after the
  // first problem.
  EXPECT_EQ(r.error().size(), 2u);
}

TEST_F(CoerceTest, Arguments) {
  doc_ = *Parse("query ($v: Int) { f(a: $v, n: 2) }");
  const auto* field = schema_->query()->FindField("f");
  const auto& sel = *doc_->definitions()[0].operation->selection_set->selections[0];
  auto vars = JSONObject::New();
  auto args = CoerceArgumentValues(*schema_, field->arguments, sel.arguments, vars, sel.loc);
  ASSERT_TRUE(args) << args.error().ToString();
  EXPECT_FALSE(args->Find("a"));  // an absent variable leaves the argument out
  EXPECT_EQ(*args->Get("n").int64_if(), 2);
  // sel points into the document doc_ held until now, so the rest uses sel2.
  doc_ = *Parse("{ f(a: 1) }");
  const auto& sel2 = *doc_->definitions()[0].operation->selection_set->selections[0];
  auto missing = CoerceArgumentValues(*schema_, field->arguments, sel2.arguments, vars, sel2.loc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Argument \"n\" of required type \"Int!\" was not provided.");
}

}  // namespace
}  // namespace tavrin::graphql
