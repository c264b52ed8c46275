// The syntax tree of a GraphQL document. A parsed `Document` owns every node
// and every decoded text in one arena; nothing changes after parsing, so a
// document is shared across threads without locks (the query cache holds
// them). Names and raw number texts are views into the document's own copy
// of the source; string values are decoded into the arena.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::graphql {

struct Location {
  uint32_t line = 0;    // 1-based
  uint32_t column = 0;  // 1-based, in characters
};

struct Value;
struct Type;
struct SelectionSet;

struct Name {
  std::string_view value;
  Location loc;
};

enum class ValueKind : uint8_t { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };

struct ObjectField {
  Name name;
  const Value* value = nullptr;
};

struct Value {
  ValueKind kind = ValueKind::Null;
  Location loc;
  // Variable and enum names, the raw text of numbers, the decoded text of
  // strings.
  std::string_view text;
  bool boolean = false;
  bool block = false;  // a block string
  std::span<const Value* const> list;
  std::span<const ObjectField> fields;
};

enum class TypeKind : uint8_t { Named, List, NonNull };

struct Type {
  TypeKind kind = TypeKind::Named;
  Location loc;
  std::string_view name;     // Named
  const Type* of = nullptr;  // List, NonNull
};

struct Argument {
  Name name;
  const Value* value = nullptr;
};

struct Directive {
  Name name;
  Location loc;  // of the "@"
  std::span<const Argument> arguments;
};

enum class SelectionKind : uint8_t { Field, FragmentSpread, InlineFragment };

struct Selection {
  SelectionKind kind = SelectionKind::Field;
  Location loc;
  Name alias;  // empty when there is none
  Name name;   // field name, or the spread's fragment name
  std::span<const Argument> arguments;
  std::span<const Directive> directives;
  const SelectionSet* selection_set = nullptr;  // null for leaf fields and spreads
  Name type_condition;                          // inline fragments; empty when absent

  std::string_view ResponseKey() const { return alias.value.empty() ? name.value : alias.value; }
};

struct SelectionSet {
  Location loc;
  std::span<const Selection* const> selections;
};

enum class OperationType : uint8_t { Query, Mutation, Subscription };
std::string_view OperationTypeName(OperationType t);

struct VariableDefinition {
  Name name;  // without "$"
  Location loc;
  const Type* type = nullptr;
  const Value* default_value = nullptr;
  std::span<const Directive> directives;
};

struct OperationDefinition {
  OperationType operation = OperationType::Query;
  Location loc;
  Name name;  // empty for anonymous operations
  std::span<const VariableDefinition> variables;
  std::span<const Directive> directives;
  const SelectionSet* selection_set = nullptr;
  bool shorthand = false;  // "{ ... }" alone
};

struct FragmentDefinition {
  Name name;
  Location loc;
  Name type_condition;
  std::span<const Directive> directives;
  const SelectionSet* selection_set = nullptr;
};

// Type system definitions. A description is a string value (null when there
// is none).
struct InputValueDefinition {
  const Value* description = nullptr;
  Name name;
  const Type* type = nullptr;
  const Value* default_value = nullptr;
  std::span<const Directive> directives;
};

struct FieldDefinition {
  const Value* description = nullptr;
  Name name;
  std::span<const InputValueDefinition> arguments;
  const Type* type = nullptr;
  std::span<const Directive> directives;
};

struct EnumValueDefinition {
  const Value* description = nullptr;
  Name name;
  std::span<const Directive> directives;
};

enum class TypeDefKind : uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };
std::string_view TypeDefKindKeyword(TypeDefKind k);  // "scalar", "type", ...

struct TypeDefinition {
  TypeDefKind kind = TypeDefKind::Scalar;
  bool extension = false;
  Location loc;
  const Value* description = nullptr;
  Name name;
  std::span<const Name> interfaces;  // objects, interfaces
  std::span<const Directive> directives;
  std::span<const FieldDefinition> fields;          // objects, interfaces
  std::span<const Name> members;                    // unions
  std::span<const EnumValueDefinition> values;      // enums
  std::span<const InputValueDefinition> input_fields;  // input objects
};

struct RootOperationType {
  OperationType operation = OperationType::Query;
  Name type;
};

struct SchemaDefinition {
  bool extension = false;
  Location loc;
  const Value* description = nullptr;
  std::span<const Directive> directives;
  std::span<const RootOperationType> operations;
};

struct DirectiveDefinition {
  const Value* description = nullptr;
  Location loc;
  Name name;
  std::span<const InputValueDefinition> arguments;
  bool repeatable = false;
  std::span<const Name> locations;
};

enum class DefinitionKind : uint8_t { Operation, Fragment, Schema, Type, Directive };

struct Definition {
  DefinitionKind kind = DefinitionKind::Operation;
  Location loc;
  const OperationDefinition* operation = nullptr;
  const FragmentDefinition* fragment = nullptr;
  const SchemaDefinition* schema = nullptr;
  const TypeDefinition* type = nullptr;
  const DirectiveDefinition* directive = nullptr;

  bool Executable() const { return kind == DefinitionKind::Operation || kind == DefinitionKind::Fragment; }
};

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::span<const Definition> definitions() const { return definitions_; }
  std::string_view source() const { return source_; }
  size_t token_count() const { return token_count_; }

 private:
  friend class Parser;
  std::string source_;
  std::pmr::monotonic_buffer_resource arena_{4096};
  std::span<const Definition> definitions_;
  size_t token_count_ = 0;
};

using DocumentPtr = std::shared_ptr<const Document>;

}  // namespace tavrin::graphql
