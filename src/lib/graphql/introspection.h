// The introspection system: the resolvers of "__schema", "__type" and the
// meta types (__Schema, __Type, __Field, __InputValue, __EnumValue,
// __Directive) over the schema itself, and the standard introspection query
// that schema tools send.
#pragma once

#include <string_view>

#include "lib/graphql/execute.h"

namespace tavrin::graphql {

// The resolvers of the meta fields and types; "__schema" and "__type" are
// registered under the empty type name (they stand on the query type,
// whatever its name).
const Resolvers& IntrospectionResolvers();

// The introspection query schema tools send (descriptions, deprecations,
// "specifiedByURL", directive repeatability and nine levels of "ofType").
std::string_view StandardIntrospectionQuery();

}  // namespace tavrin::graphql
