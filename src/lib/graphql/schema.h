// The type system built from schema texts (SDL): named types with their
// fields, arguments, enum values and input fields, the directives, and the
// root operation types. Texts may come in any order and extend each other.
// A schema is immutable once built and shared across threads.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/graphql/ast.h"
#include "lib/graphql/language.h"
#include "lib/vxjson/value.h"

namespace tavrin::graphql {

class Schema;
struct NamedType;

// How a custom scalar (or an enum the program binds) reads input values:
// from a literal in the document, and from a variable's JSON value. A hook
// returns the coerced value or the reason it refuses the input. A scalar
// without a literal hook reads a literal as the JSON value it spells (the
// variables inside it replaced) through its value hook; one without hooks
// accepts any value as it is.
struct ScalarCoercion {
  std::function<std::expected<vxjson::JSONValue, std::string>(const Value& literal)> parse_literal;
  std::function<std::expected<vxjson::JSONValue, std::string>(const vxjson::JSONValue& input)> parse_value;
};

struct InputValue {
  std::string_view name;
  const Value* description = nullptr;
  const Type* type = nullptr;
  const Value* default_value = nullptr;
  std::optional<std::string> deprecation_reason;
  Location loc;
  const NamedType* named = nullptr;  // the type at the core of `type`
};

struct Field {
  std::string_view name;
  const Value* description = nullptr;
  std::vector<InputValue> arguments;
  const Type* type = nullptr;
  std::optional<std::string> deprecation_reason;
  Location loc;
  const NamedType* named = nullptr;  // the type at the core of `type`

  const InputValue* Argument(std::string_view n) const;
};

struct EnumValue {
  std::string_view name;
  const Value* description = nullptr;
  std::optional<std::string> deprecation_reason;
};

struct NamedType {
  TypeDefKind kind = TypeDefKind::Scalar;
  std::string_view name;
  const Value* description = nullptr;
  bool builtin = false;  // the specified scalars and the introspection types
  std::optional<std::string> specified_by;
  std::vector<Field> fields;                 // objects, interfaces
  std::vector<const NamedType*> interfaces;  // objects, interfaces
  std::vector<const NamedType*> members;     // unions
  std::vector<EnumValue> values;             // enums
  std::vector<InputValue> input_fields;      // input objects
  const ScalarCoercion* coercion = nullptr;  // custom scalars and enums bound by the program

  const Field* FindField(std::string_view n) const;
  const InputValue* FindInputField(std::string_view n) const;
  const EnumValue* FindValue(std::string_view n) const;

  bool IsLeaf() const { return kind == TypeDefKind::Scalar || kind == TypeDefKind::Enum; }
  bool IsComposite() const {
    return kind == TypeDefKind::Object || kind == TypeDefKind::Interface || kind == TypeDefKind::Union;
  }
  bool IsAbstract() const { return kind == TypeDefKind::Interface || kind == TypeDefKind::Union; }
  bool IsInput() const { return IsLeaf() || kind == TypeDefKind::InputObject; }
  bool IsOutput() const { return kind != TypeDefKind::InputObject; }

 private:
  friend class SchemaBuilder;
  std::unordered_map<std::string_view, size_t> field_index_;
};

struct DirectiveDef {
  std::string_view name;
  const Value* description = nullptr;
  std::vector<InputValue> arguments;
  bool repeatable = false;
  std::vector<std::string_view> locations;
  bool builtin = false;

  const InputValue* Argument(std::string_view n) const;
  bool AllowedAt(std::string_view location) const;
};

class Schema {
 public:
  const NamedType* FindType(std::string_view name) const;
  const DirectiveDef* FindDirective(std::string_view name) const;
  // The named type at the core of a reference (through lists and non-null),
  // or nullptr when the schema has no such type.
  const NamedType* Named(const Type* t) const;

  const NamedType* query() const { return query_; }
  const NamedType* mutation() const { return mutation_; }
  const NamedType* subscription() const { return subscription_; }
  const NamedType* Root(OperationType op) const;
  const Value* description() const { return description_; }

  // Every type in definition order (the built-in ones where first used).
  std::span<const NamedType* const> types() const { return order_; }
  std::span<const DirectiveDef* const> directives() const { return directive_order_; }

  // Whether `t` is one of the concrete types of the abstract type `abstract`.
  bool IsPossibleType(const NamedType* abstract, const NamedType* t) const;
  // The object types an abstract type stands for (the type itself for an
  // object type).
  const std::vector<const NamedType*>& PossibleTypes(const NamedType* t) const;
  // Whether the two composite types share a concrete type.
  bool Overlap(const NamedType* a, const NamedType* b) const;
  // Whether `sub` can be used where `super` is expected (covariance of
  // output types).
  bool IsSubType(const Type* sub, const Type* super) const;
  bool IsInputType(const Type* t) const;
  bool IsOutputType(const Type* t) const;

  // A reference to a named type, for places that hold types as references.
  const Type* Ref(const NamedType* t) const;
  // The field of that name on a composite type, the meta fields included
  // ("__typename" everywhere, "__schema" and "__type" on the query type).
  const Field* FieldOf(const NamedType* parent, std::string_view name) const;

 private:
  friend class SchemaBuilder;
  std::vector<DocumentPtr> documents_;
  std::vector<std::unique_ptr<NamedType>> owned_types_;
  std::vector<std::unique_ptr<DirectiveDef>> owned_directives_;
  std::vector<std::unique_ptr<Type>> owned_refs_;
  std::vector<std::unique_ptr<ScalarCoercion>> owned_coercions_;
  std::unordered_map<std::string_view, const NamedType*> types_;
  std::unordered_map<std::string_view, const DirectiveDef*> directives_;
  std::vector<const NamedType*> order_;
  std::vector<const DirectiveDef*> directive_order_;
  std::unordered_map<const NamedType*, std::vector<const NamedType*>> possible_;
  const NamedType* query_ = nullptr;
  const NamedType* mutation_ = nullptr;
  const NamedType* subscription_ = nullptr;
  const Value* description_ = nullptr;
  std::unordered_map<const NamedType*, const Type*> refs_;
  const NamedType* meta_ = nullptr;
};

using SchemaPtr = std::shared_ptr<const Schema>;

struct SchemaOptions {
  // Custom scalars and enums the program binds, by type name.
  std::map<std::string, ScalarCoercion, std::less<>> coercions;
};

// Builds the schema of the texts (each parsed on its own, then taken as one
// document). Errors name unknown types, duplicate definitions, extensions of
// missing types, wrong implementations of interfaces, and types in the wrong
// position, each with its location.
std::expected<SchemaPtr, std::vector<GraphQLError>> BuildSchema(std::span<const std::string_view> texts,
                                                                const SchemaOptions& options = {});

// The schema as SDL: the root operation types when they are not the
// conventional ones, the directives the texts define, then every type they
// define in definition order, with descriptions, defaults and deprecations.
std::string PrintSchema(const Schema& schema);

// The type reference as text ("[Int!]!").
std::string TypeString(const Type* t);

// The JavaScript text of a double (the layout of Number::toString), which the
// default values in printed schemas use.
std::string NumberText(double d);

}  // namespace tavrin::graphql
