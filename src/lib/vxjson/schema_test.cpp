#include "lib/vxjson/schema.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::vxjson {
namespace {

// Points TMPDIR at a fresh directory so that leftover files can be counted.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    had_ = old != nullptr;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      setenv("TMPDIR", saved_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  size_t FilesLeft() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  ::tavrin::testing::TempDir dir_;

 private:
  std::string saved_;
  bool had_ = false;
};

constexpr std::string_view kRules = R"({
  "type": "object",
  "required": ["name", "rules"],
  "properties": {
    "name": {"type": "string", "minLength": 1},
    "rules": {"type": "array", "items": {"type": "string"}},
    "limit": {"type": "integer", "maximum": 10}
  },
  "additionalProperties": false
})";

TEST_F(SchemaTest, ValidateBytesReportsEveryViolation) {
  Schema s;
  ASSERT_TRUE(s.UnmarshalJSON(kRules));
  EXPECT_EQ(FilesLeft(), 0u);

  struct Case {
    const char* doc;
    size_t messages;
    std::vector<std::string> mentions;
  } cases[] = {
      {R"({"name":"x","rules":["a"]})", 0, {}},
      {R"({"name":"x","rules":["a"],"limit":10})", 0, {}},
      // Two constraints at the top: a missing member and an unknown one.
      {R"({"name":"x","extra":1})", 2, {"rules", "extra"}},
      // One constraint ("properties") with violations in two members.
      {R"({"name":"","rules":["a",2],"limit":11})", 1, {"/rules/1", "/limit", "/name"}},
      {R"([1])", 1, {}},
  };
  for (const auto& c : cases) {
    auto r = s.ValidateBytes(c.doc);
    EXPECT_EQ(r.messages.size(), c.messages) << c.doc;
    EXPECT_EQ(r.status.has_value(), c.messages == 0) << c.doc;
    std::string all;
    for (const auto& m : r.messages) all += m + "\n";
    for (const auto& want : c.mentions) EXPECT_NE(all.find(want), std::string::npos) << c.doc << "\n" << all;
  }
}

TEST_F(SchemaTest, ValidateBytesOfBrokenJSON) {
  Schema s;
  ASSERT_TRUE(s.UnmarshalJSON(kRules));
  for (const char* doc : {"", "{", R"({"name":"x"} trailing)"}) {
    auto r = s.ValidateBytes(doc);
    EXPECT_FALSE(r.status) << doc;
    EXPECT_TRUE(r.messages.empty()) << doc;
  }
}

TEST_F(SchemaTest, ValidateDecodedValues) {
  Schema s;
  ASSERT_TRUE(s.UnmarshalJSON(kRules));
  // Numbers kept as numeric text validate as numbers.
  auto good = Parse(R"({"name":"x","rules":[],"limit":7})");
  ASSERT_TRUE(good);
  EXPECT_TRUE(s.Validate(*good));
  auto bad = Parse(R"({"name":"x","rules":[],"limit":7.5})");
  ASSERT_TRUE(bad);
  auto st = s.Validate(*bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Causes().size(), 1u);
  EXPECT_NE(st.error().Message().find("/limit"), std::string::npos) << st.error().Message();
  JSONValue coded(JSONObject{{"name", "x"}, {"rules", JSONArray{}}, {"limit", int64_t{3}}});
  EXPECT_TRUE(s.Validate(coded));

  Schema never;
  EXPECT_FALSE(never.Validate(*good));
  EXPECT_FALSE(never.ValidateBytes("{}").status);
}

// Numbers at the edges of a double: zero written with a large exponent used
// to read as a huge number (and tripped the undefined-behaviour sanitizer),
// and decoded values too small for a double became infinite.
TEST_F(SchemaTest, NumbersOutsideTheUsualRangeKeepTheirValue) {
  Schema s;
  ASSERT_TRUE(s.UnmarshalJSON(R"({"type":"number","maximum":10,"minimum":-10})"));
  struct Case {
    const char* doc;
    bool valid;
  };
  const Case cases[] = {
      {"0e-76", true},          {"0.000e-30", true}, {"-0e-50", true}, {"0E-400", true},
      {"1e-400", true},         {"-1e-400", true},   {"9.99e0", true}, {"100e-1", true},
      {"0.0000001e-320", true}, {"10.5", false},     {"1e3", false},   {"-11", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.ValidateBytes(c.doc).status.has_value(), c.valid) << c.doc;
    auto decoded = Parse(c.doc);
    ASSERT_TRUE(decoded) << c.doc;
    EXPECT_EQ(s.Validate(*decoded).has_value(), c.valid) << c.doc;
  }
  auto too_big = s.ValidateBytes("1e400");
  ASSERT_FALSE(too_big.status);
  EXPECT_NE(too_big.status.error().Message().find("Number too big to be stored in double"), std::string::npos)
      << too_big.status.error().Message();
  // The reader refuses such text, but a value built in code can hold it: past
  // a double's range it is infinite, and out of bounds.
  EXPECT_FALSE(Parse("1e400"));
  EXPECT_FALSE(s.Validate(JSONValue::Number("1e400")));
  EXPECT_FALSE(s.Validate(JSONValue::Number("-1e400")));

  // Schema documents read the same way.
  Schema zero;
  ASSERT_TRUE(zero.UnmarshalJSON(R"({"maximum":0e-76,"multipleOf":1e0})"));
  EXPECT_EQ(zero.MarshalJSON().value(), R"({"maximum":0,"multipleOf":1})");
  EXPECT_TRUE(zero.ValidateBytes("0").status);
  EXPECT_FALSE(zero.ValidateBytes("1").status);
}

// The backtracking matcher recursed once per character: a long string
// against an ordinary pattern overflowed the stack and ended the process.
TEST_F(SchemaTest, LongTextsNeverOverflowTheMatcher) {
  Schema s;
  ASSERT_TRUE(s.UnmarshalJSON(R"({"type":"object","properties":{"name":{"type":"string","pattern":"^(a|b)*$"},)"
                              R"("list":{"items":{"pattern":"^[a-z]+(-[a-z]+)*$"}}}})"));
  const std::string long_a(50000, 'a');  // 30000 already overflowed under ASan
  EXPECT_TRUE(s.ValidateBytes(R"({"name":")" + long_a + R"("})").status);
  auto bad = s.ValidateBytes(R"({"name":")" + long_a + R"(c"})");
  ASSERT_FALSE(bad.status);
  EXPECT_NE(bad.status.error().Message().find("Failed to match regex"), std::string::npos)
      << bad.status.error().Message();
  EXPECT_TRUE(s.Validate(JSONValue(JSONObject{{"list", JSONArray{JSONValue(long_a + "-x"), JSONValue("ok")}}})));
  EXPECT_FALSE(s.Validate(JSONValue(JSONObject{{"list", JSONArray{JSONValue(long_a + "--x")}}})));
  // Where the validator still backtracks (back-references, patternProperties,
  // the date and time formats), long texts are refused with a clear error;
  // short ones validate as before.
  struct Case {
    const char* schema;
    std::string good, bad, too_long;
  };
  const std::string digits(50000, '1');
  const Case cases[] = {
      {R"({"pattern":"^(ab)\\1$"})", R"("abab")", R"("abba")", "\"" + std::string(50000, 'a') + "\""},
      {R"({"patternProperties":{"^(a|b)*$":{"type":"integer"}}})", R"({"ab":1})", R"({"ab":"x"})",
       "{\"" + std::string(50000, 'a') + "\":1}"},
      {R"({"properties":{"d":{"format":"date"}}})", R"({"d":"2024-01-02"})", R"({"d":"2024-13-02"})",
       "{\"d\":\"" + digits + "\"}"},
      {R"({"format":"date-time"})", R"("2024-01-02T10:00:00Z")", R"("2024-01-02")", "\"" + digits + "\""},
  };
  for (const auto& c : cases) {
    Schema schema;
    ASSERT_TRUE(schema.UnmarshalJSON(c.schema)) << c.schema;
    EXPECT_TRUE(schema.ValidateBytes(c.good).status) << c.schema;
    EXPECT_FALSE(schema.ValidateBytes(c.bad).status) << c.schema;
    auto refused = schema.ValidateBytes(c.too_long);
    ASSERT_FALSE(refused.status) << c.schema;
    EXPECT_NE(refused.status.error().Message().find("bytes is longer than the 4096 bytes"), std::string::npos)
        << refused.status.error().Message();
  }
  // The expressions themselves are bounded too: compiling one recursed once
  // per character (100,000 overflowed the stack), wherever it stands.
  for (const std::string& doc : {R"({"pattern":")" + std::string(100000, 'a') + R"("})",
                                 R"({"properties":{"a":{"items":[{"pattern":")" + std::string(4097, 'a') + R"("}]}}})",
                                 R"({"patternProperties":{")" + std::string(100000, 'a') + R"(":{}}})"}) {
    Schema schema;
    auto st = schema.UnmarshalJSON(doc);
    ASSERT_FALSE(st) << doc.substr(0, 60);
    EXPECT_NE(st.error().Message().find("bytes is longer than the 4096 bytes compiled"), std::string::npos)
        << st.error().Message();
    EXPECT_FALSE(schema.compiled());
  }
  Schema longest;
  ASSERT_TRUE(longest.UnmarshalJSON(R"({"pattern":"^)" + std::string(4094, 'a') + R"($","examples":[")" +
                                    std::string(100000, 'a') + R"("]})"));
  EXPECT_TRUE(longest.ValidateBytes("\"" + std::string(4094, 'a') + "\"").status);
}

TEST_F(SchemaTest, CompileFailuresLeaveNoFileBehind) {
  const char* bad[] = {
      R"({"type": 5})",
      R"({"properties": {"a": {"$ref": "#/definitions/missing"}}})",
      R"({"$ref": "http://127.0.0.1:1/other.json"})",  // other documents are never fetched
      R"({"$ref": "other.json"})",
      // Reference chains without a schema in between would never end.
      R"({"$ref": "#"})",
      R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},"properties":{"x":{"$ref":"#/definitions/a"}}})",
      "{not json",
  };
  for (const char* doc : bad) {
    Schema s;
    auto st = s.UnmarshalJSON(doc);
    EXPECT_FALSE(st) << doc;
    EXPECT_FALSE(s.compiled()) << doc;
    EXPECT_EQ(FilesLeft(), 0u) << doc;
  }
  // A failed call drops what was compiled before and keeps the document it
  // had; boolean schemas compile but are no document this type holds.
  for (const char* doc : {R"({"type": 5})", "true", "false", "[]", "1"}) {
    Schema s;
    ASSERT_TRUE(s.UnmarshalJSON(kRules));
    const std::string before = s.MarshalJSON().value();
    ASSERT_FALSE(s.UnmarshalJSON(doc)) << doc;
    EXPECT_FALSE(s.compiled()) << doc;
    EXPECT_FALSE(s.Validate(JSONValue(JSONObject{})));
    EXPECT_EQ(s.MarshalJSON().value(), before) << doc;
    EXPECT_EQ(FilesLeft(), 0u) << doc;
  }
}

TEST_F(SchemaTest, DraftsAndReferences) {
  // A local reference resolves; draft 4's boolean exclusiveMaximum is read
  // as draft 4.
  Schema s;
  ASSERT_TRUE(
      s.UnmarshalJSON(R"({"definitions":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/definitions/n"}}})"));
  EXPECT_TRUE(s.ValidateBytes(R"({"a":1})").status);
  EXPECT_FALSE(s.ValidateBytes(R"({"a":"x"})").status);

  Schema d4;
  ASSERT_TRUE(
      d4.UnmarshalJSON(R"({"$schema":"http://json-schema.org/draft-04/schema#","maximum":5,"exclusiveMaximum":true})"));
  EXPECT_FALSE(d4.ValidateBytes("5").status);
  EXPECT_TRUE(d4.ValidateBytes("4").status);

  Schema d7;
  ASSERT_TRUE(d7.UnmarshalJSON(R"({"exclusiveMaximum":5})"));
  EXPECT_FALSE(d7.ValidateBytes("5").status);
  EXPECT_TRUE(d7.ValidateBytes("4.5").status);
}

TEST_F(SchemaTest, RecursiveSchemasAndDeepDocuments) {
  // A schema may refer to itself through a schema; validating walks the
  // document as deep as it goes, within a limit.
  Schema s;
  ASSERT_TRUE(s.UnmarshalJSON(
      R"({"definitions":{"n":{"type":"object","properties":{"c":{"$ref":"#/definitions/n"}}}},"$ref":"#/definitions/n"})"));
  auto nested = [](size_t depth, std::string_view leaf) {
    std::string doc;
    for (size_t i = 0; i < depth; ++i) doc += R"({"c":)";
    doc += leaf;
    for (size_t i = 0; i < depth; ++i) doc += "}";
    return doc;
  };
  EXPECT_TRUE(s.ValidateBytes(nested(50, "{}")).status);
  auto bad = s.ValidateBytes(nested(50, "1"));
  EXPECT_FALSE(bad.status);
  EXPECT_EQ(bad.messages.size(), 1u);
  auto deep = s.ValidateBytes(nested(3000, "{}"));
  EXPECT_FALSE(deep.status);
  EXPECT_TRUE(deep.messages.empty());
  Schema d;
  EXPECT_FALSE(d.UnmarshalJSON(nested(3000, "{}")));
  EXPECT_EQ(FilesLeft(), 0u);
}

TEST_F(SchemaTest, DocumentKeptWithFloats) {
  Schema a, b, c;
  ASSERT_TRUE(a.UnmarshalJSON(R"({"maximum": 10, "type": "integer"})"));
  ASSERT_TRUE(b.UnmarshalJSON(R"({"type":"integer","maximum":10.0})"));
  ASSERT_TRUE(c.UnmarshalJSON(R"({"type":"integer","maximum":11})"));
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(a.Equals(c));
  ASSERT_NE(a.rawJSON().Find("maximum"), nullptr);
  EXPECT_NE(a.rawJSON().Find("maximum")->float64_if(), nullptr);
  auto text = a.MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"maximum":10,"type":"integer"})");
  // A document that compiles but is not an object is refused.
  Schema t;
  EXPECT_FALSE(t.UnmarshalJSON("true"));
}

TEST_F(SchemaTest, WriteTempJSON) {
  auto p = writeTempJSON("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_path(), dir_.path());
  const std::string name = p->filename().string();
  EXPECT_TRUE(name.starts_with("temp-") && name.ends_with(".json")) << name;
  EXPECT_EQ(::tavrin::testing::ReadFile(*p), "{}");
  auto q = writeTempJSON("{}");
  ASSERT_TRUE(q);
  EXPECT_NE(*p, *q);
  setenv("TMPDIR", (dir_.path() / "missing").c_str(), 1);
  EXPECT_FALSE(writeTempJSON("{}"));
}

}  // namespace
}  // namespace tavrin::vxjson
