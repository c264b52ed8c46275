// The file-source listing through the public schema, executed as the
// endpoint executes it (its depth, field and resolver bounds), on a sensor
// database holding 10,000 intel sources of one tenant: half with an
// uploaded file, half fed by one of 50 connector instances (secrets sealed),
// each linked into two of 100 collections.
//
// BM_FileSourcesPage: fileSources(limit 1000) selecting each source's file,
// connector and collections. Reported: p50_ms, p99_ms, statements_per_request
// (SQLite statements started), sources (on the page). Goal: p50 <= 150 ms.
// BM_CyclicQueryRefused: collections { sources { collections ... } } nested
// past the depth bound, parsed, validated and refused. Reported: p99_us,
// statements_per_request. Goal: refused within 1 ms.
// bench-deps: tavrin_sensorgraph tavrin_sensordb tavrin_security_session tavrin_security_audit tavrin_ctx tavrin_lib_webctx_testsupport tavrin_connectors_auth_sdui tavrin_lib_graphql tavrin_lib_filemgr tavrin_lib_fileapi tavrin_lib_logctl
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "connectors/auth/sdui/sdui.h"
#include "graph_session.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/graphql/language.h"
#include "lib/graphql/validate.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "sensordb/testsupport/statements.h"
#include "sensordb_support.h"
#include "sensorgraph/endpoint.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/schema.h"

namespace {

using namespace tavrin;
namespace gql = graphql;
namespace mdl = connectors::ui::models;

// Measures GraphQL requests against one filled sensor database that both benchmarks share. The
// first call of Shared() builds the Fixture: it opens a store whose options carry a statement
// counter, registers one connector type, writes the rows and builds the schema over that store.
// Each benchmark then takes the counter's value before its loop and divides the growth by the
// number of timed requests. Setup must therefore be finished before that first reading, or its
// inserts would count as request work. A failed setup step that is checked ends the program, so no
// times come from a partly filled database.
constexpr int kSources = 10000;
constexpr int kInstances = 50;
constexpr int kCollections = 100;
constexpr const char* kKind = "bench-feed-v1";

// The ID is kKind, the same value the instances store as AppConnectorID, which ties them to this
// description. Basic authentication is declared because the instances below carry a BASIC username
// and password.
mdl::AppConnector Described() {
  mdl::AppConnector c;
  c.ID = kKind;
  c.Name = "Bench feed";
  c.Description = "A benchmark connector.";
  mdl::AppConnectorCapability cap;
  cap.Feature = "INTEL";
  c.Capabilities = {cap};
  c.Auth = connectors::auth::sdui::BuildAuth({connectors::auth::models::authtypes::Basic});
  return c;
}

// The counter is added to the options before the store is opened with them. It is taken by
// reference and has to outlive the store.
sensordb::OpenOptions Counted(sensordb::testsupport::StatementCounter& counter) {
  auto o = bench::EmptySensorStore::Options();
  counter.AddTo(o);
  return o;
}

// The precision argument bounds the print, since a string_view need not end in a null byte.
[[noreturn]] void Abort(std::string_view what, const util::Error& e) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), e.Message().c_str());
  std::abort();
}

// Members are built in the order declared and destroyed in reverse. The counter comes first
// because the store's initializer uses it, and the schema comes last because it is built from
// pointers to the registry and the store. Keep that order when adding members.
struct Fixture {
  sensordb::testsupport::StatementCounter counter;
  bench::EmptySensorStore store{"tavrin-bench-graphql-filesources", Counted(counter)};
  std::unique_ptr<sensorgraph::Registry> registry;
  // The tenant here is the one given to the connectors, collections, sources and files below;
  // change them together.
  bench::GraphSession session{"list_file_sources,list_file_collections", "org1"};
  sensorgraph::PublicSchema schema;

  Fixture() {
    registry = std::make_unique<sensorgraph::Registry>(std::vector<sensorgraph::Registry::Method>{
        {"connectorBenchFeed", "Bench", [](const mdl::Context&) -> util::Result<mdl::AppConnector> { return Described(); }}});
    if (!registry->PreloadAllConnectors(mdl::Context::Background())) std::abort();
    auto& db = *store.db;
    // Set before the first AddConnector, so the store can ask which fields of a connector kind are
    // secret when it writes the instances. The lambda holds a plain pointer, so the registry must
    // not be replaced while the store may still call it.
    db.SetSensitiveFieldsFunc([r = registry.get()](const std::string& kind) -> util::Result<sensordb::SensitiveFields> {
      auto n = r->ResolveSensitiveFields(kind);
      if (!n) return util::Fail(n.error());
      return sensordb::SensitiveFields{n->Auth, n->Config};
    });
    std::vector<int64_t> instances, collections;
    for (int i = 0; i < kInstances; ++i) {
      domain::TavrinConnector t;
      t.AppConnectorID = kKind;
      t.Name = util::Sprintf("feed %02d", i);
      t.TenantID = "org1";
      t.Config = *vxjson::ParseWhole(R"({"fileUrl":"https://feeds.example/list"})");
      t.Auth = *vxjson::ParseWhole(R"({"type":"BASIC","username":"u","password":"pw"})");
      t.CreatedBy = t.UpdatedBy = "bench";
      if (auto st = db.AddConnector(t); !st) Abort("connector", st.error());
      // The ID is read only after AddConnector has succeeded, because the store fills it in on the
      // object passed.
      instances.push_back(t.ID);
    }
    for (int i = 0; i < kCollections; ++i) {
      domain::FileCollection c{.Name = util::Sprintf("intel %03d", i), .Type = "INTEL", .TenantID = "org1"};
      c.CreatedBy = c.UpdatedBy = "bench";
      if (auto st = db.AddFileCollection(c); !st) Abort("collection", st.error());
      collections.push_back(c.ID);
    }
    // Source IDs are gathered per collection first, so that the links can be written with one
    // INSERT for each collection.
    std::vector<domain::IDList> members(kCollections);
    for (int i = 0; i < kSources; ++i) {
      domain::FileSource s;
      s.Alias = util::Sprintf("source %05d", i);
      s.Name = util::Sprintf("source-%05d.dat", i);
      s.Type = "intel";
      s.Enabled = true;
      s.TenantID = "org1";
      s.CreatedBy = s.UpdatedBy = "bench";
      // Odd sources get a connector and even ones a file, never both. Source 51, for example,
      // takes instances[1].
      if (i % 2) {
        s.ConnectorID = instances[static_cast<size_t>(i % kInstances)];
      } else {
        fileapi::StringReader r(
            util::Sprintf("#fields\tindicator\tindicator_type\tmeta.source\n10.%d.%d.%d\tIntel::ADDR\tbench\n",
                          i / 65536, i / 256 % 256, i % 256));
        // The content is saved and checked first, because CreateFile needs the result to record
        // the file, and the source in turn needs the ID of that record.
        auto content = filemgr::SaveAndValidate(db.Config().FileContentPath, r, "intel", s.Name, true);
        if (!content) Abort("content", content.error());
        auto f = db.CreateFile("intel", s.Name, "", "bench", "org1", *content);
        if (!f) Abort("file", f.error());
        s.FileID = f->ID;
      }
      if (auto st = db.AddFileSource(s); !st) Abort("source", st.error());
      members[static_cast<size_t>(i % kCollections)].push_back(s.ID);
      // The second collection lies i / 100 + 1 places after the first, so sources that share a
      // first collection are spread over different second ones. Source 250 goes to collections 50
      // and 53. From source 9900 the step is 100, which wraps round to the same collection, so
      // that pair is listed twice.
      members[static_cast<size_t>((i / kCollections + i + 1) % kCollections)].push_back(s.ID);
    }
    // The links as rows: the store's association merges the collection's
    // files again for every source it adds, which at 200 sources a
    // collection takes hours under the sanitizers, and the listing reads
    // only the links.
    for (size_t c = 0; c < members.size(); ++c) {
      std::string rows;
      sql::Args args;
      for (int64_t source : members[c]) {
        // Placeholders and arguments grow together, two for each link. With 200 entries a
        // collection, one statement binds 400 values.
        rows += rows.empty() ? "(?, ?)" : ", (?, ?)";
        args.emplace_back(collections[c]);
        args.emplace_back(source);
      }
      (void)db.Exec("INSERT OR IGNORE INTO FileCollection_FileSource (FileCollectionID, FileSourceID) VALUES " + rows,
                    args);
    }

    auto built = sensorgraph::NewPublicSchema(
        {.Connectors = registry.get(), .DB = store.db.get(), .Tenancy = store.db.get()});
    if (!built) Abort("schema", built.error());
    schema = *built;
  }

  // One request as the endpoint runs it, with its bounds.
  gql::Response Run(const gql::Document& doc) {
    return session.Run(*schema.schema, *schema.resolvers, doc, sensorgraph::kEndpointLimits);
  }
};

Fixture& Shared() {
  // A function-local static is built once, on the first call, so whichever benchmark runs first
  // pays for the filling, outside its timed loop.
  static Fixture f;
  return f;
}

// Takes a copy because it sorts. The index is p times the size, rounded down and held to the last
// element: of 200 samples, p = 0.99 picks index 198. With no samples the answer is 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_FileSourcesPage(benchmark::State& state) {
  // Set before Shared(), so the quieter level also covers the building of the fixture.
  logctl::SetLevel(logctl::Level::ERROR);
  Fixture& f = Shared();
  auto doc = gql::Parse(
      "{ fileSources(input: {pagination: {start: 0, limit: 1000}}) { count sources { id alias name type "
      "file { name sizeBytes hash } connector { id name auth } collections { id name type } } } }");
  // Parsing and validation happen once, ahead of the loop, so this benchmark times execution
  // alone.
  if (!doc || !gql::Validate(*f.schema.schema, **doc).empty()) {
    state.SkipWithError("the query does not validate");
    return;
  }
  std::vector<double> ms;
  const int64_t before = f.counter.count.load();
  size_t listed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = f.Run(**doc);
    // The sample is taken before the response is decoded, so p50_ms and p99_ms leave decoding out.
    // The library's own time for the loop includes it.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!out.errors.empty()) {
      state.SkipWithError(("the query answered an error: " + out.errors.front().message).c_str());
      return;
    }
    vxjson::JSONObject data;
    const auto* page = out.data && vxjson::Decode(*out.data, data)
                           ? data.AsObject("fileSources").Get("sources").array_if()
                           : nullptr;
    // The last iteration's count is what gets reported. A response without the expected list gives
    // 0, which shows up in the sources counter.
    listed = page ? page->size() : 0;
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["statements_per_request"] =
      static_cast<double>(f.counter.count.load() - before) / static_cast<double>(std::max<size_t>(ms.size(), 1));
  state.counters["sources"] = static_cast<double>(listed);
}
BENCHMARK(BM_FileSourcesPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CyclicQueryRefused(benchmark::State& state) {
  logctl::SetLevel(logctl::Level::ERROR);
  Fixture& f = Shared();
  // Twelve rounds of collections { sources { ... } }: 25 levels, past the
  // depth bound.
  std::string query = "{ fileCollections { collections { id ";
  // Each round opens two braces in query and puts two in front of close, so the text stays
  // balanced. After one round the inner part reads: sources { id collections { id } }.
  std::string close = "} } }";
  for (int i = 0; i < 12; ++i) {
    query += "sources { id collections { id ";
    close = "} } " + close;
  }
  query += close;
  std::vector<double> us;
  const int64_t before = f.counter.count.load();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto doc = gql::Parse(query);
    // The query has to pass validation, because the refusal being measured comes from the limits
    // that Run applies.
    if (!doc || !gql::Validate(*f.schema.schema, **doc).empty()) {
      state.SkipWithError("the query does not validate");
      return;
    }
    auto out = f.Run(**doc);
    // Unlike the page benchmark, this sample covers parsing, validation and the refused run
    // together.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // A response without errors means the depth bound did not apply, so the benchmark fails
    // instead of reporting the time of a query that was executed.
    if (out.errors.empty()) {
      state.SkipWithError("the cyclic query was answered");
      return;
    }
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["statements_per_request"] =
      static_cast<double>(f.counter.count.load() - before) / static_cast<double>(std::max<size_t>(us.size(), 1));
}
BENCHMARK(BM_CyclicQueryRefused)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
