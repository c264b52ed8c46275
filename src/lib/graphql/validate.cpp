// The walk and the rules. The walk keeps, at every node, the output type in
// scope, the composite type whose fields a selection set picks, the field
// and directive being read and the input type a value must have; rules see
// each node on entry and exit with that state.
#include "lib/graphql/validate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "lib/graphql/coerce.h"

namespace tavrin::graphql {

namespace {

// The section string is the key: each Report call passes one, and Info finds its row. The last
// column is the name under which verdicts are counted, and it is not unique: 5.6.1, 5.6.2 and
// 5.6.4 share one name, as do 5.7.1 and 5.7.2.
constexpr RuleInfo kRules[] = {
    {"5.1.1", "Executable Definitions", "ExecutableDefinitionsRule"},
    {"5.2.1.1", "Operation Name Uniqueness", "UniqueOperationNamesRule"},
    {"5.2.2.1", "Lone Anonymous Operation", "LoneAnonymousOperationRule"},
    {"5.2.3.1", "Single Root Field", "SingleFieldSubscriptionsRule"},
    {"5.3.1", "Field Selections", "FieldsOnCorrectTypeRule"},
    {"5.3.2", "Field Selection Merging", "OverlappingFieldsCanBeMergedRule"},
    {"5.3.3", "Leaf Field Selections", "ScalarLeafsRule"},
    {"5.4.1", "Argument Names", "KnownArgumentNamesRule"},
    {"5.4.2", "Argument Uniqueness", "UniqueArgumentNamesRule"},
    {"5.4.2.1", "Required Arguments", "ProvidedRequiredArgumentsRule"},
    {"5.5.1.1", "Fragment Name Uniqueness", "UniqueFragmentNamesRule"},
    {"5.5.1.2", "Fragment Spread Type Existence", "KnownTypeNamesRule"},
    {"5.5.1.3", "Fragments On Composite Types", "FragmentsOnCompositeTypesRule"},
    {"5.5.1.4", "Fragments Must Be Used", "NoUnusedFragmentsRule"},
    {"5.5.2.1", "Fragment Spread Target Defined", "KnownFragmentNamesRule"},
    {"5.5.2.2", "Fragment Spreads Must Not Form Cycles", "NoFragmentCyclesRule"},
    {"5.5.2.3", "Fragment Spread Is Possible", "PossibleFragmentSpreadsRule"},
    {"5.6.1", "Values of Correct Type", "ValuesOfCorrectTypeRule"},
    {"5.6.2", "Input Object Field Names", "ValuesOfCorrectTypeRule"},
    {"5.6.3", "Input Object Field Uniqueness", "UniqueInputFieldNamesRule"},
    {"5.6.4", "Input Object Required Fields", "ValuesOfCorrectTypeRule"},
    {"5.7.1", "Directives Are Defined", "KnownDirectivesRule"},
    {"5.7.2", "Directives Are In Valid Locations", "KnownDirectivesRule"},
    {"5.7.3", "Directives Are Unique Per Location", "UniqueDirectivesPerLocationRule"},
    {"5.8.1", "Variable Uniqueness", "UniqueVariableNamesRule"},
    {"5.8.2", "Variables Are Input Types", "VariablesAreInputTypesRule"},
    {"5.8.3", "All Variable Uses Defined", "NoUndefinedVariablesRule"},
    {"5.8.4", "All Variables Used", "NoUnusedVariablesRule"},
    {"5.8.5", "All Variable Usages Are Allowed", "VariablesInAllowedPositionRule"},
};

// Returns null for a section that is not in the table. That null would end up in
// ValidationError::rule, so a new section needs its row before a rule reports it.
const RuleInfo* Info(std::string_view section) {
  for (const auto& r : kRules)
    if (r.section == section) return &r;
  return nullptr;
}

std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Removes at most one NonNull layer and passes null through, so callers can test the result once.
const Type* Nullable(const Type* t) { return t && t->kind == TypeKind::NonNull ? t->of : t; }

struct VariableUsage {
  const Value* node;
  const Type* type;          // the input type where it is used (may be null)
  bool location_default;     // the argument or field there has a default
};

// The state of the walk, and what several rules share: the fragments by
// name, the spreads of a selection set, variable usages per definition.
class Context {
 public:
  // A later fragment of the same name replaces an earlier one, so every lookup by name sees the
  // last definition.
  Context(const Schema& s, const Document& d) : schema(s), doc(d) {
    for (const auto& def : doc.definitions())
      if (def.kind == DefinitionKind::Fragment) fragments[def.fragment->name.value] = def.fragment;
  }

  const Schema& schema;
  const Document& doc;
  // The keys are views of names held by the document, so the document must outlive the Context.
  std::unordered_map<std::string_view, const FragmentDefinition*> fragments;
  std::vector<ValidationError> errors;

  // Type state.
  // Each type on the stacks with the named type at its core.
  std::vector<const Type*> types;
  // Runs in step with types: PushType and PopType change both. A null entry means that the type is
  // unknown or not an output type, and rules stay silent on it.
  std::vector<const NamedType*> types_named;
  // One entry per open selection set: the composite type its fields are looked up on, or null when
  // there is none.
  std::vector<const NamedType*> parents;
  // The types that values must have, from the outermost place to the current one. Variable
  // definitions, arguments, list literals and object fields each push one entry, with null for an
  // unknown place.
  std::vector<const Type*> inputs;
  std::vector<const NamedType*> inputs_named;
  // Tells for each open argument, list or object field whether its definition has a default.
  // Variable usages copy the top entry.
  std::vector<bool> defaults;
  // Holds null for a field that its parent type lacks, which is how the rules recognise an unknown
  // field.
  std::vector<const Field*> field_defs;
  // The schema's definition of the directive being read. It is null for an undefined directive
  // too, so in_directive is what tells that the walk is inside one.
  const DirectiveDef* directive = nullptr;
  bool in_directive = false;
  // Null while an argument is being entered means that neither the directive nor the field defines
  // it.
  const InputValue* argument = nullptr;
  const void* definition = nullptr;  // the operation or fragment being walked

  // Keyed by the address of the operation or fragment that directly contains the usage. The lists
  // are complete only when the walk has ended.
  std::unordered_map<const void*, std::vector<VariableUsage>> usages;

  void Report(std::string_view section, std::string message, std::vector<Location> locs) {
    errors.push_back(ValidationError{GraphQLError{std::move(message), std::move(locs)}, Info(section)});
  }

  const FragmentDefinition* Fragment(std::string_view name) const {
    auto it = fragments.find(name);
    return it == fragments.end() ? nullptr : it->second;
  }

  const Type* CurrentType() const { return types.empty() ? nullptr : types.back(); }
  const NamedType* ParentType() const { return parents.empty() ? nullptr : parents.back(); }
  const Type* InputType() const { return inputs.empty() ? nullptr : inputs.back(); }
  // The entry below the top. When a list literal is entered the item type is already on top, so
  // this gives the type of the list itself; for an object field it gives the type of the enclosing
  // object.
  const Type* ParentInputType() const { return inputs.size() < 2 ? nullptr : inputs[inputs.size() - 2]; }
  const NamedType* CurrentNamed() const { return types_named.empty() ? nullptr : types_named.back(); }
  const NamedType* InputNamed() const { return inputs_named.empty() ? nullptr : inputs_named.back(); }
  const NamedType* ParentInputNamed() const {
    return inputs_named.size() < 2 ? nullptr : inputs_named[inputs_named.size() - 2];
  }
  const Field* FieldDef() const { return field_defs.empty() ? nullptr : field_defs.back(); }
  // Types are resolved once per reference: the same few references come
  // back at every field.
  const NamedType* NamedOf(const Type* t) const {
    if (!t) return nullptr;
    // A failed lookup is stored as null as well, so an unknown type is not searched for again.
    auto [it, fresh] = named_.try_emplace(t, nullptr);
    if (fresh) it->second = schema.Named(t);
    return it->second;
  }

  // The spreads inside a selection set, through fields and inline
  // fragments but not into other fragments.
  const std::vector<const Selection*>& Spreads(const SelectionSet* set) {
    // Spreads are listed with repeats, which the cycle rule needs in order to report each one. The
    // returned reference stays valid while other sets are added, because unordered_map does not
    // move its elements; Detect relies on that when it recurses inside its loop.
    auto [it, fresh] = spreads_.try_emplace(set);
    if (!fresh) return it->second;
    std::vector<const SelectionSet*> stack{set};
    std::vector<const Selection*> out;
    while (!stack.empty()) {
      const SelectionSet* s = stack.back();
      stack.pop_back();
      for (const auto* sel : s->selections) {
        if (sel->kind == SelectionKind::FragmentSpread) out.push_back(sel);
        else if (sel->selection_set) stack.push_back(sel->selection_set);
      }
    }
    it->second = std::move(out);
    return it->second;
  }

  // The fragments an operation reaches, each once.
  const std::vector<const FragmentDefinition*>& ReferencedFragments(const SelectionSet* root) {
    // Follows spreads from set to set with a stack. If an operation spreads A, and A spreads B and
    // A again, the result is A, B. Names without a definition are passed over.
    auto [cached, fresh] = referenced_.try_emplace(root);
    if (!fresh) return cached->second;
    std::vector<const FragmentDefinition*>& out = cached->second;
    std::unordered_set<std::string_view> seen;
    std::vector<const SelectionSet*> stack{root};
    while (!stack.empty()) {
      const SelectionSet* s = stack.back();
      stack.pop_back();
      for (const auto* spread : Spreads(s)) {
        // Marking the name before following it is what ends the loop when fragments form a cycle.
        if (!seen.insert(spread->name.value).second) continue;
        if (const auto* f = Fragment(spread->name.value)) {
          out.push_back(f);
          stack.push_back(f->selection_set);
        }
      }
    }
    return out;
  }

  // Joins the operation's own usages with those of every fragment it reaches, so a usage in a
  // shared fragment counts for each operation. Call it from LeaveDocument: fragments may stand
  // after the operations, and their usages are not recorded earlier.
  std::vector<VariableUsage> RecursiveUsages(const OperationDefinition* op) {
    std::vector<VariableUsage> out = usages[op];
    for (const auto* f : ReferencedFragments(op->selection_set)) {
      const auto& u = usages[f];
      out.insert(out.end(), u.begin(), u.end());
    }
    return out;
  }

 private:
  std::unordered_map<const SelectionSet*, std::vector<const Selection*>> spreads_;
  std::unordered_map<const SelectionSet*, std::vector<const FragmentDefinition*>> referenced_;
  mutable std::unordered_map<const Type*, const NamedType*> named_;
};

// Each hook is one bit, and the position of the bit is the slot in Walker::by_hook_. A new hook
// needs an unused bit below 32.
enum Hook : uint32_t {
  kEnterDefinition = 1u << 0,
  kEnterOperation = 1u << 1,
  kLeaveOperation = 1u << 2,
  kEnterFragment = 1u << 3,
  kEnterVariableDefinition = 1u << 4,
  kEnterSelectionSet = 1u << 5,
  kEnterField = 1u << 6,
  kLeaveField = 1u << 7,
  kEnterInlineFragment = 1u << 8,
  kEnterSpread = 1u << 9,
  kEnterNamedType = 1u << 10,
  kEnterDirectives = 1u << 11,
  kEnterDirective = 1u << 12,
  kEnterArgument = 1u << 13,
  kEnterValue = 1u << 14,
  kLeaveValue = 1u << 15,
  kEnterObjectField = 1u << 16,
  kLeaveDocument = 1u << 17,
};

// Base of the rules, with an empty body for each event. Overriding a method is not enough: the
// walker calls it only when the matching bit is in the mask registered with the rule, which each
// class gives as kHooks.
class Rule {
 public:
  explicit Rule(Context& c) : ctx(c) {}
  virtual ~Rule() = default;
  virtual void EnterDefinition(const Definition&) {}
  virtual void EnterOperation(const OperationDefinition&) {}
  virtual void LeaveOperation(const OperationDefinition&) {}
  virtual void EnterFragment(const FragmentDefinition&) {}
  virtual void EnterVariableDefinition(const VariableDefinition&) {}
  virtual void EnterSelectionSet(const SelectionSet&) {}
  virtual void EnterField(const Selection&) {}
  virtual void LeaveField(const Selection&) {}
  virtual void EnterInlineFragment(const Selection&) {}
  virtual void EnterSpread(const Selection&) {}
  virtual void EnterNamedType(std::string_view, Location, bool /*sdl*/) {}
  virtual void EnterDirectives(std::span<const Directive>, std::string_view /*location*/) {}
  virtual void EnterDirective(const Directive&, std::string_view /*location*/) {}
  virtual void EnterArgument(const Argument&) {}
  virtual void EnterValue(const Value&) {}
  virtual void LeaveValue(const Value&) {}
  virtual void EnterObjectField(const ObjectField&) {}
  virtual void LeaveDocument() {}

 protected:
  Context& ctx;
};

// 5.1.1
class ExecutableDefinitions : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterDefinition;
  using Rule::Rule;
  // Reports type system definitions in a document meant for execution. The name is read from the
  // directive or the type depending on the kind; a schema definition has none and gets its own
  // message.
  void EnterDefinition(const Definition& d) override {
    if (d.Executable()) return;
    std::string what = d.kind == DefinitionKind::Schema ? "schema" : d.kind == DefinitionKind::Directive
                                                                        ? std::string(d.directive->name.value)
                                                                        : std::string(d.type->name.value);
    if (d.kind == DefinitionKind::Schema) ctx.Report("5.1.1", "The schema definition is not executable.", {d.loc});
    else ctx.Report("5.1.1", "The " + Q(what) + " definition is not executable.", {d.loc});
  }
};

// 5.2.1.1
class OperationNameUniqueness : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterOperation;
  using Rule::Rule;
  void EnterOperation(const OperationDefinition& op) override {
    if (op.name.value.empty()) return;
    // The first use of a name is accepted and each further one is reported, so three operations
    // with one name give two errors.
    if (!seen_.insert(op.name.value).second)
      ctx.Report("5.2.1.1", "There can be only one operation named " + Q(op.name.value) + ".", {op.name.loc});
  }

 private:
  std::unordered_set<std::string_view> seen_;
};

// 5.2.2.1
class LoneAnonymousOperation : public Rule {
 public:
  static constexpr uint32_t kHooks = kLeaveDocument;
  using Rule::Rule;
  void LeaveDocument() override {
    // Needs the total before it can judge any operation, hence two passes. One anonymous operation
    // beside a named one gives one error; two anonymous ones give two.
    size_t count = 0;
    for (const auto& d : ctx.doc.definitions()) count += d.kind == DefinitionKind::Operation;
    if (count < 2) return;
    for (const auto& d : ctx.doc.definitions())
      if (d.kind == DefinitionKind::Operation && d.operation->name.value.empty())
        ctx.Report("5.2.2.1", "This anonymous operation must be the only defined operation.", {d.loc});
  }
};

// The directives @skip and @include with literal conditions, as the
// subscription rule decides which root fields a subscription selects.
bool Included(std::span<const Directive> ds) {
  for (const auto& d : ds) {
    if (d.name.value != "skip" && d.name.value != "include") continue;
    for (const auto& a : d.arguments) {
      // A condition given as a variable is unknown until execution, so it is passed over and the
      // selection counts as included.
      if (a.name.value != "if" || a.value->kind != ValueKind::Boolean) continue;
      if (d.name.value == "skip" && a.value->boolean) return false;
      if (d.name.value == "include" && !a.value->boolean) return false;
    }
  }
  return true;
}

// 5.2.3.1
class SingleRootField : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterOperation;
  using Rule::Rule;
  // Collects the root fields as execution would group them, through fragments, and then checks the
  // number of groups and the names. Both errors can be reported for one operation.
  void EnterOperation(const OperationDefinition& op) override {
    if (op.operation != OperationType::Subscription) return;
    const NamedType* root = ctx.schema.subscription();
    if (!root) return;
    // Groups of nodes by response name, in order of first appearance. For { a b a } there are two
    // groups, a with two nodes and b with one; the first group is accepted, so only b is located
    // in the error.
    std::vector<std::pair<std::string_view, std::vector<const Selection*>>> fields;
    std::unordered_set<std::string_view> visited;
    Collect(root, op.selection_set, fields, visited);
    if (fields.size() > 1) {
      std::vector<Location> locs;
      for (size_t i = 1; i < fields.size(); ++i)
        for (const auto* f : fields[i].second) locs.push_back(f->loc);
      std::string what = op.name.value.empty() ? "Anonymous Subscription" : "Subscription " + Q(op.name.value);
      ctx.Report("5.2.3.1", what + " must select only one top level field.", locs);
    }
    for (const auto& [key, nodes] : fields) {
      // All nodes of a group share the response name; the field name of the first one decides
      // whether the group is an introspection field.
      if (!nodes.front()->name.value.starts_with("__")) continue;
      std::string what = op.name.value.empty() ? "Anonymous Subscription" : "Subscription " + Q(op.name.value);
      std::vector<Location> locs;
      for (const auto* n : nodes) locs.push_back(n->loc);
      ctx.Report("5.2.3.1", what + " must not select an introspection top level field.", locs);
    }
  }

 private:
  void Collect(const NamedType* root, const SelectionSet* set,
               std::vector<std::pair<std::string_view, std::vector<const Selection*>>>& out,
               std::unordered_set<std::string_view>& visited) {
    for (const auto* sel : set->selections) {
      if (!Included(sel->directives)) continue;
      switch (sel->kind) {
        case SelectionKind::Field: {
          auto key = sel->ResponseKey();
          // A linear search keeps the groups in document order, which the caller needs to know
          // which group is the first.
          auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == key; });
          if (it == out.end()) out.push_back({key, {sel}});
          else it->second.push_back(sel);
          break;
        }
        case SelectionKind::InlineFragment:
          // Inside the switch, continue moves on to the next selection of the enclosing loop, so a
          // fragment that does not apply to the root adds nothing.
          if (!Matches(root, sel->type_condition.value)) continue;
          Collect(root, sel->selection_set, out, visited);
          break;
        case SelectionKind::FragmentSpread: {
          // A fragment is expanded once per operation. That is enough, since a second expansion
          // would add the same nodes, and it ends cyclic spreads.
          if (!visited.insert(sel->name.value).second) continue;
          const auto* f = ctx.Fragment(sel->name.value);
          if (!f || !Matches(root, f->type_condition.value)) continue;
          Collect(root, f->selection_set, out, visited);
          break;
        }
      }
    }
  }
  // Without a condition the fragment applies. With one, the named type must be the root itself or
  // an abstract type that includes it; an unknown type does not match.
  bool Matches(const NamedType* root, std::string_view cond) const {
    if (cond.empty()) return true;
    const NamedType* t = ctx.schema.FindType(cond);
    if (!t) return false;
    if (t == root) return true;
    return t->IsAbstract() && ctx.schema.IsPossibleType(t, root);
  }
};

// 5.3.1
class FieldSelections : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterField;
  using Rule::Rule;
  void EnterField(const Selection& f) override {
    const NamedType* parent = ctx.ParentType();
    // The walker pushes the field definition before this call, so a null one under a known parent
    // means the field does not exist. An unknown parent is not reported again for each of its
    // fields.
    if (!parent || ctx.FieldDef()) return;
    ctx.Report("5.3.1", "Cannot query field " + Q(f.name.value) + " on type " + Q(parent->name) + ".", {f.loc});
  }
};

// 5.3.3
class LeafFieldSelections : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterField;
  using Rule::Rule;
  void EnterField(const Selection& f) override {
    const Type* t = ctx.CurrentType();
    const NamedType* n = ctx.CurrentNamed();
    // An unknown field or type is reported by other rules, and nothing can be said here about its
    // subfields.
    if (!n) return;
    // A leaf with subfields is located at the selection set, and a composite field without any at
    // the field itself.
    if (n->IsLeaf() && f.selection_set)
      ctx.Report("5.3.3",
                 "Field " + Q(f.name.value) + " must not have a selection since type " + Q(TypeString(t)) +
                     " has no subfields.",
                 {f.selection_set->loc});
    else if (!n->IsLeaf() && !f.selection_set)
      ctx.Report("5.3.3",
                 "Field " + Q(f.name.value) + " of type " + Q(TypeString(t)) +
                     " must have a selection of subfields. Did you mean \"" + std::string(f.name.value) + " { ... }\"?",
                 {f.loc});
  }
};

// 5.4.1
class ArgumentNames : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterDirective | kEnterArgument;
  using Rule::Rule;
  void EnterDirective(const Directive& d, std::string_view) override {
    const DirectiveDef* def = ctx.schema.FindDirective(d.name.value);
    // A directive defined in the document takes precedence over the schema's definition of the
    // same name. If neither exists, the unknown directive is an error of 5.7.1 and its arguments
    // are not examined.
    const DirectiveDefinition* local = LocalDirective(d.name.value);
    if (!def && !local) return;
    for (const auto& a : d.arguments) {
      bool known = false;
      if (local) {
        for (const auto& la : local->arguments) known = known || la.name.value == a.name.value;
      } else {
        known = def->Argument(a.name.value) != nullptr;
      }
      if (!known)
        ctx.Report("5.4.1", "Unknown argument " + Q(a.name.value) + " on directive \"@" + std::string(d.name.value) + "\".",
                   {a.name.loc});
    }
  }
  void EnterArgument(const Argument& a) override {
    // A field's arguments; those of directives are checked above.
    if (ctx.in_directive || ctx.argument || !ctx.FieldDef() || !ctx.ParentType()) return;
    ctx.Report("5.4.1",
               "Unknown argument " + Q(a.name.value) + " on field " +
                   Q(std::string(ctx.ParentType()->name) + "." + std::string(ctx.FieldDef()->name)) + ".",
               {a.name.loc});
  }

 private:
  // Goes through all definitions without stopping, so the last one of a repeated name is returned,
  // as with fragments.
  const DirectiveDefinition* LocalDirective(std::string_view name) const {
    const DirectiveDefinition* found = nullptr;
    for (const auto& d : ctx.doc.definitions())
      if (d.kind == DefinitionKind::Directive && d.directive->name.value == name) found = d.directive;
    return found;
  }
};

// Gives one error per repeated name with every place in it: (a: 1, a: 2, a: 3) is one error with
// three locations. Groups keep the order in which names first appear, and so do the errors.
void ReportDuplicateArguments(Context& ctx, std::span<const Argument> args) {
  if (args.size() < 2) return;
  std::vector<std::pair<std::string_view, std::vector<Location>>> groups;
  for (const auto& a : args) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == a.name.value; });
    if (it == groups.end()) groups.push_back({a.name.value, {a.name.loc}});
    else it->second.push_back(a.name.loc);
  }
  for (auto& [name, locs] : groups)
    if (locs.size() > 1) ctx.Report("5.4.2", "There can be only one argument named " + Q(name) + ".", locs);
}

// 5.4.2
class ArgumentUniqueness : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterField | kEnterDirective;
  using Rule::Rule;
  void EnterField(const Selection& f) override { ReportDuplicateArguments(ctx, f.arguments); }
  void EnterDirective(const Directive& d, std::string_view) override { ReportDuplicateArguments(ctx, d.arguments); }
};

// A NonNull place with a default may be left out, so only one without a default is required.
bool Required(const InputValue& v) { return v.type->kind == TypeKind::NonNull && !v.default_value; }

// 5.4.2.1
class RequiredArguments : public Rule {
 public:
  static constexpr uint32_t kHooks = kLeaveField | kEnterDirective;
  using Rule::Rule;
  // Called before the walker pops the field, so FieldDef is still this field's definition. Only
  // presence counts here; an argument given as null is judged by 5.6.1.
  void LeaveField(const Selection& f) override {
    const Field* def = ctx.FieldDef();
    if (!def) return;
    for (const auto& a : def->arguments) {
      if (!Required(a)) continue;
      bool given = std::any_of(f.arguments.begin(), f.arguments.end(), [&](auto& x) { return x.name.value == a.name; });
      if (!given)
        ctx.Report("5.4.2.1",
                   "Field " + Q(f.name.value) + " argument " + Q(a.name) + " of type " + Q(TypeString(a.type)) +
                       " is required, but it was not provided.",
                   {f.loc});
    }
  }
  void EnterDirective(const Directive& d, std::string_view) override {
    const DirectiveDefinition* local = nullptr;
    for (const auto& def : ctx.doc.definitions())
      if (def.kind == DefinitionKind::Directive && def.directive->name.value == d.name.value) local = def.directive;
    auto given = [&](std::string_view n) {
      return std::any_of(d.arguments.begin(), d.arguments.end(), [&](auto& x) { return x.name.value == n; });
    };
    auto report = [&](std::string_view arg, const Type* t) {
      ctx.Report("5.4.2.1",
                 "Directive \"@" + std::string(d.name.value) + "\" argument " + Q(arg) + " of type " + Q(TypeString(t)) +
                     " is required, but it was not provided.",
                 {d.loc});
    };
    // When the document defines the directive, its arguments alone decide, and the return keeps
    // the schema's definition from being checked as well.
    if (local) {
      for (const auto& a : local->arguments)
        if (a.type->kind == TypeKind::NonNull && !a.default_value && !given(a.name.value)) report(a.name.value, a.type);
      return;
    }
    const DirectiveDef* def = ctx.schema.FindDirective(d.name.value);
    if (!def) return;
    for (const auto& a : def->arguments)
      if (Required(a) && !given(a.name)) report(a.name, a.type);
  }
};

// 5.5.1.1
class FragmentNameUniqueness : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterFragment;
  using Rule::Rule;
  void EnterFragment(const FragmentDefinition& f) override {
    // Each definition after the first is reported at its own name.
    if (!seen_.insert(f.name.value).second)
      ctx.Report("5.5.1.1", "There can be only one fragment named " + Q(f.name.value) + ".", {f.name.loc});
  }

 private:
  std::unordered_set<std::string_view> seen_;
};

bool IsSpecifiedScalarName(std::string_view n) {
  return n == "Int" || n == "Float" || n == "String" || n == "Boolean" || n == "ID";
}

// 5.5.1.2 (and the types of variables)
class FragmentSpreadTypeExistence : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterNamedType;
  // Collects the names before the walk starts, so a type may be used ahead of its definition.
  // Extensions are left out because they do not introduce a type.
  explicit FragmentSpreadTypeExistence(Context& c) : Rule(c) {
    for (const auto& d : ctx.doc.definitions())
      if (d.kind == DefinitionKind::Type && !d.type->extension) local_.insert(d.type->name.value);
  }
  void EnterNamedType(std::string_view name, Location loc, bool sdl) override {
    if (ctx.schema.FindType(name) || local_.contains(name)) return;
    // Type system definitions may name the built-in scalars even when the schema has no entry for
    // them. In operations and fragments the name must really be found.
    if (sdl && IsSpecifiedScalarName(name)) return;
    ctx.Report("5.5.1.2", "Unknown type " + Q(name) + ".", {loc});
  }

 private:
  std::unordered_set<std::string_view> local_;
};

// 5.5.1.3
class FragmentsOnCompositeTypes : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterFragment | kEnterInlineFragment;
  using Rule::Rule;
  void EnterInlineFragment(const Selection& s) override {
    if (s.type_condition.value.empty()) return;
    const NamedType* t = ctx.schema.FindType(s.type_condition.value);
    if (t && !t->IsComposite())
      ctx.Report("5.5.1.3", "Fragment cannot condition on non composite type " + Q(t->name) + ".", {s.type_condition.loc});
  }
  void EnterFragment(const FragmentDefinition& f) override {
    const NamedType* t = ctx.schema.FindType(f.type_condition.value);
    if (t && !t->IsComposite())
      ctx.Report("5.5.1.3",
                 "Fragment " + Q(f.name.value) + " cannot condition on non composite type " + Q(t->name) + ".",
                 {f.type_condition.loc});
  }
};

// 5.5.1.4
class FragmentsMustBeUsed : public Rule {
 public:
  static constexpr uint32_t kHooks = kLeaveDocument;
  using Rule::Rule;
  void LeaveDocument() override {
    // Used means reachable from some operation. Two fragments that spread each other, with no
    // operation leading to them, are both reported although each is spread somewhere.
    std::unordered_set<std::string_view> used;
    for (const auto& d : ctx.doc.definitions())
      if (d.kind == DefinitionKind::Operation)
        for (const auto* f : ctx.ReferencedFragments(d.operation->selection_set)) used.insert(f->name.value);
    for (const auto& d : ctx.doc.definitions())
      if (d.kind == DefinitionKind::Fragment && !used.contains(d.fragment->name.value))
        ctx.Report("5.5.1.4", "Fragment " + Q(d.fragment->name.value) + " is never used.", {d.loc});
  }
};

// 5.5.2.1
class FragmentSpreadTargetDefined : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterSpread;
  using Rule::Rule;
  void EnterSpread(const Selection& s) override {
    if (!ctx.Fragment(s.name.value)) ctx.Report("5.5.2.1", "Unknown fragment " + Q(s.name.value) + ".", {s.name.loc});
  }
};

// 5.5.2.2
class FragmentSpreadsMustNotFormCycles : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterFragment;
  using Rule::Rule;
  void EnterFragment(const FragmentDefinition& f) override { Detect(f); }

 private:
  // Depth-first search over spreads. path_ holds the spreads followed from the starting fragment,
  // and index_ gives, for each fragment still open on that path, the length path_ had when it was
  // entered.
  void Detect(const FragmentDefinition& f) {
    // Each fragment is expanded once per document, so the search does not walk shared fragments
    // again for each starting point.
    if (!visited_.insert(f.name.value).second) return;
    const auto& spreads = ctx.Spreads(f.selection_set);
    if (spreads.empty()) return;
    index_[f.name.value] = path_.size();
    for (const auto* spread : spreads) {
      auto it = index_.find(spread->name.value);
      path_.push_back(spread);
      // A spread of a fragment that is not open on the path is followed if it is defined; an open
      // one closes a cycle.
      if (it == index_.end()) {
        if (const auto* next = ctx.Fragment(spread->name.value)) Detect(*next);
      } else {
        std::vector<Location> locs;
        std::string via;
        // Only the part of the path from that fragment on belongs to the cycle. If A spreads B and
        // B spreads A, index_ has A at 0 and path_ is [B, A]: both spreads are located, and the
        // text says "A" within itself via "B".
        for (size_t i = it->second; i < path_.size(); ++i) {
          locs.push_back(path_[i]->loc);
          if (i + 1 < path_.size()) via += (via.empty() ? "" : ", ") + Q(path_[i]->name.value);
        }
        ctx.Report("5.5.2.2",
                   "Cannot spread fragment " + Q(spread->name.value) + " within itself" +
                       (via.empty() ? "." : " via " + via + "."),
                   locs);
      }
      path_.pop_back();
    }
    // The fragment is no longer open once its spreads are done. If it stayed in index_, a later
    // spread of it from a sibling branch would look like a cycle.
    index_.erase(f.name.value);
  }

  std::unordered_set<std::string_view> visited_;
  std::unordered_map<std::string_view, size_t> index_;
  std::vector<const Selection*> path_;
};

// 5.5.2.3
class FragmentSpreadIsPossible : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterInlineFragment | kEnterSpread;
  using Rule::Rule;
  void EnterInlineFragment(const Selection& s) override {
    // The walker has already pushed the fragment's own type, while the parents stack still ends
    // with the surrounding set. That is why the two types can be read from the two stacks.
    const NamedType* frag = ctx.CurrentNamed();
    const NamedType* parent = ctx.ParentType();
    if (!frag || !frag->IsComposite() || !parent) return;
    if (!ctx.schema.Overlap(frag, parent))
      ctx.Report("5.5.2.3",
                 "Fragment cannot be spread here as objects of type " + Q(parent->name) + " can never be of type " +
                     Q(frag->name) + ".",
                 {s.loc});
  }
  void EnterSpread(const Selection& s) override {
    const FragmentDefinition* f = ctx.Fragment(s.name.value);
    if (!f) return;
    // A named spread pushes no type, so the type condition is looked up from the fragment's
    // definition here.
    const NamedType* frag = ctx.schema.FindType(f->type_condition.value);
    const NamedType* parent = ctx.ParentType();
    if (!frag || !frag->IsComposite() || !parent) return;
    if (!ctx.schema.Overlap(frag, parent))
      ctx.Report("5.5.2.3",
                 "Fragment " + Q(s.name.value) + " cannot be spread here as objects of type " + Q(parent->name) +
                     " can never be of type " + Q(frag->name) + ".",
                 {s.loc});
  }
};

// 5.6.1, 5.6.2, 5.6.4: values of the type their place asks for; the fields of
// input-object literals known, the required ones given.
class ValuesOfCorrectType : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterValue | kLeaveValue | kEnterObjectField;
  using Rule::Rule;
  void EnterValue(const Value& v) override {
    // Set when a whole list or object literal was judged at once; everything nested in it is
    // ignored until that same literal is left. Without this, one misplaced literal would also give
    // errors for its parts.
    if (skipping_) return;
    switch (v.kind) {
      case ValueKind::List: {
        // The walker has already replaced the list's type with that of its items, so the expected
        // type of the literal is one entry down. A NonNull around the list does not matter to a
        // literal that is present.
        const Type* t = Nullable(ctx.ParentInputType());
        if (!t || t->kind != TypeKind::List) {
          CheckLeaf(v);
          skipping_ = &v;
        }
        return;
      }
      case ValueKind::Object: {
        const NamedType* t = ctx.InputNamed();
        // Where no input object is expected, the literal is checked as one value, which lets a
        // custom scalar decide about it.
        if (!t || t->kind != TypeDefKind::InputObject) {
          CheckLeaf(v);
          skipping_ = &v;
          return;
        }
        for (const auto& def : t->input_fields) {
          if (!Required(def)) continue;
          // A field that is present counts as given whatever its value; the value gets its own
          // check when the walk reaches it.
          bool given = std::any_of(v.fields.begin(), v.fields.end(), [&](auto& f) { return f.name.value == def.name; });
          if (!given)
            ctx.Report("5.6.4",
                       "Field " + Q(std::string(t->name) + "." + std::string(def.name)) + " of required type " +
                           Q(TypeString(def.type)) + " was not provided.",
                       {v.loc});
        }
        return;
      }
      case ValueKind::Null: {
        const Type* t = ctx.InputType();
        // A null literal is right in every place that is not NonNull, and no coercion is needed to
        // tell.
        if (t && t->kind == TypeKind::NonNull)
          ctx.Report("5.6.1", "Expected value of type " + Q(TypeString(t)) + ", found null.", {v.loc});
        return;
      }
      // The value is not known here; whether the variable's type fits is checked by 5.8.5.
      case ValueKind::Variable: return;
      default: CheckLeaf(v);
    }
  }
  void LeaveValue(const Value& v) override {
    // Compares addresses, so leaving a nested value does not end the skipping early.
    if (skipping_ == &v) skipping_ = nullptr;
  }
  void EnterObjectField(const ObjectField& f) override {
    if (skipping_) return;
    const NamedType* parent = ctx.ParentInputNamed();
    // The walker pushes null as the type of a field that the input object does not define. The
    // parent must be a known input object; otherwise there is no type the field could be missing
    // from.
    if (!ctx.InputType() && parent && parent->kind == TypeDefKind::InputObject)
      ctx.Report("5.6.2", "Field " + Q(f.name.value) + " is not defined by type " + Q(parent->name) + ".", {f.name.loc});
  }

 private:
  void CheckLeaf(const Value& v) {
    const Type* t = ctx.InputType();
    if (!t) return;
    const NamedType* n = ctx.InputNamed();
    if (!n) return;
    // A plain literal such as 1, or a list, where an input object is expected cannot be coerced as
    // a leaf, so it is reported right away.
    if (!n->IsLeaf()) {
      ctx.Report("5.6.1", "Expected value of type " + Q(TypeString(t)) + ", found " + Excerpt(PrintValue(v)) + ".", {v.loc});
      return;
    }
    // Coerces against the named type at the core, without its lists and NonNull. That is why a
    // single 1 passes where [Int] is expected, as GraphQL's list coercion allows. The reason for a
    // failure is added to the message.
    auto c = CoerceLiteral(ctx.schema, ctx.schema.Ref(n), v);
    if (!c)
      ctx.Report("5.6.1",
                 "Expected value of type " + Q(TypeString(t)) + ", found " + Excerpt(PrintValue(v)) + "; " + c.error(),
                 {v.loc});
  }

  const Value* skipping_ = nullptr;
};

// 5.6.3
class InputObjectFieldUniqueness : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterValue;
  using Rule::Rule;
  void EnterValue(const Value& v) override {
    if (v.kind != ValueKind::Object || v.fields.size() < 2) return;
    std::unordered_map<std::string_view, Location> seen;
    for (const auto& f : v.fields) {
      // Keeps the first place of each name and pairs it with every repeat, so three fields of one
      // name give two errors that both point to the first.
      auto [it, fresh] = seen.try_emplace(f.name.value, f.name.loc);
      if (!fresh)
        ctx.Report("5.6.3", "There can be only one input field named " + Q(f.name.value) + ".", {it->second, f.name.loc});
    }
  }
};

// 5.7.1, 5.7.2
class DirectivesDefinedAndPlaced : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterDirective;
  using Rule::Rule;
  void EnterDirective(const Directive& d, std::string_view location) override {
    // The last definition in the document wins over the schema's, in the same way as in the
    // argument rules.
    const DirectiveDefinition* local = nullptr;
    for (const auto& def : ctx.doc.definitions())
      if (def.kind == DefinitionKind::Directive && def.directive->name.value == d.name.value) local = def.directive;
    const DirectiveDef* def = ctx.schema.FindDirective(d.name.value);
    if (!local && !def) {
      ctx.Report("5.7.1", "Unknown directive \"@" + std::string(d.name.value) + "\".", {d.loc});
      // A directive without a definition has no list of locations, so 5.7.2 cannot be checked for
      // it.
      return;
    }
    bool allowed = false;
    if (local) {
      // The location is one of the names the walker passes, such as "FIELD" or "QUERY", and is
      // compared as text with those in the definition.
      for (const auto& l : local->locations) allowed = allowed || l.value == location;
    } else {
      allowed = def->AllowedAt(location);
    }
    if (!allowed)
      ctx.Report("5.7.2", "Directive \"@" + std::string(d.name.value) + "\" may not be used on " + std::string(location) + ".",
                 {d.loc});
  }
};

// 5.7.3
class DirectivesUniquePerLocation : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterDirectives;
  using Rule::Rule;
  void EnterDirectives(std::span<const Directive> ds, std::string_view) override {
    if (ds.size() < 2) return;
    std::unordered_map<std::string_view, Location> seen;
    for (const auto& d : ds) {
      bool repeatable = false, known = false;
      for (const auto& def : ctx.doc.definitions())
        if (def.kind == DefinitionKind::Directive && def.directive->name.value == d.name.value) {
          known = true;
          repeatable = def.directive->repeatable;
        }
      // The schema is asked only when the document does not define the directive. One defined in
      // neither place is skipped, since it is not known whether it may repeat.
      if (!known) {
        const DirectiveDef* def = ctx.schema.FindDirective(d.name.value);
        if (!def) continue;
        repeatable = def->repeatable;
      }
      if (repeatable) continue;
      // The map lives for one list of directives, so the same directive on two different fields is
      // no repeat.
      auto [it, fresh] = seen.try_emplace(d.name.value, d.loc);
      if (!fresh)
        ctx.Report("5.7.3",
                   "The directive \"@" + std::string(d.name.value) + "\" can only be used once at this location.",
                   {it->second, d.loc});
    }
  }
};

// 5.8.1
class VariableUniqueness : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterOperation;
  using Rule::Rule;
  void EnterOperation(const OperationDefinition& op) override {
    // One error per repeated name with all its places, as for arguments; a vector keeps the errors
    // in the order of the names.
    std::vector<std::pair<std::string_view, std::vector<Location>>> groups;
    for (const auto& v : op.variables) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == v.name.value; });
      if (it == groups.end()) groups.push_back({v.name.value, {v.name.loc}});
      else it->second.push_back(v.name.loc);
    }
    for (auto& [name, locs] : groups)
      if (locs.size() > 1) ctx.Report("5.8.1", "There can be only one variable named \"$" + std::string(name) + "\".", locs);
  }
};

// 5.8.2
class VariablesAreInputTypes : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterVariableDefinition;
  using Rule::Rule;
  void EnterVariableDefinition(const VariableDefinition& v) override {
    const NamedType* n = ctx.schema.Named(v.type);
    // A type the schema does not know is left to the rule for unknown types.
    if (n && !n->IsInput())
      ctx.Report("5.8.2",
                 "Variable \"$" + std::string(v.name.value) + "\" cannot be non-input type " + Q(TypeString(v.type)) + ".",
                 {v.type->loc});
  }
};

// 5.8.3
class AllVariableUsesDefined : public Rule {
 public:
  static constexpr uint32_t kHooks = kLeaveDocument;
  using Rule::Rule;
  // Waits for the end of the document because the usages in fragments defined later are needed.
  // Gives one error per usage and operation: a fragment using an undefined $x, reached by two
  // operations, is reported twice.
  void LeaveDocument() override {
    for (const auto& d : ctx.doc.definitions()) {
      if (d.kind != DefinitionKind::Operation) continue;
      const auto& op = *d.operation;
      for (const auto& u : ctx.RecursiveUsages(&op)) {
        bool defined = std::any_of(op.variables.begin(), op.variables.end(),
                                   [&](auto& v) { return v.name.value == u.node->text; });
        if (!defined)
          ctx.Report("5.8.3",
                     "Variable \"$" + std::string(u.node->text) + "\" is not defined" +
                         (op.name.value.empty() ? "" : " by operation " + Q(op.name.value)) + ".",
                     {u.node->loc, op.loc});
      }
    }
  }
};

// 5.8.4
class AllVariablesUsed : public Rule {
 public:
  static constexpr uint32_t kHooks = kLeaveDocument;
  using Rule::Rule;
  void LeaveDocument() override {
    for (const auto& d : ctx.doc.definitions()) {
      if (d.kind != DefinitionKind::Operation) continue;
      const auto& op = *d.operation;
      // A set is enough here, because the rule asks whether a name occurs and not how often. A
      // variable that appears only inside a fragment counts as used if the operation reaches that
      // fragment.
      std::unordered_set<std::string_view> used;
      for (const auto& u : ctx.RecursiveUsages(&op)) used.insert(u.node->text);
      for (const auto& v : op.variables)
        if (!used.contains(v.name.value))
          ctx.Report("5.8.4",
                     "Variable \"$" + std::string(v.name.value) + "\" is never used" +
                         (op.name.value.empty() ? "" : " in operation " + Q(op.name.value)) + ".",
                     {v.loc});
    }
  }
};

// 5.8.5
class AllVariableUsagesAllowed : public Rule {
 public:
  static constexpr uint32_t kHooks = kLeaveDocument;
  using Rule::Rule;
  void LeaveDocument() override {
    for (const auto& d : ctx.doc.definitions()) {
      if (d.kind != DefinitionKind::Operation) continue;
      const auto& op = *d.operation;
      for (const auto& u : ctx.RecursiveUsages(&op)) {
        // The last definition of a repeated name is the one that counts.
        const VariableDefinition* def = nullptr;
        for (const auto& v : op.variables)
          if (v.name.value == u.node->text) def = &v;
        // Skips what other rules report: undefined variables, places whose type is unknown, and
        // variables of unknown types.
        if (!def || !u.type || !ctx.schema.Named(def->type)) continue;
        if (!Allowed(*def, u))
          ctx.Report("5.8.5",
                     "Variable \"$" + std::string(u.node->text) + "\" of type " + Q(TypeString(def->type)) +
                         " used in position expecting type " + Q(TypeString(u.type)) + ".",
                     {def->loc, u.node->loc});
      }
    }
  }

 private:
  // Decides whether a nullable variable may stand in a NonNull place. $v: Int at Int! is refused
  // unless the variable has a default other than null or the place has a default; in that case Int
  // is compared with the Int inside the NonNull.
  bool Allowed(const VariableDefinition& def, const VariableUsage& u) const {
    const Type* loc_type = u.type;
    const Type* var_type = def.type;
    if (loc_type->kind == TypeKind::NonNull && var_type->kind != TypeKind::NonNull) {
      bool var_default = def.default_value && def.default_value->kind != ValueKind::Null;
      if (!var_default && !u.location_default) return false;
      return ctx.schema.IsSubType(var_type, loc_type->of);
    }
    // All other combinations are compared with their NonNull layers intact.
    return ctx.schema.IsSubType(var_type, loc_type);
  }
};

// 5.3.2: fields that share a response name must be one field, asked the same
// way, unless their parents can never be the same object; and their types
// and sub-selections must merge. Each selection set is compared within
// itself once; comparisons between sets walk the fragments they spread,
// with memos of the (fields, fragment) and (fragment, fragment) pairs
// already compared and of the verdicts on field pairs, so repeated spreads
// are not compared again. A work budget bounds what is left: a document
// past it is refused whole, since no honest query comes near it.
class FieldSelectionMerging : public Rule {
 public:
  static constexpr uint32_t kHooks = kEnterSelectionSet | kEnterInlineFragment;
  using Rule::Rule;
  void EnterSelectionSet(const SelectionSet& set) override {
    // Inline fragments are folded into the set around them by Gather, so comparing them on their
    // own would report the same conflicts twice. EnterInlineFragment notes their sets before the
    // walker enters them.
    if (aborted_ || inline_sets_.contains(&set)) return;
    // One field or one spread has nothing beside it to conflict with. A single inline fragment can
    // hold several fields and must go on.
    if (set.selections.size() <= 1 &&
        (set.selections.empty() || set.selections[0]->kind != SelectionKind::InlineFragment))
      return;
    if (PlainDistinct(set)) return;
    std::vector<Conflict> conflicts;
    try {
      // The reference stays good during the comparisons: each map lives on the heap behind a
      // unique_ptr, and cache_ does not drop any.
      const auto& fm = FieldsOf(ctx.ParentType(), &set);
      CollectWithin(conflicts, fm);
      // Fragments need comparing only against fields of this set or against each other. One spread
      // alone is covered when its definition is walked.
      if (!fm.fragments.empty() && (!fm.fields.empty() || fm.fragments.size() > 1)) {
        for (size_t i = 0; i < fm.fragments.size(); ++i) {
          CollectFieldsAndFragment(conflicts, false, fm, fm.fragments[i]);
          // Starting at i + 1 takes each pair once: three fragments give (0,1), (0,2) and (1,2).
          for (size_t j = i + 1; j < fm.fragments.size(); ++j)
            CollectFragments(conflicts, false, fm.fragments[i], fm.fragments[j]);
        }
      }
    } catch (const OverBudget&) {
      // Drops the conflicts found so far in this set and turns the rule off for the rest of the
      // document, so the refusal is reported once.
      aborted_ = true;
      ctx.Report("5.3.2", "The document is too complex to check whether its fields can be merged.", {set.loc});
      return;
    }
    for (const auto& c : conflicts) {
      std::vector<Location> locs;
      // The nodes of the first side come before those of the second, with those of nested
      // conflicts included.
      for (const auto* n : c.fields1) locs.push_back(n->loc);
      for (const auto* n : c.fields2) locs.push_back(n->loc);
      ctx.Report("5.3.2",
                 "Fields " + Q(Abbreviate(c.key)) + " conflict because " + c.reason +
                     ". Use different aliases on the fields to fetch both if this was intentional.",
                 locs);
    }
  }
  void EnterInlineFragment(const Selection& s) override { inline_sets_.insert(s.selection_set); }

 private:
  // Units of work that Spend subtracts, for the whole document and not per selection set.
  static constexpr long kBudget = 500000;
  // Up to this many response names, a field map is searched in place; with one more, it gets its
  // hash index.
  static constexpr size_t kLinear = 16;
  // Limits the text and the locations of one conflict. Nested conflicts add theirs to the conflict
  // above them, so without these caps a report could grow with every level.
  static constexpr size_t kMaxDetail = 1000;
  static constexpr size_t kMaxNodes = 100;
  // Thrown by Spend to leave any depth of recursion at once. EnterSelectionSet catches it, so it
  // does not leave this class.
  struct OverBudget {};

  // A selection set of fields alone under distinct response names has
  // nothing to compare within itself: no field map is needed for it.
  static bool PlainDistinct(const SelectionSet& set) {
    const auto& sels = set.selections;
    // The check below compares every pair, so larger sets skip it. Returning false is right for
    // any set: it merely leads to the full comparison.
    if (sels.size() > 32) return false;
    for (size_t i = 0; i < sels.size(); ++i) {
      if (sels[i]->kind != SelectionKind::Field) return false;
      for (size_t j = 0; j < i; ++j)
        if (sels[j]->ResponseKey() == sels[i]->ResponseKey()) return false;
    }
    return true;
  }

  // One occurrence of a field with the type it was selected on. The parent and def may be null
  // when unknown. Entries are identified by address in reasons_, so they must not move once their
  // map has been gathered.
  struct FieldEntry {
    const NamedType* parent;
    const Selection* node;
    const Field* def;
    // True for a field without arguments and subfields, which lets Find settle the common case
    // without a memo lookup.
    bool simple_leaf;
  };
  // The fields of a selection set grouped by response name in order of appearance, plus the
  // distinct fragments it spreads. The fragments' own fields are not included. The last two
  // members are memos that comparisons fill in later.
  struct FieldMap {
    std::vector<std::pair<std::string_view, std::vector<FieldEntry>>> fields;
    std::unordered_map<std::string_view, size_t> index;
    std::vector<std::string_view> fragments;
    // Maps a fragment to the exclusive flag it was compared with; see CollectFieldsAndFragment for
    // when an entry can be reused.
    std::unordered_map<std::string_view, bool> compared_fragments;
    // For another field map, the pairs of positions (here, there) that share a response name. It
    // is filled by Overlapping.
    std::unordered_map<const FieldMap*, std::vector<std::pair<size_t, size_t>>> overlaps;
  };
  struct Conflict {
    std::string key;
    std::string reason;
    std::vector<const Selection*> fields1, fields2;
  };

  // The budget is reduced before it is tested, so work that uses it up exactly still goes through
  // and the next unit throws.
  void Spend(long cost) {
    budget_ -= cost;
    if (budget_ < 0) throw OverBudget{};
  }

  static std::string Abbreviate(std::string_view text) {
    return text.size() > kMaxDetail ? std::string(text.substr(0, kMaxDetail)) + "..." : std::string(text);
  }

  const FieldMap& FieldsOf(const NamedType* parent, const SelectionSet* set) {
    // The parent is part of the key because the same set read under another type can find other
    // field definitions.
    auto key = std::make_pair(parent, set);
    auto it = cache_.find(key);
    if (it != cache_.end()) return *it->second;
    auto fm = std::make_unique<FieldMap>();
    Gather(parent, set, *fm);
    // Taken before the move; the map itself stays where it is and only its owner changes.
    auto& ref = *fm;
    cache_[key] = std::move(fm);
    return ref;
  }

  // The position of a response name in a field map; small maps are searched
  // in place, which beats hashing for the few fields of most selections.
  static std::optional<size_t> Position(const FieldMap& fm, std::string_view key) {
    // The index is empty until the map has outgrown kLinear, and from then on it holds every name,
    // so a miss in it is final.
    if (!fm.index.empty()) {
      auto it = fm.index.find(key);
      if (it == fm.index.end()) return std::nullopt;
      return it->second;
    }
    for (size_t i = 0; i < fm.fields.size(); ++i)
      if (fm.fields[i].first == key) return i;
    return std::nullopt;
  }

  void Gather(const NamedType* parent, const SelectionSet* set, FieldMap& fm) {
    for (const auto* sel : set->selections) {
      switch (sel->kind) {
        case SelectionKind::Field: {
          const Field* def = nullptr;
          // Other kinds, such as unions, are not searched and leave def null; the comparison then
          // has no type to use for that field.
          if (parent && (parent->kind == TypeDefKind::Object || parent->kind == TypeDefKind::Interface))
            def = parent->FindField(sel->name.value);
          auto key = sel->ResponseKey();
          // A position equal to the size means that the name is new and gets the next slot.
          size_t at = Position(fm, key).value_or(fm.fields.size());
          if (at == fm.fields.size()) {
            fm.fields.push_back({key, {}});
            if (!fm.index.empty()) {
              fm.index.emplace(key, at);
            } else if (fm.fields.size() > kLinear) {
              // The seventeenth name builds the index for all names so far; later names are added
              // one at a time by the branch above.
              for (size_t i = 0; i < fm.fields.size(); ++i) fm.index.emplace(fm.fields[i].first, i);
            }
          }
          fm.fields[at].second.push_back(FieldEntry{parent, sel, def, sel->arguments.empty() && !sel->selection_set});
          break;
        }
        case SelectionKind::FragmentSpread:
          // Each fragment is listed once, so a repeated spread in one set costs no further
          // comparison.
          if (std::find(fm.fragments.begin(), fm.fragments.end(), sel->name.value) == fm.fragments.end())
            fm.fragments.push_back(sel->name.value);
          break;
        case SelectionKind::InlineFragment: {
          // An unknown type gives a null parent, not the surrounding one, so its fields get no
          // definitions.
          const NamedType* t = sel->type_condition.value.empty() ? parent : ctx.schema.FindType(sel->type_condition.value);
          Gather(t, sel->selection_set, fm);
          break;
        }
      }
    }
  }

  // Gives null for a name without a definition, which callers treat as nothing to compare. The
  // result comes from the same cache as other sets, so its address can identify the fragment's
  // fields.
  const FieldMap* FragmentFields(std::string_view name) {
    const FragmentDefinition* f = ctx.Fragment(name);
    if (!f) return nullptr;
    return &FieldsOf(ctx.schema.FindType(f->type_condition.value), f->selection_set);
  }

  // Only fields under the same response name can conflict. Each pair is tried once, and the
  // parents are taken as possibly the same object until Find looks at their types.
  void CollectWithin(std::vector<Conflict>& out, const FieldMap& fm) {
    for (const auto& [key, fields] : fm.fields) {
      for (size_t i = 0; i < fields.size(); ++i)
        for (size_t j = i + 1; j < fields.size(); ++j)
          if (auto c = Find(false, key, fields[i], fields[j])) out.push_back(std::move(*c));
    }
  }

  const std::vector<std::pair<size_t, size_t>>& Overlapping(const FieldMap& a, const FieldMap& b) {
    // The memo is stored in the map itself, although the callers hold it as const; it does not
    // change the fields.
    auto& cache = const_cast<FieldMap&>(a).overlaps;
    auto it = cache.find(&b);
    if (it != cache.end()) return it->second;
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < a.fields.size(); ++i) {
      // Charged per field of a, whether or not b has the name, so large maps with nothing in
      // common still use up the budget.
      Spend(1);
      if (auto j = Position(b, a.fields[i].first)) pairs.push_back({i, *j});
    }
    return cache[&b] = std::move(pairs);
  }

  void CollectBetween(std::vector<Conflict>& out, bool exclusive, const FieldMap& a, const FieldMap& b) {
    if (a.fields.empty() || b.fields.empty()) return;
    // Find can come back here and add to the same memo. Adding elements does not move the list
    // being read, so the loop stays valid.
    for (auto [i, j] : Overlapping(a, b)) {
      const auto& [key, fields1] = a.fields[i];
      for (const auto& f1 : fields1)
        for (const auto& f2 : b.fields[j].second)
          if (auto c = Find(exclusive, key, f1, f2)) out.push_back(std::move(*c));
    }
  }

  void CollectFieldsAndFragment(std::vector<Conflict>& out, bool exclusive, const FieldMap& fm, std::string_view frag) {
    Spend(1);
    // Without fields there is nothing to hold against the fragment or anything it spreads.
    if (fm.fields.empty()) return;
    auto& compared = const_cast<FieldMap&>(fm).compared_fragments;
    auto it = compared.find(frag);
    // A comparison made for parents that may be the same object covers
    // one for parents that cannot be.
    if (it != compared.end() && (!it->second || exclusive)) return;
    // Written before the recursion, so a cycle of fragments meets its own entry and stops. An
    // earlier true entry is overwritten when the stricter false comparison is made.
    compared[frag] = exclusive;
    const FieldMap* other = FragmentFields(frag);
    // A fragment that reaches itself would compare its fields with themselves, which CollectWithin
    // has its own pass for.
    if (!other || other == &fm) return;
    CollectBetween(out, exclusive, fm, *other);
    // The fields of nested spreads are not in the other map, so each is compared with the same
    // fields in turn.
    for (auto next : other->fragments) CollectFieldsAndFragment(out, exclusive, fm, next);
  }

  // The pair may have been stored in either order. An entry made with false answers both
  // questions, while one made with true answers only an exclusive one.
  bool PairSeen(std::string_view a, std::string_view b, bool exclusive) const {
    for (auto key : {std::make_pair(a, b), std::make_pair(b, a)}) {
      auto it = fragment_pairs_.find(key);
      if (it != fragment_pairs_.end() && (exclusive || it->second == exclusive)) return true;
    }
    return false;
  }

  void CollectFragments(std::vector<Conflict>& out, bool exclusive, std::string_view f1, std::string_view f2) {
    Spend(2);
    if (f1 == f2) return;
    if (PairSeen(f1, f2, exclusive)) return;
    // Recorded before going deeper, for the same reason as in CollectFieldsAndFragment: fragments
    // that spread each other must not recurse forever.
    fragment_pairs_[{f1, f2}] = exclusive;
    const FieldMap* a = FragmentFields(f1);
    const FieldMap* b = FragmentFields(f2);
    if (!a || !b) return;
    CollectBetween(out, exclusive, *a, *b);
    // Holds f1 against everything f2 spreads, and then the other way round. The recursion carries
    // on from there, so spreads nested on both sides meet as well.
    for (auto n2 : b->fragments) CollectFragments(out, exclusive, f1, n2);
    for (auto n1 : a->fragments) CollectFragments(out, exclusive, n1, f2);
  }

  // Writes a value so that equal text means an equal argument. Object fields are sorted: {b: 2, a:
  // 1} and {a: 1, b: 2} both become {a:I1,b:I2,}. List items keep their order, which is part of
  // the value.
  static void Canonical(const Value& v, std::string& out) {
    switch (v.kind) {
      case ValueKind::Object: {
        std::vector<const ObjectField*> fields;
        for (const auto& f : v.fields) fields.push_back(&f);
        std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->name.value < b->name.value; });
        out += "{";
        for (const auto* f : fields) {
          out += std::string(f->name.value) + ":";
          Canonical(*f->value, out);
          out += ",";
        }
        out += "}";
        return;
      }
      case ValueKind::List:
        out += "[";
        for (const auto* item : v.list) {
          Canonical(*item, out);
          out += ",";
        }
        out += "]";
        return;
      // The letter in front keeps kinds apart, so the enum value RED does not equal the string
      // "RED". A block string also differs from a plain one with the same text.
      case ValueKind::String: out += (v.block ? "B" : "S") + PrintString(v.text); return;
      case ValueKind::Variable: out += "$" + std::string(v.text); return;
      case ValueKind::Enum: out += "E" + std::string(v.text); return;
      case ValueKind::Int: out += "I" + std::string(v.text); return;
      case ValueKind::Float: out += "F" + std::string(v.text); return;
      case ValueKind::Boolean: out += v.boolean ? "true" : "false"; return;
      case ValueKind::Null: out += "null"; return;
    }
  }

  const std::string& Stringified(const Value* v) {
    // Stored per value node, since one argument is often compared with many others.
    auto [it, fresh] = strings_.try_emplace(v);
    if (fresh) Canonical(*v, it->second);
    return it->second;
  }

  bool SameArguments(const Selection& a, const Selection& b) {
    if (a.arguments.empty()) return b.arguments.empty();
    // With equal counts, finding each argument of a in b is enough, and the order in which they
    // are written does not matter.
    if (a.arguments.size() != b.arguments.size()) return false;
    for (const auto& x : a.arguments) {
      Spend(1);
      const Argument* y = nullptr;
      // The last of repeated names, as a map of them holds.
      for (const auto& c : b.arguments)
        if (c.name.value == x.name.value) y = &c;
      if (!y || Stringified(x.value) != Stringified(y->value)) return false;
    }
    return true;
  }

  static bool SameType(const Type* a, const Type* b) {
    return a == b || (a->kind == TypeKind::Named && b->kind == TypeKind::Named && a->name == b->name);
  }

  // Goes down both types together; each List or NonNull layer on one side needs the same on the
  // other. [Int!] and [Int] pass the list layer and then conflict, as Int! against Int.
  bool TypesConflict(const Type* a, const Type* b) {
    if (SameType(a, b)) return false;
    Spend(1);
    if (a->kind == TypeKind::List) return b->kind == TypeKind::List ? TypesConflict(a->of, b->of) : true;
    if (b->kind == TypeKind::List) return true;
    if (a->kind == TypeKind::NonNull) return b->kind == TypeKind::NonNull ? TypesConflict(a->of, b->of) : true;
    if (b->kind == TypeKind::NonNull) return true;
    const NamedType* x = ctx.schema.FindType(a->name);
    const NamedType* y = ctx.schema.FindType(b->name);
    // A leaf must be the same type on both sides. Two composite types do not conflict by
    // themselves, because their subfields are compared separately by Find.
    if ((x && x->IsLeaf()) || (y && y->IsLeaf())) return x != y;
    return false;
  }

  // Compares two fields with the same response name and returns at most one conflict, in which
  // those of their subfields are gathered. Two different object types can never be the same
  // object, so such parents are exclusive; an interface, a union or an unknown parent gives no
  // such guarantee. The flag is passed on to all comparisons below.
  std::optional<Conflict> Find(bool parents_exclusive, std::string_view key, const FieldEntry& f1, const FieldEntry& f2) {
    bool exclusive = parents_exclusive || (f1.parent != f2.parent && f1.parent && f2.parent &&
                                           f1.parent->kind == TypeDefKind::Object && f2.parent->kind == TypeDefKind::Object);
    Spend(2);
    const Type* t1 = f1.def ? f1.def->type : nullptr;
    const Type* t2 = f2.def ? f2.def->type : nullptr;
    bool same_type = t1 == t2 || (t1 && t2 && SameType(t1, t2));
    // The same plain field with the same type cannot conflict under any parents, so it is settled
    // before any map is touched.
    if (f1.simple_leaf && f2.simple_leaf && same_type && f1.node->name.value == f2.node->name.value) return std::nullopt;
    auto conflict = [&](std::string reason) {
      return Conflict{std::string(key), std::move(reason), {f1.node}, {f2.node}};
    };
    if (!exclusive) {
      // The memo is keyed by the addresses of the two entries in this order. An entry without a
      // reason records that the names and arguments agree.
      auto [it, fresh] = reasons_.try_emplace(std::make_pair(&f1, &f2));
      if (fresh) {
        if (f1.node->name.value != f2.node->name.value)
          it->second = Q(Abbreviate(f1.node->name.value)) + " and " + Q(Abbreviate(f2.node->name.value)) +
                       " are different fields";
        else if (!SameArguments(*f1.node, *f2.node))
          it->second = "they have differing arguments";
      }
      if (it->second) return conflict(*it->second);
    }
    // Checked for exclusive parents too: the response would otherwise have two shapes under one
    // name, depending on the object.
    if (t1 && t2 && TypesConflict(t1, t2))
      return conflict("they return conflicting types " + Q(TypeString(t1)) + " and " + Q(TypeString(t2)));
    if (!f1.node->selection_set || !f2.node->selection_set) return std::nullopt;
    std::vector<Conflict> subs;
    // The subfields belong to the type at the core of each field's type; an unknown field passes a
    // null parent.
    const auto& a = FieldsOf(t1 ? ctx.schema.Named(t1) : nullptr, f1.node->selection_set);
    const auto& b = FieldsOf(t2 ? ctx.schema.Named(t2) : nullptr, f2.node->selection_set);
    // Four comparisons cover the two sets: fields with fields, the fields of each side with the
    // fragments of the other, and fragments with fragments. Leaving one out would miss conflicts
    // that lie behind a spread.
    CollectBetween(subs, exclusive, a, b);
    for (auto n2 : b.fragments) CollectFieldsAndFragment(subs, exclusive, a, n2);
    for (auto n1 : a.fragments) CollectFieldsAndFragment(subs, exclusive, b, n1);
    for (auto n1 : a.fragments)
      for (auto n2 : b.fragments) CollectFragments(subs, exclusive, n1, n2);
    if (subs.empty()) return std::nullopt;
    // The conflict is reported under the outer response name; the inner names appear in the
    // reason, which nests once per level.
    Conflict c{std::string(key), "", {f1.node}, {f2.node}};
    std::string reasons;
    for (const auto& s : subs) {
      reasons += (reasons.empty() ? "" : " and ") + std::string("subfields ") + Q(Abbreviate(s.key)) +
                 " conflict because " + s.reason;
      // Stops adding once the text is over the limit; Abbreviate cuts the remainder afterwards.
      if (reasons.size() > kMaxDetail) break;
    }
    for (const auto& s : subs) {
      if (c.fields1.size() >= kMaxNodes) break;
      // Takes the last nodes of a sub-conflict when not all fit: with 98 held and 5 to add, room
      // is 2 and the final two are copied.
      size_t room = kMaxNodes - c.fields1.size();
      auto from = s.fields1.size() > room ? s.fields1.end() - static_cast<long>(room) : s.fields1.begin();
      c.fields1.insert(c.fields1.end(), from, s.fields1.end());
    }
    for (const auto& s : subs) {
      if (c.fields2.size() >= kMaxNodes) break;
      size_t room = kMaxNodes - c.fields2.size();
      auto from = s.fields2.size() > room ? s.fields2.end() - static_cast<long>(room) : s.fields2.begin();
      c.fields2.insert(c.fields2.end(), from, s.fields2.end());
    }
    c.reason = Abbreviate(reasons);
    return c;
  }

  // The standard library has no hash for pairs. Multiplying one half makes (a, b) and (b, a) hash
  // differently, which suits a memo that keeps them apart.
  struct PairHash {
    size_t operator()(const std::pair<const void*, const void*>& p) const {
      return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
    }
  };

  // Starts full for each rule object, and Validate makes a new one per call, so one document does
  // not use up the budget of another.
  long budget_ = kBudget;
  bool aborted_ = false;
  std::unordered_set<const SelectionSet*> inline_sets_;
  std::map<std::pair<const NamedType*, const SelectionSet*>, std::unique_ptr<FieldMap>> cache_;
  std::map<std::pair<std::string_view, std::string_view>, bool> fragment_pairs_;
  // A missing key means not yet compared, and a key holding nullopt means compared without finding
  // a reason.
  std::unordered_map<std::pair<const void*, const void*>, std::optional<std::string>, PairHash> reasons_;
  std::unordered_map<const Value*, std::string> strings_;
};

// The walk.
class Walker {
 public:
  // Sorts the rules into one list per bit of their masks, in the order they were registered. The
  // lists hold plain pointers, so the rules must outlive the walker.
  Walker(Context& ctx, std::vector<std::pair<std::unique_ptr<Rule>, uint32_t>>& rules) : ctx_(ctx) {
    // Each hook calls only the rules that look at it.
    for (auto& [rule, mask] : rules)
      for (uint32_t bit = 0; bit < 32; ++bit)
        if (mask & (1u << bit)) by_hook_[bit].push_back(rule.get());
  }

  // Visits the definitions in document order. LeaveDocument comes after all of them, which the
  // rules on variables and unused fragments depend on.
  void Run() {
    for (const auto& d : ctx_.doc.definitions()) {
      Each(kEnterDefinition, [&](Rule& r) { r.EnterDefinition(d); });
      switch (d.kind) {
        case DefinitionKind::Operation: Operation(*d.operation); break;
        case DefinitionKind::Fragment: FragmentDef(*d.fragment); break;
        case DefinitionKind::Schema: Directives(d.schema->directives, "SCHEMA"); break;
        case DefinitionKind::Type: TypeSystem(*d.type); break;
        case DefinitionKind::Directive:
          for (const auto& a : d.directive->arguments) InputValueDef(a, "ARGUMENT_DEFINITION");
          break;
      }
    }
    Each(kLeaveDocument, [&](Rule& r) { r.LeaveDocument(); });
  }

 private:
  template <class F>
  void Each(Hook hook, F f) {
    // The position of the single set bit is the slot: kEnterField is bit 6, so its rules are in
    // by_hook_[6].
    for (Rule* r : by_hook_[std::countr_zero(static_cast<uint32_t>(hook))]) f(*r);
  }

  // Pushes an entry even when the type is unknown or unusable, so that every PopType has its match
  // and rules see null instead of the type further out.
  void PushType(const Type* t, const NamedType* n) {
    bool ok = t && n && n->IsOutput();
    ctx_.types.push_back(ok ? t : nullptr);
    ctx_.types_named.push_back(ok ? n : nullptr);
  }
  void PopType() {
    ctx_.types.pop_back();
    ctx_.types_named.pop_back();
  }
  // The counterpart of PushType for input types, with the same promise of one entry per call.
  void PushInput(const Type* t, const NamedType* n) {
    bool ok = t && n && n->IsInput();
    ctx_.inputs.push_back(ok ? t : nullptr);
    ctx_.inputs_named.push_back(ok ? n : nullptr);
  }
  void PopInput() {
    ctx_.inputs.pop_back();
    ctx_.inputs_named.pop_back();
  }

  void NamedTypes(const Type* t, bool sdl) {
    while (t->kind != TypeKind::Named) t = t->of;
    Each(kEnterNamedType, [&](Rule& r) { r.EnterNamedType(t->name, t->loc, sdl); });
  }

  void Operation(const OperationDefinition& op) {
    ctx_.definition = &op;
    const NamedType* root = ctx_.schema.Root(op.operation);
    // A schema without a root for this operation leaves null on the stack, and rules that need a
    // parent type then stay silent for the top level.
    bool object_root = root && root->kind == TypeDefKind::Object;
    PushType(object_root ? ctx_.schema.Ref(root) : nullptr, object_root ? root : nullptr);
    Each(kEnterOperation, [&](Rule& r) { r.EnterOperation(op); });
    for (const auto& v : op.variables) {
      // The variable's own type is what its default value must match.
      PushInput(v.type, ctx_.NamedOf(v.type));
      Each(kEnterVariableDefinition, [&](Rule& r) { r.EnterVariableDefinition(v); });
      NamedTypes(v.type, false);
      // Defaults are checked, but a variable's own definition is no usage.
      const void* saved = ctx_.definition;
      // ValueNode records usages only while a definition is set, so clearing it keeps variables in
      // defaults and in these directives out of the usage lists.
      ctx_.definition = nullptr;
      if (v.default_value) ValueNode(*v.default_value);
      Directives(v.directives, "VARIABLE_DEFINITION");
      ctx_.definition = saved;
      PopInput();
    }
    // Indexed by the numeric value of OperationType, so the order here must follow that enum.
    static constexpr std::string_view kLocations[] = {"QUERY", "MUTATION", "SUBSCRIPTION"};
    Directives(op.directives, kLocations[static_cast<int>(op.operation)]);
    Selections(*op.selection_set);
    Each(kLeaveOperation, [&](Rule& r) { r.LeaveOperation(op); });
    PopType();
    ctx_.definition = nullptr;
  }

  // Walks a fragment once on its own, under its type condition, not once per spread. Its variable
  // usages are filed under its address, and RecursiveUsages joins them to the operations later.
  void FragmentDef(const FragmentDefinition& f) {
    ctx_.definition = &f;
    const NamedType* t = ctx_.schema.FindType(f.type_condition.value);
    PushType(t ? ctx_.schema.Ref(t) : nullptr, t);
    Each(kEnterFragment, [&](Rule& r) { r.EnterFragment(f); });
    Each(kEnterNamedType, [&](Rule& r) { r.EnterNamedType(f.type_condition.value, f.type_condition.loc, false); });
    Directives(f.directives, "FRAGMENT_DEFINITION");
    Selections(*f.selection_set);
    PopType();
    ctx_.definition = nullptr;
  }

  void Selections(const SelectionSet& set) {
    const NamedType* n = ctx_.CurrentNamed();
    // Pushed before the hook, so inside EnterSelectionSet the parent type is already that of this
    // set.
    ctx_.parents.push_back(n && n->IsComposite() ? n : nullptr);
    Each(kEnterSelectionSet, [&](Rule& r) { r.EnterSelectionSet(set); });
    for (const auto* sel : set.selections) {
      switch (sel->kind) {
        case SelectionKind::Field: FieldNode(*sel); break;
        case SelectionKind::FragmentSpread:
          Each(kEnterSpread, [&](Rule& r) { r.EnterSpread(*sel); });
          Directives(sel->directives, "FRAGMENT_SPREAD");
          break;
        case SelectionKind::InlineFragment: {
          // Without a condition the type in scope carries on into the fragment.
          const NamedType* c = sel->type_condition.value.empty() ? ctx_.CurrentNamed()
                                                                  : ctx_.schema.FindType(sel->type_condition.value);
          PushType(c ? ctx_.schema.Ref(c) : nullptr, c);
          Each(kEnterInlineFragment, [&](Rule& r) { r.EnterInlineFragment(*sel); });
          if (!sel->type_condition.value.empty())
            Each(kEnterNamedType, [&](Rule& r) { r.EnterNamedType(sel->type_condition.value, sel->type_condition.loc, false); });
          Directives(sel->directives, "INLINE_FRAGMENT");
          Selections(*sel->selection_set);
          PopType();
          break;
        }
      }
    }
    ctx_.parents.pop_back();
  }

  // The definition and type are in place from EnterField until after LeaveField. The arguments,
  // directives and subfields are visited in between, so all of them see this field's state.
  void FieldNode(const Selection& f) {
    const Field* def = ctx_.schema.FieldOf(ctx_.ParentType(), f.name.value);
    ctx_.field_defs.push_back(def);
    PushType(def ? def->type : nullptr, def ? def->named : nullptr);
    Each(kEnterField, [&](Rule& r) { r.EnterField(f); });
    for (const auto& a : f.arguments) ArgumentNode(a);
    Directives(f.directives, "FIELD");
    if (f.selection_set) Selections(*f.selection_set);
    Each(kLeaveField, [&](Rule& r) { r.LeaveField(f); });
    PopType();
    ctx_.field_defs.pop_back();
  }

  void Directives(std::span<const Directive> ds, std::string_view location) {
    // Rules hear of directives only where there are some, so EnterDirectives never gets an empty
    // list.
    if (ds.empty()) return;
    Each(kEnterDirectives, [&](Rule& r) { r.EnterDirectives(ds, location); });
    for (const auto& d : ds) {
      ctx_.directive = ctx_.schema.FindDirective(d.name.value);
      ctx_.in_directive = true;
      Each(kEnterDirective, [&](Rule& r) { r.EnterDirective(d, location); });
      for (const auto& a : d.arguments) ArgumentNode(a);
      // Cleared after each directive; otherwise the subfields' arguments would be looked up on it
      // and taken for a directive's.
      ctx_.directive = nullptr;
      ctx_.in_directive = false;
    }
  }

  void ArgumentNode(const Argument& a) {
    const InputValue* def = nullptr;
    // The directive is asked first because a field on which it stands is still the current field.
    if (ctx_.directive) def = ctx_.directive->Argument(a.name.value);
    else if (const Field* f = ctx_.FieldDef()) def = f->Argument(a.name.value);
    ctx_.argument = def;
    ctx_.defaults.push_back(def && def->default_value);
    // An unknown argument pushes null, so the rules on values do not judge something that has no
    // expected type.
    PushInput(def ? def->type : nullptr, def ? def->named : nullptr);
    Each(kEnterArgument, [&](Rule& r) { r.EnterArgument(a); });
    ValueNode(*a.value);
    ctx_.argument = nullptr;
    PopInput();
    ctx_.defaults.pop_back();
  }

  void ValueNode(const Value& v) {
    switch (v.kind) {
      case ValueKind::List: {
        const Type* t = Nullable(ctx_.InputType());
        // Items are checked against the list's item type. If no list is expected, the expected
        // type itself is kept, without its NonNull, so that the literal can still be checked
        // against it.
        const Type* item = t && t->kind == TypeKind::List ? t->of : t;
        // A position inside a list has no default, even when the argument around it does.
        ctx_.defaults.push_back(false);
        PushInput(item, ctx_.InputNamed());
        // Fired after the item type was pushed, unlike for objects; rules must look one entry down
        // for the type of the list.
        Each(kEnterValue, [&](Rule& r) { r.EnterValue(v); });
        for (const auto* i : v.list) ValueNode(*i);
        Each(kLeaveValue, [&](Rule& r) { r.LeaveValue(v); });
        PopInput();
        ctx_.defaults.pop_back();
        return;
      }
      case ValueKind::Object: {
        // Fired while the object's own type is still on top, before its fields push theirs.
        Each(kEnterValue, [&](Rule& r) { r.EnterValue(v); });
        const NamedType* t = ctx_.InputNamed();
        for (const auto& f : v.fields) {
          // The field is looked up only on an input object. In other cases null goes on the stack
          // for the field.
          const InputValue* def = t && t->kind == TypeDefKind::InputObject ? t->FindInputField(f.name.value) : nullptr;
          ctx_.defaults.push_back(def && def->default_value);
          PushInput(def ? def->type : nullptr, def ? def->named : nullptr);
          Each(kEnterObjectField, [&](Rule& r) { r.EnterObjectField(f); });
          ValueNode(*f.value);
          PopInput();
          ctx_.defaults.pop_back();
        }
        Each(kLeaveValue, [&](Rule& r) { r.LeaveValue(v); });
        return;
      }
      case ValueKind::Variable:
        // Records the type and default in force at this place. For $v inside [$v] that is the item
        // type, with no default.
        if (ctx_.definition)
          ctx_.usages[ctx_.definition].push_back(
              VariableUsage{&v, ctx_.InputType(), !ctx_.defaults.empty() && ctx_.defaults.back()});
        [[fallthrough]];
      default:
        // Leaf values get both events, so a rule can rely on a LeaveValue for every EnterValue.
        Each(kEnterValue, [&](Rule& r) { r.EnterValue(v); });
        Each(kLeaveValue, [&](Rule& r) { r.LeaveValue(v); });
    }
  }

  // Serves both arguments and input fields of type system definitions; the location string tells
  // the directive rules which of them it is.
  void InputValueDef(const InputValueDefinition& v, std::string_view location) {
    NamedTypes(v.type, true);
    Directives(v.directives, location);
  }

  void TypeSystem(const TypeDefinition& t) {
    // Indexed by the numeric value of the definition's kind, so the order must follow that enum.
    static constexpr std::string_view kLocations[] = {"SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT"};
    // Names are announced with sdl true throughout this method, which lets the built-in scalars
    // through in the rule for unknown types.
    for (const auto& i : t.interfaces) Each(kEnterNamedType, [&](Rule& r) { r.EnterNamedType(i.value, i.loc, true); });
    Directives(t.directives, kLocations[static_cast<int>(t.kind)]);
    for (const auto& f : t.fields) {
      for (const auto& a : f.arguments) InputValueDef(a, "ARGUMENT_DEFINITION");
      NamedTypes(f.type, true);
      Directives(f.directives, "FIELD_DEFINITION");
    }
    for (const auto& m : t.members) Each(kEnterNamedType, [&](Rule& r) { r.EnterNamedType(m.value, m.loc, true); });
    for (const auto& v : t.values) Directives(v.directives, "ENUM_VALUE");
    for (const auto& f : t.input_fields) InputValueDef(f, "INPUT_FIELD_DEFINITION");
  }

  Context& ctx_;
  // One slot per bit of a 32-bit mask; slots of hooks that no rule asks for stay empty.
  std::array<std::vector<Rule*>, 32> by_hook_;
};

}  // namespace

std::span<const RuleInfo> Rules() { return kRules; }

// Builds a fresh context and rules for each call, so no memo or budget carries over. The context
// is declared before the rules, which keep a reference to it, and so is destroyed after them.
std::vector<ValidationError> Validate(const Schema& schema, const Document& doc) {
  Context ctx(schema, doc);
  std::vector<std::pair<std::unique_ptr<Rule>, uint32_t>> rules;
  // The order of registration is the order in which rules see each event, and so the order of
  // their errors. A new rule must be added here with its own mask or it does not run.
  rules.emplace_back(std::make_unique<ExecutableDefinitions>(ctx), ExecutableDefinitions::kHooks);
  rules.emplace_back(std::make_unique<OperationNameUniqueness>(ctx), OperationNameUniqueness::kHooks);
  rules.emplace_back(std::make_unique<LoneAnonymousOperation>(ctx), LoneAnonymousOperation::kHooks);
  rules.emplace_back(std::make_unique<SingleRootField>(ctx), SingleRootField::kHooks);
  rules.emplace_back(std::make_unique<FieldSelections>(ctx), FieldSelections::kHooks);
  rules.emplace_back(std::make_unique<FieldSelectionMerging>(ctx), FieldSelectionMerging::kHooks);
  rules.emplace_back(std::make_unique<LeafFieldSelections>(ctx), LeafFieldSelections::kHooks);
  rules.emplace_back(std::make_unique<ArgumentNames>(ctx), ArgumentNames::kHooks);
  rules.emplace_back(std::make_unique<ArgumentUniqueness>(ctx), ArgumentUniqueness::kHooks);
  rules.emplace_back(std::make_unique<RequiredArguments>(ctx), RequiredArguments::kHooks);
  rules.emplace_back(std::make_unique<FragmentNameUniqueness>(ctx), FragmentNameUniqueness::kHooks);
  rules.emplace_back(std::make_unique<FragmentSpreadTypeExistence>(ctx), FragmentSpreadTypeExistence::kHooks);
  rules.emplace_back(std::make_unique<FragmentsOnCompositeTypes>(ctx), FragmentsOnCompositeTypes::kHooks);
  rules.emplace_back(std::make_unique<FragmentsMustBeUsed>(ctx), FragmentsMustBeUsed::kHooks);
  rules.emplace_back(std::make_unique<FragmentSpreadTargetDefined>(ctx), FragmentSpreadTargetDefined::kHooks);
  rules.emplace_back(std::make_unique<FragmentSpreadsMustNotFormCycles>(ctx), FragmentSpreadsMustNotFormCycles::kHooks);
  rules.emplace_back(std::make_unique<FragmentSpreadIsPossible>(ctx), FragmentSpreadIsPossible::kHooks);
  rules.emplace_back(std::make_unique<ValuesOfCorrectType>(ctx), ValuesOfCorrectType::kHooks);
  rules.emplace_back(std::make_unique<InputObjectFieldUniqueness>(ctx), InputObjectFieldUniqueness::kHooks);
  rules.emplace_back(std::make_unique<DirectivesDefinedAndPlaced>(ctx), DirectivesDefinedAndPlaced::kHooks);
  rules.emplace_back(std::make_unique<DirectivesUniquePerLocation>(ctx), DirectivesUniquePerLocation::kHooks);
  rules.emplace_back(std::make_unique<VariableUniqueness>(ctx), VariableUniqueness::kHooks);
  rules.emplace_back(std::make_unique<VariablesAreInputTypes>(ctx), VariablesAreInputTypes::kHooks);
  rules.emplace_back(std::make_unique<AllVariableUsesDefined>(ctx), AllVariableUsesDefined::kHooks);
  rules.emplace_back(std::make_unique<AllVariablesUsed>(ctx), AllVariablesUsed::kHooks);
  rules.emplace_back(std::make_unique<AllVariableUsagesAllowed>(ctx), AllVariableUsagesAllowed::kHooks);
  Walker(ctx, rules).Run();
  // errors is a member of a local object, so it would be copied on return without the move.
  return std::move(ctx.errors);
}

}  // namespace tavrin::graphql
