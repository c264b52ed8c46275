// The GraphQL language: documents from any client, before anything else has
// looked at them.
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/graphql/language.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/validate.h"

namespace tavrin::fuzz {

namespace {

// The schema is built on the first call and kept for the life of the process, so inputs do not pay
// for it again and the returned reference stays valid. Its types cover interfaces, a union, an
// enum, nested inputs, defaults and a repeatable directive, to give validation something to match
// against.
const graphql::Schema& FixedSchema() {
  static const graphql::SchemaPtr schema = [] {
    std::string_view texts[] = {R"(
      interface Node { id: ID! }
      interface Pet implements Node { id: ID! name: String }
      type Dog implements Pet & Node { id: ID! name: String friends(first: Int = 3): [Pet!] barks(loud: Boolean!): Int }
      type Cat implements Pet & Node { id: ID! name: String lives: Int! }
      union Being = Dog | Cat
      enum Color { RED GREEN }
      input Filter { name: String, colors: [Color!], page: Page }
      input Page { limit: Int!, offset: Int = 0 }
      scalar JSON
      directive @tag(name: String!) repeatable on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
      type Query { pet(id: ID!): Pet beings(filter: Filter): [Being] json(v: JSON): JSON color(c: Color = RED): Color }
      type Mutation { rename(id: ID!, name: String!): Pet }
      type Subscription { added: Pet }
    )"};
    auto s = graphql::BuildSchema(texts);
    Check(s.has_value(), "the fixed schema does not build");
    return *s;
  }();
  return *schema;
}

}  // namespace

int FuzzGraphQL(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  auto doc = graphql::Parse(text);
  if (!doc) {
    Check(doc.error().message.starts_with("Syntax Error: "), "a refusal is not a syntax error");
    // The bound holds whatever the size of the document, so a message may quote only a short piece
    // of it.
    Check(doc.error().message.size() < 400, "a syntax error quotes too much of the document");
    return 0;
  }
  // What prints parses back to what prints the same.
  std::string printed = graphql::Print(**doc);
  // Printing can make a text longer than its source, so the second parse gets wide limits: 64 MiB
  // and 4194304 tokens. Otherwise a valid document could be refused for its printed size alone.
  auto again = graphql::Parse(printed, graphql::ParseLimits{.max_bytes = 64 << 20, .max_tokens = 1 << 22});
  Check(again.has_value(), "a printed document does not parse");
  // Printed forms are compared, not the input with its print, because the input's own layout need
  // not survive the first print.
  Check(graphql::Print(**again) == printed, "a printed document prints differently");
  for (const auto& e : graphql::Validate(FixedSchema(), **doc))
    Check(e.rule != nullptr && !e.error.message.empty(), "a validation error without rule or message");
  // The same text as schema definitions: refused or built, never a crash.
  std::string_view texts[] = {text};
  auto schema = graphql::BuildSchema(texts);
  if (schema) {
    std::string sdl = graphql::PrintSchema(**schema);
    std::string_view printed_texts[] = {sdl};
    auto rebuilt = graphql::BuildSchema(printed_texts);
    // A printed schema that is refused is let through here. Only one that builds again must print
    // to the same text.
    if (rebuilt) Check(graphql::PrintSchema(**rebuilt) == sdl, "a printed schema prints differently");
  }
  return 0;
}

}  // namespace tavrin::fuzz
