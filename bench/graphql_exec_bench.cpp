// bench-deps: tavrin_lib_graphql tavrin_lib_graphql_http tavrin_web tavrin_lib_vxsync
//
// GraphQL execution on the request path: `hello` (a validated document from
// the query cache, executed), a query-cache hit over the endpoint's cache,
// the standard introspection query, and a list of 10,000 items of ten
// scalar fields written out (the budget: 15 ms). With "--serve ADDRESS" it
// only serves the same schema on POST "/graph/query" (for
// bench/graphql_exec.sh, which drives it with wrk) until SIGINT or SIGTERM.
#include <csignal>
#include <cstring>
#include <iostream>

#include <benchmark/benchmark.h>

#include "lib/graphql/execute.h"
#include "lib/graphql/http/handler.h"
#include "lib/graphql/http/lru.h"
#include "lib/graphql/introspection.h"
#include "lib/graphql/language.h"
#include "lib/graphql/scalars.h"
#include "lib/graphql/validate.h"
#include "serve_support.h"
#include "lib/vxsync/pool.h"
#include "web/client.h"
#include "web/server.h"

namespace {

using namespace tavrin;
namespace gql = tavrin::graphql;
using vxjson::JSONObject;
using vxjson::JSONValue;

// The ten scalar fields of a row, shared by its JSON and record forms.
constexpr std::string_view kRowFields = R"({
  id: ID!
  name: String!
  size: Int64!
  enabled: Boolean!
  ratio: Float
  kind: String
  owner: String
  created: Time
  count: Int!
  note: String
}
)";

std::string SchemaText() {
  return "scalar Int64\nscalar Time\n\"One row of the list.\"\ntype Row " + std::string(kRowFields) +
         "\"The same row as a program record, each field read by a resolver.\"\ntype Record " +
         std::string(kRowFields) + R"(type GeneralResponse { message: String! }
type Query {
  hello: GeneralResponse!
  rows(limit: Int = 10000): [Row!]!
  records(limit: Int = 10000): [Record!]!
}
)";
}

constexpr std::string_view kListQuery = "{ rows { id name size enabled ratio kind owner created count note } }";
constexpr std::string_view kRecordQuery = "{ records { id name size enabled ratio kind owner created count note } }";

// The rows as records of the program, each field read by its resolver, as
// the server's own resolvers read stored records.
struct Row {
  int64_t id;
  std::string name;
  int64_t size;
  bool enabled;
  double ratio;
  std::string kind, owner;
  util::TimePoint created;
  int count;
};

struct Fixture {
  gql::SchemaPtr schema;
  std::shared_ptr<gql::Resolvers> resolvers = std::make_shared<gql::Resolvers>();
  std::shared_ptr<const std::vector<Row>> rows;

  Fixture() {
    gql::SchemaOptions so;
    gql::AddScalarCoercions(so);
    const std::string text = SchemaText();
    std::string_view texts[] = {text};
    auto s = gql::BuildSchema(texts, so);
    if (!s) {
      std::cerr << s.error()[0].ToString() << "\n";
      std::exit(1);
    }
    schema = *s;
    auto list = std::make_shared<std::vector<Row>>();
    for (int i = 0; i < 10000; ++i)
      list->push_back(Row{i + 1, "row-" + std::to_string(i), int64_t{1} << 40 | i, i % 2 == 0, i / 7.0, "intel",
                          "admin", util::TimePoint{} + std::chrono::seconds(1766000000 + i), i});
    rows = list;
    gql::AddScalarSerializers(*resolvers);
    resolvers->Field("Query", "hello", [](const gql::Resolved&, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
      return gql::Resolved(JSONValue(JSONObject{{"message", JSONValue("hello")}}));
    });
    // The rows as the store's JSON form, read by the default resolver.
    auto json = std::make_shared<std::vector<gql::Resolved>>();
    for (const Row& r : *list) {
      JSONObject o = JSONObject::New();
      o.Set("id", JSONValue(r.id));
      o.Set("name", JSONValue(r.name));
      o.Set("size", JSONValue(r.size));
      o.Set("enabled", JSONValue(r.enabled));
      o.Set("ratio", JSONValue(r.ratio));
      o.Set("kind", JSONValue(r.kind));
      o.Set("owner", JSONValue(r.owner));
      o.Set("created", JSONValue(gql::FormatTime({r.created, 0})));
      o.Set("count", JSONValue(r.count));
      json->emplace_back(JSONValue(std::move(o)));
    }
    resolvers->Field("Query", "rows", [json](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo&) -> gql::ResolveResult {
      size_t n = std::min<size_t>(json->size(), static_cast<size_t>(std::max<int64_t>(0, args.AsInt64("limit"))));
      return gql::Resolved::List(std::vector<gql::Resolved>(json->begin(), json->begin() + static_cast<ptrdiff_t>(n)));
    });
    resolvers->Field("Query", "records", [list](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo&) -> gql::ResolveResult {
      size_t n = std::min<size_t>(list->size(), static_cast<size_t>(std::max<int64_t>(0, args.AsInt64("limit"))));
      std::vector<gql::Resolved> out;
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) out.push_back(gql::Resolved::Record(static_cast<const Row*>(&(*list)[i])));
      return gql::Resolved::List(std::move(out));
    });
    auto field = [&](std::string name, auto get) {
      resolvers->Field("Record", std::move(name),
                       [get](const gql::Resolved& parent, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
                         return get(**parent.As<const Row*>());
                       });
    };
    field("id", [](const Row& r) { return gql::Resolved(JSONValue(r.id)); });
    field("name", [](const Row& r) { return gql::Resolved(JSONValue(r.name)); });
    field("size", [](const Row& r) { return gql::Resolved(JSONValue(r.size)); });
    field("enabled", [](const Row& r) { return gql::Resolved(JSONValue(r.enabled)); });
    field("ratio", [](const Row& r) { return gql::Resolved(JSONValue(r.ratio)); });
    field("kind", [](const Row& r) { return gql::Resolved(JSONValue(r.kind)); });
    field("owner", [](const Row& r) { return gql::Resolved(JSONValue(r.owner)); });
    field("created", [](const Row& r) { return gql::Resolved::Record(r.created); });
    field("count", [](const Row& r) { return gql::Resolved(JSONValue(r.count)); });
    field("note", [](const Row&) { return gql::Resolved(); });
  }

  gql::DocumentPtr Document(std::string_view q) const {
    auto d = gql::Parse(q);
    if (!d || !gql::Validate(*schema, **d).empty()) {
      std::cerr << "the benchmark's query does not validate\n";
      std::exit(1);
    }
    return *d;
  }

  gql::Response Run(const gql::Document& doc, gql::ExecutionLimits limits = {}) const {
    gql::ExecuteRequest req;
    req.schema = schema.get();
    req.document = &doc;
    req.resolvers = resolvers.get();
    req.limits = limits;
    return gql::Execute(req);
  }
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

void BM_ExecuteHello(benchmark::State& state) {
  auto doc = F().Document("{ hello { message } }");
  for (auto _ : state) {
    auto r = F().Run(*doc);
    benchmark::DoNotOptimize(r.ToJSON());
  }
}
BENCHMARK(BM_ExecuteHello);

// The endpoint's cache lookup of a query text, then execution: what a warm
// request costs between reading its body and writing its reply.
void BM_QueryCacheHitAndExecute(benchmark::State& state) {
  gql::http::LRUCache<gql::DocumentPtr> cache(1000);
  const std::string text = "{ hello { message } }";
  cache.Put(text, F().Document(text));
  for (int i = 0; i < 999; ++i) {
    std::string other = "{ h" + std::to_string(i) + ": hello { message } }";
    cache.Put(other, F().Document(other));
  }
  for (auto _ : state) {
    auto doc = cache.Get(text);
    auto r = F().Run(**doc);
    benchmark::DoNotOptimize(r.ToJSON());
  }
}
BENCHMARK(BM_QueryCacheHitAndExecute);

void BM_Introspection(benchmark::State& state) {
  auto doc = F().Document(gql::StandardIntrospectionQuery());
  for (auto _ : state) {
    auto r = F().Run(*doc);
    benchmark::DoNotOptimize(r.ToJSON());
  }
}
BENCHMARK(BM_Introspection)->Unit(benchmark::kMicrosecond);

// 10,000 rows of ten scalar fields in their JSON form, read by the default
// resolver (the budget: 15 ms); then the same as program records with a
// resolver per field, 100,000 resolver calls, so the resolution budget is
// lifted as a listing query's owner would.
void BM_List10kRows(benchmark::State& state) {
  auto doc = F().Document(kListQuery);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = F().Run(*doc, gql::ExecutionLimits{15, 2000, 0});
    std::string out = r.ToJSON();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_List10kRows)->Unit(benchmark::kMillisecond);

void BM_List10kRecords(benchmark::State& state) {
  auto doc = F().Document(kRecordQuery);
  for (auto _ : state) {
    auto r = F().Run(*doc, gql::ExecutionLimits{15, 2000, 0});
    benchmark::DoNotOptimize(r.ToJSON());
  }
}
BENCHMARK(BM_List10kRecords)->Unit(benchmark::kMillisecond);

int Serve(const char* address, size_t threads) {
  gql::http::Options o;
  o.limits.max_resolutions = 0;  // the 10,000-row listing
  gql::http::Handler handler(F().schema, F().resolvers, o);
  return bench::ServeUntilSignal(address, threads, [&handler] { return handler.AsHandler(); });
}

}  // namespace

int main(int argc, char** argv) { return tavrin::bench::ServeOrRunBenchmarks(argc, argv, Serve); }
