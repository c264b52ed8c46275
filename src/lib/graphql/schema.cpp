// The schema builder: built-in definitions first, then the texts' type and
// directive definitions, then their extensions in text order, then the
// checks of the assembled type system.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "lib/graphql/coerce.h"
#include "lib/graphql/schema.h"

namespace tavrin::graphql {

namespace {

// Written in the schema language so that the built-ins pass through the same Parse, AddType and
// AddDirective as the texts. __Meta is only a holder for the three meta fields: Build keeps it in
// meta_ and removes its name from types_, and FieldOf hands out its fields.
constexpr std::string_view kBuiltins = R"(
scalar Int
scalar Float
scalar String
scalar Boolean
scalar ID
directive @include(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @skip(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @deprecated(reason: String = "No longer supported") on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE
directive @specifiedBy(url: String!) on SCALAR
directive @oneOf on INPUT_OBJECT
type __Schema {
  description: String
  types: [__Type!]!
  queryType: __Type!
  mutationType: __Type
  subscriptionType: __Type
  directives: [__Directive!]!
}
type __Type {
  kind: __TypeKind!
  name: String
  description: String
  specifiedByURL: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields(includeDeprecated: Boolean = false): [__InputValue!]
  ofType: __Type
  isOneOf: Boolean
}
enum __TypeKind { SCALAR OBJECT INTERFACE UNION ENUM INPUT_OBJECT LIST NON_NULL }
type __Field {
  name: String!
  description: String
  args(includeDeprecated: Boolean = false): [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}
type __InputValue {
  name: String!
  description: String
  type: __Type!
  defaultValue: String
  isDeprecated: Boolean!
  deprecationReason: String
}
type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}
type __Directive {
  name: String!
  description: String
  isRepeatable: Boolean!
  locations: [__DirectiveLocation!]!
  args(includeDeprecated: Boolean = false): [__InputValue!]!
}
type __Meta {
  __typename: String!
  __schema: __Schema!
  __type(name: String!): __Type
}
enum __DirectiveLocation {
  QUERY MUTATION SUBSCRIPTION FIELD FRAGMENT_DEFINITION FRAGMENT_SPREAD INLINE_FRAGMENT VARIABLE_DEFINITION
  SCHEMA SCALAR OBJECT FIELD_DEFINITION ARGUMENT_DEFINITION INTERFACE UNION ENUM ENUM_VALUE INPUT_OBJECT
  INPUT_FIELD_DEFINITION
}
)";

// CollectDefinitions uses this to let a text repeat one of these scalars without an error.
bool IsSpecifiedScalar(std::string_view n) {
  return n == "Int" || n == "Float" || n == "String" || n == "Boolean" || n == "ID";
}

std::string KindWord(TypeDefKind k) {
  switch (k) {
    case TypeDefKind::Scalar: return "scalar";
    case TypeDefKind::Object: return "object";
    case TypeDefKind::Interface: return "interface";
    case TypeDefKind::Union: return "union";
    case TypeDefKind::Enum: return "enum";
    case TypeDefKind::InputObject: return "input object";
  }
  // Reached only for a value outside the enumerators, since the cases above all return.
  return "";
}

}  // namespace

const InputValue* Field::Argument(std::string_view n) const {
  for (const auto& a : arguments)
    if (a.name == n) return &a;
  return nullptr;
}

const InputValue* DirectiveDef::Argument(std::string_view n) const {
  for (const auto& a : arguments)
    if (a.name == n) return &a;
  return nullptr;
}

bool DirectiveDef::AllowedAt(std::string_view location) const {
  return std::find(locations.begin(), locations.end(), location) != locations.end();
}

// The index maps a name to a position, not to an address. One field_index_ serves fields,
// input_fields and values alike, so the position has meaning only for the vector that the type's
// kind fills. Check the kind before calling, as FieldOf does; the same holds for FindInputField
// and FindValue.
const Field* NamedType::FindField(std::string_view n) const {
  auto it = field_index_.find(n);
  return it == field_index_.end() ? nullptr : &fields[it->second];
}

const InputValue* NamedType::FindInputField(std::string_view n) const {
  auto it = field_index_.find(n);
  return it == field_index_.end() ? nullptr : &input_fields[it->second];
}

const EnumValue* NamedType::FindValue(std::string_view n) const {
  auto it = field_index_.find(n);
  return it == field_index_.end() ? nullptr : &values[it->second];
}

// Gives nullptr for an unknown name, and after Build also for __Meta, whose entry is erased.
const NamedType* Schema::FindType(std::string_view name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second;
}

const DirectiveDef* Schema::FindDirective(std::string_view name) const {
  auto it = directives_.find(name);
  return it == directives_.end() ? nullptr : it->second;
}

// Peels list and non-null wrappers until a name is left. For [Int!]! it passes the outer non-null,
// the list and the inner non-null, then looks up Int. A null type or an unknown name gives
// nullptr.
const NamedType* Schema::Named(const Type* t) const {
  while (t && t->kind != TypeKind::Named) t = t->of;
  return t ? FindType(t->name) : nullptr;
}

// A null result means that the schema offers no such operation.
const NamedType* Schema::Root(OperationType op) const {
  switch (op) {
    case OperationType::Query: return query_;
    case OperationType::Mutation: return mutation_;
    case OperationType::Subscription: return subscription_;
  }
  return nullptr;
}

const std::vector<const NamedType*>& Schema::PossibleTypes(const NamedType* t) const {
  // The function returns a reference, so the empty answer needs an object that outlives the call.
  // Types without an entry, such as scalars or an interface no object implements, end up here.
  static const std::vector<const NamedType*> kNone;
  auto it = possible_.find(t);
  return it == possible_.end() ? kNone : it->second;
}

bool Schema::IsPossibleType(const NamedType* abstract, const NamedType* t) const {
  const auto& p = PossibleTypes(abstract);
  return std::find(p.begin(), p.end(), t) != p.end();
}

// Tells whether some object type could satisfy both a and b. Two abstract types overlap when they
// share a possible object; an abstract and a concrete one overlap when the concrete one is
// possible for the other; two different concrete types never do.
bool Schema::Overlap(const NamedType* a, const NamedType* b) const {
  if (a == b) return true;
  if (a->IsAbstract()) {
    if (b->IsAbstract()) {
      for (const auto* t : PossibleTypes(b))
        if (IsPossibleType(a, t)) return true;
      return false;
    }
    return IsPossibleType(a, b);
  }
  if (b->IsAbstract()) return IsPossibleType(b, a);
  return false;
}

// Tells whether a value of type sub can stand wherever super is expected. Wrappers are compared
// from the outside in, then the names. For sub [Dog!]! and super [Pet], the outer non-null of sub
// is dropped, the lists match, the inner non-null is dropped, and Dog must then be Pet or one of
// its subtypes.
bool Schema::IsSubType(const Type* sub, const Type* super) const {
  if (super->kind == TypeKind::NonNull) {
    // A non-null super demands a non-null sub at the same depth, so Int does not satisfy Int!. The
    // reverse case below only strips sub, because a value that is never null also fits a nullable
    // place.
    if (sub->kind == TypeKind::NonNull) return IsSubType(sub->of, super->of);
    return false;
  }
  if (sub->kind == TypeKind::NonNull) return IsSubType(sub->of, super);
  if (super->kind == TypeKind::List) return sub->kind == TypeKind::List && IsSubType(sub->of, super->of);
  // super is a plain name by now, so a list on the other side cannot match it.
  if (sub->kind == TypeKind::List) return false;
  const NamedType* a = FindType(sub->name);
  const NamedType* b = FindType(super->name);
  if (!a || !b) return false;
  if (a == b) return true;
  if (!b->IsAbstract()) return false;
  // possible_ lists object types only, so an interface that implements another interface would not
  // be found there. The declared interfaces are searched instead, which covers objects and
  // interfaces alike.
  if (b->kind == TypeDefKind::Interface && (a->kind == TypeDefKind::Interface || a->kind == TypeDefKind::Object))
    return std::find(a->interfaces.begin(), a->interfaces.end(), b) != a->interfaces.end();
  return IsPossibleType(b, a);
}

bool Schema::IsInputType(const Type* t) const {
  const NamedType* n = Named(t);
  return n && n->IsInput();
}

bool Schema::IsOutputType(const Type* t) const {
  const NamedType* n = Named(t);
  return n && n->IsOutput();
}

// Hands out a plain named reference for code that needs a Type node rather than a NamedType. Build
// makes one for each type in order_ and the schema owns it, so the pointer lives as long as the
// schema; a type outside order_ gives nullptr.
const Type* Schema::Ref(const NamedType* t) const {
  auto it = refs_.find(t);
  return it == refs_.end() ? nullptr : it->second;
}

// Meta fields are tried first because they belong to no declared type: __typename is found on a
// composite parent, __schema and __type only on the query root. They come before the kind test so
// that __typename depends on IsComposite alone.
const Field* Schema::FieldOf(const NamedType* parent, std::string_view name) const {
  if (!parent) return nullptr;
  if (name.starts_with("__") && meta_) {
    if (name == "__typename" && parent->IsComposite()) return meta_->FindField(name);
    if ((name == "__schema" || name == "__type") && parent == query_) return meta_->FindField(name);
  }
  // FindField reads an index shared with input fields and enum values, so other kinds must be
  // stopped before the lookup.
  if (parent->kind != TypeDefKind::Object && parent->kind != TypeDefKind::Interface) return nullptr;
  return parent->FindField(name);
}

std::string TypeString(const Type* t) { return PrintType(*t); }

// Carries the state of one build. Later stages rely on what earlier ones filled in: definitions,
// then extensions, then references, roots, order and checks. Errors gather in errors_ so that one
// run can report several. The maps and the schema are only ever added to between calls, so a
// builder serves a single Build.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(const SchemaOptions& options) : options_(options), s_(std::make_shared<Schema>()) {}

  std::expected<SchemaPtr, std::vector<GraphQLError>> Build(std::span<const std::string_view> texts) {
    auto builtins = Parse(kBuiltins);
    if (!builtins) return std::unexpected(std::vector{builtins.error()});
    s_->documents_.push_back(*builtins);
    for (auto text : texts) {
      auto doc = Parse(text);
      // A syntax error ends the build at once with that single error, unlike the later stages,
      // which collect theirs.
      if (!doc) return std::unexpected(std::vector{doc.error()});
      s_->documents_.push_back(*doc);
    }
    std::vector<const Definition*> defs;
    // Document 0 holds the built-ins and is left out of defs, so the checks that walk defs see
    // only what the texts wrote. The pointers stay good because the schema keeps the documents.
    for (size_t i = 1; i < s_->documents_.size(); ++i)
      for (const auto& d : s_->documents_[i]->definitions()) defs.push_back(&d);
    // The built-ins must be registered before CollectDefinitions, which finds clashes with them by
    // looking in types_.
    for (const auto& d : s_->documents_[0]->definitions()) {
      if (d.kind == DefinitionKind::Type) AddType(*d.type, true);
      if (d.kind == DefinitionKind::Directive) AddDirective(*d.directive, true);
    }
    CollectDefinitions(defs);
    if (!errors_.empty()) return std::unexpected(errors_);
    // Extensions wait until all the definitions are in, so a text may extend a type that is
    // defined further down or in a later text.
    for (const auto* d : defs)
      if (d->kind == DefinitionKind::Type && d->type->extension) Extend(*d->type);
    if (!errors_.empty()) return std::unexpected(errors_);
    ResolveReferences();
    // Past this point every type name used by a field, argument or input field is known. The steps
    // below add errors without stopping, so root, directive and validation errors come back
    // together.
    if (!errors_.empty()) return std::unexpected(errors_);
    AssignRoots(defs);
    // The meta fields live on a type of their own that no document names.
    s_->meta_ = s_->FindType("__Meta");
    // Erased only after meta_ has been set. The type itself stays alive in owned_types_, so the
    // pointer holds and the loop below still resolves its fields. The name must be gone before the
    // schema is used, or a lookup would find it.
    s_->types_.erase("__Meta");
    // Relies on meta_ to keep the holder type out of the listing, and fills order_ and possible_,
    // which the reference loop and Validate read.
    Order(defs);
    // Stores the innermost type of each field and argument beside it, so that later users need no
    // lookup by name. Extensions have been applied by now, so the fields they added are covered as
    // well.
    for (auto& owned : s_->owned_types_) {
      for (auto& f : owned->fields) {
        f.named = s_->Named(f.type);
        for (auto& a : f.arguments) a.named = s_->Named(a.type);
      }
      for (auto& f : owned->input_fields) f.named = s_->Named(f.type);
    }
    for (auto& d : s_->owned_directives_)
      for (auto& a : d->arguments) a.named = s_->Named(a.type);
    // The nodes are held by unique_ptr, so the raw pointers in refs_ survive the growth of
    // owned_refs_.
    for (const auto* t : s_->order_) {
      auto ref = std::make_unique<Type>();
      ref->kind = TypeKind::Named;
      ref->name = t->name;
      s_->refs_[t] = ref.get();
      s_->owned_refs_.push_back(std::move(ref));
    }
    CheckDirectiveUses(defs);
    // Runs last because it asks for roots, possible types and resolved interfaces, which the steps
    // above supply.
    Validate();
    if (!errors_.empty()) return std::unexpected(errors_);
    return std::shared_ptr<const Schema>(s_);
  }

 private:
  void Error(std::string msg, std::vector<Location> locs) { errors_.push_back(GraphQLError{std::move(msg), std::move(locs)}); }

  // Turns the directive into a reason, where nullopt means not deprecated. Without a reason
  // argument the text must equal the default declared in kBuiltins, since that default is not read
  // from there. A reason that is not a string, such as null, gives nullopt.
  static std::optional<std::string> Deprecation(std::span<const Directive> ds) {
    for (const auto& d : ds) {
      if (d.name.value != "deprecated") continue;
      for (const auto& a : d.arguments) {
        if (a.name.value != "reason") continue;
        if (a.value->kind == ValueKind::String) return std::string(a.value->text);
        return std::nullopt;
      }
      return std::string("No longer supported");
    }
    return std::nullopt;
  }

  // Only the deprecation reason is carried over from the directives; their use is checked later
  // from the definitions themselves. The named link is set by Build once all types are known.
  static InputValue MakeInput(const InputValueDefinition& d) {
    return InputValue{d.name.value, d.description, d.type, d.default_value, Deprecation(d.directives), d.name.loc};
  }

  // Serves a definition and each of its extensions, with field_index_ carrying over between the
  // calls. A field repeated in an extension is therefore caught too: the first one stays and the
  // repeat is reported and dropped.
  void AddFields(NamedType& t, std::span<const FieldDefinition> fields) {
    for (const auto& f : fields) {
      if (t.field_index_.contains(f.name.value)) {
        Error("Field \"" + std::string(t.name) + "." + std::string(f.name.value) + "\" can only be defined once.",
              {f.name.loc});
        continue;
      }
      Field field{f.name.value, f.description, {}, f.type, Deprecation(f.directives), f.name.loc};
      // Argument names need to be unique only within their field, so the set starts empty for each
      // one.
      std::set<std::string_view> seen;
      for (const auto& a : f.arguments) {
        if (!seen.insert(a.name.value).second) {
          Error("Argument \"" + std::string(t.name) + "." + std::string(f.name.value) + "(" +
                    std::string(a.name.value) + ":)\" can only be defined once.",
                {a.name.loc});
          continue;
        }
        field.arguments.push_back(MakeInput(a));
      }
      // Taken before the push, the size is the slot that the new field is about to fill. A
      // position stays right when a later extension makes the vector grow, where a pointer would
      // not.
      t.field_index_[f.name.value] = t.fields.size();
      t.fields.push_back(std::move(field));
    }
  }

  void AddInputFields(NamedType& t, std::span<const InputValueDefinition> fields) {
    for (const auto& f : fields) {
      if (t.field_index_.contains(f.name.value)) {
        Error("Field \"" + std::string(t.name) + "." + std::string(f.name.value) + "\" can only be defined once.",
              {f.name.loc});
        continue;
      }
      // Positions refer to input_fields here, although the map is the same one that AddFields
      // fills.
      t.field_index_[f.name.value] = t.input_fields.size();
      t.input_fields.push_back(MakeInput(f));
    }
  }

  void AddValues(NamedType& t, std::span<const EnumValueDefinition> values) {
    for (const auto& v : values) {
      if (t.field_index_.contains(v.name.value)) {
        Error("Enum value \"" + std::string(t.name) + "." + std::string(v.name.value) + "\" can only be defined once.",
              {v.name.loc});
        continue;
      }
      // For enums the shared map holds positions in values, which FindValue relies on.
      t.field_index_[v.name.value] = t.values.size();
      t.values.push_back(EnumValue{v.name.value, v.description, Deprecation(v.directives)});
    }
  }

  // Only the names are noted, because an interface or member may be defined later than the type
  // that mentions it. Extensions append to the same entry, and ResolveReferences turns the names
  // into pointers.
  void AddMembers(const TypeDefinition& d) {
    auto& names = pending_[d.name.value];
    for (const auto& n : d.interfaces) names.interfaces.push_back(n);
    for (const auto& n : d.members) names.members.push_back(n);
  }

  void AddType(const TypeDefinition& d, bool builtin) {
    auto t = std::make_unique<NamedType>();
    t->kind = d.kind;
    t->name = d.name.value;
    t->description = d.description;
    t->builtin = builtin;
    for (const auto& dir : d.directives)
      if (dir.name.value == "specifiedBy")
        for (const auto& a : dir.arguments)
          if (a.name.value == "url" && a.value->kind == ValueKind::String) t->specified_by = std::string(a.value->text);
    // Hooks are matched by type name alone, so a hook for Time takes effect once a text declares
    // that type.
    auto hook = options_.coercions.find(d.name.value);
    if (hook != options_.coercions.end()) {
      // The schema outlives the options it was built with.
      s_->owned_coercions_.push_back(std::make_unique<ScalarCoercion>(hook->second));
      t->coercion = s_->owned_coercions_.back().get();
    }
    AddFields(*t, d.fields);
    AddInputFields(*t, d.input_fields);
    AddValues(*t, d.values);
    AddMembers(d);
    // Points into a document that the schema keeps. LocOf uses it to place errors that concern the
    // whole type.
    defs_[t->name] = &d;
    s_->types_[t->name] = t.get();
    // Moving the unique_ptr does not move the type, so the address just stored in types_ remains
    // right.
    s_->owned_types_.push_back(std::move(t));
  }

  void AddDirective(const DirectiveDefinition& d, bool builtin) {
    auto dir = std::make_unique<DirectiveDef>();
    dir->name = d.name.value;
    dir->description = d.description;
    dir->repeatable = d.repeatable;
    dir->builtin = builtin;
    std::set<std::string_view> seen;
    for (const auto& a : d.arguments) {
      if (!seen.insert(a.name.value).second) {
        Error("Argument \"@" + std::string(d.name.value) + "(" + std::string(a.name.value) +
                  ":)\" can only be defined once.",
              {a.name.loc});
        continue;
      }
      dir->arguments.push_back(MakeInput(a));
    }
    for (const auto& l : d.locations) dir->locations.push_back(l.value);
    // A later directive of the same name takes over the lookup entry, which is how a text's own
    // version displaces a built-in one. Both stay owned, and Order decides which is listed.
    s_->directives_[dir->name] = dir.get();
    s_->owned_directives_.push_back(std::move(dir));
  }

  // Registers the definitions of the texts and leaves extensions alone. Names seen in the texts
  // are tracked apart from types_, so that a name defined twice and a clash with a built-in get
  // different messages.
  void CollectDefinitions(const std::vector<const Definition*>& defs) {
    std::unordered_set<std::string_view> user_types, user_directives;
    const SchemaDefinition* schema_def = nullptr;
    for (const auto* d : defs) {
      switch (d->kind) {
        case DefinitionKind::Operation:
        case DefinitionKind::Fragment:
          Error("The schema texts may hold type system definitions only.", {d->loc});
          break;
        case DefinitionKind::Schema:
          // Schema extensions do not count here; AssignRoots reads their operations.
          if (!d->schema->extension) {
            if (schema_def) Error("Must provide only one schema definition.", {d->loc});
            schema_def = d->schema;
          }
          break;
        case DefinitionKind::Type: {
          const auto& t = *d->type;
          if (t.extension) break;
          if (!user_types.insert(t.name.value).second) {
            Error("There can be only one type named \"" + std::string(t.name.value) + "\".", {t.name.loc});
            break;
          }
          // A text may repeat a specified scalar; the built-in one stays.
          if (IsSpecifiedScalar(t.name.value) && t.kind == TypeDefKind::Scalar) break;
          // A repeat within the texts was caught above, so a hit here can only be a built-in type.
          // This is also where a specified name used with another kind ends, such as an object
          // type called Int.
          if (s_->types_.contains(t.name.value)) {
            Error("Type \"" + std::string(t.name.value) + "\" is built in and cannot be defined again.", {t.name.loc});
            break;
          }
          AddType(t, false);
          break;
        }
        case DefinitionKind::Directive: {
          const auto& dd = *d->directive;
          // Only directives from the texts are in this set, so defining @skip once is accepted as
          // a replacement, while defining it twice is an error.
          if (!user_directives.insert(dd.name.value).second) {
            Error("There can be only one directive named \"@" + std::string(dd.name.value) + "\".", {dd.name.loc});
            break;
          }
          AddDirective(dd, false);
          break;
        }
      }
    }
    // Needs a second pass because a directive's arguments may name types defined after it.
    // ResolveReferences walks types only, so directive arguments are covered here.
    for (const auto* d : defs)
      if (d->kind == DefinitionKind::Directive) CheckTypeRefs(d->directive->arguments);
  }

  // Adds the parts of an extension through the same helpers as AddType, so the rules on duplicates
  // span the definition and all its extensions. An unknown type, another kind or a built-in type
  // is reported and nothing is added.
  void Extend(const TypeDefinition& ext) {
    auto it = s_->types_.find(ext.name.value);
    if (it == s_->types_.end()) {
      Error("Cannot extend type \"" + std::string(ext.name.value) + "\" because it is not defined.", {ext.name.loc});
      return;
    }
    // types_ hands out const pointers, but AddType created the object as non-const, so removing
    // the const to change it is well defined.
    auto* t = const_cast<NamedType*>(it->second);
    if (t->kind != ext.kind || t->builtin) {
      Error("Cannot extend non-" + KindWord(ext.kind) + " type \"" + std::string(ext.name.value) + "\".", {ext.name.loc});
      return;
    }
    AddFields(*t, ext.fields);
    AddInputFields(*t, ext.input_fields);
    AddValues(*t, ext.values);
    AddMembers(ext);
    extensions_[t->name].push_back(&ext);
    for (const auto& dir : ext.directives)
      if (dir.name.value == "specifiedBy")
        for (const auto& a : dir.arguments)
          if (a.name.value == "url" && a.value->kind == ValueKind::String) t->specified_by = std::string(a.value->text);
  }

  // Looks only at the innermost name and reports at its position, so for [Missing!]! the error
  // points at Missing and not at the brackets.
  void CheckTypeRef(const Type* t) {
    const Type* n = t;
    while (n->kind != TypeKind::Named) n = n->of;
    if (!s_->types_.contains(n->name)) Error("Unknown type \"" + std::string(n->name) + "\".", {n->loc});
  }

  // Two overloads are needed: this one takes arguments already converted into the schema, the
  // other those still in a parsed directive definition.
  void CheckTypeRefs(std::span<const InputValue> values) {
    for (const auto& v : values) CheckTypeRef(v.type);
  }
  void CheckTypeRefs(std::span<const InputValueDefinition> values) {
    for (const auto& v : values) CheckTypeRef(v.type);
  }

  // Checks that each type name used exists and turns the noted interface and member names into
  // pointers. It must follow the extensions, since they add both fields and pending names.
  void ResolveReferences() {
    for (auto& owned : s_->owned_types_) {
      NamedType& t = *owned;
      for (const auto& f : t.fields) {
        CheckTypeRef(f.type);
        CheckTypeRefs(f.arguments);
      }
      CheckTypeRefs(t.input_fields);
      auto p = pending_.find(t.name);
      if (p == pending_.end()) continue;
      std::set<std::string_view> seen;
      for (const auto& n : p->second.interfaces) {
        auto* i = s_->FindType(n.value);
        if (!i) {
          Error("Unknown type \"" + std::string(n.value) + "\".", {n.loc});
          continue;
        }
        // The set spans the definition and its extensions, so naming an interface in the type and
        // again in its extension is an error.
        if (!seen.insert(n.value).second) {
          Error("Type " + std::string(t.name) + " can only implement " + std::string(n.value) + " once.", {n.loc});
          continue;
        }
        t.interfaces.push_back(i);
      }
      // Members are a separate list, so the interface names must not count against them.
      seen.clear();
      for (const auto& n : p->second.members) {
        auto* m = s_->FindType(n.value);
        if (!m) {
          Error("Unknown type \"" + std::string(n.value) + "\".", {n.loc});
          continue;
        }
        if (!seen.insert(n.value).second) {
          Error("Union type " + std::string(t.name) + " can only include type " + std::string(n.value) + " once.",
                {n.loc});
          continue;
        }
        t.members.push_back(m);
      }
    }
  }

  // An explicit schema definition names the roots; without one, types with the usual names are
  // used. Missing roots are left null here, and Validate insists on a query root.
  void AssignRoots(const std::vector<const Definition*>& defs) {
    bool has_schema_def = false;
    std::set<OperationType> seen;
    for (const auto* d : defs) {
      if (d->kind != DefinitionKind::Schema) continue;
      if (!d->schema->extension) {
        has_schema_def = true;
        s_->description_ = d->schema->description;
      }
      // Operations of schema extensions are read as well, with one shared set, so an extension
      // cannot name an operation a second time.
      for (const auto& op : d->schema->operations) {
        if (!seen.insert(op.operation).second) {
          Error("There can be only one " + std::string(OperationTypeName(op.operation)) + " type in schema.",
                {op.type.loc});
          continue;
        }
        const NamedType* t = s_->FindType(op.type.value);
        if (!t) {
          Error("Unknown type \"" + std::string(op.type.value) + "\".", {op.type.loc});
          continue;
        }
        switch (op.operation) {
          case OperationType::Query: s_->query_ = t; break;
          case OperationType::Mutation: s_->mutation_ = t; break;
          case OperationType::Subscription: s_->subscription_ = t; break;
        }
      }
    }
    // Only roots still empty are filled. If the texts hold just an extension that sets mutation to
    // M, then M stays and the query root is looked up as Query. With a schema definition nothing
    // is guessed: a type called Mutation that it leaves out is no root.
    if (!has_schema_def) {
      auto pick = [&](std::string_view name) -> const NamedType* {
        auto* t = s_->FindType(name);
        return t && !t->builtin ? t : nullptr;
      };
      if (!s_->query_) s_->query_ = pick("Query");
      if (!s_->mutation_) s_->mutation_ = pick("Mutation");
      if (!s_->subscription_) s_->subscription_ = pick("Subscription");
    }
  }

  // Definition order: the texts' types as first defined; the specified
  // scalars the texts use where they are first reached.
  void Order(const std::vector<const Definition*>& defs) {
    std::unordered_set<const NamedType*> seen;
    std::vector<const NamedType*> order;
    // Appends a type and then all it refers to, depth first. Recording the type before following
    // its references ends the recursion on loops such as __Type to __Field and back.
    std::function<void(const NamedType*)> visit = [&](const NamedType* t) {
      if (!t || !seen.insert(t).second) return;
      order.push_back(t);
      for (const auto* i : t->interfaces) visit(i);
      for (const auto* m : t->members) visit(m);
      for (const auto& f : t->fields) {
        visit(s_->Named(f.type));
        for (const auto& a : f.arguments) visit(s_->Named(a.type));
      }
      for (const auto& f : t->input_fields) visit(s_->Named(f.type));
    };
    std::vector<const NamedType*> declared;
    for (const auto* d : defs)
      if (d->kind == DefinitionKind::Type && !d->type->extension) {
        // A text's repeat of a specified scalar resolves to the built-in type, which the builtin
        // test keeps out of the declared list.
        auto* t = s_->FindType(d->type->name.value);
        if (t && !t->builtin && std::find(declared.begin(), declared.end(), t) == declared.end()) declared.push_back(t);
      }
    // All declared types are marked as seen first, so the walk below can add only built-in types
    // after them. With A using Int and B using String, the order is A, B, Int, String, then the
    // remaining built-ins.
    for (const auto* t : declared) {
      seen.insert(t);
      order.push_back(t);
    }
    // The references are walked here directly because visit would return at once for a type
    // already marked.
    for (const auto* t : declared) {
      for (const auto* i : t->interfaces) visit(i);
      for (const auto* m : t->members) visit(m);
      for (const auto& f : t->fields) {
        visit(s_->Named(f.type));
        for (const auto& a : f.arguments) visit(s_->Named(a.type));
      }
      for (const auto& f : t->input_fields) visit(s_->Named(f.type));
    }
    // Picks up what no declared type reaches, such as the introspection types, so order_ ends up
    // with every type but the meta holder.
    for (const auto& owned : s_->owned_types_)
      if (owned.get() != s_->meta_) visit(owned.get());
    s_->order_ = std::move(order);
    for (const auto& owned : s_->owned_directives_)
      if (!owned->builtin) s_->directive_order_.push_back(owned.get());
    for (const auto& owned : s_->owned_directives_) {
      // A text's own definition of a specified directive takes its place.
      if (!owned->builtin) continue;
      bool replaced = false;
      for (const auto* d : s_->directive_order_) replaced = replaced || (!d->builtin && d->name == owned->name);
      if (!replaced) s_->directive_order_.push_back(owned.get());
    }
    // The user's definition wins in the lookup, too.
    for (const auto* d : s_->directive_order_) s_->directives_[d->name] = d;
    for (const auto* t : s_->order_) {
      if (t->kind == TypeDefKind::Union) s_->possible_[t] = t->members;
      // An object is its own only possible type, so callers can treat concrete and abstract types
      // alike.
      if (t->kind == TypeDefKind::Object) s_->possible_[t] = {t};
    }
    // Interfaces collect their objects in listing order. Only objects are added, which IsSubType
    // must allow for when it compares two interfaces.
    for (const auto* t : s_->order_)
      if (t->kind == TypeDefKind::Object)
        for (const auto* i : t->interfaces) s_->possible_[i].push_back(t);
  }

  // Directives used in the texts: known, allowed where used, not repeated,
  // their arguments known and the required ones given.
  void CheckDirectives(std::span<const Directive> ds, std::string_view location) {
    std::set<std::string_view> seen;
    for (const auto& d : ds) {
      const DirectiveDef* def = s_->FindDirective(d.name.value);
      if (!def) {
        Error("Unknown directive \"@" + std::string(d.name.value) + "\".", {d.loc});
        // Without a definition there is nothing to check the location or arguments against.
        continue;
      }
      if (!def->AllowedAt(location))
        Error("Directive \"@" + std::string(d.name.value) + "\" may not be used on " + std::string(location) + ".",
              {d.loc});
      // The name is recorded only for directives that may not repeat; the second use then fails to
      // insert and is reported.
      if (!def->repeatable && !seen.insert(d.name.value).second)
        Error("The directive \"@" + std::string(d.name.value) + "\" can only be used once at this location.", {d.loc});
      std::set<std::string_view> args;
      for (const auto& a : d.arguments) {
        if (!def->Argument(a.name.value))
          Error("Unknown argument \"" + std::string(a.name.value) + "\" on directive \"@" + std::string(d.name.value) +
                    "\".",
                {a.name.loc});
        if (!args.insert(a.name.value).second)
          Error("There can be only one argument named \"" + std::string(a.name.value) + "\".", {a.name.loc});
      }
      // Required means non-null without a default. Using @include without its if argument is
      // reported, while @deprecated may leave out its nullable reason.
      for (const auto& a : def->arguments)
        if (a.type->kind == TypeKind::NonNull && !a.default_value && !args.contains(a.name))
          Error("Directive \"@" + std::string(d.name.value) + "\" argument \"" + std::string(a.name) + "\" of type \"" +
                    TypeString(a.type) + "\" is required, but it was not provided.",
                {d.loc});
    }
  }

  void CheckInputDefs(std::span<const InputValueDefinition> vs, std::string_view location) {
    for (const auto& v : vs) CheckDirectives(v.directives, location);
  }

  // Works on the parsed definitions rather than the built types, because the built types keep only
  // the deprecation reason and the URL. Extensions are part of defs, so their directives are
  // checked as well.
  void CheckDirectiveUses(const std::vector<const Definition*>& defs) {
    for (const auto* d : defs) {
      if (d->kind == DefinitionKind::Schema) CheckDirectives(d->schema->directives, "SCHEMA");
      if (d->kind == DefinitionKind::Directive) CheckInputDefs(d->directive->arguments, "ARGUMENT_DEFINITION");
      if (d->kind != DefinitionKind::Type) continue;
      const auto& t = *d->type;
      static constexpr std::string_view kLocations[] = {"SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT"};
      // The array is indexed by the numeric value of the kind, so its order must follow the
      // enumerators of TypeDefKind. Change both together, or directives would be checked against
      // the wrong location.
      CheckDirectives(t.directives, kLocations[static_cast<int>(t.kind)]);
      for (const auto& f : t.fields) {
        CheckDirectives(f.directives, "FIELD_DEFINITION");
        CheckInputDefs(f.arguments, "ARGUMENT_DEFINITION");
      }
      for (const auto& v : t.values) CheckDirectives(v.directives, "ENUM_VALUE");
      CheckInputDefs(t.input_fields, "INPUT_FIELD_DEFINITION");
    }
  }

  const TypeDefinition* DefOf(const NamedType* t) const {
    auto it = defs_.find(t->name);
    return it == defs_.end() ? nullptr : it->second;
  }

  // Gives the place of the original definition, even when the part at fault came from an
  // extension. A type without a definition gets an empty location.
  Location LocOf(const NamedType* t) const {
    auto* d = DefOf(t);
    return d ? d->name.loc : Location{};
  }

  // Checks one interface that t declares: interfaces it inherits, then each field's type and
  // arguments. The two early returns leave out comparisons that would make no sense for a
  // non-interface or for t itself.
  void CheckImplementation(const NamedType* t, const NamedType* iface) {
    std::string tn(t->name), in(iface->name);
    if (iface->kind != TypeDefKind::Interface) {
      Error("Type " + tn + " must only implement Interface types, it cannot implement " + in + ".", {LocOf(t)});
      return;
    }
    if (t == iface) {
      Error("Type " + tn + " cannot implement itself because it would create a circular reference.", {LocOf(t)});
      return;
    }
    // If Node is implemented by Resource, a type implementing Resource must list Node too.
    // IsSubType searches only the direct list, so it depends on this rule. t itself is passed over
    // because it cannot be asked to implement itself.
    for (const auto* transitive : iface->interfaces)
      if (transitive != t && std::find(t->interfaces.begin(), t->interfaces.end(), transitive) == t->interfaces.end())
        Error("Type " + tn + " must implement " + std::string(transitive->name) + " because it is implemented by " + in +
                  ".",
              {LocOf(t)});
    for (const auto& f : iface->fields) {
      const Field* mine = t->FindField(f.name);
      std::string fn = in + "." + std::string(f.name);
      if (!mine) {
        Error("Interface field " + fn + " expected but " + tn + " does not provide it.", {LocOf(t)});
        continue;
      }
      // A field may narrow the interface's type: Pet may become Dog or Pet!, but Pet! may not
      // become Pet, since callers of the interface count on a value.
      if (!s_->IsSubType(mine->type, f.type))
        Error("Interface field " + fn + " expects type " + TypeString(f.type) + " but " + tn + "." +
                  std::string(f.name) + " is type " + TypeString(mine->type) + ".",
              {mine->loc});
      for (const auto& a : f.arguments) {
        const InputValue* ma = mine->Argument(a.name);
        if (!ma) {
          Error("Interface field argument " + fn + "(" + std::string(a.name) + ":) expected but " + tn + "." +
                    std::string(f.name) + " does not provide it.",
                {mine->loc});
          continue;
        }
        // Arguments must match exactly, unlike field types, so the printed forms are compared:
        // [Int] and [Int!] differ.
        if (TypeString(ma->type) != TypeString(a.type))
          Error("Interface field argument " + fn + "(" + std::string(a.name) + ":) expects type " +
                    TypeString(a.type) + " but " + tn + "." + std::string(f.name) + "(" + std::string(a.name) +
                    ":) is type " + TypeString(ma->type) + ".",
                {ma->loc});
      }
      // Extra arguments are allowed only if they can be left out, because a query written against
      // the interface does not know about them.
      for (const auto& ma : mine->arguments)
        if (!f.Argument(ma.name) && ma.type->kind == TypeKind::NonNull && !ma.default_value)
          Error("Object field " + tn + "." + std::string(f.name) + " includes required argument " +
                    std::string(ma.name) + " that is missing from the Interface field " + fn + ".",
                {ma.loc});
    }
  }

  // Called only for names from the texts, as the introspection types themselves begin with two
  // underscores.
  void CheckName(std::string_view name, Location loc) {
    if (name.starts_with("__"))
      Error("Name \"" + std::string(name) + "\" must not begin with \"__\", which is reserved by GraphQL introspection.",
            {loc});
  }

  // The owner is the printed prefix for messages, such as Query.user for a field or @name for a
  // directive.
  void CheckArguments(std::string_view owner, std::span<const InputValue> args) {
    for (const auto& a : args) {
      CheckName(a.name, a.loc);
      if (!s_->IsInputType(a.type))
        Error("The type of " + std::string(owner) + "(" + std::string(a.name) + ":) must be Input Type but got: " +
                  TypeString(a.type) + ".",
              {a.loc});
      // A required argument cannot be dropped by clients, so marking it deprecated would leave
      // them no way to comply. A default value or a nullable type lifts the restriction.
      if (a.type->kind == TypeKind::NonNull && !a.default_value && a.deprecation_reason)
        Error("Required argument " + std::string(owner) + "(" + std::string(a.name) + ":) cannot be deprecated.",
              {a.loc});
    }
  }

  // Checks the finished type system and keeps going after each error. Built-in types and
  // directives are skipped.
  void Validate() {
    if (!s_->query_) Error("Query root type must be provided.", {});
    for (auto op : {OperationType::Query, OperationType::Mutation, OperationType::Subscription}) {
      const NamedType* r = s_->Root(op);
      if (r && r->kind != TypeDefKind::Object) {
        std::string word(OperationTypeName(op));
        // Capitalises the word for the message, q becoming Q; this works only for a name that
        // starts with a lower-case ASCII letter.
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
        Error(word + " root type must be Object type, it cannot be " + std::string(r->name) + ".", {LocOf(r)});
      }
    }
    for (const auto* d : s_->directive_order_) {
      if (d->builtin) continue;
      CheckName(d->name, {});
      CheckArguments("@" + std::string(d->name), d->arguments);
    }
    for (const auto* t : s_->order_) {
      if (t->builtin) continue;
      CheckName(t->name, LocOf(t));
      std::string tn(t->name);
      switch (t->kind) {
        case TypeDefKind::Object:
        case TypeDefKind::Interface:
          if (t->fields.empty()) Error("Type " + tn + " must define one or more fields.", {LocOf(t)});
          for (const auto& f : t->fields) {
            CheckName(f.name, f.loc);
            if (!s_->IsOutputType(f.type))
              Error("The type of " + tn + "." + std::string(f.name) + " must be Output Type but got: " +
                        TypeString(f.type) + ".",
                    {f.loc});
            CheckArguments(tn + "." + std::string(f.name), f.arguments);
          }
          for (const auto* i : t->interfaces) CheckImplementation(t, i);
          break;
        case TypeDefKind::Union:
          if (t->members.empty()) Error("Union type " + tn + " must define one or more member types.", {LocOf(t)});
          for (const auto* m : t->members)
            if (m->kind != TypeDefKind::Object)
              Error("Union type " + tn + " can only include Object types, it cannot include " + std::string(m->name) +
                        ".",
                    {LocOf(t)});
          break;
        case TypeDefKind::Enum:
          if (t->values.empty()) Error("Enum type " + tn + " must define one or more values.", {LocOf(t)});
          for (const auto& v : t->values) CheckName(v.name, LocOf(t));
          break;
        case TypeDefKind::InputObject:
          if (t->input_fields.empty())
            Error("Input Object type " + tn + " must define one or more fields.", {LocOf(t)});
          for (const auto& f : t->input_fields) {
            CheckName(f.name, f.loc);
            if (!s_->IsInputType(f.type))
              Error("The type of " + tn + "." + std::string(f.name) + " must be Input Type but got: " +
                        TypeString(f.type) + ".",
                    {f.loc});
            if (f.type->kind == TypeKind::NonNull && !f.default_value && f.deprecation_reason)
              Error("Required input field " + tn + "." + std::string(f.name) + " cannot be deprecated.", {f.loc});
          }
          CheckInputCycles(t);
          break;
        case TypeDefKind::Scalar: break;
      }
    }
  }

  // An input object may not reach itself through non-null, non-list fields:
  // no finite value could be written.
  void CheckInputCycles(const NamedType* start) {
    // The set is shared between calls, so types already walked from another start are not walked
    // again and their cycles are reported once.
    if (cycle_checked_.contains(start)) return;
    std::vector<std::string> path;
    std::unordered_set<const NamedType*> on_path;
    // Walks depth first with two marks: on_path holds the types being followed right now,
    // cycle_checked_ those that are finished. Meeting a type on the path closes a cycle. With A.b
    // of type B! and B.a of type A!, starting at A, the path grows to b and then a, finds A again
    // and reports b.a.
    std::function<void(const NamedType*)> walk = [&](const NamedType* t) {
      if (cycle_checked_.contains(t)) return;
      on_path.insert(t);
      for (const auto& f : t->input_fields) {
        // A nullable field can end the nesting with null and a list with no items, so only a
        // non-null wrapper directly around a name is followed.
        if (f.type->kind != TypeKind::NonNull || f.type->of->kind != TypeKind::Named) continue;
        const NamedType* next = s_->FindType(f.type->of->name);
        if (!next || next->kind != TypeDefKind::InputObject) continue;
        path.push_back(std::string(f.name));
        if (on_path.contains(next)) {
          std::string p;
          for (size_t i = 0; i < path.size(); ++i) p += (i ? "." : "") + path[i];
          Error("Cannot reference Input Object \"" + std::string(next->name) +
                    "\" within itself through a series of non-null fields: \"" + p + "\".",
                {f.loc});
        } else {
          walk(next);
        }
        // Undoes the push for this field, so the next field of the same type starts from the same
        // path.
        path.pop_back();
      }
      // Leaving the path matters when two fields lead to the same type: that is a shared type and
      // not a cycle.
      on_path.erase(t);
      cycle_checked_.insert(t);
    };
    walk(start);
  }

  struct Pending {
    // Whole Name values are kept rather than bare texts, because ResolveReferences needs their
    // positions for its errors.
    std::vector<Name> interfaces, members;
  };

  // Held by reference, so the caller's options must outlive the builder. The finished schema does
  // not depend on them, since AddType copies the hooks it uses.
  const SchemaOptions& options_;
  std::shared_ptr<Schema> s_;
  std::vector<GraphQLError> errors_;
  std::unordered_map<std::string_view, Pending> pending_;
  std::unordered_map<std::string_view, const TypeDefinition*> defs_;
  std::unordered_map<std::string_view, std::vector<const TypeDefinition*>> extensions_;
  std::unordered_set<const NamedType*> cycle_checked_;
};

// Uses a fresh builder for each call, so nothing carries over between schemas. The caller gets
// either a complete, read-only schema or the errors, never a partly built one.
std::expected<SchemaPtr, std::vector<GraphQLError>> BuildSchema(std::span<const std::string_view> texts,
                                                                const SchemaOptions& options) {
  SchemaBuilder b(options);
  return b.Build(texts);
}

}  // namespace tavrin::graphql
