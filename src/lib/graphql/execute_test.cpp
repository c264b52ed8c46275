/*
 * Checks the GraphQL executor end to end: query text runs against one small schema, and the
 * response is usually compared as a whole with the wanted JSON text. The ExecuteTest fixture
 * builds the schema once and gives each test its own resolver table and mutation log. Most tests
 * go through Run, which parses, validates and executes in that order; tests that need other
 * request settings, or expect validation to fail, make those calls themselves. Fields with no
 * registered resolver are read from the JSON root sent with the query, so a table row can carry
 * its own data.
 */
#include "lib/graphql/execute.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/graphql/introspection.h"
#include "lib/graphql/scalars.h"
#include "lib/graphql/validate.h"
#include "lib/vxjson/codec.h"

namespace tavrin::graphql {
namespace {

using vxjson::JSONObject;
using vxjson::JSONValue;

// The nullability marks decide where a null stops, and many wanted responses depend on them. tags
// is [String!], so a null entry removes the list but leaves the item; strictItems is [Item!]!, so
// a null entry finds no nullable place below data and empties the whole response. The
// introspection test also expects the leading description, the order of Item's fields and the
// order of Color's values as written here.
constexpr std::string_view kSchema = R"(
"The executor's test schema."
schema { query: Query mutation: Mutation }
scalar Int64
scalar Time
scalar JSON
scalar Upload
scalar Duration

interface Node { id: ID! }
type Item implements Node {
  id: ID!
  name: String!
  note: String
  tags: [String!]
  child: Item
  color: Color
}
type Other implements Node { id: ID! size: Int }
union Any = Item | Other
enum Color { RED GREEN }

type Deep { next: Deep leaf: Int }

type Query {
  hello: String!
  item: Item
  items: [Item]
  strictItems: [Item!]!
  node: Node
  any: [Any]
  boom: String
  boomRequired: String!
  safe: String
  failing: String
  coded: Item
  big(v: Int64!): Int64
  bigOut: Int64
  when: Time
  whenRequired: Time!
  whenZoned: Time
  whenZero: Time
  json(v: JSON): JSON
  jsonOut: JSON
  deep: Deep
  record: Item
  count: Int
  float: Float
  str: String
  flag: Boolean
  ident: ID
}
type Mutation { add(n: Int!): Int! fail: Int }
enum Store { INPUT_FILES INTEL_FILES }
input SourceQuery { name: String type: Store kinds: [Store!] nested: SourceQuery }
extend type Query { sources(query: SourceQuery, many: [SourceQuery]): JSON store(s: Store): Store }
extend type Query { nodes: [Node] whenNano: Time since(t: Time): Int }
)";

// GoogleTest makes a new fixture object for each test, so resolvers_, log_ and total_ start afresh
// and a test may replace a resolver or add a hook without touching the next one. Only schema_ is
// shared, and tests read it as const through S().
class ExecuteTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The scalar coercions have to be in the options
  // before BuildSchema is called: Validate receives nothing but the schema and the document, so
  // what it knows about Int64, Time or JSON literals comes from here.
  static void SetUpTestSuite() {
    SchemaOptions options;
    AddScalarCoercions(options);
    std::string_view texts[] = {kSchema};
    auto s = BuildSchema(texts, options);
    ASSERT_TRUE(s) << s.error()[0].ToString();
    // The handle is put on the heap so that TearDownTestSuite ends its life at a set moment,
    // rather than leaving it to static destruction at program exit.
    schema_ = new SchemaPtr(*s);
  }
  static void TearDownTestSuite() { delete schema_; }

  // Runs before each test. Fields left out here, such as hello, items or count, are looked up by
  // field name in the parent's JSON, which is why their rows pass a root; record and the time
  // fields make their own values and need none.
  void SetUp() override {
    AddScalarSerializers(resolvers_);
    // The exception text is a marker: ThrowingResolverIsALocatedError searches standard error for
    // it and fails if it turns up.
    resolvers_.Field("Query", "boom", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      throw std::runtime_error("secret-value-in-message");
    });
    // An int is thrown, which does not derive from std::exception, so a handler for that class
    // alone would let it through. The field is also non-null, so its failure empties data.
    resolvers_.Field("Query", "boomRequired",
                     [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult { throw 42; });
    resolvers_.Field("Query", "failing", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return std::unexpected(FieldError{"not authorized", {}});
    });
    // The code given to NewFieldError comes out as extensions.code in the response, while the
    // plain FieldError of failing, with its empty second member, gives an error without
    // extensions.
    resolvers_.Field("Query", "coded", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return std::unexpected(NewFieldError("gone", "RESOURCE_NOT_FOUND"));
    });
    // Hands the coerced argument straight back, so the response shows what input coercion made of
    // it: the text "9223372036854775807" comes out as a number.
    resolvers_.Field("Query", "big", [](const Resolved&, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
      return Resolved(args.Get("v"));
    });
    resolvers_.Field("Query", "json", [](const Resolved&, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
      return Resolved(args.Get("v"));
    });
    // A record holds a C++ value, not JSON, so the fields selected below it need resolvers that
    // know the type. Item.id and Item.name have them; Item.note has not, and asking for it on a
    // record gives "no resolver for Item.note".
    resolvers_.Field("Query", "record", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return Resolved::Record(int64_t{7});
    });
    // Registering this resolver replaces the default lookup for every Item, so it has to serve
    // both kinds of parent: the int64_t record made by Query.record and the JSON objects that come
    // from a root. The json() branch counts on the parent being a JSON object.
    resolvers_.Field("Item", "id", [](const Resolved& parent, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      if (auto* n = parent.As<int64_t>()) return Resolved::Record(*n);
      return Resolved(parent.json()->object_if()->Get("id"));
    });
    resolvers_.Field("Item", "name", [](const Resolved& parent, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      if (parent.As<int64_t>()) return Resolved(JSONValue("from a record"));
      return Resolved(parent.json()->object_if()->Get("name"));
    });
    // 1766090000 seconds after the epoch is 2025-12-18T20:33:20 UTC, and 120000000 nanoseconds are
    // 0.12 s. The wanted text ends in .12Z, so trailing zeros of the fraction are dropped.
    resolvers_.Field("Query", "when", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return Resolved::Record(util::TimePoint{} + std::chrono::seconds(1766090000) + std::chrono::nanoseconds(120000000));
    });
    // A default time point counts as no time and is written as null. In this non-null field that
    // becomes an error that empties data; whenZero returns the same value in a nullable field and
    // simply shows null.
    resolvers_.Field("Query", "whenRequired", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return Resolved::Record(util::TimePoint{});
    });
    resolvers_.Field("Query", "whenNano", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return Resolved::Record(util::TimePoint{} + std::chrono::seconds(1766090000) + std::chrono::nanoseconds(123456789));
    });
    resolvers_.Field("Query", "whenZero", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return Resolved::Record(util::TimePoint{});
    });
    // The offset is in minutes: -330 is -05:30, so the instant 20:33:20 UTC is written as
    // 15:03:20-05:30. The offset changes the text, not the instant.
    resolvers_.Field("Query", "whenZoned", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      return Resolved::Record(TimeValue{util::TimePoint{} + std::chrono::seconds(1766090000), -330});
    });
    // Returns the running total rather than n, so the result depends on the calls made before it:
    // 1, 10 and 100 in that order give 1, 11 and 111, and another order would give other numbers.
    resolvers_.Field("Mutation", "add", [this](const Resolved&, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
      int64_t n = args.AsInt64("n");
      log_.push_back(n);
      total_ += n;
      return Resolved(JSONValue(total_));
    });
    resolvers_.Field("Mutation", "fail", [this](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
      // -1 marks the failed call in the log, so a test can see where it fell among the add calls.
      log_.push_back(-1);
      return std::unexpected(FieldError{"refused", {}});
    });
  }

  // Takes a query through parsing, validation and execution with the fixture's schema and
  // resolvers. The root and the variables are JSON texts, and the variables must be an object
  // because string keys are looked up in them. An empty operation name means none was given, and
  // default limits apply unless a test passes its own.
  Response Run(std::string_view query, std::string_view root_json = "{}", std::string_view variables = "{}",
               std::string_view operation = "", ExecutionLimits limits = {}) {
    auto doc = Parse(query);
    EXPECT_TRUE(doc) << doc.error().ToString();
    // The ASSERT macros cannot be used in a function that returns a value, so a failed parse is
    // recorded by EXPECT_TRUE and then left by hand with an empty response. The error text in that
    // line is evaluated only when the check fails.
    if (!doc) return {};
    auto errors = Validate(S(), **doc);
    // Validation errors fail the test but do not stop it, so the response is still produced and
    // compared. A query that is meant to be invalid must therefore call Validate directly instead
    // of using Run.
    for (const auto& e : errors) ADD_FAILURE() << query << ": " << e.error.ToString();
    auto root = vxjson::Parse(root_json);
    auto vars = vxjson::Parse(variables);
    EXPECT_TRUE(root && vars);
    ExecuteRequest req;
    req.schema = &S();
    req.document = doc->get();
    req.operation_name = operation;
    req.variables = *vars->object_if();
    req.resolvers = &resolvers_;
    req.root = Resolved(*root);
    req.limits = limits;
    // The request holds only a raw pointer to the document. Keeping the handle in the fixture lets
    // the document live until the end of the test, not just until Run returns.
    docs_.push_back(*doc);
    return Execute(req);
  }

  static const Schema& S() { return **schema_; }
  static SchemaPtr* schema_;
  Resolvers resolvers_;
  std::vector<int64_t> log_;
  int64_t total_ = 0;
  std::vector<DocumentPtr> docs_;
};
SchemaPtr* ExecuteTest::schema_ = nullptr;

// One table row. root and variables are JSON texts, and want is compared character by character,
// so key order counts: errors come before data, and data follows the order of the selections. The
// last two members have defaults, so a row can leave them out.
struct Case {
  std::string_view name;
  std::string_view query;
  std::string_view root;
  std::string_view want;
  std::string_view variables = "{}";
  std::string_view operation = "";
};

// Collection, fragments, directives, aliases, abstract types and null
// propagation over the default resolvers (and the few registered above).
TEST_F(ExecuteTest, ResponsesFollowTheSelections) {
  // Some rows traced: for tags ["a",null,"c"] the error path ends in 1, the index of the null, and
  // tags becomes null while item stays. A null name is not allowed in Item, so item itself becomes
  // null and its sibling hello survives. A missing hello has no nullable parent, so data is null.
  // The count 3000000000 is above 2147483647, the top of a 32-bit Int. Errors raised before any
  // field runs, such as an unknown operation name, leave out the data key altogether.
  const Case cases[] = {
      {"aliases keep selection order", "{ b: hello a: hello hello }", R"({"hello":"hi"})",
       R"({"data":{"b":"hi","a":"hi","hello":"hi"}})"},
      {"fragments merge into one key", "{ item { id ...F ... on Item { note } } } fragment F on Item { id name }",
       R"({"item":{"id":"1","name":"n","note":"x"}})", R"({"data":{"item":{"id":"1","name":"n","note":"x"}}})"},
      {"skip and include", "query($s: Boolean!) { hello @skip(if: $s) item @include(if: $s) { id } }",
       R"({"hello":"hi","item":{"id":"2"}})", R"({"data":{"item":{"id":"2"}}})", R"({"s":true})"},
      {"skip on a fragment spread", "{ hello ...F @skip(if: true) } fragment F on Query { item { id } }",
       R"({"hello":"hi"})", R"({"data":{"hello":"hi"}})"},
      {"typename on an object and a union", "{ __typename any { __typename ... on Other { size } } }",
       R"({"any":[{"__typename":"Other","size":3},{"__typename":"Item","id":"1","name":"n"}]})",
       R"({"data":{"__typename":"Query","any":[{"__typename":"Other","size":3},{"__typename":"Item"}]}})"},
      {"interface resolved by __typename", "{ node { id ... on Item { name } } }",
       R"({"node":{"__typename":"Item","id":"5","name":"x"}})", R"({"data":{"node":{"id":"5","name":"x"}}})"},
      {"abstract value naming no type", "{ node { id } }", R"({"node":{"id":"5"}})",
       R"({"errors":[{"message":"Abstract type \"Node\" must resolve to an Object type at runtime for field \"Query.node\".","locations":[{"line":1,"column":3}],"path":["node"]}],"data":{"node":null}})"},
      {"abstract value of a type the schema lacks", "{ node { id } }", R"({"node":{"__typename":"Nope"}})",
       R"({"errors":[{"message":"Abstract type \"Node\" was resolved to a type \"Nope\" that does not exist inside the schema.","locations":[{"line":1,"column":3}],"path":["node"]}],"data":{"node":null}})"},
      {"abstract value of a type outside it", "{ node { id } }", R"({"node":{"__typename":"Deep"}})",
       R"({"errors":[{"message":"Runtime Object type \"Deep\" is not a possible type for \"Node\".","locations":[{"line":1,"column":3}],"path":["node"]}],"data":{"node":null}})"},
      {"null in a non-null field nulls the parent", "{ item { id name } hello }",
       R"({"item":{"id":"1","name":null},"hello":"hi"})",
       R"({"errors":[{"message":"the requested element is null which the schema does not allow","locations":[{"line":1,"column":13}],"path":["item","name"]}],"data":{"item":null,"hello":"hi"}})"},
      {"null list item in a non-null list", "{ item { tags } }", R"({"item":{"tags":["a",null,"c"]}})",
       R"({"errors":[{"message":"the requested element is null which the schema does not allow","locations":[{"line":1,"column":10}],"path":["item","tags",1]}],"data":{"item":{"tags":null}}})"},
      {"null propagates to the root", "{ hello item { id } }", R"({"item":{"id":"1"}})",
       R"({"errors":[{"message":"the requested element is null which the schema does not allow","locations":[{"line":1,"column":3}],"path":["hello"]}],"data":null})"},
      {"strict list item nulls the whole response", "{ strictItems { id } }",
       R"({"strictItems":[{"id":"1","name":"a"},null]})",
       R"({"errors":[{"message":"the requested element is null which the schema does not allow","locations":[{"line":1,"column":3}],"path":["strictItems",1]}],"data":null})"},
      {"a list field holding no list", "{ items { id } }", R"({"items":"x"})",
       R"({"errors":[{"message":"Expected Iterable, but did not find one for field \"Query.items\".","locations":[{"line":1,"column":3}],"path":["items"]}],"data":{"items":null}})"},
      {"leaf coercions of the built-in scalars", "{ count float str flag }",
       R"({"count":"12","float":true,"str":1.5,"flag":0})",
       R"({"data":{"count":12,"float":1,"str":"1.5","flag":false}})"},
      {"ID bound to a 64-bit integer", "{ a: ident b: ident }", R"({"ident":42})", R"({"data":{"a":42,"b":42}})"},
      {"leaf values a scalar refuses", "{ count items { color } }",
       R"({"count":3000000000,"items":[{"color":"BLUE"}]})",
       R"({"errors":[{"message":"Int cannot represent non 32-bit signed integer value: 3000000000","locations":[{"line":1,"column":3}],"path":["count"]},{"message":"Enum \"Color\" cannot represent value: \"BLUE\"","locations":[{"line":1,"column":17}],"path":["items",0,"color"]}],"data":{"count":null,"items":[{"color":null}]}})"},
      {"operation chosen by name", "query A { hello } query B { count }", R"({"hello":"hi","count":1})",
       R"({"data":{"count":1}})", "{}", "B"},
      {"unknown operation name", "query A { hello }", "{}", R"({"errors":[{"message":"Unknown operation named \"C\"."}]})",
       "{}", "C"},
      {"several operations and no name", "query A { hello } query B { count }", "{}",
       R"({"errors":[{"message":"Must provide operation name if query contains multiple operations."}]})"},
      {"a required variable missing", "query($n: Int64!) { big(v: $n) }", "{}",
       R"({"errors":[{"message":"Variable \"$n\" of required type \"Int64!\" was not provided.","locations":[{"line":1,"column":7}]}]})"},
      {"a program record read by its resolvers", "{ record { id name } }", "{}",
       R"({"data":{"record":{"id":7,"name":"from a record"}}})"},
      {"a record field without resolver", "{ record { note } }", "{}",
       R"({"errors":[{"message":"no resolver for Item.note","locations":[{"line":1,"column":12}],"path":["record","note"]}],"data":{"record":{"note":null}}})"},
      {"resolver errors keep their code", "{ failing coded { id } safe }", R"({"safe":"ok"})",
       R"({"errors":[{"message":"not authorized","locations":[{"line":1,"column":3}],"path":["failing"]},{"message":"gone","locations":[{"line":1,"column":11}],"path":["coded"],"extensions":{"code":"RESOURCE_NOT_FOUND"}}],"data":{"failing":null,"coded":null,"safe":"ok"}})"},
  };
  // All rows run in one fixture, so log_ and total_ would carry over from row to row. No row here
  // is a mutation; one that was would have to allow for what earlier rows added.
  for (const auto& c : cases) {
    auto r = Run(c.query, c.root, c.variables, c.operation);
    EXPECT_EQ(r.ToJSON(), c.want) << c.name;
  }
}

// A resolver that throws is one located error; its siblings keep their
// data, and standard error holds the stack but not the exception's text.
TEST_F(ExecuteTest, ThrowingResolverIsALocatedError) {
  ::testing::internal::CaptureStderr();
  auto r = Run("{ safe boom item { id } }", R"({"safe":"ok","item":{"id":"1"}})");
  // GoogleTest allows one capture of standard error at a time, so each CaptureStderr must be
  // closed by this call before the next begins.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.ToJSON(),
            R"({"errors":[{"message":"internal system error","locations":[{"line":1,"column":8}],"path":["boom"]}],"data":{"safe":"ok","boom":null,"item":{"id":"1"}}})");
  EXPECT_NE(err.find("Query.boom"), std::string::npos) << err;
  EXPECT_NE(err.find("[\"boom\"]"), std::string::npos) << err;
  // Counts the stack entries by their "[0x" prefix, moving one character on after each match so
  // that the search ends. The check asks for at least three, as the real depth varies with the
  // build.
  size_t frames = 0;
  for (size_t at = err.find("[0x"); at != std::string::npos; at = err.find("[0x", at + 1)) ++frames;
  EXPECT_GE(frames, 3u) << "no stack in: " << err;
  EXPECT_EQ(err.find("secret-value-in-message"), std::string::npos) << err;

  ::testing::internal::CaptureStderr();
  // The same failure in a non-null field: safe had already been answered, yet data as a whole is
  // null, because the null moves up from boomRequired to the root.
  auto required = Run("{ safe boomRequired }", R"({"safe":"ok"})");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(required.ToJSON(),
            R"({"errors":[{"message":"internal system error","locations":[{"line":1,"column":8}],"path":["boomRequired"]}],"data":null})");
}

// The hooks a field runs through are program code too: a type resolver,
// a scalar's serializer or an input-field hook that throws fails only its
// field, as a throwing resolver does.
TEST_F(ExecuteTest, ThrowingHooksAreLocatedErrors) {
  // Replaces nothing in the schema: hooks live in the resolver table, which Validate never sees.
  // The query therefore passes validation and each hook throws only during execution.
  resolvers_.Types("Node", [](const Resolved&, const NamedType&) -> std::optional<std::string> {
    throw std::runtime_error("type");
  });
  resolvers_.Serializer("Int64", [](const Resolved&) -> std::expected<JSONValue, std::string> {
    throw std::out_of_range("serializer");
  });
  resolvers_.InputField("SourceQuery", "type", [](const JSONValue&) -> std::expected<JSONValue, std::string> {
    throw std::invalid_argument("hook");
  });
  ::testing::internal::CaptureStderr();
  // The root supplies values for node and bigOut so that execution gets as far as the type
  // resolver and the serializer. sources needs none, since its argument hook throws first; safe
  // comes last and shows that the request goes on after three failures.
  auto r = Run("{ node { id } bigOut sources(query: {type: INPUT_FILES}) safe }",
               R"({"node":{"__typename":"Item","id":"1"},"bigOut":1,"safe":"ok"})");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.ToJSON(),
            R"({"errors":[{"message":"internal system error","locations":[{"line":1,"column":3}],"path":["node"]},{"message":"internal system error","locations":[{"line":1,"column":15}],"path":["bigOut"]},{"message":"internal system error","locations":[{"line":1,"column":22}],"path":["sources"]}],"data":{"node":null,"bigOut":null,"sources":null,"safe":"ok"}})");
  for (std::string_view field : {"Query.node", "Query.bigOut", "Query.sources"})
    EXPECT_NE(err.find(field), std::string::npos) << field << " not in: " << err;
}

// Top-level mutation fields run one after another in document order, and
// a failing one does not stop the next.
TEST_F(ExecuteTest, MutationFieldsRunInDocumentOrder) {
  auto r = Run("mutation { a: add(n: 1) b: add(n: 10) f: fail c: add(n: 100) }");
  EXPECT_EQ(r.ToJSON(),
            R"({"errors":[{"message":"refused","locations":[{"line":1,"column":39}],"path":["f"]}],"data":{"a":1,"b":11,"f":null,"c":111}})");
  // The log proves the order of the calls themselves, which the response alone could not show for
  // the failing field: -1 stands between 10 and 100.
  EXPECT_EQ(log_, (std::vector<int64_t>{1, 10, -1, 100}));
}

// Builds a selection of the given depth that ends in leaf. With "next" and 3 the loop runs twice
// and gives "next { next { leaf } }"; a depth of 1 gives just "leaf".
std::string Nested(std::string_view field, int depth) {
  std::string q;
  for (int i = 0; i < depth - 1; ++i) q += std::string(field) + " { ";
  q += "leaf";
  for (int i = 0; i < depth - 1; ++i) q += " }";
  return q;
}

// Runs with the default limits, so the numbers in the wanted messages, 15 levels and 2000 fields,
// are those defaults and must change with them.
TEST_F(ExecuteTest, RequestLimits) {
  struct LimitCase {
    std::string_view name;
    std::string query;
    std::string want_error;  // empty: within the limits
  };
  // One field above the limit. Each field needs its own alias, or the 2,001 selections of hello
  // would merge into one response key.
  std::string wide = "{ ";
  for (int i = 0; i < 2001; ++i) wide += "f" + std::to_string(i) + ": hello ";
  wide += "}";
  // B is spread twice, through A and A2, and each path counts one deep and 1000 leaves: 2 * 1001 =
  // 2002. The document writes far fewer fields, and both deep selections would merge when run, so
  // this row tells counting per spread from counting either of those.
  std::string fragments = "{ ...A ...A2 } fragment A on Query { deep { ...B } } fragment A2 on Query { deep { ...B } }"
                          " fragment B on Deep { ";
  for (int i = 0; i < 1000; ++i) fragments += "l" + std::to_string(i) + ": leaf ";
  fragments += "}";
  // deep is itself one level, so Nested("next", 14) makes 15 levels, the last depth allowed, and
  // 15 makes 16. The root holds null for next, so the depth is measured on the query and not on
  // the data reached.
  const LimitCase cases[] = {
      {"depth 15", "{ deep { " + Nested("next", 14) + " } }", ""},
      {"depth 16", "{ deep { " + Nested("next", 15) + " } }", "query depth 16 exceeds the limit 15"},
      {"2,001 fields", wide, "query has 2001 fields, more than the limit 2000"},
      {"fields counted where fragments are spread", fragments, "query has 2002 fields, more than the limit 2000"},
      {"the standard introspection query", std::string(StandardIntrospectionQuery()), ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.query, R"({"hello":"x","deep":{"next":null}})");
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.errors.empty()) << c.name << ": " << r.ToJSON().substr(0, 300);
      EXPECT_TRUE(r.data) << c.name;
    } else {
      // A request over a limit gets a single error and no data at all. The size is asserted first
      // because the next line reads errors[0].
      ASSERT_EQ(r.errors.size(), 1u) << c.name;
      EXPECT_EQ(r.errors[0].message, c.want_error) << c.name;
      EXPECT_FALSE(r.data) << c.name;
    }
  }
}

TEST_F(ExecuteTest, ResolutionBudgetStopsTheRequest) {
  ExecutionLimits limits;
  limits.max_resolutions = 3;
  auto r = Run("mutation { a: add(n: 1) b: add(n: 1) c: add(n: 1) d: add(n: 1) e: add(n: 1) }", "{}", "{}", "",
               limits);
  // The fourth call is refused; null propagates from the non-null field, and
  // the budget is reported once.
  EXPECT_EQ(r.ToJSON(),
            R"({"errors":[{"message":"query exceeds the resolution budget of 3 field resolutions","locations":[{"line":1,"column":51}],"path":["d"]}],"data":null})");
  // The log shows that the refused fourth call never reached its resolver, and the response counts
  // the three resolutions that were spent, not the attempt that was turned away.
  EXPECT_EQ(log_.size(), 3u);
  EXPECT_EQ(r.resolutions, 3u);
}

// The bound scalars, in and out.
TEST_F(ExecuteTest, ScalarBindings) {
  // 9223372036854775807 is 2^63 - 1, the largest value an int64_t holds, and it is accepted as
  // text both in a literal and in a variable. Output is stricter: bigOut refuses the text "77".
  // The JSON scalar takes and gives objects only, so the output [1] is an error, and variables
  // inside an object literal are filled in at any depth shown, as in {a: $x, b: [$x, 2]}.
  const Case cases[] = {
      {"Int64 from a string at the top of the range", R"({ big(v: "9223372036854775807") })", "{}",
       R"({"data":{"big":9223372036854775807}})"},
      {"Int64 from an integer literal", "{ big(v: -42) }", "{}", R"({"data":{"big":-42}})"},
      {"Int64 variable given as a string", "query($v: Int64!) { big(v: $v) }", "{}",
       R"({"data":{"big":9223372036854775807}})", R"({"v":"9223372036854775807"})"},
      {"Int64 variable given as a number", "query($v: Int64!) { big(v: $v) }", "{}", R"({"data":{"big":12}})",
       R"({"v":12})"},
      {"Int64 output from a JSON number", "{ bigOut }", R"({"bigOut":77})", R"({"data":{"bigOut":77}})"},
      {"Int64 output refuses a text", "{ bigOut }", R"({"bigOut":"77"})",
       R"({"errors":[{"message":"Int64 cannot represent a value that is not an integer","locations":[{"line":1,"column":3}],"path":["bigOut"]}],"data":{"bigOut":null}})"},
      {"Time with a fraction in UTC", "{ when }", "{}", R"({"data":{"when":"2025-12-18T20:33:20.12Z"}})"},
      {"Time with all nine fraction digits", "{ whenNano }", "{}", R"({"data":{"whenNano":"2025-12-18T20:33:20.123456789Z"}})"},
      {"Time with a numeric offset", "{ whenZoned }", "{}", R"({"data":{"whenZoned":"2025-12-18T15:03:20-05:30"}})"},
      {"the zero Time in a nullable field", "{ whenZero }", "{}", R"({"data":{"whenZero":null}})"},
      {"JSON object literal", "{ json(v: {a: 1}) }", "{}", R"({"data":{"json":{"a":1}}})"},
      {"JSON literal holding variables", R"(query($x: String) { json(v: {a: $x, b: [$x, 2]}) })", "{}",
       R"({"data":{"json":{"a":"s","b":["s",2]}}})", R"({"x":"s"})"},
      {"JSON objects in and out", R"(query($v: JSON) { json(v: $v) })", "{}",
       R"({"data":{"json":{"k":[1,"x"]}}})", R"({"v":{"k":[1,"x"]}})"},
      {"JSON output that is not an object", "{ jsonOut }", R"({"jsonOut":[1]})",
       R"({"errors":[{"message":"JSON must be an object","locations":[{"line":1,"column":3}],"path":["jsonOut"]}],"data":{"jsonOut":null}})"},
      {"the zero Time in a non-null field", "{ safe whenRequired }", R"({"safe":"ok"})",
       R"({"errors":[{"message":"the requested element is null which the schema does not allow","locations":[{"line":1,"column":8}],"path":["whenRequired"]}],"data":null})"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.query, c.root, c.variables, c.operation);
    EXPECT_EQ(r.ToJSON(), c.want) << c.name;
  }
}

// The connector framework's form types bind ID to text: an integer is
// written as its decimal text there.
TEST_F(ExecuteTest, IDBoundToText) {
  // A new table takes the place of the one SetUp filled, so the fixture's own resolvers are gone
  // as well and both ident and Item.id come from the default JSON lookup. With the default binding
  // the same 42 is written as a number.
  Resolvers text_ids;
  AddScalarSerializers(text_ids, /*id_as_int64=*/false);
  resolvers_ = std::move(text_ids);
  auto r = Run("{ a: ident b: item { id } }", R"({"ident":42,"item":{"id":"x","name":"n"}})");
  EXPECT_EQ(r.ToJSON(), R"({"data":{"a":"42","b":{"id":"x"}}})");
}

// The type-resolver hook names the concrete type of an abstract value the
// program made (a record), before the value's own names are looked at.
TEST_F(ExecuteTest, TypeResolverHookNamesRecords) {
  // Returning nullopt means the hook has no answer, and the executor then looks for __typename in
  // the value itself.
  resolvers_.Types("Node", [](const Resolved& v, const NamedType&) -> std::optional<std::string> {
    if (v.As<int64_t>()) return "Other";
    return std::nullopt;
  });
  // Three entries for three outcomes: the hook names the int64_t record Other, the JSON object is
  // found to be an Item by its __typename, and the string record has neither. The last gives an
  // error at index 2 and a null entry, which the nullable items of [Node] allow without losing the
  // other two.
  resolvers_.Field("Query", "nodes", [](const Resolved&, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    std::vector<Resolved> out;
    out.push_back(Resolved::Record(int64_t{3}));
    out.emplace_back(JSONValue(JSONObject{{"__typename", JSONValue("Item")}, {"id", JSONValue("5")}}));
    out.push_back(Resolved::Record(std::string("no type")));
    return Resolved::List(std::move(out));
  });
  // The dereference relies on the hook above: a value reaches Other in this query only when it
  // holds an int64_t, here 3, which gives id 3 and size 30.
  resolvers_.Field("Other", "id", [](const Resolved& parent, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return Resolved::Record(*parent.As<int64_t>());
  });
  resolvers_.Field("Other", "size", [](const Resolved& parent, const JSONObject&, const ResolveInfo&) -> ResolveResult {
    return Resolved(JSONValue(*parent.As<int64_t>() * 10));
  });
  auto r = Run("{ nodes { __typename id ... on Other { size } } }");
  EXPECT_EQ(r.ToJSON(),
            R"({"errors":[{"message":"Abstract type \"Node\" must resolve to an Object type at runtime for field \"Query.nodes\".","locations":[{"line":1,"column":3}],"path":["nodes",2]}],"data":{"nodes":[{"__typename":"Other","id":3,"size":30},{"__typename":"Item","id":"5"},null]}})");
}

// The input-field hook turns a field of an input object into the program's
// form wherever the object arrives; an enum bound by a hook gives the
// hook's message.
TEST(ExecuteHooks, InputFieldsAndBoundEnums) {
  // Builds a schema of its own instead of using the fixture, because the binding for Store belongs
  // to the schema options and would otherwise affect the other tests.
  SchemaOptions options;
  AddScalarCoercions(options);
  ScalarCoercion store;
  store.parse_value = [](const JSONValue& v) -> std::expected<JSONValue, std::string> {
    if (!v.string_if()) return std::unexpected("enums must be strings");
    return v;
  };
  options.coercions["Store"] = store;
  std::string_view texts[] = {kSchema};
  auto schema = BuildSchema(texts, options);
  ASSERT_TRUE(schema) << schema.error()[0].ToString();
  Resolvers r;
  AddScalarSerializers(r);
  // The hook is tied to one field of one input type, not to the enum. INTEL_FILES is refused in
  // type but passes unchanged in kinds, whose elements have the same enum.
  r.InputField("SourceQuery", "type", [](const JSONValue& v) -> std::expected<JSONValue, std::string> {
    if (*v.string_if() == "INTEL_FILES") return std::unexpected("not a store of file sources");
    return JSONValue(std::string("input-files"));
  });
  // Returns all arguments as one JSON object, so the response shows them after coercion and hooks.
  // Arguments that were not given do not appear.
  r.Field("Query", "sources", [](const Resolved&, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
    return Resolved(JSONValue(args));
  });
  r.Field("Query", "store", [](const Resolved&, const JSONObject& args, const ResolveInfo&) -> ResolveResult {
    return Resolved(args.Get("s"));
  });
  // Hides the Case of the enclosing namespace. There is no root here and variables come third, so
  // rows cannot be moved between the two tables unchanged.
  struct Case {
    std::string_view name;
    std::string_view query;
    std::string_view variables;
    std::string_view want;
  };
  // Keys of these echoed objects come out sorted, unlike selected fields: many stands before query
  // and nested before type, though the query text has them the other way round.
  const Case cases[] = {
      {"a literal, nested and in a list",
       "{ sources(query: {type: INPUT_FILES, nested: {type: INPUT_FILES, name: \"n\"}}, many: [{type: INPUT_FILES}]) }",
       "{}",
       R"({"data":{"sources":{"many":[{"type":"input-files"}],"query":{"nested":{"name":"n","type":"input-files"},"type":"input-files"}}}})"},
      {"a variable", "query($q: SourceQuery) { sources(query: $q) }", R"({"q":{"type":"INPUT_FILES","kinds":["INTEL_FILES"]}})",
       R"({"data":{"sources":{"query":{"kinds":["INTEL_FILES"],"type":"input-files"}}}})"},
      {"the hook refuses", "{ sources(query: {type: INTEL_FILES}) }", "{}",
       R"({"errors":[{"message":"Argument \"query\" has invalid value: not a store of file sources","locations":[{"line":1,"column":3}],"path":["sources"]}],"data":{"sources":null}})"},
      {"absent fields are left alone", "{ sources(query: {name: \"x\"}) }", "{}",
       R"({"data":{"sources":{"query":{"name":"x"}}}})"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.query);
    ASSERT_TRUE(doc) << c.name;
    // Even the row whose hook refuses must validate without errors, since INTEL_FILES is a proper
    // value of Store and the refusal belongs to execution.
    ASSERT_TRUE(Validate(**schema, **doc).empty()) << c.name;
    ExecuteRequest req;
    req.schema = schema->get();
    req.document = doc->get();
    req.variables = *vxjson::Parse(c.variables)->object_if();
    req.resolvers = &r;
    EXPECT_EQ(Execute(req).ToJSON(), c.want) << c.name;
  }
  auto doc = Parse("query($s: Store) { store(s: $s) }");
  ASSERT_TRUE(doc);
  ExecuteRequest req;
  req.schema = schema->get();
  req.document = doc->get();
  // The number 1 is no enum name, so the variable reaches the bound parse_value, which accepts
  // only strings.
  req.variables = *vxjson::Parse(R"({"s":1})")->object_if();
  req.resolvers = &r;
  auto resp = Execute(req);
  ASSERT_EQ(resp.errors.size(), 1u);
  // Looks for the hook's words inside the message rather than comparing all of it, so the text
  // around them is left open.
  EXPECT_NE(resp.errors[0].message.find("enums must be strings"), std::string::npos) << resp.errors[0].message;
}

// Values the bound scalars refuse: validation refuses literals, variable
// coercion refuses variables; neither quotes what was sent.
TEST_F(ExecuteTest, ScalarRefusals) {
  struct Refusal {
    std::string_view name;
    std::string_view query;
    std::string_view variables;
  };
  // These literals stand in the document, so validation can judge them and nothing is executed.
  // 9223372036854775808 is one more than an int64_t holds, and it is refused both as a number and
  // as text.
  const Refusal literals[] = {
      {"Int64 literal one past the top", "{ big(v: 9223372036854775808) }", "{}"},
      {"Int64 from a float", "{ big(v: 1.5) }", "{}"},
      {"Int64 from a non-decimal text", R"({ big(v: "0x10") })", "{}"},
      {"Int64 text one past the top", R"({ big(v: "9223372036854775808") })", "{}"},
      {"Time is never an input", R"({ since(t: "2025-12-18T20:33:20Z") })", "{}"},
      {"JSON literal that is a list", "{ json(v: [1]) }", "{}"},
  };
  for (const auto& c : literals) {
    auto doc = Parse(c.query);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_FALSE(Validate(S(), **doc).empty()) << c.name;
  }
  // Here the query is valid and only the value sent with it is wrong. Run would report a
  // validation error as a failure, so these rows also show that the refusal comes later, when
  // variables are coerced.
  const Refusal variables[] = {
      {"Int64 variable one past the top", "query($v: Int64!) { big(v: $v) }", R"({"v":9223372036854775808})"},
      {"Int64 variable holding a text one past the top", "query($v: Int64!) { big(v: $v) }",
       R"({"v":"9223372036854775808"})"},
      {"Int64 variable holding a float", "query($v: Int64!) { big(v: $v) }", R"({"v":2.5})"},
      {"Time variable", "query($t: Time) { since(t: $t) }", R"({"t":"2025-12-18T20:33:20Z"})"},
      {"Int64 variable holding a boolean", "query($v: Int64!) { big(v: $v) }", R"({"v":true})"},
      {"JSON variable holding an array", "query($v: JSON) { json(v: $v) }", R"({"v":["secret"]})"},
      {"JSON variable holding a text", "query($v: JSON) { json(v: $v) }", R"({"v":"secret"})"},
  };
  for (const auto& c : variables) {
    auto r = Run(c.query, "{}", c.variables);
    // A refused variable stops the request before any field runs: one error and no data. The
    // searches below it run for every row, though each matters only for rows that send the value
    // it looks for.
    ASSERT_EQ(r.errors.size(), 1u) << c.name;
    EXPECT_FALSE(r.data) << c.name;
    EXPECT_EQ(r.errors[0].message.find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(r.errors[0].message.find("9223372036854775808"), std::string::npos) << c.name;
    EXPECT_EQ(r.errors[0].message.find("2.5"), std::string::npos) << c.name;
  }
}

// With introspection off, the meta fields are refused and __typename,
// which clients need to read abstract values, is still answered.
TEST_F(ExecuteTest, IntrospectionCanBeTurnedOff) {
  // Validation accepts __schema, as it knows nothing of the request's introspection switch; the
  // refusal is made by Execute.
  auto doc = Parse("{ __typename hello __schema { queryType { name } } }");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(Validate(S(), **doc).empty());
  ExecuteRequest req;
  req.schema = &S();
  req.document = doc->get();
  req.resolvers = &resolvers_;
  req.root = Resolved(JSONValue(JSONObject{{"hello", JSONValue("hi")}}));
  req.introspection = false;
  // The single error names __schema alone, which is how the test sees that __typename was not
  // refused. Its value cannot be seen, because __schema is a non-null field and its failure
  // empties data.
  EXPECT_EQ(Execute(req).ToJSON(),
            R"({"errors":[{"message":"introspection is disabled","locations":[{"line":1,"column":20}],"path":["__schema"]}],"data":null})");
}

// Runs with introspection left at its default, on. The root is an empty object in every row, so
// the answers can come only from the schema.
TEST_F(ExecuteTest, IntrospectionAnswersFromTheSchema) {
  // A wrapper type has no name of its own, so types are read through ofType: tags is a LIST of a
  // NON_NULL whose name is null, and reaching String would take one ofType more. A named type has
  // a null ofType. For a union, interfaces is null rather than an empty list, and an unknown type
  // name gives null without an error.
  const Case cases[] = {
      {"schema description and roots", "{ __schema { description queryType { name } mutationType { name } } }", "{}",
       R"({"data":{"__schema":{"description":"The executor's test schema.","queryType":{"name":"Query"},"mutationType":{"name":"Mutation"}}}})"},
      {"a field's wrapped type", R"({ __type(name: "Item") { kind fields { name type { kind ofType { kind name } } } } })",
       "{}",
       R"({"data":{"__type":{"kind":"OBJECT","fields":[{"name":"id","type":{"kind":"NON_NULL","ofType":{"kind":"SCALAR","name":"ID"}}},{"name":"name","type":{"kind":"NON_NULL","ofType":{"kind":"SCALAR","name":"String"}}},{"name":"note","type":{"kind":"SCALAR","ofType":null}},{"name":"tags","type":{"kind":"LIST","ofType":{"kind":"NON_NULL","name":null}}},{"name":"child","type":{"kind":"OBJECT","ofType":null}},{"name":"color","type":{"kind":"ENUM","ofType":null}}]}}})"},
      {"possible types of a union", R"({ __type(name: "Any") { possibleTypes { name } interfaces { name } } })", "{}",
       R"({"data":{"__type":{"possibleTypes":[{"name":"Item"},{"name":"Other"}],"interfaces":null}}})"},
      {"an unknown type", R"({ __type(name: "Nope") { name } })", "{}", R"({"data":{"__type":null}})"},
      {"enum values", R"({ __type(name: "Color") { enumValues { name isDeprecated } } })", "{}",
       R"({"data":{"__type":{"enumValues":[{"name":"RED","isDeprecated":false},{"name":"GREEN","isDeprecated":false}]}}})"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.query, c.root, c.variables, c.operation);
    EXPECT_EQ(r.ToJSON(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::graphql
