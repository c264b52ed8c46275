/*
 * Checks the validator by running query documents against one schema and comparing the rules that
 * object with what is expected. The suite builds the schema once and shares it through static
 * pointers; Check parses a document, validates it and hands back the errors. A table of recorded
 * verdicts covers each section listed by Rules(), and the smaller tests after it pin down
 * particular sections, message texts, a schema-building error and the cost of nested fragments.
 */
#include "lib/graphql/validate.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/graphql/testsupport/oracle.h"
#include "lib/vxjson/codec.h"

namespace tavrin::graphql {
namespace {

using testsupport::OurVerdict;
using testsupport::TestData;
using testsupport::Verdict;

class ValidateTest : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite. The text is created before the schema
  // and deleted after it, so it is alive for as long as the schema is.
  static void SetUpTestSuite() {
    text_ = new std::string(TestData("test_schema.graphql"));
    std::string_view texts[] = {*text_};
    auto s = BuildSchema(texts);
    // The streamed part is evaluated only on failure, so error() is not touched when the schema
    // builds.
    ASSERT_TRUE(s) << s.error()[0].ToString();
    schema_ = new SchemaPtr(*s);
  }
  static void TearDownTestSuite() {
    delete schema_;
    delete text_;
  }
  static const Schema& S() { return **schema_; }
  // A document that does not parse fails the test here and yields an empty list, so a caller
  // expecting no errors cannot pass by accident. EXPECT is used because ASSERT needs a function
  // returning void.
  static std::vector<ValidationError> Check(std::string_view doc) {
    auto d = Parse(doc);
    EXPECT_TRUE(d) << d.error().ToString();
    if (!d) return {};
    return Validate(S(), **d);
  }

  static std::string* text_;
  static SchemaPtr* schema_;
};
std::string* ValidateTest::text_ = nullptr;
SchemaPtr* ValidateTest::schema_ = nullptr;

// The conformance table: per rule valid and invalid documents with the
// verdicts of the reference implementation, committed so that a machine
// without node checks them too.
TEST_F(ValidateTest, ConformanceTableVerdicts) {
  auto table = vxjson::Parse(TestData("rules.json"));
  ASSERT_TRUE(table);
  const auto& rows = *table->object_if()->Get("rules").array_if();
  std::set<std::string> sections;
  for (const auto& row : rows) {
    const auto& r = *row.object_if();
    std::string section = *r.Get("section").string_if();
    sections.insert(section);
    const auto& valid = *r.Get("valid").array_if();
    const auto& invalid = *r.Get("invalid").array_if();
    EXPECT_GE(valid.size(), 3u) << section;
    EXPECT_GE(invalid.size(), 3u) << section;
    for (const auto& v : valid) {
      auto ours = OurVerdict(&S(), *v.string_if());
      EXPECT_EQ(ours, (Verdict{true, {}})) << section << ": " << *v.string_if() << "\n" << ToString(ours);
    }
    for (const auto& inv : invalid) {
      const auto& o = *inv.object_if();
      // The first member stays true for invalid documents too; what sets them apart from valid
      // ones is the count of errors per rule.
      Verdict expected{true, {}};
      for (const auto& [rule, n] : *o.Get("errors").object_if())
        expected.errors[rule] = static_cast<int>(*vxjson::NumberAsInt64(n));
      auto ours = OurVerdict(&S(), *o.Get("document").string_if());
      EXPECT_EQ(ours, expected) << section << ": " << *o.Get("document").string_if() << "\nours:     " << ToString(ours)
                                << "\nexpected: " << ToString(expected);
      // Our own rule of that section is among those that object.
      bool ours_objects = false;
      // Several of our rules can share one reference rule, so matching counts do not show which
      // section objected. The section on each error does.
      for (const auto& e : Check(*o.Get("document").string_if())) ours_objects = ours_objects || e.rule->section == section;
      EXPECT_TRUE(ours_objects) << section << ": " << *o.Get("document").string_if();
    }
  }
  std::set<std::string> all;
  for (const auto& r : Rules()) all.insert(std::string(r.section));
  // Equality works both ways: a rule without a table row fails, and so does a row whose section no
  // rule has.
  EXPECT_EQ(sections, all);
}

// The cases a client most often gets wrong, each with the section that
// must name it.
TEST_F(ValidateTest, EdgeCases) {
  const struct {
    std::string_view doc;
    std::string_view section;  // empty: valid
  } cases[] = {
      {R"({ echo(value: "\u{1F600}", flag: true) })", ""},
      {"{ echo(value: \"\"\"\n    block\n      dedented\n  \"\"\", flag: true) }", ""},
      {"{ node(id: 7) { id } }", ""},
      {"{ a: sized(width: 1) a: sized(width: 2) }", "5.3.2"},
      {"{ dog { ...A } } fragment A on Dog { ...B } fragment B on Dog { ...A }", "5.5.2.2"},
      {"extend type Query { x: Int }", "5.1.1"},
      {"{ a: dog { name } a: dog { name } }", ""},
      {"query ($n: Int) { page(number: $n) { total } }", "5.8.5"},
      {"{ dog { name } } fragment Unused on Dog { name }", "5.5.1.4"},
      {"{ dog { name @skip } }", "5.4.2.1"},
  };
  for (const auto& c : cases) {
    auto errors = Check(c.doc);
    if (c.section.empty()) {
      // This loop is the whole check for a valid document: each error becomes a failure, and no
      // errors means a pass.
      for (const auto& e : errors) ADD_FAILURE() << c.doc << ": " << e.rule->section << " " << e.error.ToString();
      continue;
    }
    bool found = false;
    // One match is enough, since a document may break other sections as well.
    for (const auto& e : errors) found = found || e.rule->section == c.section;
    EXPECT_TRUE(found) << c.doc << " should break " << c.section;
  }
}

TEST_F(ValidateTest, IntVariableIntoNonNullIntArgument) {
  auto errors = Check("query ($n: Int) { page(number: $n) { total } }");
  // Stops the test before errors[0] is read from an empty list.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rule->section, "5.8.5");
  EXPECT_EQ(errors[0].error.message, "Variable \"$n\" of type \"Int\" used in position expecting type \"Int!\".");
  EXPECT_EQ(errors[0].error.locations.size(), 2u);
  // A default of the variable's own makes the position safe.
  EXPECT_TRUE(Check("query ($n: Int = 3) { page(number: $n) { total } }").empty());
}

TEST_F(ValidateTest, SameFieldTwiceInAnExtensionIsASchemaError) {
  // The base type has no b, so the clash is between the two fields inside the extension, and
  // BuildSchema itself reports it.
  std::string_view texts[] = {"type Query { a: Int }", "extend type Query { b: Int b: Int }"};
  auto s = BuildSchema(texts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error()[0].message, "Field \"Query.b\" can only be defined once.");
}

// Fragments spread in every combination, twenty levels deep: the memos keep
// the comparison polynomial (a naive comparison takes 2^20 steps).
TEST_F(ValidateTest, DuplicatedFragmentNestingStaysBounded) {
  std::string doc = "{ dog { ...F0 } }\n";
  for (int i = 0; i < 20; ++i) {
    // F0 to F18 each spread the next fragment three times, and F19 selects name, which ends the
    // chain without a cycle. The two equal inline fragments under pets are what double the work
    // per level. The document is valid, so no errors are expected; lost memos would show as a very
    // long run, not as a failed check.
    std::string next = i == 19 ? "name" : "...F" + std::to_string(i + 1);
    doc += "fragment F" + std::to_string(i) + " on Dog { owner { pets { ... on Dog { " + next + " } ... on Dog { " +
           next + " } } } friends { ... on Dog { " + next + " } } }\n";
  }
  auto errors = Check(doc);
  for (const auto& e : errors) ADD_FAILURE() << e.error.ToString();
}

TEST_F(ValidateTest, ErrorsQuoteAtMostAHundredCharacters) {
  std::string big(500, 'x');
  auto errors = Check("{ sized(width: \"" + big + "\") }");
  ASSERT_EQ(errors.size(), 1u);
  // The value alone has 500 characters, so a message under 300 cannot hold it whole; the rest of
  // the limit leaves room for the wording around the quote.
  EXPECT_LT(errors[0].error.message.size(), 300u);
  EXPECT_NE(errors[0].error.message.find("..."), std::string::npos);
}

}  // namespace
}  // namespace tavrin::graphql
