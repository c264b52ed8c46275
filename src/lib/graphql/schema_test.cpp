/*
 * Checks schema building, lookup and printing from the outside, on small SDL texts written inline.
 * Most tests pass their texts through one helper to BuildSchema, then look at the resulting types,
 * at the printed SDL or at the error messages. The number layout is tested directly, without a
 * schema. The tests share no state, so each can run alone and in any order.
 */
#include "lib/graphql/schema.h"

#include <gtest/gtest.h>

#include "lib/graphql/coerce.h"

namespace tavrin::graphql {
namespace {

// Taking a vector lets a test write its texts as a braced list. The views point at string
// literals, which live as long as the program, so names in the schema cannot outlast their text.
std::expected<SchemaPtr, std::vector<GraphQLError>> Build(std::vector<std::string_view> texts) {
  return BuildSchema(texts);
}

TEST(SchemaBuilder, TextsInAnyOrderWithExtensions) {
  // The first text extends Query and E before any text defines them, which only works if
  // extensions are applied after all texts are read.
  auto s = Build({"extend type Query { b: B } extend enum E { Y }", "type B { x: E }",
                  "type Query { a: Int } enum E { X }", "extend type Query { x: Int }"});
  // The assertion has to stop the test here, because the lines below dereference the result. The
  // streamed error is read only on failure.
  ASSERT_TRUE(s) << s.error()[0].ToString();
  const NamedType* q = (*s)->query();
  ASSERT_TRUE(q);
  ASSERT_EQ(q->fields.size(), 3u);
  // A definition's own fields first, then its extensions in text order.
  EXPECT_EQ(q->fields[0].name, "a");
  EXPECT_EQ(q->fields[1].name, "b");
  EXPECT_EQ((*s)->FindType("E")->values.size(), 2u);
  // B comes first because its definition is in the second text; the earlier extension of Query
  // does not move Query ahead. The root has its conventional name, so no schema block appears.
  EXPECT_EQ(PrintSchema(**s), "type B {\n  x: E\n}\n\ntype Query {\n  a: Int\n  b: B\n  x: Int\n}\n\nenum E {\n  X\n  Y\n}");
}

TEST(SchemaBuilder, Errors) {
  const struct {
    std::vector<std::string_view> texts;
    std::string_view message;
  } cases[] = {
      {{"type Query { a: Missing }"}, "Unknown type \"Missing\"."},
      {{"type Query { a: Int a: Int }"}, "Field \"Query.a\" can only be defined once."},
      {{"type Query { a: Int }", "extend type Query { a: String }"}, "Field \"Query.a\" can only be defined once."},
      {{"type Query { a: E } enum E { A A }"}, "Enum value \"E.A\" can only be defined once."},
      {{"type Query { a: Int }", "extend type Nope { a: Int }"}, "Cannot extend type \"Nope\" because it is not defined."},
      {{"type Query { a: Int } enum E { A }", "extend type E { a: Int }"}, "Cannot extend non-object type \"E\"."},
      {{"type Query { a: T } interface I { x: Int } type T implements I { y: Int }"},
       "Interface field I.x expected but T does not provide it."},
      {{"type Query { a: T } interface I { x: Int } type T implements I { x: String }"},
       "Interface field I.x expects type Int but T.x is type String."},
      {{"type Query { a(i: Int): T } input T { x: Int }"}, "The type of Query.a must be Output Type but got: T."},
      {{"type Query { a(i: Query): Int }"}, "The type of Query.a(i:) must be Input Type but got: Query."},
      {{"type Query { a: Int } type Query { b: Int }"}, "There can be only one type named \"Query\"."},
      {{"type Mutation { a: Int }"}, "Query root type must be provided."},
      {{"type Query { a: U } union U = Query | E enum E { A }"},
       "Union type U can only include Object types, it cannot include E."},
      {{"type Query { a: Int @unknown }"}, "Unknown directive \"@unknown\"."},
      {{"type Query { a: Int @skip(if: true) }"}, "Directive \"@skip\" may not be used on FIELD_DEFINITION."},
      {{"type Query { a: I } input I { b: J! } input J { i: I! }"},
       "Cannot reference Input Object \"I\" within itself through a series of non-null fields: \"b.i\"."},
      {{"type Query { a: Int }", "query { a }"}, "The schema texts may hold type system definitions only."},
      {{"type Query { a: Int", "type B"}, "Syntax Error: Expected Name, found <EOF>."},
  };
  for (const auto& c : cases) {
    auto s = Build(c.texts);
    ASSERT_FALSE(s) << c.message;
    bool found = false;
    // One bad text may yield several errors, so the wanted message may stand anywhere in the list.
    for (const auto& e : s.error()) found = found || e.message == c.message;
    EXPECT_TRUE(found) << "wanted: " << c.message << "\ngot: " << s.error()[0].ToString();
  }
}

TEST(SchemaBuilder, DescriptionsAndDeprecationsAreKept) {
  auto s = Build({"\"\"\"\n  The root.\n\"\"\"\ntype Query { \"A field.\" a: Int @deprecated(reason: \"gone\") b: Int "
                  "@deprecated }"});
  ASSERT_TRUE(s);
  const NamedType* q = (*s)->query();
  // The block string's surrounding line breaks and its indentation are not part of the value.
  EXPECT_EQ(q->description->text, "The root.");
  EXPECT_EQ(q->fields[0].description->text, "A field.");
  EXPECT_EQ(q->fields[0].deprecation_reason, "gone");
  // A bare `@deprecated` still stores a reason, the same text the printer compares against to
  // print it bare again.
  EXPECT_EQ(q->fields[1].deprecation_reason, "No longer supported");
}

TEST(SchemaBuilder, MetaFieldsAndPossibleTypes) {
  // Pet stands for Dog and Cat, while U stands for Dog alone. Pet and U therefore overlap through
  // Dog, but Cat, which stands only for itself, shares nothing with U.
  auto s = Build({"type Query { p: Pet } interface Pet { n: Int } type Dog implements Pet { n: Int } type Cat "
                  "implements Pet { n: Int } union U = Dog"});
  ASSERT_TRUE(s);
  const Schema& schema = **s;
  const NamedType* pet = schema.FindType("Pet");
  EXPECT_EQ(schema.PossibleTypes(pet).size(), 2u);
  EXPECT_TRUE(schema.Overlap(pet, schema.FindType("U")));
  EXPECT_FALSE(schema.Overlap(schema.FindType("Cat"), schema.FindType("U")));
  EXPECT_TRUE(schema.FieldOf(schema.FindType("Dog"), "__typename"));
  EXPECT_TRUE(schema.FieldOf(schema.query(), "__schema"));
  EXPECT_FALSE(schema.FieldOf(schema.FindType("Dog"), "__schema"));
  // `__Type` can be looked up although the text never defines it, whereas `__Meta` must stay out
  // of reach by name.
  EXPECT_FALSE(schema.FindType("__Meta"));
  EXPECT_TRUE(schema.FindType("__Type"));
}

TEST(NumberText, LaidOutAsJavaScriptDoes) {
  // The cases sit on both sides of each switch to exponent form: 1e20 is written out in full but
  // 1e21 is not, and 1.5e-6 stays decimal while 1e-7 does not. 5e-324 is the smallest positive
  // double.
  const struct {
    double d;
    std::string_view text;
  } cases[] = {{1, "1"},         {1.5, "1.5"},        {-0.25, "-0.25"},  {1e21, "1e+21"},  {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},   {1.5e-6, "0.0000015"}, {123456789012345680000.0, "123456789012345680000"},
               {1.2345678901234568e+29, "1.2345678901234568e+29"}, {0.1, "0.1"}, {5e-324, "5e-324"}};
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.d), c.text);
}

}  // namespace
}  // namespace tavrin::graphql
