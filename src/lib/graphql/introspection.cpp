/*
 * Answers GraphQL introspection by exposing the schema's own definitions as resolvable records.
 * The two entry resolvers produce a schema or type record, and each getter then either reads a
 * plain value from the definition behind its record or wraps a neighbouring definition in a new
 * record for the next selection level. Records hold bare pointers and own nothing, so the schema
 * that a request runs against has to outlive the results. The getters take that schema from the
 * ResolveInfo of the call, which lets one resolver table, built once, serve different schemas. A
 * ready-made query that walks this structure is provided as well.
 */
#include "lib/graphql/introspection.h"

#include "lib/graphql/coerce.h"

namespace tavrin::graphql {

using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

// A __Type: a named type, or a list or non-null wrapper of a reference.
struct TypeRec {
  // Set for a named type and null for a wrapper; the getters test it to tell the two apart.
  // KindName dereferences it whenever wrapper is null, so a record with both pointers null must
  // not be built.
  const NamedType* named = nullptr;
  // The list or non-null reference itself. The type inside it is looked up only when ofType is
  // asked for.
  const Type* wrapper = nullptr;
};
struct FieldRec {
  const Field* field = nullptr;
};
struct InputRec {
  const InputValue* value = nullptr;
};
struct EnumRec {
  const EnumValue* value = nullptr;
};
struct DirectiveRec {
  const DirectiveDef* directive = nullptr;
};
struct SchemaRec {};

// Copies the characters into a new string, so the result does not depend on the buffer behind the
// view.
Resolved Text(std::string_view s) { return Resolved(JSONValue(std::string(s))); }
// A null node gives an empty result, which keeps a missing description distinct from one written
// as an empty string.
Resolved Description(const Value* d) { return d ? Text(d->text) : Resolved(); }
// Tests whether a reason is present, not whether it has characters: an empty reason still comes
// back as text, in step with isDeprecated, which tests has_value.
Resolved Deprecation(const std::optional<std::string>& reason) { return reason ? Text(*reason) : Resolved(); }

// Unwraps nothing by itself; each call covers one layer. For [Int!] the first record holds the
// list reference, ofType calls back here with Int! and gets a second wrapper record, and the next
// ofType reaches Int, which is looked up in the schema and stored as a named record. There ofType
// ends, because wrapper is null.
Resolved TypeOf(const Schema& s, const Type* t) {
  if (t->kind == TypeKind::Named) return Resolved::Record(TypeRec{s.Named(t), nullptr});
  return Resolved::Record(TypeRec{nullptr, t});
}
// Turns a null pointer into an empty result, so callers can pass on a failed lookup or an absent
// root type without a check of their own.
Resolved NamedRec(const NamedType* t) { return t ? Resolved::Record(TypeRec{t, nullptr}) : Resolved(); }

// Only a boolean true counts. When bool_if yields null, the answer is false and deprecated members
// stay hidden.
bool IncludeDeprecated(const JSONObject& args) {
  const bool* b = args.Get("includeDeprecated").bool_if();
  return b && *b;
}

// Shared by field arguments, directive arguments and input object fields. Of three values with one
// deprecated, two are listed unless includeDeprecated is true. If the filter removes them all, the
// result is an empty list, not an empty result.
Resolved Inputs(const std::vector<InputValue>& values, const JSONObject& args) {
  std::vector<Resolved> out;
  // The loop must bind by reference: the record keeps the address of the element, and the address
  // of a loop copy would dangle as soon as the iteration ended.
  for (const auto& v : values)
    if (!v.deprecation_reason || IncludeDeprecated(args)) out.push_back(Resolved::Record(InputRec{&v}));
  return Resolved::List(std::move(out));
}

// The wrapper has to be tested first, because named is null in a wrapper record and the switch
// would dereference it. Any wrapper that is not a list is taken as non-null, which holds because
// TypeOf sends plain named references down the other path.
std::string_view KindName(const TypeRec& t) {
  if (t.wrapper) return t.wrapper->kind == TypeKind::List ? "LIST" : "NON_NULL";
  switch (t.named->kind) {
    case TypeDefKind::Scalar: return "SCALAR";
    case TypeDefKind::Object: return "OBJECT";
    case TypeDefKind::Interface: return "INTERFACE";
    case TypeDefKind::Union: return "UNION";
    case TypeDefKind::Enum: return "ENUM";
    case TypeDefKind::InputObject: return "INPUT_OBJECT";
  }
  // Reached only if kind matches none of the cases above; it gives the function a value on that
  // path too.
  return "SCALAR";
}

// The type of a getter that receives its record already unpacked. R cannot be deduced from a
// lambda, so calls to On spell it out, as in On<TypeRec>.
template <class R>
using Getter = std::function<ResolveResult(const R&, const JSONObject&, const ResolveInfo&)>;

// Registers a getter behind an adapter that unpacks the parent record. The type argument and the
// type name are not checked against each other, so a registration under "__Field" has to use
// FieldRec, the record made for fields; with a mismatch the getter would not run and the field
// would come out empty.
template <class R>
void On(Resolvers& rs, std::string type, std::string field, Getter<R> get) {
  // The adapter takes ownership of the getter by moving it into its capture, since the parameter
  // is gone once On returns while the table still needs it.
  rs.Field(std::move(type), std::move(field),
           [get = std::move(get)](const Resolved& parent, const JSONObject& args, const ResolveInfo& info) -> ResolveResult {
             const R* r = parent.As<R>();
             // A parent that does not hold an R gives an empty result, so getters can rely on a
             // valid reference.
             if (!r) return Resolved();
             return get(*r, args, info);
           });
}

// Fills a fresh table. The lambdas registered here capture nothing from this function, so the
// table can be returned and kept.
Resolvers Build() {
  Resolvers rs;
  rs.Field("", "__schema", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    // The record carries no data. It serves as the parent that the "__Schema" getters match on,
    // and they read the schema from info.
    return Resolved::Record(SchemaRec{});
  });
  rs.Field("", "__type", [](const Resolved&, const JSONObject& args, const ResolveInfo& info) -> ResolveResult {
    const std::string* name = args.Get("name").string_if();
    // Both a name that is not a string and, through NamedRec, a name that FindType does not know
    // end as an empty result rather than an error.
    if (!name) return Resolved();
    const NamedType* t = info.schema.FindType(*name);
    return NamedRec(t);
  });

  On<SchemaRec>(rs, "__Schema", "description",
                [](const SchemaRec&, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
                  return Description(i.schema.description());
                });
  On<SchemaRec>(rs, "__Schema", "types", [](const SchemaRec&, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
    std::vector<Resolved> out;
    for (const NamedType* t : i.schema.types()) out.push_back(NamedRec(t));
    return Resolved::List(std::move(out));
  });
  On<SchemaRec>(rs, "__Schema", "queryType", [](const SchemaRec&, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
    return NamedRec(i.schema.query());
  });
  On<SchemaRec>(rs, "__Schema", "mutationType",
                [](const SchemaRec&, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
                  return NamedRec(i.schema.mutation());
                });
  On<SchemaRec>(rs, "__Schema", "subscriptionType",
                [](const SchemaRec&, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
                  return NamedRec(i.schema.subscription());
                });
  On<SchemaRec>(rs, "__Schema", "directives",
                [](const SchemaRec&, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
                  std::vector<Resolved> out;
                  for (const DirectiveDef* d : i.schema.directives()) out.push_back(Resolved::Record(DirectiveRec{d}));
                  return Resolved::List(std::move(out));
                });

  On<TypeRec>(rs, "__Type", "kind", [](const TypeRec& t, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return Text(KindName(t));
  });
  On<TypeRec>(rs, "__Type", "name", [](const TypeRec& t, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return t.named ? Text(t.named->name) : Resolved();
  });
  On<TypeRec>(rs, "__Type", "description", [](const TypeRec& t, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return t.named ? Description(t.named->description) : Resolved();
  });
  On<TypeRec>(rs, "__Type", "specifiedByURL",
              [](const TypeRec& t, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                return t.named && t.named->specified_by ? Text(*t.named->specified_by) : Resolved();
              });
  On<TypeRec>(rs, "__Type", "fields", [](const TypeRec& t, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
    // The null test on named comes first because wrappers have no definition to inspect. Other
    // kinds give an empty result, whereas an object whose fields are all deprecated and filtered
    // out gives an empty list, so clients can tell "not applicable" from "none shown".
    if (!t.named || (t.named->kind != TypeDefKind::Object && t.named->kind != TypeDefKind::Interface)) return Resolved();
    std::vector<Resolved> out;
    // By reference for the same reason as in Inputs: FieldRec stores the address of the schema's
    // own field.
    for (const auto& f : t.named->fields)
      if (!f.deprecation_reason || IncludeDeprecated(args)) out.push_back(Resolved::Record(FieldRec{&f}));
    return Resolved::List(std::move(out));
  });
  On<TypeRec>(rs, "__Type", "interfaces", [](const TypeRec& t, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    if (!t.named || (t.named->kind != TypeDefKind::Object && t.named->kind != TypeDefKind::Interface)) return Resolved();
    std::vector<Resolved> out;
    for (const NamedType* i : t.named->interfaces) out.push_back(NamedRec(i));
    return Resolved::List(std::move(out));
  });
  On<TypeRec>(rs, "__Type", "possibleTypes",
              [](const TypeRec& t, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
                // Concrete types and wrappers have no possible types and give an empty result. For
                // abstract ones the schema supplies the members, as the type's own definition is
                // not enough to find an interface's implementers.
                if (!t.named || !t.named->IsAbstract()) return Resolved();
                std::vector<Resolved> out;
                for (const NamedType* p : i.schema.PossibleTypes(t.named)) out.push_back(NamedRec(p));
                return Resolved::List(std::move(out));
              });
  On<TypeRec>(rs, "__Type", "enumValues", [](const TypeRec& t, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
    if (!t.named || t.named->kind != TypeDefKind::Enum) return Resolved();
    std::vector<Resolved> out;
    for (const auto& v : t.named->values)
      if (!v.deprecation_reason || IncludeDeprecated(args)) out.push_back(Resolved::Record(EnumRec{&v}));
    return Resolved::List(std::move(out));
  });
  On<TypeRec>(rs, "__Type", "inputFields", [](const TypeRec& t, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
    if (!t.named || t.named->kind != TypeDefKind::InputObject) return Resolved();
    return Inputs(t.named->input_fields, args);
  });
  On<TypeRec>(rs, "__Type", "ofType", [](const TypeRec& t, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
    // The counterpart of the tests on named elsewhere: only wrappers have an inner type, so a
    // client following ofType stops at the first named type.
    if (!t.wrapper) return Resolved();
    return TypeOf(i.schema, t.wrapper->of);
  });
  On<TypeRec>(rs, "__Type", "isOneOf", [](const TypeRec& t, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    if (!t.named || t.named->kind != TypeDefKind::InputObject) return Resolved();
    return Resolved(JSONValue(false));
  });

  On<FieldRec>(rs, "__Field", "name", [](const FieldRec& f, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return Text(f.field->name);
  });
  On<FieldRec>(rs, "__Field", "description", [](const FieldRec& f, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return Description(f.field->description);
  });
  On<FieldRec>(rs, "__Field", "args", [](const FieldRec& f, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
    // These are the arguments given to this "args" selection, not those of the enclosing "fields".
    // includeDeprecated is therefore not inherited and must be repeated at each level, as the
    // standard query below does.
    return Inputs(f.field->arguments, args);
  });
  On<FieldRec>(rs, "__Field", "type", [](const FieldRec& f, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
    return TypeOf(i.schema, f.field->type);
  });
  On<FieldRec>(rs, "__Field", "isDeprecated", [](const FieldRec& f, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return Resolved(JSONValue(f.field->deprecation_reason.has_value()));
  });
  On<FieldRec>(rs, "__Field", "deprecationReason",
               [](const FieldRec& f, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                 return Deprecation(f.field->deprecation_reason);
               });

  On<InputRec>(rs, "__InputValue", "name", [](const InputRec& v, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return Text(v.value->name);
  });
  On<InputRec>(rs, "__InputValue", "description",
               [](const InputRec& v, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                 return Description(v.value->description);
               });
  On<InputRec>(rs, "__InputValue", "type", [](const InputRec& v, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
    return TypeOf(i.schema, v.value->type);
  });
  On<InputRec>(rs, "__InputValue", "defaultValue",
               [](const InputRec& v, const JSONObject&, const ResolveInfo& i) -> ResolveResult {
                 if (!v.value->default_value) return Resolved();
                 // The default is first coerced to the declared type and then printed from the
                 // coerced value, so the text reflects the type rather than the spelling in the
                 // schema source. If either step yields nothing, the field is empty and no error
                 // is raised.
                 auto c = CoerceLiteral(i.schema, v.value->type, *v.value->default_value);
                 if (!c) return Resolved();
                 auto text = LiteralText(i.schema, v.value->type, *c);
                 return text ? Text(*text) : Resolved();
               });
  On<InputRec>(rs, "__InputValue", "isDeprecated",
               [](const InputRec& v, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                 return Resolved(JSONValue(v.value->deprecation_reason.has_value()));
               });
  On<InputRec>(rs, "__InputValue", "deprecationReason",
               [](const InputRec& v, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                 return Deprecation(v.value->deprecation_reason);
               });

  On<EnumRec>(rs, "__EnumValue", "name", [](const EnumRec& v, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return Text(v.value->name);
  });
  On<EnumRec>(rs, "__EnumValue", "description",
              [](const EnumRec& v, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                return Description(v.value->description);
              });
  On<EnumRec>(rs, "__EnumValue", "isDeprecated",
              [](const EnumRec& v, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                return Resolved(JSONValue(v.value->deprecation_reason.has_value()));
              });
  On<EnumRec>(rs, "__EnumValue", "deprecationReason",
              [](const EnumRec& v, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                return Deprecation(v.value->deprecation_reason);
              });

  On<DirectiveRec>(rs, "__Directive", "name",
                   [](const DirectiveRec& d, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                     return Text(d.directive->name);
                   });
  On<DirectiveRec>(rs, "__Directive", "description",
                   [](const DirectiveRec& d, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                     return Description(d.directive->description);
                   });
  On<DirectiveRec>(rs, "__Directive", "isRepeatable",
                   [](const DirectiveRec& d, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                     return Resolved(JSONValue(d.directive->repeatable));
                   });
  On<DirectiveRec>(rs, "__Directive", "locations",
                   [](const DirectiveRec& d, const JSONObject&, const ResolveInfo&) -> ResolveResult {
                     std::vector<Resolved> out;
                     for (auto l : d.directive->locations) out.push_back(Text(l));
                     return Resolved::List(std::move(out));
                   });
  On<DirectiveRec>(rs, "__Directive", "args",
                   [](const DirectiveRec& d, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
                     return Inputs(d.directive->arguments, args);
                   });
  return rs;
}

}  // namespace

// The table is built on the first call and shared by later ones. Initialization of a
// function-local static is thread-safe, so concurrent first calls build it once, and the returned
// reference stays valid until static destruction.
const Resolvers& IntrospectionResolvers() {
  static const Resolvers kResolvers = Build();
  return kResolvers;
}

// The view points at a string literal, so it stays valid for the whole program. TypeRef spells out
// its nesting because GraphQL forbids fragments that spread themselves. Its nine ofType levels
// reach the named type under up to nine wrappers: [[Int!]!]! has five, so Int appears at the fifth
// level. A type nested more deeply would be cut off before its name. Selections that can hide
// deprecated members pass includeDeprecated: true, so those members are reported too.
std::string_view StandardIntrospectionQuery() {
  return R"(
    query IntrospectionQuery {
      __schema {
        description
        queryType { name }
        mutationType { name }
        subscriptionType { name }
        types {
          ...FullType
        }
        directives {
          name
          description
          isRepeatable
          locations
          args(includeDeprecated: true) {
            ...InputValue
          }
        }
      }
    }

    fragment FullType on __Type {
      kind
      name
      description
      specifiedByURL
      fields(includeDeprecated: true) {
        name
        description
        args(includeDeprecated: true) {
          ...InputValue
        }
        type {
          ...TypeRef
        }
        isDeprecated
        deprecationReason
      }
      inputFields(includeDeprecated: true) {
        ...InputValue
      }
      interfaces {
        ...TypeRef
      }
      enumValues(includeDeprecated: true) {
        name
        description
        isDeprecated
        deprecationReason
      }
      possibleTypes {
        ...TypeRef
      }
    }

    fragment InputValue on __InputValue {
      name
      description
      type { ...TypeRef }
      defaultValue
      isDeprecated
      deprecationReason
    }

    fragment TypeRef on __Type {
      kind
      name
      ofType {
        kind
        name
        ofType {
          kind
          name
          ofType {
            kind
            name
            ofType {
              kind
              name
              ofType {
                kind
                name
                ofType {
                  kind
                  name
                  ofType {
                    kind
                    name
                    ofType {
                      kind
                      name
                      ofType {
                        kind
                        name
                      }
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  )";
}

}  // namespace tavrin::graphql
