/*
 * Runs a Node script as a child process and turns its JSON answers into C++ values, computes this
 * library's own verdict in the same shape, and generates random GraphQL documents to feed both.
 * Every oracle call goes the same way: build one input object, hand it to RunNode, then read named
 * keys from the object that comes back. Errors from the run travel as text, not as exceptions. The
 * generator builds document text directly from a schema, rolling percentages at each step. It
 * carries the fragments and variables invented so far in member vectors, which Document clears at
 * its start.
 */
#include "lib/graphql/testsupport/oracle.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/graphql/execute.h"
#include "lib/graphql/language.h"
#include "lib/graphql/validate.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::graphql::testsupport {

namespace fs = std::filesystem;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

fs::path OracleDir() { return tavrin::testing::SourceDir() / "tools/graphql-oracle"; }

// Reads whichever numeric form the JSON value holds, and gives 0 for anything else. Number text
// goes through std::stoi, which stops at the first character that is not part of an integer
// ("12.7" gives 12) and throws when the value does not fit an int.
int AsInt(const JSONValue& v) {
  if (auto* i = v.int64_if()) return static_cast<int>(*i);
  if (auto* t = v.number_if()) return std::stoi(*t);
  if (auto* d = v.float64_if()) return static_cast<int>(*d);
  return 0;
}

// Same order of attempts as AsInt, but the fraction is kept: number text "12.7" gives 12.7 here.
double AsDouble(const JSONValue& v) {
  if (auto* i = v.int64_if()) return static_cast<double>(*i);
  if (auto* t = v.number_if()) return std::stod(*t);
  if (auto* d = v.float64_if()) return *d;
  return 0;
}

// Runs oracle.js over one input object; its output object or why not.
std::expected<JSONObject, std::string> RunNode(JSONObject in) {
  // Declared first so that the directory object lives until the output has been read back at the
  // end of the function.
  tavrin::testing::TempDir dir;
  auto input = dir.Write("input.json", vxjson::MustEncode(JSONValue(std::move(in))));
  auto output = dir.path() / "output.json";
  // Both paths are in single quotes so that the shell does not split them at spaces. Input and
  // output go through files, so the size of a document never meets a command-line limit.
  auto r = tavrin::testing::RunShell("node '" + (OracleDir() / "oracle.js").string() + "' < '" + input.string() +
                                     "' > '" + output.string() + "'");
  // The shell creates the output file before node starts, so its existence proves nothing; the
  // exit status has to be checked before the content is read.
  if (r.exit_code != 0) return std::unexpected("the oracle failed with status " + std::to_string(r.exit_code));
  std::ifstream f(output);
  std::stringstream ss;
  ss << f.rdbuf();
  auto parsed = vxjson::Parse(ss.str());
  // Valid JSON of another shape, such as a top-level array, ends here too, because callers look up
  // keys on the result.
  if (!parsed || !parsed->object_if()) return std::unexpected("the oracle's output is not JSON");
  return *parsed->object_if();
}

JSONArray Texts(const std::vector<std::string>& texts) {
  JSONArray a = JSONArray::New();
  for (const auto& t : texts) a.Append(JSONValue(t));
  return a;
}

}  // namespace

// Sends {"schemaTexts": [...], "execute": {"rootValue": ..., "documents": [...]}} and reads the
// answers from "executions". The whole batch shares one process and one root value.
std::expected<std::vector<Execution>, std::string> RunOracleExecution(const std::vector<std::string>& schema_texts,
                                                                      const JSONValue& root_value,
                                                                      const std::vector<std::string>& documents) {
  JSONObject in = JSONObject::New();
  in.Set("schemaTexts", JSONValue(Texts(schema_texts)));
  JSONObject exec = JSONObject::New();
  exec.Set("rootValue", root_value);
  exec.Set("documents", JSONValue(Texts(documents)));
  in.Set("execute", JSONValue(std::move(exec)));
  auto out = RunNode(std::move(in));
  if (!out) return std::unexpected(out.error());
  std::vector<Execution> answers;
  // Without an "executions" array there is nothing to compare, so the first schema error becomes
  // the error text. It is encoded as JSON, which means an error that is a string arrives with its
  // quotes.
  const JSONArray* list = out->Get("executions").array_if();
  if (!list) {
    const JSONArray* errs = out->Get("schemaErrors").array_if();
    return std::unexpected(errs && !errs->empty() ? vxjson::MustEncode((*errs)[0]) : "no executions in the answer");
  }
  for (const auto& e : *list) {
    Execution x;
    const JSONObject* o = e.object_if();
    if (!o) continue;
    // An Execution starts out as parsed, so only an explicit false changes it; a missing "parse"
    // key leaves it true.
    if (auto* p = o->Get("parse").bool_if(); p && !*p) x.parses = false;
    // Data arrives as JSON text inside a string. The marker "<absent>" keeps a response without
    // data apart from one whose data is the text "null": the first leaves nullopt, the second
    // stores "null".
    if (auto* d = o->Get("data").string_if(); d && *d != "<absent>") x.data = *d;
    if (auto* errs = o->Get("errors").array_if())
      for (const auto& err : *errs)
        if (auto* eo = err.object_if()) {
          // Path and message are pushed together, so index i in both vectors describes the same
          // error.
          x.error_paths.push_back(CompactJSON(eo->Get("path")));
          x.messages.push_back(eo->AsString("message"));
        }
    if (auto* calls = o->Get("mutationCalls").array_if())
      for (const auto& k : *calls)
        if (auto* s = k.string_if()) x.mutation_calls.push_back(*s);
    answers.push_back(std::move(x));
  }
  return answers;
}

// The answer holds either "introspected" with the printed text or "introspectedError" with the
// reason, and these become the two sides of the expected.
std::expected<std::string, std::string> OracleClientSchema(const JSONValue& introspection) {
  JSONObject in = JSONObject::New();
  in.Set("introspection", introspection);
  auto out = RunNode(std::move(in));
  if (!out) return std::unexpected(out.error());
  if (auto* s = out->Get("introspected").string_if()) return *s;
  return std::unexpected(out->AsString("introspectedError"));
}

std::expected<SchemaPtr, std::string> BuildTexts(const std::vector<std::string>& texts) {
  // The views borrow the characters of texts, which the caller keeps alive for the whole call.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto s = BuildSchema(views);
  if (!s) return std::unexpected(s.error().empty() ? "no schema" : s.error()[0].ToString());
  return *s;
}

// The errors sit in an ordered map, so equal verdicts print the same text, for example "parses,
// ScalarLeafsRule: 2".
std::string ToString(const Verdict& v) {
  std::string out = v.parses ? "parses" : "does not parse";
  for (const auto& [rule, n] : v.errors) out += ", " + rule + ": " + std::to_string(n);
  return out;
}

// Checks for node before the package, so why names the first thing missing. It may be null, and it
// is left untouched when the answer is true.
bool OracleInstalled(std::string* why) {
  if (tavrin::testing::FindProgram("node").empty()) {
    if (why) *why = "node is not installed";
    return false;
  }
  if (!fs::exists(OracleDir() / "node_modules/graphql/package.json")) {
    if (why) *why = "tools/graphql-oracle is not installed (scripts/install-deps)";
    return false;
  }
  return true;
}

// Sends all texts and documents in one process. A failed run is reported through schema_errors,
// with schema left empty and no documents, so a caller must look there before it compares
// verdicts.
OracleAnswer RunOracle(const std::vector<std::string>& schema_texts, const std::vector<std::string>& documents,
                       const std::vector<BenchInput>& bench) {
  JSONArray texts = JSONArray::New();
  for (const auto& t : schema_texts) texts.Append(JSONValue(t));
  JSONArray docs = JSONArray::New();
  for (const auto& d : documents) docs.Append(JSONValue(d));
  JSONObject in = JSONObject::New();
  in.Set("schemaTexts", JSONValue(std::move(texts)));
  in.Set("documents", JSONValue(std::move(docs)));
  // The "bench" key is sent only when there is something to measure. Its entries are keyed by
  // name, and the same names come back as the keys of bench_p50_us.
  if (!bench.empty()) {
    JSONObject b = JSONObject::New();
    for (const auto& x : bench) {
      JSONObject spec = JSONObject::New();
      spec.Set("document", JSONValue(x.document));
      spec.Set("validate", JSONValue(x.validate));
      spec.Set("iterations", JSONValue(x.iterations));
      b.Set(x.name, JSONValue(std::move(spec)));
    }
    in.Set("bench", JSONValue(std::move(b)));
  }
  OracleAnswer answer;
  auto run = RunNode(std::move(in));
  if (!run) {
    answer.schema_errors.push_back(run.error());
    return answer;
  }
  const JSONObject& o = *run;
  if (auto* s = o.Get("schema").string_if()) answer.schema = *s;
  if (auto* errs = o.Get("schemaErrors").array_if())
    for (const auto& e : *errs)
      if (auto* s = e.string_if()) answer.schema_errors.push_back(*s);
  if (auto* ds = o.Get("documents").array_if()) {
    for (const auto& d : *ds) {
      Verdict v;
      const JSONObject* dobj = d.object_if();
      if (!dobj) continue;
      // A Verdict starts as not parsing, so here a missing "parse" key counts as false, the
      // opposite of the default in RunOracleExecution.
      if (auto* p = dobj->Get("parse").bool_if()) v.parses = *p;
      if (auto* e = dobj->Get("errors").object_if())
        for (const auto& [rule, n] : *e) v.errors[rule] = AsInt(n);
      answer.documents.push_back(std::move(v));
    }
  }
  if (auto* b = o.Get("bench").object_if())
    for (const auto& [name, spec] : *b)
      if (auto* so = spec.object_if()) answer.bench_p50_us[name] = AsDouble(so->Get("p50_us"));
  return answer;
}

Verdict OurVerdict(const Schema* schema, std::string_view document) {
  Verdict v;
  auto doc = Parse(document);
  v.parses = doc.has_value();
  // Without a parsed document or a schema the error map stays empty, and only the parse result
  // says anything.
  if (!doc || !schema) return v;
  // Counts under the reference implementation's rule name rather than the section number, because
  // that is the key RunOracle reads back. Sections that share a name add up: one 5.6.1 error and
  // two 5.6.4 errors give ValuesOfCorrectTypeRule: 3.
  for (const auto& e : Validate(*schema, **doc)) v.errors[std::string(e.rule->reference)]++;
  return v;
}

// A file that cannot be opened gives an empty string, not an error.
std::string TestData(std::string_view name) {
  std::ifstream f(tavrin::testing::SourceDir() / "src/lib/graphql/testdata" / name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- the generator ----------------------------------------------------------

namespace {

// The pool is small and contains ordinary field names, so two selections in one set can end up
// with the same response name. The count is repeated as Pick(6) where it is used and must change
// with the list.
constexpr std::string_view kAliases[] = {"a", "b", "x", "node", "name", "id"};
constexpr std::string_view kStrings[] = {"\"x\"", "\"\\u00e9t\\u{1F600}\"", "\"\"\"block\n  text\"\"\"", "\"\\n\\t\"",
                                         "\"line\""};

}  // namespace

std::string Generator::Name() {
  static constexpr std::string_view kNames[] = {"q", "Q1", "op", "getDog", "sub"};
  return std::string(kNames[Pick(5)]);
}

// Writes a random literal for an input type as source text. Each step rolls its own chance and the
// first hit returns, so the order of the tests sets the odds. The depth grows with lists and input
// objects but not when a NonNull is unwrapped.
std::string Generator::ValueFor(const Type* t, int depth) {
  // Any declared variable may be chosen, whatever its type, so this is also a source of variables
  // in positions that do not allow them.
  if (!variables_.empty() && Chance(12)) {
    auto& v = variables_[static_cast<size_t>(Pick(static_cast<int>(variables_.size())))];
    return "$" + v.first;
  }
  if (Chance(2)) return "$undeclared";
  // The inner call rolls again, so null can still appear under a NonNull through the 5 percent
  // branch below, on top of the 4 percent here.
  if (t->kind == TypeKind::NonNull) {
    if (Chance(4)) return "null";
    return ValueFor(t->of, depth);
  }
  if (Chance(5)) return "null";
  if (t->kind == TypeKind::List) {
    // A bare item instead of a list is legal GraphQL, since input coercion wraps it. Past depth 3
    // it is the only form used, which stops bracket nesting.
    if (Chance(30) || depth > 3) return ValueFor(t->of, depth + 1);
    std::string out = "[";
    int n = Pick(3);
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + ValueFor(t->of, depth + 1);
    return out + "]";
  }
  const NamedType* n = s_.FindType(t->name);
  if (!n) return "1";
  // Picks without looking at the type, so some of these fit by luck: "1" is right for Int, while
  // "2147483648" is one more than a 32-bit Int can hold.
  if (Chance(6)) {
    static constexpr std::string_view kWrong[] = {"1", "1.5", "\"s\"", "true", "ENUMV", "{a: 1}", "[1]",
                                                  "2147483648", "-0", "1e3"};
    return std::string(kWrong[Pick(10)]);
  }
  switch (n->kind) {
    case TypeDefKind::Enum: return std::string(n->values[static_cast<size_t>(Pick(static_cast<int>(n->values.size())))].name);
    case TypeDefKind::InputObject: {
      // An input type may contain itself; ending with null past depth 3 keeps the recursion
      // finite.
      if (depth > 3) return "null";
      std::string out = "{";
      bool first = true;
      for (const auto& f : n->input_fields) {
        bool required = f.type->kind == TypeKind::NonNull && !f.default_value;
        // Required fields are left out 8 percent of the time and optional ones 55 percent. A
        // duplicate is added only after the field itself was written.
        if (required ? Chance(92) : Chance(45)) {
          out += (first ? "" : ", ") + std::string(f.name) + ": " + ValueFor(f.type, depth + 1);
          first = false;
          if (Chance(3)) out += ", " + std::string(f.name) + ": " + ValueFor(f.type, depth + 1);
        }
      }
      if (Chance(5)) out += std::string(first ? "" : ", ") + "unknownField: 1";
      return out + "}";
    }
    case TypeDefKind::Scalar: {
      std::string_view name = n->name;
      if (name == "Int") return std::to_string(Pick(2000) - 1000);
      if (name == "Float") return Chance(50) ? "1.25" : std::to_string(Pick(100));
      if (name == "String") return std::string(kStrings[Pick(5)]);
      if (name == "Boolean") return Chance(50) ? "true" : "false";
      if (name == "ID") return Chance(50) ? "\"id-" + std::to_string(Pick(9)) + "\"" : std::to_string(Pick(99));
      // Custom scalars take any literal.
      static constexpr std::string_view kAny[] = {"1", "\"2024-01-01T00:00:00Z\"", "{k: [1, \"v\"]}", "9007199254740993",
                                                  "1.5"};
      return std::string(kAny[Pick(5)]);
    }
    default: return "1";
  }
}

// Collects the arguments first and adds parentheses only when there are some, because "()" is a
// syntax error in GraphQL. Required arguments are dropped 10 percent of the time, one may be
// repeated, and "bogus" may be added.
std::string Generator::Arguments(const Field& f) {
  std::vector<std::string> parts;
  for (const auto& a : f.arguments) {
    bool required = a.type->kind == TypeKind::NonNull && !a.default_value;
    if (required ? Chance(90) : Chance(35)) parts.push_back(std::string(a.name) + ": " + ValueFor(a.type, 0));
  }
  if (!parts.empty() && Chance(4)) parts.push_back(parts.front());
  if (Chance(3)) parts.push_back("bogus: 1");
  if (parts.empty()) return {};
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ")";
}

std::string Generator::Directives(std::string_view location) {
  std::string out;
  // Four times out of five there is no directive; otherwise one or two are written. The variables
  // $v0 and $v1 are used without checking that the operation declares them.
  int n = Chance(80) ? 0 : 1 + Pick(2);
  for (int i = 0; i < n; ++i) {
    switch (Pick(8)) {
      case 0: out += " @skip(if: " + std::string(Chance(70) ? "false" : "$v0") + ")"; break;
      case 1: out += " @include(if: true)"; break;
      case 2: out += " @tag(name: \"t\")"; break;
      case 3: out += " @once"; break;
      case 4: out += " @unknown"; break;
      case 5: out += " @deprecated"; break;
      case 6: out += " @skip"; break;
      default: out += location == "FIELD" ? " @include(if: $v1)" : " @tag(name: 1)"; break;
    }
  }
  return out;
}

// Makes one to three attempts at a selection. A null t, from an unknown root or from a leaf given
// subfields, leaves only "__typename" and "missingField" to pick from. Depth limits can make an
// attempt add nothing, so the set may come out as "{ }", which does not parse.
std::string Generator::SelectionSet(const NamedType* t, int depth) {
  std::string out = "{";
  int n = 1 + Pick(3);
  std::vector<const Field*> fields;
  if (t && (t->kind == TypeDefKind::Object || t->kind == TypeDefKind::Interface))
    for (const auto& f : t->fields) fields.push_back(&f);
  for (int i = 0; i < n; ++i) {
    int kind = Pick(100);
    if (kind < 70 || !t) {
      // A field.
      std::string alias = Chance(20) ? std::string(kAliases[Pick(6)]) + ": " : "";
      if (fields.empty() || Chance(4)) {
        out += " " + alias + (Chance(50) ? "__typename" : "missingField");
        continue;
      }
      const Field* f = fields[static_cast<size_t>(Pick(static_cast<int>(fields.size())))];
      out += " " + alias + std::string(f->name) + Arguments(*f) + Directives("FIELD");
      const NamedType* ft = s_.Named(f->type);
      bool composite = ft && ft->IsComposite();
      // Composite fields nearly always get subfields, until depth 4 withholds them. A leaf gets
      // them 2 percent of the time with no depth test; that recursion ends at once, because a null
      // type has no fields to descend into.
      if ((composite && depth < 4 && !Chance(3)) || (!composite && Chance(2)))
        out += " " + SelectionSet(composite ? ft : nullptr, depth + 1);
    } else if (kind < 85) {
      // An inline fragment.
      std::string cond;
      const NamedType* ct = t;
      if (Chance(75)) {
        auto types = s_.types();
        std::vector<const NamedType*> candidates;
        // Prefers types that can overlap with t and lets any other composite type in 15 percent of
        // the time, so that impossible spreads occur as well.
        for (const auto* x : types)
          if (x->IsComposite() && !x->builtin && (Chance(15) || s_.Overlap(x, t))) candidates.push_back(x);
        if (!candidates.empty()) {
          ct = candidates[static_cast<size_t>(Pick(static_cast<int>(candidates.size())))];
          cond = " on " + std::string(ct->name);
        }
        // Only the written condition changes; ct stays, so the body is still made of fields of the
        // composite type.
        if (Chance(3)) cond = " on Int";
      }
      if (depth < 5) out += " ..." + cond + Directives("INLINE_FRAGMENT") + " " + SelectionSet(ct, depth + 1);
    } else if (depth < 5) {
      // A spread of a named fragment, new or known.
      if (!fragments_.empty() && Chance(50)) {
        auto& f = fragments_[static_cast<size_t>(Pick(static_cast<int>(fragments_.size())))];
        out += " ..." + f.first + Directives("FRAGMENT_SPREAD");
      } else if (fragments_.size() < 5) {
        std::string name = "F" + std::to_string(fragments_.size());
        const NamedType* ct = t;
        if (Chance(20)) {
          std::vector<const NamedType*> composite;
          for (const auto* x : s_.types())
            if (x->IsComposite() && !x->builtin) composite.push_back(x);
          ct = composite[static_cast<size_t>(Pick(static_cast<int>(composite.size())))];
        }
        // The name is registered before the body is built, so the body can spread its own fragment
        // and cycles can arise. Nested calls push their finished texts first, which puts inner
        // fragments ahead of outer ones in the document.
        fragments_.push_back({name, std::string(ct->name)});
        out += " ..." + name;
        fragment_texts_.push_back("fragment " + name + " on " + std::string(ct->name) + Directives("FRAGMENT_DEFINITION") +
                                  " " + SelectionSet(ct, depth + 1));
      } else if (Chance(10)) {
        out += " ...Missing";
      }
    }
  }
  return out + " }";
}

std::string Generator::Document() {
  fragments_.clear();
  variables_.clear();
  fragment_texts_.clear();
  std::string out;
  int ops = Chance(85) ? 1 : 2;
  for (int o = 0; o < ops; ++o) {
    // Variables belong to one operation, while fragments are shared by the whole document. A
    // fragment made for the first operation may therefore use a variable the second does not
    // declare.
    variables_.clear();
    // These names are fixed text, not taken from s_, so which of them exist depends on the schema
    // passed in.
    static constexpr std::string_view kVarTypes[] = {"Boolean", "Boolean!", "Int", "Int!", "String", "[Color]", "Color!",
                                                     "FilterInput", "PageInput!", "ID", "Dog", "Unknown", "[String!]!",
                                                     "Time", "JSON", "RequiredInput"};
    int nv = Pick(4);
    std::string vars;
    for (int i = 0; i < nv; ++i) {
      std::string type(kVarTypes[Pick(16)]);
      std::string name = "v" + std::to_string(i == 3 && Chance(30) ? 0 : i);
      variables_.push_back({name, type});
      vars += (i ? ", $" : "$") + name + ": " + type;
      if (Chance(15)) vars += type.starts_with("Int") ? " = 3" : type.starts_with("Boolean") ? " = true" : " = null";
      if (Chance(5)) vars += " @once";
    }
    int kind = Pick(100);
    OperationType op = kind < 80 ? OperationType::Query : kind < 95 ? OperationType::Mutation : OperationType::Subscription;
    const NamedType* root = s_.Root(op);
    // The short form "{ ... }" has no place for a name, variables or directives, so it is limited
    // to queries without variables.
    bool shorthand = op == OperationType::Query && nv == 0 && Chance(30);
    if (!out.empty()) out += "\n\n";
    if (!shorthand) {
      out += std::string(OperationTypeName(op));
      // With two operations the long form is always named. The index suffix keeps names apart, as
      // in "getDog0" and "sub1", and is dropped 10 percent of the time so that names can collide.
      if (Chance(60) || ops > 1) out += " " + (Chance(90) ? Name() + std::to_string(o) : Name());
      if (!vars.empty()) out += "(" + vars + ")";
      out += Directives(OperationTypeName(op) == "query" ? "QUERY" : "MUTATION");
      out += " ";
    }
    out += SelectionSet(root, 0);
  }
  // Fragment bodies are complete only once every operation has been generated, so they come last.
  for (const auto& f : fragment_texts_) out += "\n\n" + f;
  if (Chance(3)) out += "\n\nfragment Unused on Dog { id }";
  if (Chance(2)) out += "\n\ntype Extra { a: Int }";
  return out;
}

// Applies one to three edits, each to the result of the one before, and stops early if the text
// becomes empty, since Pick needs at least one position.
std::string Generator::Mutate(std::string_view doc) {
  static constexpr std::string_view kTokens[] = {"{", "}", "(", ")", "...", "$", "@", ":", "\"", "\"\"\"", "0x1", "01",
                                                 "1.", "1e", "\\u{1F600}", "#", "\n", "!", "=", "[", "]", "|", "&",
                                                 "on", "fragment", "\\uD83D", ".", "..", "-", "\xEF\xBB\xBF", ",", "\"\\q\""};
  std::string out(doc);
  int edits = 1 + Pick(3);
  for (int i = 0; i < edits && !out.empty(); ++i) {
    size_t at = static_cast<size_t>(Pick(static_cast<int>(out.size())));
    // Keep multi-byte characters whole.
    while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
    switch (Pick(3)) {
      case 0: {
        size_t len = 1 + static_cast<size_t>(Pick(4));
        // The end moves forward past UTF-8 continuation bytes (10xxxxxx), as the start was moved
        // back. With the two bytes C3 A9, a position on A9 goes back to C3 and a length of 1 grows
        // to 2.
        size_t end = std::min(out.size(), at + len);
        while (end < out.size() && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) ++end;
        out.erase(at, end - at);
        break;
      }
      case 1: out.insert(at, kTokens[Pick(static_cast<int>(std::size(kTokens)))]); break;
      default: {
        size_t len = 1 + static_cast<size_t>(Pick(8));
        size_t end = std::min(out.size(), at + len);
        while (end < out.size() && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) ++end;
        // substr copies the bytes before the insertion shifts them, so the text can be repeated in
        // place.
        out.insert(at, out.substr(at, end - at));
      }
    }
  }
  return out;
}

}  // namespace tavrin::graphql::testsupport
