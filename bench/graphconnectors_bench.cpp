// The connector catalogue and the instance list through the public schema,
// executed as the endpoint executes them, on a sensor database holding
// 1,000 instances (secrets sealed) across 12 connectors of one tenant.
// Budget: getAppConnectors 20 ms p50; getConnectors(limit 100) reported.
// bench-deps: tavrin_sensorgraph tavrin_sensordb tavrin_security_session tavrin_security_audit tavrin_ctx tavrin_lib_webctx_testsupport tavrin_connectors_auth_sdui tavrin_lib_graphql tavrin_lib_logctl
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "graph_session.h"
#include "sensordb_support.h"
#include "connectors/auth/sdui/sdui.h"
#include "domain/repo.h"
#include "lib/graphql/language.h"
#include "lib/graphql/validate.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/schema.h"

namespace {

using namespace tavrin;
namespace gql = graphql;
namespace mdl = connectors::ui::models;

// One thousand does not divide evenly by 12: 83 * 12 = 996, so connectors 0 to 3 get 84 instances
// each and connectors 4 to 11 get 83.
constexpr int kConnectors = 12;
constexpr int kInstances = 1000;

// Builds connector `i` of the catalogue. The ID has to keep the form that the fixture writes into
// AppConnectorID, since that string ties a stored instance to its connector. The fileUrl setting,
// the Basic auth and the client settings likewise mirror the JSON each instance is stored with.
mdl::AppConnector Described(int i) {
  mdl::AppConnector c;
  c.ID = util::Sprintf("bench-%d-v1", i);
  c.Name = util::Sprintf("Bench %02d", i);
  c.Description = "A benchmark connector.";
  c.Tags = {"HOST_ENRICHMENT"};
  mdl::AppConnectorCapability cap;
  cap.Feature = "INTEL";
  c.Capabilities = {cap};
  mdl::UIDynamicFieldSet settings;
  mdl::UIDynamicField url;
  url.FieldName = "fileUrl";
  url.DefaultValue = mdl::NewUIDefaultValue("STRING");
  settings.Fields = {url};
  c.Config = {settings};
  c.Auth = connectors::auth::sdui::BuildAuth({connectors::auth::models::authtypes::Basic});
  c.Client = {connectors::auth::sdui::ClientSettings()};
  c.Transport = {connectors::auth::sdui::Transport()};
  return c;
}

// The store's instance operations, passed on, with the list queries
// counted.
class CountingInstances final : public domain::ConnectorRepo {
 public:
  explicit CountingInstances(domain::ConnectorRepo& inner) : inner_(inner) {}
  util::Status AddConnector(domain::TavrinConnector& c) override { return inner_.AddConnector(c); }
  util::Status CheckConnectorInUse(int64_t id) override { return inner_.CheckConnectorInUse(id); }
  util::Result<int64_t> CountConnectors(const domain::ConnectorQuery& q) override { return inner_.CountConnectors(q); }
  util::Status DeleteConnectors(const domain::IDList& ids) override { return inner_.DeleteConnectors(ids); }
  util::Result<domain::TavrinConnector> GetConnector(int64_t id) override { return inner_.GetConnector(id); }
  util::Result<std::vector<domain::TavrinConnector>> GetConnectors(const domain::ConnectorQuery& q) override {
    // Counted before the call, so a failing list query counts too. Single reads and
    // CountConnectors pass through uncounted.
    ++lists;
    return inner_.GetConnectors(q);
  }
  util::Result<domain::TavrinConnector> GetDecryptedConnector(int64_t id) override {
    return inner_.GetDecryptedConnector(id);
  }
  util::Result<std::vector<domain::FileSource>> GetFileSourcesByConnectorID(int64_t id) override {
    return inner_.GetFileSourcesByConnectorID(id);
  }
  util::Status UpdateConnector(domain::TavrinConnector& c) override { return inner_.UpdateConnector(c); }

  // Grows for the life of the shared fixture and is never reset, so a reader has to take the
  // difference between two readings.
  std::atomic<int64_t> lists{0};

 private:
  // Not owned: the store must outlive this wrapper.
  domain::ConnectorRepo& inner_;
};

// Member order matters. The wrapper refers to the store, and the schema is built from raw pointers
// to the registry, the wrapper and the store, so the schema is declared last and destroyed first.
struct Fixture {
  bench::EmptySensorStore store{"tavrin-bench-graphconnectors"};
  std::unique_ptr<sensorgraph::Registry> registry;
  // The tenant must equal the TenantID given to the instances below.
  bench::GraphSession session{"edit_api_connectors,list_api_connectors", "org1"};
  std::unique_ptr<CountingInstances> counting;
  sensorgraph::PublicSchema schema;

  Fixture() {
    std::vector<sensorgraph::Registry::Method> methods;
    // Each method captures `i` by value because it runs after the loop has ended, when the
    // registry preloads.
    for (int i = 0; i < kConnectors; ++i)
      methods.push_back({util::Sprintf("connectorBench%d", i), "Bench",
                         [i](const mdl::Context&) -> util::Result<mdl::AppConnector> { return Described(i); }});
    registry = std::make_unique<sensorgraph::Registry>(std::move(methods));
    if (!registry->PreloadAllConnectors(mdl::Context::Background())) std::abort();
    // Installed before the first insert, so that the store can learn from the registry which auth
    // and config fields of a connector are sensitive. The captured pointer stays good because the
    // registry object is not replaced afterwards.
    store.db->SetSensitiveFieldsFunc([r = registry.get()](const std::string& kind) -> util::Result<sensordb::SensitiveFields> {
      auto n = r->ResolveSensitiveFields(kind);
      if (!n) return util::Fail(n.error());
      return sensordb::SensitiveFields{n->Auth, n->Config};
    });
    for (int i = 0; i < kInstances; ++i) {
      domain::TavrinConnector t;
      // Deals the instances out in turn: instance 13 goes to bench-1-v1, as 13 % 12 = 1.
      t.AppConnectorID = util::Sprintf("bench-%d-v1", i % kConnectors);
      t.Name = util::Sprintf("instance %04d", i);
      t.TenantID = "org1";
      auto config = vxjson::ParseWhole(R"({"fileUrl":"https://feeds.example/list","client":{"maxRetries":1}})");
      auto auth = vxjson::ParseWhole(R"({"type":"BASIC","username":"u","password":"pw"})");
      t.Config = *config;
      t.Auth = *auth;
      t.CreatedBy = t.UpdatedBy = "bench";
      if (!store.db->AddConnector(t)) std::abort();
    }
    counting = std::make_unique<CountingInstances>(*store.db);
    // Only InstanceStore goes through the counting wrapper. Queries the schema makes through the
    // other three store pointers do not show in `lists`.
    auto built = sensorgraph::NewPublicSchema({.Connectors = registry.get(), .InstanceStore = counting.get(),
                                               .EnabledSources = store.db.get(), .DB = store.db.get(),
                                               .Tenancy = store.db.get()});
    if (!built) std::abort();
    schema = *built;
  }

  // One request; false when it answered an error.
  bool Run(const gql::Document& doc) {
    auto out = session.Run(*schema.schema, *schema.resolvers, doc);
    benchmark::DoNotOptimize(out.data);
    return out.errors.empty();
  }
};

// Built on the first call and reused by every benchmark and every repeated run, so the 1,000
// inserts are paid once. Callers fetch it before their timed loop to keep that cost out of the
// result.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void Measure(benchmark::State& state, std::string_view query) {
  // Set before Shared(), so building the fixture is quiet as well.
  logctl::SetLevel(logctl::Level::ERROR);
  Fixture& f = Shared();
  // Parsed and validated once, outside the loop: the timings cover session activation and
  // execution, not query parsing.
  auto doc = gql::Parse(query);
  if (!doc || !gql::Validate(*f.schema.schema, **doc).empty()) {
    state.SkipWithError("the query does not validate");
    return;
  }
  std::vector<double> ms;
  // Earlier runs have already raised the shared counter, so this run measures from here.
  const int64_t lists_before = f.counting->lists;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!f.Run(**doc)) {
      state.SkipWithError("the query answered an error");
      return;
    }
    // Each request's time is kept because a median needs the single samples, not a total.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Without samples there is no median, and the division below would be by zero.
  if (ms.empty()) return;
  // The upper median for an even count: of 4 samples it takes index 2, the third smallest.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // Shows whether instances are fetched in one go or per connector: 50 requests making 50 list
  // queries give 1, while one query for each of the 12 connectors would give 600 / 50 = 12.
  state.counters["instance_queries_per_request"] =
      static_cast<double>(f.counting->lists - lists_before) / static_cast<double>(ms.size());
}

void BM_GetAppConnectors(benchmark::State& state) {
  Measure(state,
          "{ getAppConnectors { count appConnectors { connector { id name } instanceCount "
          "instances { id name auth config clientConfig } } } }");
}
// UseRealTime makes the library judge run length and rate by wall clock instead of CPU time.
BENCHMARK(BM_GetAppConnectors)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetConnectorsLimit100(benchmark::State& state) {
  Measure(state,
          "{ getConnectors(query: {pagination: {start: 0, limit: 100}}) { count connectors { id name auth config "
          "clientConfig } } }");
}
BENCHMARK(BM_GetConnectorsLimit100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's own share of the page: the same query, unconverted.
void BM_StoreGetConnectorsLimit100(benchmark::State& state) {
  logctl::SetLevel(logctl::Level::ERROR);
  Fixture& f = Shared();
  domain::ConnectorQuery q;
  q.TenantID = "org1";
  // Same tenant and page as the getConnectors benchmark, so the gap between the two results is the
  // cost of the GraphQL layer.
  q.Pagination = domain::Pagination{.Start = 0, .Limit = 100};
  for (auto _ : state) {
    auto page = f.store.db->GetConnectors(q);
    if (!page) state.SkipWithError(page.error().Message().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_StoreGetConnectorsLimit100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreCountConnectors(benchmark::State& state) {
  logctl::SetLevel(logctl::Level::ERROR);
  // Calls the store directly, past the counting wrapper, and sets no page: the count is for the
  // tenant as a whole.
  Fixture& f = Shared();
  domain::ConnectorQuery q;
  q.TenantID = "org1";
  for (auto _ : state) {
    auto n = f.store.db->CountConnectors(q);
    if (!n) state.SkipWithError(n.error().Message().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_StoreCountConnectors)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
