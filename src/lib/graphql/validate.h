// Validation of executable documents against a schema: one rule per section
// of the language's validation chapter, each named by its section. Every rule
// runs over one walk of the document that tracks the types in scope.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "lib/graphql/ast.h"
#include "lib/graphql/language.h"
#include "lib/graphql/schema.h"

namespace tavrin::graphql {

struct RuleInfo {
  std::string_view section;  // "5.3.2"
  std::string_view name;     // "Field Selection Merging"
  // The rule of the reference implementation that checks the same: a few of
  // ours share one there ("Input Object Field Names" is part of its check of
  // values).
  std::string_view reference;
};

// Every rule, in section order.
std::span<const RuleInfo> Rules();

struct ValidationError {
  GraphQLError error;
  const RuleInfo* rule = nullptr;
};

// The errors of the document; none when it is valid. Errors are in the
// order the walk meets them, grouped by nothing.
std::vector<ValidationError> Validate(const Schema& schema, const Document& doc);

}  // namespace tavrin::graphql
