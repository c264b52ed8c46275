/*
 * Feeds short GraphQL texts to Parse and checks what comes back: decoded string values, number
 * kinds, error messages and positions, printed text and the limits on size, tokens and nesting.
 * Texts that must parse are checked with ASSERT_TRUE before the document behind the pointer is
 * read, so a failure stops the test instead of dereferencing an error. Refused texts mostly sit in
 * tables where it only matters that parsing fails, while a few tests pin the exact message or
 * location. The printer is tested through the parser, by printing a document, parsing that text
 * and printing it again.
 */
#include "lib/graphql/language.h"

#include <gtest/gtest.h>

namespace tavrin::graphql {
namespace {

// Indexes without any checks, so the document must start with an operation whose first selection
// has an argument. The pointer leads into the document and is good only as long as that document
// lives.
const Value* FirstArgument(const Document& doc) {
  return doc.definitions()[0].operation->selection_set->selections[0]->arguments[0].value;
}

TEST(Lexer, StringValues) {
  const struct {
    std::string_view literal;
    std::string_view value;
  } cases[] = {
      {R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u00e9\n\t\"\\\/")", "\xC3\xA9\n\t\"\\/"},
      {R"("\u{0000041}")", "A"},
      {"\"\"\"\n    first\n      second\n\n  \"\"\"", "first\n  second"},
      {"\"\"\"  one line  \"\"\"", "  one line  "},
      {"\"\"\"a\\\"\"\"b\"\"\"", "a\"\"\"b"},
      {"\"\"\"\r\n  x\r  y\"\"\"", "x\ny"},
      {"\"\xF0\x9F\x98\x80 raw\"", "\xF0\x9F\x98\x80 raw"},
  };
  // Each literal becomes the argument of a small query, so it passes through both the lexer's
  // checks and the parser's decoding before its text is compared.
  for (const auto& c : cases) {
    auto doc = Parse("{ f(a: " + std::string(c.literal) + ") }");
    ASSERT_TRUE(doc) << c.literal << ": " << doc.error().ToString();
    EXPECT_EQ(FirstArgument(**doc)->text, c.value) << c.literal;
  }
}

TEST(Lexer, RefusedTokens) {
  const std::string_view cases[] = {
      R"({ f(a: "\uD83D") })",        // lone surrogate
      R"({ f(a: "\uDE00\uD83D") })",  // pair in the wrong order
      R"({ f(a: "\u{D800}") })",      // surrogate in braces
      R"({ f(a: "\u{110000}") })",    // past the last character
      R"({ f(a: "\u{}") })",
      R"({ f(a: "\x") })",
      "{ f(a: \"open\n\") }",
      "{ f(a: \"\"\"never closed) }",
      "{ f(a: 01) }",
      "{ f(a: 1.) }",
      "{ f(a: .5) }",
      "{ f(a: 0x1F) }",
      "{ f(a: 1e) }",
      "{ f(a: 1a) }",
      "{ f(a: 1.5.2) }",
      "{ f(a: -) }",
      "{ a. }",
      "{ a.. }",
      "{ f(a: 'single') }",
      "{ \xC3 }",
      "{ f(a: \"\xFF\") }",
  };
  for (auto c : cases) {
    auto doc = Parse(c);
    ASSERT_FALSE(doc) << c;
    EXPECT_TRUE(doc.error().message.starts_with("Syntax Error: ")) << doc.error().message;
    // Every refusal here must carry exactly one location, unlike the size limit, whose error has
    // none.
    EXPECT_EQ(doc.error().locations.size(), 1u);
  }
}

TEST(Lexer, IgnoredAndNumbers) {
  // The text opens with a byte order mark and a comment, and has stray commas before and after the
  // field. They yield no tokens, so only the four arguments remain.
  auto doc = Parse("\xEF\xBB\xBF# comment\n{ ,f(a: -0, b: 12.5e-3, c: 0.0, d: 1E+2),,, }");
  ASSERT_TRUE(doc) << doc.error().ToString();
  const auto& args = (*doc)->definitions()[0].operation->selection_set->selections[0]->arguments;
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0].value->kind, ValueKind::Int);
  // Numbers keep their source spelling: "-0" and "1E+2" are not normalized.
  EXPECT_EQ(args[0].value->text, "-0");
  EXPECT_EQ(args[1].value->kind, ValueKind::Float);
  EXPECT_EQ(args[3].value->text, "1E+2");
}

TEST(Parser, LocationsOfErrors) {
  auto doc = Parse("{\n  a\n  b(x: )\n}");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "Syntax Error: Unexpected \")\".");
  ASSERT_EQ(doc.error().locations.size(), 1u);
  EXPECT_EQ(doc.error().locations[0].line, 3u);
  // On the third line, "  b(x: )", two blanks come first, then b is column 3 and the closing
  // parenthesis column 8.
  EXPECT_EQ(doc.error().locations[0].column, 8u);
}

TEST(Parser, RefusedDocuments) {
  const std::string_view cases[] = {
      "",
      "   # only a comment",
      "{}",
      "{ a() }",
      "query ($a: Int) { a } ()",
      "query () { a }",
      "{ ...on }",
      "fragment on on Dog { a }",
      "query { a(x: $v) } query ($v: Int = $w) { a }",
      "{ a(x: [1, $v) }",
      "\"desc\" query { a }",
      "extend type Dog",
      "extend schema",
      "enum E { true }",
      "type T { a: [Int }",
      "type T { a: Int!! }",
      "directive @d on NOWHERE",
      "type T {}",
      "union U = | ",
      "schema { query: Q, query }",
      "{ a { b } ",
      "subscription",
  };
  for (auto c : cases) EXPECT_FALSE(Parse(c)) << c;
}

TEST(Parser, TypeSystemDocument) {
  auto doc = Parse(R"(
"described" schema @d { query: Q mutation: M }
extend schema @e { subscription: S }
"s" scalar Time @specifiedBy(url: "https://x")
type Q implements & A & B @d { "f" f("a" a: Int = 1 @d, b: [String!]! = ["x"]): Int! @deprecated }
extend type Q implements C
interface A implements B { f: Int }
union U = | Q | R
enum E { "v" A @d B }
input I { a: Int = 1, b: I }
directive @d(x: Int) repeatable on | FIELD | OBJECT
extend scalar Time @d
extend interface A @d
extend union U = S
extend enum E { C }
extend input I { c: Int }
)");
  ASSERT_TRUE(doc) << doc.error().ToString();
  // Indexes 3 and 9 used below are "type Q" and "directive @d" in source order, so a definition
  // inserted above them shifts both.
  EXPECT_EQ((*doc)->definitions().size(), 15u);
  const auto* q = (*doc)->definitions()[3].type;
  EXPECT_EQ(q->interfaces.size(), 2u);
  EXPECT_EQ(q->fields[0].arguments[0].description->text, "a");
  EXPECT_TRUE((*doc)->definitions()[9].directive->repeatable);
}

TEST(Printer, PrintedDocumentsParseBackTheSame) {
  const std::string_view cases[] = {
      "query Q($a: Int = 1 @d, $b: [String!]!) @x { a: f(x: $a, y: {b: [1, 2.5, \"s\", null, true, E]}) @include(if: "
      "true) { ...F ... on T @d { g } ... { h } } }",
      "{ f(s: \"\"\"\n  block \"\"\\\"\n\"\"\") }",
      "mutation { m(v: \"\\u0001\\\"\\\\\\n\") }",
      "subscription S { s }",
      "fragment F on T @d { a }",
      "type T implements A & B { \"doc\" f(\"arg\" a: Int = 1): Int @deprecated }",
      "extend type T @d",
      "schema { query: Q }",
      "directive @d(a: Int) repeatable on FIELD | QUERY",
      "enum E { A B } input I { a: Int = 1 } union U = A | B scalar S",
  };
  for (auto c : cases) {
    auto doc = Parse(c);
    ASSERT_TRUE(doc) << c << ": " << doc.error().ToString();
    std::string printed = Print(**doc);
    auto again = Parse(printed);
    ASSERT_TRUE(again) << printed << ": " << again.error().ToString();
    // Printing must reach a fixed point: the text of the reparsed document equals the first
    // printed text, whatever layout the case had.
    EXPECT_EQ(Print(**again), printed);
  }
  auto doc = Parse("query { a } { b(long_argument_number_one: \"aaaaaaaaaaaaaaaaaaaa\", long_argument_number_two: 1234567) }");
  ASSERT_TRUE(doc);
  // The shorthand form comes back for an unnamed query, and an argument list too long for one line
  // is broken into one argument per line without commas.
  EXPECT_EQ(Print(**doc),
            "{\n  a\n}\n\n{\n  b(\n    long_argument_number_one: \"aaaaaaaaaaaaaaaaaaaa\"\n    "
            "long_argument_number_two: 1234567\n  )\n}");
}

TEST(Bounds, SizeTokensAndNesting) {
  // "{ a }" is 5 bytes, so 5 + 1048576 - 4 gives 1048577, one byte over the default limit.
  // Dropping the last blank lands exactly on the limit, which is accepted.
  std::string big = "{ a }" + std::string((1 << 20) - 4, ' ');
  ASSERT_EQ(big.size(), (1u << 20) + 1);
  auto doc = Parse(big);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "Syntax Error: Document is larger than 1048576 bytes.");
  big.pop_back();
  EXPECT_TRUE(Parse(big));

  // These three inputs nest values, selections and types far beyond the limit, and each must
  // return an error rather than exhaust the stack.
  std::string brackets = "{ f(a: " + std::string(100000, '[') + std::string(100000, ']') + ") }";
  EXPECT_FALSE(Parse(brackets));
  std::string selections;
  for (int i = 0; i < 100000; ++i) selections += "{ a ";
  EXPECT_FALSE(Parse(selections));
  std::string types = "query ($v: " + std::string(100000, '[') + "Int" + std::string(100000, ']') + ") { a }";
  EXPECT_FALSE(Parse(types));

  // The selection set takes one level and each bracket another: 1 + 120 = 121 fits in 128, while 1
  // + 128 = 129 does not.
  std::string deep = "{ f(a: " + std::string(120, '[') + std::string(120, ']') + ") }";
  EXPECT_TRUE(Parse(deep));
  std::string too_deep = "{ f(a: " + std::string(128, '[') + std::string(128, ']') + ") }";
  EXPECT_FALSE(Parse(too_deep));

  // The opening brace is token 1, so the last of the 50000 names is token 50001 and trips the
  // limit. The text is about 100 kB, so the size limit can't fire first.
  std::string many = "{";
  for (int i = 0; i < 50000; ++i) many += " a";
  many += " }";
  auto refused = Parse(many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Syntax Error: Document contains more than 50000 tokens.");
}

TEST(Excerpt, QuotesAtMostAHundredCharacters) {
  EXPECT_EQ(Excerpt("short"), "short");
  std::string long_text(150, 'x');
  EXPECT_EQ(Excerpt(long_text), std::string(100, 'x') + "...");
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xC3\xA9";
  // The cut counts characters, not bytes: 100 two-byte characters make 200 bytes, plus three for
  // the dots.
  EXPECT_EQ(Excerpt(wide).size(), 200u + 3);
  auto doc = Parse("{ f(a: 1" + std::string(300, '1') + "x) }");
  ASSERT_FALSE(doc);
  EXPECT_LT(doc.error().message.size(), 200u);
}

}  // namespace
}  // namespace tavrin::graphql
