/*
 * Runs one GraphQL operation against a schema and writes the result straight into a JSON string. A
 * request first has its operation chosen, its size measured against limits, its root type found
 * and its variables coerced; a failure there gives a response without data. The executor then
 * groups selections by response key, gets each field's value from a resolver or a JSON member, and
 * completes it by its type, recursing into lists and objects. A failure cuts the output back to a
 * remembered length and travels up to the nearest nullable position. Path, parent types and
 * collected groups are shared by the whole walk.
 */
#include "lib/graphql/execute.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "lib/graphql/coerce.h"
#include "lib/graphql/introspection.h"
#include "lib/graphql/scalars.h"
#include "lib/util/gofmt.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"

namespace tavrin::graphql {

using vxjson::JSONObject;
using vxjson::JSONValue;

// ---- Resolved -------------------------------------------------------------------

struct Resolved::ListRep {
  std::vector<Resolved> items;
};
struct Resolved::RecordRep {
  std::any record;
  // Lets Concrete pick the object type at an abstract position when no type resolver names one.
  std::string type_name;
};

// The items sit behind a shared pointer to const, so copying a Resolved copies no list and the
// copies see the same items.
Resolved Resolved::List(std::vector<Resolved> items) {
  Resolved r;
  r.v_ = std::make_shared<const ListRep>(ListRep{std::move(items)});
  return r;
}

Resolved Resolved::Record(std::any record, std::string type_name) {
  Resolved r;
  r.v_ = std::make_shared<const RecordRep>(RecordRep{std::move(record), std::move(type_name)});
  return r;
}

// Keeps only the address: v must outlive the result and its copies. The executor borrows members
// and array items from a parent that stays alive while the child is completed.
Resolved Resolved::Borrow(const JSONValue& v) {
  Resolved r;
  r.v_ = &v;
  return r;
}

// Null means either no value at all or a JSON null. A list or record counts as a value even when
// empty, such as a record holding an empty std::any.
bool Resolved::IsNull() const {
  if (std::holds_alternative<std::monostate>(v_)) return true;
  if (auto* j = json()) return j->IsNull();
  return false;
}

// The pointer is good as long as some Resolved sharing this list lives. Other kinds give nullptr,
// JSON arrays included, which CompleteRaw handles itself.
const std::vector<Resolved>* Resolved::list() const {
  auto* l = std::get_if<std::shared_ptr<const ListRep>>(&v_);
  return l ? &(*l)->items : nullptr;
}

const std::any* Resolved::record() const {
  auto* r = std::get_if<std::shared_ptr<const RecordRep>>(&v_);
  return r ? &(*r)->record : nullptr;
}

// A view into the shared record; empty for lists, JSON values and records made with an empty type
// name.
std::string_view Resolved::type_name() const {
  auto* r = std::get_if<std::shared_ptr<const RecordRep>>(&v_);
  return r ? std::string_view((*r)->type_name) : std::string_view();
}

FieldError NewFieldError(std::string message, std::string code) {
  FieldError e{std::move(message), {}};
  // An empty code leaves extensions untouched, so no "code" member is set.
  if (!code.empty()) e.extensions.Set("code", JSONValue(std::move(code)));
  return e;
}

// ---- the registry ---------------------------------------------------------------

Resolvers::Resolvers() = default;

// Registering the same type and field again replaces the earlier resolver.
void Resolvers::Field(std::string type, std::string field, FieldResolver r) {
  fields_[std::move(type)][std::move(field)] = std::move(r);
}
void Resolvers::Types(std::string abstract_type, TypeResolver r) { types_[std::move(abstract_type)] = std::move(r); }
void Resolvers::Serializer(std::string scalar, ScalarSerializer s) { serializers_[std::move(scalar)] = std::move(s); }

// Returns a pointer into the registry. The executor keeps it in its field groups for the whole
// run, so the registry must stay alive and unchanged until the run ends.
const FieldResolver* Resolvers::FindField(std::string_view type, std::string_view field) const {
  auto t = fields_.find(type);
  if (t == fields_.end()) return nullptr;
  auto f = t->second.find(field);
  return f == t->second.end() ? nullptr : &f->second;
}
const TypeResolver* Resolvers::FindTypes(std::string_view abstract_type) const {
  auto t = types_.find(abstract_type);
  return t == types_.end() ? nullptr : &t->second;
}
const ScalarSerializer* Resolvers::FindSerializer(std::string_view scalar) const {
  auto t = serializers_.find(scalar);
  return t == serializers_.end() ? nullptr : &t->second;
}

void Resolvers::InputField(std::string input_type, std::string field, InputFieldResolver r) {
  input_fields_[std::move(input_type)][std::move(field)] = std::move(r);
}

const InputFieldResolver* Resolvers::FindInputField(std::string_view input_type, std::string_view field) const {
  auto t = input_fields_.find(input_type);
  if (t == input_fields_.end()) return nullptr;
  auto f = t->second.find(field);
  return f == t->second.end() ? nullptr : &f->second;
}

const Upload* ResolveInfo::UploadOf(const JSONValue& argument) const {
  auto index = UploadIndex(argument);
  // nullptr both for an argument that is no upload and for an index past the request's list, so
  // resolvers need one check.
  if (!index || *index >= request.uploads.size()) return nullptr;
  return request.uploads[*index].get();
}

// ---- the response ----------------------------------------------------------------

void AppendJSON(std::string& out, const JSONValue& v) {
  // Texts, integers, booleans and null are appended directly; the rest goes through a Writer on
  // the same string.
  if (auto* s = v.string_if()) {
    vxjson::AppendJSONString(out, *s);
  } else if (auto* i = v.int64_if()) {
    out += std::to_string(*i);
  } else if (auto* b = v.bool_if()) {
    out += *b ? "true" : "false";
  } else if (v.IsNull()) {
    out += "null";
  } else {
    vxjson::EncodeOptions o;
    // The text lands in the middle of a larger one, where a line end after the value is not
    // wanted.
    o.trailing_newline = false;
    vxjson::Writer w(out, o);
    w.Value(v);
    w.Finish();
  }
}

std::string CompactJSON(const JSONValue& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

// A field f, its first item and that item's id give ["f",0,"id"]: keys are quoted, list indexes
// are bare and count from 0.
std::string PathJSON(std::span<const PathElement> path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ',';
    if (auto* k = std::get_if<std::string_view>(&path[i]))
      vxjson::AppendJSONString(out, *k);
    else
      out += std::to_string(std::get<size_t>(path[i]));
  }
  return out + "]";
}

std::string Response::ToJSON() const {
  std::string out = "{";
  // Errors go before data, and an empty list is left out altogether rather than written as [].
  if (!errors.empty()) {
    out += "\"errors\":[";
    for (size_t i = 0; i < errors.size(); ++i) {
      const auto& e = errors[i];
      if (i) out += ',';
      out += "{\"message\":";
      vxjson::AppendJSONString(out, e.message);
      if (!e.locations.empty()) {
        out += ",\"locations\":[";
        for (size_t j = 0; j < e.locations.size(); ++j) {
          if (j) out += ',';
          out += util::Sprintf("{\"line\":%d,\"column\":%d}", e.locations[j].line, e.locations[j].column);
        }
        out += ']';
      }
      if (!e.path.empty()) {
        std::vector<PathElement> owned;
        owned.reserve(e.path.size());
        // The string views in path may point to text that is gone by now, so keys are read from
        // path_keys, the owned copies; path itself just tells a key from an index.
        for (size_t j = 0; j < e.path.size(); ++j)
          owned.push_back(std::holds_alternative<size_t>(e.path[j]) ? e.path[j] : PathElement(e.path_keys[j]));
        out += ",\"path\":" + PathJSON(owned);
      }
      if (!e.extensions.IsAbsent() && !e.extensions.empty())
        out += ",\"extensions\":" + CompactJSON(JSONValue(e.extensions));
      out += '}';
    }
    out += ']';
    if (data) out += ',';
  }
  // Without data the member is missing, which is how a request error differs from a run whose root
  // became null: that one has data holding the text null.
  if (data) {
    // Room for the data text, the 7 characters of "data": and the closing brace, so adding a large
    // result does not grow the string again.
    out.reserve(out.size() + data->size() + 10);
    out += "\"data\":";
    out += *data;
  }
  out += '}';
  return out;
}

Response RequestError(std::string message, JSONObject extensions) {
  Response r;
  r.errors.push_back(ResponseError{std::move(message), {}, {}, {}, std::move(extensions)});
  return r;
}

// ---- limits ------------------------------------------------------------------------

namespace {

// With a name, the first operation of that name wins; without one, the document must hold exactly
// one. Otherwise error is filled and nullptr returned, so error must point to a string. Operations
// A and B with an empty name count as 2 and are refused, although found already points to B.
const OperationDefinition* FindOperation(const Document& doc, std::string_view name, std::string* error) {
  const OperationDefinition* found = nullptr;
  int count = 0;
  for (const auto& d : doc.definitions()) {
    if (d.kind != DefinitionKind::Operation) continue;
    ++count;
    if (name.empty()) {
      found = d.operation;
    } else if (d.operation->name.value == name) {
      return d.operation;
    }
  }
  if (!name.empty()) {
    *error = util::Sprintf("Unknown operation named \"%s\".", name);
    return nullptr;
  }
  if (count == 0) {
    *error = "Must provide an operation.";
    return nullptr;
  }
  if (count > 1) {
    *error = "Must provide operation name if query contains multiple operations.";
    return nullptr;
  }
  return found;
}

// Keys are views into the document, which must outlive the map. emplace keeps the first of two
// fragments with the same name.
std::unordered_map<std::string_view, const FragmentDefinition*> Fragments(const Document& doc) {
  std::unordered_map<std::string_view, const FragmentDefinition*> out;
  for (const auto& d : doc.definitions())
    if (d.kind == DefinitionKind::Fragment) out.emplace(d.fragment->name.value, d.fragment);
  return out;
}

// Depth and field count of selection sets with fragments expanded, each
// fragment measured once (counts saturate, so a document that spreads a
// fragment in many places costs its size, not its expansion).
class Measure {
 public:
  explicit Measure(const std::unordered_map<std::string_view, const FragmentDefinition*>& fragments)
      : fragments_(fragments) {}

  struct Size {
    int64_t depth = 0;
    int64_t fields = 0;
  };

  // Take { a { b c } d }: below a there are depth 1 and 2 fields, a itself makes that 2 and 3, and
  // d adds one more field, giving depth 2 and 4 fields. Counting comes before merging and
  // directives, so a key selected twice counts twice and a skipped field still counts.
  Size Of(const SelectionSet* set) {
    Size s;
    if (!set) return s;
    for (const Selection* sel : set->selections) {
      Size child;
      if (sel->kind == SelectionKind::Field) {
        child = Of(sel->selection_set);
        child.depth += 1;
        child.fields = Add(child.fields, 1);
      } else if (sel->kind == SelectionKind::InlineFragment) {
        // Fragments add no level of their own, as their fields land in the enclosing object.
        child = Of(sel->selection_set);
      } else {
        child = Fragment(sel->name.value);
      }
      s.depth = std::max(s.depth, child.depth);
      s.fields = Add(s.fields, child.fields);
    }
    return s;
  }

 private:
  // Both operands are at most 2^40, so the sum fits easily in int64_t. Seventy fragments, each
  // spreading the one before twice, would otherwise double past 2^63.
  static int64_t Add(int64_t a, int64_t b) {
    constexpr int64_t kCap = int64_t{1} << 40;
    return std::min(kCap, a + b);
  }
  Size Fragment(std::string_view name) {
    if (auto it = memo_.find(name); it != memo_.end()) return it->second;
    auto f = fragments_.find(name);
    // An unknown name counts as nothing. So does a spread of a fragment still being measured,
    // which ends the recursion when fragments form a cycle.
    if (f == fragments_.end() || !visiting_.insert(name).second) return {};
    Size s = Of(f->second->selection_set);
    visiting_.erase(name);
    // Stored after Of returns, so later spreads of this name cost one lookup.
    memo_[name] = s;
    return s;
  }
  const std::unordered_map<std::string_view, const FragmentDefinition*>& fragments_;
  std::unordered_map<std::string_view, Size> memo_;
  std::unordered_set<std::string_view> visiting_;
};

std::optional<std::string> LimitError(const OperationDefinition& op,
                                      const std::unordered_map<std::string_view, const FragmentDefinition*>& fragments,
                                      const ExecutionLimits& limits) {
  Measure m(fragments);
  auto size = m.Of(op.selection_set);
  // A limit of 0 or less is off. The limit itself is allowed: with max_depth 5, depth 5 passes and
  // 6 is refused.
  if (limits.max_depth > 0 && size.depth > limits.max_depth)
    return util::Sprintf("query depth %d exceeds the limit %d", size.depth, limits.max_depth);
  if (limits.max_fields > 0 && size.fields > limits.max_fields)
    return util::Sprintf("query has %d fields, more than the limit %d", size.fields, limits.max_fields);
  return std::nullopt;
}

}  // namespace

// ---- the executor --------------------------------------------------------------------

namespace {

constexpr std::string_view kNullNotAllowed = "the requested element is null which the schema does not allow";
constexpr std::string_view kInternal = "internal system error";

// The selections of one response key, in document order.
struct FieldGroup {
  std::string_view key;
  std::vector<const Selection*> selections;
  // Found once when the group is collected for its object type.
  const Field* def = nullptr;  // null for __typename (and unknown fields)
  // nullptr means the value is read from a JSON parent by Member or Default.
  const FieldResolver* resolver = nullptr;
  const ScalarSerializer* serializer = nullptr;  // of the field's named type
  std::string prefix;                            // the key as written: "\"key\":"
  // Set for a builtin without a serializer of its own, so the shortcut in WriteCommonLeaf cannot
  // pass over a registered one.
  enum class Leaf : uint8_t { Other, String, Boolean, Int } leaf = Leaf::Other;
  // Where the member was in the last JSON object read: the items of a list
  // share their keys, so it is nearly always there again.
  mutable size_t member_hint = 0;
};
using Grouped = std::vector<FieldGroup>;

enum class Outcome { Value, Null, Fail };  // Fail: null in a non-null place, propagate

// Serves one operation: Run is called once, leaves the root type in parents_, and adds errors to
// the response while it returns the data text. The request, response and variables are held by
// reference and must outlive it.
class Executor {
 public:
  Executor(const ExecuteRequest& req, Response& resp, const JSONObject& variables)
      : req_(req), schema_(*req.schema), resp_(resp), variables_(variables), fragments_(Fragments(*req.document)) {}

  std::string Run(const OperationDefinition& op, const NamedType& root) {
    std::string out;
    out.reserve(4096);
    Grouped fields;
    std::unordered_set<std::string_view> visited;
    Collect(root, op.selection_set, fields, visited);
    parents_.push_back(&root);
    // A null root value becomes an empty JSON object, so root resolvers and member reads see an
    // object without members.
    const Resolved parent = req_.root.IsNull() ? Resolved(JSONValue(JSONObject::New())) : req_.root;
    // The failure reached the top with no nullable field to stop it, so the whole data is null.
    if (Fields(root, fields, parent, out) == Outcome::Fail) return "null";
    return out;
  }

 private:
  // A selection stays unless a directive drops it: @skip(if: true) or @include(if: false) is
  // enough, whatever the other one says. A directive that cannot be looked up, or whose arguments
  // do not coerce, has no say.
  bool Skipped(const Selection& sel) {
    for (const auto& d : sel.directives) {
      bool skip = d.name.value == "skip";
      if (!skip && d.name.value != "include") continue;
      const DirectiveDef* def = schema_.FindDirective(d.name.value);
      if (!def) continue;
      auto args = CoerceArgumentValues(schema_, def->arguments, d.arguments, variables_, d.loc);
      if (!args) continue;
      const bool* b = args->Get("if").bool_if();
      if (!b) continue;
      if (skip && *b) return true;
      if (!skip && !*b) return true;
    }
    return false;
  }

  // An empty condition is an inline fragment without a type. A condition naming an interface or
  // union matches when object is one of its possible types.
  bool Applies(const NamedType& object, std::string_view condition) {
    if (condition.empty()) return true;
    const NamedType* t = schema_.FindType(condition);
    if (!t) return false;
    if (t == &object) return true;
    return t->IsAbstract() && schema_.IsPossibleType(t, &object);
  }

  // Merges selections that share a response key into one group, in order of first appearance: { a
  // { x } b a { y } } gives a with two selections, then b. The first selection decides the
  // definition, resolver and arguments; later ones add their sub-selections. Groups must not be
  // added once execution starts, as SubFields uses their addresses as keys.
  void Collect(const NamedType& object, const SelectionSet* set, Grouped& out,
               std::unordered_set<std::string_view>& visited) {
    if (!set) return;
    for (const Selection* sel : set->selections) {
      if (Skipped(*sel)) continue;
      switch (sel->kind) {
        case SelectionKind::Field: {
          std::string_view key = sel->ResponseKey();
          // Good for this selection alone: the next emplace_back may move the groups.
          FieldGroup* g = nullptr;
          for (auto& existing : out)
            if (existing.key == key) {
              g = &existing;
              break;
            }
          if (!g) {
            g = &out.emplace_back(FieldGroup{key, {}});
            vxjson::AppendJSONString(g->prefix, key);
            g->prefix += ':';
            if (sel->name.value != "__typename") {
              g->def = schema_.FieldOf(&object, sel->name.value);
              if (g->def) {
                g->resolver = ResolverFor(object, *g->def);
                g->serializer = SerializerFor(g->def->named);
                const NamedType* n = g->def->named;
                if (n && n->builtin && !g->serializer) {
                  if (n->name == "String") g->leaf = FieldGroup::Leaf::String;
                  if (n->name == "Boolean") g->leaf = FieldGroup::Leaf::Boolean;
                  if (n->name == "Int") g->leaf = FieldGroup::Leaf::Int;
                }
              }
            }
          }
          g->selections.push_back(sel);
          break;
        }
        case SelectionKind::InlineFragment:
          if (Applies(object, sel->type_condition.value)) Collect(object, sel->selection_set, out, visited);
          break;
        case SelectionKind::FragmentSpread: {
          // Marked before the type check and the descent: a fragment is expanded at most once for
          // this object, and one that spreads itself ends here.
          if (!visited.insert(sel->name.value).second) break;
          auto f = fragments_.find(sel->name.value);
          if (f == fragments_.end()) break;
          if (!Applies(object, f->second->type_condition.value)) break;
          Collect(object, f->second->selection_set, out, visited);
          break;
        }
      }
    }
  }

  // Runs the fields one after another in group order, which is also the order of resolver calls.
  // On Fail the text is cut back to where it began, so the caller finds nothing half written, and
  // the remaining fields are not run.
  Outcome Fields(const NamedType& object, const Grouped& fields, const Resolved& parent, std::string& out) {
    const size_t mark = out.size();
    out += '{';
    bool first = true;
    for (const auto& g : fields) {
      if (!first) out += ',';
      first = false;
      out += g.prefix;
      // Pushed around Field, so an error recorded below carries this key in its path.
      path_.push_back(g.key);
      Outcome o = Field(object, g, parent, out);
      path_.pop_back();
      if (o == Outcome::Fail) {
        out.resize(mark);
        return Outcome::Fail;
      }
    }
    out += '}';
    return Outcome::Value;
  }

  void Error(std::string message, const Selection& at, JSONObject extensions = {}) {
    ResponseError e;
    e.message = std::move(message);
    e.locations.push_back(at.loc);
    e.path = path_;
    // path_keys runs parallel to path, with an empty text at list indexes: the path f, 0, id gives
    // "f", "", "id". Owned copies let the response outlive the text the views point to.
    for (const auto& p : path_)
      e.path_keys.push_back(std::holds_alternative<std::string_view>(p) ? std::string(std::get<std::string_view>(p))
                                                                          : std::string());
    e.extensions = std::move(extensions);
    resp_.errors.push_back(std::move(e));
  }

  // A field error: null where the type allows it, else propagated.
  Outcome Failed(const Type* type, std::string& out) {
    // Nothing is written on Fail; Fields cuts back what came before, the key included.
    if (type->kind == TypeKind::NonNull) return Outcome::Fail;
    out += "null";
    return Outcome::Null;
  }

  // Introspection fields of the query root are looked up under an empty type name, and the
  // request's resolvers are not asked for them. For the rest the request goes first and
  // introspection second; nullptr leads to the default resolver.
  const FieldResolver* ResolverFor(const NamedType& object, const graphql::Field& def) {
    std::string_view field = def.name;
    if (field.starts_with("__") && &object == schema_.query()) return IntrospectionResolvers().FindField("", field);
    if (req_.resolvers)
      if (auto* r = req_.resolvers->FindField(object.name, field)) return r;
    return IntrospectionResolvers().FindField(object.name, field);
  }

  const ScalarSerializer* SerializerFor(const NamedType* t) {
    if (!t || !t->IsLeaf() || !req_.resolvers) return nullptr;
    return req_.resolvers->FindSerializer(t->name);
  }

  // The standard library has no hash for a pair, which subfields_ uses as its key.
  struct PairHash {
    template <class A, class B>
    size_t operator()(const std::pair<A, B>& p) const {
      return std::hash<A>()(p.first) * 31 + std::hash<B>()(p.second);
    }
  };

  // Takes one field from its arguments to the written value. Arguments are coerced and hooked
  // before the budget is charged and the resolver called, so a bad argument costs no resolution.
  // After a failure Failed decides, by the field's type, between writing null and passing Fail up.
  Outcome Field(const NamedType& object, const FieldGroup& g, const Resolved& parent, std::string& out) {
    const Selection& sel = *g.selections.front();
    std::string_view name = sel.name.value;
    if (name == "__typename") {
      vxjson::AppendJSONString(out, object.name);
      return Outcome::Value;
    }
    const graphql::Field* def = g.def;
    if (!def) {  // validation keeps this out; never guess
      out += "null";
      return Outcome::Null;
    }
    if ((name == "__schema" || name == "__type") && !req_.introspection) {
      Error("introspection is disabled", sel);
      return Failed(def->type, out);
    }
    // A member of a JSON parent read by the default resolver: nothing to
    // call, and without arguments nothing to coerce, so nothing that can
    // fail before completion.
    if (!g.resolver && def->arguments.empty()) {
      // A record or list parent falls through to Default, which reports a record without a
      // resolver.
      if (const JSONValue* j = parent.json()) return Complete(def->type, g, Member(*j, g), out);
    }
    // Most fields take no arguments: they share one empty object.
    const JSONObject* args = &no_args_;
    std::expected<JSONObject, GraphQLError> coerced;
    if (!def->arguments.empty()) {
      coerced = CoerceArgumentValues(schema_, def->arguments, sel.arguments, variables_, sel.loc);
      if (!coerced) {
        Error(coerced.error().message, sel);
        return Failed(def->type, out);
      }
      if (req_.resolvers && req_.resolvers->HasInputFields())
        for (const auto& a : def->arguments) {
          // An argument left out stays out, so its hooks do not run; one filled by a default is in
          // the object and does get them.
          JSONValue* v = coerced->Find(a.name) ? &coerced->At(a.name) : nullptr;
          if (!v) continue;
          std::expected<void, std::string> st;
          if (!Guarded(object, name, [&] { st = InputHooks(a.type, *v); })) {
            Error(std::string(kInternal), sel);
            return Failed(def->type, out);
          }
          // A hook that returns an error refuses the value, and its text goes into the response; a
          // hook that throws was answered above with the fixed text.
          if (!st) {
            Error(util::Sprintf("Argument \"%s\" has invalid value: %s", a.name, st.error()), sel);
            return Failed(def->type, out);
          }
        }
      // coerced lives until Field returns, so the pointer stays good through the resolver call.
      args = &*coerced;
    }
    ResolveResult value;
    if (const FieldResolver* r = g.resolver) {
      // With a limit of 3, the counts 0, 1 and 2 pass and the fourth call is refused. Plain member
      // reads are not counted. The refusal is reported once for the whole run; later fields over
      // the budget fail without an error of their own.
      if (req_.limits.max_resolutions > 0 && resp_.resolutions >= static_cast<uint64_t>(req_.limits.max_resolutions)) {
        if (!budget_reported_) {
          budget_reported_ = true;
          Error(util::Sprintf("query exceeds the resolution budget of %d field resolutions",
                              req_.limits.max_resolutions),
                sel);
        }
        return Failed(def->type, out);
      }
      ++resp_.resolutions;
      ResolveInfo info{schema_, object, *def, sel, variables_, path_, req_.values};
      if (!Guarded(object, name, [&] { value = (*r)(parent, *args, info); })) {
        Error(std::string(kInternal), sel);
        return Failed(def->type, out);
      }
    } else {
      value = Default(parent, object, g);
    }
    if (!value) {
      Error(std::move(value.error().message), sel, std::move(value.error().extensions));
      return Failed(def->type, out);
    }
    return Complete(def->type, g, *value, out);
  }

  // Applies the input-field hooks below a coerced argument of `type`.
  std::expected<void, std::string> InputHooks(const Type* type, JSONValue& v) {
    // Works on the coerced value in place, inner members first, so a hook receives its member with
    // everything below already converted. Null has nothing below it, yet a hook on a member that
    // is null still runs.
    if (v.IsNull()) return {};
    if (type->kind == TypeKind::NonNull) return InputHooks(type->of, v);
    if (type->kind == TypeKind::List) {
      vxjson::JSONArray* a = v.array_if();
      if (!a) return {};
      for (auto& item : a->Mutable())
        if (auto st = InputHooks(type->of, item); !st) return st;
      return {};
    }
    const NamedType* n = schema_.Named(type);
    JSONObject* o = v.object_if();
    // Scalars and enums end here: hooks belong to the fields of input objects.
    if (!n || n->kind != TypeDefKind::InputObject || !o) return {};
    for (const auto& f : n->input_fields) {
      if (!o->Find(f.name)) continue;
      JSONValue& member = o->At(f.name);
      if (auto st = InputHooks(f.type, member); !st) return st;
      // req_.resolvers is not tested again, because Field gets here after asking it
      // HasInputFields.
      if (const InputFieldResolver* hook = req_.resolvers->FindInputField(n->name, f.name)) {
        auto converted = (*hook)(member);
        if (!converted) return std::unexpected(std::move(converted.error()));
        member = std::move(*converted);
      }
    }
    return {};
  }

  // Runs program code serving a field (its resolver, or a hook: an input
  // field's, the type resolver of its abstract type, its scalar's
  // serializer). A C++ exception it throws goes to standard error with the
  // stack, and false tells the caller to fail the field with "internal
  // system error".
  template <class F>
  bool Guarded(const NamedType& object, std::string_view field, F&& f) {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      // The exception's type name is passed, not what(), whose text could quote a request value.
      Fault(object, field, typeid(e).name());
    } catch (...) {
      Fault(object, field, "unknown");
    }
    return false;
  }

  // The stack, never the request's values: variables and uploads may carry
  // credentials.
  void Fault(const NamedType& object, std::string_view field, const char* what) {
    std::string stack = vxexception::CurrentStack(16 * 1024);
    // The names go out with an explicit length, as a string_view need not end in a zero byte.
    std::fprintf(stderr, "graphql: field %.*s.%.*s at %s threw (%s)\n%s\n", static_cast<int>(object.name.size()),
                 object.name.data(), static_cast<int>(field.size()), field.data(), PathJSON(path_).c_str(), what,
                 stack.c_str());
    std::fflush(stderr);
  }

  static Resolved Member(const JSONValue& parent, const FieldGroup& g) {
    const JSONObject* o = parent.object_if();
    if (!o) return Resolved();
    std::string_view field = g.def->name;
    const JSONObject::Entry* entries = o->begin();
    // For items like {"id":1,"name":"x"}, the first read of name finds index 1 and the next item
    // tries index 1 at once. The name is compared each time, so an item with another order or
    // fewer members falls back to Find.
    if (g.member_hint < o->size() && entries[g.member_hint].first == field)
      return Resolved::Borrow(entries[g.member_hint].second);
    const JSONValue* v = o->Find(field);
    // A missing member reads as null, which Complete turns into an error when the field is
    // non-null.
    if (!v) return Resolved();
    for (size_t i = 0; i < o->size(); ++i)
      if (&entries[i].second == v) g.member_hint = i;
    return Resolved::Borrow(*v);
  }

  static ResolveResult Default(const Resolved& parent, const NamedType& object, const FieldGroup& g) {
    std::string_view field = g.def->name;
    if (const JSONValue* j = parent.json()) return Member(*j, g);
    // A record is opaque here, so a field on it needs a registered resolver; reading it as null
    // would hide the gap.
    if (parent.record())
      return std::unexpected(FieldError{util::Sprintf("no resolver for %s.%s", object.name, field), {}});
    return Resolved();
  }

  // A value at a position of `type`: a nullable position absorbs a failure
  // below it as null; a non-null one passes it up (one error is recorded,
  // where the failure happened).
  Outcome Complete(const Type* type, const FieldGroup& g, const Resolved& v, std::string& out) {
    // Traced for a [Int!] holding 1 and null: the null item comes back as Null in an Int! place,
    // so an error is recorded and Fail returned; the list drops "[1," and fails; the nullable list
    // position writes null. With [Int!]! the Fail goes on to the enclosing object.
    const size_t mark = out.size();
    if (type->kind == TypeKind::NonNull) {
      Outcome o = CompleteRaw(type->of, g, v, out);
      if (o == Outcome::Null) {
        // CompleteRaw wrote null, which must go, as Fail promises an unchanged output.
        out.resize(mark);
        Error(std::string(kNullNotAllowed), *g.selections.front());
        return Outcome::Fail;
      }
      return o;
    }
    Outcome o = CompleteRaw(type, g, v, out);
    if (o == Outcome::Fail) {
      out.resize(mark);
      out += "null";
      return Outcome::Null;
    }
    return o;
  }

  // The value itself, with no protection: Fail leaves nothing written.
  Outcome CompleteRaw(const Type* type, const FieldGroup& g, const Resolved& v, std::string& out) {
    const Selection& sel = *g.selections.front();
    if (v.IsNull()) {
      out += "null";
      return Outcome::Null;
    }
    const size_t mark = out.size();
    auto failed = [&]() {
      out.resize(mark);
      return Outcome::Fail;
    };
    if (type->kind == TypeKind::List) {
      // Declared outside the branch because items may point to it during the loop below.
      std::vector<Resolved> from_json;
      const std::vector<Resolved>* items = v.list();
      if (!items) {
        const JSONValue* j = v.json();
        const vxjson::JSONArray* a = j ? j->array_if() : nullptr;
        if (!a) {
          Error(util::Sprintf("Expected Iterable, but did not find one for field \"%s.%s\".", CurrentParent(),
                              sel.name.value),
                sel);
          return failed();
        }
        from_json.reserve(a->size());
        for (const auto& e : *a) from_json.push_back(Resolved::Borrow(e));
        items = &from_json;
      }
      out += '[';
      for (size_t i = 0; i < items->size(); ++i) {
        if (i) out += ',';
        path_.push_back(i);
        Outcome o = Complete(type->of, g, (*items)[i], out);
        path_.pop_back();
        if (o == Outcome::Fail) return failed();
      }
      out += ']';
      return Outcome::Value;
    }
    // List and non-null wrappers are peeled off by now, so the field's innermost named type, found
    // at collection, is the right one.
    const NamedType* named = g.def ? g.def->named : schema_.Named(type);
    if (!named) return failed();
    if (named->IsLeaf()) {
      // false is no failure, just a value the shortcut does not take, such as 3000000000 for Int;
      // Leaf then converts it or explains why not.
      if (WriteCommonLeaf(g, v, out)) return Outcome::Value;
      auto leaf = Leaf(*named, g, v);
      if (!leaf) {
        Error(std::move(leaf.error()), sel);
        return failed();
      }
      // A serializer may give null for a value that was not; returning Null lets Complete refuse
      // it in a non-null place.
      if (leaf->IsNull()) {
        out += "null";
        return Outcome::Null;
      }
      AppendJSON(out, *leaf);
      return Outcome::Value;
    }
    const NamedType* object = named;
    if (named->IsAbstract()) {
      // Called before the push below, so parents_.back() is still the object holding this field,
      // which error texts and fault reports name.
      object = Concrete(*named, v, sel);
      if (!object) return failed();
    }
    parents_.push_back(object);
    Outcome o = Fields(*object, SubFields(*object, g), v, out);
    parents_.pop_back();
    if (o == Outcome::Fail) return failed();
    return o;
  }

  // The fields of an object under a group of selections, collected once per
  // object type and group (every item of a list shares them). The memo owns
  // every collected group, so the groups' addresses stay valid as keys.
  const Grouped& SubFields(const NamedType& object, const FieldGroup& g) {
    // The object type is part of the key because one group under an interface may need different
    // fields for different types.
    auto key = std::make_pair(&object, &g);
    if (auto it = subfields_.find(key); it != subfields_.end()) return it->second;
    Grouped sub;
    std::unordered_set<std::string_view> visited;
    // The group's selections share one visited set, so { p { a } p { b } } collects a and b, and a
    // fragment spread in both is expanded once.
    for (const Selection* s : g.selections) Collect(object, s->selection_set, sub, visited);
    // Moving the vector keeps its elements in place, and unordered_map does not move its nodes
    // when it grows. The caller can thus go on iterating this reference while nested fields add
    // more entries.
    return subfields_.emplace(key, std::move(sub)).first->second;
  }

  std::string_view CurrentParent() const { return parents_.empty() ? std::string_view() : parents_.back()->name; }

  // Asks three sources in turn: the registered type resolver, the type name given with the record,
  // then a "__typename" text in a JSON object. Whatever the source, the name must be that of an
  // object type and a possible type of the abstract one. nullptr means an error has been recorded.
  const NamedType* Concrete(const NamedType& abstract, const Resolved& v, const Selection& sel) {
    std::optional<std::string> name;
    if (req_.resolvers)
      if (auto* tr = req_.resolvers->FindTypes(abstract.name))
        if (!Guarded(*parents_.back(), sel.name.value, [&] { name = (*tr)(v, abstract); })) {
          Error(std::string(kInternal), sel);
          return nullptr;
        }
    if (!name && !v.type_name().empty()) name = std::string(v.type_name());
    if (!name)
      if (const JSONValue* j = v.json())
        if (const JSONObject* o = j->object_if())
          if (const std::string* s = o->Get("__typename").string_if()) name = *s;
    if (!name) {
      Error(util::Sprintf("Abstract type \"%s\" must resolve to an Object type at runtime for field \"%s.%s\".",
                          abstract.name, CurrentParentOrRoot(), sel.name.value),
            sel);
      return nullptr;
    }
    const NamedType* t = schema_.FindType(*name);
    if (!t || t->kind != TypeDefKind::Object) {
      Error(util::Sprintf("Abstract type \"%s\" was resolved to a type \"%s\" that does not exist inside the schema.",
                          abstract.name, *name),
            sel);
      return nullptr;
    }
    if (!schema_.IsPossibleType(&abstract, t)) {
      Error(util::Sprintf("Runtime Object type \"%s\" is not a possible type for \"%s\".", t->name, abstract.name),
            sel);
      return nullptr;
    }
    return t;
  }

  std::string_view CurrentParentOrRoot() const { return CurrentParent(); }

  // The leaves most fields hold, written without a copy: a text for String,
  // a boolean for Boolean, an integer within range for Int.
  static bool WriteCommonLeaf(const FieldGroup& g, const Resolved& v, std::string& out) {
    if (g.leaf == FieldGroup::Leaf::Other) return false;
    const JSONValue* j = v.json();
    if (!j) return false;
    switch (g.leaf) {
      case FieldGroup::Leaf::String:
        if (const std::string* s = j->string_if()) {
          vxjson::AppendJSONString(out, *s);
          return true;
        }
        return false;
      case FieldGroup::Leaf::Boolean:
        if (const bool* b = j->bool_if()) {
          out += *b ? "true" : "false";
          return true;
        }
        return false;
      case FieldGroup::Leaf::Int:
        if (const int64_t* i = j->int64_if(); i && *i >= INT32_MIN && *i <= INT32_MAX) {
          // A value in range takes at most 11 characters, as in -2147483648, so to_chars cannot
          // run out of room and ec needs no test.
          char buf[24];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *i);
          out.append(buf, end);
          return true;
        }
        return false;
      case FieldGroup::Leaf::Other: break;
    }
    return false;
  }

  // A registered serializer comes before the enum and builtin rules and replaces them. Without
  // one, an enum needs a text naming one of its values, a builtin goes through SerializeBuiltin,
  // and a custom scalar's JSON passes unchanged. Lists and records made by resolvers are not JSON
  // values and are refused.
  std::expected<JSONValue, std::string> Leaf(const NamedType& t, const FieldGroup& g, const Resolved& v) {
    const ScalarSerializer* ser = g.def ? g.serializer : SerializerFor(&t);
    if (ser) {
      std::expected<JSONValue, std::string> r;
      if (!Guarded(*parents_.back(), g.selections.front()->name.value, [&] { r = (*ser)(v); }))
        return std::unexpected(std::string(kInternal));
      return r;
    }
    const JSONValue* j = v.json();
    if (t.kind == TypeDefKind::Enum) {
      const std::string* s = j ? j->string_if() : nullptr;
      if (s && t.FindValue(*s)) return *j;
      return std::unexpected(util::Sprintf("Enum \"%s\" cannot represent value: %s", t.name, Inspect(v)));
    }
    if (t.builtin) {
      if (!j) return std::unexpected(util::Sprintf("%s cannot represent value: %s", t.name, Inspect(v)));
      return SerializeBuiltin(t.name, *j);
    }
    if (!j) return std::unexpected(util::Sprintf("%s cannot represent value: %s", t.name, Inspect(v)));
    return *j;
  }

  static std::string Inspect(const Resolved& v) {
    if (const JSONValue* j = v.json()) return CompactJSON(*j);
    if (v.list()) return "a list";
    return "a record";
  }

  const ExecuteRequest& req_;
  const Schema& schema_;
  Response& resp_;
  const JSONObject& variables_;
  std::unordered_map<std::string_view, const FragmentDefinition*> fragments_;
  // Keys and list indexes from the root to the current position. Pushes and pops must stay paired,
  // as errors copy it as it stands.
  std::vector<PathElement> path_;
  // Object types being written, outermost first. Run pushes the root and leaves it there, so
  // back() is valid throughout the walk.
  std::vector<const NamedType*> parents_;
  bool budget_reported_ = false;
  const JSONObject no_args_ = JSONObject::New();
  // Lives as long as the executor, since the keys of deeper levels are addresses of groups stored
  // in this same map.
  std::unordered_map<std::pair<const NamedType*, const FieldGroup*>, Grouped, PairHash> subfields_;
};

}  // namespace

// The checks that need no resolver come first, and a failed one returns errors without data. The
// limits are tested before variables are coerced, so an oversized query costs little more than its
// measuring.
Response Execute(const ExecuteRequest& req) {
  Response resp;
  std::string error;
  const OperationDefinition* op = FindOperation(*req.document, req.operation_name, &error);
  if (!op) return RequestError(std::move(error));
  auto fragments = Fragments(*req.document);
  if (auto limit = LimitError(*op, fragments, req.limits)) return RequestError(std::move(*limit));
  const NamedType* root = req.schema->Root(op->operation);
  if (!root) return RequestError(util::Sprintf("Schema is not configured to execute %s operation.",
                                               OperationTypeName(op->operation)));
  if (op->operation == OperationType::Subscription) return RequestError("subscriptions are not served");
  // An absent variables object counts as an empty one, so defaults and missing required variables
  // are handled the same way.
  auto variables = CoerceVariableValues(*req.schema, *op, req.variables.IsAbsent() ? JSONObject::New() : req.variables);
  if (!variables) {
    // Variable errors are reported together and without a path, as no field was reached.
    for (auto& e : variables.error()) resp.errors.push_back(ResponseError{e.message, e.locations, {}, {}, {}});
    return resp;
  }
  Executor ex(req, resp, *variables);
  resp.data = ex.Run(*op, *root);
  return resp;
}

}  // namespace tavrin::graphql
