// The GraphQL language: parsing a source text into a `Document` (ast.h) and
// printing one back. Parsing is bounded before and while it runs, since a
// document arrives from any client before anything else checks it: the text's
// size first, then the number of tokens and the nesting of selections, values
// and types (the parser recurses at most that deep).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/graphql/ast.h"

namespace tavrin::graphql {

// A located error: syntax errors, validation errors, schema errors.
struct GraphQLError {
  std::string message;
  std::vector<Location> locations;

  // "message (line:column, ...)".
  std::string ToString() const;
};

struct ParseLimits {
  size_t max_bytes = 1 << 20;
  size_t max_tokens = 50000;
  size_t max_depth = 128;
};

// Parses an executable or type-system document. Errors read
// "Syntax Error: ..." with the location of the offending token.
std::expected<DocumentPtr, GraphQLError> Parse(std::string_view source, const ParseLimits& limits = {});

// The document in the canonical form (two-space indentation, one definition
// per block, separated by a blank line).
std::string Print(const Document& doc);
std::string PrintValue(const Value& v);
std::string PrintType(const Type& t);

// A text as a GraphQL string literal ("..." with escapes).
std::string PrintString(std::string_view s);
// A text as a block string ("""..."""), laid out the way printers do for
// descriptions.
std::string PrintBlockString(std::string_view s);
// Whether a text survives being printed as a block string unchanged.
bool IsPrintableAsBlockString(std::string_view s);

// The value of a block string's raw text: common indentation removed,
// leading and trailing blank lines dropped.
std::string BlockStringValue(std::string_view raw);

// At most 100 characters of a document's text for an error message, so a
// message never carries more of what the client sent.
std::string Excerpt(std::string_view text);

}  // namespace tavrin::graphql
