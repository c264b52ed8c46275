// Input coercion: literals in a document and the JSON values of variables
// turned into the values resolvers receive, by their input type. Int is
// 32-bit, Float finite, a single value stands for a one-element list, an
// explicit null differs from an absent value, input-object defaults apply and
// unknown input fields are refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/graphql/ast.h"
#include "lib/graphql/language.h"
#include "lib/graphql/schema.h"
#include "lib/vxjson/value.h"

namespace tavrin::graphql {

// The value of a literal of type `type`, or the reason it cannot have that
// type. Variables in the literal take their values from `variables`; a
// variable missing there counts as absent. `absent` (when given) is set when
// the whole value is an absent variable, which callers treat as "not given".
std::expected<vxjson::JSONValue, std::string> CoerceLiteral(const Schema& schema, const Type* type,
                                                            const Value& literal,
                                                            const vxjson::JSONObject* variables = nullptr,
                                                            bool* absent = nullptr);

// The values of an operation's variables from the request's JSON object:
// defaults for absent ones, errors for missing required ones and for values
// of the wrong type. Error texts name the variable and the path inside it,
// never the value given (variables may hold credentials).
std::expected<vxjson::JSONObject, std::vector<GraphQLError>> CoerceVariableValues(
    const Schema& schema, const OperationDefinition& op, const vxjson::JSONObject& inputs);

// The coerced arguments of a field or directive: given literals, then
// defaults; a required argument left out or null is an error.
std::expected<vxjson::JSONObject, GraphQLError> CoerceArgumentValues(const Schema& schema,
                                                                     std::span<const InputValue> definitions,
                                                                     std::span<const Argument> arguments,
                                                                     const vxjson::JSONObject& variables,
                                                                     Location at);

// The literal text of a coerced value for type `type`, as schema printers
// show defaults; nullopt when the value has no literal form.
std::optional<std::string> LiteralText(const Schema& schema, const Type* type, const vxjson::JSONValue& value);

}  // namespace tavrin::graphql
