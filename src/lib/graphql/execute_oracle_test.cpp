// The executor against the reference implementation (tools/graphql-oracle):
// generated documents executed by the default resolvers over one generated
// JSON fixture must give the same data, the same error paths in the same
// order and so the same nulling; our answer to the standard introspection
// query, read back by the oracle's client-schema builder, must print as our
// own schema printer prints the schema.
#include <gtest/gtest.h>

#include <random>

#include "lib/graphql/execute.h"
#include "lib/graphql/introspection.h"
#include "lib/graphql/testsupport/oracle.h"
#include "lib/graphql/validate.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::graphql {
namespace {

using testsupport::TestData;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

// A fixture for a schema: every field of every reachable object given a
// value of its type, with nulls, wrong kinds and values the leaf types
// refuse or convert mixed in, so that nulling and leaf errors both occur.
class Fixture {
 public:
  // Keeps a reference to the schema, so the schema must outlive the fixture. Together with the
  // schema, the seed decides each draw, and so the whole JSON tree.
  Fixture(const Schema& s, uint32_t seed) : s_(s), rng_(seed) {}

  JSONValue Root() {
    JSONObject root = JSONObject::New();
    // Query comes first, so a field name both root types declare keeps the value drawn for the
    // query's type. One object can then serve as the root of either operation. A schema without
    // one of the two gives a null pointer here, which is skipped.
    for (const NamedType* t : {s_.query(), s_.mutation()})
      if (t)
        for (const auto& f : t->fields)
          if (!root.Contains(f.name)) root.Set(std::string(f.name), ValueFor(f.type, 0));
    return JSONValue(std::move(root));
  }

 private:
  // The distribution's bounds are inclusive, so the result is 0 to n - 1. n must be at least 1,
  // since an empty range is undefined; callers picking from a list must know it has elements.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // Strips the NonNull wrapper before calling Inner, which therefore handles only lists and named
  // types. A NonNull position still gets null 4 times in 100, which is what makes nulls propagate
  // to a parent.
  JSONValue ValueFor(const Type* t, int depth) {
    if (t->kind == TypeKind::NonNull) return Chance(4) ? JSONValue(nullptr) : Inner(t->of, depth);
    return Chance(12) ? JSONValue(nullptr) : Inner(t, depth);
  }

  JSONValue Inner(const Type* t, int depth) {
    if (t->kind == TypeKind::List) {
      if (Chance(3)) return JSONValue("not a list");
      JSONArray a = JSONArray::New();
      // Zero to three elements, so empty lists occur too. Elements go through ValueFor and may be
      // null themselves, even under a NonNull element type.
      int n = Pick(4);
      for (int i = 0; i < n; ++i) a.Append(ValueFor(t->of, depth + 1));
      return JSONValue(std::move(a));
    }
    const NamedType* n = s_.Named(t);
    if (n->kind == TypeDefKind::Enum) {
      if (Chance(5)) return JSONValue("NOT_A_VALUE");
      return JSONValue(std::string(n->values[static_cast<size_t>(Pick(static_cast<int>(n->values.size())))].name));
    }
    if (n->kind == TypeDefKind::Scalar) return Leaf(n->name);
    // Ends the recursion over cyclic types. Lists and object fields each add one level: for a
    // field of type [T] at depth 0, the elements are at 1 and their own fields at 2. Leaves and
    // enums are handled above and still get values at greater depth. The null is returned for a
    // NonNull type as well.
    if (depth > 5) return JSONValue(nullptr);
    const NamedType* object = n;
    if (n->IsAbstract()) {
      const auto& possible = s_.PossibleTypes(n);
      if (possible.empty() || Chance(3)) return JSONValue(JSONObject::New());  // names no type
      object = possible[static_cast<size_t>(Pick(static_cast<int>(possible.size())))];
    }
    JSONObject o = JSONObject::New();
    // Fields are drawn from the concrete type, since a union has none of its own, and this member
    // tells which type was chosen.
    if (n->IsAbstract()) o.Set("__typename", JSONValue(std::string(object->name)));
    for (const auto& f : object->fields) o.Set(std::string(f.name), ValueFor(f.type, depth + 1));
    return JSONValue(std::move(o));
  }

  // In each built-in scalar's switch the numbered cases are mostly values of another kind, and the
  // default is an ordinary one. For Int, Pick(8) gives 0 to 4 for the odd values and 5 to 7 for a
  // plain integer, so three in eight are plain.
  JSONValue Leaf(std::string_view scalar) {
    if (scalar == "Int") {
      switch (Pick(8)) {
        case 0: return JSONValue("12");
        case 1: return JSONValue(true);
        // Fits int64_t but lies above 2147483647, the largest value of GraphQL's 32-bit Int.
        case 2: return JSONValue(int64_t{3000000000});
        case 3: return JSONValue(2.5);
        case 4: return JSONValue("x");
        default: return JSONValue(int64_t{Pick(2000) - 1000});
      }
    }
    if (scalar == "Float") {
      switch (Pick(6)) {
        case 0: return JSONValue("1.25");
        case 1: return JSONValue(false);
        case 2: return JSONValue("nope");
        // Eighths are exact in binary and need at most three decimals (999 / 8.0 is 124.875), so
        // number formatting has no rounding to disagree about when the data texts are compared.
        default: return JSONValue(Pick(1000) / 8.0);
      }
    }
    if (scalar == "String") {
      switch (Pick(8)) {
        case 0: return JSONValue(int64_t{7});
        case 1: return JSONValue(true);
        case 2: return JSONValue(JSONObject{{"a", JSONValue(1)}});
        // UTF-8 text with a quote, a backslash and a newline, to exercise string escaping. A hex
        // escape runs on through any hex digit that follows, so "t" and the space after \xa9 are
        // what end it here.
        case 3: return JSONValue("\xc3\xa9t\xc3\xa9 \"q\" \\ \n");
        default: return JSONValue("s" + std::to_string(Pick(100)));
      }
    }
    if (scalar == "Boolean") {
      switch (Pick(6)) {
        case 0: return JSONValue(int64_t{0});
        case 1: return JSONValue("true");
        default: return JSONValue(Chance(50));
      }
    }
    if (scalar == "ID") {
      switch (Pick(6)) {
        case 0: return JSONValue(int64_t{42});
        case 1: return JSONValue(1.5);
        case 2: return JSONValue(false);
        default: return JSONValue("id" + std::to_string(Pick(100)));
      }
    }
    // Custom scalars pass their values through on both sides.
    switch (Pick(4)) {
      case 0: return JSONValue(int64_t{Pick(100)});
      case 1: return JSONValue(JSONObject{{"k", JSONValue("v")}});
      default: return JSONValue("c" + std::to_string(Pick(100)));
    }
  }

  const Schema& s_;
  std::mt19937 rng_;
};

// Executable documents that are valid by construction (nearly always; the
// few that are not are left out by validation): fields with arguments of
// their types, aliases, inline fragments on overlapping types, named
// fragments spread where they apply, @skip and @include.
class QueryGen {
 public:
  QueryGen(const Schema& s, uint32_t seed) : s_(s), rng_(seed) {}

  // Starts a fresh document: aliases count from a0 and earlier fragments are forgotten. The random
  // state carries on, so successive calls differ. building_ needs no reset, as Set lowers it again
  // after each raise.
  std::string Document() {
    fragments_.clear();
    fragment_texts_.clear();
    alias_ = 0;
    const NamedType* root = s_.query();
    std::string head = "query";
    if (s_.mutation() && Chance(15)) {
      root = s_.mutation();
      head = "mutation";
    }
    // A query drops its keyword half the time, giving the shorthand form "{ ... }". A mutation
    // keeps it in both branches, because the shorthand would mean a query.
    std::string out = (Chance(50) ? head + " " : std::string(head == "query" ? "" : head + " ")) + Set(root, 0);
    for (const auto& f : fragment_texts_) out += "\n" + f;
    return out;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <class T>
  const T& One(const std::vector<T>& v) {
    return v[static_cast<size_t>(Pick(static_cast<int>(v.size())))];
  }

  // Conditions are literals only, since the generated operations declare no variables. The leading
  // space lets callers append the result directly, also when it is empty.
  std::string Directive() {
    if (!Chance(15)) return "";
    return std::string(Chance(50) ? " @skip(if: " : " @include(if: ") + (Chance(50) ? "true)" : "false)");
  }

  std::string Literal(const Type* t, int depth) {
    if (t->kind == TypeKind::NonNull) return Literal(t->of, depth);
    // A list may be written as a bare item, which input coercion wraps: for [Int] both "[5]" and
    // "5" are valid.
    if (t->kind == TypeKind::List) return Chance(50) ? "[" + Literal(t->of, depth) + "]" : Literal(t->of, depth);
    const NamedType* n = s_.Named(t);
    if (n->kind == TypeDefKind::Enum) return std::string(n->values.front().name);
    if (n->kind == TypeDefKind::InputObject) {
      std::string out = "{";
      // Required fields without a default are written at any depth, as leaving one out would make
      // the literal invalid. Optional ones appear only at depths 0 and 1, so an input type that
      // refers to itself through an optional field comes to an end.
      for (const auto& f : n->input_fields)
        if ((f.type->kind == TypeKind::NonNull && !f.default_value) || (depth < 2 && Chance(30)))
          out += " " + std::string(f.name) + ": " + Literal(f.type, depth + 1);
      return out + " }";
    }
    if (n->name == "Int") return std::to_string(Pick(100));
    if (n->name == "Float") return "1.5";
    if (n->name == "Boolean") return Chance(50) ? "true" : "false";
    if (n->name == "ID") return "\"1\"";
    return "\"x\"";
  }

  std::string Field(const NamedType* parent, int depth) {
    // A union has no fields, so __typename is the only choice there, and this test keeps the pick
    // below from running on an empty list.
    if (parent->kind == TypeDefKind::Union || Chance(8)) return "__typename" + Directive();
    const graphql::Field& f = parent->fields[static_cast<size_t>(Pick(static_cast<int>(parent->fields.size())))];
    std::string args;
    for (const auto& a : f.arguments)
      if ((a.type->kind == TypeKind::NonNull && !a.default_value) || Chance(30))
        args += (args.empty() ? "" : ", ") + std::string(a.name) + ": " + Literal(a.type, 0);
    std::string out = std::string(f.name);
    // A field with arguments gets a fresh alias, because two uses of one response key with
    // different arguments, such as f(x: 1) and f(x: 2), cannot be merged and fail validation.
    // Fields without arguments are mostly left bare, so repeats occur and their selections get
    // merged.
    if (!args.empty() || Chance(25)) out = "a" + std::to_string(alias_++) + ": " + out;
    if (!args.empty()) out += "(" + args + ")";
    out += Directive();
    const NamedType* ft = s_.Named(f.type);
    if (ft->IsComposite()) out += " " + Set(ft, depth + 1);
    return out;
  }

  // Writes at least one selection, as an empty set does not parse. Fields, inline fragments and
  // fragment definitions each go one level deeper, and from depth 5 on only __typename is written,
  // which ends the recursion.
  std::string Set(const NamedType* t, int depth) {
    std::string out = "{";
    int n = 1 + Pick(depth == 0 ? 4 : 3);
    for (int i = 0; i < n; ++i) {
      int kind = Pick(100);
      if (depth >= 5) {
        out += " __typename";
      } else if (kind < 70) {
        out += " " + Field(t, depth);
      } else if (kind < 85) {
        std::vector<const NamedType*> overlapping;
        for (const NamedType* x : s_.types())
          if (x->IsComposite() && !x->name.starts_with("__") && s_.Overlap(x, t)) overlapping.push_back(x);
        // The body below is drawn for this type four times in five and for t otherwise,
        // independently of whether the type condition is written. A body naming fields its
        // enclosing type lacks is refused by Validate, and the test draws another document.
        const NamedType* on = overlapping.empty() ? t : One(overlapping);
        out += " ..." + (Chance(80) ? " on " + std::string(on->name) : std::string()) + Directive() + " " +
               Set(Chance(80) ? on : t, depth + 1);
      } else {
        std::vector<std::string> applicable;
        for (const auto& [name, on] : fragments_)
          if (s_.Overlap(on, t)) applicable.push_back(name);
        if (!applicable.empty() && Chance(50)) {
          out += " ..." + One(applicable) + Directive();
        } else if (fragments_.size() < 4) {
          // Adding the fragments still being built keeps names unique when they nest. The first is
          // F0; one started inside its body is 0 + 1, F1; a second one inside is 1 + 1, F2; once
          // F0 is finished the next is 3 + 0, F3.
          std::string name = "F" + std::to_string(fragment_texts_.size() + building_);
          ++building_;
          std::string body = Set(t, depth + 1);
          --building_;
          fragment_texts_.push_back("fragment " + name + " on " + std::string(t->name) + " " + body);
          // Registered only after its body is written, so no body can spread its own fragment or
          // one still being built around it. That rules out fragment cycles, which validation
          // refuses.
          fragments_.emplace_back(name, t);
          out += " ..." + name + Directive();
        } else {
          out += " __typename";
        }
      }
    }
    return out + " }";
  }

  const Schema& s_;
  std::mt19937 rng_;
  int alias_ = 0;
  int building_ = 0;
  std::vector<std::pair<std::string, const NamedType*>> fragments_;
  std::vector<std::string> fragment_texts_;
};

bool HasSubscription(const Document& doc) {
  for (const auto& d : doc.definitions())
    if (d.kind == DefinitionKind::Operation && d.operation->operation == OperationType::Subscription) return true;
  return false;
}

// Our resolvers for the comparison: the mutation fields record their
// response keys as they run and read the root's member, as the oracle's
// recording resolver does; every other field is default-resolved.
Resolvers MutationRecorder(const Schema& schema, std::vector<std::string>& calls) {
  // The resolvers hold a reference to `calls`, which must outlive them. The caller clears it
  // between documents.
  Resolvers r;
  if (const NamedType* m = schema.mutation())
    for (const auto& f : m->fields)
      r.Field(std::string(m->name), std::string(f.name),
              [&calls](const Resolved& parent, const JSONObject&, const ResolveInfo& info) -> ResolveResult {
                // The last path element of a root field is its response key, never an index, so
                // std::get cannot throw. For "a3: f" it records "a3". The key is copied because
                // the element is only a view.
                calls.emplace_back(std::get<std::string_view>(info.path.back()));
                const JSONObject* o = parent.json() ? parent.json()->object_if() : nullptr;
                const JSONValue* v = o ? o->Find(info.field.name) : nullptr;
                // Borrowing avoids a copy and is valid because the member belongs to the request's
                // root, which lives until Execute returns.
                return v ? Resolved::Borrow(*v) : Resolved();
              });
  return r;
}

TEST(ExecuteOracle, GeneratedQueriesGiveTheSameDataAndErrorPaths) {
  TAVRIN_REQUIRE_ORACLE();
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    size_t documents;
  };
  const Case cases[] = {
      {"the test schema", {TestData("test_schema.graphql")}, 2000},
      {"the connector framework's texts", {TestData("framework.graphql"), TestData("framework_private.graphql")}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = testsupport::BuildTexts(c.texts);
    ASSERT_TRUE(built) << built.error();
    const SchemaPtr& schema = *built;
    // One fixture serves all documents of a case, since the oracle receives a single root with the
    // whole batch. Fixed seeds let a reported document number be found again.
    Fixture fixture(*schema, 7);
    JSONValue root = fixture.Root();
    QueryGen gen(*schema, 20261218);
    std::vector<std::string> docs;
    std::vector<DocumentPtr> parsed;
    // The attempt limit stops the loop if too few drawn documents are valid; the count check after
    // it then fails. docs and parsed grow together, so index i means the same document in both.
    for (int attempts = 0; docs.size() < c.documents && attempts < 20000; ++attempts) {
      std::string text = gen.Document();
      auto d = Parse(text);
      if (!d || HasSubscription(**d) || !Validate(*schema, **d).empty()) continue;
      docs.push_back(std::move(text));
      parsed.push_back(*d);
    }
    ASSERT_EQ(docs.size(), c.documents);
    auto theirs = testsupport::RunOracleExecution(c.texts, root, docs);
    ASSERT_TRUE(theirs) << theirs.error();
    ASSERT_EQ(theirs->size(), docs.size());
    std::vector<std::string> calls;
    const Resolvers recorder = MutationRecorder(*schema, calls);
    int mismatches = 0, with_data = 0, with_errors = 0, nulled = 0, mutations = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      calls.clear();
      ExecuteRequest req;
      req.schema = schema.get();
      req.document = parsed[i].get();
      req.resolvers = &recorder;
      req.root = Resolved(root);
      // The generator's documents are not bounded the way requests are.
      req.limits = ExecutionLimits{0, 0, 0};
      Response ours = Execute(req);
      const auto& t = (*theirs)[i];
      std::vector<std::string> our_paths;
      for (const auto& e : ours.errors) {
        std::vector<PathElement> path;
        // Keys are taken from the owned copies in path_keys and indices from path itself; the two
        // are in step, so j serves both. An error without a path becomes the text "null".
        for (size_t j = 0; j < e.path.size(); ++j)
          path.push_back(std::holds_alternative<size_t>(e.path[j]) ? e.path[j] : PathElement(e.path_keys[j]));
        our_paths.push_back(path.empty() ? "null" : PathJSON(path));
      }
      // The texts themselves: the same values with the keys in the same
      // order (the fixture's strings escape alike on both sides).
      bool same_data = ours.data == t.data;
      with_data += ours.data.has_value() && *ours.data != "null";
      with_errors += !ours.errors.empty();
      // A plain text search, so it counts a null of any origin: one propagated from an error, one
      // the fixture held, or data that is null as a whole.
      nulled += ours.data && ours.data->find("null") != std::string::npos;
      // Only documents with two or more calls count, as the order of execution cannot show with
      // fewer.
      mutations += calls.size() > 1;
      // Error messages are not compared, only printed on a mismatch, so the two sides may word
      // them differently. Paths and mutation calls must agree in order too.
      if (same_data && our_paths == t.error_paths && calls == t.mutation_calls) continue;
      // Each mismatch is counted but only the first ten are printed, which keeps the output
      // readable when one cause breaks many documents.
      if (++mismatches <= 10) {
        std::string their_errors;
        for (size_t j = 0; j < t.error_paths.size(); ++j) their_errors += t.error_paths[j] + " " + t.messages[j] + "\n";
        std::string our_calls, their_calls;
        for (const auto& k : calls) our_calls += k + " ";
        for (const auto& k : t.mutation_calls) their_calls += k + " ";
        ADD_FAILURE() << "document " << i << ":\n"
                      << docs[i] << "\nours:   " << ours.ToJSON().substr(0, 2000)
                      << "\noracle: " << (t.data ? t.data->substr(0, 2000) : "<absent>") << "\n"
                      << their_errors << "mutation calls, ours: " << our_calls << "; oracle: " << their_calls;
      }
    }
    EXPECT_EQ(mismatches, 0);
    // The documents and the fixture must reach data, errors and nulling,
    // and mutations of several fields where the schema has mutations.
    EXPECT_GT(with_data, static_cast<int>(c.documents / 5));
    // For 2000 documents this asks for more than 200 with errors, and for 500 more than 50.
    // Without these floors, a generator that had drifted to trivial documents would still pass.
    EXPECT_GT(with_errors, static_cast<int>(c.documents / 10));
    EXPECT_GT(nulled, static_cast<int>(c.documents / 10));
    if (schema->mutation()) {
      EXPECT_GT(mutations, static_cast<int>(c.documents / 50));
    }
  }
}

TEST(ExecuteOracle, IntrospectionReadsBackAsTheSchema) {
  TAVRIN_REQUIRE_ORACLE();
  const std::vector<std::vector<std::string>> cases = {
      {TestData("test_schema.graphql")},
      {TestData("framework.graphql"), TestData("framework_private.graphql")},
      {TestData("sdl_cases.graphql")},
  };
  for (const auto& texts : cases) {
    auto built = testsupport::BuildTexts(texts);
    ASSERT_TRUE(built) << built.error();
    const SchemaPtr& schema = *built;
    auto doc = Parse(StandardIntrospectionQuery());
    ASSERT_TRUE(doc);
    ASSERT_TRUE(Validate(*schema, **doc).empty());
    // No resolvers and no root are set, as introspection is answered from the schema alone. Unlike
    // the comparison above, the default limits stay in force.
    ExecuteRequest req;
    req.schema = schema.get();
    req.document = doc->get();
    Response r = Execute(req);
    ASSERT_TRUE(r.errors.empty()) << r.ToJSON().substr(0, 500);
    ASSERT_TRUE(r.data);
    auto data = vxjson::Parse(*r.data);
    ASSERT_TRUE(data);
    auto printed = testsupport::OracleClientSchema(*data);
    ASSERT_TRUE(printed) << printed.error();
    // Compares whole printed texts, so a description, default value or type that introspection
    // loses or alters shows up as a difference, provided the printer writes it.
    EXPECT_EQ(*printed, PrintSchema(*schema));
  }
}

}  // namespace
}  // namespace tavrin::graphql
