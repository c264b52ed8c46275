// Pieces of the connector instance resolvers that their tests reach.
#pragma once

#include <string_view>

#include "lib/graphql/execute.h"

namespace tavrin::sensorgraph {

inline constexpr std::string_view kDatabaseNotInitialized = "database not properly initialized";

// The error of a failed store of a new instance, told by the database
// engine's text: a duplicate name, a missing table, a missing app
// connector, or anything else (the cause is the caller's to log).
graphql::FieldError AddFailure(std::string_view cause, std::string_view name, std::string_view app);

// Whether `part` occurs in `text`, ASCII letters compared without regard to
// case.
bool ContainsFold(std::string_view text, std::string_view part);

}  // namespace tavrin::sensorgraph
